#include "platform/com/vtable_call.h"

#include "platform/com/variant.h"

namespace com {

ffi_type* FfiVariantType() {
  // vt and three reserved words, then the value: two pointer-sized words.
  static ffi_type* elements[] = {&ffi_type_uint16,  &ffi_type_uint16,  &ffi_type_uint16, &ffi_type_uint16,
                                 &ffi_type_pointer, &ffi_type_pointer, nullptr};
  static ffi_type type = [] {
    ffi_type t{};
    t.type = FFI_TYPE_STRUCT;
    t.elements = elements;
    // Lay it out once here, so that concurrent calls never write to the shared description.
    size_t offsets[6];
    ffi_get_struct_offsets(FFI_DEFAULT_ABI, &t, offsets);
    return t;
  }();
  static_assert(sizeof(VARIANT) == 8 + 2 * sizeof(void*));
  return &type;
}

HRESULT CallSlot(void* object, int slot, std::vector<ffi_type*> types, std::vector<void*> values, HRESULT* result) {
  types.insert(types.begin(), &ffi_type_pointer);
  values.insert(values.begin(), &object);
  ffi_cif cif;
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(types.size()), &ffi_type_sint32, types.data()) !=
      FFI_OK)
    return E_UNEXPECTED;
  void* method = (*static_cast<void***>(object))[slot];
  ffi_arg returned = 0;
  ffi_call(&cif, reinterpret_cast<void (*)()>(method), &returned, values.data());
  *result = static_cast<HRESULT>(static_cast<std::int32_t>(returned));
  return S_OK;
}

}  // namespace com
