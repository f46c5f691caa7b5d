// A minimal program built against the installed package. Linked at build time,
// the library is loaded before main on this thread, so this thread is its main
// thread: a small block from here is pooled, one from another thread is not.
#include <memory/MemoryDll.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace md = vesk::orl::memory;

namespace {

bool pooled(const void* block) {
  std::uint32_t header = 0;
  std::memcpy(&header, static_cast<const unsigned char*>(block) - 4, sizeof header);
  return (header & 0x2u) != 0;
}

int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  const char* status = md::getStatus(nullptr);
  expect(status != nullptr &&
             (std::strcmp(status, "Memory.dll Ver:1.01 Date:2005/01/10 - Final") == 0 ||
              std::strcmp(status, "Memory.dll Ver:1.01 Date:2005/01/10 - Tracking") == 0),
         "unexpected status text");

  void* small = md::zm_malloc(16, 0);
  expect(small != nullptr, "zm_malloc(16) returned null");
  if (small != nullptr) {
    expect(pooled(small), "a 16-byte block from the loading thread is not pooled");
    expect(md::getSizeOfAllocation(small) == 16, "size of a 16-byte block is not 16");
    std::memset(small, 0xA5, 16);
    md::zm_free(small);
  }

  bool otherPooled = true;
  int otherSize = 0;
  std::thread([&] {
    void* block = md::zm_malloc(16, 0);
    if (block == nullptr) return;
    otherPooled = pooled(block);
    otherSize = md::getSizeOfAllocation(block);
    md::zm_free(block);
  }).join();
  expect(!otherPooled, "a 16-byte block from another thread is pooled");
  expect(otherSize == 16, "size of another thread's 16-byte block is not 16");

  // Left outstanding on request, so that a tracking build's report of this
  // run has a site to list.
  if (std::getenv("MEMORYDLL_CONSUMER_LEAK") != nullptr) {
    expect(md::zm_malloc(40, 0) != nullptr, "zm_malloc(40) returned null");
  }

  if (failures == 0) std::puts("consumer: ok");
  return failures == 0 ? 0 : 1;
}
