# `cpack -G DEB` in a build directory makes one Debian package with the
# library, its header, the CMake package and the pkg-config file.
set(MEMORYDLL_DEB_NAME "libmemorydll${PROJECT_VERSION_MAJOR}")
set(MEMORYDLL_DEB_MAINTAINER
  "MemoryDll maintainers <maintainers@users.noreply.c-seed-c0f02287.example>"
  CACHE STRING "Maintainer field of the Debian package")

# Debian wants a copyright file and a changelog (gzip -9n) in the package's
# doc directory; a plain `cmake --install` leaves them out.
set(memorydll_deb_doc ${PROJECT_BINARY_DIR}/debian-doc)
file(MAKE_DIRECTORY ${memorydll_deb_doc})
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${memorydll_deb_doc}/changelog.Debian
  @ONLY)
execute_process(COMMAND gzip -9nf ${memorydll_deb_doc}/changelog.Debian RESULT_VARIABLE gzipStatus)
if(NOT gzipStatus EQUAL 0)
  message(WARNING "gzip failed; the Debian package will lack its changelog")
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${memorydll_deb_doc}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${MEMORYDLL_DEB_NAME}
  COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${MEMORYDLL_DEB_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "MemoryDll")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host heap with pooled small blocks for the loading thread")
set(CPACK_PACKAGE_CONTACT "${MEMORYDLL_DEB_MAINTAINER}")
# Everything the plain install lays out, then the Debian doc files.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MEMORYDLL_DEB_MAINTAINER}")
# CPack puts the summary in front as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "MemoryDll is a shared library through which a host program takes all of its
heap memory with zm_malloc and zm_free. Small requests from the thread that
loaded the library come from pooled size classes; all others go to the C
library's heap.
.
This package holds the shared library, its header, a CMake package
(MemoryDll::MemoryDll), a pkg-config file (MemoryDll),
memorydll-symbolize, which names the frames of a tracking build's leak
report, and memorydll-report, which turns such a report and its timeline
into one offline HTML page.")
# Depends from the libraries it links, a shlibs file, and the ldconfig
# trigger (CPack's own ldconfig calls in postinst/postrm come on top).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# memorydll-symbolize and memorydll-report are Python scripts; names come
# from addr2line. The tracking build opens libunwind at load, which no
# shlibs scan sees.
if(MEMORYDLL_TRACKING)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, libunwind8")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "binutils")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
