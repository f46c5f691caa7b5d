// What the tracking build needs of the platform: the caller's stack, the
// loaded modules, a name for a code address, the environment, a clock, a
// way to let another thread run, word of a thread's end, and a thread of its
// own with a way to wake it. None of these
// takes the tracking lock, and the tracking code never calls them while it
// holds it: each may take the loader's lock or call malloc.
#ifndef MEMORYDLL_DIAG_TRACKING_PLATFORM_H
#define MEMORYDLL_DIAG_TRACKING_PLATFORM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "diag/tracking.h"

namespace vesk::orl::memory::tracking::platform {

// Chooses how stacks are taken, at load before the first capture: by the
// frame-pointer chain or by the unwind tables, where the platform offers the
// choice.
void prepareCapture(bool framePointers) noexcept;

// Return addresses of the calling thread, innermost first, from the first
// frame outside this library on; at most maxFrames. Returns how many.
int captureCallerFrames(CallFrame* frames, int maxFrames) noexcept;

// The walk captureCallerFrames makes, chosen at load (null before), with
// this library's code extent: called straight from an export it walks one
// frame of the library's own rather than three.
using RawWalk = int (*)(void** raw, int wanted);
extern RawWalk rawWalk;
// The walk for a thread other than the loading one. Where rawWalk keeps a
// cache per thread (libunwind's, 256 KiB), only a few threads at a time
// have one; the others take the walk that keeps nothing per thread.
RawWalk threadWalk() noexcept;
extern std::uintptr_t ownCodeBase;
extern std::uintptr_t ownCodeSize;

// Calls visit once per loaded module: where it is mapped (its first mapped
// byte), how many bytes it spans and its file.
using ModuleVisitor = void (*)(void* context, std::uintptr_t base, std::uintptr_t size,
                               const char* path);
void forEachModule(ModuleVisitor visit, void* context) noexcept;

// A zero-terminated name for a code address, at most capacity bytes:
// "function+0x1c (module)" where a symbol is at hand, else "module+0x1234".
void describeFrame(CallFrame frame, char* text, std::size_t capacity) noexcept;

// The value of the environment variable `name`, copied into value; false when
// the variable is unset, empty or does not fit.
bool environmentValue(const char* name, char* value, std::size_t capacity) noexcept;
// Whether the environment variable `name` is set at all, even to nothing.
bool environmentNamed(const char* name) noexcept;
// The length of its value; 0 when it is unset or empty.
std::size_t environmentLength(const char* name) noexcept;

// The process's id.
unsigned long processId() noexcept;

// A monotonic clock, in nanoseconds from an arbitrary start.
std::uint64_t monotonicNanoseconds() noexcept;

void yieldThread() noexcept;

// --- the end of a thread ---------------------------------------------------------

// Runs on a thread's way out with the value it handed to watchThreadEnd, after
// which the thread may still run code (other modules' thread-end work).
using ThreadEnd = void (*)(void* value);

// At load, before any watchThreadEnd; false when the platform cannot watch.
bool startWatchingThreadEnds(ThreadEnd atEnd) noexcept;

// Asks for atEnd(value) when the calling thread ends; false when that cannot
// be promised.
bool watchThreadEnd(void* value) noexcept;

// At unload: atEnd is not called again, for any thread, from the start of
// this call on; values still handed out are forgotten, not passed to atEnd.
void stopWatchingThreadEnds() noexcept;

// --- the applier thread and its wake ------------------------------------------------

// Starts the library's own thread, which runs body and returns; false when no
// thread can be had. At most one at a time.
using ThreadBody = void (*)();
bool startApplierThread(ThreadBody body) noexcept;

// Waits until the thread startApplierThread started has returned.
void joinApplierThread() noexcept;

// Wakes the applier if it sleeps, or makes its next sleep return at once; a
// store and, only when it sleeps, one system call.
void wakeApplier() noexcept;

// The applier's sleep: returns once wakeApplier was called since the last
// return, or after timeoutMs (0: no timeout).
void sleepUntilWoken(std::uint32_t timeoutMs) noexcept;

// Calls the three around a fork where the platform forks (no-op elsewhere):
// before it in the parent, after it in the parent and in the child.
using ForkStep = void (*)();
void watchForks(ForkStep before, ForkStep inParent, ForkStep inChild) noexcept;

// The calling thread's CPU time so far, in nanoseconds.
std::uint64_t threadCpuNanoseconds() noexcept;

// How many CPUs the process may run on (its affinity mask); 0 when that
// cannot be told.
unsigned allowedCpus() noexcept;

// --- for snapshots (MEMORYDLL_SNAPSHOT_DIR); never called under the lock ---

// Seconds since 1970 (UTC), from the wall clock.
double unixTimeSeconds() noexcept;

// The snapshot writer's thread: body(context) runs on it until it returns. One
// at a time; false when none could be made. joinThread returns once body has
// returned (or the thread is gone, as at process exit on Windows).
using WriterBody = void (*)(void* context);
bool startThread(WriterBody body, void* context) noexcept;
void joinThread() noexcept;
// The thread's wait for work: returns once wakeThread has been called since
// it last returned.
void waitForWake() noexcept;
void wakeThread() noexcept;

// --- the files the reports and snapshots are written to ---------------------

// Creates path, which must not exist yet, not even as a link, and opens it
// for writing (binary: no line-end translation); readable by its owner only
// where ownerOnly. Null, with the system's error in error, when it cannot.
std::FILE* createFile(const char* path, bool binary, bool ownerOnly, int& error) noexcept;
// Opens what path names for writing as it is: a device or a pipe, which
// cannot be replaced by a file renamed over it.
std::FILE* openInPlace(const char* path, bool binary, int& error) noexcept;
// Whether path names something other than a regular file (a device, a pipe),
// following links.
bool specialFile(const char* path) noexcept;
// Puts from in to's place, replacing what to named (a file, or a link,
// which is not followed); false with the error where it cannot.
bool replaceFile(const char* from, const char* to, int& error) noexcept;
// The text of a system error, such as "No space left on device".
void errorText(int error, char* text, std::size_t capacity) noexcept;
// The error of the last failed call of the C library on this thread.
int lastError() noexcept;

// Makes the directory where it is missing (one level), for its owner only;
// false when it is not there afterwards.
bool makeDirectory(const char* path) noexcept;
// For the snapshot folder, which other users may be able to reach: a
// directory the caller owns and that no one else may write to. Otherwise
// false, and why in reason (a phrase: "is owned by another user").
bool privateDirectory(const char* path, const char*& reason) noexcept;
// The absolute form of path (the working directory in front of a relative
// one), into absolute (capacity bytes); false when it does not fit.
bool absolutePath(const char* path, char* absolute, std::size_t capacity) noexcept;
bool fileExists(const char* path) noexcept;
bool removeFile(const char* path) noexcept;
// to does not exist yet.
bool renameFile(const char* from, const char* to) noexcept;
// Calls visit once per entry of the directory (its name alone, dot-files
// included); false when the directory does not open.
using NameVisitor = void (*)(void* context, const char* name);
bool forEachName(const char* directory, NameVisitor visit, void* context) noexcept;

// Where the platform has signals: the host's "take a snapshot" signal sets
// *raised (from the handler, which does nothing else that is not
// async-signal-safe) and then calls on to the handler the host had
// installed. False where there is none to watch. unwatch puts the host's
// handler back, if ours is still the one installed.
bool watchSnapshotSignal(std::atomic<bool>* raised) noexcept;
void unwatchSnapshotSignal() noexcept;

// The part of a raw capture (innermost first) that follows the run of this
// library's own frames; anything before that run (a sanitizer's interceptor)
// goes too, and a zero return address ends the chain. Returns how many frames
// it stored.
inline int keepCallerFrames(void* const* raw, int depth, std::uintptr_t ownBase,
                            std::uintptr_t ownSize, CallFrame* frames, int maxFrames) noexcept {
  int first = 0;
  for (int i = 0; i < depth; ++i) {
    if (reinterpret_cast<std::uintptr_t>(raw[i]) - ownBase < ownSize) {
      first = i + 1;
    } else if (first > 0) {
      break;
    }
  }
  int stored = 0;
  for (int i = first; i < depth && stored < maxFrames && raw[i] != nullptr; ++i) {
    frames[stored++] = reinterpret_cast<std::uintptr_t>(raw[i]);
  }
  return stored;
}

}  // namespace vesk::orl::memory::tracking::platform

#endif  // MEMORYDLL_DIAG_TRACKING_PLATFORM_H
