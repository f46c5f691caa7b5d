/*
 * Checks the exact text of the identifier reports: how numbers are grouped, which records are
 * listed and in what order, how the total is summed, and what reaches a file. Most report tests
 * build records by hand and pass them straight to the builder, so they need no registry. Those
 * that go through the two shared registries use a fixture that empties them before and after.
 * Report text lives in one shared buffer, so a returned pointer holds only until the next build.
 */
#include "diag/trace_report.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "diag_test_support.h"
#include "stats/identifier_registry.h"

namespace vesk::orl::memory {
namespace {

// Fields not passed in stay 0 from the value initialisation, so a case names only the numbers it
// is about.
IdentifierRecord makeRecord(const char* name, int bytes, int numAllocs, int peakBytes = 0,
                            int peakNumAllocs = 0, int minBlock = 0, int maxBlock = 0) {
  IdentifierRecord r{};
  std::strncpy(r.name, name, kIdentifierNameLength);
  r.bytes = bytes;
  r.numAllocs = numAllocs;
  r.peakBytes = peakBytes;
  r.peakNumAllocs = peakNumAllocs;
  r.minBlock = minBlock;
  r.maxBlock = maxBlock;
  return r;
}

// The report over records held by the test.
std::string report(std::vector<IdentifierRecord>& records) {
  // The pointers refer into the caller's vector, and their order sets the number printed in square
  // brackets. Returning a std::string copies the text out of the shared buffer, so a later build
  // can't change what a test compares.
  std::vector<IdentifierRecord*> pointers;
  for (IdentifierRecord& r : records) {
    pointers.push_back(&r);
  }
  const char* text = buildIdentifierReport(pointers.data(), static_cast<int>(pointers.size()));
  return text != nullptr ? text : "<null>";
}

// Registers name in the registry and counts the given sizes into it.
void countInto(IdentifierRegistry& registry, const char* name, std::vector<int> sizes) {
  IdentifierRecord* r = identifierRecordAt(registry, registerIdentifier(name, registry));
  // ASSERT_NE returns from this helper only, which must therefore be void. The calling test runs
  // on after a failure here.
  ASSERT_NE(r, nullptr);
  for (int size : sizes) {
    countAllocation(*r, size);
  }
}

// The registries are process-wide, so records left by one test would show up in the next one's
// report. Resetting on both sides keeps the tests independent of order.
class TraceReportTest : public ::testing::Test {
 protected:
  void SetUp() override { diagtest::resetDiagnosticState(); }
  void TearDown() override { diagtest::resetDiagnosticState(); }
};

TEST(GroupedNumber, PutsADotBetweenGroupsOfThreeDigits) {
  const std::pair<int, const char*> cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1.000"},
      {65536, "65.536"},
      {100000, "100.000"},
      {1234567, "1.234.567"},
      {-1, "-1"},
      {-1234, "-1.234"},
      {-999999, "-999.999"},
      {INT_MAX, "2.147.483.647"},
      {INT_MIN, "-2.147.483.648"},
  };
  // INT_MIN is the hard case: its magnitude, 2147483648, doesn't fit in an int, so negating the
  // value before splitting it into groups would overflow.
  for (auto [value, text] : cases) {
    EXPECT_STREQ(formatGroupedNumber(value, true), text) << value;
  }
}

TEST(GroupedNumber, ContinuesAfterThePreviousNumberUntilRestarted) {
  const char* first = formatGroupedNumber(1234, true);
  const char* second = formatGroupedNumber(-5, false);
  EXPECT_EQ(first, numberTextBuffer);
  // A continued number starts right after the previous terminator, so several results can be used
  // in one print call. Here that is five characters plus one, offset 6.
  EXPECT_EQ(second, first + 6);  // "1.234" and its terminator
  EXPECT_STREQ(first, "1.234");
  EXPECT_STREQ(second, "-5");
  EXPECT_EQ(formatGroupedNumber(8, true), numberTextBuffer);
}

TEST(GroupedNumber, NeverWritesPastItsBuffer) {
  formatGroupedNumber(0, true);
  const char* const end = numberTextBuffer + kNumberTextBufferSize;
  // Each text takes 15 bytes with its terminator, so 200 of them laid end to end would need 3000.
  // The bounds are checked for every call, while the place where a text lands is left open.
  for (int i = 0; i < 200; ++i) {
    const char* text = formatGroupedNumber(INT_MIN, false);
    ASSERT_GE(text, numberTextBuffer);
    ASSERT_LE(text + std::strlen(text) + 1, end) << i;
    ASSERT_STREQ(text, "-2.147.483.648");
  }
}

TEST_F(TraceReportTest, EmptyRegistriesSayNothingFound) {
  EXPECT_STREQ(traceIdentifierReport(), "no traces found");
  EXPECT_STREQ(resourceIdentifierReport(), "no resources found");
  IdentifierRecord* none = nullptr;
  // A count of zero or less yields null instead of an empty report. The public report functions
  // return their "found" sentences in that case.
  EXPECT_EQ(buildIdentifierReport(&none, 0), nullptr);
  EXPECT_EQ(buildIdentifierReport(&none, -1), nullptr);

  diagtest::TempFile file("empty_trace");
  writeTraceIdentifierReport(file.path());
  EXPECT_EQ(file.read(), "no traces found");
}

TEST(IdentifierReport, ListsTheExampleRecordByteForByte) {
  std::vector<IdentifierRecord> records = {
      makeRecord("idle", 0, 0),
      makeRecord("quiet", 0, 0),
      makeRecord("nothing", 0, 0),
      makeRecord("sound/ambient", 1234567, 42, 2000000, 50, 16, 65536),
  };
  // The three idle records are left out, yet the listed one shows [3]: the bracket holds the
  // position in the input array, not in the printed list. Current values come first with peaks in
  // parentheses, and the total is printed without dots.
  EXPECT_EQ(report(records),
            "Total bytes allocated:1234567\n"
            "Bytes:1.234.567(2.000.000) MinBlock:16 MaxBlock:65.536 NumAllocs:42(50)  "
            "sound/ambient  [3]\n");
}

TEST(IdentifierReport, SortsByUnsignedBytesSkippingRecordsWithNothingOutstanding) {
  std::vector<IdentifierRecord> records = {
      makeRecord("small", 100, 1, 100, 1, 100, 100),    // 0
      makeRecord("over", -1234, -2, 0, 0, 0, 0),        // 1: negative sorts first
      makeRecord("big", 3000, 3, 4000, 3, 1000, 1000),  // 2
      makeRecord("noBytes", 0, 2, 64, 2, 32, 32),       // 3: not listed
      makeRecord("noAllocs", 77, 0, 77, 1, 77, 77),     // 4: not listed
      makeRecord("smallToo", 100, 2, 100, 2, 50, 50),   // 5: ties with 0
  };
  // Unlisted records still count towards the total: 100 - 1234 + 3000 + 0 + 77 + 100 = 2043. Read
  // as unsigned, -1234 is 4294966062, which puts "over" ahead of "big".
  const std::string text = report(records);
  const std::string head =
      "Total bytes allocated:2043\n"
      "Bytes:-1.234(0) MinBlock:0 MaxBlock:0 NumAllocs:-2(0)  over  [1]\n"
      "Bytes:3.000(4.000) MinBlock:1.000 MaxBlock:1.000 NumAllocs:3(3)  big  [2]\n";
  const std::string small = "Bytes:100(100) MinBlock:100 MaxBlock:100 NumAllocs:1(1)  small  [0]\n";
  const std::string smallToo =
      "Bytes:100(100) MinBlock:50 MaxBlock:50 NumAllocs:2(2)  smallToo  [5]\n";
  // Equal bytes may come in either order, but next to each other and last.
  EXPECT_TRUE(text == head + small + smallToo || text == head + smallToo + small) << text;
}

TEST(IdentifierReport, TotalCountsEveryRecordAndWrapsToUnsigned) {
  struct Case {
    std::vector<int> bytes;
    const char* text;
  };
  const Case cases[] = {
      {{0, 0, 0}, "Total bytes allocated:0\n"},
      {{5, -6}, "Total bytes allocated:4294967295\n"},
      {{INT_MAX, INT_MAX, 3}, "Total bytes allocated:1\n"},
  };
  // The sum is kept modulo 2^32: 5 - 6 gives 4294967295, and twice INT_MAX plus 3 is 4294967297,
  // which wraps to 1.
  for (const Case& c : cases) {
    std::vector<IdentifierRecord> records;
    for (int bytes : c.bytes) {
      records.push_back(makeRecord("unlisted", bytes, 0));  // no outstanding count
    }
    EXPECT_EQ(report(records), c.text);
  }
}

TEST(IdentifierReport, PrintsNamesWithPercentSignsUnchanged) {
  std::vector<IdentifierRecord> records = {makeRecord("100%s %d%% done", 8, 1, 8, 1, 8, 8)};
  // Names must be passed as data, never as part of a format string, or the percent sequences would
  // be interpreted.
  EXPECT_EQ(report(records),
            "Total bytes allocated:8\n"
            "Bytes:8(8) MinBlock:8 MaxBlock:8 NumAllocs:1(1)  100%s %d%% done  [0]\n");
}

TEST(IdentifierReport, NextBuildOverwritesTheTextAnEarlierOneReturned) {
  IdentifierRecord first = makeRecord("first", 10, 1, 10, 1, 10, 10);
  IdentifierRecord second = makeRecord("second", 20, 1, 20, 1, 20, 20);
  IdentifierRecord* one[] = {&first};
  IdentifierRecord* other[] = {&second};
  const char* earlier = buildIdentifierReport(one, 1);
  ASSERT_NE(earlier, nullptr);
  const char* later = buildIdentifierReport(other, 1);
  // Equal pointers show that both builds share one buffer, so the first report's text is gone once
  // the second is built.
  EXPECT_EQ(earlier, later);
  EXPECT_EQ(earlier, reportBuffer);
  EXPECT_STREQ(earlier,
               "Total bytes allocated:20\n"
               "Bytes:20(20) MinBlock:20 MaxBlock:20 NumAllocs:1(1)  second  [0]\n");
}

TEST_F(TraceReportTest, RegistryReportsReadTheirOwnRegistry) {
  // Both records print as [0] because each registry numbers its own entries from 0.
  countInto(traceIdentifierRegistry, "render/%n", {1000, 2000});
  countInto(resourceIdentifierRegistry, "Textures", {4096});
  EXPECT_STREQ(traceIdentifierReport(),
               "Total bytes allocated:3000\n"
               "Bytes:3.000(3.000) MinBlock:1.000 MaxBlock:2.000 NumAllocs:2(2)  render/%n  [0]\n");
  EXPECT_STREQ(resourceIdentifierReport(),
               "Total bytes allocated:4096\n"
               "Bytes:4.096(4.096) MinBlock:4.096 MaxBlock:4.096 NumAllocs:1(1)  Textures  [0]\n");
}

TEST_F(TraceReportTest, FileGetsTheTraceReportAndReplacesEarlierContent) {
  countInto(traceIdentifierRegistry, "io %s%%", {7});
  const std::string expected =
      "Total bytes allocated:7\nBytes:7(7) MinBlock:7 MaxBlock:7 NumAllocs:1(1)  io %s%%  [0]\n";
  diagtest::TempFile file("trace");
  // The old content is far longer than the report, so a write that failed to truncate would leave
  // a tail of x characters behind.
  file.write(std::string(4000, 'x'));
  writeTraceIdentifierReport(file.path());
  EXPECT_EQ(file.read(), expected);

  // Unopenable path: the report is still built, nothing else happens.
  std::strcpy(reportBuffer, "stale");
  writeTraceIdentifierReport(diagtest::unopenablePath().c_str());
  EXPECT_EQ(std::string(reportBuffer), expected);
}

}  // namespace
}  // namespace vesk::orl::memory
