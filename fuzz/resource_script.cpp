// A resource file as the build reads it (strings, messages, type library, dialog, menu and
// icon blocks). What parses must compile into an image that reads back the same strings and
// messages.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/resources/image.h"
#include "platform/resources/script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  res::Script script;
  std::string error;
  if (!res::ParseScript(std::string_view(reinterpret_cast<const char*>(data), size), &script, &error)) return 0;
  script.iconFiles.clear();  // icon files are read by the build tool, not here
  std::vector<BYTE> bytes;
  if (!res::BuildImage(script, &bytes, &error)) return 0;
  const std::unique_ptr<res::Image> image = res::Image::Parse(bytes.data(), bytes.size());
  if (!image) std::abort();  // the compiler's own output must read

  for (const auto& [id, text] : script.strings) {
    const res::Resource* block = image->Find({res::kTypeString, {}}, {id / 16 + 1, {}}, 0);
    std::u16string_view read;
    const bool found = block != nullptr && res::BlockString(block->data, block->size, id & 15, &read);
    // An empty string is stored as none.
    if (found != !text.empty() || (found && read != text)) std::abort();
  }
  if (!script.messages.empty()) {
    const res::Resource* table = image->Find({res::kTypeMessageTable, {}}, {1, {}}, 0);
    if (table == nullptr) std::abort();
    for (const auto& [id, text] : script.messages) {
      std::u16string read;
      if (res::TableMessage(table->data, table->size, id, &read) != ERROR_SUCCESS) std::abort();
      // A message ends at its first terminator.
      if (read != ToUtf16(text.substr(0, text.find('\0')))) std::abort();
    }
  }
  return 0;
}
