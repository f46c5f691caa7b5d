// The list of sites by tracking index: grown as sites first need an index,
// read by the reports and snapshots.
#include "diag/tracking/site_index.h"

#include <cstring>

#include "diag/tracking/tracker.h"
#include "platform/runtime_heap.h"

namespace vesk::orl::memory::tracking {

namespace {

// Slots allocated in siteList; at 0 the first giveSiteIndex call allocates.
std::uint32_t siteCapacity = 0;

}  // namespace

AllocInfo** siteList = nullptr;
// The next index to give, counting the null entry 0, since index 0 means a site has none.
std::uint32_t siteCount = 1;

std::uint32_t giveSiteIndex(AllocInfo& site) noexcept {
  if (siteCount >= siteCapacity) {
    const std::uint32_t capacity = siteCapacity == 0 ? 1024 : siteCapacity * 2;
    // Tested only when the list is full, which is enough: capacity doubles from 1024 to exactly
    // 2^21, whose last slot is kMostSites.
    if (siteCount > kMostSites) {
      return 0;
    }
    auto* grown =
        static_cast<AllocInfo**>(heapAlloc(capacity * sizeof(AllocInfo*), HeapUse::Bookkeeping));
    // The old list and count are still untouched, so a later call can try again.
    if (grown == nullptr) {
      return 0;
    }
    if (siteList != nullptr) {
      std::memcpy(grown, siteList, siteCount * sizeof(AllocInfo*));
    }
    grown[0] = nullptr;
    heapFree(siteList);
    siteList = grown;
    siteCapacity = capacity;
  }
  siteList[siteCount] = &site;
  site.trackingIndex = siteCount;
  return siteCount++;
}

void releaseSiteList() noexcept {
  heapFree(siteList);
  siteList = nullptr;
  siteCount = 1;
  siteCapacity = 0;
}

AllocInfo* const* sitesByIndex(std::uint32_t& count) noexcept {
  // Includes entry 0, so three sites give 4; without a list it is 0, not 1.
  count = siteList != nullptr ? siteCount : 0;
  return siteList;
}

}  // namespace vesk::orl::memory::tracking
