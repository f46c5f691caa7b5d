// Checks for the Windows test hosts, which run under Wine without a test
// framework: each failed check prints its place and counts in failures.
#ifndef MEMORYDLL_TESTS_WINDOWS_HOST_CHECKS_H
#define MEMORYDLL_TESTS_WINDOWS_HOST_CHECKS_H

#include <cstdio>
#include <cstring>

namespace {
// Internal linkage gives each source file that includes this header its own counter, so the checks
// and the final test of failures must sit in the same file. The counter is a plain int: run checks
// on one thread and let worker threads hand their results back to it.
int failures = 0;
}  // namespace

// A failed check doesn't stop the test, so a caller must still guard whatever depends on the
// condition, such as a null pointer. The do/while makes the macro one statement, which lets it
// stand as the body of an unbraced if.
#define CHECK(cond)                                               \
  do {                                                            \
    if (!(cond)) {                                                \
      std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                 \
    }                                                             \
  } while (0)

// Both sides are evaluated once and widened to signed 64 bits, so an int and a size_t compare by
// value: -1 against 4294967295u fails here, though a plain == on 32-bit operands would call them
// equal.
#define CHECK_EQ(actual, expected)                                                                 \
  do {                                                                                             \
    const long long a_ = static_cast<long long>(actual);                                           \
    const long long e_ = static_cast<long long>(expected);                                         \
    if (a_ != e_) {                                                                                \
      std::printf("FAIL %s:%d: %s == %lld, expected %lld\n", __FILE__, __LINE__, #actual, a_, e_); \
      ++failures;                                                                                  \
    }                                                                                              \
  } while (0)

// For ids, addresses and flags, which read better in hex. A negative int is sign-extended: -1
// becomes 0xffffffffffffffff and doesn't match 0xffffffffu.
#define CHECK_EQ_U(actual, expected)                                                              \
  do {                                                                                            \
    const unsigned long long a_ = static_cast<unsigned long long>(actual);                        \
    const unsigned long long e_ = static_cast<unsigned long long>(expected);                      \
    if (a_ != e_) {                                                                               \
      std::printf("FAIL %s:%d: %s == 0x%llx, expected 0x%llx\n", __FILE__, __LINE__, #actual, a_, \
                  e_);                                                                            \
      ++failures;                                                                                 \
    }                                                                                             \
  } while (0)

// A null actual fails and prints as (null), but expected must not be null because strcmp reads it.
// Both pointers must outlive their own declaration, so don't pass c_str() of a temporary string.
#define CHECK_STR(actual, expected)                                                           \
  do {                                                                                        \
    const char* a_ = (actual);                                                                \
    const char* e_ = (expected);                                                              \
    if (a_ == nullptr || std::strcmp(a_, e_) != 0) {                                          \
      std::printf("FAIL %s:%d: %s == \"%s\", expected \"%s\"\n", __FILE__, __LINE__, #actual, \
                  a_ == nullptr ? "(null)" : a_, e_);                                         \
      ++failures;                                                                             \
    }                                                                                         \
  } while (0)

#endif  // MEMORYDLL_TESTS_WINDOWS_HOST_CHECKS_H
