// Reads resources from an executable file as another process would, for resources_tests:
//   resources_probe <file> string <id>             prints the string
//   resources_probe <file> message <id> <insert>   prints the formatted message
// Prints "error <number>" and exits with 1 when the file or the resource cannot be read.
#include <cstdio>
#include <cstdlib>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/resources/resources.h"

namespace {

int Fail() {
  std::printf("error %u\n", static_cast<unsigned>(GetLastError()));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::u16string file = ToUtf16(argv[1]), kind = ToUtf16(argv[2]);
  const auto id = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 0));
  const HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return Fail();
  WCHAR text[512];
  DWORD length = 0;
  if (kind == u"string") {
    length = static_cast<DWORD>(LoadStringW(module, id, text, 512));
  } else if (kind == u"message" && argc == 5) {
    const std::u16string insert = ToUtf16(argv[4]);
    const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(insert.c_str())};
    length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, id, 0, text, 512,
                            reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
  }
  if (length == 0) return Fail();
  std::printf("%s", ToUtf8(std::u16string_view(text, length)).c_str());
  FreeLibrary(module);
  return 0;
}
