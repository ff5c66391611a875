# Run at install time (install(CODE) includes it with TOVU_TEMPLATE, TOVU_NAME, TOVU_DESTINATION
# and TOVU_WORK set): writes a file that names the prefix installed to, which
# "cmake --install --prefix" and cpack may change after configuring. Each install writes it in a
# folder of its own, so two installs at once (cpack beside a plain install to another prefix)
# never take each other's file.

# What the files may name: the pfctl the keep unit runs, and for callers linked through
# pkg-config a run path to a prefix the dynamic linker does not search on its own.
if(IS_ABSOLUTE "${TOVU_BINDIR}")
  set(TOVU_PFCTL "${TOVU_BINDIR}/pfctl")
else()
  set(TOVU_PFCTL "${CMAKE_INSTALL_PREFIX}/${TOVU_BINDIR}/pfctl")
endif()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/")
  set(TOVU_PC_RUNPATH "")
else()
  set(TOVU_PC_RUNPATH "-Wl,-rpath,\${libdir} ")
endif()

string(MD5 tovu_for "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
string(RANDOM LENGTH 8 tovu_nonce)
set(tovu_tmp "${TOVU_WORK}/${TOVU_NAME}-${tovu_for}-${tovu_nonce}")
configure_file("${TOVU_TEMPLATE}" "${tovu_tmp}/${TOVU_NAME}" @ONLY)
file(INSTALL "${tovu_tmp}/${TOVU_NAME}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${TOVU_DESTINATION}")
file(REMOVE_RECURSE "${tovu_tmp}")
