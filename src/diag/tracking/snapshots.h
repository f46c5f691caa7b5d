// Snapshots while the host runs (MEMORYDLL_SNAPSHOT_DIR): what a dump at a
// frame change would write, copied under the tracking lock at that frame
// change and written into DIR by a thread of the library's own.
#ifndef MEMORYDLL_DIAG_TRACKING_SNAPSHOTS_H
#define MEMORYDLL_DIAG_TRACKING_SNAPSHOTS_H

#include <atomic>
#include <cstdint>

namespace vesk::orl::memory::tracking {

inline constexpr std::uint32_t kDefaultSnapshotEvery = 600;  // ten seconds at 60 frames a second
inline constexpr std::uint32_t kDefaultSnapshotKeep = 100;
// The request file is looked for at most this often.
inline constexpr std::uint64_t kRequestCheckNs = 100'000'000;

// Set at load when MEMORYDLL_SNAPSHOT_DIR names a usable directory; the one
// thing a frame change reads of snapshots when they are off.
extern std::atomic<bool> snapshotsOn;

// At load, outside the tracking lock: the settings, the directory made where
// it is missing and cleared of dot-files a writer left, the signal watched.
void setUpSnapshots() noexcept;
// At unload, outside the tracking lock and before the tables go: the writer
// finishes what it has and is joined.
void stopSnapshots() noexcept;
// At the end of unload, once its reports are written: the host's SIGUSR2
// action goes back, if the library's handler is still the one installed.
void stopWatchingSnapshotSignal() noexcept;

// In a forked child, which has no writer thread: the directory and its
// numbers stay the parent's, so the child takes no snapshots; the signal
// stays watched until the child's unload.
void snapshotsInForkedChild() noexcept;

enum class SnapshotReason : std::uint8_t { kNone, kCadence, kSignal, kRequest };

// At a frame change while snapshots are on, outside the tracking lock: what
// this frame change is asked to take (the frames closed counted here, the
// signal's flag and the request file looked at), with the module list
// refreshed and the writer started when a snapshot is due. A signal or a
// request stays due until a snapshot serves it.
SnapshotReason snapshotDue(std::uint64_t now) noexcept;
// Under the tracking lock with the rings applied, the frame just closed:
// copies what the snapshot holds for the writer, or counts it skipped when
// the writer still has the previous one. True when the writer must be woken
// (after the lock is let go).
bool takeSnapshot(SnapshotReason reason, std::uint64_t now, double unixTime) noexcept;
void wakeSnapshotWriter() noexcept;


#if defined(MEMORYDLL_FAULT_INJECTION)
// Test builds only: while set, the writer thread is refused, as when the
// platform has no thread to give.
extern bool refuseSnapshotThread;
#endif

}  // namespace vesk::orl::memory::tracking

#endif  // MEMORYDLL_DIAG_TRACKING_SNAPSHOTS_H
