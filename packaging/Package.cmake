# The Debian package of the system: the three programs, their administration tools, libplat and
# the window library, plat.service and the sample events file; everything the install rules
# install, and nothing else (the storage product's stand-ins have no install rules).
# scripts/package builds it from a Release tree configured with CMAKE_INSTALL_PREFIX=/usr.
include_guard(GLOBAL)

set(PLAT_PACKAGE_CONTACT "Storage companions maintainers <maintainers@example.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PLAT_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PLAT_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "e-mail alerts, registry cleanup and migration monitor for a storage server")
# The long description, below the summary; cpack indents it and turns empty lines into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Three companion programs of a storage server and the platform layer they
run on:

  * Postwarden, an e-mail alert server reached over COM, with notifyctl to
    administer it;
  * Hivekeep, a service that removes the leftover device entries of vanished
    virtual disks and keeps a compacted copy of the System hive;
  * Shiftwatch, a dialog with a tray icon that drives and watches a data
    migration.

The platform layer (libplat, with the window library platwin) keeps its
registry, event log and services below /var/lib/plat for root. The plat
command administers them; plat.service runs plat boot at the machine's start
and plat shutdown at its stop.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The packaging prefix is the configured one, so that the unit's ExecStart and the libdir
# (/usr/lib/<triplet>, below which the private library directory lies) hold for the files in
# the package.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Installed with DESTDIR, so that the prefix install rules see is the packaging prefix and not
# the staging directory (plat.service names plat by it).
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

# Libraries the programs link come from dpkg-shlibdeps. libcurl (mail and the cluster database),
# libidn2 (international mail domains), libsodium (data protection, mail) and libcap
# (privileges) are loaded on first use, so dpkg-shlibdeps cannot see them. Qt's platform plugins (xcb,
# offscreen) come with libqt6gui6, which the window library links. The cluster database is
# etcd, usually on other machines; TLS to the mail server verifies against the system's CAs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libidn2-0, libsodium23, libcap2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "etcd-server")

set(PLAT_PACKAGE_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PLAT_PACKAGE_SCRIPTS}/postinst ${PLAT_PACKAGE_SCRIPTS}/prerm
    ${PLAT_PACKAGE_SCRIPTS}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The documents every install holds: the licence, the changelog (its first entry names this
# version, so a new version needs its entry) and a manual page for each command in the bindir.
# The changelog and the pages are compressed at build time as the distribution ships them;
# gzip -n leaves out name and time, so the same sources give the same bytes.
file(STRINGS ${PLAT_PACKAGE_SCRIPTS}/changelog latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^${PLAT_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the first entry is not version ${PROJECT_VERSION}")
endif()
set(PLAT_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PLAT_PACKAGE_NAME})
install(FILES ${PLAT_PACKAGE_SCRIPTS}/copyright DESTINATION ${PLAT_INSTALL_DOCDIR})
set(manual_pages Hivekeep.1 Postwarden.1 Shiftwatch.1 notifyctl.1 plat.1 plat-win.1)
set(compressed)
foreach(source debian/changelog ${manual_pages})
  cmake_path(GET source FILENAME name)
  set(output ${PROJECT_BINARY_DIR}/packaging/${name}.gz)
  if(source MATCHES "^debian/")
    set(input ${CMAKE_CURRENT_LIST_DIR}/${source})
    install(FILES ${output} DESTINATION ${PLAT_INSTALL_DOCDIR})
  else()
    set(input ${CMAKE_CURRENT_LIST_DIR}/man/${source})
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  add_custom_command(OUTPUT ${output} COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh ${input} ${output}
                     DEPENDS ${input} VERBATIM)
  list(APPEND compressed ${output})
endforeach()
add_custom_target(plat_documents ALL DEPENDS ${compressed})
add_dependencies(plat_packaged plat_documents)

include(CPack)

# The install tree checked against what the package should hold; it installs this tree below a
# temporary prefix, so it needs the programs built.
add_test(NAME package.install_tree
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/tests/install_tree_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                 ${PLAT_INSTALL_PRIVATEDIR} ${CMAKE_INSTALL_MANDIR} ${PLAT_INSTALL_DOCDIR})
