// Reading the tracking build's settings from the environment.
#include "diag/tracking/settings.h"

#include <cstdio>
#include <cstring>

#include "diag/tracking/categories.h"
#include "diag/tracking/platform.h"
#include "diag/tracking/snapshots.h"
#include "diag/tracking/timeline.h"

namespace vesk::orl::memory::tracking {

// Value-initialised until readSettings() assigns it, so the defaults chosen there are not in place
// before that call.
Settings trackingSettings{};

namespace {

// The one line a value that does not parse gives.
void notice(const char* name, const char* value, const char* wanted, const char* used) noexcept {
  // At most 32 characters of the value are shown, which keeps a long one from flooding the line.
  std::fprintf(stderr, "MemoryDll: %s=%.32s is not %s; %s is used\n", name, value, wanted, used);
  std::fflush(stderr);
}

// The setting's text; false when it is unset. Set but empty, or longer than
// room, it is read as empty.
bool text(const char* name, char* value, std::size_t room) noexcept {
  // Asked apart from the value, so that a variable set to nothing counts as set and gets a notice
  // from the count and choice settings, while an unset one falls back silently.
  if (!platform::environmentNamed(name)) {
    return false;
  }
  if (!platform::environmentValue(name, value, room)) {
    value[0] = '\0';
  }
  return true;
}

// A decimal count from fewest (at least 1) to most, all of the text.
bool count(const char* value, std::uint64_t fewest, std::uint64_t most,
           std::uint64_t& parsed) noexcept {
  std::uint64_t n = 0;
  if (*value == '\0') {
    return false;
  }
  for (const char* c = value; *c != '\0'; ++c) {
    // Signs, spaces and suffixes all fail here: "+5", " 5" and "64k" are refused whole, not read
    // up to the odd character.
    if (*c < '0' || *c > '9') {
      return false;
    }
    n = n * 10 + static_cast<std::uint64_t>(*c - '0');
    if (n > most) {
      return false;
    }
  }
  parsed = n;
  // Zero is refused whatever fewest says, while leading zeros pass: "007" gives 7 and "000" fails.
  // parsed may have been written even when the result is false.
  return n != 0 && n >= fewest;
}

// A count setting; fallback, said by usedText (null: the number), when it is
// unset or does not parse.
std::uint64_t countSetting(const char* name, std::uint64_t fallback, std::uint64_t most,
                           const char* usedText = nullptr, std::uint64_t fewest = 1) noexcept {
  // A value that does not fit is read as empty, so its notice shows nothing after the equals sign.
  char value[64];
  if (!text(name, value, sizeof value)) {
    return fallback;
  }
  std::uint64_t parsed = 0;
  if (count(value, fewest, most, parsed)) {
    return parsed;
  }
  // Two 20-digit numbers and 17 characters of words need 58 bytes with the terminator.
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "a count from %llu to %llu",
                static_cast<unsigned long long>(fewest), static_cast<unsigned long long>(most));
  char used[32];
  std::snprintf(used, sizeof used, "%llu", static_cast<unsigned long long>(fallback));
  notice(name, value, wanted, usedText != nullptr ? usedText : used);
  return fallback;
}

// One of two words; fallback when unset or neither.
bool choiceSetting(const char* name, const char* whenTrue, const char* whenFalse,
                   bool fallback) noexcept {
  char value[64];
  if (!text(name, value, sizeof value)) {
    return fallback;
  }
  // The match is exact and minds case: "Frame-Pointers" is neither word and gives the notice.
  if (std::strcmp(value, whenTrue) == 0) {
    return true;
  }
  if (std::strcmp(value, whenFalse) == 0) {
    return false;
  }
  char wanted[160];
  std::snprintf(wanted, sizeof wanted, "%s or %s", whenTrue, whenFalse);
  notice(name, value, wanted, fallback ? whenTrue : whenFalse);
  return fallback;
}

void pathSetting(const char* name, char* path, std::size_t room) noexcept {
  // text() leaves the buffer untouched when the variable is unset, so it is emptied here; unset,
  // empty and too long all end as an empty path, with no notice.
  if (!text(name, path, room)) {
    path[0] = '\0';
  }
}

}  // namespace

void readSettings() noexcept {
  // Filled locally and assigned in one go at the end, so trackingSettings keeps its old values
  // while the variables are being read.
  Settings read{};
  pathSetting("MEMORYDLL_LEAK_REPORT", read.leakReport, sizeof read.leakReport);
  pathSetting("MEMORYDLL_TIMELINE", read.timeline, sizeof read.timeline);
  read.timelineFrames = static_cast<std::size_t>(
      countSetting("MEMORYDLL_TIMELINE_FRAMES", kDefaultTimelineFrames, kMostTimelineFrames));
  // A number below kFewestCategoryChanges is not raised to it: the default is used, with a notice.
  read.timelineChanges = static_cast<std::size_t>(
      countSetting("MEMORYDLL_TIMELINE_CHANGES", kDefaultCategoryChanges, kMostCategoryChanges,
                   nullptr, kFewestCategoryChanges));
  // The fallback 0 selects the exact mode, but it cannot be typed: "0" does not parse, gives the
  // notice and ends in the same mode. The text replaces a bare "0 is used".
  read.sampleBytes = countSetting("MEMORYDLL_SAMPLE_BYTES", 0, kMostSampleBytes,
                                  "the exact mode (every allocation recorded)");
  read.sampleSeed = countSetting("MEMORYDLL_SAMPLE_SEED", 0, UINT64_MAX / 10,
                                 "a seed from the clock");
  // Only presence counts, so setting it to "0" turns it on as well.
  read.applierStats = platform::environmentNamed("MEMORYDLL_APPLIER_STATS");
  read.framePointers =
      choiceSetting("MEMORYDLL_UNWIND", "frame-pointers", "unwind-tables", false);
  pathSetting("MEMORYDLL_SNAPSHOT_DIR", read.snapshotDirectory, sizeof read.snapshotDirectory);
  // The upper limit of 1000000000 fits in 32 bits, so the cast loses nothing.
  read.snapshotEvery = static_cast<std::uint32_t>(
      countSetting("MEMORYDLL_SNAPSHOT_EVERY", kDefaultSnapshotEvery, 1000000000u));
  read.snapshotKeep = static_cast<std::uint32_t>(
      countSetting("MEMORYDLL_SNAPSHOT_KEEP", kDefaultSnapshotKeep, 1000000u));
  // On when unset; "0" turns it off, and anything but "0" or "1" gives a notice and leaves it on.
  read.snapshotSignal = choiceSetting("MEMORYDLL_SNAPSHOT_SIGNAL", "1", "0", true);
  read.cpus = platform::allowedCpus();
  trackingSettings = read;
}

}  // namespace vesk::orl::memory::tracking
