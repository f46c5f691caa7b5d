// The tracking build's platform services on ELF systems: the unwinder's
// backtrace, the loader's module list and dladdr.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/tracking/platform.h"

namespace vesk::orl::memory::tracking::platform {

namespace {

struct Extent {
  std::uintptr_t base;
  std::uintptr_t size;
};

// Where the module's loadable segments lie in memory.
Extent extentOf(const dl_phdr_info& info) noexcept {
  std::uintptr_t low = ~std::uintptr_t{0};
  std::uintptr_t high = 0;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info.dlpi_phdr[i];
    if (segment.p_type == PT_LOAD) {
      low = segment.p_vaddr < low ? segment.p_vaddr : low;
      const std::uintptr_t end = segment.p_vaddr + segment.p_memsz;
      high = end > high ? end : high;
    }
  }
  if (high == 0) {
    return {0, 0};
  }
  return {info.dlpi_addr + low, high - low};
}

// This library's own extent, found once: frames inside it are left out.
std::atomic<std::uintptr_t> ownBase{0};
std::atomic<std::uintptr_t> ownEnd{0};

int findOwnExtent(dl_phdr_info* info, std::size_t /*size*/, void* anchor) {
  const Extent extent = extentOf(*info);
  const auto address = reinterpret_cast<std::uintptr_t>(anchor);
  if (address >= extent.base && address - extent.base < extent.size) {
    ownEnd.store(extent.base + extent.size, std::memory_order_relaxed);
    ownBase.store(extent.base, std::memory_order_release);
    return 1;
  }
  return 0;
}

void learnOwnExtent() noexcept {
  if (ownBase.load(std::memory_order_acquire) == 0) {
    dl_iterate_phdr(findOwnExtent, reinterpret_cast<void*>(&learnOwnExtent));
  }
}

struct ModuleWalk {
  ModuleVisitor visit;
  void* context;
  const char* programPath;
};

int visitModule(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  const auto& walk = *static_cast<ModuleWalk*>(data);
  const Extent extent = extentOf(*info);
  if (extent.size == 0) {
    return 0;
  }
  // The program itself has no name in the loader's list.
  const char* path =
      info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : walk.programPath;
  walk.visit(walk.context, extent.base, extent.size, path);
  return 0;
}

}  // namespace

int captureCallerFrames(CallFrame* frames, int maxFrames) noexcept {
  learnOwnExtent();
  constexpr int kOwnFramesRoom = 16;
  void* raw[kOwnFramesRoom + 128];
  const int wanted = maxFrames + kOwnFramesRoom < static_cast<int>(sizeof raw / sizeof raw[0])
                         ? maxFrames + kOwnFramesRoom
                         : static_cast<int>(sizeof raw / sizeof raw[0]);
  const int depth = backtrace(raw, wanted);
  const std::uintptr_t base = ownBase.load(std::memory_order_acquire);
  const std::uintptr_t end = ownEnd.load(std::memory_order_relaxed);
  return keepCallerFrames(raw, depth, base, end - base, frames, maxFrames);
}

void forEachModule(ModuleVisitor visit, void* context) noexcept {
  char program[4096];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  program[length > 0 ? length : 0] = '\0';
  ModuleWalk walk{visit, context, program};
  dl_iterate_phdr(visitModule, &walk);
}

void describeFrame(CallFrame frame, char* text, std::size_t capacity) noexcept {
  Dl_info info{};
  // A return address can lie just past its function's end; look up the call.
  if (dladdr(reinterpret_cast<void*>(frame - 1), &info) == 0 || info.dli_fname == nullptr) {
    std::snprintf(text, capacity, "?");
    return;
  }
  const char* module = std::strrchr(info.dli_fname, '/');
  module = module != nullptr ? module + 1 : info.dli_fname;
  if (info.dli_sname != nullptr) {
    int status = 0;
    char* readable = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::snprintf(
        text, capacity, "%s+0x%llx (%s)",
        status == 0 && readable != nullptr ? readable : info.dli_sname,
        static_cast<unsigned long long>(frame - reinterpret_cast<std::uintptr_t>(info.dli_saddr)),
        module);
    std::free(readable);
    return;
  }
  std::snprintf(
      text, capacity, "%s+0x%llx", module,
      static_cast<unsigned long long>(frame - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
}

bool environmentValue(const char* name, char* value, std::size_t capacity) noexcept {
  const char* found = std::getenv(name);
  if (found == nullptr || found[0] == '\0' || std::strlen(found) >= capacity) {
    return false;
  }
  std::strcpy(value, found);
  return true;
}

std::uint64_t monotonicNanoseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

void yieldThread() noexcept { sched_yield(); }

}  // namespace vesk::orl::memory::tracking::platform
