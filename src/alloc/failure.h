// Memory errors: one text and whether the program may go on.
#ifndef MEMORYDLL_ALLOC_FAILURE_H
#define MEMORYDLL_ALLOC_FAILURE_H

#include <atomic>

#include "platform/compiler.h"

namespace vesk::orl::memory {

using ErrorSink = void (*)(bool recoverable, const char* text);

inline constexpr const char* kNoticeCaption = "Quellvarden Memory Error";

// The pass-through flag: set before a fatal notice is shown, never cleared.
// Relaxed atomics are plain loads and stores on every target we build for,
// and keep other threads' reads well defined while the notice is up.
extern std::atomic<bool> fatalErrorReported;
extern std::atomic<void*> crashLocation;

void showMemoryError(bool recoverable, const char* text);
extern const ErrorSink errCallback;

// Sets fatalErrorReported for a fatal report, then calls the sink; a fatal
// report does not return.
void reportMemoryError(bool recoverable, const char* text);
MEMORYDLL_NORETURN void reportFatalMemoryError(const char* text);

// Stores the marker through a null address so the process dies by an access
// fault that the host's own fault handling still sees.
MEMORYDLL_NORETURN void stopProcess() noexcept;

inline bool inPassThroughMode() noexcept {
  return fatalErrorReported.load(std::memory_order_relaxed);
}

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_ALLOC_FAILURE_H
