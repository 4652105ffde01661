// The proxy object and what its methods share. proxy.cpp makes proxies and carries IUnknown
// and the described methods; proxy_builtin.cpp carries IClassFactory and IDispatch by hand.
#pragma once

#include <atomic>
#include <memory>

#include "platform/com/dispatch.h"
#include "platform/com/remote/interface_desc.h"
#include "platform/com/remote/link.h"
#include "platform/com/remote/marshal.h"

namespace com::remote {

struct Proxy;

// What an interface pointer to a proxy points at: the method table, then the proxy. The
// proxy is found from the pointer without assumptions about its own layout.
struct ProxyHeader {
  const void* const* table;
  Proxy* proxy;
};

struct Proxy {
  ProxyHeader header;
  std::atomic<ULONG> refs{1};
  std::shared_ptr<Link> link;
  std::uint64_t id = 0;
  const Interface* desc = nullptr;
  std::uint32_t received = 1;  // guarded by link->proxyMutex
};

// The proxy behind the `this` of a method-table slot.
inline Proxy* ProxyOf(void* self) { return static_cast<ProxyHeader*>(self)->proxy; }

// A request for method `slot` of the proxy's object; the arguments follow.
Writer CallRequest(const Proxy& proxy, std::uint32_t slot);

// For a reply that does not decode: the server cannot be trusted to be what it was, so its
// link is broken. Returns RPC_E_DISCONNECTED.
HRESULT Malformed(Proxy& proxy);

// Reads the error information that ends every call's reply, and checks the reply ends there.
bool FinishReply(Reader& reader, ErrorInfoData* info);

// The slots of IClassFactory and IDispatch, with `self` the interface pointer.
HRESULT ProxyCreateInstance(void* self, IUnknown* outer, REFIID iid, void** object);
HRESULT ProxyLockServer(void* self, BOOL lock);
HRESULT ProxyGetTypeInfoCount(void* self, UINT* count);
HRESULT ProxyGetTypeInfo(void* self, UINT index, LCID lcid, ITypeInfo** info);
HRESULT ProxyGetIDsOfNames(void* self, REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids);
HRESULT ProxyInvoke(void* self, DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                    EXCEPINFO* excepInfo, UINT* argErr);

}  // namespace com::remote
