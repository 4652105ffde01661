// Type library descriptions: the block a program writes in its resource file and the model the
// loader builds from it. One description drives IDispatch (names, dispatch ids, argument
// conversion) and the marshaling of calls between processes.
//
//   typelib 1 Server                          resource TYPELIB 1, library name
//       uuid {A1B2C3D4-0000-4000-8000-000000000001}
//       version 1.0
//       lcid 0
//       syskind win32                         win32 (default) or win64
//       helpstring "Server Type Library"
//
//       interface IThing : IDispatch          base: IUnknown, IDispatch or an earlier interface
//           uuid {...}
//           flags dual oleautomation          optional: dual oleautomation hidden nonextensible
//           method 1 Put(in BSTR name, in out tagRec* rec)
//           method 2 Get(in LONG index, out retval BSTR* name)
//           propget 3 Size(out retval LONG* size)
//           propput 3 Size(in LONG size)
//       end
//
//       record tagRec                         plain data only, natural alignment
//           SHORT szName[100]     at 0        "at" checks the offset; optional
//           LONG  bFlags[5]       at 200
//           size 220                          checks the size; optional
//       end
//
//       class Thing
//           uuid {...}
//           flags noncreatable                optional
//           default IThing                    the default interface; "implements X" adds others
//       end
//   end
//
// Methods return HRESULT and take the table slots after their base's, in the order written.
// Parameters: directions in, out, in out; "retval" (the last parameter, out, one pointer) and
// "optional" (a VARIANT by value) may be added. Types: CHAR BYTE SHORT USHORT LONG ULONG INT
// UINT LONGLONG ULONGLONG FLOAT DOUBLE VARIANT_BOOL HRESULT BSTR VARIANT, IUnknown* IDispatch*
// and the library's own interfaces (with one *) and records (by pointer in parameters), each
// with up to one further * (interfaces: two). Record fields are numbers, VARIANT_BOOL or
// records, optionally fixed arrays (T name[5][100]).
//
// Parsing is pure computation, safe from any thread; a parsed Library is immutable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/guid.h"
#include "platform/core/types.h"
#include "platform/resources/script.h"

namespace tlb {

// Type codes, numerically the VARIANT type codes of the same names.
enum Vt : std::uint16_t {
  kI2 = 2,
  kI4 = 3,
  kR4 = 4,
  kR8 = 5,
  kBstr = 8,
  kDispatch = 9,
  kError = 10,
  kBool = 11,
  kVariant = 12,
  kUnknown = 13,
  kI1 = 16,
  kUI1 = 17,
  kUI2 = 18,
  kUI4 = 19,
  kI8 = 20,
  kUI8 = 21,
  kInt = 22,
  kUInt = 23,
  kUserDefined = 29,
};

enum class Kind { kInterface, kRecord, kClass };

// A type as written. For kUserDefined, `name` names a record or interface of the library and
// `target` is its index in Library::types. `indirection` counts the stars beyond an interface
// pointer's own: "IThing*" is 0, "IThing**" is 1, "BSTR*" is 1. `dims` are fixed array
// dimensions (fields only), outermost first.
struct TypeRef {
  std::uint16_t vt = 0;
  std::u16string name;
  int target = -1;
  int indirection = 0;
  std::vector<std::uint32_t> dims;
};

struct Param {
  std::u16string name;
  TypeRef type;
  bool in = false, out = false, retval = false, optional = false;
};

// Invocation kinds, numerically the dispatch flags DISPATCH_METHOD, _PROPERTYGET, _PROPERTYPUT.
enum InvokeKind : std::uint16_t { kMethod = 1, kPropGet = 2, kPropPut = 4 };

struct Function {
  std::int32_t id = 0;
  std::u16string name;
  InvokeKind kind = kMethod;
  std::vector<Param> params;
  int slot = 0;  // position in the method table, counting from 0 at QueryInterface
};

struct Field {
  std::u16string name;
  TypeRef type;
  std::uint32_t offset = 0, size = 0;
};

// Type flags, numerically the platform's TYPEFLAG_F* values.
enum TypeFlag : std::uint16_t {
  kCanCreate = 0x2,
  kHidden = 0x10,
  kDual = 0x40,
  kNonExtensible = 0x80,
  kOleAutomation = 0x100,
  kDispatchable = 0x1000,
};

struct TypeEntry {
  Kind kind = Kind::kInterface;
  std::u16string name, help;
  GUID guid{};
  std::uint16_t flags = 0;
  // interfaces
  std::u16string base;  // "IUnknown", "IDispatch" or a library interface
  int baseIndex = -1;   // its index in Library::types, -1 for IUnknown and IDispatch
  int firstSlot = 0;    // table slot of the first own method
  std::vector<Function> functions;
  // records
  std::vector<Field> fields;
  std::uint32_t size = 0, alignment = 1;
  // classes: implemented interfaces, the default first
  std::vector<std::u16string> interfaces;
};

// System kinds, numerically the platform's SYSKIND values.
enum SysKind : std::uint16_t { kWin32 = 1, kWin64 = 3 };

struct Library {
  std::uint32_t resourceId = 1;
  std::u16string name, help;
  GUID guid{};
  std::uint16_t major = 0, minor = 0;
  std::uint32_t lcid = 0;
  SysKind syskind = kWin32;
  std::vector<TypeEntry> types;

  // Index of the type of that name (case-insensitive) or GUID, -1 when there is none.
  int Find(std::u16string_view name) const;
  int Find(const GUID& guid) const;
};

// Parses a library block (tokenized lines, starting with its "typelib" line at lines[*pos]) and
// leaves *pos after its "end". On failure returns false with "line N: what" in *error.
bool ParseLibrary(const std::vector<res::Line>& lines, std::size_t* pos, Library* out, std::string* error);

// Parses the text of one library block as stored in a TYPELIB resource.
bool ParseLibraryText(std::string_view text, Library* out, std::string* error);

// True for IUnknown, IDispatch and the library's interfaces (after parsing).
bool IsInterfaceType(const Library& lib, const TypeRef& type);

// Size in bytes of a value of this type, fixed arrays and records included.
std::uint32_t SizeOf(const Library& lib, const TypeRef& type);

}  // namespace tlb
