// plat reg: query, add, delete, save, export and import registry keys, in the familiar command
// style. export writes a key and everything below it in the registry's text format
// (text_format.h) and refuses a FILE that exists unless /y is given; import applies such a
// file, each hive in one transaction, after checking all of it. Commands:
//   plat reg query KEY [/v NAME | /ve] [/s]
//   plat reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   plat reg delete KEY [/v NAME | /ve | /va] [/f]
//   plat reg save KEY FILE [/y]
//   plat reg export KEY FILE [/y]
//   plat reg import FILE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/cluster/cluster.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/registry/key.h"
#include "platform/registry/registry.h"
#include "platform/registry/text_format.h"
#include "platform/security/token.h"
#include "tools/plat_commands.h"

namespace {

// A key split into the hive handle, that hive's long name and the path below it; path is empty for
// the hive itself and never ends in a backslash.
struct KeyName {
  HKEY root;
  std::u16string rootName;  // long form, for output
  std::u16string path;
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "ERROR: %s\n", message.c_str());
  return 1;
}

int FailCode(LSTATUS code) { return Fail(ErrorText(code)); }

// Splits at the first backslash and accepts only the HKLM and HKCR roots, short or long, in any
// case. For example "hklm\SOFTWARE\Foo\\" gives HKEY_LOCAL_MACHINE with path "SOFTWARE\Foo", and
// "HKLM" alone gives an empty path. Any other root returns false, leaving out->path set but root
// unset.
bool ParseKey(const std::string& text, KeyName* out) {
  const std::u16string wide = ToUtf16(text);
  const auto slash = wide.find(u'\\');
  const std::u16string root = wide.substr(0, slash);
  // With no backslash the whole text is the root, so the path is empty.
  out->path = slash == std::u16string::npos ? u"" : wide.substr(slash + 1);
  while (!out->path.empty() && out->path.back() == u'\\') out->path.pop_back();
  if (EqualNoCase(root, u"HKLM") || EqualNoCase(root, u"HKEY_LOCAL_MACHINE")) {
    *out = KeyName{HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE", out->path};
    return true;
  }
  if (EqualNoCase(root, u"HKCR") || EqualNoCase(root, u"HKEY_CLASSES_ROOT")) {
    *out = KeyName{HKEY_CLASSES_ROOT, u"HKEY_CLASSES_ROOT", out->path};
    return true;
  }
  return false;
}

// How far below the root of its hive the key lies: HKEY_LOCAL_MACHINE's first name is the
// hive, HKEY_CLASSES_ROOT is SOFTWARE\Classes.
DWORD LevelsBelowHive(const KeyName& key) {
  if (key.path.empty()) return 0;
  // Names are one more than the backslashes: "SOFTWARE\A\B" has 3.
  const auto names = static_cast<DWORD>(std::count(key.path.begin(), key.path.end(), u'\\') + 1);
  // Worked example: HKLM\SOFTWARE\A\B gives 3 names minus the hive, so 2 levels; HKCR\A\B gives 2
  // names plus Classes under SOFTWARE, so 3 levels.
  return key.root == HKEY_CLASSES_ROOT ? names + 1 : names - 1;
}

// Builds the message Add prints when creating a key fails because it lies too deep.
std::string TooDeep(DWORD levels) {
  return "The key would lie " + std::to_string(levels) + " levels below its hive; keys lie at most " +
         std::to_string(kMaxKeyDepth) + " levels below it.";
}

std::string FullName(const KeyName& key) {
  // The long root name, plus a backslash and the path when the path is not empty, as every listing
  // prints it.
  return ToUtf8(key.path.empty() ? key.rootName : key.rootName + u"\\" + key.path);
}

struct TypeName {
  DWORD type;
  const char* name;
};
// Shared by TypeText for output and by EncodeData, which matches /t against these names in any
// case.
constexpr TypeName kTypes[] = {
    {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_DWORD, "REG_DWORD"}, {REG_QWORD, "REG_QWORD"},         {REG_BINARY, "REG_BINARY"},
    {REG_NONE, "REG_NONE"},
};

std::string TypeText(DWORD type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  // Types missing from kTypes show their number, for example "REG_UNKNOWN(42)".
  return "REG_UNKNOWN(" + std::to_string(type) + ")";
}

std::u16string WideFromBytes(const std::vector<BYTE>& data) {
  // Registry strings are UTF-16 bytes; an odd trailing byte is dropped, so 5 bytes give 2
  // characters.
  std::u16string text(data.size() / 2, u'\0');
  std::memcpy(text.data(), data.data(), text.size() * 2);
  return text;
}

// Renders data by its type. Strings are cut at their first NUL; multi-strings show inner NULs as
// the two characters \0; DWORD and QWORD print as hex only at exactly 4 or 8 bytes. Anything else,
// including a DWORD of the wrong size, falls through to uppercase hex bytes.
std::string DataText(DWORD type, const std::vector<BYTE>& data) {
  char buf[32];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::u16string text = WideFromBytes(data);
      return ToUtf8(text.substr(0, text.find(u'\0')));
    }
    case REG_MULTI_SZ: {
      std::u16string text = WideFromBytes(data);
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      std::string out;
      // Example: stored u"a\0b\0\0" loses its trailing NULs and prints as a\0b.
      for (char16_t c : text) out += c == u'\0' ? std::string("\\0") : ToUtf8(std::u16string(1, c));
      return out;
    }
    case REG_DWORD:
      if (data.size() == 4) {
        std::uint32_t v;
        std::memcpy(&v, data.data(), 4);
        std::snprintf(buf, sizeof buf, "0x%" PRIx32, v);
        return buf;
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        std::uint64_t v;
        std::memcpy(&v, data.data(), 8);
        std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
        return buf;
      }
      break;
    default: break;
  }
  std::string hex;
  for (BYTE b : data) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    hex += buf;
  }
  return hex;
}

