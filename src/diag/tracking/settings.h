// The tracking build's settings: every MEMORYDLL_* variable it reads, read
// once at load, before anything else is set up, by one parser. A value that
// does not parse gives one line on stderr naming the setting, the value and
// what is used instead.
#ifndef MEMORYDLL_DIAG_TRACKING_SETTINGS_H
#define MEMORYDLL_DIAG_TRACKING_SETTINGS_H

#include <cstddef>
#include <cstdint>

namespace vesk::orl::memory::tracking {

inline constexpr std::size_t kSettingPathRoom = 1024;
inline constexpr std::uint64_t kMostSampleBytes = std::uint64_t{1} << 40;

struct Settings {
  char leakReport[kSettingPathRoom];  // MEMORYDLL_LEAK_REPORT; empty: none
  char timeline[kSettingPathRoom];    // MEMORYDLL_TIMELINE; empty: none
  std::size_t timelineFrames;         // MEMORYDLL_TIMELINE_FRAMES
  std::size_t timelineChanges;        // MEMORYDLL_TIMELINE_CHANGES
  std::uint64_t sampleBytes;          // MEMORYDLL_SAMPLE_BYTES; 0: the exact mode
  std::uint64_t sampleSeed;           // MEMORYDLL_SAMPLE_SEED; 0: from the clock
  bool applierStats;                  // MEMORYDLL_APPLIER_STATS, any value
  bool framePointers;                 // MEMORYDLL_UNWIND=frame-pointers
  char snapshotDirectory[kSettingPathRoom - 64];  // MEMORYDLL_SNAPSHOT_DIR; empty: none
  std::uint32_t snapshotEvery;                    // MEMORYDLL_SNAPSHOT_EVERY
  std::uint32_t snapshotKeep;                     // MEMORYDLL_SNAPSHOT_KEEP
  bool snapshotSignal;                            // MEMORYDLL_SNAPSHOT_SIGNAL
  // Not a setting, but read with them: how many CPUs the process may run on
  // (its affinity mask at load; 0: not known).
  unsigned cpus;
};

extern Settings trackingSettings;

// At load, outside the lock; again whenever the environment is to be read
// afresh (tests that set a variable after load).
void readSettings() noexcept;

}  // namespace vesk::orl::memory::tracking

#endif  // MEMORYDLL_DIAG_TRACKING_SETTINGS_H
