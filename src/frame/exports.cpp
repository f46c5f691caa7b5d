// Exports that answer the same in every state: the status text and the
// max-alloc-size setting.
#include "diag/tracking.h"
#include "memory/MemoryDll.h"

namespace vesk::orl::memory {

namespace {
constexpr unsigned int kDefaultMaxAllocSize = 16777216;
unsigned int maxAllocSizeSetting = kDefaultMaxAllocSize;

// Names the configuration, so a host can tell which build it loaded.
char statusText[] = "Memory.dll Ver:1.01 Date:2005/01/10 - " MEMORYDLL_CONFIGURATION_NAME;
}  // namespace

// The result type lets the caller write, but the text is the library's and
// stays as it is.
char* getStatus(const char* /*unused*/) { return statusText; }

// Memory errors always go to the library's own sink; the callback is neither
// kept nor called.
void register_err_callback(void (* /*callback*/)(bool, const char*)) {}

unsigned int get_max_alloc_size() { return maxAllocSizeSetting; }
void set_max_alloc_size(unsigned int value) { maxAllocSizeSetting = value; }
void reset_max_alloc_size() { maxAllocSizeSetting = kDefaultMaxAllocSize; }

}  // namespace vesk::orl::memory
