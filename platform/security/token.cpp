/*
 * Emulates the Windows token privilege calls on Linux capabilities, where kPrivileges ties each
 * known name and LUID to one capability. OpenProcessToken gives a token handle only for the
 * GetCurrentProcess pseudo handle. AdjustTokenPrivileges raises or lowers the matching
 * capabilities in the effective set and records, in g_enabled under g_mutex, which LUIDs it
 * enabled. IsPrivilegeEnabled needs both that record and the effective bit, and libcap is resolved
 * only by the first call that touches capabilities.
 */
#include "platform/security/token.h"

#include <sys/capability.h>

#include <mutex>
#include <optional>
#include <set>

#include "platform/core/errors.h"
#include "platform/core/on_demand.h"
#include "platform/core/text.h"

namespace {

struct Privilege {
  const char16_t* name;
  // Only the low part of a LUID: FindByLuid matches an entry only when HighPart is 0, as
  // LookupPrivilegeValueW writes it.
  DWORD luid;
  cap_value_t capability;
};

constexpr Privilege kPrivileges[] = {
    {u"SeBackupPrivilege", 17, CAP_DAC_READ_SEARCH},
    {u"SeRestorePrivilege", 18, CAP_DAC_OVERRIDE},
    {u"SeShutdownPrivilege", 19, CAP_SYS_BOOT},
};

const Privilege* FindByLuid(const LUID& luid) {
  for (const auto& p : kPrivileges)
    if (luid.HighPart == 0 && luid.LowPart == p.luid) return &p;
  return nullptr;
}

const Privilege* FindByName(std::u16string_view name) {
  for (const auto& p : kPrivileges)
    if (EqualNoCase(name, p.name)) return &p;
  return nullptr;
}

// Holds no state and only gives LookupHandleAs a type to check, so every token handle acts on the
// same process-wide g_enabled.
class Token : public HandleObject {};

// libcap, loaded the first time a privilege is enabled, disabled or looked at: few programs
// ever do, and every program would otherwise load it at start.
struct Cap {
  decltype(&cap_get_proc) getProc = nullptr;
  decltype(&cap_get_flag) getFlag = nullptr;
  decltype(&cap_set_flag) setFlag = nullptr;
  decltype(&cap_set_proc) setProc = nullptr;
  decltype(&cap_free) free = nullptr;
};

// libcap's functions, or nullptr when it cannot be loaded: then no privilege can be enabled
// (ERROR_NOT_ALL_ASSIGNED), as in a process that holds none.
const Cap* TheCap() {
  // The function-local static runs this once, thread-safely; a failed load is kept as nullopt and
  // never retried.
  static const std::optional<Cap> loaded = []() -> std::optional<Cap> {
    OnDemandLibrary library("libcap.so.2", "privileges");
    Cap cap;
    library.Resolve("cap_get_proc", &cap.getProc);
    library.Resolve("cap_get_flag", &cap.getFlag);
    library.Resolve("cap_set_flag", &cap.setFlag);
    library.Resolve("cap_set_proc", &cap.setProc);
    library.Resolve("cap_free", &cap.free);
    if (library.failure().empty()) return cap;
    return std::nullopt;
  }();
  return loaded ? &*loaded : nullptr;
}

std::mutex g_mutex;
auto* g_enabled = new std::set<DWORD>;  // LUIDs this process has enabled

// Raises or lowers one capability in the effective set; false when it is not permitted.
bool SetEffective(cap_value_t capability, bool raise) {
  const Cap* cap = TheCap();
  cap_t caps = cap ? cap->getProc() : nullptr;
  if (caps == nullptr) return false;
  cap_flag_value_t permitted = CAP_CLEAR;
  // Lowering needs no permission: with raise false and the capability not permitted, ok stays true
  // and nothing is changed. Raising an unpermitted capability returns false without touching the
  // sets.
  bool ok = cap->getFlag(caps, capability, CAP_PERMITTED, &permitted) == 0 && (permitted == CAP_SET || !raise);
  if (ok && permitted == CAP_SET) {
    ok = cap->setFlag(caps, CAP_EFFECTIVE, 1, &capability, raise ? CAP_SET : CAP_CLEAR) == 0 && cap->setProc(caps) == 0;
  }
  cap->free(caps);
  return ok;
}

bool IsEffective(cap_value_t capability) {
  const Cap* cap = TheCap();
  cap_t caps = cap ? cap->getProc() : nullptr;
  if (caps == nullptr) return false;
  cap_flag_value_t effective = CAP_CLEAR;
  const bool ok = cap->getFlag(caps, capability, CAP_EFFECTIVE, &effective) == 0 && effective == CAP_SET;
  cap->free(caps);
  return ok;
}

HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

}  // namespace

HANDLE GetCurrentProcess() { return kCurrentProcess; }

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  // A null token gives ERROR_INVALID_PARAMETER even when the process handle is also wrong;
  // desiredAccess is ignored and each call inserts a new Token.
  if (process != kCurrentProcess || token == nullptr) {
    SetLastError(token == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *token = InsertHandle(std::make_shared<Token>());
  return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, LUID* luid) {
  const Privilege* p = name ? FindByName(WideView(name)) : nullptr;
  // An unknown or null name takes precedence and gives ERROR_NO_SUCH_PRIVILEGE even with a
  // nonempty systemName or a null luid.
  if ((systemName != nullptr && *systemName != 0) || luid == nullptr || p == nullptr) {
    SetLastError(p == nullptr ? ERROR_NO_SUCH_PRIVILEGE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *luid = LUID{p->luid, 0};
  return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, const TOKEN_PRIVILEGES* newState, DWORD,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength) {
  if (!LookupHandleAs<Token>(token)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (previousState != nullptr || returnLength != nullptr || (!disableAll && newState == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(g_mutex);
  if (disableAll) {
    // Only privileges this module enabled are lowered; a capability made effective some other way
    // stays as it is.
    for (const auto& p : kPrivileges)
      if (g_enabled->erase(p.luid)) SetEffective(p.capability, false);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  // Every LUID is checked before any is changed, so one unknown entry fails the call with nothing
  // adjusted.
  for (DWORD i = 0; i < newState->PrivilegeCount; ++i)
    if (FindByLuid(newState->Privileges[i].Luid) == nullptr) {
      SetLastError(ERROR_NO_SUCH_PRIVILEGE);
      return FALSE;
    }
  DWORD result = ERROR_SUCCESS;
  for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
    const Privilege* p = FindByLuid(newState->Privileges[i].Luid);
    // An entry that cannot be enabled sets ERROR_NOT_ALL_ASSIGNED, but the loop goes on and the
    // call still returns TRUE. Disabling an entry not enabled here does nothing.
    if (newState->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) {
      if (SetEffective(p->capability, true)) g_enabled->insert(p->luid);
      else result = ERROR_NOT_ALL_ASSIGNED;
    } else if (g_enabled->erase(p->luid)) {
      SetEffective(p->capability, false);
    }
  }
  SetLastError(result);
  return TRUE;
}

bool IsPrivilegeEnabled(LPCWSTR name) {
  const Privilege* p = FindByName(WideView(name));
  if (p == nullptr) return false;
  std::lock_guard lock(g_mutex);
  // If the capability left the effective set by other means after enabling, this gives false.
  return g_enabled->count(p->luid) == 1 && IsEffective(p->capability);
}
