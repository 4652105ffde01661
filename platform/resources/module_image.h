// The resource image behind a module handle; shared by the resource functions of this room and
// the type library loader.
#pragma once

#include "platform/core/module.h"
#include "platform/resources/image.h"

namespace res {

// The parsed resources of `module` (nullptr: the executable): of a module loaded here, or read
// once from the file of any other module the process knows. Returns nullptr and stores an
// error number in *error when the module is unknown (ERROR_MOD_NOT_FOUND), its file cannot be
// read or is damaged (ERROR_BAD_EXE_FORMAT), or it has no resources
// (ERROR_RESOURCE_DATA_NOT_FOUND). The image lives as long as the module.
const Image* ModuleImage(HMODULE module, LONG* error);

}  // namespace res
