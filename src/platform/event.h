// Manual-reset event: once set it stays signalled for the rest of its life.
#ifndef MEMORYDLL_PLATFORM_EVENT_H
#define MEMORYDLL_PLATFORM_EVENT_H

#include <cstdint>

#include "platform/os.h"

namespace vesk::orl {

// The handle sits in a cell on the runtime heap. Without the cell, or when the
// event could not be created, set returns 0 and wait false at once.
class Event {
 public:
  Event() noexcept;
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Non-zero on success.
  int set() noexcept;
  // Milliseconds; 0 waits without limit, so this cannot poll. True only when
  // the event is signalled.
  bool wait(std::uint32_t timeoutMs) noexcept;

 private:
  os::EventHandleType* handle_;
};

// The in-place form: the object holds the handle itself.
class EventHandle {
 public:
  EventHandle() noexcept : handle_(os::createEvent()) {}
  ~EventHandle() { os::closeEvent(handle_); }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;

 private:
  os::EventHandleType handle_;
};

}  // namespace vesk::orl

#endif  // MEMORYDLL_PLATFORM_EVENT_H
