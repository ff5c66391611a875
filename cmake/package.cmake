# The Debian package an administrator installs: "cpack -G DEB" in the build folder (or
# "cmake --build build --target package-deb") makes tovu-portforward_VERSION_ARCH.deb with the
# libraries, headers, pkg-config and CMake files, the programs, the keep unit, the sample
# database (installed into /var/lib/portforward by the package's postinst only where none is)
# and the defaults file where the library reads it, /etc.defaults/tovuinfo.conf, as a conffile.

# Only the package puts a file outside its prefix: a plain "cmake --install" leaves /etc.defaults
# alone.
install(FILES data/tovuinfo.conf DESTINATION /etc.defaults COMPONENT appliance EXCLUDE_FROM_ALL)

set(TOVU_DEB_PREFIX /usr)
set(TOVU_DEB_BINDIR ${TOVU_DEB_PREFIX}/${CMAKE_INSTALL_BINDIR})
set(TOVU_DEB_DATADIR ${TOVU_DEB_PREFIX}/${CMAKE_INSTALL_DATADIR}/tovu-portforward)
set(TOVU_DEB_CONTROL ${PROJECT_BINARY_DIR}/deb-control)
foreach(script postinst prerm postrm)
  configure_file(cmake/deb/${script}.in ${TOVU_DEB_CONTROL}/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
foreach(file conffiles triggers)
  configure_file(cmake/deb/${file} ${TOVU_DEB_CONTROL}/${file} COPYONLY)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovu-portforward)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tovu-portforward maintainers <portforward@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "port forwarding on the home router, by its web pages or UPnP IGD, NAT-PMP, PCP")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "The tovu-portforward library (a C interface) opens ports on the home router in front of a network\n"
  "storage appliance: through the router's own web pages, driven by a database of router models,\n"
  "or by the standard port-mapping protocols. pfctl is its command line; pf-apply and\n"
  "pf-storepass serve the appliance's own scripts; the keep service renews the mappings.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${TOVU_DEB_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries' own dependencies found by dpkg-shlibdeps; the programs the library starts by path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "curl, wget")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "php-cli")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TOVU_DEB_CONTROL}/postinst ${TOVU_DEB_CONTROL}/prerm
  ${TOVU_DEB_CONTROL}/postrm ${TOVU_DEB_CONTROL}/conffiles ${TOVU_DEB_CONTROL}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# One package of everything, the defaults file's component included.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified appliance)
include(CPack)
add_custom_target(package-deb
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Packing the Debian package"
  VERBATIM)
add_dependencies(package-deb tovuportforward tovucore tovunetsdk pfctl pf-apply pf-storepass tovu_routerdb)
