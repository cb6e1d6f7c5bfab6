# How the project's targets are declared: each library and test gets its include paths and
# warnings on its own target, not through directory-wide settings.
#
#   api_library(<name> <sources>...)
#       A static library for the folder it is declared in. Its users include its headers from the
#       project root, as "internal/json/reader.h".
#   api_header_library(<name>)
#       The same for a folder of headers only.
#   api_unit_test(<name> SOURCES <files>... LIBS <libraries>... [LABELS <labels>...])
#       A GoogleTest binary registered with CTest; nothing when API_TESTS is off.
#
# The libraries are layers, from low to high: common, record, models, metrics, loop, json, token,
# console, dotenv, pg, password, config, database, http, cors, auth, repository, controllers, router;
# then cmd/api. A library links only layers below its own (api_check_layers, at the end of this file,
# stops the configuration otherwise), PUBLIC when its headers include theirs. Only the fuzz
# harnesses see the whole project root: each library's folder is reached through a folder of its
# own in the build tree, <build>/include/<target>/, that holds one link named like the folder
# (internal/json -> <source>/internal/json). A target sees the folders of itself and of what it
# links, so including a header of a library it does not link fails to compile.

add_library(api_warnings INTERFACE)
target_compile_options(api_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  $<$<BOOL:${API_WERROR}>:-Werror>
  # GCC 12 reports impossible overlaps inside std::string's own copies under optimisation and the
  # sanitizers (GCC bug 105329); later versions do not.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>
  # g++ notes on every Boost.Asio handler that it cannot model atomic_thread_fence.
  $<$<BOOL:${API_TSAN}>:-Wno-tsan>)

# For executables and libraries declared outside api_library (tools, tests, benchmarks): the
# warnings. They see the headers of what they link.
function(api_target_defaults target)
  target_link_libraries(${target} PRIVATE api_warnings)
endfunction()

# The current source folder, seen by `target` and (by `scope`) its users as "<folder>/<header>".
function(api_expose target scope)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  if(NOT IS_SYMLINK ${root}/${folder})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()

function(api_library name)
  add_library(${name} STATIC ${ARGN})
  api_expose(${name} PUBLIC)
  target_link_libraries(${name} PRIVATE api_warnings)
endfunction()

function(api_header_library name)
  add_library(${name} INTERFACE)
  api_expose(${name} INTERFACE)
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

# The layers, low to high (cmd/api and the tests stand above them all). Once every folder is read,
# each layer's links are checked: a library that links a layer above its own (or one that is not
# a layer) stops the configuration.
set(API_LAYERS api_common api_record api_models api_metrics api_loop api_json api_token api_console
    api_dotenv api_pg api_password api_config api_database api_http api_cors api_auth api_repository
    api_controllers api_router)

function(api_check_layers)
  foreach(target IN LISTS API_LAYERS)
    list(FIND API_LAYERS ${target} own)
    get_target_property(type ${target} TYPE)
    set(linked "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(linked ${target} LINK_LIBRARIES)
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    foreach(library IN LISTS linked interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" library "${library}")
      if(NOT library MATCHES "^api_" OR library STREQUAL "api_warnings")
        continue()
      endif()
      list(FIND API_LAYERS ${library} index)
      if(index EQUAL -1 OR index GREATER_EQUAL own)
        list(JOIN API_LAYERS ", " order)
        message(FATAL_ERROR "${target} links ${library}, which is not a layer below its own "
                            "(the layers, low to high: ${order})")
      endif()
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL api_check_layers)
