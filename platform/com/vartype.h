// Facts about VARTYPEs shared by the VARIANT and SAFEARRAY code of this room.
#pragma once

#include "platform/com/variant.h"

namespace com {

// True for a type a VARIANT may hold: a known base type, optionally with VT_ARRAY and/or
// VT_BYREF, where VT_VARIANT needs one of them and VT_EMPTY/VT_NULL take neither.
bool IsValidVariantType(VARTYPE vt);

// Bytes of one value of a base type (VT_VARIANT: a whole VARIANT); 0 for types without a fixed
// size (VT_EMPTY, VT_NULL, VT_RECORD, unknown ones).
std::size_t VarTypeSize(VARTYPE base);

}  // namespace com
