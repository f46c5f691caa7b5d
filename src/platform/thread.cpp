#include "platform/thread.h"

#include <new>

#include "platform/runtime_heap.h"

namespace vesk::orl {

#if defined(MEMORYDLL_FAULT_INJECTION)
ThreadPrioritySetter threadPrioritySetter = &os::setThreadPriority;
#define MEMORYDLL_SET_THREAD_PRIORITY threadPrioritySetter
#else
#define MEMORYDLL_SET_THREAD_PRIORITY os::setThreadPriority
#endif

namespace {

// The platform level for a priority code; false for the code that keeps the
// thread's priority as created.
bool priorityLevelForCode(int code, int& level) noexcept {
  switch (code) {
    case 0:
      level = -15;  // idle
      return true;
    case 1:
      level = -1;  // below normal
      return true;
    case 2:
      return false;
    case 3:
      level = 1;  // above normal
      return true;
    case 4:
      level = 15;  // time critical
      return true;
    default:
      level = 0;  // normal
      return true;
  }
}

}  // namespace

Thread::Thread() {
  void* storage = memory::heapAlloc(sizeof(ThreadState), memory::HeapUse::Bookkeeping);
  if (storage == nullptr) {
    throw std::bad_alloc();
  }
  state_ = new (storage) ThreadState{nullptr, 0, false};
}

Thread::~Thread() { memory::heapFree(state_); }

std::uint32_t threadEntry(void* thread) {
  static_cast<Thread*>(thread)->run();
  return 0;
}

bool Thread::start(int priority) {
  state_->handle = os::createThread(&threadEntry, this, &state_->threadId);
  if (state_->handle == nullptr) {
    state_->running = false;
    return false;
  }
  state_->running = true;
  int level = 0;
  if (priorityLevelForCode(priority, level)) {
    (void)MEMORYDLL_SET_THREAD_PRIORITY(state_->handle, level);
  }
  return true;
}

bool Thread::waitForEnd() {
  if (!state_->running) {
    return true;
  }
  // Blocking instead of asking for the exit code in a loop: same outcome, and
  // no processor is kept busy while the thread works.
  os::waitThread(state_->handle);
  os::closeThread(state_->handle);
  state_->handle = nullptr;
  state_->running = false;
  return true;
}

bool Thread::terminate() {
  if (!state_->running || state_->handle == nullptr) {
    return false;
  }
  const bool ended = os::terminateThread(state_->handle, 1);
  os::closeThread(state_->handle);
  state_->handle = nullptr;
  state_->running = false;
  return ended;
}

}  // namespace vesk::orl
