// A thread for tests that need one with an identity of its own for longer
// than one call.
#ifndef MEMORYDLL_TESTS_COMMON_WORKER_THREAD_H
#define MEMORYDLL_TESTS_COMMON_WORKER_THREAD_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace memtest {

// A thread that runs the closures it is given, one at a time, and stays
// alive between them, so it keeps its identity for the whole test.
class WorkerThread {
 public:
  WorkerThread() : thread_([this] { loop(); }) {}
  ~WorkerThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  void run(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    task_ = std::move(task);
    wake_.notify_all();
    wake_.wait(lock, [this] { return !task_; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || task_; });
      if (task_) {
        task_();
        task_ = nullptr;
        wake_.notify_all();
      } else {
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> task_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace memtest

#endif  // MEMORYDLL_TESTS_COMMON_WORKER_THREAD_H
