/*
 * Converts GUIDs to and from the 38-character braced registry form and compares them field by
 * field; the parser accepts either hex case, while the printer always writes upper case.
 */
#include "platform/core/guid.h"

#include <cstdlib>
#include <cstring>

bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

std::u16string GuidToString(const GUID& g) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string out = u"{";
  // Emits the low `digits` nibbles of v, most significant first, so put(0x00AB, 4) writes "00AB"
  // with its leading zeros.
  auto put = [&](std::uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
  };
  put(g.Data1, 8);
  out += u'-';
  put(g.Data2, 4);
  out += u'-';
  put(g.Data3, 4);
  out += u'-';
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  out += u'-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  out += u'}';
  return out;
}

bool GuidFromString(std::u16string_view t, GUID* guid) {
  // Length, braces and the four dashes are checked before any digit is read, so malformed input
  // leaves *guid untouched.
  if (t.size() != 38 || t[0] != u'{' || t[37] != u'}' || t[9] != u'-' || t[14] != u'-' || t[19] != u'-' ||
      t[24] != u'-')
    return false;
  auto hex = [&](std::size_t pos, int digits, std::uint64_t* v) {
    *v = 0;
    for (int i = 0; i < digits; ++i) {
      const char16_t c = t[pos + i];
      int d;
      if (c >= u'0' && c <= u'9') d = c - u'0';
      else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
      else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
      else return false;
      *v = (*v << 4) | static_cast<unsigned>(d);
    }
    return true;
  };
  GUID g{};
  std::uint64_t v;
  if (!hex(1, 8, &v)) return false;
  g.Data1 = static_cast<DWORD>(v);
  if (!hex(10, 4, &v)) return false;
  g.Data2 = static_cast<WORD>(v);
  if (!hex(15, 4, &v)) return false;
  g.Data3 = static_cast<WORD>(v);
  // The first two bytes of Data4 come before the dash at 24 and the other six after it, each two
  // characters apart.
  static constexpr std::size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!hex(kBytePos[i], 2, &v)) return false;
    g.Data4[i] = static_cast<BYTE>(v);
  }
  *guid = g;
  return true;
}

GUID MakeGuid(std::u16string_view registryForm) {
  GUID g;
  if (!GuidFromString(registryForm, &g)) std::abort();
  return g;
}
