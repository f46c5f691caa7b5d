/*
 * Turns an identifier registry's records into report text held in static buffers.
 * buildIdentifierReport sorts pairs of byte count and record index, then appends one line after
 * another to reportBuffer, taking its numbers from formatGroupedNumber. Those numbers sit in a
 * second static buffer whose write position persists between calls, so a returned pointer holds
 * its text only until that buffer restarts. The trace and resource reports share reportBuffer, and
 * no lock is taken here, so a text must be used before the next one is built.
 */
#include "diag/trace_report.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "diag/text_file.h"
#if defined(MEMORYDLL_TRACKING)
#include "diag/tracking/peak_bounds.h"
#include "diag/tracking/report_file.h"
#endif

namespace vesk::orl::memory {

char reportBuffer[kReportBufferSize] = {};
char numberTextBuffer[kNumberTextBufferSize] = {};

namespace {

// Longest grouped number, "-2.147.483.648", and its terminator.
constexpr std::size_t kMaxNumberText = 15;

// Null until the first number is written.
char* numberTextPosition = nullptr;

struct SortEntry {
  std::uint32_t bytes;
  std::int32_t index;
};

// Compares instead of subtracting, since the difference of two 32-bit unsigned values may not fit
// the int result.
int largerBytesFirst(const void* a, const void* b) {
  const std::uint32_t x = static_cast<const SortEntry*>(a)->bytes;
  const std::uint32_t y = static_cast<const SortEntry*>(b)->bytes;
  return x > y ? -1 : (x < y ? 1 : 0);
}

}  // namespace

const char* formatGroupedNumber(int value, bool restart) noexcept {
  char* const bufferEnd = numberTextBuffer + kNumberTextBufferSize;
  char* out = numberTextPosition;
  // Room for the longest number is required whatever the value, so no number is split; a restart
  // overwrites texts returned earlier.
  if (restart || out == nullptr || bufferEnd - out < static_cast<std::ptrdiff_t>(kMaxNumberText)) {
    out = numberTextBuffer;
  }
  char* const start = out;
  std::uint32_t magnitude = static_cast<std::uint32_t>(value);
  if (value < 0) {
    *out++ = '-';
    // Negated as unsigned because int cannot hold the magnitude of -2147483648.
    magnitude = 0u - magnitude;
  }
  char digits[kMaxNumberText];
  int length = 0;
  int inGroup = 0;
  // Digits come out lowest first, with a dot before each further group: 1234 is stored as "432.1"
  // and copied out reversed. The body runs once even for 0, which gives "0".
  do {
    if (inGroup == 3) {
      digits[length++] = '.';
      inGroup = 0;
    }
    digits[length++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
    ++inGroup;
  } while (magnitude != 0);
  while (length > 0) {
    *out++ = digits[--length];
  }
  *out++ = '\0';
  numberTextPosition = out;
  return start;
}

const char* buildIdentifierReport(IdentifierRecord* const* records, int count) noexcept {
  if (count < 1) {
    return nullptr;
  }
  if (count > maxIdentifiers) {
    count = maxIdentifiers;
  }
  SortEntry entries[maxIdentifiers];
  std::uint32_t total = 0;
  for (int i = 0; i < count; ++i) {
    entries[i].bytes = static_cast<std::uint32_t>(records[i]->bytes);
    entries[i].index = i;
    // Wraps modulo 2^32, so a negative record subtracts: 100 and -30 give 70. Records skipped
    // below still count here.
    total += entries[i].bytes;
  }
  // Unsigned, so a record that released more than it took sorts first.
  std::qsort(entries, static_cast<std::size_t>(count), sizeof(SortEntry), largerBytesFirst);

  // 2048 lines of at most 392 characters fit well inside the buffer.
  std::size_t used = static_cast<std::size_t>(std::snprintf(
      reportBuffer, kReportBufferSize, "Total bytes allocated:%u\n", static_cast<unsigned>(total)));
  for (int i = 0; i < count; ++i) {
    const IdentifierRecord& r = *records[entries[i].index];
    if (r.numAllocs == 0 || r.bytes == 0) {
      continue;
    }
    // One after the other: each continues in the number buffer after the last.
    const char* const bytes = formatGroupedNumber(r.bytes, true);
    // Separate statements fix the order; as arguments of one call, the restart could run last and
    // overwrite the others. Six numbers need at most 90 characters, so none of these restarts the
    // buffer.
    const char* const peakBytes = formatGroupedNumber(r.peakBytes, false);
    const char* const minBlock = formatGroupedNumber(r.minBlock, false);
    const char* const maxBlock = formatGroupedNumber(r.maxBlock, false);
    const char* const numAllocs = formatGroupedNumber(r.numAllocs, false);
    const char* const peakNumAllocs = formatGroupedNumber(r.peakNumAllocs, false);
    // snprintf returns the length it wanted, which equals the length written only while the text
    // fits; a longer line format must keep within the bound above.
    used += static_cast<std::size_t>(std::snprintf(
        reportBuffer + used, kReportBufferSize - used,
        "Bytes:%s(%s) MinBlock:%s MaxBlock:%s NumAllocs:%s(%s)  %s  [%d]\n", bytes, peakBytes,
        minBlock, maxBlock, numAllocs, peakNumAllocs, r.name, static_cast<int>(entries[i].index)));
  }
#if defined(MEMORYDLL_TRACKING)
  // Peak windows are looked up by trace index, so another registry's indices would pick unrelated
  // ones.
  if (records == traceIdentifierRegistry.records) {
    for (int i = 0; i < count; ++i) {
      const IdentifierRecord& r = *records[entries[i].index];
      if (r.numAllocs != 0 && r.bytes != 0 && tracking::tracePeakWindow(entries[i].index).bounded) {
        used += static_cast<std::size_t>(
            std::snprintf(reportBuffer + used, kReportBufferSize - used,
                          "# peak bounded:  %s  [%d]\n", r.name, static_cast<int>(entries[i].index)));
      }
    }
  }
#endif
  return reportBuffer;
}

const char* traceIdentifierReport() noexcept {
  const char* text =
      buildIdentifierReport(traceIdentifierRegistry.records, traceIdentifierRegistry.recordCount);
  return text != nullptr ? text : "no traces found";
}

const char* resourceIdentifierReport() noexcept {
  const char* text = buildIdentifierReport(resourceIdentifierRegistry.records,
                                           resourceIdentifierRegistry.recordCount);
  return text != nullptr ? text : "no resources found";
}

void writeTraceIdentifierReport(const char* path) noexcept {
  // Built first, whether or not the file opens.
#if defined(MEMORYDLL_TRACKING)
  if (path != nullptr) {
    tracking::writeWholeTextFile(tracking::Output::kTraceReport, path, traceIdentifierReport());
  }
#else
  // The argument is evaluated before path is tested, so the report is built even for a null path,
  // unlike in the tracking branch.
  writeTextFile(path, traceIdentifierReport());
#endif
}

}  // namespace vesk::orl::memory
