// BSTR: a length-prefixed UTF-16 string. The pointer addresses the first character; the 32-bit
// byte length sits just before it and two zero bytes follow the text, so a BSTR is also a
// terminated wide string. A null BSTR is the empty string. Embedded zeros are kept.
//
// BSTRs are allocated and freed only by these functions; any thread may free a BSTR that any
// other allocated. All functions are safe from any thread.
#pragma once

#include <string_view>

#include "platform/com/unknown.h"

using BSTR = OLECHAR*;

// A new BSTR holding the terminated `text`; nullptr for a null `text` or when memory runs out.
BSTR SysAllocString(const OLECHAR* text);
// A new BSTR of `length` characters copied from `text`, or zero-filled when `text` is null.
// nullptr when memory runs out.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// A new BSTR of `bytes` bytes (an odd count is allowed) copied from `data` or zero-filled.
BSTR SysAllocStringByteLen(LPCSTR data, UINT bytes);
// Replaces *target with a new copy of `text`, freeing the old one. FALSE (target unchanged)
// when memory runs out.
BOOL SysReAllocString(BSTR* target, const OLECHAR* text);
BOOL SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length);
// Frees a BSTR; nullptr is allowed.
void SysFreeString(BSTR text);
// Length in characters (bytes / 2, rounded down) and in bytes; 0 for nullptr.
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

// Owns one BSTR and frees it. Not copyable.
class UniqueBstr {
 public:
  UniqueBstr() = default;
  // A new BSTR copied from `text`; get() is nullptr when memory ran out. (A factory rather than
  // a constructor, so that a BSTR is never copied where taking it over was meant.)
  static UniqueBstr Copy(std::u16string_view text) {
    return Attach(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
  }
  // Takes ownership of `text`.
  static UniqueBstr Attach(BSTR text) {
    UniqueBstr owner;
    owner.b_ = text;
    return owner;
  }
  ~UniqueBstr() { SysFreeString(b_); }
  UniqueBstr(const UniqueBstr&) = delete;
  UniqueBstr& operator=(const UniqueBstr&) = delete;
  UniqueBstr(UniqueBstr&& o) noexcept : b_(o.release()) {}
  UniqueBstr& operator=(UniqueBstr&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }

  BSTR get() const { return b_; }
  explicit operator bool() const { return b_ != nullptr; }
  std::u16string_view view() const { return {b_ == nullptr ? u"" : b_, SysStringLen(b_)}; }
  BSTR release() {
    BSTR b = b_;
    b_ = nullptr;
    return b;
  }
  void reset(BSTR text = nullptr) {
    if (text != b_) SysFreeString(b_);
    b_ = text;
  }
  // Frees the held string and returns the place for an out parameter to fill.
  BSTR* put() {
    reset();
    return &b_;
  }

 private:
  BSTR b_ = nullptr;
};