void PrintValue(const std::u16string& name, DWORD type, const std::vector<BYTE>& data) {
  // Four-space indents between name, type and data; the empty name shows as (Default).
  std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : ToUtf8(name).c_str(), TypeText(type).c_str(),
              DataText(type, data).c_str());
}

// Fills *data with the value's bytes and *type with its type. The first call passes no buffer so
// that only the size comes back; any status other than success or ERROR_MORE_DATA ends the loop
// and is returned.
LSTATUS ReadValue(HKEY key, const std::u16string& name, DWORD* type, std::vector<BYTE>* data) {
  DWORD size = 0;
  LSTATUS r = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
  // The value may grow between the two calls; ask again until it fits.
  while (r == ERROR_SUCCESS || r == ERROR_MORE_DATA) {
    data->resize(size);
    r = RegQueryValueExW(key, name.c_str(), nullptr, type, data->data(), &size);
    if (r == ERROR_SUCCESS) {
      // Shrinks to the size actually written, which may be less than asked for.
      data->resize(size);
      return r;
    }
  }
  return r;
}

// Names of the subkeys in enumeration order. Any failure of RegEnumKeyExW, including running out
// of subkeys, ends the list, so an error yields a short list rather than an error.
std::vector<std::u16string> SubKeys(HKEY key) {
  std::vector<std::u16string> names;
  WCHAR name[kMaxKeyNameLength + 1];
  for (DWORD i = 0;; ++i) {
    DWORD cch = kMaxKeyNameLength + 1;
    if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // cch comes back as the name's length without its terminator.
    names.emplace_back(name, cch);
  }
  return names;
}

// Prints the values of `key` and, recursively or as a list, its subkeys.
void PrintKey(const KeyName& name, HKEY key, bool recursive) {
  std::printf("%s\n", FullName(name).c_str());
  std::vector<WCHAR> valueName(kMaxValueNameLength + 1);
  for (DWORD i = 0;; ++i) {
    DWORD cch = kMaxValueNameLength + 1, type = 0, size = 0;
    // Only the name and size are asked for here; ReadValue then fetches the data with a buffer
    // that fits.
    if (RegEnumValueW(key, i, valueName.data(), &cch, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    std::vector<BYTE> data;
    const std::u16string n(valueName.data(), cch);
    // A value that cannot be read, for example one deleted since it was enumerated, is skipped
    // without a message.
    if (ReadValue(key, n, &type, &data) == ERROR_SUCCESS) PrintValue(n, type, data);
  }
  std::printf("\n");
  // Without /s each subkey is listed by its full name only; with it, each subkey is opened and
  // printed the same way, and one that cannot be opened is skipped.
  for (const auto& sub : SubKeys(key)) {
    KeyName child{name.root, name.rootName, name.path.empty() ? sub : name.path + u"\\" + sub};
    if (!recursive) {
      std::printf("%s\n", FullName(child).c_str());
      continue;
    }
    UniqueKey h;
    if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, h.out()) == ERROR_SUCCESS) PrintKey(child, h.get(), true);
  }
}

// What ParseOptions gathered. positional holds the KEY and FILE arguments in order; separator
// starts as the two characters backslash and zero, which EncodeData splits REG_MULTI_SZ data on.
struct Options {
  std::vector<std::string> positional;
  bool hasValue = false, defaultValue = false, allValues = false, force = false, recursive = false, yes = false;
  std::string value, type = "REG_SZ", data, separator = "\\0";
  bool hasData = false;
};

