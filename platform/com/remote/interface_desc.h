// Descriptions of the interfaces that calls cross processes through: which table slot holds
// which method, and how each parameter is passed. IUnknown, IClassFactory and IDispatch are
// built in; every other interface is described by the type library registered for it
// (HKEY_CLASSES_ROOT\Interface\{iid}\TypeLib), the same description that drives DispInvoke.
#pragma once

#include <ffi.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/resources/typedesc.h"

namespace com::remote {

// A value as it is stored: the type of a by-value argument, or what a pointer argument points
// at. Every kind is "empty" when all its bytes are zero (no BSTR, VT_EMPTY, no interface).
struct ValueType {
  enum Kind : std::uint8_t { kNumber, kBstr, kVariant, kRecord, kInterface };
  Kind kind = kNumber;
  std::uint32_t size = 0;  // bytes in memory
  GUID iid{};              // interfaces: the interface the pointer is
};

struct ParamPlan {
  ValueType value;
  bool pointer = false;  // the argument points at the value (out, in-out, records, T*)
  bool in = false, out = false;
};

// One method of a described interface, with the call interface prepared for libffi.
struct Method {
  const tlb::Function* function = nullptr;
  std::vector<ParamPlan> params;
  std::vector<ffi_type*> argTypes;  // `this` first, then the parameters
  ffi_cif cif{};
};

struct Interface {
  GUID iid{};
  // The C++ names of the interface and its bases, most derived first, IUnknown last, in the
  // compiler's encoding ("11IEventNotify", "9IDispatch", "8IUnknown").
  std::vector<std::string> typeNames;
  int slotCount = 3;
  bool classFactory = false;  // slots 3 and 4 are IClassFactory's
  bool dispatch = false;      // slots 3 to 6 are IDispatch's
  std::shared_ptr<const tlb::Library> library;
  std::vector<std::unique_ptr<Method>> methods;  // by slot; null for built-in slots

  // The described method in `slot`, or nullptr (built-in or no such slot).
  const Method* MethodAt(int slot) const {
    return slot >= 0 && slot < static_cast<int>(methods.size()) ? methods[slot].get() : nullptr;
  }
};

// The description of `iid`. Descriptions are made once per process and never freed, so the
// pointer stays valid for the life of the process. E_NOINTERFACE when the interface is neither
// built in nor described by a registered library (nothing is remembered then, so a later
// registration is seen). Safe from any thread.
HRESULT FindInterface(REFIID iid, const Interface** out);

// True for the plain-data kinds (numbers and records), whose bytes can travel both ways.
inline bool IsPlainData(const ValueType& type) {
  return type.kind == ValueType::kNumber || type.kind == ValueType::kRecord;
}

}  // namespace com::remote
