// Base types of the platform layer: integer widths, text units, handles and result codes.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD_PTR = std::uintptr_t;
using UINT_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using BOOL = int;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using CHAR = char;
using WCHAR = char16_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using LPVOID = void*;
using LPCVOID = const void*;
using HANDLE = void*;
using LSTATUS = LONG;
using HRESULT = std::int32_t;

// BOOL is int, so any nonzero value counts as true in a condition; comparing with TRUE checks only
// for 1.
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
// All bits set: -1 widened to pointer width, a value distinct from nullptr.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
  // The two 32-bit halves of one 64-bit count: a ULONGLONG v from FileTimeNow splits as low = v &
  // 0xFFFFFFFF and high = v >> 32.
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct LUID {
  // Signed HighPart, unsigned LowPart.
  DWORD LowPart;
  LONG HighPart;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
