/*
 * Implements VariantChangeType: the source is dereferenced and duplicated with VariantCopyInd,
 * then Convert dispatches on the target type. Numbers and booleans travel through a Number, which
 * keeps signed, unsigned and real values apart so that range checks happen in the source's own
 * domain. ReadNumber and ParseText produce a Number, ToSigned, ToUnsigned and ToReal narrow it,
 * and WriteNumber stores the result. WriteText formats values for BSTR targets, and WriteInterface
 * moves between IUnknown and IDispatch. The result is built in a separate VARIANT and moved into
 * dest only on success, so dest may be src.
 */
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/com/variant.h"
#include "platform/core/text.h"

namespace {

// A number on its way from one VARIANT type to another.
struct Number {
  // Only the field that matches kind is meaningful; Signed, Unsigned and Real set the others to
  // zero.
  enum Kind { kSigned, kUnsigned, kReal } kind = kSigned;
  std::int64_t s = 0;
  std::uint64_t u = 0;
  double d = 0;
};

Number Signed(std::int64_t v) { return {Number::kSigned, v, 0, 0}; }
Number Unsigned(std::uint64_t v) { return {Number::kUnsigned, 0, v, 0}; }
Number Real(double v) { return {Number::kReal, 0, 0, v}; }

// Strips spaces, tabs, CR and LF at both ends, and text that is all blanks becomes empty.
std::u16string Trimmed(std::u16string_view text) {
  const auto first = text.find_first_not_of(u" \t\r\n");
  if (first == std::u16string_view::npos) return {};
  return std::u16string(text.substr(first, text.find_last_not_of(u" \t\r\n") - first + 1));
}

// Reads decimal text: an integer, else a real number; booleans in words when allowed.
HRESULT ParseText(BSTR bstr, bool words, Number* out) {
  // A null BSTR is read as empty text.
  const std::u16string text = Trimmed({bstr == nullptr ? u"" : bstr, SysStringLen(bstr)});
  // Words are accepted only when Convert asks for them, which it does for a VT_BOOL target; "True"
  // maps to -1 so that it matches VARIANT_TRUE.
  if (words && (EqualNoCase(text, u"True") || EqualNoCase(text, u"#TRUE#"))) return *out = Signed(-1), S_OK;
  if (words && (EqualNoCase(text, u"False") || EqualNoCase(text, u"#FALSE#"))) return *out = Signed(0), S_OK;
  std::string ascii;
  for (const char16_t c : text) {
    // Any non-ASCII character makes the text a type mismatch, including digits from other scripts.
    if (c >= 0x80) return DISP_E_TYPEMISMATCH;
    ascii += static_cast<char>(c);
  }
  // A leading '+' is skipped because from_chars does not accept one, but a lone "+" is kept so
  // that it fails.
  const char* begin = ascii.data() + (ascii.size() > 1 && ascii[0] == '+' ? 1 : 0);
  const char* end = ascii.data() + ascii.size();
  std::int64_t s;
  // The text is tried first as a signed integer, then as an unsigned one for values above
  // INT64_MAX such as "18446744073709551615", and only then as a real; each attempt must consume
  // the whole text, so "12x" fails.
  if (auto r = std::from_chars(begin, end, s); r.ec == std::errc() && r.ptr == end) return *out = Signed(s), S_OK;
  std::uint64_t u;
  if (auto r = std::from_chars(begin, end, u); r.ec == std::errc() && r.ptr == end) return *out = Unsigned(u), S_OK;
  double d;
  // The begin != end test rejects empty text, and a real out of range such as "1e999" is reported
  // as overflow rather than as a mismatch.
  if (auto r = std::from_chars(begin, end, d); r.ptr == end && begin != end) {
    if (r.ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
    if (r.ec == std::errc()) return *out = Real(d), S_OK;
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT ReadNumber(const VARIANT& v, Number* out) {
  switch (v.vt) {
    // VT_EMPTY reads as 0, and VT_BOOL reads as -1 or 0, so true converts to integers as -1.
    case VT_EMPTY: return *out = Signed(0), S_OK;
    case VT_BOOL: return *out = Signed(v.boolVal != 0 ? -1 : 0), S_OK;
    case VT_I1: return *out = Signed(v.cVal), S_OK;
    case VT_I2: return *out = Signed(v.iVal), S_OK;
    case VT_I4: return *out = Signed(v.lVal), S_OK;
    case VT_INT: return *out = Signed(v.intVal), S_OK;
    case VT_I8: return *out = Signed(v.llVal), S_OK;
    case VT_UI1: return *out = Unsigned(v.bVal), S_OK;
    case VT_UI2: return *out = Unsigned(v.uiVal), S_OK;
    case VT_UI4: return *out = Unsigned(v.ulVal), S_OK;
    case VT_UINT: return *out = Unsigned(v.uintVal), S_OK;
    case VT_UI8: return *out = Unsigned(v.ullVal), S_OK;
    case VT_R4: return *out = Real(v.fltVal), S_OK;
    case VT_R8:
    // VT_DATE shares the double representation, so a date converts as its numeric value.
    case VT_DATE: return *out = Real(v.dblVal), S_OK;
    default: return DISP_E_TYPEMISMATCH;
  }
}

// The number as an integer within [min, max] (signed targets) or [0, umax] (unsigned ones);
// reals round half to even.
HRESULT ToSigned(const Number& n, std::int64_t min, std::int64_t max, std::int64_t* out) {
  if (n.kind == Number::kReal) {
    // In the default rounding mode nearbyint rounds half to even, so 2.5 gives 2 and 3.5 gives 4.
    const double r = std::nearbyint(n.d);
    // The negated comparison also fails for NaN. The extra bound catches 2^63, which is what
    // static_cast<double>(INT64_MAX) rounds to and which the integer cast could not represent.
    if (!(r >= static_cast<double>(min) && r <= static_cast<double>(max)) || r >= 9223372036854775808.0)
      return DISP_E_OVERFLOW;
    *out = static_cast<std::int64_t>(r);
  } else if (n.kind == Number::kUnsigned) {
    // max is non-negative for every signed target, so the cast is exact; for example, an unsigned
    // 200 into VT_I1 (max 127) overflows.
    if (n.u > static_cast<std::uint64_t>(max)) return DISP_E_OVERFLOW;
    *out = static_cast<std::int64_t>(n.u);
  } else {
    if (n.s < min || n.s > max) return DISP_E_OVERFLOW;
    *out = n.s;
  }
  return S_OK;
}

HRESULT ToUnsigned(const Number& n, std::uint64_t max, std::uint64_t* out) {
  if (n.kind == Number::kReal) {
    const double r = std::nearbyint(n.d);
    // UINT64_MAX becomes 2^64 as a double, so the explicit bound stops 2^64 itself; -0.4 rounds to
    // -0, passes r >= 0 and is stored as 0.
    if (!(r >= 0 && r <= static_cast<double>(max)) || r >= 18446744073709551616.0) return DISP_E_OVERFLOW;
    *out = static_cast<std::uint64_t>(r);
  } else if (n.kind == Number::kSigned) {
    // A negative signed value never fits an unsigned target.
    if (n.s < 0 || static_cast<std::uint64_t>(n.s) > max) return DISP_E_OVERFLOW;
    *out = static_cast<std::uint64_t>(n.s);
  } else {
    if (n.u > max) return DISP_E_OVERFLOW;
    *out = n.u;
  }
  return S_OK;
}

// 64-bit integers beyond 2^53 lose precision here; for example, 2^63+1 becomes 2^63.
double ToReal(const Number& n) {
  return n.kind == Number::kReal     ? n.d
         : n.kind == Number::kSigned ? static_cast<double>(n.s)
                                     : static_cast<double>(n.u);
}

// Writes the low sizeof(T) bytes of the union and sets the tag; in this file out starts from
// VariantInit, so the bytes above are zero.
template <class T>
void Put(VARIANT* out, VARTYPE vt, T value) {
  out->vt = vt;
  std::memcpy(&out->llVal, &value, sizeof value);
}

HRESULT WriteNumber(const Number& n, VARTYPE vt, VARIANT* out) {
  struct Range {
    VARTYPE vt;
    std::int64_t min, max;
  };
  // VT_INT shares VT_I4's range and is stored in 32 bits.
  static constexpr Range kSigned[] = {{VT_I1, INT8_MIN, INT8_MAX},
                                      {VT_I2, INT16_MIN, INT16_MAX},
                                      {VT_I4, INT32_MIN, INT32_MAX},
                                      {VT_INT, INT32_MIN, INT32_MAX},
                                      {VT_I8, INT64_MIN, INT64_MAX}};
  static constexpr std::pair<VARTYPE, std::uint64_t> kUnsigned[] = {
      {VT_UI1, UINT8_MAX}, {VT_UI2, UINT16_MAX}, {VT_UI4, UINT32_MAX}, {VT_UINT, UINT32_MAX}, {VT_UI8, UINT64_MAX}};
  for (const auto& r : kSigned) {
    if (r.vt != vt) continue;
    std::int64_t v;
    if (const HRESULT hr = ToSigned(n, r.min, r.max, &v); FAILED(hr)) return hr;
    // The range check has already passed, so each narrowing cast keeps the value.
    if (vt == VT_I1) Put(out, vt, static_cast<std::int8_t>(v));
    else if (vt == VT_I2) Put(out, vt, static_cast<std::int16_t>(v));
    else if (vt == VT_I8) Put(out, vt, v);
    else Put(out, vt, static_cast<std::int32_t>(v));
    return S_OK;
  }
  for (const auto& [type, max] : kUnsigned) {
    if (type != vt) continue;
    std::uint64_t v;
    if (const HRESULT hr = ToUnsigned(n, max, &v); FAILED(hr)) return hr;
    if (vt == VT_UI1) Put(out, vt, static_cast<std::uint8_t>(v));
    else if (vt == VT_UI2) Put(out, vt, static_cast<std::uint16_t>(v));
    else if (vt == VT_UI8) Put(out, vt, v);
    else Put(out, vt, static_cast<std::uint32_t>(v));
    return S_OK;
  }
  // The remaining targets take the value as a double.
  const double d = ToReal(n);
  if (vt == VT_R8 || vt == VT_DATE) return Put(out, vt, d), S_OK;
  // A value beyond FLT_MAX overflows; smaller ones are rounded to the nearest float.
  if (vt == VT_R4) return std::fabs(d) > FLT_MAX ? DISP_E_OVERFLOW : (Put(out, vt, static_cast<float>(d)), S_OK);
  // Any non-zero number becomes VARIANT_TRUE, including 0.5.
  if (vt == VT_BOOL) return Put(out, vt, static_cast<VARIANT_BOOL>(d != 0 ? VARIANT_TRUE : VARIANT_FALSE)), S_OK;
  // Targets such as VT_NULL, VT_CY and VT_ERROR have no numeric path.
  return DISP_E_TYPEMISMATCH;
}

HRESULT WriteText(const VARIANT& v, USHORT flags, VARIANT* out) {
  std::string text;
  // Without VARIANT_ALPHABOOL a VT_BOOL goes through ReadNumber and is written as "-1" or "0".
  if (v.vt == VT_BOOL && (flags & VARIANT_ALPHABOOL)) {
    text = v.boolVal != 0 ? "True" : "False";
  } else if (v.vt != VT_EMPTY) {
    Number n;
    if (const HRESULT hr = ReadNumber(v, &n); FAILED(hr)) return hr;
    char buffer[64];
    std::to_chars_result r{};
    // A VT_R4 is formatted from the float itself, so 0.1f gives "0.1" rather than the digits of
    // its widened double.
    if (v.vt == VT_R4) r = std::to_chars(buffer, buffer + sizeof buffer, v.fltVal);
    else if (n.kind == Number::kReal) r = std::to_chars(buffer, buffer + sizeof buffer, n.d);
    else if (n.kind == Number::kSigned) r = std::to_chars(buffer, buffer + sizeof buffer, n.s);
    else r = std::to_chars(buffer, buffer + sizeof buffer, n.u);
    // The 64-byte buffer holds the shortest form of any of these doubles, floats or 64-bit
    // integers.
    text.assign(buffer, r.ptr);
  }
  const std::u16string wide = ToUtf16(text);
  // The tag is set only after allocation succeeds, so on failure out stays as it was.
  out->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  if (out->bstrVal == nullptr) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  return S_OK;
}

HRESULT WriteInterface(const VARIANT& v, VARTYPE vt, VARIANT* out) {
  // Only interface sources convert; numbers, strings and VT_NULL are mismatches.
  if (v.vt != VT_UNKNOWN && v.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
  out->vt = vt;
  out->punkVal = nullptr;
  // A null interface converts to a null one of the target type.
  if (v.punkVal == nullptr) return S_OK;
  void* object = nullptr;
  // Any QueryInterface failure is reported as DISP_E_TYPEMISMATCH, whatever its own code; on
  // success out owns the new reference.
  if (FAILED(v.punkVal->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &object)))
    return DISP_E_TYPEMISMATCH;
  out->punkVal = static_cast<IUnknown*>(object);
  return S_OK;
}

// Converts an owning, non-reference VARIANT into a new value of type `vt` in *out.
HRESULT Convert(const VARIANT& v, USHORT flags, VARTYPE vt, VARIANT* out) {
  // The same type gives a plain copy, deep for strings and arrays.
  if (v.vt == vt) return VariantCopy(out, &v);
  // Any source converts to VT_EMPTY, and out stays as VariantInit left it.
  if (vt == VT_EMPTY) return S_OK;
  // Array types, and reference targets, have no conversion.
  if ((v.vt | vt) & (VT_ARRAY | VT_BYREF)) return DISP_E_TYPEMISMATCH;
  if (vt == VT_BSTR) return WriteText(v, flags, out);
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) return WriteInterface(v, vt, out);
  Number n;
  // Text is read with words only for a VT_BOOL target, so "True" converts to VT_BOOL but is a
  // mismatch for VT_I4.
  HRESULT hr = v.vt == VT_BSTR ? ParseText(v.bstrVal, vt == VT_BOOL, &n) : ReadNumber(v, &n);
  return FAILED(hr) ? hr : WriteNumber(n, vt, out);
}

}  // namespace

// The locale is ignored; from_chars and to_chars always use '.' as the decimal point.
HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID, USHORT flags, VARTYPE vt) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  VARIANT value, converted;
  VariantInit(&value);
  VariantInit(&converted);
  // value owns a dereferenced duplicate of src, so clearing dest below cannot affect the
  // conversion even when dest is src.
  if (const HRESULT hr = VariantCopyInd(&value, src); FAILED(hr)) return hr;
  const HRESULT hr = Convert(value, flags, vt, &converted);
  VariantClear(&value);
  if (FAILED(hr)) return hr;
  // dest is replaced only after a successful conversion; if clearing it fails, the result is
  // discarded and dest keeps its old value.
  if (const HRESULT cleared = VariantClear(dest); FAILED(cleared)) {
    VariantClear(&converted);
    return cleared;
  }
  *dest = converted;
  return S_OK;
}

// Same as the Ex form with locale 0.
HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt) {
  return VariantChangeTypeEx(dest, src, 0, flags, vt);
}
