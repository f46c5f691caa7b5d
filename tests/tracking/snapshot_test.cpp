// Snapshots as a running host sees them: the cadence, numbering and pruning,
// the signal and the request file (one snapshot each, at the next frame
// change), the host's own SIGUSR2 handler, a writer held back (skipped and
// counted, requests kept), unload while the writer writes, a host killed in
// the middle of a run, and the sections against the dumps of the same frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh directory per test.
fs::path freshDirectory(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") /
                       ("memorydll-snapshots-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Runs the host with the settings and steps; its exit status (-signal when
// killed). stderr goes to dir/host.err.
int runHost(const fs::path& dir, const std::string& settings, const std::string& steps) {
  const std::string command = "MEMORYDLL_SNAPSHOT_DIR=" + dir.string() + " " + settings + " " +
                              MEMORYDLL_SNAPSHOT_HOST + std::string(" load ") + MEMORYDLL_LIBRARY +
                              " " + steps + " 2>" + (dir / "host.err").string();
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::vector<std::string> snapshotNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("snapshot-", 0) == 0) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The "%% name value" header lines, and the sections' texts by name.
struct Snapshot {
  std::map<std::string, std::string> header;
  std::map<std::string, std::string> sections;
  std::vector<std::string> order;
  bool ended = false;
};

Snapshot parse(const std::string& text) {
  Snapshot s;
  std::istringstream lines(text);
  std::string line;
  std::string* section = nullptr;
  while (std::getline(lines, line)) {
    if (line.rfind("%% ", 0) == 0) {
      const std::string rest = line.substr(3);
      if (rest.rfind("section ", 0) == 0) {
        s.order.push_back(rest.substr(8));
        section = &s.sections[rest.substr(8)];
      } else if (rest == "end") {
        s.ended = true;
        section = nullptr;
      } else {
        const std::size_t space = rest.find(' ');
        s.header[rest.substr(0, space)] = space == std::string::npos ? "" : rest.substr(space + 1);
      }
    } else if (section != nullptr) {
      *section += line + "\n";
    }
  }
  return s;
}

// Whole, in order, and each section in the form of its file.
void expectWhole(const std::string& name, const std::string& text) {
  SCOPED_TRACE(name);
  ASSERT_GE(text.size(), 7u);
  EXPECT_EQ(text.substr(text.size() - 7), "%% end\n");
  EXPECT_EQ(text.rfind("%% memorydll snapshot v1\n", 0), 0u);
  const Snapshot s = parse(text);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.order,
            (std::vector<std::string>{"report", "traces", "histogram", "timeline", "blocks",
                                      "categories"}));
  EXPECT_EQ(s.sections.at("report").rfind("# Leak report format v1.10\n", 0), 0u);
  EXPECT_NE(s.sections.at("report").find("\n# longest chain: "), std::string::npos);
  EXPECT_EQ(s.sections.at("timeline").rfind("frame\ttime_s\t", 0), 0u);
  EXPECT_EQ(
      s.sections.at("blocks").rfind("# MemoryDll blocks v1\n# frame " + s.header.at("frame"), 0),
      0u);
  EXPECT_EQ(s.sections.at("categories")
                .rfind("# MemoryDll categories v1\n# frame " + s.header.at("frame") + "\n", 0),
            0u);
  char expected[64];
  std::snprintf(expected, sizeof expected, "snapshot-%06llu.txt",
                std::stoull(s.header.at("number")));
  EXPECT_EQ(name, expected);
}

std::string snapshotName(std::uint64_t number) {
  char name[64];
  std::snprintf(name, sizeof name, "snapshot-%06llu.txt", static_cast<unsigned long long>(number));
  return name;
}

std::uint64_t headerNumber(const Snapshot& s, const char* key) {
  return std::stoull(s.header.at(key));
}

// Numbered on from the highest number in DIR, only the newest KEEP left. A
// cadence snapshot that falls due while the writer still writes the one
// before is skipped and counted, so whatever the speed, each snapshot of a
// cadence-only run stands at frame EVERY x (its place in the run + the skips
// before it). The first falls due with the writer idle: it is always taken.
TEST(Snapshots, CadenceNumbersKeepsTheNewestAndContinuesAboveAnEarlierRun) {
  const fs::path dir = freshDirectory("cadence");
  for (int n = 1; n <= 3; ++n) {
    std::ofstream(dir / snapshotName(n)) << "an earlier run's\n";
  }
  // 32 frames: six due.
  ASSERT_EQ(runHost(dir, "MEMORYDLL_SNAPSHOT_EVERY=5 MEMORYDLL_SNAPSHOT_KEEP=3",
                    "frames 5 file 4 frames 5 frames 5 frames 5 frames 5 frames 5 frames 2"),
            0)
      << readFile(dir / "host.err");
  std::vector<std::string> names = snapshotNames(dir);
  ASSERT_EQ(names.size(), 3u);
  const std::uint64_t highest = std::stoull(names.back().substr(9));
  ASSERT_GE(highest, 4u);
  std::uint64_t skippedBefore = 0;
  for (std::uint64_t n = highest - 2; n <= highest; ++n) {
    const std::string name = snapshotName(n);
    ASSERT_EQ(names[n - (highest - 2)], name);
    const std::string text = readFile(dir / name);
    if (n <= 3) {
      EXPECT_EQ(text, "an earlier run's\n");
      continue;
    }
    expectWhole(name, text);
    const Snapshot s = parse(text);
    const std::uint64_t skipped = headerNumber(s, "skipped");
    EXPECT_EQ(headerNumber(s, "frame"), 5 * (n - 3 + skipped)) << name;
    EXPECT_EQ(s.header.at("reason"), "cadence");
    EXPECT_GE(skipped, skippedBefore) << name;
    EXPECT_LE(n - 3 + skipped, 6u) << name;
    skippedBefore = skipped;
  }
  // A second run goes on from the highest number there.
  ASSERT_EQ(runHost(dir, "MEMORYDLL_SNAPSHOT_EVERY=5 MEMORYDLL_SNAPSHOT_KEEP=3",
                    "frames 5 file " + std::to_string(highest + 1)),
            0)
      << readFile(dir / "host.err");
  names = snapshotNames(dir);
  EXPECT_EQ(names, (std::vector<std::string>{snapshotName(highest - 1), snapshotName(highest),
                                             snapshotName(highest + 1)}));
  const Snapshot next = parse(readFile(dir / snapshotName(highest + 1)));
  EXPECT_EQ(next.header.at("frame"), "5");
  EXPECT_EQ(next.header.at("skipped"), "0");
}

TEST(Snapshots, LeftoverDotFilesAreClearedAtStartAndNothingElse) {
  const fs::path dir = freshDirectory("leftovers");
  for (const char* name : {".snapshot-000007.txt.tmp", ".snapshot-123456789.txt.tmp", ".other",
                           "snapshot-000002.txt", ".snapshot-x.txt.tmp"}) {
    std::ofstream(dir / name) << "cut off";
  }
  ASSERT_EQ(runHost(dir, "", "frames 1"), 0);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".other", ".snapshot-x.txt.tmp", "host.err",
                                            "snapshot-000002.txt"}));
}