// argv[0] here is the verb, since RunVerb passes argv + 1, so scanning starts at 1 and /s can mean
// recursion for query but a separator for add. Flags are matched in any case; a flag that needs an
// argument fails when it is the last word.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string flag = a;
    for (auto& c : flag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto next = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (flag == "/v") {
      if (!next(&o->value)) return false;
      o->hasValue = true;
    } else if (flag == "/ve") o->defaultValue = true;
    else if (flag == "/va") o->allValues = true;
    else if (flag == "/f") o->force = true;
    else if (flag == "/s" && std::string(argv[0]) == "query") o->recursive = true;
    else if (flag == "/s") {
      if (!next(&o->separator)) return false;
    } else if (flag == "/y") o->yes = true;
    else if (flag == "/t") {
      if (!next(&o->type)) return false;
    } else if (flag == "/d") {
      if (!next(&o->data)) return false;
      o->hasData = true;
    } else {
      o->positional.push_back(a);  // also host paths, which start with '/' like the options
    }
  }
  // /v and /ve together are refused; other combinations are left to each verb.
  return !(o->hasValue && o->defaultValue);
}

// The value's name as stored, which may differ in case from what was asked for.
std::u16string StoredName(HKEY key, const std::u16string& asked) {
  std::u16string stored;
  // RegQueryValueNameW gives the stored spelling; on failure the name as asked is shown.
  return RegQueryValueNameW(key, asked.c_str(), &stored) == ERROR_SUCCESS ? stored : asked;
}

// Opens KEY for reading; with /v or /ve prints the key name and that one value, otherwise the
// key's values and its subkeys, recursively under /s.
int Query(const Options& o) {
  KeyName name;
  if (o.positional.size() != 1 || !ParseKey(o.positional[0], &name)) return Fail("Invalid key name.");
  UniqueKey key;
  LSTATUS r = RegOpenKeyExW(name.root, name.path.c_str(), 0, KEY_READ, key.out());
  if (r == ERROR_FILE_NOT_FOUND) return Fail("The system was unable to find the specified registry key or value.");
  if (r != ERROR_SUCCESS) return FailCode(r);
  // /ve reads the default value, whose name is the empty string.
  if (o.hasValue || o.defaultValue) {
    const std::u16string valueName = o.defaultValue ? u"" : ToUtf16(o.value);
    DWORD type = 0;
    std::vector<BYTE> data;
    r = ReadValue(key.get(), valueName, &type, &data);
    if (r == ERROR_FILE_NOT_FOUND) return Fail("The system was unable to find the specified registry key or value.");
    if (r != ERROR_SUCCESS) return FailCode(r);
    std::printf("\n%s\n", FullName(name).c_str());
    PrintValue(StoredName(key.get(), valueName), type, data);
    std::printf("\n");
    return 0;
  }
  std::printf("\n");
  PrintKey(name, key.get(), o.recursive);
  return 0;
}

// Accepts decimal or a 0x-prefixed hex number no greater than max. The prefix needs a digit after
// it: "0x" alone is parsed as decimal and fails at the x. A leading minus is refused because
// strtoull would accept and negate it; errno catches overflow past 64 bits.
bool ParseNumber(const std::string& text, std::uint64_t max, std::uint64_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) return false;
  *out = v;
  return true;
}

// Turns /t and /d into a registry type and its bytes; false for an unknown type or data that does
// not fit that type.
bool EncodeData(const Options& o, DWORD* type, std::vector<BYTE>* bytes) {
  bool known = false;
  for (const auto& t : kTypes)
    if (EqualNoCase(ToUtf16(o.type), ToUtf16(t.name))) {
      *type = t.type;
      known = true;
    }
  if (!known) return false;
  auto putWide = [&](const std::u16string& s) {
    const auto* p = reinterpret_cast<const BYTE*>(s.c_str());
    // The terminating NUL is included: "ab" becomes 6 bytes.
    bytes->assign(p, p + (s.size() + 1) * 2);
  };
  switch (*type) {
    case REG_SZ:
    case REG_EXPAND_SZ: putWide(ToUtf16(o.data)); return true;
    // Each part between separators gets its own NUL, and one more NUL closes the list. With the
    // default separator, /d "a\0b" becomes u"a\0b\0\0", 10 bytes; empty data becomes a single NUL.
    case REG_MULTI_SZ: {
      std::u16string all;
      std::string rest = o.data;
      while (!rest.empty()) {
        const auto at = rest.find(o.separator);
        all += ToUtf16(rest.substr(0, at)) + u'\0';
        rest = at == std::string::npos ? "" : rest.substr(at + o.separator.size());
      }
      all += u'\0';
      const auto* p = reinterpret_cast<const BYTE*>(all.data());
      bytes->assign(p, p + all.size() * 2);
      return true;
    }
    case REG_DWORD:
    case REG_QWORD: {
      std::uint64_t v = 0;
      const bool dword = *type == REG_DWORD;
      // Without /d the number is 0. A REG_DWORD above 0xFFFFFFFF is refused rather than cut down.
      if (!ParseNumber(o.hasData ? o.data : "0", dword ? 0xFFFFFFFFull : ~0ull, &v)) return false;
      bytes->resize(dword ? 4 : 8);
      if (dword) {
        const auto v32 = static_cast<std::uint32_t>(v);
        std::memcpy(bytes->data(), &v32, 4);
      } else {
        std::memcpy(bytes->data(), &v, 8);
      }
      return true;
    }
    default: {
      // REG_BINARY and REG_NONE take hex digit pairs: "0AFF" gives bytes 0x0A and 0xFF; an odd
      // count is refused.
      if (o.data.size() % 2 != 0) return false;
      bytes->clear();
      for (std::size_t i = 0; i < o.data.size(); i += 2) {
        std::uint64_t b = 0;
        // The isxdigit checks keep strtoull from accepting a sign or a space inside a pair.
        if (!std::isxdigit(static_cast<unsigned char>(o.data[i])) ||
            !std::isxdigit(static_cast<unsigned char>(o.data[i + 1])) ||
            !ParseNumber("0x" + o.data.substr(i, 2), 0xFF, &b))
          return false;
        bytes->push_back(static_cast<BYTE>(b));
      }
      return true;
    }
  }
}

