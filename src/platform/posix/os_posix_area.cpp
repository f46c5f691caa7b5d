// Aligned areas straight from the kernel, so the pools can tell a block's pool
// from its address.
#include <sys/mman.h>

#include <cstdint>

#include "platform/os.h"

namespace vesk::orl::os {

namespace {
void* mapAnywhere(std::size_t bytes) noexcept {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}
}  // namespace

void* mapAlignedArea(std::size_t bytes, std::size_t alignment) noexcept {
  // The kernel tends to place a new mapping right below the previous one, so
  // after the first aligned area most requests are aligned as they come and
  // never need the larger mapping that an address-space limit might refuse.
  void* p = mapAnywhere(bytes);
  if (p == nullptr) {
    return nullptr;
  }
  if ((reinterpret_cast<std::uintptr_t>(p) & (alignment - 1)) == 0) {
    return p;
  }
  ::munmap(p, bytes);
  const std::size_t span = bytes + alignment;
  auto* raw = static_cast<char*>(mapAnywhere(span));
  if (raw == nullptr) {
    return nullptr;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  auto* area = reinterpret_cast<char*>(aligned);
  if (area != raw) {
    ::munmap(raw, static_cast<std::size_t>(area - raw));
  }
  char* tail = area + bytes;
  if (tail != raw + span) {
    ::munmap(tail, static_cast<std::size_t>(raw + span - tail));
  }
  return area;
}

void unmapArea(void* area, std::size_t bytes) noexcept {
  if (area != nullptr) {
    ::munmap(area, bytes);
  }
}

}  // namespace vesk::orl::os
