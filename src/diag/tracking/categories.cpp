// The categories' ring of changes per frame, the figures it starts from, the
// snapshot's copy of it, and the categories file's text.
#include "diag/tracking/categories.h"

#include <cstring>

#include "diag/alloc_site_table.h"
#include "diag/trace_stack.h"
#include "diag/tracking.h"
#include "diag/tracking/report_file.h"
#include "diag/tracking/site_index.h"
#include "diag/tracking/tracker.h"
#include "platform/runtime_heap.h"

namespace vesk::orl::memory::tracking {

namespace {

// The ring of changes starts this small and doubles up to its setting.
constexpr std::size_t kFirstChangeRoom = kFewestCategoryChanges;

std::size_t mostChanges = kDefaultCategoryChanges;

CategoryFrame* frameRing = nullptr;
std::size_t frameCapacity = 0;  // what was asked for, kept when the heap refused it
std::size_t frameOldest = 0;
std::size_t frameUsed = 0;

CategoryChange* changeRing = nullptr;
std::size_t changeCapacity = 0;
std::size_t changeOldest = 0;
std::size_t changeUsed = 0;

// The first frame kept, and every identifier's figures at its start; frames
// that leave the ring are folded in here.
std::int32_t firstFrame = 0;
CategoryFigures base[kCategoryKinds][maxIdentifiers];
// Every identifier's figures at the end of the last frame closed.
CategoryFigures seen[kCategoryKinds][maxIdentifiers];
std::int32_t seenCount[kCategoryKinds];

// The live view's names and figures, filled when a file is written.
const char* liveNames[kCategoryKinds][maxIdentifiers];
CategoryFigures liveNow[kCategoryKinds][maxIdentifiers];

IdentifierRegistry& registryOf(int kind) noexcept {
  return kind == kTraceCategory ? traceIdentifierRegistry : resourceIdentifierRegistry;
}

std::int32_t registeredCount(const IdentifierRegistry& registry) noexcept {
  const std::int32_t count = registry.recordCount;
  return count < 0 ? 0 : (count > maxIdentifiers ? maxIdentifiers : count);
}

bool sameFigures(CategoryFigures a, CategoryFigures b) noexcept {
  return a.bytes == b.bytes && a.blocks == b.blocks;
}

std::size_t wrapped(std::size_t slot, std::size_t capacity) noexcept {
  return slot >= capacity ? slot - capacity : slot;
}

void evictOldestFrame() noexcept {
  const CategoryFrame& oldest = frameRing[frameOldest];
  for (std::uint32_t j = 0; j < oldest.count; ++j) {
    const CategoryChange& change = changeRing[wrapped(oldest.first + j, changeCapacity)];
    base[change.key >> 16][change.key & 0xffff] = change.figures;
  }
  changeOldest = wrapped(changeOldest + oldest.count, changeCapacity);
  changeUsed -= oldest.count;
  frameOldest = wrapped(frameOldest + 1, frameCapacity);
  --frameUsed;
  ++firstFrame;
}

void foldEveryFrame() noexcept {
  while (frameUsed > 0) {
    evictOldestFrame();
  }
}

// Twice the room, in order from slot 0; the frames' first slots follow.
bool growChanges() noexcept {
  const std::size_t grown = changeCapacity * 2 < mostChanges ? changeCapacity * 2 : mostChanges;
  if (grown <= changeCapacity) {
    return false;
  }
  auto* fresh =
      static_cast<CategoryChange*>(heapAlloc(grown * sizeof(CategoryChange), HeapUse::Bookkeeping));
  if (fresh == nullptr) {
    return false;
  }
  for (std::size_t i = 0; i < changeUsed; ++i) {
    fresh[i] = changeRing[wrapped(changeOldest + i, changeCapacity)];
  }
  for (std::size_t i = 0; i < frameUsed; ++i) {
    CategoryFrame& kept = frameRing[wrapped(frameOldest + i, frameCapacity)];
    kept.first = static_cast<std::uint32_t>(
        wrapped(kept.first + changeCapacity - changeOldest, changeCapacity));
  }
  heapFree(changeRing);
  changeRing = fresh;
  changeCapacity = grown;
  changeOldest = 0;
  return true;
}

// A change of the frame being closed: room is made by growing the ring, or
// else by folding the oldest frames into the starting figures. One frame's
// changes always fit: the ring holds at least one for every identifier.
bool pushChange(std::uint32_t key, CategoryFigures figures) noexcept {
  if (changeUsed == changeCapacity && !growChanges()) {
    if (frameUsed == 0) {
      return false;
    }
    evictOldestFrame();
  }
  changeRing[wrapped(changeOldest + changeUsed, changeCapacity)] = CategoryChange{key, figures};
  ++changeUsed;
  return true;
}

bool ringsReady() noexcept {
  if (frameRing == nullptr && frameCapacity > 0) {
    frameRing = static_cast<CategoryFrame*>(
        heapAlloc(frameCapacity * sizeof(CategoryFrame), HeapUse::Bookkeeping));
  }
  if (changeRing == nullptr) {
    const std::size_t room = kFirstChangeRoom < mostChanges ? kFirstChangeRoom : mostChanges;
    changeRing =
        static_cast<CategoryChange*>(heapAlloc(room * sizeof(CategoryChange), HeapUse::Bookkeeping));
    changeCapacity = changeRing != nullptr ? room : 0;
    changeOldest = 0;
    changeUsed = 0;
  }
  return frameRing != nullptr && changeRing != nullptr;
}

// Each identifier whose figures differ from the end of the frame before;
// keep says whether the ring stores the change. Returns how many it stored. Records are fetched a few
// ahead: with 2,048 identifiers a registry, most of them not touched in the
// frame, the scan would otherwise wait on one record's line after another.
std::size_t scanRegistries(bool keep) noexcept {
  constexpr std::int32_t kAhead = 8;
  std::size_t changed = 0;
  for (int kind = 0; kind < kCategoryKinds; ++kind) {
    const IdentifierRegistry& registry = registryOf(kind);
    const std::int32_t count = registeredCount(registry);
    for (std::int32_t i = count; i < seenCount[kind]; ++i) {
      // Only test builds empty a registry.
      seen[kind][i] = CategoryFigures{0, 0};
      base[kind][i] = CategoryFigures{0, 0};
    }
    for (std::int32_t i = 0; i < count; ++i) {
      if (i + kAhead < count && registry.records[i + kAhead] != nullptr) {
        __builtin_prefetch(&registry.records[i + kAhead]->numAllocs);
      }
      const IdentifierRecord* record = registry.records[i];
      if (record == nullptr) {
        continue;
      }
      const CategoryFigures now{record->bytes, record->numAllocs};
      CategoryFigures& before = seen[kind][i];
      if (!sameFigures(now, before)) {
        before = now;
        if (keep &&
            pushChange(static_cast<std::uint32_t>(kind) << 16 | static_cast<std::uint32_t>(i), now)) {
          ++changed;
        }
      }
    }
    seenCount[kind] = count;
  }
  return changed;
}

}  // namespace

void setUpCategories(std::size_t frames, std::size_t changes, std::int32_t first) noexcept {
  releaseCategories();
  frameCapacity = frames;
  mostChanges = changes < kFewestCategoryChanges ? kFewestCategoryChanges : changes;
  firstFrame = first;
  for (int kind = 0; kind < kCategoryKinds; ++kind) {
    const IdentifierRegistry& registry = registryOf(kind);
    seenCount[kind] = registeredCount(registry);
    for (std::int32_t i = 0; i < maxIdentifiers; ++i) {
      const IdentifierRecord* record = i < seenCount[kind] ? registry.records[i] : nullptr;
      seen[kind][i] = record != nullptr ? CategoryFigures{record->bytes, record->numAllocs}
                                        : CategoryFigures{0, 0};
      base[kind][i] = seen[kind][i];
    }
  }
}

void releaseCategories() noexcept {
  heapFree(frameRing);
  heapFree(changeRing);
  frameRing = nullptr;
  changeRing = nullptr;
  frameOldest = frameUsed = 0;
  changeCapacity = changeOldest = changeUsed = 0;
}

void closeCategoryFrame(std::int32_t frame) noexcept {
  if (static_cast<std::int64_t>(firstFrame) + static_cast<std::int64_t>(frameUsed) != frame) {
    // Frames are closed one after another; should one be missed, what came
    // before it is kept as the starting figures rather than misdated.
    foldEveryFrame();
    firstFrame = frame;
  }
  if (frameCapacity == 0 || !ringsReady()) {
    foldEveryFrame();
    scanRegistries(false);
    for (int kind = 0; kind < kCategoryKinds; ++kind) {
      std::memcpy(base[kind], seen[kind], sizeof base[kind]);
    }
    firstFrame = frame + 1;
    ++shortfall.categoryFramesNotKept;
    return;
  }
  if (frameUsed == frameCapacity) {
    evictOldestFrame();
  }
  const std::size_t changed = scanRegistries(true);
  // Growing or folding may have moved the slots; the frame's changes are
  // the newest ones.
  const std::size_t first = (changeOldest + changeUsed - changed) % changeCapacity;
  frameRing[wrapped(frameOldest + frameUsed, frameCapacity)] =
      CategoryFrame{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(changed)};
  ++frameUsed;
}

CategoryView liveCategories() noexcept {
  CategoryView view{};
  view.frame = visualFrameNumber;
  view.firstFrame = firstFrame;
  for (int kind = 0; kind < kCategoryKinds; ++kind) {
    const IdentifierRegistry& registry = registryOf(kind);
    const std::int32_t count = registeredCount(registry);
    for (std::int32_t i = 0; i < count; ++i) {
      const IdentifierRecord* record = registry.records[i];
      liveNames[kind][i] = record != nullptr ? record->name : "";
      liveNow[kind][i] = record != nullptr ? CategoryFigures{record->bytes, record->numAllocs}
                                           : CategoryFigures{0, 0};
    }
    view.counts[kind] = count;
    view.names[kind] = liveNames[kind];
    view.base[kind] = base[kind];
    view.now[kind] = liveNow[kind];
  }
  view.frames = frameRing;
  view.frameCount = frameRing != nullptr ? frameUsed : 0;
  view.frameOldest = frameOldest;
  view.frameCapacity = frameCapacity;
  view.changes = changeRing;
  view.changeCapacity = changeCapacity;
  return view;
}

// --- the file ---------------------------------------------------------------------

namespace {

// Lines built in a buffer of its own and written in pieces: a frame's line
// may hold a change of every identifier.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* file) noexcept : file_(file) {}
  ~LineWriter() { flush(); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void text(const char* text) noexcept {
    for (; *text != '\0'; ++text) {
      put(*text);
    }
  }
  void number(std::int64_t value) noexcept {
    char digits[24];
    int length = 0;
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
      digits[length++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
      put('-');
    }
    while (length > 0) {
      put(digits[--length]);
    }
  }
  // A name as stored, with what would break the line or the fields escaped.
  void name(const char* name) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != 0; ++c) {
      switch (*c) {
        case '\\':
          text("\\\\");
          break;
        case '\t':
          text("\\t");
          break;
        case '\n':
          text("\\n");
          break;
        case '\r':
          text("\\r");
          break;
        default:
          if (*c < 0x20 || *c == 0x7f) {
            put('\\');
            put('x');
            put(kHex[*c >> 4]);
            put(kHex[*c & 15]);
          } else {
            put(static_cast<char>(*c));
          }
      }
    }
  }
  void change(int kind, std::int32_t index, CategoryFigures figures) noexcept {
    put(' ');
    put(kind == kTraceCategory ? 't' : 'r');
    number(index);
    put(' ');
    number(figures.bytes);
    put(' ');
    number(figures.blocks);
  }
  // As the report and the blocks file print a frame.
  void frame(CallFrame frame) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    put('0');
    put('x');
    for (int shift = static_cast<int>(sizeof(CallFrame)) * 8 - 4; shift >= 0; shift -= 4) {
      put(kHex[(static_cast<std::uint64_t>(frame) >> shift) & 15]);
    }
  }
  void put(char c) noexcept {
    if (used_ == sizeof buffer_) {
      flush();
    }
    buffer_[used_++] = c;
  }
  void flush() noexcept {
    if (used_ > 0) {
      std::fwrite(buffer_, 1, used_, file_);
      used_ = 0;
    }
  }

 private:
  std::FILE* file_;
  std::size_t used_ = 0;
  char buffer_[4096];
};

