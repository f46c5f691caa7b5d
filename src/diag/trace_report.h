// The report over one identifier registry: the total of all current bytes, then
// one line per identifier with allocations outstanding, largest bytes first.
// The text lives in a static buffer that every build overwrites.
#ifndef MEMORYDLL_DIAG_TRACE_REPORT_H
#define MEMORYDLL_DIAG_TRACE_REPORT_H

#include <cstddef>

#include "diag/tracking.h"
#include "stats/identifier_registry.h"

namespace vesk::orl::memory {

// The tracking build's report may add a line for each identifier whose
// peaks are a bound.
inline constexpr std::size_t kReportBufferSize = tracking::kEnabled ? 2097152 : 1048576;
inline constexpr std::size_t kNumberTextBufferSize = 1228;

extern char reportBuffer[kReportBufferSize];
extern char numberTextBuffer[kNumberTextBufferSize];

// value with a '.' between groups of three digits ("-1.234"), written after
// the previous number unless restart is set (or nothing was written yet). A
// number that would no longer fit restarts the buffer by itself.
const char* formatGroupedNumber(int value, bool restart) noexcept;

// The report text in reportBuffer, or null when count is below 1. count above
// maxIdentifiers is taken as maxIdentifiers.
const char* buildIdentifierReport(IdentifierRecord* const* records, int count) noexcept;

const char* traceIdentifierReport() noexcept;     // or "no traces found"
const char* resourceIdentifierReport() noexcept;  // or "no resources found"

// Builds the trace report, then writes it to path; nothing is written when the
// file cannot be opened.
void writeTraceIdentifierReport(const char* path) noexcept;

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_DIAG_TRACE_REPORT_H
