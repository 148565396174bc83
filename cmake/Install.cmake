# What `cmake --install` puts where, and the packages that CPack makes from the same rules:
#
#   component Runtime       the programs, the runner and the text a user reads: on Linux the
#                           programs and the runner in bin, their manual pages in
#                           share/man/man1, and the README, the changelog and the copyright file
#                           in share/doc/tovrel; on Windows a folder with the programs, the runner
#                           and README.txt at its top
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

# ---- The manual pages, the changelog and the copyright file (Linux) ----------------------------

# What Debian asks of a package: a manual page for each program, made by help2man from the
# program's own help text (man/help-text puts it in the shape help2man reads) and the sections
# of man/<program>.h2m; the changelog in the Debian changelog format, made from CHANGELOG.md;
# the copyright file. The pages and the changelog are compressed with gzip -9n (the most, and
# no name or time stamp, so that the same sources give the same files). They are made with every
# Linux build, as the programs are run to make the pages; not in a cross build, whose programs
# cannot run here.
set(TOVREL_MAINTAINER "Tovrel maintainers <maintainers@users.noreply.c-seed-b9e05492.example>")
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  find_program(TOVREL_HELP2MAN help2man)
  find_program(TOVREL_GZIP gzip REQUIRED)
  set(texts ${CMAKE_BINARY_DIR}/package-texts)
  add_custom_command(OUTPUT ${texts}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUT=${texts}/changelog
      -DPACKAGE=tovrel -DVERSION=${PROJECT_VERSION} -DMAINTAINER=${TOVREL_MAINTAINER}
      -P ${PROJECT_SOURCE_DIR}/cmake/DebChangelog.cmake
    COMMAND ${TOVREL_GZIP} -9nf ${texts}/changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/DebChangelog.cmake
    COMMENT "Making the changelog of the Debian package" VERBATIM)
  set(made ${texts}/changelog.gz)
  install(FILES ${texts}/changelog.gz ${PROJECT_SOURCE_DIR}/package/copyright
    DESTINATION ${TOVREL_INSTALL_DOCDIR} COMPONENT Runtime)

  # Without help2man the build goes on without the pages, and an install or a package of the
  # programs fails and says why: the programs are built and tested without it, but a package
  # without its manual pages is not one Debian accepts.
  if(TOVREL_HELP2MAN)
    set(man ${CMAKE_BINARY_DIR}/man)
    # Each program, its help option, and what it does in the NAME line of its page.
    set(programs TovrelRun TovrelRcv TovrelSnd)
    set(options --help -h -h)
    set(names "runs TovrelRcv and TovrelSnd side by side and judges the run"
      "reads 128-byte blocks from named shared memory every millisecond and checks them"
      "writes 128-byte blocks into named shared memory every millisecond")
    foreach(program option name IN ZIP_LISTS programs options names)
      add_custom_command(OUTPUT ${man}/${program}.1.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${man}
        COMMAND ${TOVREL_HELP2MAN} --no-info --section=1 --help-option=${option}
          "--version-string=${program} ${PROJECT_VERSION}" --name=${name}
          --include=${PROJECT_SOURCE_DIR}/man/${program}.h2m --output=${man}/${program}.1
          "'${PROJECT_SOURCE_DIR}/man/help-text' '$<TARGET_FILE:${program}>'"
        COMMAND ${TOVREL_GZIP} -9nf ${man}/${program}.1
        DEPENDS ${program} ${PROJECT_SOURCE_DIR}/man/${program}.h2m
          ${PROJECT_SOURCE_DIR}/man/help-text ${PROJECT_SOURCE_DIR}/man/help-text.awk
        COMMENT "Making the manual page of ${program}" VERBATIM)
      list(APPEND made ${man}/${program}.1.gz)
      install(FILES ${man}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT Runtime)
    endforeach()
  else()
    message(STATUS "help2man is missing (scripts/deps installs it): the programs' manual pages "
      "are not made, and installing or packaging the programs fails until it is installed")
    install(CODE "message(FATAL_ERROR \"help2man is missing: the programs' manual pages were not \"
      \"made. Install it (scripts/deps does), then configure and build again.\")" COMPONENT Runtime)
  endif()
  add_custom_target(tovrel_package_texts ALL DEPENDS ${made})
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
set(CPACK_PACKAGE_CONTACT ${TOVREL_MAINTAINER})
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
