include(CMakePackageConfigHelpers)

install(TARGETS MemoryDll EXPORT MemoryDllTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/memory/MemoryDll.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/memory)
# Read the tracking build's leak reports. The two programs are launchers of
# the memorydll_tools package, which they look for in ../share/memorydll/.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/memorydll-symbolize
  ${PROJECT_SOURCE_DIR}/tools/memorydll-report
  DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/memorydll_tools
  DESTINATION ${CMAKE_INSTALL_DATADIR}/memorydll
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
install(EXPORT MemoryDllTargets NAMESPACE MemoryDll::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MemoryDll)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/MemoryDllConfig.cmake.in
  ${PROJECT_BINARY_DIR}/MemoryDllConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MemoryDll)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/MemoryDllConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/MemoryDllConfig.cmake
  ${PROJECT_BINARY_DIR}/MemoryDllConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MemoryDll)

# The .pc file finds the prefix from its own place, so an install with
# `cmake --install --prefix <elsewhere>` (or a moved tree) stays usable.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(MEMORYDLL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(MEMORYDLL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(MEMORYDLL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH memorydll_pc_up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" memorydll_pc_up "${memorydll_pc_up}")
  set(MEMORYDLL_PC_PREFIX "\${pcfiledir}/${memorydll_pc_up}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/MemoryDll.pc.in
  ${PROJECT_BINARY_DIR}/MemoryDll.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/MemoryDll.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
