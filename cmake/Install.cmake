# What `cmake --install` puts where, and the packages that CPack makes from the same rules:
#
#   component Runtime       the programs, the runner and the text a user reads: on Linux the
#                           programs and the runner in bin and the README in share/doc/tovrel;
#                           on Windows a folder with the programs, the runner and README.txt at
#                           its top
#   component Development   the framework: the library, the headers of all modules in
#                           include/tovrel, the modules that include a program's Cfg as sources in
#                           share/tovrel/src, and the CMake package in lib/cmake/Tovrel
#                           (find_package(Tovrel), tovrel_program)
#
# The packages hold the Runtime component: on Linux a Debian package (cpack -G DEB), on Windows
# the zip Tovrel-windows-<x64|x86>.zip with the top folder of the same name (cpack -G ZIP). The
# package presets (CMakePresets.json) make both.

include(CMakePackageConfigHelpers)

if(WIN32)
  set(TOVREL_INSTALL_BINDIR .)
  set(TOVREL_INSTALL_DOCDIR .)
else()
  set(TOVREL_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(TOVREL_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tovrel)
endif()
set(TOVREL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tovrel)
set(TOVREL_INSTALL_SRCDIR ${CMAKE_INSTALL_DATADIR}/tovrel/src)
set(TOVREL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tovrel)

# ---- The programs, the runner and their texts ---------------------------------------------------

install(TARGETS TovrelRcv TovrelSnd TovrelRun RUNTIME DESTINATION ${TOVREL_INSTALL_BINDIR}
  COMPONENT Runtime)

# Copies the text file `in` to `out` with CR LF line ends, which Notepad shows right; again at
# the next configure when `in` has changed.
function(tovrel_crlf in out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${in})
  file(READ ${in} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${out} "${text}")
endfunction()

if(WIN32)
  set(texts ${CMAKE_BINARY_DIR}/package-texts)
  tovrel_crlf(${PROJECT_SOURCE_DIR}/package/README-windows.txt ${texts}/README.txt)
  install(FILES ${texts}/README.txt DESTINATION ${TOVREL_INSTALL_DOCDIR} COMPONENT Runtime)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${TOVREL_INSTALL_DOCDIR}
    COMPONENT Runtime)
endif()

# ---- The framework ------------------------------------------------------------------------------

install(TARGETS tovrel_core EXPORT TovrelTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  COMPONENT Development)
# Every module's header, the internal ones too: the sources below include them. The platform
# layer's own headers stay inside the library, but for its interface, os.h.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/ DESTINATION ${TOVREL_INSTALL_INCLUDEDIR}
  COMPONENT Development FILES_MATCHING PATTERN "*.h" PATTERN "os" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/src/os/os.h DESTINATION ${TOVREL_INSTALL_INCLUDEDIR}/os
  COMPONENT Development)
install(FILES ${TOVREL_CFG_SOURCES} DESTINATION ${TOVREL_INSTALL_SRCDIR} COMPONENT Development)
install(EXPORT TovrelTargets NAMESPACE Tovrel:: DESTINATION ${TOVREL_INSTALL_CMAKEDIR}
  COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TovrelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/TovrelConfig.cmake INSTALL_DESTINATION ${TOVREL_INSTALL_CMAKEDIR}
  PATH_VARS TOVREL_INSTALL_SRCDIR)
# A program is built against the framework of the same major version, and of its own pointer
# size (the version file refuses a 64-bit framework to a 32-bit build and the other way round).
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TovrelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TovrelConfig.cmake ${CMAKE_BINARY_DIR}/TovrelConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/TovrelProgram.cmake DESTINATION ${TOVREL_INSTALL_CMAKEDIR}
  COMPONENT Development)

# ---- The packages -------------------------------------------------------------------------------

set(CPACK_PACKAGE_NAME Tovrel)
set(CPACK_PACKAGE_VENDOR "Tovrel maintainers")
set(CPACK_PACKAGE_CONTACT "Tovrel maintainers <maintainers@users.noreply.c-seed-b9e05492.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "pair of programs that pass blocks through named shared memory and check them")
# The lines of the description are at most 79 characters (the package's control file puts a
# blank before each, and Debian takes no line longer than 80).
set(CPACK_PACKAGE_DESCRIPTION
  "TovrelSnd writes a uniform 128-byte block into the shared buffer Main every
millisecond, each copy under a named mutex; TovrelRcv reads it every
millisecond and reports the first block that is not uniform. Both stop by
themselves after an hour and log to their current directory. TovrelRun runs
the pair side by side, shows a live status and judges the run.")
set(CPACK_COMPONENTS_ALL Runtime)
# The packages land in the build directory, wherever cpack is started.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(arch x64)
  else()
    set(arch x86)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME Tovrel-windows-${arch})
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_DEBIAN_PACKAGE_NAME tovrel)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The dependencies are what dpkg-shlibdeps finds the programs linked against: the C and C++
  # run-time libraries.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_STRIP_FILES ON)
endif()
include(CPack)
