// Memory by category over frames: at every visual frame change, the live
// bytes and blocks of each trace identifier and each resource identifier
// whose figures changed during the frame, kept sparsely in a bounded ring
// beside the timeline's and written beside the timeline file and into
// snapshots. Everything here is under the tracking lock.
#ifndef MEMORYDLL_DIAG_TRACKING_CATEGORIES_H
#define MEMORYDLL_DIAG_TRACKING_CATEGORIES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "stats/identifier_registry.h"

namespace vesk::orl::memory {
struct AllocInfo;
}

namespace vesk::orl::memory::tracking {

// Changes kept over all frames (MEMORYDLL_TIMELINE_CHANGES); past them the
// oldest frames are folded into the figures the file starts from.
inline constexpr std::size_t kDefaultCategoryChanges = std::size_t{1} << 20;
// One frame can change every identifier of both registries.
inline constexpr std::size_t kFewestCategoryChanges = 2 * maxIdentifiers;
inline constexpr std::size_t kMostCategoryChanges = std::size_t{1} << 26;

enum CategoryKind : int { kTraceCategory = 0, kResourceCategory = 1 };
inline constexpr int kCategoryKinds = 2;

struct CategoryFigures {
  std::int32_t bytes;
  std::int32_t blocks;
};

// One identifier's figures at the end of a frame in which they changed.
struct CategoryChange {
  std::uint32_t key;  // kind << 16 | identifier index
  CategoryFigures figures;
};

// A frame's changes: count of them from slot first of the changes' ring.
struct CategoryFrame {
  std::uint32_t first;
  std::uint32_t count;
};

// What the file is written from: the live ring, or a snapshot's copy of it.
// Kept frames are firstFrame, firstFrame + 1, ...; frame i's record is
// frames[(frameOldest + i) % frameCapacity] and its changes are
// changes[(first + j) % changeCapacity].
struct CategoryView {
  std::int32_t frame;       // the visual frame at the moment of writing
  std::int32_t firstFrame;  // the first frame kept; base holds the figures at its start
  std::int32_t counts[kCategoryKinds];
  const char* const* names[kCategoryKinds];
  const CategoryFigures* base[kCategoryKinds];
  const CategoryFigures* now[kCategoryKinds];
  const CategoryFrame* frames;
  std::size_t frameCount;
  std::size_t frameOldest;
  std::size_t frameCapacity;
  const CategoryChange* changes;
  std::size_t changeCapacity;
};

// Under the lock at load: frames as the timeline keeps them, and at most
// changes changes over them. The rings are made at the first frame change
// and grown as needed; the figures the registries hold now are where the
// first frame starts.
void setUpCategories(std::size_t frames, std::size_t changes, std::int32_t firstFrame) noexcept;
void releaseCategories() noexcept;

// At the close of visual frame `frame`, with every held-back event applied:
// the identifiers of both registries whose figures differ from the end of
// the frame before. Frames for which no room could be had are folded into
// the starting figures, so the file stays exact over what it covers.
void closeCategoryFrame(std::int32_t frame) noexcept;

// The view of the live ring, with the registries' names and figures now.
CategoryView liveCategories() noexcept;

// The text of the categories file, from a view, into an open file; then the
// trace identifier of every site of sites[1..siteCount) that its last
// counted allocation was charged to, and the end mark.
void writeCategories(std::FILE* file, const CategoryView& view, AllocInfo* const* sites,
                     std::uint32_t siteCount) noexcept;
// Beside the timeline: timeline + ".categories" (text mode, renamed into
// place once whole). False when the file does not open or a write fails.
bool writeCategoriesBeside(const char* timeline) noexcept;

// For a snapshot: a copy of the live view in buffers of its own, kept from
// one snapshot to the next; view() reads it. False when there is no room.
class CategoriesCopy {
 public:
  bool take() noexcept;
  const CategoryView& view() const noexcept { return view_; }
  void release() noexcept;

 private:
  CategoryView view_{};
  CategoryFrame* frames_ = nullptr;
  std::size_t frameRoom_ = 0;
  CategoryChange* changes_ = nullptr;
  std::size_t changeRoom_ = 0;
  char* names_ = nullptr;  // kIdentifierNameLength + 1 a name
  const char** nameList_ = nullptr;
  CategoryFigures* figures_ = nullptr;  // base, then now, each kind maxIdentifiers
};

}  // namespace vesk::orl::memory::tracking

#endif  // MEMORYDLL_DIAG_TRACKING_CATEGORIES_H
