# Compares the functions that the shared library defines in its dynamic
# symbol table with the exports that a host links against, both ways.
# Usage: cmake -DNM=<nm> -DLIBRARY=<path> -P check_exports.cmake
set(expected
  _ZN4vesk3orl6memory9zm_mallocEji
  _ZN4vesk3orl6memory7zm_freeEPv
  _ZN4vesk3orl6memory19getSizeOfAllocationEPv
  _ZN4vesk3orl6memory16getCrashLocationEv
  _ZN4vesk3orl6memory9getStatusEPKc
  _ZN4vesk3orl6memory21register_err_callbackEPFvbPKcE
  _ZN4vesk3orl6memory18get_max_alloc_sizeEv
  _ZN4vesk3orl6memory18set_max_alloc_sizeEj
  _ZN4vesk3orl6memory20reset_max_alloc_sizeEv
  _ZN4vesk3orl6memory26histogramCurrentUsedMemoryEv
  _ZN4vesk3orl6memory23histogramPeakUsedMemoryEv
  _ZN4vesk3orl6memory19histogramDumpToFileEPKc
  _ZN4vesk3orl6memory19histogramClearPeaksEv
  _ZN4vesk3orl6memory21histogramClearCurrentEv
  _ZN4vesk3orl6memory21resourceTraceAllocateERiPKci
  _ZN4vesk3orl6memory17resourceTraceFreeERiPKci
  _ZN4vesk3orl6memory13addMemoryNameEPKc
  _ZN4vesk3orl6memory24dump_allocations_to_fileEPKci
  _ZN4vesk3orl6memory31dump_active_allocations_to_fileEPKc
  _ZN4vesk3orl6memory17memoryTraceReportEv
  _ZN4vesk3orl6memory23memoryTraceReportToFileEPKc
  _ZN4vesk3orl6memory16startMemoryTraceERiPKc
  _ZN4vesk3orl6memory14endMemoryTraceEi
  _ZN4vesk3orl6memory16memoryTraceResetEv
  _ZN4vesk3orl6memory15nextVisualFrameEv
  _ZN4vesk3orl6memory15nextPhysicFrameEv
  _ZN4vesk3orl6memory21memory_update_modulesEPKc
  _ZN4vesk3orl6memory27set_all_allocations_to_zeroEv
  _ZN4vesk3orl6memory23get_callstack_debug_strEPcii
  _ZN4vesk3orl6memory25get_total_bytes_allocatedEv
  _ZN4vesk3orl6memory31get_accumulated_bytes_allocatedEv
  _ZN4vesk3orl6memory31get_total_allocation_call_countEv
  _ZN4vesk3orl6memory37get_accumulated_allocation_call_countEv)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

# Lines are "<address> <type> <name>"; version-script tags ("@@...") are cut.
set(defined "")
set(notFunctions "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^@ ]+)")
    list(APPEND defined ${CMAKE_MATCH_2})
    if(NOT CMAKE_MATCH_1 STREQUAL "T" AND NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND notFunctions "${CMAKE_MATCH_2} (${CMAKE_MATCH_1})")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES defined)

set(missing ${expected})
list(REMOVE_ITEM missing ${defined})
set(unexpected ${defined})
list(REMOVE_ITEM unexpected ${expected})

set(problems "")
list(LENGTH missing missingCount)
if(missingCount GREATER 0)
  list(JOIN missing "\n  " text)
  string(APPEND problems "${missingCount} exports missing:\n  ${text}\n")
endif()
list(LENGTH unexpected unexpectedCount)
if(unexpectedCount GREATER 0)
  list(JOIN unexpected "\n  " text)
  string(APPEND problems "${unexpectedCount} symbols exported that no host expects:\n  ${text}\n")
endif()
list(FILTER notFunctions INCLUDE REGEX "^_ZN4vesk3orl6memory")
if(notFunctions)
  list(JOIN notFunctions "\n  " text)
  string(APPEND problems "exports that are not functions:\n  ${text}\n")
endif()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
list(LENGTH defined definedCount)
message(STATUS "all ${definedCount} exports present, nothing else exported")
