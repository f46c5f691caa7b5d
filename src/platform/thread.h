// A thread of the library's own: the derived class supplies run().
#ifndef MEMORYDLL_PLATFORM_THREAD_H
#define MEMORYDLL_PLATFORM_THREAD_H

#include <cstdint>

#include "platform/os.h"

namespace vesk::orl {

struct ThreadState {
  os::ThreadHandleType handle;  // null while no thread is held
  std::uint32_t threadId;
  bool running;  // from a successful start until waited for or terminated
};

// The owner calls waitForEnd or terminate before destroying the object, never
// starts it while it holds a running thread, and drives it from one thread at
// a time.
class Thread {
 public:
  // Throws std::bad_alloc when the state cannot be had.
  Thread();
  // Neither stops the thread nor closes its handle.
  virtual ~Thread();
  // The result is ignored; a thread that returns from run exits with code 0.
  virtual int run() = 0;

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Priority codes: 0 idle, 1 below normal, 2 unchanged (no call is made),
  // 3 above normal, 4 time critical, anything else normal. True when the
  // thread was created; a priority that cannot be applied is ignored.
  bool start(int priority);
  // Blocks until the thread has ended, then releases it. Always true.
  bool waitForEnd();
  // Ends the thread with exit code 1; false when idle or when that failed.
  // The thread is released either way. Where the platform cannot kill a
  // thread outright (POSIX, see os_posix_sync.cpp) the thread ends at its next
  // cancellation point, so run may still be under way when this returns: keep
  // the object alive until run can no longer touch it.
  bool terminate();

  const ThreadState& state() const noexcept { return *state_; }

 private:
  ThreadState* state_;
};

// The start routine handed to the platform: runs the object's work, reads
// nothing of its state, returns 0.
std::uint32_t threadEntry(void* thread);

#if defined(MEMORYDLL_FAULT_INJECTION)
// Test builds only: what start uses to apply a priority level, so tests can
// see which levels are applied.
using ThreadPrioritySetter = bool (*)(os::ThreadHandleType thread, int level);
extern ThreadPrioritySetter threadPrioritySetter;
#endif

}  // namespace vesk::orl

#endif  // MEMORYDLL_PLATFORM_THREAD_H
