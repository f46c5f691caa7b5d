// Memory errors: one text and whether the program may go on.
#ifndef MEMORYDLL_ALLOC_FAILURE_H
#define MEMORYDLL_ALLOC_FAILURE_H

#include <atomic>
#include <cstdint>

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

// The report of a release that the pools cannot take back.
inline constexpr const char* kPoolsCannotTakeBackText =
    "memory.dll: chunkPools::free fails, should not come here!";

// Sets fatalErrorReported for a fatal report, then calls the sink; a fatal
// report does not return.
void reportMemoryError(bool recoverable, const char* text);
MEMORYDLL_NORETURN void reportFatalMemoryError(const char* text);

// Stores the marker through a null address so the process dies by an access
// fault that the host's own fault handling still sees.
MEMORYDLL_NORETURN void stopProcess() noexcept;

// The token of the thread that may take the pooled fast paths: the loading
// thread's from the load on, kNoPooledPathOwner before it, after unload and
// from the first fatal report on. One comparison on the fast paths thus
// checks both the thread and the pass-through mode; every other path still
// asks inPassThroughMode().
inline constexpr std::uintptr_t kNoPooledPathOwner = ~std::uintptr_t{0};
extern std::atomic<std::uintptr_t> pooledPathOwner;
// Likewise for the heap fast path: sizes below this limit plus one go
// straight to the heap; the sanity limit, and 0 from the first fatal report
// on, so that one comparison checks both the size and the mode.
extern std::atomic<std::uint32_t> heapPathSizeLimit;

inline bool inPassThroughMode() noexcept {
  return fatalErrorReported.load(std::memory_order_relaxed);
}

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_ALLOC_FAILURE_H