const char* kindName(int kind) noexcept {
  return kind == kTraceCategory ? "trace" : "resource";
}

// "start" or "now" and every identifier whose figures are not both 0.
void writeFigures(LineWriter& out, const char* head, const CategoryView& view,
                  const CategoryFigures* const* figures) noexcept {
  out.text(head);
  for (int kind = 0; kind < kCategoryKinds; ++kind) {
    for (std::int32_t i = 0; i < view.counts[kind]; ++i) {
      if (!sameFigures(figures[kind][i], CategoryFigures{0, 0})) {
        out.change(kind, i, figures[kind][i]);
      }
    }
  }
  out.put('\n');
}

}  // namespace

void writeCategories(std::FILE* file, const CategoryView& view, AllocInfo* const* sites,
                     std::uint32_t siteCount) noexcept {
  LineWriter out(file);
  out.text("# MemoryDll categories v1\n# frame ");
  out.number(view.frame);
  out.text("\n# frames ");
  out.number(view.firstFrame);
  out.put(' ');
  out.number(static_cast<std::int64_t>(view.firstFrame) +
             static_cast<std::int64_t>(view.frameCount) - 1);
  out.put('\n');
  for (int kind = 0; kind < kCategoryKinds; ++kind) {
    for (std::int32_t i = 0; i < view.counts[kind]; ++i) {
      out.text("identifier ");
      out.text(kindName(kind));
      out.put(' ');
      out.number(i);
      out.put(' ');
      out.name(view.names[kind][i]);
      out.put('\n');
    }
  }
  writeFigures(out, "start", view, view.base);
  for (std::size_t i = 0; i < view.frameCount; ++i) {
    const CategoryFrame& kept = view.frames[(view.frameOldest + i) % view.frameCapacity];
    if (kept.count == 0) {
      continue;
    }
    out.text("frame ");
    out.number(static_cast<std::int64_t>(view.firstFrame) + static_cast<std::int64_t>(i));
    for (std::uint32_t j = 0; j < kept.count; ++j) {
      const CategoryChange& change = view.changes[(kept.first + j) % view.changeCapacity];
      out.change(static_cast<int>(change.key >> 16), static_cast<std::int32_t>(change.key & 0xffff),
                 change.figures);
    }
    out.put('\n');
  }
  writeFigures(out, "now", view, view.now);
  for (std::uint32_t index = 1; index < siteCount; ++index) {
    const AllocInfo& site = *sites[index];
    // (A snapshot's copy stands an empty record in for a site it missed.)
    if (site.identifierIndex < 0 || site.identifierIndex >= view.counts[kTraceCategory] ||
        (site.depth == 0 && site.allocations == 0)) {
      continue;
    }
    out.text("site t");
    out.number(site.identifierIndex);
    out.text(" frames=");
    for (std::int32_t i = 0; i < site.depth; ++i) {
      out.frame(site.frames[i]);
      if (i + 1 < site.depth) {
        out.text("<-");
      }
    }
    out.put('\n');
  }
  out.text("# end\n");
}

