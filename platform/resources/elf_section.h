// Reading one section of an ELF file from disk, without loading or running the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/types.h"

namespace res {

// The name of the section that holds a module's resource image.
inline constexpr std::string_view kResourceSection = ".plat_rsrc";

// Reads section `name` of the 64-bit little-endian ELF file at `path` into *out (empty when the
// file has no such section). Returns ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (missing or
// unreadable file) or ERROR_BAD_EXE_FORMAT (not such an ELF file, or a damaged one).
// Safe from any thread.
LONG ReadElfSection(const std::string& path, std::string_view name, std::vector<BYTE>* out);

}  // namespace res
