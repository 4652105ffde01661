/*
 * Builds an event log entry's display text from the message files its source registers. Text asks
 * ModulesOf for the source's modules, which are looked up once per upper-cased source name and
 * kept in bySource_. On first use the list comes from the source's registry key: ReadSourceValue
 * reads EventMessageFile, ExpandVariables expands it if it is REG_EXPAND_SZ, MessageFileNames
 * splits it, and each file is loaded as a data file. FormatFrom tries the modules in order, and
 * the first one that formats the message wins; otherwise the strings are joined with CR LF. The
 * destructor releases every loaded module.
 */
#include "platform/eventlog/format.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/registry/key.h"
#include "platform/registry/registry.h"
#include "platform/resources/resources.h"

namespace evt {
namespace {

// The source name is appended directly, so the key path must end in a backslash.
constexpr std::u16string_view kSourcesKey = u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\";
constexpr std::size_t kMaxInserts = 99;  // %1 to %99

// A string value (REG_SZ or REG_EXPAND_SZ) of the source's key; false when there is none.
bool ReadSourceValue(const std::u16string& source, const char16_t* name, std::u16string* text, DWORD* type) {
  // A name with a backslash would reach into another source's key.
  if (source.empty() || source.find(u'\\') != std::u16string::npos) return false;
  const std::u16string path = std::u16string(kSourcesKey) + source;
  UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) return false;
  return reg::ReadString(key.get(), name, text, type) == ERROR_SUCCESS;
}

// %NAME% replaced by the variable's value. The Windows directory of the programs' paths
// ("%SystemRoot%\system32\x") is the root of the platform's drive; an unknown variable is
// left as it is written.
std::u16string ExpandVariables(std::u16string_view text) {
  std::u16string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find(u'%', at), close = open == text.npos ? open : text.find(u'%', open + 1);
    if (close == text.npos) break;
    out += text.substr(at, open - at);
    const std::u16string name(text.substr(open + 1, close - open - 1));
    // "%%" gives an empty name, which skips getenv and is written back as "%%".
    const char* value = name.empty() ? nullptr : std::getenv(ToUtf8(name).c_str());
    // These two names become "C:" whatever the environment holds: "%SystemRoot%\system32\x.dll"
    // becomes "C:\system32\x.dll".
    if (EqualNoCase(name, u"SystemRoot") || EqualNoCase(name, u"windir")) out += u"C:";
    else if (value != nullptr) out += ToUtf16(value);
    else out += text.substr(open, close - open + 1);
    // Scanning resumes after the closing '%', so in "%A%B%" the B is not read as a name.
    at = close + 1;
  }
  out += text.substr(std::min(at, text.size()));
  return out;
}

// The files EventMessageFile names, separated by semicolons.
std::vector<std::u16string> MessageFileNames(const std::u16string& source) {
  std::u16string value;
  DWORD type = REG_NONE;
  std::vector<std::u16string> names;
  if (!ReadSourceValue(source, u"EventMessageFile", &value, &type)) return names;
  if (type == REG_EXPAND_SZ) value = ExpandVariables(value);
  // The bound is <= so the text after the last ';' is still read; the loop ends when at reaches
  // size + 1. "a.dll; b.dll;" yields "a.dll" and "b.dll", and the empty last piece is dropped.
  for (std::size_t at = 0; at <= value.size();) {
    const std::size_t end = std::min(value.find(u';', at), value.size());
    std::u16string name = value.substr(at, end - at);
    while (!name.empty() && name.back() == u' ') name.pop_back();
    while (!name.empty() && name.front() == u' ') name.erase(0, 1);
    if (!name.empty()) names.push_back(std::move(name));
    at = end + 1;
  }
  return names;
}

// "%1" ... "%99": what an insert without a string shows.
const std::array<std::u16string, kMaxInserts>& Placeholders() {
  // Built once, on first call, and kept for the life of the program, so the returned reference and
  // its c_str pointers stay valid.
  static const auto* all = [] {
    auto* a = new std::array<std::u16string, kMaxInserts>;
    for (std::size_t i = 0; i < kMaxInserts; ++i) {
      char text[8];
      // "%%%zu" prints a '%' and then i + 1, so index 0 gives "%1".
      std::snprintf(text, sizeof text, "%%%zu", i + 1);
      (*a)[i] = ToUtf16(text);
    }
    return a;
  }();
  return *all;
}

// Formats message `id` of `module`; false when the module lacks it or it cannot be formed.
bool FormatFrom(HMODULE module, DWORD id, const std::vector<std::u16string>& strings, std::u16string* out) {
  std::array<DWORD_PTR, kMaxInserts> args{};
  for (std::size_t i = 0; i < kMaxInserts; ++i) {
    // Every one of the 99 slots gets a pointer, so any %N up to %99 in the message resolves. An
    // insert with no string shows its own "%N", and strings beyond the 99th are ignored.
    const std::u16string& s = i < strings.size() ? strings[i] : Placeholders()[i];
    args[i] = reinterpret_cast<DWORD_PTR>(s.c_str());
  }
  WCHAR* text = nullptr;
  // The system allocates the buffer, which is copied into out and then released with LocalFree.
  // Language 0 lets the system choose the language.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                     module, id, 0, reinterpret_cast<LPWSTR>(&text), 0, reinterpret_cast<va_list*>(args.data()));
  if (length == 0) return false;
  out->assign(text, length);
  LocalFree(text);
  return true;
}

std::u16string StringsAsTheyAre(const std::vector<std::u16string>& strings) {
  std::u16string out;
  // Fallback text. An empty vector gives empty text.
  for (const auto& s : strings) out += s + u"\r\n";
  return out;
}

}  // namespace

MessageFiles::~MessageFiles() {
  for (const auto& [source, modules] : bySource_)
    for (HMODULE m : modules) FreeLibrary(m);
}

const std::vector<HMODULE>& MessageFiles::ModulesOf(const std::u16string& source) {
  const std::u16string folded = FoldUpper(source);
  // A source whose list is empty is cached too, so its registry lookup is not repeated.
  if (const auto it = bySource_.find(folded); it != bySource_.end()) return it->second;
  std::vector<HMODULE>& modules = bySource_[folded];
  for (const auto& name : MessageFileNames(source))
    if (HMODULE m = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) modules.push_back(m);
  return modules;
}

std::u16string MessageFiles::Text(const std::u16string& source, DWORD eventId,
                                  const std::vector<std::u16string>& strings, bool* fromFile) {
  std::u16string text;
  // Later modules are tried only if the earlier ones lack the message or fail to format it.
  for (HMODULE m : ModulesOf(source)) {
    if (FormatFrom(m, eventId, strings, &text)) {
      if (fromFile) *fromFile = true;
      return text;
    }
  }
  if (fromFile) *fromFile = false;
  return StringsAsTheyAre(strings);
}

}  // namespace evt
