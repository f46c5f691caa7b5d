// Whole files or none under a final name, and the notices of the outputs
// that could not be written.
#include "diag/tracking/report_file.h"

#include <atomic>
#include <cstring>

#include "diag/tracking/platform.h"

namespace vesk::orl::memory::tracking {

namespace {

// Set from an output's first failure to its next success.
std::atomic<bool> failing[static_cast<int>(Output::kCount)];

// Valid only for outputs before kCount, which sizes the array and has no flag.
std::atomic<bool>& failingOf(Output output) noexcept {
  return failing[static_cast<int>(output)];
}

void notice(const char* text) noexcept {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// ".NAME.PID.tmp" in path's directory; false when it does not fit.
bool besidePath(const char* path, char* temporary, std::size_t room) noexcept {
  const char* slash = std::strrchr(path, '/');
#if defined(_WIN32)
  const char* backslash = std::strrchr(path, '\\');
  // With both separators present the later one wins: in "a/b\c.txt" the name starts after the
  // backslash.
  slash = backslash != nullptr && (slash == nullptr || backslash > slash) ? backslash : slash;
#endif
  const char* name = slash != nullptr ? slash + 1 : path;
  const int directory = static_cast<int>(name - path);
  // directory counts the separator, so "logs/leaks.txt" in process 42 gives
  // "logs/.leaks.txt.42.tmp". snprintf returns the length it wanted, so a result of room or more
  // means the name was cut.
  return std::snprintf(temporary, room, "%.*s.%s.%lu.tmp", directory, path, name,
                       platform::processId()) < static_cast<int>(room);
}

}  // namespace

ReportFile::ReportFile(Output output, const char* path, bool binary, bool ownerOnly,
                       const char* temporary) noexcept
    : output_(output) {
  temporary_[0] = '\0';
  path_[0] = '\0';
  if (path == nullptr) {
    return;  // nothing asked for: nothing opened, nothing said
  }
  // A path that was cut stays in path_ for the notice, while file_ stays null so finish() returns
  // kNotOpened.
  if (std::snprintf(path_, sizeof path_, "%s", path) >= static_cast<int>(sizeof path_)) {
    path_[sizeof path_ - 1] = '\0';
    fail(0, "the path is too long");
    return;
  }
  int error = 0;
  if (platform::specialFile(path_)) {
    // temporary_ stays empty on this branch, so finish() has nothing to rename and abandon()
    // nothing to remove.
    inPlace_ = true;
    file_ = platform::openInPlace(path_, binary, error);
  } else if (temporary != nullptr ? std::snprintf(temporary_, sizeof temporary_, "%s",
                                                  temporary) < static_cast<int>(sizeof temporary_)
                                  : besidePath(path_, temporary_, sizeof temporary_)) {
    file_ = platform::createFile(temporary_, binary, ownerOnly, error);
  }
  if (file_ == nullptr) {
    // Without this the destructor's abandon() would remove a file that this object never opened.
    temporary_[0] = '\0';
    fail(error, "the path is too long");
  }
}

ReportFile::~ReportFile() { abandon(); }

bool ReportFile::fail(int error, const char* otherwise) noexcept {
  // The exchange sets the flag and reads its old value in one step, so of several threads failing
  // on one output only one prints.
  if (failingOf(output_).exchange(true)) {
    return false;
  }
  char reason[256];
  if (error != 0) {
    platform::errorText(error, reason, sizeof reason);
  } else {
    std::snprintf(reason, sizeof reason, "%s", otherwise);
  }
  // Room for the longest line: 1199 path characters, 255 of reason, 27 of fixed text and the
  // terminator make 1482 of 1520.
  char text[kRoom + 320];
  std::snprintf(text, sizeof text, "MemoryDll: cannot write %s: %s\n", path_, reason);
  notice(text);
  return false;
}

void ReportFile::abandon() noexcept {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (temporary_[0] != '\0' && !inPlace_) {
    std::remove(temporary_);
  }
  temporary_[0] = '\0';
}

WriteOutcome ReportFile::finish() noexcept {
  if (file_ == nullptr) {
    return WriteOutcome::kNotOpened;
  }
  // A write the stream kept back fails at the flush at the latest; its
  // error is the flush's, or the one an earlier write left.
  int error = 0;
  bool whole = std::fflush(file_) == 0 && std::ferror(file_) == 0;
  if (!whole) {
    error = platform::lastError();
  }
  std::FILE* const file = file_;
  // Cleared before fclose, so that abandon() on a failure below cannot close the stream a second
  // time.
  file_ = nullptr;
  // fclose comes first in the condition because the stream must be closed even when the flush
  // failed; the earlier error is then kept.
  if (std::fclose(file) != 0 && whole) {
    whole = false;
    error = platform::lastError();
  }
  if (!whole) {
    abandon();
    fail(error, "the file could not be written whole");
    return WriteOutcome::kNotWritten;
  }
  if (!inPlace_ && !platform::replaceFile(temporary_, path_, error)) {
    abandon();
    fail(error, "the file could not be put in place");
    return WriteOutcome::kNotWritten;
  }
  // The temporary name no longer exists after the rename; emptying it leaves the destructor
  // nothing to remove.
  temporary_[0] = '\0';
  if (failingOf(output_).exchange(false)) {
    char text[kRoom + 64];
    std::snprintf(text, sizeof text, "MemoryDll: writing %s works again\n", path_);
    notice(text);
  }
  return WriteOutcome::kWritten;
}

WriteOutcome writeWholeTextFile(Output output, const char* path, const char* text) noexcept {
  ReportFile report(output, path, false);
  // The constructor has already reported a failed open.
  if (report.file() == nullptr) {
    return WriteOutcome::kNotOpened;
  }
  // The result is not checked here: a failed write leaves the stream's error flag set, which
  // finish() reads.
  std::fprintf(report.file(), "%s", text);
  return report.finish();
}

}  // namespace vesk::orl::memory::tracking
