// Sorting, merging and writing the blocks file.
#include "diag/tracking/blocks_file.h"

#include <algorithm>
#include <cstdio>

#include "diag/alloc_site_table.h"
#include "diag/tracking.h"
#include "diag/tracking/report_file.h"

namespace vesk::orl::memory::tracking {

namespace {

// Equal (site, size, frame) blocks become one group with their count; returns
// how many groups are left, in (site, size, frame) order.
std::size_t groupBlocks(BlockGroup* blocks, std::size_t count) noexcept {
  std::sort(blocks, blocks + count, [](const BlockGroup& a, const BlockGroup& b) noexcept {
    if (a.site != b.site) {
      return a.site < b.site;
    }
    return a.size != b.size ? a.size < b.size : a.first < b.first;
  });
  std::size_t groups = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const BlockGroup& block = blocks[i];
    if (groups > 0) {
      BlockGroup& last = blocks[groups - 1];
      if (last.site == block.site && last.size == block.size && last.first == block.first) {
        last.count += block.count;
        continue;
      }
    }
    blocks[groups++] = block;
  }
  return groups;
}

// One site's groups, in (size, frame) order, merged in place into runs of
// consecutive frames that hold as many blocks of one size; returns how many.
std::size_t mergeRuns(BlockGroup* groups, std::size_t count) noexcept {
  std::size_t runs = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const BlockGroup group = groups[i];
    BlockGroup* open = runs > 0 ? &groups[runs - 1] : nullptr;
    if (open != nullptr && open->size == group.size && open->count == group.count &&
        static_cast<std::int64_t>(open->last) + 1 == group.first) {
      open->last = group.first;
    } else {
      BlockGroup& run = groups[runs++];
      run = group;
      run.last = group.first;
    }
  }
  std::sort(groups, groups + runs, [](const BlockGroup& a, const BlockGroup& b) noexcept {
    return a.first != b.first ? a.first < b.first : a.size < b.size;
  });
  return runs;
}

void writeSiteLine(std::FILE* file, const AllocInfo& site) noexcept {
  std::fprintf(file, "site allocations=%llu temporary=%llu peak_temporary_per_frame=%d frames=",
               static_cast<unsigned long long>(site.allocations),
               static_cast<unsigned long long>(site.temporary),
               static_cast<int>(site.peakTemporaryPerFrame));
  for (std::int32_t i = 0; i < site.depth; ++i) {
    printFrame(file, site.frames[i], i + 1 < site.depth ? "<-" : "");
  }
  std::fputs("\n", file);
}

}  // namespace

bool writeBlocksFile(const char* path, std::int32_t frame, BlockGroup* blocks, std::size_t count,
                     AllocInfo* const* sites, std::uint32_t siteCount) noexcept {
  ReportFile report(Output::kBlocks, path, false);
  if (report.file() == nullptr) {
    return false;
  }
  writeBlocks(report.file(), frame, blocks, count, sites, siteCount);
  return report.finish() == WriteOutcome::kWritten;
}

void writeBlocks(std::FILE* file, std::int32_t frame, BlockGroup* blocks, std::size_t count,
                 AllocInfo* const* sites, std::uint32_t siteCount) noexcept {
  std::fprintf(file, "# MemoryDll blocks v1\n# frame %d\n", static_cast<int>(frame));
  const std::size_t groups = groupBlocks(blocks, count);
  std::size_t next = 0;  // the first group of the next site that has any
  for (std::uint32_t index = 1; index < siteCount; ++index) {
    while (next < groups && blocks[next].site < index) {
      ++next;  // no site of the list: not listed
    }
    std::size_t end = next;
    while (end < groups && blocks[end].site == index) {
      ++end;
    }
    if (end == next && sites[index]->allocations == 0) {
      continue;
    }
    writeSiteLine(file, *sites[index]);
    const std::size_t runs = mergeRuns(blocks + next, end - next);
    for (std::size_t i = next; i < next + runs; ++i) {
      std::fprintf(file, "blocks %d %d %u %u\n", static_cast<int>(blocks[i].first),
                   static_cast<int>(blocks[i].last), static_cast<unsigned>(blocks[i].size),
                   static_cast<unsigned>(blocks[i].count));
    }
    next = end;
  }
  // A file cut at a line end would pass for a whole one without it.
  std::fputs("# end\n", file);
}

}  // namespace vesk::orl::memory::tracking
