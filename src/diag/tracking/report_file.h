// The files the tracking build writes (reports, dumps, the timeline, the
// blocks file, snapshots): each written under a name of its own beside its
// final one and renamed into place once whole, so that nothing cut short
// ever sits under a final name. A failure is said on stderr once, with the
// path and the reason, and once more when writing that output works again.
#ifndef MEMORYDLL_DIAG_TRACKING_REPORT_FILE_H
#define MEMORYDLL_DIAG_TRACKING_REPORT_FILE_H

#include <cstddef>
#include <cstdio>

namespace vesk::orl::memory::tracking {

// What is written; each says its failures, and its recovery, on its own.
enum class Output : unsigned char {
  kSnapshot,
  kLeakReport,
  kTimeline,
  kBlocks,
  kHistogram,
  kTraceReport,
  kDump,
  kCategories,
  kCount
};

enum class WriteOutcome : unsigned char { kWritten, kNotOpened, kNotWritten };

class ReportFile {
 public:
  // Opens the file that becomes path: temporary names it (the snapshots'
  // own dot-file), or it is ".NAME.PID.tmp" beside path. Binary: no
  // line-end translation; ownerOnly: mode 0600. A path that names a device
  // or a pipe is written in place. file() is null when nothing opened (a
  // null path asks for nothing, and says nothing).
  ReportFile(Output output, const char* path, bool binary, bool ownerOnly = false,
             const char* temporary = nullptr) noexcept;
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  std::FILE* file() const noexcept { return file_; }
  // Flushes, closes and renames into place; every step checked. Whatever
  // fails, the temporary file goes and the final name keeps what it had.
  WriteOutcome finish() noexcept;
  // Leaves the final name as it was (the content could not be made).
  void abandon() noexcept;

 private:
  // Says the failure unless this output's last attempt failed too; the
  // system's error, or otherwise where there is none.
  bool fail(int error, const char* otherwise) noexcept;

  static constexpr std::size_t kRoom = 1200;
  Output output_;
  bool inPlace_ = false;
  std::FILE* file_ = nullptr;
  char path_[kRoom];
  char temporary_[kRoom];
};

// Writes text (through "%s") to path as a whole file in text mode.
WriteOutcome writeWholeTextFile(Output output, const char* path, const char* text) noexcept;

}  // namespace vesk::orl::memory::tracking

#endif  // MEMORYDLL_DIAG_TRACKING_REPORT_FILE_H
