/*
 * Keeps each thread's COM initialisations in a thread-local count and kind, and keeps a
 * process-wide count of threads that are in the multithreaded apartment. CoInitializeEx and
 * CoUninitialize update both. CoGetApartmentType reads the thread's own record first and falls
 * back to the shared count to report implicit membership. Task memory is plain malloc and free.
 */
#include "platform/com/apartment.h"

#include <atomic>
#include <cstdlib>

namespace {

// The calling thread's initialisations: how many, and of which kind.
struct ThreadApartment {
  int count = 0;
  bool multithreaded = false;
};

thread_local ThreadApartment tApartment;

// Threads currently initialised into the multithreaded apartment; while there are any, other
// threads of the process belong to it implicitly.
std::atomic<int> gMultithreadedThreads{0};

}  // namespace

HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit) {
  constexpr DWORD kKnown = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
  if (reserved != nullptr || (coinit & ~kKnown) != 0) return E_INVALIDARG;
  // COINIT_MULTITHREADED is 0, so the kind comes from whether the apartment-threaded bit is
  // absent: 0x2|0x4 gives single-threaded, and 0x4 alone gives multithreaded.
  const bool multithreaded = (coinit & COINIT_APARTMENTTHREADED) == 0;
  // A repeat of the same kind only raises the count; a mismatch returns before anything is
  // counted, so no CoUninitialize is owed for it.
  if (tApartment.count > 0) {
    if (tApartment.multithreaded != multithreaded) return RPC_E_CHANGED_MODE;
    ++tApartment.count;
    return S_FALSE;
  }
  tApartment.count = 1;
  tApartment.multithreaded = multithreaded;
  if (multithreaded) ++gMultithreadedThreads;
  return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (tApartment.count == 0) return;
  // The shared count falls only when the last nested initialisation of a multithreaded thread is
  // undone.
  if (--tApartment.count == 0 && tApartment.multithreaded) --gMultithreadedThreads;
}

HRESULT CoGetApartmentType(APTTYPE* type, APTTYPEQUALIFIER* qualifier) {
  if (type == nullptr || qualifier == nullptr) return E_INVALIDARG;
  *qualifier = APTTYPEQUALIFIER_NONE;
  if (tApartment.count > 0) {
    *type = tApartment.multithreaded ? APTTYPE_MTA : APTTYPE_STA;
    return S_OK;
  }
  if (gMultithreadedThreads.load() > 0) {
    *type = APTTYPE_MTA;
    *qualifier = APTTYPEQUALIFIER_IMPLICIT_MTA;
    return S_OK;
  }
  *type = APTTYPE_CURRENT;
  return CO_E_NOTINITIALIZED;
}

// Zero becomes one byte, so even an empty request gets a distinct pointer rather than malloc's
// implementation-defined result for zero.
LPVOID CoTaskMemAlloc(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

void CoTaskMemFree(LPVOID memory) { std::free(memory); }
