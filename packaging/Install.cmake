# plat_install_program(<target> [DESTINATION <dir relative to the prefix>])
#
# Installs a program of the system (default destination: the bindir) so that it finds libplat
# in the install libdir wherever the tree is installed: when the libdir is one the loader
# searches anyway (/usr/lib/<triplet> in a package), the program carries no search path at
# all; otherwise it carries a RUNPATH relative to itself ($ORIGIN/../lib for bin/), which holds
# under any `cmake --install --prefix`. The build tree's RUNPATH never reaches the install.
# Every installed target is also a dependency of `plat_packaged`, the target that builds just
# what the package holds.
include_guard(GLOBAL)
include(GNUInstallDirs)

add_custom_target(plat_packaged)

# True when the loader finds libraries in the install libdir without being told: the libdir is
# one of the compiler's own library directories (those LIBRARY_PATH adds do not count).
set(PLAT_LIBDIR_IS_SYSTEM OFF)
set(system_libdirs ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
if(DEFINED ENV{LIBRARY_PATH})
  string(REPLACE ":" ";" library_path "$ENV{LIBRARY_PATH}")
  foreach(dir IN LISTS library_path)
    list(REMOVE_ITEM system_libdirs ${dir})
  endforeach()
endif()
if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST system_libdirs)
  set(PLAT_LIBDIR_IS_SYSTEM ON)
endif()

# The package's name, and the directory of its own for programs that keep files beside them.
set(PLAT_PACKAGE_NAME storage-companions)
set(PLAT_INSTALL_PROGRAMDIR ${CMAKE_INSTALL_LIBEXECDIR}/${PLAT_PACKAGE_NAME})

# Sets the INSTALL_RPATH of `target`, installed into `destination`, that reaches the libdir.
function(plat_set_install_rpath target destination)
  if(PLAT_LIBDIR_IS_SYSTEM)
    set(rpath "")
  else()
    cmake_path(ABSOLUTE_PATH destination BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX})
    file(RELATIVE_PATH relative ${destination} ${CMAKE_INSTALL_FULL_LIBDIR})
    set(rpath "$ORIGIN")
    if(relative)
      set(rpath "$ORIGIN/${relative}")
    endif()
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

# plat_install_library(<target>): a shared library of the system into the libdir, 0644 like
# every shared library of the distribution (it is mapped, never run).
function(plat_install_library target)
  plat_set_install_rpath(${target} ${CMAKE_INSTALL_LIBDIR})
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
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
