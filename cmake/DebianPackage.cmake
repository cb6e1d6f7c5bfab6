# The Debian package, imobiliaria-api_<version>_<arch>.deb, made by cpack from a build configured
# with -DAPI_DEB=ON -DCMAKE_INSTALL_PREFIX=/usr (scripts/package.sh does both):
#   /usr/bin/imobiliaria-api, stripped (the line tables go to the -dbgsym package beside it)
#   /usr/share/imobiliaria-api/{schema.sql,env.example}
#   /etc/imobiliaria-api/.env, a conffile; the maintainer scripts give it to the service's user
#     with mode 0600 through dpkg-statoverride
#   /lib/systemd/system/imobiliaria-api.service, enabled by the maintainer scripts (deploy/debian)
#   the man page, the copyright file, the changelog and lintian's overrides
# Its dependencies are read from the binary's shared libraries by dpkg-shlibdeps.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "API_DEB packages for /usr: configure with -DCMAKE_INSTALL_PREFIX=/usr")
endif()

set(API_DEB_NAME imobiliaria-api)
set(API_DEB_MAINTAINER "Imobiliaria API developers <dev@imobiliaria-api.invalid>")
set(API_DEB_SOURCE ${CMAKE_SOURCE_DIR}/deploy/debian)
set(API_DEB_STAGE ${CMAKE_BINARY_DIR}/debian)
set(API_DEB_DOC share/doc/${API_DEB_NAME})

# The unit, for the binary in /usr/bin.
set(API_BINDIR /usr/bin)
set(API_SHAREDIR /usr/share/imobiliaria-api)
configure_file(${CMAKE_SOURCE_DIR}/deploy/imobiliaria-api.service.in
               ${API_DEB_STAGE}/imobiliaria-api.service @ONLY)
install(FILES ${API_DEB_STAGE}/imobiliaria-api.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/env.example DESTINATION /etc/imobiliaria-api
        RENAME .env PERMISSIONS OWNER_READ OWNER_WRITE)

# Documentation, compressed the way Debian wants it (gzip -9n: no name, no time stamp). The
# changelog's date is the project's last commit's, so that rebuilding the same tree gives the
# same package.
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%cD
                OUTPUT_VARIABLE API_DEB_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE git_status ERROR_QUIET)
if(NOT git_status EQUAL 0 OR API_DEB_DATE STREQUAL "")
  string(TIMESTAMP API_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file(${API_DEB_SOURCE}/changelog.in ${API_DEB_STAGE}/changelog @ONLY)
find_program(API_GZIP gzip REQUIRED)
foreach(pair "changelog;${API_DEB_STAGE}/changelog"
             "imobiliaria-api.1;${CMAKE_SOURCE_DIR}/deploy/imobiliaria-api.1")
  list(GET pair 0 name)
  list(GET pair 1 source)
  add_custom_command(OUTPUT ${API_DEB_STAGE}/${name}.gz
                     COMMAND ${API_GZIP} -9nc ${source} > ${API_DEB_STAGE}/${name}.gz
                     DEPENDS ${source} VERBATIM)
  list(APPEND API_DEB_GZIPPED ${API_DEB_STAGE}/${name}.gz)
endforeach()
add_custom_target(api_deb_docs ALL DEPENDS ${API_DEB_GZIPPED})
install(FILES ${API_DEB_STAGE}/changelog.gz ${API_DEB_SOURCE}/copyright DESTINATION ${API_DEB_DOC})
install(FILES ${API_DEB_STAGE}/imobiliaria-api.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# lintian's warnings that the package means, each with its reason (docs/OPERATING.md too).
install(FILES ${API_DEB_SOURCE}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${API_DEB_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${API_DEB_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# /etc and /lib are outside the prefix: install into the staging root as a whole.
set(CPACK_SET_DESTDIR ON)
# Not stripped at install: CPack strips the binary itself once it has copied its debug
# information into the -dbgsym package.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PACKAGE_CONTACT "${API_DEB_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${API_DEB_SOURCE}/conffiles ${API_DEB_SOURCE}/postinst ${API_DEB_SOURCE}/prerm
    ${API_DEB_SOURCE}/postrm)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "HTTP and JSON back-end of a construction and real-estate office")
# The synopsis is the summary; the description below it is the extended one.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "An HTTP/1.1 server that keeps condominiums, clients, employees and
properties in PostgreSQL, and checks logins. The package runs it as a
systemd service under its own system user; its settings are in
/etc/imobiliaria-api/.env.")
include(CPack)
