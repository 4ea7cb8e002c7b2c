# The Debian package of the statistics collector (tools/package collector):
# what collector/CMakeLists.txt installs as the component "collector".
# Its library dependencies come from dpkg-shlibdeps.
set(UNINST_PACKAGE_MAINTAINER "uninst maintainers <maintainers@users.noreply.c-seed-0cf3a058.example>"
    CACHE STRING "The Maintainer field of the collector's Debian package")

# The changelog that Debian asks of a native package, compressed as it asks
# (-9, no name or time); dated by SOURCE_DATE_EPOCH when that is set.
set(package_folder ${CMAKE_BINARY_DIR}/package)
string(TIMESTAMP package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/collector/package/changelog.in ${package_folder}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${package_folder}/changelog
                OUTPUT_FILE ${package_folder}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${package_folder}/changelog.gz DESTINATION share/doc/uninst-collector COMPONENT collector)

# cpack packages what the build made, without building everything first:
# tools/package builds the collector alone, and the package test runs cpack
# on a build that is already made.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME uninst-collector)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};collector;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT ${UNINST_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${UNINST_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the service's user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "statistics server for the uninst uninstaller")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "uninst-collector receives the event reports, device reports and download
batches that games' uninstallers and launchers send, answers their
questionnaire requests, stores everything in SQLite or PostgreSQL and shows
what arrived on a page of its own. The package runs it as the systemd
service uninst-collector, which is not enabled until the publisher has
edited /etc/uninst-collector/collector.conf.")
set(package_files ${PROJECT_SOURCE_DIR}/collector/package)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${package_files}/conffiles ${package_files}/postinst ${package_files}/prerm
    ${package_files}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
