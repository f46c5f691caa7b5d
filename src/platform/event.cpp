/*
 * Keeps the event's handle in a heap cell that the constructor allocates and the destructor gives
 * back; set and wait reach the handle through it.
 */
#include "platform/event.h"

#include "platform/runtime_heap.h"

namespace vesk::orl {

Event::Event() noexcept
    : handle_(static_cast<os::EventHandleType*>(
          memory::heapAlloc(sizeof(os::EventHandleType), memory::HeapUse::Bookkeeping))) {
  if (handle_ != nullptr) {
    // Stored as returned: a null handle makes set and wait fail.
    *handle_ = os::createEvent();
  }
}

Event::~Event() {
  if (handle_ != nullptr) {
    // Close first: the handle is read from the cell that is freed next.
    os::closeEvent(*handle_);
    memory::heapFree(handle_);
  }
}

int Event::set() noexcept { return handle_ != nullptr ? os::setEvent(*handle_) : 0; }

bool Event::wait(std::uint32_t timeoutMs) noexcept {
  if (handle_ == nullptr) {
    return false;
  }
  return os::waitEvent(*handle_, timeoutMs == 0 ? os::kWaitForever : timeoutMs);
}

}  // namespace vesk::orl
