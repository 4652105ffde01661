# plat_add_resources(<target> <resource file>)
#
# Compiles a program's resource file (strings, messages, type libraries, dialogs, menus, icons; format in
# platform/resources/script.h) with plat_rescomp and links the result into <target>, where
# LoadStringW, FormatMessageW, FindResourceW and LoadTypeLibEx find it, also from other
# processes that open the executable as a data file. One resource file per target.
include_guard(GLOBAL)

function(plat_add_resources target file)
  get_target_property(done ${target} PLAT_RESOURCES)
  if(done)
    message(FATAL_ERROR "plat_add_resources: ${target} already has resources (${done})")
  endif()
  get_filename_component(input ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND plat_rescomp ${input} ${output} ${output}.d
    DEPENDS plat_rescomp ${input}
    DEPFILE ${output}.d
    COMMENT "Compiling resources ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  set_target_properties(${target} PROPERTIES PLAT_RESOURCES ${input})
endfunction()
