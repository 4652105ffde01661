# plat_install_program(<target> [DESTINATION <dir relative to the prefix>])
#
# Installs a program of the system (default destination: the bindir) so that it finds libplat
# in the system's private library directory, <libdir>/storage-companions, wherever the tree is
# installed: the loader never searches that directory by itself, so every program carries a
# RUNPATH relative to itself ($ORIGIN/../lib/<triplet>/storage-companions for bin/ in a
# package), which holds under any `cmake --install --prefix`. The build tree's RUNPATH never
# reaches the install. Every installed target is also a dependency of `plat_packaged`, the
# target that builds just what the package holds.
#
# The targets are installed as files, and the install step sets that RUNPATH with patchelf
# (after stripping, when the install strips). Installed with install(TARGETS), CMake would
# rewrite the RUNPATH in place, and to make room for that it pads the build tree's RUNPATH with
# ':'; every ':' adds an empty entry, which the loader reads as the current directory, so a
# library planted in a program's working directory would be loaded. (Relinking at install
# instead is not available with Ninja.) As files, the targets keep in the build tree just the
# entries they need.
include_guard(GLOBAL)
include(GNUInstallDirs)

find_program(PLAT_PATCHELF patchelf REQUIRED)

add_custom_target(plat_packaged)

# The package's name; the directory of its own for programs that keep files beside them; and
# its private library directory, which holds libplat, the window library and the service
# supervisor. They are the system's own, not libraries for other packages to link, so they
# stay out of the loader's search path and carry no versioned names.
set(PLAT_PACKAGE_NAME storage-companions)
set(PLAT_INSTALL_PROGRAMDIR ${CMAKE_INSTALL_LIBEXECDIR}/${PLAT_PACKAGE_NAME})
set(PLAT_INSTALL_PRIVATEDIR ${CMAKE_INSTALL_LIBDIR}/${PLAT_PACKAGE_NAME})

# Installs the file of `target` into `destination` with `permissions`: stripped when the install
# strips (cpack, `cmake --install --strip`), with the RUNPATH that reaches the private library
# directory from there.
function(plat_install_target target destination permissions)
  cmake_path(ABSOLUTE_PATH destination BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX})
  cmake_path(ABSOLUTE_PATH PLAT_INSTALL_PRIVATEDIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX} OUTPUT_VARIABLE private)
  file(RELATIVE_PATH relative ${destination} ${private})
  set(rpath "$ORIGIN")
  if(relative)
    set(rpath "$ORIGIN/${relative}")
  endif()
  file(RELATIVE_PATH destination ${CMAKE_INSTALL_PREFIX} ${destination})
  install(FILES $<TARGET_FILE:${target}> DESTINATION ${destination} PERMISSIONS ${permissions})
  install(CODE "
    set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\")
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${file}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()
    message(STATUS \"Setting runtime path: \${file}: ${rpath}\")
    execute_process(COMMAND \"${PLAT_PATCHELF}\" --set-rpath \"${rpath}\" \"\${file}\" COMMAND_ERROR_IS_FATAL ANY)
  ")
  add_dependencies(plat_packaged ${target})
endfunction()

function(plat_install_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION" "")
  if(NOT arg_DESTINATION)
    set(arg_DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  plat_install_target(${target} ${arg_DESTINATION}
                      "OWNER_READ;OWNER_WRITE;OWNER_EXECUTE;GROUP_READ;GROUP_EXECUTE;WORLD_READ;WORLD_EXECUTE")
endfunction()

# plat_install_library(<target>): a shared library of the system into the private library
# directory, 0644 like every shared library of the distribution (it is mapped, never run).
function(plat_install_library target)
  plat_install_target(${target} ${PLAT_INSTALL_PRIVATEDIR} "OWNER_READ;OWNER_WRITE;GROUP_READ;WORLD_READ")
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

# Every executable and shared object of the build tree: no empty or relative search path entry.
add_test(NAME build.search_paths COMMAND ${CMAKE_CURRENT_LIST_DIR}/tests/search_paths_test.sh ${PROJECT_BINARY_DIR})
