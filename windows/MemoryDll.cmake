# Windows-only parts of the MemoryDll target, included from the top-level
# CMakeLists.txt inside if(WIN32).
enable_language(RC)

target_sources(MemoryDll PRIVATE ${CMAKE_CURRENT_LIST_DIR}/MemoryDll.rc)

if(MINGW)
  # The decorated names a host built with MSVC imports. With MSVC itself the
  # header's dllexport already produces exactly these names.
  target_sources(MemoryDll PRIVATE ${CMAKE_CURRENT_LIST_DIR}/MemoryDll.def)
  # Only system DLLs at run time: the GCC runtime, the C++ library and
  # winpthread go into the DLL itself.
  target_link_options(MemoryDll PRIVATE -static-libgcc -static-libstdc++ -static)

  # Import library for hosts linked with the MSVC toolchain (MemoryDll.lib);
  # the mingw one (libMemoryDll.dll.a) comes from the linker.
  find_program(MEMORYDLL_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool
    PATHS /usr/lib/llvm-14/bin)
  set(MEMORYDLL_MSVC_IMPLIB ${CMAKE_CURRENT_BINARY_DIR}/MemoryDll.lib)
  if(MEMORYDLL_LLVM_DLLTOOL)
    set(_memorydll_implib_command ${MEMORYDLL_LLVM_DLLTOOL} -m i386
      -d ${CMAKE_CURRENT_LIST_DIR}/MemoryDll.def -D MemoryDll.dll -l ${MEMORYDLL_MSVC_IMPLIB})
  elseif(CMAKE_DLLTOOL)
    set(_memorydll_implib_command ${CMAKE_DLLTOOL} -m i386
      -d ${CMAKE_CURRENT_LIST_DIR}/MemoryDll.def -D MemoryDll.dll -l ${MEMORYDLL_MSVC_IMPLIB})
  else()
    message(FATAL_ERROR "No dlltool found for the MSVC import library (install llvm-14 or binutils-mingw-w64-i686)")
  endif()
  add_custom_command(OUTPUT ${MEMORYDLL_MSVC_IMPLIB}
    COMMAND ${_memorydll_implib_command}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/MemoryDll.def
    COMMENT "Import library for MSVC hosts: MemoryDll.lib"
    VERBATIM)
  add_custom_target(MemoryDll_msvc_implib ALL DEPENDS ${MEMORYDLL_MSVC_IMPLIB})
  add_dependencies(MemoryDll MemoryDll_msvc_implib)
  install(FILES ${MEMORYDLL_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
