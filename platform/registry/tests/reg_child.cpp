// A second process for the registry tests:
//   reg_child write KEY COUNT PREFIX   sets COUNT values PREFIX<i> = i under HKLM\KEY
//   reg_child churn KEY                rewrites a large value and a subtree forever (to be killed);
//                                      prints "ready" after the first round
//   reg_child replace NEW OLD          enables SeRestorePrivilege, asks to replace HKLM\SYSTEM
//   reg_child pulse KEY                sets a value under HKLM\KEY for every byte read from stdin
//   reg_child commit-and-die KEY NAME TEXT [PAD]
//                                      sets NAME = TEXT under HKLM\KEY (and the binary value Pad of
//                                      PAD bytes), then dies without a checkpoint: the committed
//                                      change stays in the hive's write-ahead log
// Prints the failing error number and exits 1 on the first failure.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/text.h"
#include "platform/registry/registry.h"
#include "platform/security/token.h"

namespace {

int Failed(const char* what, LSTATUS r) {
  std::printf("%s failed: %d\n", what, static_cast<int>(r));
  return 1;
}

int Write(const std::u16string& path, int count, const std::u16string& prefix) {
  HKEY key;
  LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) return Failed("create", r);
  for (DWORD i = 0; i < static_cast<DWORD>(count); ++i) {
    const std::u16string name = prefix + ToUtf16(std::to_string(i));
    r = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4);
    if (r != ERROR_SUCCESS) return Failed("set", r);
  }
  RegCloseKey(key);
  return 0;
}

// Every change here is one transaction of many pages: a kill can land in the middle of one.
int Churn(const std::u16string& path) {
  HKEY key;
  LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) return Failed("create", r);
  std::vector<BYTE> blob(2 << 20);
  for (unsigned round = 1;; ++round) {
    std::fill(blob.begin(), blob.end(), static_cast<BYTE>(round));
    r = RegSetValueExW(key, u"Blob", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size() - (round % 7)));
    if (r != ERROR_SUCCESS) return Failed("set", r);
    r = RegDeleteTreeW(key, u"Tree");
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return Failed("delete", r);
    HKEY sub;
    r = RegCreateKeyExW(key, u"Tree\\A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
    if (r != ERROR_SUCCESS) return Failed("create tree", r);
    RegSetValueExW(sub, u"Round", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&round), 4);
    RegCloseKey(sub);
    if (round == 1) {
      std::printf("ready\n");  // one whole round is stored: the parent may kill from now on
      std::fflush(stdout);
    }
  }
}

int Pulse(const std::u16string& path) {
  HKEY key;
  LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) return Failed("create", r);
  for (DWORD round = 0; std::getchar() != EOF; ++round) {
    r = RegSetValueExW(key, u"Pulse", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&round), 4);
    if (r != ERROR_SUCCESS) return Failed("set", r);
  }
  return 0;
}

int CommitAndDie(const std::u16string& path, const std::u16string& name, const std::u16string& text, std::size_t pad) {
  HKEY key;
  LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) return Failed("create", r);
  if (pad > 0) {
    const std::vector<BYTE> blob(pad, 0x5A);
    r = RegSetValueExW(key, u"Pad", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
    if (r != ERROR_SUCCESS) return Failed("set", r);
  }
  r = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  if (r != ERROR_SUCCESS) return Failed("set", r);
  std::fflush(stdout);
  _exit(0);  // no exit handlers: the hive's write-ahead log is not folded into its file
}

int Replace(const std::u16string& next, const std::u16string& old) {
  HANDLE token;
  LUID luid;
  OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token);
  LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &luid);
  TOKEN_PRIVILEGES tp{1, {{luid, SE_PRIVILEGE_ENABLED}}};
  AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
  std::printf("adjust: %u\n", static_cast<unsigned>(GetLastError()));
  const LSTATUS r = RegReplaceKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM", next.c_str(), old.c_str());
  std::printf("replace: %d\n", static_cast<int>(r));
  return r == ERROR_SUCCESS ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "write" && argc == 5) return Write(ToUtf16(argv[2]), std::atoi(argv[3]), ToUtf16(argv[4]));
  if (verb == "churn" && argc == 3) return Churn(ToUtf16(argv[2]));
  if (verb == "pulse" && argc == 3) return Pulse(ToUtf16(argv[2]));
  if (verb == "commit-and-die" && (argc == 5 || argc == 6))
    return CommitAndDie(ToUtf16(argv[2]), ToUtf16(argv[3]), ToUtf16(argv[4]),
                        argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 0);
  if (verb == "replace" && argc == 4) return Replace(ToUtf16(argv[2]), ToUtf16(argv[3]));
  std::fprintf(stderr,
               "usage: reg_child write KEY COUNT PREFIX | churn KEY | pulse KEY | commit-and-die KEY NAME TEXT [PAD] | "
               "replace NEW OLD\n");
  return 2;
}
