// The sites by tracking index, the short name a per-block record keeps of its
// site, and each thread's cache of the sites its stacks have met.
#ifndef MEMORYDLL_DIAG_TRACKING_SITE_INDEX_H
#define MEMORYDLL_DIAG_TRACKING_SITE_INDEX_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "diag/alloc_site_table.h"
#include "platform/compiler.h"

// Hidden, as in tracker.h.
#if defined(__ELF__)
#pragma GCC visibility push(hidden)
#endif

namespace vesk::orl::memory::tracking {

// Deepest stack kept per site.
constexpr int kSiteFrames = 32;

// The most sites the list gives an index to: what a per-block record's site
// field holds (block_tables.h).
constexpr std::uint32_t kMostSites = (1u << 21) - 1;

// Sites by the tracking index the records carry; entry 0 stays null.
extern AllocInfo** siteList;
extern std::uint32_t siteCount;

std::uint32_t giveSiteIndex(AllocInfo& site) noexcept;

// The site's index, given on first use; 0 when the list cannot grow.
inline std::uint32_t siteIndexOf(AllocInfo& site) noexcept {
  if (site.trackingIndex != 0) {
    return site.trackingIndex;
  }
  return giveSiteIndex(site);
}

// At unload, with the site records.
void releaseSiteList() noexcept;

// A thread's sites by stack, so that a stack seen before needs no look-up
// under the lock. Site records live until unload.
struct KnownSite {
  AllocInfo* site;  // null: an empty entry
  std::uint32_t hash;
  std::uint32_t index;  // the site's tracking index; 0 when none was had
  std::int32_t depth;
  CallFrame frames[kSiteFrames];
};
constexpr std::uint32_t kKnownSiteBits = 6;
constexpr std::uint32_t kKnownSites = 1u << kKnownSiteBits;

MEMORYDLL_ALWAYS_INLINE KnownSite& knownSiteFor(KnownSite* sites, std::uint32_t hash) noexcept {
  return sites[(hash * 0x9E3779B1u) >> (32 - kKnownSiteBits)];
}

MEMORYDLL_ALWAYS_INLINE bool sameStack(const CallFrame* a, const CallFrame* b, int depth) noexcept {
  for (int i = 0; i < depth; ++i) {
    if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

MEMORYDLL_ALWAYS_INLINE bool knowsStack(const KnownSite& known, std::uint32_t hash, int depth,
                                        const CallFrame* frames) noexcept {
  return known.site != nullptr && known.hash == hash && known.depth == depth &&
         sameStack(known.frames, frames, depth);
}

MEMORYDLL_ALWAYS_INLINE void rememberSite(KnownSite& known, AllocInfo* site, std::uint32_t hash,
                                          std::uint32_t index, int depth,
                                          const CallFrame* frames) noexcept {
  known.site = site;
  known.hash = hash;
  known.index = index;
  known.depth = depth;
  std::memcpy(known.frames, frames, static_cast<std::size_t>(depth) * sizeof(CallFrame));
}

}  // namespace vesk::orl::memory::tracking

#if defined(__ELF__)
#pragma GCC visibility pop
#endif

#endif  // MEMORYDLL_DIAG_TRACKING_SITE_INDEX_H
