/*
 * Lays each BSTR out in one malloc'd block: a 32-bit byte count, the text, and three zero bytes,
 * with the pointer handed out just past the count. Every allocator ends in SysAllocStringByteLen;
 * the character-based ones double the length, and reallocation builds the new string before it
 * frees the old. Freeing and the length queries step back from the pointer to the start of the
 * block.
 */
#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>

#include "platform/core/text.h"

namespace {

// Layout of the block behind a BSTR: the 32-bit byte length, the text, then two zero bytes
// (three for an odd length, so that the terminating character is whole).
constexpr std::size_t kPrefix = sizeof(std::uint32_t);
// The cap keeps kPrefix + bytes + 3 from wrapping, and SysAllocStringLen checks against half of it
// so that length * 2 cannot wrap either.
constexpr UINT kMaxBytes = 0x7FFFFFF0u;

BYTE* BlockOf(BSTR text) { return reinterpret_cast<BYTE*>(text) - kPrefix; }

}  // namespace

BSTR SysAllocStringByteLen(LPCSTR data, UINT bytes) {
  if (bytes > kMaxBytes) return nullptr;
  // The three extra bytes cover odd counts: for bytes = 3 the text fills offsets 4..6 and zeros
  // fill 7..9, so the character at offsets 8..9 is a whole zero terminator.
  auto* block = static_cast<BYTE*>(std::malloc(kPrefix + bytes + 3));
  if (block == nullptr) return nullptr;
  const std::uint32_t length = bytes;
  std::memcpy(block, &length, kPrefix);
  if (data != nullptr) std::memcpy(block + kPrefix, data, bytes);
  else std::memset(block + kPrefix, 0, bytes);
  std::memset(block + kPrefix + bytes, 0, 3);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > kMaxBytes / 2) return nullptr;
  return SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), length * 2);
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(WideLength(text)));
}

BOOL SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) {
  if (target == nullptr) return FALSE;
  // The copy is made first, so on failure *target is left as it was and still belongs to the
  // caller.
  BSTR copy = SysAllocStringLen(text, length);
  if (copy == nullptr) return FALSE;
  SysFreeString(*target);
  *target = copy;
  return TRUE;
}

BOOL SysReAllocString(BSTR* target, const OLECHAR* text) {
  return SysReAllocStringLen(target, text, static_cast<UINT>(WideLength(text)));
}

void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(BlockOf(text));
}

UINT SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t length;
  std::memcpy(&length, BlockOf(text), kPrefix);
  return length;
}

// Rounds down: a BSTR of 3 bytes has a length of 1.
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / 2; }
