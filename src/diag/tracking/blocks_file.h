// The blocks file beside the timeline: every site's live blocks grouped by the
// visual frame that made them and their size, runs of frames merged, with the
// site's allocation and temporary counts. Under the tracking lock.
#ifndef MEMORYDLL_DIAG_TRACKING_BLOCKS_FILE_H
#define MEMORYDLL_DIAG_TRACKING_BLOCKS_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vesk::orl::memory {
struct AllocInfo;
}

namespace vesk::orl::memory::tracking {

// One live block as the caller collects it (count 1, or the blocks a sampled
// block stands for); merged in place into runs, where the first word becomes
// the run's last frame.
struct BlockGroup {
  union {
    std::uint32_t site;  // index in the site list
    std::int32_t last;
  };
  std::uint32_t size;
  std::int32_t first;
  std::uint32_t count;
};

// Writes path (text mode, whole or not at all): the header with the current
// frame, then for each site of sites[1..siteCount) that counted allocations
// or holds live blocks, its line and its runs, then "# end". The blocks are
// reordered and overwritten. False when the file could not be written.
bool writeBlocksFile(const char* path, std::int32_t frame, BlockGroup* blocks, std::size_t count,
                     AllocInfo* const* sites, std::uint32_t siteCount) noexcept;
// The same into an open file (a snapshot's blocks section).
void writeBlocks(std::FILE* file, std::int32_t frame, BlockGroup* blocks, std::size_t count,
                 AllocInfo* const* sites, std::uint32_t siteCount) noexcept;

}  // namespace vesk::orl::memory::tracking

#endif  // MEMORYDLL_DIAG_TRACKING_BLOCKS_FILE_H
