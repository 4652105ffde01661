# plat_install_program(<target> [DESTINATION <dir relative to the prefix>])
#
# Installs a program of the system (default destination: the bindir) so that it finds libplat
# in the system's private library directory, <libdir>/storage-companions, wherever the tree is
# installed: the loader never searches that directory by itself, so every program carries a
# RUNPATH relative to itself ($ORIGIN/../lib/<triplet>/storage-companions for bin/ in a
# package), which holds under any `cmake --install --prefix`. The build tree's RUNPATH never
# reaches the install. Every installed target is also a dependency of `plat_packaged`, the
# target that builds just what the package holds.
include_guard(GLOBAL)
include(GNUInstallDirs)

add_custom_target(plat_packaged)

# The package's name; the directory of its own for programs that keep files beside them; and
# its private library directory, which holds libplat, the window library and the service
# supervisor. They are the system's own, not libraries for other packages to link, so they
# stay out of the loader's search path and carry no versioned names.
set(PLAT_PACKAGE_NAME storage-companions)
set(PLAT_INSTALL_PROGRAMDIR ${CMAKE_INSTALL_LIBEXECDIR}/${PLAT_PACKAGE_NAME})
set(PLAT_INSTALL_PRIVATEDIR ${CMAKE_INSTALL_LIBDIR}/${PLAT_PACKAGE_NAME})

# Sets the INSTALL_RPATH of `target`, installed into `destination`, that reaches the private
# library directory.
function(plat_set_install_rpath target destination)
  cmake_path(ABSOLUTE_PATH destination BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX})
  cmake_path(ABSOLUTE_PATH PLAT_INSTALL_PRIVATEDIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX} OUTPUT_VARIABLE private)
  file(RELATIVE_PATH relative ${destination} ${private})
  set(rpath "$ORIGIN")
  if(relative)
    set(rpath "$ORIGIN/${relative}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
endfunction()

function(plat_install_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION" "")
  if(NOT arg_DESTINATION)
    set(arg_DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  plat_set_install_rpath(${target} ${arg_DESTINATION})
  install(TARGETS ${target} RUNTIME DESTINATION ${arg_DESTINATION})
  add_dependencies(plat_packaged ${target})
endfunction()

# plat_install_library(<target>): a shared library of the system into the private library
# directory, 0644 like every shared library of the distribution (it is mapped, never run).
function(plat_install_library target)
  plat_set_install_rpath(${target} ${PLAT_INSTALL_PRIVATEDIR})
  install(TARGETS ${target} LIBRARY DESTINATION ${PLAT_INSTALL_PRIVATEDIR}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  add_dependencies(plat_packaged ${target})
endfunction()

# plat_install_link(<link> <target>): a symbolic link at <link> to <target>, both relative to the
# prefix; the link itself is relative, so it holds under any prefix and DESTDIR.
function(plat_install_link link target)
  cmake_path(ABSOLUTE_PATH link BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX})
  cmake_path(ABSOLUTE_PATH target BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX})
  cmake_path(GET link PARENT_PATH directory)
  file(RELATIVE_PATH value ${directory} ${target})
  file(RELATIVE_PATH link ${CMAKE_INSTALL_PREFIX} ${link})
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${link}\")
    message(STATUS \"Installing: \${link} -> ${value}\")
    cmake_path(GET link PARENT_PATH directory)
    file(MAKE_DIRECTORY \"\${directory}\")
    file(CREATE_LINK \"${value}\" \"\${link}\" SYMBOLIC)
  ")
endfunction()