// The key is created if missing, even when no value is given; a value is written only with /v or
// /ve, and replaces an existing one only with /f.
int Add(const Options& o) {
  KeyName name;
  // An empty path is refused: add never works on a hive root itself.
  if (o.positional.size() != 1 || !ParseKey(o.positional[0], &name) || name.path.empty())
    return Fail("Invalid key name.");
  DWORD type = REG_SZ;
  std::vector<BYTE> bytes;
  if (!EncodeData(o, &type, &bytes)) return Fail("Invalid type or data: " + o.type + " \"" + o.data + "\".");
  UniqueKey key;
  LSTATUS r = RegCreateKeyExW(name.root, name.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
  // A creation refused as an invalid parameter is explained as too deep only when the path really
  // exceeds kMaxKeyDepth; otherwise the plain error is shown.
  if (r == ERROR_INVALID_PARAMETER && LevelsBelowHive(name) > kMaxKeyDepth) return Fail(TooDeep(LevelsBelowHive(name)));
  if (r != ERROR_SUCCESS) return FailCode(r);
  if (o.hasValue || o.defaultValue) {
    const std::u16string valueName = o.defaultValue ? u"" : ToUtf16(o.value);
    // Passing no buffers only asks whether the value exists.
    if (!o.force && RegQueryValueExW(key.get(), valueName.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
      return Fail("The value " + (o.defaultValue ? std::string("(Default)") : o.value) +
                  " exists; use /f to overwrite it.");
    r = RegSetValueExW(key.get(), valueName.c_str(), 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    if (r != ERROR_SUCCESS) return FailCode(r);
  }
  std::printf("The operation completed successfully.\n");
  return 0;
}

// Reads one line from stdin; end of input counts as No, and only the listed spellings of yes count
// as Yes.
bool Confirm(const std::string& question) {
  std::printf("%s (Yes/No)? ", question.c_str());
  std::fflush(stdout);
  char line[256];
  if (!std::fgets(line, sizeof line, stdin)) return false;
  const std::string answer(line, std::strcspn(line, "\r\n"));
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

// Deletes the whole key tree, or with /v, /ve or /va only values; without /f asks first.
int Delete(const Options& o) {
  KeyName name;
  if (o.positional.size() != 1 || !ParseKey(o.positional[0], &name)) return Fail("Invalid key name.");
  const bool values = o.hasValue || o.defaultValue || o.allValues;
  // Deleting a hive root as a key is refused, but its values may be deleted.
  if (!values && name.path.empty()) return Fail("Invalid key name.");
  if (!o.force) {
    const std::string what = values ? "the registry value" : "the registry key " + FullName(name);
    if (!Confirm("Delete " + what)) return Fail("The operation was cancelled.");
  }
  if (!values) {
    const LSTATUS r = RegDeleteTreeW(name.root, name.path.c_str());
    if (r == ERROR_FILE_NOT_FOUND) return Fail("The system was unable to find the specified registry key or value.");
    if (r != ERROR_SUCCESS) return FailCode(r);
    std::printf("The operation completed successfully.\n");
    return 0;
  }
  UniqueKey key;
  LSTATUS r = RegOpenKeyExW(name.root, name.path.c_str(), 0, KEY_ALL_ACCESS, key.out());
  // /va takes precedence over /v and /ve.
  if (r == ERROR_SUCCESS && o.allValues) {
    std::vector<WCHAR> n(kMaxValueNameLength + 1);
    for (;;) {
      DWORD cch = kMaxValueNameLength + 1;
      // Always index 0: each deletion shifts the rest down, so the loop ends when no value is
      // left, with r still holding the last deletion's success.
      if (RegEnumValueW(key.get(), 0, n.data(), &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      r = RegDeleteValueW(key.get(), n.data());
      if (r != ERROR_SUCCESS) break;
    }
  } else if (r == ERROR_SUCCESS) {
    // The temporary from ToUtf16 lives until the end of this statement, so the pointer stays valid
    // for the call.
    r = RegDeleteValueW(key.get(), o.defaultValue ? u"" : ToUtf16(o.value).c_str());
  }
  if (r == ERROR_FILE_NOT_FOUND) return Fail("The system was unable to find the specified registry key or value.");
  if (r != ERROR_SUCCESS) return FailCode(r);
  std::printf("The operation completed successfully.\n");
  return 0;
}

// Enables one privilege for the rest of this short-lived process.
LSTATUS EnablePrivilege(const WCHAR* privilege) {
  // Returns ERROR_SUCCESS only when the privilege is really enabled; the token handle is closed by
  // owner on every path.
  HANDLE token = nullptr;
  LUID luid;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token))
    return static_cast<LSTATUS>(GetLastError());
  UniqueHandle owner(token);
  if (!LookupPrivilegeValueW(nullptr, privilege, &luid)) return static_cast<LSTATUS>(GetLastError());
  TOKEN_PRIVILEGES tp{1, {{luid, SE_PRIVILEGE_ENABLED}}};
  if (!AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr))
    return static_cast<LSTATUS>(GetLastError());
  // AdjustTokenPrivileges succeeds even when it could not enable the privilege; only the last
  // error tells, so that case becomes ERROR_PRIVILEGE_NOT_HELD.
  return GetLastError() == static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED) ? ERROR_PRIVILEGE_NOT_HELD : ERROR_SUCCESS;
}

// Saves KEY to FILE as a hive file; the backup privilege is enabled first.
int Save(const Options& o) {
  KeyName name;
  if (o.positional.size() != 2 || !ParseKey(o.positional[0], &name)) return Fail("Usage: plat reg save KEY FILE [/y]");
  const std::u16string file = ToUtf16(o.positional[1]);
  // With /y any existing FILE is removed first so that the save writes a new one; a failed unlink
  // is ignored.
  if (o.yes) unlink(HostPath(file).c_str());
  LSTATUS r = EnablePrivilege(SE_BACKUP_NAME);
  if (r != ERROR_SUCCESS) return FailCode(r);
  UniqueKey key;
  r = RegOpenKeyExW(name.root, name.path.c_str(), 0, KEY_READ, key.out());
  if (r == ERROR_SUCCESS) r = RegSaveKeyW(key.get(), file.c_str(), nullptr);
  if (r != ERROR_SUCCESS) return FailCode(r);
  std::printf("The operation completed successfully.\n");
  return 0;
}

// ---- export and import in the registry's text format ----

// A file written under a temporary name beside its target and put in place only when whole,
// so that a failed export leaves nothing behind. It is private to the caller (mode 0600):
// settings may hold secrets.
class PendingFile {
 public:
  // The temporary name is the target plus ".export-" and this process's id.
  explicit PendingFile(std::string target) : target_(std::move(target)) {
    temp_ = target_ + ".export-" + std::to_string(getpid());
    // O_EXCL refuses a leftover temporary file of the same name, and O_NOFOLLOW refuses a symbolic
    // link there; on failure fd_ stays negative and ok() is false.
    fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  ~PendingFile() {
    if (fd_ >= 0) close(fd_);
    // After a link() the temporary is still a second name for the data; removing it leaves only
    // the target.
    if (!renamed_) unlink(temp_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  bool ok() const { return fd_ >= 0 && !failed_; }
  const std::string& temp() const { return temp_; }

  // Writes until every byte is out, resuming after partial writes and EINTR; the first real
  // failure sets failed_, and later writes do nothing.
  void Write(std::u16string_view text) {
    const std::string bytes = reg::text::FileBytes(text);
    for (std::size_t done = 0; ok() && done < bytes.size();) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failed_ = true;
      else done += static_cast<std::size_t>(n);
    }
  }

  // Puts the file in place: over an existing target only with `replace`. Returns "" or what
  // went wrong.
  std::string Place(bool replace) {
    // fsync before close puts the data on disk before the target name can appear.
    if (!ok() || fsync(fd_) != 0 || close(fd_) != 0) {
      fd_ = -1;
      return std::string("cannot write ") + temp_ + ": " + std::strerror(errno ? errno : EIO);
    }
    fd_ = -1;
    // link() does not replace: a file that appeared meanwhile is kept.
    const int rc = replace ? rename(temp_.c_str(), target_.c_str()) : link(temp_.c_str(), target_.c_str());
    if (rc != 0)
      return errno == EEXIST ? target_ + " exists; use /y to overwrite it." : target_ + ": " + std::strerror(errno);
    // Only rename consumes the temporary name; after link it must still be removed by the
    // destructor.
    renamed_ = replace;
    return "";
  }

 private:
  std::string target_, temp_;
  int fd_ = -1;
  bool failed_ = false, renamed_ = false;
};

// Value `index` of `key` with its data, the buffer grown until the data fits.
LSTATUS EnumValue(HKEY key, DWORD index, std::vector<WCHAR>* name, std::u16string* outName, DWORD* type,
                  std::vector<BYTE>* data) {
  // The name buffer is kMaxValueNameLength + 1 and is not grown; only the data buffer is.
  // ERROR_MORE_DATA without a larger size is returned as an error.
  for (;;) {
    DWORD cch = static_cast<DWORD>(name->size()), size = static_cast<DWORD>(data->size());
    const LSTATUS r = RegEnumValueW(key, index, name->data(), &cch, nullptr, type, data->data(), &size);
    if (r == ERROR_MORE_DATA && size > data->size()) {
      data->resize(size);
      continue;
    }
    if (r != ERROR_SUCCESS) return r;
    outName->assign(name->data(), cch);
    data->resize(size);
    return r;
  }
}

// Writes the key `path` below name.root (its whole name `shown`) and its values. *children
// gets its subkeys' names. Returns "" or what went wrong.
std::string ExportKey(const KeyName& name, const std::u16string& path, PendingFile* file,
                      std::vector<std::u16string>* children, LSTATUS* status) {
  // For example, root HKEY_LOCAL_MACHINE and path SOFTWARE\A show as
  // HKEY_LOCAL_MACHINE\SOFTWARE\A.
  const std::u16string shown = name.rootName + (path.empty() ? u"" : u"\\" + path);
  UniqueKey key;
  *status = RegOpenKeyExW(name.root, path.c_str(), 0, KEY_READ, key.out());
  if (*status != ERROR_SUCCESS) return ToUtf8(shown) + ": " + ErrorText(*status);
  // The text format is line based, so a name with a line break is refused before anything of this
  // key is written.
  if (!reg::text::Printable(shown)) return ToUtf8(shown) + ": a key name with a line break cannot be exported";
  file->Write(reg::text::KeyText(shown));
  std::vector<WCHAR> valueName(kMaxValueNameLength + 1);
  std::vector<BYTE> data(4096);
  for (DWORD i = 0;; ++i) {
    std::u16string n;
    DWORD type = 0;
    const LSTATUS r = EnumValue(key.get(), i, &valueName, &n, &type, &data);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) {
      *status = r;
      return ToUtf8(shown) + ": " + ErrorText(r);
    }
    if (!reg::text::Printable(n))
      return ToUtf8(shown) + ": the value name " + ToUtf8(n) + " holds a line break and cannot be exported";
    file->Write(reg::text::ValueText(n, type, data));
  }
  file->Write(reg::text::EndOfKey());
  *children = SubKeys(key.get());
  return "";
}

// `path` below `root` with each name as the registry spells it, so that an export names its
// top key as stored and an import creates it so. `path` itself when a key cannot be listed.
std::u16string StoredPath(HKEY root, const std::u16string& path) {
  // Works one name at a time: out starts empty, so the first open is of the root itself, and each
  // step opens the spelled-so-far parent and finds the asked name among its subkeys, ignoring
  // case. Example: software\foo becomes SOFTWARE\Foo.
  std::u16string out;
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t end = std::min(path.find(u'\\', start), path.size());
    const std::u16string asked = path.substr(start, end - start);
    UniqueKey parent;
    if (RegOpenKeyExW(root, out.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, parent.out()) != ERROR_SUCCESS) return path;
    const auto names = SubKeys(parent.get());
    const auto found = std::find_if(names.begin(), names.end(), [&](const auto& n) { return EqualNoCase(n, asked); });
    if (found == names.end()) return path;
    // Appends the stored spelling, with a backslash after the first name.
    out += (out.empty() ? u"" : u"\\") + *found;
    start = end + 1;
  }
  return out;
}

// Writes KEY and its whole tree to FILE through a PendingFile, so the target appears only when the
// export finished.
int Export(const Options& o) {
  KeyName name;
  if (o.positional.size() != 2 || !ParseKey(o.positional[0], &name))
    return Fail("Usage: plat reg export KEY FILE [/y]");
  const std::string target = HostPath(ToUtf16(o.positional[1]));
  struct stat st;
  // An early check for a clearer message before any work; Place checks again, since FILE may
  // appear meanwhile.
  if (!o.yes && lstat(target.c_str(), &st) == 0) return Fail(target + " exists; use /y to overwrite it.");
  name.path = StoredPath(name.root, name.path);
  PendingFile file(target);
  if (!file.ok()) return Fail("cannot create " + file.temp() + ": " + std::strerror(errno));
  file.Write(reg::text::FileStart());
  // Depth first, parent before children, children in the registry's order; by paths rather
  // than open handles, so a deep tree holds no more than one key open.
  std::vector<std::u16string> pending = {name.path};
  // Only the key named on the command line must exist; keys below it may vanish during the walk.
  bool top = true;
  while (!pending.empty()) {
    const std::u16string path = std::move(pending.back());
    pending.pop_back();
    std::vector<std::u16string> children;
    LSTATUS status = ERROR_SUCCESS;
    const std::string why = ExportKey(name, path, &file, &children, &status);
    // A subkey deleted while the walk goes on is no longer part of the tree.
    if (!top && (status == ERROR_FILE_NOT_FOUND || status == ERROR_KEY_DELETED)) continue;
    if (top && status == ERROR_FILE_NOT_FOUND)
      return Fail("The system was unable to find the specified registry key or value.");
    if (!why.empty()) return Fail(why);
    top = false;
    // Pushed in reverse so that the first child is popped next: children A, B, C are pushed C, B,
    // A.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      pending.push_back(path.empty() ? *it : path + u"\\" + *it);
  }
  const std::string why = file.Place(o.yes);
  if (!why.empty()) return Fail(why);
  std::printf("The operation completed successfully.\n");
  return 0;
}

// Files larger than this are refused before they are read: an import holds the whole file
// in memory.
constexpr off_t kMaxImportBytes = off_t{1} << 30;

// Reads FILE whole, checks all of it, then hands its edits to RegApplyEditsW; the file is parsed
// up to three times from the same bytes.
int Import(const Options& o) {
  if (o.positional.size() != 1) return Fail("Usage: plat reg import FILE");
  const std::string path = HostPath(ToUtf16(o.positional[0]));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("cannot open " + path + ": " + std::strerror(errno));
  // Closes the descriptor on every return below.
  const std::unique_ptr<int, void (*)(int*)> owner(new int(fd), [](int* f) {
    close(*f);
    delete f;
  });
  struct stat st;
  // Only regular files are read, so the size from fstat is the number of bytes to expect.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(path + " is not a regular file.");
  if (st.st_size > kMaxImportBytes) return Fail(path + " is larger than 1 GiB.");
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // End of file before st_size bytes, for example a file shrunk meanwhile, fails without an
    // errno text.
    if (n <= 0) return Fail("cannot read " + path + (n < 0 ? std::string(": ") + std::strerror(errno) : ""));
    done += static_cast<std::size_t>(n);
  }
  // The whole file is checked before anything is written. Its edits are not kept: each pass
  // of RegApplyEditsW reads them from the file's bytes again, so an import takes about the
  // memory of its file whatever the number of values.
  reg::text::ParseError error;
  std::string refused;
  std::vector<std::u16string> hives;  // in the order in which the file first names them
  // First pass: only checks syntax, refuses the cluster view and records each hive once, in any
  // case.
  const bool parsed = reg::text::Parse(
      bytes,
      [&](reg::text::Edit&& p) {
        const std::u16string& sub = p.edit.subKey;
        // Under HKLM the hive is the first name of the subkey, for example SOFTWARE for
        // SOFTWARE\Foo; every HKCR edit belongs to SOFTWARE.
        const std::u16string hive = p.edit.root == HKEY_CLASSES_ROOT ? u"SOFTWARE" : sub.substr(0, sub.find(u'\\'));
        // The cluster database takes no batch of edits in one transaction, so a file cannot go
        // there whole or not at all.
        if (refused.empty() && p.edit.root == HKEY_LOCAL_MACHINE && EqualNoCase(hive, u"Cluster"))
          refused =
              "line " + std::to_string(p.line) +
              ": HKEY_LOCAL_MACHINE\\Cluster (the cluster database) cannot be imported into; nothing was imported.";
        // An edit of the root itself has an empty hive and is not recorded.
        if (!hive.empty() &&
            std::none_of(hives.begin(), hives.end(), [&](const auto& h) { return EqualNoCase(h, hive); }))
          hives.push_back(hive);
      },
      &error);
  if (!parsed) return Fail("line " + std::to_string(error.line) + ": " + error.what + "; nothing was imported.");
  if (!refused.empty()) return Fail(refused);
  // Second pass, run each time RegApplyEditsW asks: once take returns false, the remaining edits
  // are parsed but no longer passed on.
  const RegEditSource edits = [&](const std::function<bool(const RegEdit&)>& take) {
    bool more = true;
    reg::text::Parse(
        bytes, [&](reg::text::Edit&& p) { more = more && take(p.edit); }, &error);
  };
  // failed is the 0-based index of the edit that failed; written is used as the number of hives
  // committed, in the order hives records them.
  std::size_t failed = 0, written = 0;
  const LSTATUS r = RegApplyEditsW(edits, &failed, &written);
  if (r != ERROR_SUCCESS) {
    std::size_t line = 0, index = 0;
    // Third pass: finds the line of edit number failed by counting edits in file order.
    reg::text::Parse(
        bytes, [&](reg::text::Edit&& p) { line = index++ == failed ? p.line : line; }, &error);
    const std::string where = "line " + std::to_string(line) + ": ";
    if (written == 0) return Fail(where + ErrorText(r) + " Nothing was imported.");
    std::string done;
    // Names the first written hives in the order the file first named them.
    for (std::size_t i = 0; i < written && i < hives.size(); ++i) done += (i ? ", " : "") + ToUtf8(hives[i]);
    return Fail(where + ErrorText(r) + " The edits of " + done +
                " were imported; that line's hive and those after it were left as they were.");
  }
  std::printf("The operation completed successfully.\n");
  return 0;
}

// Returns 1, the status of every failure in this file.
int Usage() {
  std::fprintf(
      stderr,
      "usage: plat reg query KEY [/v NAME | /ve] [/s]\n"
      "       plat reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
      "       plat reg delete KEY [/v NAME | /ve | /va] [/f]\n"
      "       plat reg save KEY FILE [/y]\n"
      "       plat reg export KEY FILE [/y]   KEY and everything below it as a text file (/y: overwrite FILE)\n"
      "       plat reg import FILE            a text file's keys and values, each hive whole or not at all\n"
      "KEY is HKLM\\PATH or HKCR\\PATH (or HKEY_LOCAL_MACHINE\\..., HKEY_CLASSES_ROOT\\...).\n"
      "TYPE is REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY or REG_NONE.\n");
  return 1;
}

// Whether `key` is the cluster database's view, HKLM\Cluster or a key below it.
bool NamesClusterView(std::string_view key) {
  // Case-insensitive prefix match that must end at the key's end or at a backslash, so
  // HKLM\Cluster\X matches but HKLM\ClusterX does not.
  for (const std::string_view root : {"HKLM\\Cluster", "HKEY_LOCAL_MACHINE\\Cluster"}) {
    if (key.size() >= root.size() && EqualNoCase(ToUtf16(key.substr(0, root.size())), ToUtf16(root)) &&
        (key.size() == root.size() || key[root.size()] == '\\'))
      return true;
  }
  return false;
}

// The view exists only while the cluster answers: a failure there on a node whose cluster is
// away says so, rather than leaving "not found" to suggest the key was never there.
void ExplainClusterView(std::string_view key) {
  if (!NamesClusterView(key)) return;
  // A cluster that can be opened is reachable, so the failure had another cause and nothing is
  // added.
  const HCLUSTER cluster = OpenCluster(nullptr);
  if (cluster != nullptr) {
    CloseCluster(cluster);
    return;
  }
  // Only the server-unavailable error is explained; any other failure to open the cluster adds
  // nothing.
  if (GetLastError() == RPC_S_SERVER_UNAVAILABLE)
    std::fprintf(stderr,
                 "plat: the cluster could not be reached, so HKLM\\Cluster is not there now; this node works on its "
                 "local registry meanwhile (plat cluster status says why)\n");
}

// Parses the options once for every verb, then dispatches by the verb, which must match exactly in
// case.
int RunVerb(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string verb = argv[1];
  Options o;
  // The option parser sees the verb as its argv[0] and uses it to tell the two meanings of /s
  // apart.
  if (!ParseOptions(argc - 1, argv + 1, &o)) return Usage();
  if (verb == "query") return Query(o);
  if (verb == "add") return Add(o);
  if (verb == "delete") return Delete(o);
  if (verb == "save") return Save(o);
  if (verb == "export") return Export(o);
  if (verb == "import") return Import(o);
  return Usage();
}

}  // namespace

int PlatRegMain(int argc, char** argv) {
  const int rc = RunVerb(argc, argv);
  // argv[2] is the first word after the verb, the KEY for every verb but import, where a FILE name
  // simply never matches the cluster view.
  if (rc != 0 && argc >= 3) ExplainClusterView(argv[2]);
  return rc;
}
