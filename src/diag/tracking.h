// The tracking configuration (MEMORYDLL_TRACKING) reaches the library frame
// (load, unload, status) only through this header; the allocator knows
// nothing of it. In the final build every hook below is an empty inline
// function and the types are the final build's, so the code on its paths
// compiles to what it always was.
#ifndef MEMORYDLL_DIAG_TRACKING_H
#define MEMORYDLL_DIAG_TRACKING_H

#include <cstdint>
#include <cstdio>

namespace vesk::orl::memory {

struct AllocInfo;

namespace tracking {

// What a leak report reads beside the site table: the live figures, or a
// snapshot's copy of them (tracking build; see diag/tracking/tracker.h).
struct ReportSource;

#if defined(MEMORYDLL_TRACKING)

inline constexpr bool kEnabled = true;
#define MEMORYDLL_CONFIGURATION_NAME "Tracking"

// Code addresses at their full width: 64 bits where the target has them.
using CallFrame = std::uintptr_t;

// Load and unload steps, after the pools are built and before they go.
void atLoad() noexcept;
void atUnload() noexcept;

// The allocation-site table's stack capture: the caller's frames outside this
// library.
int captureFrames(CallFrame* frameBuffer, int maxDepth) noexcept;

// Under the tracking lock: the live figures a report reads.
const ReportSource& liveReportSource() noexcept;

// Leak report additions: the loaded modules, and a site's per-frame counts.
void writeModuleDump(std::FILE* file, const ReportSource& source) noexcept;
void writeSiteFrameCounts(std::FILE* file, const AllocInfo& site,
                          const ReportSource& source) noexcept;
// Under the summary: what the tables could not hold, where memory ran short.
void writeShortfall(std::FILE* file, const ReportSource& source) noexcept;
// A site whose 32-bit byte figures wrapped is noted as its line is written,
// and its full figures are given under the summary.
void noteFullFigures(const AllocInfo& site) noexcept;
void writeFullFigures(std::FILE* file) noexcept;

#else

inline constexpr bool kEnabled = false;
#define MEMORYDLL_CONFIGURATION_NAME "Final"

using CallFrame = std::uint32_t;

inline void atLoad() noexcept {}
inline void atUnload() noexcept {}
inline int captureFrames(CallFrame* /*frameBuffer*/, int /*maxDepth*/) noexcept { return 0; }
struct ReportSource {};
inline const ReportSource& liveReportSource() noexcept {
  static constexpr ReportSource none{};
  return none;
}
inline void writeModuleDump(std::FILE* /*file*/, const ReportSource& /*source*/) noexcept {}
inline void writeSiteFrameCounts(std::FILE* /*file*/, const AllocInfo& /*site*/,
                                 const ReportSource& /*source*/) noexcept {}
inline void writeShortfall(std::FILE* /*file*/, const ReportSource& /*source*/) noexcept {}
inline void noteFullFigures(const AllocInfo& /*site*/) noexcept {}
inline void writeFullFigures(std::FILE* /*file*/) noexcept {}

#endif

// "0x%016llx" where frames are 64-bit, "0x%08x" where they are 32-bit.
inline void printFrame(std::FILE* file, CallFrame frame, const char* tail) noexcept {
  if constexpr (sizeof(CallFrame) > sizeof(std::uint32_t)) {
    std::fprintf(file, "0x%016llx%s", static_cast<unsigned long long>(frame), tail);
  } else {
    std::fprintf(file, "0x%08x%s", static_cast<unsigned int>(frame), tail);
  }
}

}  // namespace tracking
}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_DIAG_TRACKING_H
