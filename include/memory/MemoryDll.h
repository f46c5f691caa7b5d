// MemoryDll: the host's heap. Every block carries a 4-byte header, so blocks
// are 4-byte aligned only. Small blocks allocated by the thread that loaded the
// library must be released by that same thread; nothing may be allocated or
// released after the library is unloaded.
#ifndef MEMORYDLL_MEMORYDLL_H
#define MEMORYDLL_MEMORYDLL_H

#if defined(_WIN32)
#if defined(MEMORYDLL_BUILDING)
#define MEMORYDLL_API __declspec(dllexport)
#elif defined(MEMORYDLL_STATIC)
#define MEMORYDLL_API
#else
#define MEMORYDLL_API __declspec(dllimport)
#endif
#define MEMORYDLL_CALL __cdecl
#else
#if defined(__GNUC__)
#define MEMORYDLL_API __attribute__((visibility("default")))
#else
#define MEMORYDLL_API
#endif
#define MEMORYDLL_CALL
#endif

namespace vesk::orl::memory {

// Allocation.
MEMORYDLL_API void* MEMORYDLL_CALL zm_malloc(unsigned int size, int unused);
MEMORYDLL_API void MEMORYDLL_CALL zm_free(void* block);
MEMORYDLL_API int MEMORYDLL_CALL getSizeOfAllocation(void* block);
MEMORYDLL_API void* MEMORYDLL_CALL getCrashLocation();

// Status and settings.
MEMORYDLL_API char* MEMORYDLL_CALL getStatus(const char* unused);
MEMORYDLL_API void MEMORYDLL_CALL register_err_callback(void (*callback)(bool recoverable,
                                                                         const char* text));
MEMORYDLL_API unsigned int MEMORYDLL_CALL get_max_alloc_size();
MEMORYDLL_API void MEMORYDLL_CALL set_max_alloc_size(unsigned int value);
MEMORYDLL_API void MEMORYDLL_CALL reset_max_alloc_size();

// Size histogram.
MEMORYDLL_API unsigned int MEMORYDLL_CALL histogramCurrentUsedMemory();
MEMORYDLL_API unsigned int MEMORYDLL_CALL histogramPeakUsedMemory();
MEMORYDLL_API void MEMORYDLL_CALL histogramDumpToFile(const char* path);
MEMORYDLL_API void MEMORYDLL_CALL histogramClearPeaks();
MEMORYDLL_API void MEMORYDLL_CALL histogramClearCurrent();

// Named resource counters. cachedIndex must start at -1 and stay with its name.
MEMORYDLL_API void MEMORYDLL_CALL resourceTraceAllocate(int& cachedIndex, const char* name,
                                                        int size);
MEMORYDLL_API void MEMORYDLL_CALL resourceTraceFree(int& cachedIndex, const char* name, int size);

// Diagnostics that answer with fixed results in this build.
MEMORYDLL_API int MEMORYDLL_CALL addMemoryName(const char* unused);
MEMORYDLL_API const char* MEMORYDLL_CALL dump_allocations_to_file(const char* unused, int unused2);
MEMORYDLL_API const char* MEMORYDLL_CALL dump_active_allocations_to_file(const char* unused);
MEMORYDLL_API const char* MEMORYDLL_CALL memoryTraceReport();
MEMORYDLL_API void MEMORYDLL_CALL memoryTraceReportToFile(const char* unused);
MEMORYDLL_API void MEMORYDLL_CALL startMemoryTrace(int& unused, const char* unused2);
MEMORYDLL_API void MEMORYDLL_CALL endMemoryTrace(int unused);
MEMORYDLL_API void MEMORYDLL_CALL memoryTraceReset();
MEMORYDLL_API void MEMORYDLL_CALL nextVisualFrame();
MEMORYDLL_API void MEMORYDLL_CALL nextPhysicFrame();
MEMORYDLL_API void MEMORYDLL_CALL memory_update_modules(const char* unused);
MEMORYDLL_API void MEMORYDLL_CALL set_all_allocations_to_zero();
// Writes 31 bytes; destination must hold at least that many.
MEMORYDLL_API void MEMORYDLL_CALL get_callstack_debug_str(char* destination, int unused,
                                                          int unused2);
MEMORYDLL_API int MEMORYDLL_CALL get_total_bytes_allocated();
MEMORYDLL_API long long MEMORYDLL_CALL get_accumulated_bytes_allocated();
MEMORYDLL_API int MEMORYDLL_CALL get_total_allocation_call_count();
MEMORYDLL_API int MEMORYDLL_CALL get_accumulated_allocation_call_count();

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_MEMORYDLL_H
