#include "platform/lock.h"

#include "platform/runtime_heap.h"

#if defined(MEMORYDLL_TRACKING) && defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace vesk::orl {

Lock::Lock() noexcept
    : section_(static_cast<os::CriticalSectionStorage*>(
          memory::heapAlloc(sizeof(os::CriticalSectionStorage), memory::HeapUse::Bookkeeping))) {
  if (section_ != nullptr) {
    os::initCriticalSection(section_);
  }
}

Lock::~Lock() {
  if (section_ != nullptr) {
    // Torn down before its storage is freed; no thread may still hold or await it.
    os::deleteCriticalSection(section_);
    memory::heapFree(section_);
  }
}

void Lock::enter() noexcept {
  if (section_ != nullptr) {
    os::enterCriticalSection(section_);
  }
}

void Lock::leave() noexcept {
  if (section_ != nullptr) {
    os::leaveCriticalSection(section_);
  }
}

#if defined(MEMORYDLL_TRACKING)
void Lock::restartInForkedChild() noexcept {
  if (section_ != nullptr) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer still counts the lock as held by this thread;
    // without its release the next lock taken looks like an inversion.
    __tsan_mutex_pre_unlock(section_, 0);
    __tsan_mutex_post_unlock(section_, 0);
#endif
    os::initCriticalSection(section_);
  }
}
#endif

}  // namespace vesk::orl
