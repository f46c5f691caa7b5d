# Windows-only parts of the MemoryDll target, included from the top-level
# CMakeLists.txt inside if(WIN32).
enable_language(RC)

target_sources(MemoryDll PRIVATE ${CMAKE_CURRENT_LIST_DIR}/MemoryDll.rc)

if(MINGW)
  # The decorated names a host built with MSVC imports, one list per width
  # (windows/make-def.sh writes them). With MSVC itself the header's dllexport
  # already produces exactly these names.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(MEMORYDLL_DEF ${CMAKE_CURRENT_LIST_DIR}/MemoryDll-x64.def)
    set(_memorydll_dlltool_machine i386:x86-64)
  else()
    set(MEMORYDLL_DEF ${CMAKE_CURRENT_LIST_DIR}/MemoryDll.def)
    set(_memorydll_dlltool_machine i386)
  endif()
  target_sources(MemoryDll PRIVATE ${MEMORYDLL_DEF})
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    # mingw-w64's default medium model reaches every global that another
    # object defines through a pointer cell (.refptr), one more load each on
    # the pooled paths. The DLL is far below 2 GiB and imports no data, so the
    # small model's direct RIP-relative accesses hold.
    target_compile_options(MemoryDll PRIVATE -mcmodel=small)
  endif()
  # Only system DLLs at run time: the GCC runtime, the C++ library and
  # winpthread go into the DLL itself.
  target_link_options(MemoryDll PRIVATE -static-libgcc -static-libstdc++ -static)

  # Import library for hosts linked with the MSVC toolchain (MemoryDll.lib);
  # the mingw one (libMemoryDll.dll.a) comes from the linker.
  find_program(MEMORYDLL_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool
    PATHS /usr/lib/llvm-14/bin)
  set(MEMORYDLL_MSVC_IMPLIB ${CMAKE_CURRENT_BINARY_DIR}/MemoryDll.lib)
  if(MEMORYDLL_LLVM_DLLTOOL)
    set(_memorydll_implib_command ${MEMORYDLL_LLVM_DLLTOOL} -m ${_memorydll_dlltool_machine}
      -d ${MEMORYDLL_DEF} -D MemoryDll.dll -l ${MEMORYDLL_MSVC_IMPLIB})
  elseif(CMAKE_DLLTOOL)
    set(_memorydll_implib_command ${CMAKE_DLLTOOL} -m ${_memorydll_dlltool_machine}
      -d ${MEMORYDLL_DEF} -D MemoryDll.dll -l ${MEMORYDLL_MSVC_IMPLIB})
  else()
    message(FATAL_ERROR "No dlltool found for the MSVC import library (install llvm-14 or binutils-mingw-w64)")
  endif()
  add_custom_command(OUTPUT ${MEMORYDLL_MSVC_IMPLIB}
    COMMAND ${_memorydll_implib_command}
    DEPENDS ${MEMORYDLL_DEF}
    COMMENT "Import library for MSVC hosts: MemoryDll.lib"
    VERBATIM)
  add_custom_target(MemoryDll_msvc_implib ALL DEPENDS ${MEMORYDLL_MSVC_IMPLIB})
  add_dependencies(MemoryDll MemoryDll_msvc_implib)
  install(FILES ${MEMORYDLL_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