bool writeCategoriesBeside(const char* timeline) noexcept {
  char path[1100];
  if (std::snprintf(path, sizeof path, "%s.categories", timeline) >=
      static_cast<int>(sizeof path)) {
    return false;
  }
  ReportFile report(Output::kCategories, path, false);
  if (report.file() == nullptr) {
    return false;
  }
  writeCategories(report.file(), liveCategories(), siteList, siteCount);
  return report.finish() == WriteOutcome::kWritten;
}

// --- the snapshot's copy ------------------------------------------------------------

bool CategoriesCopy::take() noexcept {
  const CategoryView live = liveCategories();
  if (names_ == nullptr) {
    names_ = static_cast<char*>(heapAlloc(
        kCategoryKinds * maxIdentifiers * (kIdentifierNameLength + 1), HeapUse::Bookkeeping));
    nameList_ = static_cast<const char**>(
        heapAlloc(kCategoryKinds * maxIdentifiers * sizeof(const char*), HeapUse::Bookkeeping));
    figures_ = static_cast<CategoryFigures*>(heapAlloc(
        2 * kCategoryKinds * maxIdentifiers * sizeof(CategoryFigures), HeapUse::Bookkeeping));
    if (names_ == nullptr || nameList_ == nullptr || figures_ == nullptr) {
      release();
      return false;
    }
  }
  if (live.frameCount > frameRoom_) {
    auto* fresh = static_cast<CategoryFrame*>(
        heapAlloc(live.frameCount * sizeof(CategoryFrame), HeapUse::Bookkeeping));
    if (fresh == nullptr) {
      return false;
    }
    heapFree(frames_);
    frames_ = fresh;
    frameRoom_ = live.frameCount;
  }
  std::size_t changes = 0;
  for (std::size_t i = 0; i < live.frameCount; ++i) {
    changes += live.frames[(live.frameOldest + i) % live.frameCapacity].count;
  }
  if (changes > changeRoom_) {
    // Half again as much, so that a ring that keeps growing is not met by a
    // new buffer at every snapshot.
    const std::size_t room = changes + changes / 2;
    auto* fresh =
        static_cast<CategoryChange*>(heapAlloc(room * sizeof(CategoryChange), HeapUse::Bookkeeping));
    if (fresh == nullptr) {
      return false;
    }
    heapFree(changes_);
    changes_ = fresh;
    changeRoom_ = room;
  }
  view_ = live;
  std::size_t next = 0;
  for (std::size_t i = 0; i < live.frameCount; ++i) {
    const CategoryFrame& kept = live.frames[(live.frameOldest + i) % live.frameCapacity];
    frames_[i] = CategoryFrame{static_cast<std::uint32_t>(next), kept.count};
    for (std::uint32_t j = 0; j < kept.count; ++j) {
      changes_[next++] = live.changes[(kept.first + j) % live.changeCapacity];
    }
  }
  view_.frames = frames_;
  view_.frameOldest = 0;
  view_.frameCapacity = live.frameCount > 0 ? live.frameCount : 1;
  view_.changes = changes_;
  view_.changeCapacity = next > 0 ? next : 1;
  for (int kind = 0; kind < kCategoryKinds; ++kind) {
    char* names = names_ + kind * maxIdentifiers * (kIdentifierNameLength + 1);
    const char** list = nameList_ + kind * maxIdentifiers;
    for (std::int32_t i = 0; i < live.counts[kind]; ++i) {
      char* name = names + i * (kIdentifierNameLength + 1);
      std::strncpy(name, live.names[kind][i], kIdentifierNameLength);
      name[kIdentifierNameLength] = '\0';
      list[i] = name;
    }
    CategoryFigures* baseCopy = figures_ + (2 * kind) * maxIdentifiers;
    CategoryFigures* nowCopy = figures_ + (2 * kind + 1) * maxIdentifiers;
    std::memcpy(baseCopy, live.base[kind], static_cast<std::size_t>(live.counts[kind]) * sizeof(CategoryFigures));
    std::memcpy(nowCopy, live.now[kind], static_cast<std::size_t>(live.counts[kind]) * sizeof(CategoryFigures));
    view_.names[kind] = list;
    view_.base[kind] = baseCopy;
    view_.now[kind] = nowCopy;
  }
  return true;
}

void CategoriesCopy::release() noexcept {
  heapFree(frames_);
  heapFree(changes_);
  heapFree(names_);
  heapFree(nameList_);
  heapFree(figures_);
  *this = CategoriesCopy{};
}

}  // namespace vesk::orl::memory::tracking
