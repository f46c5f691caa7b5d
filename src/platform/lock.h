// Re-entrant lock over the platform's critical section, its scoped guard, and
// the in-place form of the critical section.
#ifndef MEMORYDLL_PLATFORM_LOCK_H
#define MEMORYDLL_PLATFORM_LOCK_H

#include "platform/os.h"

namespace vesk::orl {

// The critical section lives on the runtime heap, not in the object. When that
// memory could not be had the lock holds null, and enter and leave do nothing:
// such a lock excludes nobody, but it never touches memory it does not own.
class Lock {
 public:
  Lock() noexcept;
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void enter() noexcept;
  void leave() noexcept;

  // False when the critical section could not be allocated.
  bool valid() const noexcept { return section_ != nullptr; }

#if defined(MEMORYDLL_TRACKING)
  // In a forked child, for a lock its one thread took before the fork: the
  // owner recorded is the parent's thread, so the lock is made afresh.
  void restartInForkedChild() noexcept;
#endif

 private:
  os::CriticalSectionStorage* section_;
};

// Holds a lock for its scope, also when an exception leaves it.
class ScopedLock {
 public:
  explicit ScopedLock(Lock* lock) noexcept : lock_(lock) { lock_->enter(); }
  ~ScopedLock() { lock_->leave(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Lock* lock_;
};

// The object is the critical section itself; it only initialises and
// releases it.
class CriticalSection {
 public:
  CriticalSection() noexcept { os::initCriticalSection(&section_); }
  ~CriticalSection() { os::deleteCriticalSection(&section_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
  os::CriticalSectionStorage section_;
};

}  // namespace vesk::orl

#endif  // MEMORYDLL_PLATFORM_LOCK_H
