# The module's build recipe, one for every build of it: the shipped module, the
# test builds that log into the build tree or give up on a stalled back end
# sooner, and the Windows DLL. A module compiles every layer's sources itself,
# with its own settings, so a setting reaches each source that reads it.

# Each layer the module is made of names its sources (relative to its folder).
function(corvane_module_sources)
  foreach(source IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY CORVANE_MODULE_SOURCES
                 ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY CORVANE_MODULE_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# corvane_add_module(<target> LOG_DIR <folder> [OUTPUT_NAME <name>] [OUTPUT_DIR <folder>]
#                    [CONNECTED_TIMEOUT_MS <ms>] [SOCKET_STARTUP_FAILS])
#   LOG_DIR               folder of the two logs on Linux (Windows writes to c:\)
#   CONNECTED_TIMEOUT_MS  the back end's send and receive time-out, instead of the shipped one
#   SOCKET_STARTUP_FAILS  the socket library never starts (Windows): the DLL refuses to load
# Only the three entry points leave the module.
function(corvane_add_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SOCKET_STARTUP_FAILS"
                        "LOG_DIR;OUTPUT_NAME;OUTPUT_DIR;CONNECTED_TIMEOUT_MS" "")
  if(NOT arg_LOG_DIR)
    message(FATAL_ERROR "corvane_add_module(${target}): LOG_DIR is required")
  endif()
  if(NOT arg_OUTPUT_DIR)
    set(arg_OUTPUT_DIR ${CMAKE_BINARY_DIR}/bin)
  endif()
  get_property(sources GLOBAL PROPERTY CORVANE_MODULE_SOURCES)
  get_property(includes GLOBAL PROPERTY CORVANE_MODULE_INCLUDES)

  add_library(${target} SHARED ${sources})
  target_include_directories(${target} PRIVATE ${includes})
  target_link_libraries(${target} PRIVATE corvane_hostapi corvane_warnings)
  target_compile_definitions(${target} PRIVATE CORVANE_LOG_DIR="${arg_LOG_DIR}")
  if(arg_CONNECTED_TIMEOUT_MS)
    target_compile_definitions(${target} PRIVATE
      CORVANE_CONNECTED_TIMEOUT_MS=${arg_CONNECTED_TIMEOUT_MS})
  endif()
  if(arg_SOCKET_STARTUP_FAILS)
    target_compile_definitions(${target} PRIVATE CORVANE_FORCE_SOCKET_STARTUP_FAILURE)
  endif()
  if(arg_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${arg_OUTPUT_NAME})
  endif()
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIR}
    RUNTIME_OUTPUT_DIRECTORY ${arg_OUTPUT_DIR})

  set(exports ${PROJECT_SOURCE_DIR}/extension)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "")
    target_sources(${target} PRIVATE ${exports}/corvane.def)
    target_link_libraries(${target} PRIVATE wsock32)
    # Nothing but the system's own DLLs is needed where it runs.
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  else()
    set_target_properties(${target} PROPERTIES
      BUILD_RPATH "$ORIGIN"
      INSTALL_RPATH "$ORIGIN"
      LINK_DEPENDS ${exports}/exports.map)
    target_link_options(${target} PRIVATE -Wl,--version-script=${exports}/exports.map)
    # Sanitizer runtimes resolve only when the module is loaded.
    if(NOT CORVANE_SANITIZE)
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
  endif()
endfunction()
