// storage-sim query --pool NAME [--server NAME] [--timeout MS]
//
// The storage product's identification query: "which window watches this pool?". Sends
// WM_COPYDATA with 128 bytes (the server name as WCHAR[32] at 0, the pool name as WCHAR[32] at
// 64) to every top-level window of the user's programs and prints each answer, one line per
// window: HANDLE PID "CAPTION" TRUE|FALSE, or the error that window gave. Exit code 0 when some
// window answered TRUE, 1 when none did, 2 for usage errors.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/windows/window_query.h"
#include "platform/windows/windows.h"
#include "product_sim/storage_sim_commands.h"

namespace {

constexpr std::size_t kNameChars = 32;  // each name with its terminator

int QueryUsage() {
  std::fprintf(stderr,
               "usage: storage-sim query --pool NAME [--server NAME] [--timeout MS]\n"
               "  NAME: at most 31 characters; an empty server name means this computer's service\n");
  return 2;
}

bool PutName(const std::string& utf8, BYTE* at) {
  const std::u16string name = ToUtf16(utf8);
  if (name.size() >= kNameChars) return false;
  std::memcpy(at, name.data(), name.size() * sizeof(char16_t));
  return true;
}

}  // namespace

int StorageSimQuery(int argc, char** argv) {
  std::string pool, server;
  bool havePool = false;
  UINT timeout = 5000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return QueryUsage();
    if (arg == "--pool") pool = argv[++i], havePool = true;
    else if (arg == "--server") server = argv[++i];
    else if (arg == "--timeout") {
      char* end = nullptr;
      const unsigned long value = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || value == 0 || value > 600000) return QueryUsage();
      timeout = static_cast<UINT>(value);
    } else {
      return QueryUsage();
    }
  }
  BYTE query[128] = {};
  if (!havePool || pool.empty() || !PutName(server, query) || !PutName(pool, query + 64)) return QueryUsage();

  bool answered = false;
  for (const WindowInfo& window : ListWindows(timeout)) {
    COPYDATASTRUCT cds{0, sizeof query, query};
    DWORD_PTR result = 0;
    const std::string who =
        FormatWindowHandle(window.hwnd) + " " + std::to_string(window.processId) + " \"" + ToUtf8(window.text) + "\"";
    if (!SendMessageTimeoutW(window.hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, timeout,
                             &result)) {
      std::printf("%s error %lu\n", who.c_str(), static_cast<unsigned long>(GetLastError()));
      continue;
    }
    std::printf("%s %s\n", who.c_str(), result ? "TRUE" : "FALSE");
    answered = answered || result != 0;
  }
  if (!answered) std::fprintf(stderr, "storage-sim query: no window answers for pool %s\n", pool.c_str());
  return answered ? 0 : 1;
}
