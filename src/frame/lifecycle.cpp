// The library's load and unload order, in one place. Objects with static
// storage in one translation unit are constructed in the order they are
// defined and destroyed in the reverse order, so defining them here, in
// sequence, makes the order hold whatever the link order of the other files.
//
// Load:   [statistics locks] -> [trace stack levels] -> attach hook
// Unload: detach hook -> [statistics locks, in reverse]
#include "frame/lifecycle.h"

#include "alloc/block_header.h"
#include "alloc/chunk_pools.h"
#include "alloc/failure.h"
#include "alloc/tool_hooks.h"
#include "diag/trace_stack.h"
#include "diag/tracking.h"
#include "platform/os.h"
#include "stats/histogram.h"

namespace vesk::orl::memory {

void processAttach() noexcept {
  toolhooks::atLoad();
  ChunkPools::init();
  mainThreadId = os::currentThreadId();
  if (!inPassThroughMode()) {
    pooledPathOwner.store(os::threadToken(), std::memory_order_relaxed);
  }
  tracking::atLoad();
}

void processDetach() noexcept {
  tracking::atUnload();
  pooledPathOwner.store(kNoPooledPathOwner, std::memory_order_relaxed);
  ChunkPools::shutdown();
}

namespace {

// Load step 1: the three locks (first, second, histogramLock), in this order.
// No operation takes the first two.
vesk::orl::Lock firstLock;
vesk::orl::Lock secondLock;
}  // namespace
vesk::orl::Lock histogramLock;
namespace {

// Load step 2: every trace-stack level set to name no identifier.
struct TraceStackLevels {
  TraceStackLevels() noexcept { initTraceStackLevels(); }
};
TraceStackLevels traceStackLevels;

#if !defined(_WIN32)
// Where there is no entry routine: constructed last, so it runs on the
// loading thread after every initialiser above; destroyed first at unload.
struct EntryHooks {
  EntryHooks() noexcept { processAttach(); }
  ~EntryHooks() { processDetach(); }
  EntryHooks(const EntryHooks&) = delete;
  EntryHooks& operator=(const EntryHooks&) = delete;
};
EntryHooks entryHooks;
#endif

}  // namespace

}  // namespace vesk::orl::memory
