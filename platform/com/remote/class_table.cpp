#include "platform/com/remote/class_table.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/com/apartment.h"
#include "platform/com/remote/activation.h"
#include "platform/com/remote/no_throw.h"
#include "platform/com/remote/server.h"

namespace com::remote {

namespace {

struct Registration {
  DWORD cookie;
  CLSID clsid;
  IUnknown* object;  // the registration's reference
  DWORD context;
  DWORD flags;
  bool suspended;
  bool used;  // REGCLS_SINGLEUSE: admitted its one activation
};

// Never destroyed: server threads may still look at it while the process exits.
struct Table {
  std::mutex mutex;
  std::condition_variable changed;  // activations ended or the server count rose
  std::vector<Registration> entries;
  DWORD nextCookie = 1;
  ULONG serverCount = 0;
  int activations = 0;  // admitted and not yet finished
};

Table& TheTable() {
  static Table* table = new Table;
  return *table;
}

// Admissions under way on this thread: an activation whose own object is released inside it
// must not wait for itself.
thread_local int tAdmissions = 0;

// How long a count that fell to zero waits for activations admitted before; they run a class
// object's CreateInstance, which is short, so this bound only matters for a stuck one.
constexpr auto kAdmissionWait = std::chrono::seconds(30);

}  // namespace

HRESULT CheckApartment() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  return CoGetApartmentType(&type, &qualifier) == CO_E_NOTINITIALIZED ? CO_E_NOTINITIALIZED : S_OK;
}

Admission::Admission(REFCLSID clsid, DWORD context) : result_(REGDB_E_CLASSNOTREG) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  for (Registration& entry : table.entries) {
    if (entry.clsid != clsid || (entry.context & context) == 0) continue;
    if (entry.suspended || entry.used) {
      result_ = CO_E_SERVER_STOPPING;
      continue;
    }
    if ((entry.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) entry.used = true;
    object_ = ComPtr<IUnknown>::Share(entry.object);
    result_ = S_OK;
    counted_ = true;
    ++table.activations;
    ++tAdmissions;
    return;
  }
}

Admission::~Admission() {
  if (!counted_) return;
  object_.reset();
  Table& table = TheTable();
  {
    std::lock_guard lock(table.mutex);
    --table.activations;
  }
  --tAdmissions;
  table.changed.notify_all();
}

}  // namespace com::remote

using com::remote::TheTable;

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags, DWORD* cookie) {
  return com::remote::NoThrow([&] {
    if (cookie != nullptr) *cookie = 0;
    constexpr DWORD kKnownFlags = REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE | REGCLS_SUSPENDED;
    if (object == nullptr || cookie == nullptr || (flags & ~kKnownFlags) != 0 ||
        (context & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER)) == 0)
      return E_INVALIDARG;
    if (const HRESULT hr = com::remote::CheckApartment(); FAILED(hr)) return hr;
    auto& table = TheTable();
    DWORD registered;
    {
      std::lock_guard lock(table.mutex);
      registered = table.nextCookie++;
      object->AddRef();
      table.entries.push_back({registered, clsid, object, context, flags, (flags & REGCLS_SUSPENDED) != 0, false});
    }
    // Announced only once the registration can admit activations: a client that connects
    // earlier would be refused and start another server.
    if ((context & CLSCTX_LOCAL_SERVER) && !(flags & REGCLS_SUSPENDED)) {
      if (const HRESULT hr = com::remote::PublishClass(clsid); FAILED(hr)) {
        CoRevokeClassObject(registered);
        return hr;
      }
    }
    *cookie = registered;
    return S_OK;
  });
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  auto& table = TheTable();
  IUnknown* object = nullptr;
  {
    std::lock_guard lock(table.mutex);
    for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
      if (it->cookie != cookie) continue;
      object = it->object;
      table.entries.erase(it);
      break;
    }
  }
  if (object == nullptr) return CO_E_OBJNOTREG;
  object->Release();
  return S_OK;
}

HRESULT CoResumeClassObjects() {
  return com::remote::NoThrow([&] {
    auto& table = TheTable();
    std::vector<CLSID> announce;
    {
      std::lock_guard lock(table.mutex);
      for (auto& entry : table.entries) {
        if (entry.suspended && (entry.context & CLSCTX_LOCAL_SERVER)) announce.push_back(entry.clsid);
        entry.suspended = false;
      }
    }
    HRESULT result = S_OK;
    for (const CLSID& clsid : announce)
      if (const HRESULT hr = com::remote::PublishClass(clsid); FAILED(hr) && SUCCEEDED(result)) result = hr;
    return result;
  });
}

HRESULT CoSuspendClassObjects() {
  auto& table = TheTable();
  std::lock_guard lock(table.mutex);
  for (auto& entry : table.entries) entry.suspended = true;
  return S_OK;
}

ULONG CoAddRefServerProcess() {
  auto& table = TheTable();
  ULONG count;
  {
    std::lock_guard lock(table.mutex);
    count = ++table.serverCount;
  }
  table.changed.notify_all();
  return count;
}

ULONG CoReleaseServerProcess() {
  auto& table = TheTable();
  std::unique_lock lock(table.mutex);
  if (table.serverCount == 0) return 0;
  if (--table.serverCount == 0 && com::remote::tAdmissions == 0) {
    // An activation admitted before the fall may still give its object a reference; the
    // process must not announce its end under that object.
    table.changed.wait_for(lock, com::remote::kAdmissionWait,
                           [&] { return table.activations == 0 || table.serverCount != 0; });
  }
  if (table.serverCount == 0)
    for (auto& entry : table.entries) entry.suspended = true;
  return table.serverCount;
}