// Each kind of request: nothing until the next frame change, then exactly
// one snapshot there, and none at the frame changes after it.
TEST(Snapshots, SignalAndRequestFileEachTakeOneAtTheNextFrameChange) {
  const struct {
    const char* ask;
    const char* reason;
  } cases[] = {{"signal", "signal"}, {"request", "request"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask);
    const fs::path dir = freshDirectory(std::string("ask-") + c.ask);
    const std::string quiet = " frames 1 sleep 120 frames 1 sleep 120 frames 1 sleep 120";
    ASSERT_EQ(runHost(dir, "MEMORYDLL_SNAPSHOT_EVERY=100000",
                      "frames 3 " + std::string(c.ask) + " sleep 250 count 0 frames 1 await 1" +
                          quiet + " count 1"),
              0)
        << readFile(dir / "host.err");
    const Snapshot s = parse(readFile(dir / "snapshot-000001.txt"));
    EXPECT_EQ(s.header.at("frame"), "4");
    EXPECT_EQ(s.header.at("reason"), c.reason);
    EXPECT_FALSE(fs::exists(dir / "snapshot.request"));
  }
}

// The host's SIGUSR2 handler, installed before the library loads: it is
// still called (a default or ignoring action is not acted on, so the host
// lives on) and put back at unload; with MEMORYDLL_SNAPSHOT_SIGNAL=0 the
// library leaves the signal alone.
TEST(Snapshots, TheHostsSignalHandlerIsCalledOnOrLeftAlone) {
  const struct {
    const char* handler;
    const char* signalSetting;
    int handledAfter;
    int snapshots;
    const char* whileLoaded;
  } cases[] = {
      {"info", "", 1, 1, "library"},
      {"plain", "", 1, 1, "library"},
      {"ignore", "", 0, 1, "library"},
      {"default", "", 0, 1, "library"},
      {"info", "MEMORYDLL_SNAPSHOT_SIGNAL=0", 1, 0, "host"},
      {"default", "MEMORYDLL_SNAPSHOT_SIGNAL=0", 0, 0, "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.handler) + " " + c.signalSetting);
    const fs::path dir = freshDirectory(std::string("handler-") + c.handler);
    // With the library leaving a default action alone the signal would end
    // the host: it is raised only where someone handles it.
    const bool raise = std::string(c.handler) != "default" || c.snapshots > 0;
    const std::string command =
        "MEMORYDLL_SNAPSHOT_DIR=" + dir.string() + " MEMORYDLL_SNAPSHOT_EVERY=100000 " +
        c.signalSetting + " " + MEMORYDLL_SNAPSHOT_HOST + " handler " + c.handler + " load " +
        MEMORYDLL_LIBRARY + " action " + c.whileLoaded + " frames 1" +
        (raise ? " signal frames 1" : "") + " await " + std::to_string(c.snapshots) + " handled " +
        std::to_string(c.handledAfter) + " unload action host count " +
        std::to_string(c.snapshots) + " 2>" + (dir / "host.err").string();
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << readFile(dir / "host.err");
  }
}

// The writer held (its first file refused, a link planted in its place, and
// its notice waiting for stderr, which the host holds): cadence snapshots due
// meanwhile are skipped and counted in the next one, never queued; a signal
// meanwhile waits and is served once the writer is free, by exactly one
// snapshot. The link's target is left as it was, and the failure and the
// recovery are said once each. The writer is free a moment after it lets
// stderr go: frames that fall into that moment are skipped too, so the host
// closes frames until the second file lands, and what is checked holds at
// any speed.
TEST(Snapshots, AHeldWriterSkipsAndCountsCadenceButKeepsRequests) {
  const struct {
    const char* what;
    const char* settings;
    const char* steps;
    const char* reason;
  } cases[] = {
      {"cadence", "MEMORYDLL_SNAPSHOT_EVERY=1",
       "hold 1 frames 4 sleep 100 count 0 release framesuntil 2 join", "cadence"},
      {"signal", "MEMORYDLL_SNAPSHOT_EVERY=100000",
       "hold 1 signal frames 1 signal frames 3 sleep 100 count 0 release framesuntil 2 "
       "frames 3 sleep 100 count 1 join",
       "signal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = freshDirectory(std::string("held-") + c.what);
    ASSERT_EQ(runHost(dir, c.settings, c.steps), 0) << readFile(dir / "host.err");
    // Number 1 was the refused one. A cadence run may land a third in the
    // frame between the second's landing and the host seeing it.
    const std::vector<std::string> names = snapshotNames(dir);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "snapshot-000002.txt");
    const Snapshot second = parse(readFile(dir / "snapshot-000002.txt"));
    EXPECT_EQ(second.header.at("reason"), c.reason);
    if (std::string(c.what) == "cadence") {
      EXPECT_LE(names.size(), 2u);
      // Frames 2 to 4 skipped while held, and any that found the writer busy
      // after it.
      EXPECT_GE(headerNumber(second, "skipped"), 3u);
      EXPECT_EQ(headerNumber(second, "frame"), 2 + headerNumber(second, "skipped"));
    } else {
      EXPECT_EQ(names.size(), 1u);
      EXPECT_GE(headerNumber(second, "frame"), 5u);
      EXPECT_EQ(second.header.at("skipped"), "0");
    }
    EXPECT_EQ(readFile(dir / "target"), "target\n");
    EXPECT_EQ(readFile(dir / "host.err"),
              "MemoryDll: cannot write " + (dir / "snapshot-000001.txt").string() +
                  ": File exists\nMemoryDll: writing " + (dir / "snapshot-000002.txt").string() +
                  " works again\n");
  }
}

// Unload waits for the writer: it is held until 300 ms after unload has
// begun, and has said what it could not write when unload returns.
TEST(Snapshots, UnloadWhileTheWriterWritesWaitsForIt) {
  const fs::path dir = freshDirectory("unload");
  ASSERT_EQ(runHost(dir, "MEMORYDLL_SNAPSHOT_EVERY=100000",
                    "hold 1 signal frames 1 release 300 unload waited count 0 join"),
            0)
      << readFile(dir / "host.err");
  EXPECT_EQ(readFile(dir / "host.err"),
            "MemoryDll: cannot write " + (dir / "snapshot-000001.txt").string() +
                ": File exists\n");
}

// A forked child has no writer thread and shares the parent's directory: it
// takes no snapshots and unloads without waiting for one, while the parent's
// cadence goes on.
TEST(Snapshots, AForkedChildTakesNoneAndUnloads) {
  const fs::path dir = freshDirectory("fork");
  ASSERT_EQ(runHost(dir, "MEMORYDLL_SNAPSHOT_EVERY=5",
                    "frames 5 file 1 fork framesuntil 2 sleep 200 count 2 unload"),
            0)
      << readFile(dir / "host.err");
  for (const std::string& name : snapshotNames(dir)) {
    EXPECT_EQ(parse(readFile(dir / name)).header.at("reason"), "cadence");
  }
}

// Snapshots written beside another thread's allocations, then unload: for
// the thread sanitizer, the copy against the frame changes and the writer.
TEST(Snapshots, WriterBesideAnotherThreadAndUnload) {
  const fs::path dir = freshDirectory("threads");
  ASSERT_EQ(runHost(dir, "MEMORYDLL_SNAPSHOT_EVERY=1 MEMORYDLL_SNAPSHOT_KEEP=5",
                    "worker on framesuntil 5 signal framesuntil 6 worker off unload"),
            0)
      << readFile(dir / "host.err");
  const std::vector<std::string> names = snapshotNames(dir);
  EXPECT_EQ(names.size(), 5u);
  for (const std::string& name : names) {
    expectWhole(name, readFile(dir / name));
  }
}

// The sections equal the files a dump right after the same frame change
// writes.
TEST(Snapshots, SectionsEqualTheDumpsOfTheSameFrame) {
  const fs::path dir = freshDirectory("same-frame");
  const fs::path dump = dir / "dump";
  ASSERT_EQ(
      runHost(dir, "MEMORYDLL_SNAPSHOT_EVERY=7 MEMORYDLL_TIMELINE=" + (dir / "frames.tsv").string(),
              "frames 7 dump " + dump.string() + " await 1"),
      0)
      << readFile(dir / "host.err");
  const Snapshot s = parse(readFile(dir / "snapshot-000001.txt"));
  EXPECT_EQ(s.sections.at("report"), readFile(dir / "dump.report"));
  EXPECT_NE(s.sections.at("report").find("alloc depth="), std::string::npos);
  EXPECT_EQ(s.sections.at("traces"), readFile(dir / "dump.traces"));
  EXPECT_NE(s.sections.at("traces").find("snapshot host"), std::string::npos);
  EXPECT_EQ(s.sections.at("histogram"), readFile(dir / "dump.histogram"));
  EXPECT_EQ(s.sections.at("timeline"), readFile(dir / "frames.tsv"));
  EXPECT_EQ(s.sections.at("blocks"), readFile(dir / "frames.tsv.blocks"));
  EXPECT_NE(s.sections.at("blocks").find("\nblocks "), std::string::npos);
  EXPECT_EQ(s.sections.at("categories"), readFile(dir / "frames.tsv.categories"));
  EXPECT_NE(s.sections.at("categories").find("\nidentifier trace 0 snapshot host\n"),
            std::string::npos);
}

// A host killed in the middle of its run, while snapshots are written as
// fast as the writer can: only whole snapshots are listed, the next start
// clears what the writer left behind. Each round's host is killed once a
// snapshot of its own has landed, a while after in later rounds.
TEST(Snapshots, AHostKilledMidRunLeavesOnlyWholeSnapshots) {
  const fs::path dir = freshDirectory("killed");
  for (int round = 0; round < 3; ++round) {
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      ::setenv("MEMORYDLL_SNAPSHOT_DIR", dir.c_str(), 1);
      ::setenv("MEMORYDLL_SNAPSHOT_EVERY", "1", 1);
      ::setenv("MEMORYDLL_SNAPSHOT_KEEP", "1000", 1);
      ::execl(MEMORYDLL_SNAPSHOT_HOST, MEMORYDLL_SNAPSHOT_HOST, "load", MEMORYDLL_LIBRARY,
              "forever", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::size_t before = snapshotNames(dir).size();
    for (int tries = 0; snapshotNames(dir).size() == before && tries < 1000; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(snapshotNames(dir).size(), before) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(137 * round));
    ::kill(host, SIGKILL);
    int status = 0;
    ::waitpid(host, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  const std::vector<std::string> names = snapshotNames(dir);
  for (const std::string& name : names) {
    expectWhole(name, readFile(dir / name));
  }
  ASSERT_EQ(runHost(dir, "", ""), 0);
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_NE(entry.path().filename().string().rfind(".snapshot-", 0), 0u) << entry.path();
  }
}

// No thread, no file and the signal left alone without the setting; with it,
// the writer's thread from the first snapshot on.
TEST(Snapshots, TheWriterThreadComesWithTheFirstSnapshotOnly) {
  const fs::path dir = freshDirectory("thread");
  const std::string host =
      std::string(MEMORYDLL_SNAPSHOT_HOST) + " handler info load " + MEMORYDLL_LIBRARY;
  const std::string err = " 2>" + (dir / "host.err").string();
  int raw = std::system(("cd " + dir.string() + " && " + host +
                         " action host frames 700 threads none signal handled 1 frames 1" + err)
                            .c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << readFile(dir / "host.err");
  EXPECT_EQ(snapshotNames(dir), std::vector<std::string>{});
  raw = std::system(("MEMORYDLL_SNAPSHOT_DIR=" + dir.string() + " MEMORYDLL_SNAPSHOT_EVERY=10 " +
                     host + " frames 9 threads none frames 1 threads more await 1" + err)
                        .c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << readFile(dir / "host.err");
}

// The lines of a text, sorted: notices from two threads come in either order.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Every output of a run under a fault of the disk (full: a 2 KB limit on the
// size of a file; read-only; its folder removed while the host runs):
// snapshots, the leak report at unload, the timeline and blocks file beside
// it (written at the dump and at unload) and a host's dump, each well over
// the limit (the host leaks a block from each of its 40 sites); the
// categories file beside them too, which stays under it. The host exits
// 0, the dump answers its "not written" text, each output says its failure
// once with its path and the reason, and nothing sits under a final name or
// is left behind. Then the full disk lifted mid-run: each failed output says
// once that it works again, and its files are whole.
TEST(WriterFaults, EachOutputSaysItsFailureOnceAndLeavesNothingCut) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* fault;
    const char* before;  // shell commands before the host
    const char* steps;
    const char* reason;
    bool recovers;
  } cases[] = {
      {"full", "ulimit -S -f 2; trap '' XFSZ;",
       "frames 60 leakdump OUT/dump.txt cut unload", "File too large", false},
      {"read-only", root ? "mount -t tmpfs -o size=1m tmpfs OUT && mkdir OUT/snaps && "
                           "mount -o remount,ro OUT &&"
                         : "chmod 0555 OUT/snaps OUT &&",
       "frames 60 leakdump OUT/dump.txt notopened unload",
       root ? "Read-only file system" : "Permission denied", false},
      {"removed", "", "frames 5 remove OUT frames 60 leakdump OUT/dump.txt notopened unload",
       "No such file or directory", false},
      {"full, then room again", "ulimit -S -f 2; trap '' XFSZ;",
       "frames 60 leakdump OUT/dump.txt cut sleep 300 unlimit frames 60 await 1 leakdump "
       "OUT/dump.txt written unload",
       "File too large", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const fs::path dir = freshDirectory("fault");
    const fs::path out = dir / "out";
    fs::create_directories(out / "snaps");
    const auto place = [&](std::string text) {
      for (std::size_t at; (at = text.find("OUT")) != std::string::npos;) {
        text.replace(at, 3, out.string());
      }
      return text;
    };
    const std::string command =
        "(" + place(c.before) + " MEMORYDLL_SNAPSHOT_DIR=" + (out / "snaps").string() +
        " MEMORYDLL_SNAPSHOT_EVERY=60 MEMORYDLL_LEAK_REPORT=" + (out / "leaks.txt").string() +
        " MEMORYDLL_TIMELINE=" + (out / "frames.tsv").string() + " " + MEMORYDLL_SNAPSHOT_HOST +
        " load " + MEMORYDLL_LIBRARY + " leak " + place(c.steps) + ") 2>" + (dir / "host.err").string();
    const int raw = std::system(command.c_str());
    if (root && std::string(c.fault) == "read-only") {
      std::system(("umount " + out.string() + " 2>/dev/null").c_str());
    }
    const std::string err = readFile(dir / "host.err");
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << err;
    // The categories file (one trace identifier over the frames) stays under
    // the size limit: written whole there, and failing with the others.
    const bool sizeLimit = std::string(c.reason) == "File too large";
    std::vector<std::string> expected;
    for (const fs::path& path : {out / "snaps" / "snapshot-000001.txt", out / "frames.tsv",
                                 out / "frames.tsv.blocks", out / "frames.tsv.categories",
                                 out / "dump.txt", out / "leaks.txt"}) {
      if (c.recovers && path.filename() == "leaks.txt") {
        continue;  // written at unload, after room came back: nothing to say
      }
      if (sizeLimit && path.filename() == "frames.tsv.categories") {
        EXPECT_TRUE(endsWith(readFile(path), "\n# end\n"));
        continue;
      }
      expected.push_back("MemoryDll: cannot write " + path.string() + ": " + c.reason);
      if (c.recovers) {
        const fs::path again =
            path.filename() == "snapshot-000001.txt" ? out / "snaps" / "snapshot-000002.txt" : path;
        expected.push_back("MemoryDll: writing " + again.string() + " works again");
      }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sortedLines(err), expected) << err;
    if (!c.recovers) {
      // Nothing under a final name, no temporary file left.
      std::vector<std::string> left;
      if (fs::exists(out)) {
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
          left.push_back(entry.path().filename().string());
        }
      }
      std::sort(left.begin(), left.end());
      EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"snaps"} ||
                  (sizeLimit &&
                   left == std::vector<std::string>{"frames.tsv.categories", "snaps"}))
          << left.size() << " entries, the first " << left.front();
      continue;
    }
    EXPECT_EQ(snapshotNames(out / "snaps"), std::vector<std::string>{"snapshot-000002.txt"});
    expectWhole("snapshot-000002.txt", readFile(out / "snaps" / "snapshot-000002.txt"));
    EXPECT_TRUE(endsWith(readFile(out / "frames.tsv"), "\n# end\n"));
    EXPECT_TRUE(endsWith(readFile(out / "frames.tsv.blocks"), "\n# end\n"));
    EXPECT_NE(readFile(out / "dump.txt").find("\n# longest chain: "), std::string::npos);
    EXPECT_NE(readFile(out / "leaks.txt").find("\n# longest chain: "), std::string::npos);
  }
}

// Runs the host from the working directory `from`, with DIR as given (no
// folder of a test's own); exit status, stderr in err.
int runHostWith(const std::string& from, const std::string& directory, const std::string& steps,
                const fs::path& err) {
  const std::string command = "cd '" + from + "' && MEMORYDLL_SNAPSHOT_DIR='" + directory +
                              "' MEMORYDLL_SNAPSHOT_EVERY=100000 " + MEMORYDLL_SNAPSHOT_HOST +
                              " load " + MEMORYDLL_LIBRARY + " " + steps + " 2>" + err.string();
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The folder is untrusted: one that others could write to or that is not a
// directory is refused with one line, and the signal the host was told
// about is handled all the same (its default action would end the host); a
// folder the library makes is its owner's only; a relative one is resolved
// at load, so a chdir moves nothing; a request file that cannot be removed
// is said once and not taken again.
TEST(SnapshotFolder, RefusedMadePrivateResolvedAndItsRequestFileDistrusted) {
  const bool root = ::geteuid() == 0;
  const fs::path base = freshDirectory("folder");
  const std::string longName(1100, 'd');
  const struct {
    const char* what;
    std::string setUp;  // shell commands in base
    std::string directory;
    std::string steps;
    std::string notice;  // the one line on stderr; empty: none
    int snapshots;
  } cases[] = {
      {"writable by others", "mkdir open && chmod 0777 open", "open",
       "frames 1 signal frames 1 count 0",
       "MemoryDll: MEMORYDLL_SNAPSHOT_DIR=" + (base / "open").string() +
           " is writable by group or others; no snapshots",
       0},
      {"another user's", root ? "mkdir theirs && chown 65534 theirs" : "", "theirs",
       "frames 1 signal frames 1 count 0",
       root ? "MemoryDll: MEMORYDLL_SNAPSHOT_DIR=" + (base / "theirs").string() +
                  " is owned by another user; no snapshots"
            : "",
       0},
      {"a file", "touch file", "file", "frames 1 signal frames 1 count 0",
       "MemoryDll: MEMORYDLL_SNAPSHOT_DIR=" + (base / "file").string() +
           " is not a directory that can be made; no snapshots",
       0},
      {"its parent missing", "", "missing/snaps", "frames 1 signal frames 1",
       "MemoryDll: MEMORYDLL_SNAPSHOT_DIR=" + (base / "missing/snaps").string() +
           " is not a directory that can be made; no snapshots",
       0},
      {"too long", "", longName, "frames 1 signal frames 1",
       "MemoryDll: MEMORYDLL_SNAPSHOT_DIR is longer than 959 bytes as an absolute path; no "
       "snapshots",
       0},
      {"made, relative, and a chdir after load", "", "made", "chdir / frames 1 signal frames 1 sleep 300",
       "", 1},
      {"a request file that cannot be removed", "mkdir -p stuck/snapshot.request/inside", "stuck",
       "frames 1 sleep 150 frames 1 sleep 150 frames 1 count 0",
       "MemoryDll: cannot remove " + (base / "stuck/snapshot.request").string() +
           ": Is a directory; request files are no longer taken",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setUp.empty() && std::string(c.what) == "another user's") {
      continue;  // only root can give a folder away
    }
    if (!c.setUp.empty()) {
      ASSERT_EQ(std::system(("cd '" + base.string() + "' && " + c.setUp).c_str()), 0);
    }
    const fs::path err = base / "host.err";
    EXPECT_EQ(runHostWith(base.string(), c.directory, c.steps, err), 0) << readFile(err);
    EXPECT_EQ(readFile(err), c.notice.empty() ? "" : c.notice + "\n");
    if (c.snapshots > 0) {
      const fs::path made = base / c.directory;
      EXPECT_EQ(snapshotNames(made).size(), static_cast<std::size_t>(c.snapshots));
      EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }
}

// With MEMORYDLL_SNAPSHOT_KEEP=2 reached, the oldest goes before the next is
// written, so a disk with no room for a third file keeps taking snapshots.
TEST(SnapshotFolder, PruningBeforeWritingLetsAFullDiskGoOn) {
  const fs::path dir = freshDirectory("keep-full");
  // Files of the size the host's snapshots have; the limit lets two fit.
  ASSERT_EQ(runHost(dir, "MEMORYDLL_SNAPSHOT_EVERY=100000 MEMORYDLL_SNAPSHOT_KEEP=2",
                    "signal frames 1 await 1 sleep 100 signal frames 1 await 2 unload"),
            0)
      << readFile(dir / "host.err");
  const auto size = fs::file_size(dir / "snapshot-000002.txt");
  const std::string mount = "mount -t tmpfs -o mode=0700,size=" + std::to_string(size * 5 / 2 + 8192) +
                            " tmpfs '" + dir.string() + "'";
  if (::geteuid() != 0 || std::system((mount + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no tmpfs of a chosen size can be mounted here";
  }
  const int status =
      runHost(dir, "MEMORYDLL_SNAPSHOT_EVERY=100000 MEMORYDLL_SNAPSHOT_KEEP=2",
              "signal frames 1 await 1 sleep 100 signal frames 1 await 2 sleep 100 signal frames 1 "
              "sleep 300 count 2 signal frames 1 sleep 300 count 2 unload");
  const std::string err = readFile(dir / "host.err");
  const std::vector<std::string> names = snapshotNames(dir);
  std::system(("umount '" + dir.string() + "'").c_str());
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(names, (std::vector<std::string>{"snapshot-000003.txt", "snapshot-000004.txt"}));
  EXPECT_EQ(err, "");
}

// SIGUSR2 at 1,000 a second across unload, the host's action the default
// one (which ends the process): the library's handler stays until the
// unload's reports are written, and leaves the signal ignored, so the host
// exits 0 with every report whole. A handler the host installs after load is
// left in place by unload.
TEST(SnapshotSignal, AStormAcrossUnloadAndAHandlerInstalledAfterLoad) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const fs::path dir = freshDirectory("storm");
    const fs::path leaks = dir / "leaks.txt";
    const fs::path timeline = dir / "frames.tsv";
    fs::create_directory(dir / "snaps");
    ASSERT_EQ(runHost(dir / "snaps",
                      "MEMORYDLL_SNAPSHOT_EVERY=100000 MEMORYDLL_LEAK_REPORT=" + leaks.string() +
                          " MEMORYDLL_TIMELINE=" + timeline.string(),
                      "frames 200 storm on sleep 30 unload sleep 30 storm off"),
              0)
        << readFile(dir / "snaps" / "host.err");
    EXPECT_NE(readFile(leaks).find("\n# longest chain: "), std::string::npos);
    EXPECT_TRUE(endsWith(readFile(timeline), "\n# end\n"));
    EXPECT_TRUE(endsWith(readFile(timeline.string() + ".blocks"), "\n# end\n"));
  }
  const fs::path dir = freshDirectory("handler-after-load");
  EXPECT_EQ(runHost(dir, "", "handler info action host signal handled 1 unload action host"), 0)
      << readFile(dir / "host.err");
}

TEST(Snapshots, UnusableSettingsFallBackWithANotice) {
  const struct {
    const char* setting;
    const char* notice;
  } cases[] = {
      {"MEMORYDLL_SNAPSHOT_EVERY=0", "MEMORYDLL_SNAPSHOT_EVERY=0 is not a count"},
      {"MEMORYDLL_SNAPSHOT_EVERY=ten", "MEMORYDLL_SNAPSHOT_EVERY=ten is not a count"},
      {"MEMORYDLL_SNAPSHOT_KEEP=-1", "MEMORYDLL_SNAPSHOT_KEEP=-1 is not a count"},
      {"MEMORYDLL_SNAPSHOT_SIGNAL=yes", "MEMORYDLL_SNAPSHOT_SIGNAL=yes is not 1 or 0; 1 is used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const fs::path dir = freshDirectory("settings");
    // 600 frames: the default cadence takes exactly one.
    ASSERT_EQ(runHost(dir, c.setting, "frames 600 await 1"), 0) << readFile(dir / "host.err");
    const std::string err = readFile(dir / "host.err");
    EXPECT_NE(err.find(std::string("MemoryDll: ") + c.notice), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

}  // namespace
