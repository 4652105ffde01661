// A compiled resource section, as a process reads it from another program's file: the image
// (input starting "PLRS") or a whole ELF file that holds it in its resource section (input
// starting with the ELF magic; written to a temporary file, as only files are read). Every
// resource is read the way its reader reads it: string table blocks, message tables (and each
// message formatted with inserts), type libraries, dialog and menu templates.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/temp_root.h"
#include "platform/core/errors.h"
#include "platform/resources/elf_section.h"
#include "platform/resources/image.h"
#include "platform/resources/resources.h"
#include "platform/resources/templates.h"
#include "platform/resources/typedesc.h"

namespace {

std::string gElfPath;

std::uint32_t Read32(const BYTE* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Insert arguments for any insert a message may hold: each a text that reads the same as a
// wide or an 8-bit string.
const char16_t kArgumentText[] = u"a";
DWORD_PTR gArguments[99];

void FormatMessageText(const std::u16string& text, DWORD id) {
  WCHAR* out = nullptr;
  const DWORD width = id & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  if (FormatMessageW(
          FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER | width,
          text.c_str(), 0, 0, reinterpret_cast<LPWSTR>(&out), 0, reinterpret_cast<va_list*>(gArguments)) != 0)
    LocalFree(out);
}

void ReadMessages(const res::Resource& r) {
  if (r.size < 4) return;
  const std::uint32_t blocks = Read32(r.data);
  for (std::uint32_t b = 0; b < blocks && b < 16 && 4 + 12 * (b + 1) <= r.size; ++b) {
    const std::uint32_t low = Read32(r.data + 4 + 12 * b), high = Read32(r.data + 8 + 12 * b);
    // The ids just outside the block, and the first few of it.
    for (std::uint64_t id = low == 0 ? 0 : low - 1; id <= std::uint64_t{high} + 1 && id <= std::uint64_t{low} + 16;
         ++id) {
      std::u16string text;
      if (res::TableMessage(r.data, r.size, static_cast<DWORD>(id), &text) == ERROR_SUCCESS)
        FormatMessageText(text, static_cast<DWORD>(id));
    }
  }
}

void ReadResource(const res::Resource& r) {
  const std::string_view text(reinterpret_cast<const char*>(r.data), r.size);
  std::string error;
  if (r.type.text == res::kTypeTypeLib) {
    tlb::Library lib;
    if (tlb::ParseLibraryText(text, &lib, &error))
      for (const auto& type : lib.types)
        for (const auto& field : type.fields) tlb::SizeOf(lib, field.type);
    return;
  }
  if (!r.type.text.empty()) return;
  switch (r.type.id) {
    case res::kTypeString:
      for (UINT i = 0; i < 16; ++i) {
        std::u16string_view string;
        if (res::BlockString(r.data, r.size, i, &string) &&
            string.data() + string.size() > reinterpret_cast<const char16_t*>(r.data + r.size))
          std::abort();  // a string past its block's end
      }
      break;
    case res::kTypeMessageTable: ReadMessages(r); break;
    case res::kTypeDialog: {
      res::DialogTemplate dialog;
      res::ParseDialogText(text, &dialog, &error);
      break;
    }
    case res::kTypeMenu: {
      res::MenuTemplate menu;
      res::ParseMenuText(text, &menu, &error);
      break;
    }
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTempRoot();
  gElfPath = fuzz::TempRootPath() + "/module";
  for (auto& argument : gArguments) argument = reinterpret_cast<DWORD_PTR>(kArgumentText);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<BYTE> section;
  if (size >= 4 && std::memcmp(data,
                               "\x7f"
                               "ELF",
                               4) == 0) {
    const int fd = open(gElfPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (!written) std::abort();
    if (res::ReadElfSection(gElfPath, res::kResourceSection, &section) != ERROR_SUCCESS) return 0;
    data = section.data();
    size = section.size();
  }
  const std::unique_ptr<res::Image> image = res::Image::Parse(data, size);
  if (!image) return 0;
  for (const res::Resource& r : image->resources()) {
    image->Find(r.type, r.name, r.language);
    ReadResource(r);
  }
  return 0;
}
