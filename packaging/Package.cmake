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
# The packaging prefix is the configured one, so that the unit's ExecStart and the RUNPATH
# decision (none for /usr/lib/<triplet>) hold for the files in the package.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Installed with DESTDIR, so that the prefix install rules see is the packaging prefix and not
# the staging directory (plat.service names plat by it).
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

# Libraries the programs link come from dpkg-shlibdeps. libcurl (mail and the cluster database)
# and libidn2 (international mail domains) are loaded on first use, so dpkg-shlibdeps cannot see
# them. Qt's platform plugins (xcb,
# offscreen) come with libqt6gui6, which the window library links. The cluster database is
# etcd, usually on other machines; TLS to the mail server verifies against the system's CAs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libidn2-0")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "etcd-server")

set(PLAT_PACKAGE_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PLAT_PACKAGE_SCRIPTS}/postinst ${PLAT_PACKAGE_SCRIPTS}/prerm
    ${PLAT_PACKAGE_SCRIPTS}/postrm ${PLAT_PACKAGE_SCRIPTS}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

# The install tree checked against what the package should hold; it installs this tree below a
# temporary prefix, so it needs the programs built.
add_test(NAME package.install_tree
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/tests/install_tree_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                 ${CMAKE_INSTALL_LIBDIR} ${PLAT_LIBDIR_IS_SYSTEM})
