// A host as MSVC builds one, for the tracking DLL: MSVC ABI, no C runtime, its
// symbols in a PDB only (clang -gcodeview, lld-link /debug). It leaks one block
// from a function of its own and exits; the DLL writes the leak at unload, and
// the test names the leaking frames from the PDB. The lines marked "line:" are
// the ones the test expects the frames at.
#include "memory/MemoryDll.h"

extern "C" __declspec(dllimport) void __stdcall ExitProcess(unsigned code);

namespace level {

__attribute__((noinline)) void* leakFromMsvcHost(unsigned int size) {
  void* block = vesk::orl::memory::zm_malloc(size, 0);  // line: leak
  __asm__ volatile("" ::: "memory");                     // keeps the call from becoming a tail call
  return block;
}

}  // namespace level

extern "C" void __cdecl pdbHostEntry() {
  void* volatile kept = level::leakFromMsvcHost(40);  // line: caller
  ExitProcess(kept != nullptr ? 0 : 1);
}
