// UTF-8 / UTF-16 conversion and the wide-string helpers the platform functions share.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/types.h"

// Converts UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD. Never fails.
std::string ToUtf8(std::u16string_view text);

// Converts UTF-8 to UTF-16. An invalid sequence becomes U+FFFD. Never fails.
std::u16string ToUtf16(std::string_view text);

// Length of a zero-terminated wide string; 0 for nullptr.
std::size_t WideLength(const WCHAR* text);

// A wide string view of a zero-terminated wide string; empty for nullptr.
std::u16string_view WideView(const WCHAR* text);

// Copies `text` into `buffer` of `capacity` wide characters with a terminator, cutting it to
// capacity - 1 characters when it does not fit. Returns the number of characters written
// without the terminator. Writes nothing when capacity is 0.
std::size_t CopyWide(std::u16string_view text, WCHAR* buffer, std::size_t capacity);

// Upper-case folding as the platform compares names: one UTF-16 unit to one, the simple
// Unicode upper-case mapping, independent of the process's locale. Safe from any thread.
char16_t FoldUpper(char16_t c);
std::u16string FoldUpper(std::u16string_view text);

// True when the two names are equal ignoring case in the sense of FoldUpper.
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
