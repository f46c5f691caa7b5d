// Aligned areas straight from the kernel, so the pools can tell a block's pool
// from its address.
#include <cstdint>

#include "platform/os.h"

namespace vesk::orl::os {

namespace {
bool isAligned(const void* p, std::size_t alignment) noexcept {
  return (reinterpret_cast<std::uintptr_t>(p) & (alignment - 1)) == 0;
}
void* commit(void* at, std::size_t bytes) noexcept {
  return ::VirtualAlloc(at, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}
}  // namespace

void* mapAlignedArea(std::size_t bytes, std::size_t alignment) noexcept {
  void* p = commit(nullptr, bytes);
  if (p == nullptr || isAligned(p, alignment)) {
    return p;
  }
  ::VirtualFree(p, 0, MEM_RELEASE);
  // A reservation cannot be trimmed: find an aligned hole with a larger one,
  // give it back and take the aligned part. Another thread may take the hole
  // in between, so try a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    void* probe = ::VirtualAlloc(nullptr, bytes + alignment, MEM_RESERVE, PAGE_NOACCESS);
    if (probe == nullptr) {
      return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(probe);
    const std::uintptr_t aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    ::VirtualFree(probe, 0, MEM_RELEASE);
    if (void* area = commit(reinterpret_cast<void*>(aligned), bytes)) {
      return area;
    }
  }
  return nullptr;
}

void unmapArea(void* area, std::size_t /*bytes*/) noexcept {
  if (area != nullptr) {
    ::VirtualFree(area, 0, MEM_RELEASE);
  }
}

}  // namespace vesk::orl::os
