#include "alloc/failure.h"

#include <cstdint>

#include "alloc/block_header.h"
#include "platform/os.h"

namespace vesk::orl::memory {

std::atomic<bool> fatalErrorReported{false};
std::atomic<void*> crashLocation{nullptr};
std::atomic<std::uintptr_t> pooledPathOwner{kNoPooledPathOwner};
std::atomic<std::uint32_t> heapPathSizeLimit{saneBlockSizeLimit};

const ErrorSink errCallback = &showMemoryError;

namespace {
// Volatile so the compiler can neither fold the null address into a trap of
// its own nor drop or move the store.
volatile std::uintptr_t faultAddress = 0;
constexpr std::uint32_t kFaultMarker = 471147;
}  // namespace

// The store through null is the stop itself; in sanitized builds the
// undefined-behaviour checker must let the fault happen rather than exit first.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((no_sanitize("undefined")))
#endif
void stopProcess() noexcept {
  auto* target = reinterpret_cast<volatile std::uint32_t*>(faultAddress);
  *target = kFaultMarker;
  os::terminateProcess();
}

void showMemoryError(bool recoverable, const char* text) {
  os::showNotice(kNoticeCaption, text, recoverable);
  if (!recoverable) {
    stopProcess();
  }
}

void reportMemoryError(bool recoverable, const char* text) {
  if (!recoverable) {
    fatalErrorReported.store(true, std::memory_order_relaxed);
    pooledPathOwner.store(kNoPooledPathOwner, std::memory_order_relaxed);
    heapPathSizeLimit.store(0, std::memory_order_relaxed);
  }
  errCallback(recoverable, text);
}

void reportFatalMemoryError(const char* text) {
  reportMemoryError(false, text);
  stopProcess();  // the sink does not return from a fatal report; say so to the compiler
}

}  // namespace vesk::orl::memory
