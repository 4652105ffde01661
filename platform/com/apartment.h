// COM initialisation of threads, and the task memory that COM interfaces hand out.
//
// A thread joins the multithreaded apartment or makes its own single-threaded one with
// CoInitializeEx; every successful call (S_OK or S_FALSE) is matched by one CoUninitialize.
#pragma once

#include <cstddef>

#include "platform/com/unknown.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// S_OK for the thread's first initialisation, S_FALSE for a further one of the same kind;
// RPC_E_CHANGED_MODE (nothing counted) when the thread is already in the other kind of
// apartment; E_INVALIDARG for a non-null `reserved` or unknown flags.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit);
// CoInitializeEx(reserved, COINIT_APARTMENTTHREADED).
HRESULT CoInitialize(LPVOID reserved);
// Undoes one successful initialisation of the calling thread; does nothing on a thread that is
// not initialised.
void CoUninitialize();

enum APTTYPE { APTTYPE_CURRENT = -1, APTTYPE_STA = 0, APTTYPE_MTA = 1, APTTYPE_NA = 2, APTTYPE_MAINSTA = 3 };
enum APTTYPEQUALIFIER { APTTYPEQUALIFIER_NONE = 0, APTTYPEQUALIFIER_IMPLICIT_MTA = 1 };

// The calling thread's apartment. A thread that did not initialise COM while another thread
// of the process is in the multithreaded apartment belongs to it implicitly
// (APTTYPEQUALIFIER_IMPLICIT_MTA); otherwise CO_E_NOTINITIALIZED.
HRESULT CoGetApartmentType(APTTYPE* type, APTTYPEQUALIFIER* qualifier);

// Memory passed between callers and callees of COM interfaces. CoTaskMemAlloc(0) still returns
// a unique pointer; nullptr when memory runs out. CoTaskMemFree accepts nullptr.
LPVOID CoTaskMemAlloc(std::size_t bytes);
void CoTaskMemFree(LPVOID memory);
