# tovrel_program(<name> <dir> [RUN_MS <ms>] [VARIANT <variant>])
#
# Builds a program on the framework (the target Tovrel::core) from the directory <dir> (relative
# to the calling CMakeLists.txt), which holds the program's own modules:
#   Cfg.h, Cfg.cpp     its module ids, its name (at most 9 characters: the log's file names are
#                      formed from it) and the end of its one-line description;
#   <name>.h, <name>.cpp   its main module, with the periodic procedure that it hands to Mot.Exec;
#   main.cpp           its entry point.
# The framework's modules that include Cfg (Log, Tovrel, Mot, Config, Stats) are compiled with
# them, against that Cfg. All but main.cpp make the static library <name><variant>_modules, and
# the program is the executable <name><variant>, whose file is named <name>.
#
#   RUN_MS   the program's run time in milliseconds: default TOVREL_RUN_MS when it is set (a cache
#            variable of this project, or -DTOVREL_RUN_MS=... on the command line), else 3600000
#   VARIANT  a copy of the program beside the one as shipped (e.g. with another run time): it
#            lands in the folder <variant> of the runtime output directory
#
# The same file builds the programs of this tree and is installed with the framework, where
# TovrelConfig.cmake includes it.
function(tovrel_program name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "RUN_MS;VARIANT" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tovrel_program: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT DEFINED arg_RUN_MS)
    if(DEFINED TOVREL_RUN_MS)
      set(arg_RUN_MS ${TOVREL_RUN_MS})
    else()
      set(arg_RUN_MS 3600000)
    endif()
  endif()
  if(NOT arg_RUN_MS MATCHES "^[0-9]+$")
    message(FATAL_ERROR "tovrel_program: the run time of ${name} is not a number of "
      "milliseconds: ${arg_RUN_MS}")
  endif()
  cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
    OUTPUT_VARIABLE d)
  foreach(f Cfg.h Cfg.cpp ${name}.cpp main.cpp)
    if(NOT EXISTS ${d}/${f})
      message(FATAL_ERROR "tovrel_program: ${name} has no ${f} in ${d}")
    endif()
  endforeach()
  # Where the framework keeps these sources: its source tree, or the installed package.
  get_target_property(shared Tovrel::core TOVREL_PROGRAM_SOURCES)

  set(lib ${name}${arg_VARIANT}_modules)
  add_library(${lib} STATIC ${shared} ${d}/Cfg.cpp ${d}/${name}.cpp)
  target_include_directories(${lib} PUBLIC ${d})
  target_link_libraries(${lib} PUBLIC Tovrel::core)
  target_compile_definitions(${lib} PRIVATE TOVREL_RUN_MS=${arg_RUN_MS})
  add_executable(${name}${arg_VARIANT} ${d}/main.cpp)
  target_link_libraries(${name}${arg_VARIANT} PRIVATE ${lib})
  if(NOT "${arg_VARIANT}" STREQUAL "")
    if(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
      set(out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${arg_VARIANT})
    else()
      set(out ${CMAKE_CURRENT_BINARY_DIR}/${arg_VARIANT})
    endif()
    set_target_properties(${name}${arg_VARIANT} PROPERTIES OUTPUT_NAME ${name}
      RUNTIME_OUTPUT_DIRECTORY ${out})
  endif()
endfunction()
