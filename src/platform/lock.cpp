#include "platform/lock.h"

#include "platform/runtime_heap.h"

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
    os::initCriticalSection(section_);
  }
}
#endif

}  // namespace vesk::orl
