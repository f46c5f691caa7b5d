// Helpers shared by the tests: header access that never makes a
// misaligned typed read, and capture of the notice that the library writes
// on stderr.
#ifndef MEMORYDLL_TESTS_COMMON_TEST_SUPPORT_H
#define MEMORYDLL_TESTS_COMMON_TEST_SUPPORT_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define MEMTEST_CAN_ASK_VALGRIND 1
#endif
#endif

// The sanitizers bring a heap of their own, which keeps none of the C heap's
// totals.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MEMTEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MEMTEST_SANITIZER_HEAP 1
#endif
#endif

namespace memtest {

// Memcheck brings a heap of its own too; it is only known at run time.
inline bool underValgrind() {
#if defined(MEMTEST_CAN_ASK_VALGRIND)
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

// With the library's tool hooks a header is off limits to the host, as the
// tools are told; the tests reach it where neither tool looks: outside the
// sanitizer's instrumentation, with memcheck's reports held back.
#if defined(__SANITIZE_ADDRESS__)
#define MEMTEST_UNCHECKED __attribute__((no_sanitize_address, noinline))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMTEST_UNCHECKED __attribute__((no_sanitize_address, noinline))
#endif
#endif
#if !defined(MEMTEST_UNCHECKED)
#define MEMTEST_UNCHECKED
#endif
#if defined(MEMTEST_CAN_ASK_VALGRIND)
#define MEMTEST_QUIET VALGRIND_DISABLE_ERROR_REPORTING
#define MEMTEST_LOUD VALGRIND_ENABLE_ERROR_REPORTING
#else
#define MEMTEST_QUIET ((void)0)
#define MEMTEST_LOUD ((void)0)
#endif
typedef std::uint32_t __attribute__((may_alias, aligned(1))) UnalignedHeader;

MEMTEST_UNCHECKED inline std::uint32_t headerOf(const void* block) {
  MEMTEST_QUIET;
  const std::uint32_t word =
      *reinterpret_cast<const UnalignedHeader*>(static_cast<const char*>(block) - 4);
  MEMTEST_LOUD;
  return word;
}

MEMTEST_UNCHECKED inline void overwriteHeader(void* block, std::uint32_t word) {
  MEMTEST_QUIET;
  *reinterpret_cast<UnalignedHeader*>(static_cast<char*>(block) - 4) = word;
  MEMTEST_LOUD;
}

inline constexpr std::uint32_t pooledHeader(std::uint32_t grossSize, std::uint32_t poolIndex) {
  return poolIndex * (1u << 17) + grossSize * 4 + 2;
}
inline constexpr std::uint32_t heapHeader(std::uint32_t grossSize) { return grossSize * 4; }

// Runs fn with stderr sent to a temporary file and stdin read from /dev/null,
// so a notice can never wait for a key, and returns what reached stderr.
template <typename Fn>
std::string captureStderr(Fn&& fn) {
  std::fflush(stderr);
  std::FILE* sink = std::tmpfile();
  const int savedErr = ::dup(STDERR_FILENO);
  const int savedIn = ::dup(STDIN_FILENO);
  const int devNull = ::open("/dev/null", O_RDONLY);
  ::dup2(fileno(sink), STDERR_FILENO);
  ::dup2(devNull, STDIN_FILENO);
  fn();
  std::fflush(stderr);
  ::dup2(savedErr, STDERR_FILENO);
  ::dup2(savedIn, STDIN_FILENO);
  ::close(savedErr);
  ::close(savedIn);
  ::close(devNull);
  std::string text;
  std::rewind(sink);
  char chunk[512];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, sink)) > 0) {
    text.append(chunk, got);
  }
  std::fclose(sink);
  return text;
}

}  // namespace memtest

#endif  // MEMORYDLL_TESTS_COMMON_TEST_SUPPORT_H
