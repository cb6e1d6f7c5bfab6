# cmake -DNODE=<node> -DTOOLS=<tools/openapi> -DDOCUMENT=<openapi.yaml> -DOUTPUT=<page.html>
#       -P BuildReferencePage.cmake
# Builds the reference page with everything inside it (tools/openapi/build-page.mjs) in
# tools/openapi/reference-page.hbs, whose policy stops the browser from fetching anything else.
# Quiet unless it fails. No update check and no usage report: nothing leaves this machine.
execute_process(
  COMMAND ${NODE} ${TOOLS}/build-page.mjs ${DOCUMENT} ${OUTPUT}.part
  WORKING_DIRECTORY ${TOOLS}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE said
  ERROR_VARIABLE said)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Building the API reference page failed (${status}):\n${said}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
