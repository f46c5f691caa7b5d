// The two leaking functions of the tracking builds' test hosts. Not inlined,
// so that each keeps a frame of its own in the captured stacks.
#ifndef MEMORYDLL_TESTS_COMMON_LEAK_SITES_H
#define MEMORYDLL_TESTS_COMMON_LEAK_SITES_H

#include "memory/MemoryDll.h"

extern "C" __attribute__((noinline)) inline void* leakTwoBlocksHere(unsigned int size) {
  void* block = vesk::orl::memory::zm_malloc(size, 0);
  __asm__ volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return block;
}

extern "C" __attribute__((noinline)) inline void* leakOneBlockHere(unsigned int size) {
  void* block = vesk::orl::memory::zm_malloc(size, 0);
  __asm__ volatile("" ::: "memory");
  return block;
}

// Two blocks from the first function and one from the second, each from one
// call site (a site is the whole stack); the volatile bound keeps the loop
// from being unrolled into several.
__attribute__((noinline)) inline void leakThreeBlocks(void* (&kept)[3]) {
  volatile int twice = 2;
  for (int i = 0; i < twice; ++i) {
    kept[i] = leakTwoBlocksHere(24);
  }
  kept[2] = leakOneBlockHere(1000);
}

#endif  // MEMORYDLL_TESTS_COMMON_LEAK_SITES_H
