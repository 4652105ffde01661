/*
 * Finds one named section of a 64-bit little-endian ELF file by reading the file header, then the
 * whole section header table, then the section-name string table, and copies the matching
 * section's bytes out. Each offset and size taken from the file is checked against the file length
 * or by the count actually read, so a truncated or damaged file gives the bad-format code rather
 * than a short result.
 */
#include "platform/resources/elf_section.h"

#include <elf.h>

#include <cstring>
#include <fstream>

#include "platform/core/errors.h"

namespace res {
namespace {

inline constexpr LONG kBadExeFormat = 193;  // ERROR_BAD_EXE_FORMAT

bool ReadAt(std::ifstream& file, std::uint64_t offset, void* buffer, std::size_t size) {
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
  // A short read, including one that starts past the end of the file, shows as a count below
  // `size`, which every caller turns into the bad-format code.
  return static_cast<std::size_t>(file.gcount()) == size;
}

}  // namespace

LONG ReadElfSection(const std::string& path, std::string_view name, std::vector<BYTE>* out) {
  out->clear();
  std::ifstream file(path, std::ios::binary);
  if (!file) return ERROR_FILE_NOT_FOUND;
  file.seekg(0, std::ios::end);
  const auto fileSize = static_cast<std::uint64_t>(file.tellg());
  Elf64_Ehdr header;
  if (!ReadAt(file, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum)
    return kBadExeFormat;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!ReadAt(file, header.e_shoff, sections.data(), sizeof(Elf64_Shdr) * sections.size())) return kBadExeFormat;
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_offset > fileSize || names.sh_size > fileSize - names.sh_offset) return kBadExeFormat;
  std::string table(names.sh_size, '\0');
  if (!ReadAt(file, names.sh_offset, table.data(), table.size())) return kBadExeFormat;
  for (const auto& s : sections) {
    if (s.sh_name >= table.size() || std::string_view(table.c_str() + s.sh_name) != name) continue;
    // A NOBITS section occupies no bytes in the file, so its offset and size cannot be read as
    // data.
    if (s.sh_type == SHT_NOBITS || s.sh_offset > fileSize || s.sh_size > fileSize - s.sh_offset) return kBadExeFormat;
    out->resize(s.sh_size);
    return ReadAt(file, s.sh_offset, out->data(), out->size()) ? ERROR_SUCCESS : kBadExeFormat;
  }
  // No section of that name: success, with *out left empty by the clear at the start.
  return ERROR_SUCCESS;
}

}  // namespace res
