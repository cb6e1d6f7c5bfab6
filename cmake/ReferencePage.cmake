# The API reference page that the admin listener serves at /docs: docs/openapi.yaml built into one
# self-contained HTML page by the OpenAPI tools pinned in tools/openapi, at build time, so the page
# always matches the document. It needs Node 18.17 or later and those tools installed (`npm ci`
# in tools/openapi); without them the build says why in one line, goes on, and /docs answers 404.
#
#   api_reference_page(<target> <source>)
#       Builds the page when the tools are there and hands its path to <source> (a file of
#       <target>, in the current folder) as API_REFERENCE_PAGE_FILE.

function(api_reference_page target source)
  set(tools ${PROJECT_SOURCE_DIR}/tools/openapi)
  find_program(API_NODE node)
  set(node_version none)
  if(API_NODE)
    execute_process(COMMAND ${API_NODE} --version OUTPUT_VARIABLE node_version
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REGEX REPLACE "^v" "" node_version "${node_version}")
  endif()
  if(NOT API_NODE OR node_version VERSION_LESS 18.17)
    message(STATUS "API reference page (/docs): not built; it needs Node 18.17 or later "
                   "(found: ${node_version}), then a new configure")
    return()
  endif()
  if(NOT EXISTS ${tools}/node_modules/@redocly/cli/bin/cli.js)
    message(STATUS "API reference page (/docs): not built; it needs `npm ci` in "
                   "tools/openapi, then a new configure")
    return()
  endif()
  set(page ${CMAKE_CURRENT_BINARY_DIR}/reference_page.html)
  set(script ${PROJECT_SOURCE_DIR}/cmake/BuildReferencePage.cmake)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DNODE=${API_NODE} -DTOOLS=${tools}
            -DDOCUMENT=${PROJECT_SOURCE_DIR}/docs/openapi.yaml -DOUTPUT=${page} -P ${script}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/openapi.yaml ${tools}/redocly.yaml
            ${tools}/reference-page.hbs ${tools}/build-page.mjs
            ${tools}/node_modules/.package-lock.json ${script}
    COMMENT "Building the API reference page from docs/openapi.yaml"
    VERBATIM)
  target_sources(${target} PRIVATE ${page})
  set_source_files_properties(${source} PROPERTIES
    OBJECT_DEPENDS ${page}
    COMPILE_DEFINITIONS "API_REFERENCE_PAGE_FILE=\"${page}\"")
endfunction()
