# How the project's targets are declared: each library and test gets the project's include root
# and warnings on its own target, not through directory-wide settings.
#
#   api_library(<name> <sources>...)
#       A static library whose users see the project root, so includes read
#       "internal/json/reader.h".
#   api_unit_test(<name> SOURCES <files>... LIBS <libraries>... [LABELS <labels>...])
#       A GoogleTest binary registered with CTest; nothing when API_TESTS is off.

add_library(api_warnings INTERFACE)
target_compile_options(api_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  $<$<BOOL:${API_WERROR}>:-Werror>
  # GCC 12 reports impossible overlaps inside std::string's own copies under optimisation and the
  # sanitizers (GCC bug 105329); later versions do not.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>
  # g++ notes on every Boost.Asio handler that it cannot model atomic_thread_fence.
  $<$<BOOL:${API_TSAN}>:-Wno-tsan>)

# For executables and libraries declared outside api_library (tools, tests, benchmarks).
function(api_target_defaults target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE api_warnings)
endfunction()

function(api_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE api_warnings)
endfunction()

function(api_unit_test name)
  if(NOT API_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS;LABELS")
  add_executable(${name} ${arg_SOURCES})
  api_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest_main)
  if(arg_LABELS)
    gtest_discover_tests(${name} PROPERTIES LABELS "${arg_LABELS}")
  else()
    gtest_discover_tests(${name})
  endif()
endfunction()
