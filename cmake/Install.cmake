include(CMakePackageConfigHelpers)

install(TARGETS MemoryDll EXPORT MemoryDllTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/memory/MemoryDll.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/memory)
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

configure_file(${PROJECT_SOURCE_DIR}/cmake/MemoryDll.pc.in
  ${PROJECT_BINARY_DIR}/MemoryDll.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/MemoryDll.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
