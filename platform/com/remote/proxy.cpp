// Built without UBSan's vptr check: the proxies made here have method tables of their own
// making, which that check would take for damaged objects.
#include "platform/com/remote/proxy.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/com/remote/no_throw.h"
#include "platform/com/remote/proxy_object.h"
#include "platform/com/typelib.h"
#include "platform/core/text.h"

namespace com::remote {

Writer CallRequest(const Proxy& proxy, std::uint32_t slot) {
  Writer w;
  w.U32(static_cast<std::uint32_t>(Request::kCall));
  w.U64(proxy.id);
  w.U32(slot);
  return w;
}

HRESULT Malformed(Proxy& proxy) {
  proxy.link->Break();
  return RPC_E_DISCONNECTED;
}

bool FinishReply(Reader& r, ErrorInfoData* info) { return ReadErrorInfo(r, info) && r.AtEnd(); }

namespace {

// ---- method tables ----

// The closure of one described method: which method it encodes.
struct Binding {
  const Method* method;
};

// A proxy method table: the two words the C++ ABI puts before a table (offset to the object's
// start, type information), then the slots. Made once per interface and never freed.
struct ProxyTable {
  std::vector<const void*> words;
  std::vector<std::unique_ptr<Binding>> bindings;
  std::deque<std::string> names;
  std::vector<std::unique_ptr<std::type_info>> types;
  const void* const* slots() const { return words.data() + 2; }
};

struct Tables {
  std::mutex mutex;
  std::map<const Interface*, std::unique_ptr<ProxyTable>> byInterface;
  std::set<const void*> slots;  // every table's slot array, to recognise proxies
};

Tables& TheTables() {
  static Tables* tables = new Tables;
  return *tables;
}

template <class F>
const void* Slot(F function) {
  return reinterpret_cast<const void*>(function);
}

// Type information naming the interface and its bases, as the compiler makes it for a class
// that derives from them, so that run-time checks of calls through the interface accept the
// proxy.
const std::type_info* MakeTypeInfo(const Interface& desc, ProxyTable* table) {
  const __cxxabiv1::__class_type_info* base = nullptr;
  for (auto name = desc.typeNames.rbegin(); name != desc.typeNames.rend(); ++name) {
    const char* text = table->names.emplace_back(*name).c_str();
    std::unique_ptr<__cxxabiv1::__class_type_info> type;
    if (base == nullptr) type = std::make_unique<__cxxabiv1::__class_type_info>(text);
    else type = std::make_unique<__cxxabiv1::__si_class_type_info>(text, base);
    base = type.get();
    table->types.push_back(std::move(type));
  }
  return base;
}

HRESULT NotImplemented(void*) { return E_NOTIMPL; }

HRESULT ProxyQueryInterface(void* self, REFIID iid, void** object);
ULONG ProxyAddRef(void* self);
ULONG ProxyRelease(void* self);
void CallDescribed(ffi_cif* cif, void* ret, void** args, void* data);

std::unique_ptr<ProxyTable> BuildTable(const Interface& desc) {
  auto table = std::make_unique<ProxyTable>();
  table->words.assign(2 + desc.slotCount, Slot(NotImplemented));
  table->words[0] = nullptr;
  table->words[1] = MakeTypeInfo(desc, table.get());
  const void** slots = table->words.data() + 2;
  slots[0] = Slot(ProxyQueryInterface);
  slots[1] = Slot(ProxyAddRef);
  slots[2] = Slot(ProxyRelease);
  if (desc.classFactory) {
    slots[3] = Slot(ProxyCreateInstance);
    slots[4] = Slot(ProxyLockServer);
  }
  if (desc.dispatch) {
    slots[3] = Slot(ProxyGetTypeInfoCount);
    slots[4] = Slot(ProxyGetTypeInfo);
    slots[5] = Slot(ProxyGetIDsOfNames);
    slots[6] = Slot(ProxyInvoke);
  }
  for (int slot = 0; slot < desc.slotCount; ++slot) {
    const Method* method = desc.MethodAt(slot);
    if (method == nullptr) continue;
    void* code = nullptr;
    auto* closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &code));
    if (closure == nullptr) return nullptr;
    table->bindings.push_back(std::make_unique<Binding>(Binding{method}));
    if (ffi_prep_closure_loc(closure, const_cast<ffi_cif*>(&method->cif), CallDescribed, table->bindings.back().get(),
                             code) != FFI_OK) {
      ffi_closure_free(closure);
      return nullptr;
    }
    slots[slot] = code;
  }
  return table;
}

const ProxyTable* TableFor(const Interface& desc) {
  Tables& tables = TheTables();
  std::lock_guard lock(tables.mutex);
  auto& table = tables.byInterface[&desc];
  if (table == nullptr) {
    table = BuildTable(desc);
    if (table == nullptr) return nullptr;
    tables.slots.insert(table->slots());
  }
  return table.get();
}

// The proxy behind an interface pointer, or nullptr for any other object.
Proxy* AsProxy(IUnknown* object) {
  const void* slots = *reinterpret_cast<const void* const*>(object);
  Tables& tables = TheTables();
  std::lock_guard lock(tables.mutex);
  return tables.slots.count(slots) ? ProxyOf(object) : nullptr;
}

// ---- IUnknown ----

HRESULT ProxyQueryInterface(void* self, REFIID iid, void** object) {
  return NoThrow([&] {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    Proxy& proxy = *ProxyOf(self);
    if (iid == proxy.desc->iid) {
      ProxyAddRef(self);
      *object = self;
      return S_OK;
    }
    Writer w;
    w.U32(static_cast<std::uint32_t>(Request::kQueryInterface));
    w.U64(proxy.id);
    w.Guid(iid);
    Exchange exchange;
    if (const HRESULT hr = proxy.link->Transact(w, &exchange); FAILED(hr)) return hr;
    Reader& r = exchange.reply();
    const auto hr = r.Take<HRESULT>();
    LinkCodec codec(proxy.link);
    if (!r.ok() || (SUCCEEDED(hr) && !codec.DecodeObject(r, iid, object)) || !r.AtEnd()) {
      if (*object != nullptr) static_cast<IUnknown*>(std::exchange(*object, nullptr))->Release();
      return Malformed(proxy);
    }
    return hr;
  });
}

ULONG ProxyAddRef(void* self) { return ++ProxyOf(self)->refs; }

ULONG ProxyRelease(void* self) {
  Proxy* proxy = ProxyOf(self);
  // Above one reference the count falls without the lock; the last one is taken under the
  // link's proxy lock, where receiving the id again would revive the proxy.
  for (ULONG count = proxy->refs.load(); count > 1;)
    if (proxy->refs.compare_exchange_weak(count, count - 1)) return count - 1;
  std::uint32_t received;
  {
    std::lock_guard lock(proxy->link->proxyMutex);
    if (const ULONG left = --proxy->refs; left != 0) return left;
    proxy->link->proxies.erase(proxy->id);
    received = proxy->received;
  }
  if (!proxy->link->Broken()) {
    NoThrow([&] {
      Writer w;
      w.U32(static_cast<std::uint32_t>(Request::kRelease));
      w.U64(proxy->id);
      w.U32(received);
      Exchange exchange;
      return proxy->link->Transact(w, &exchange);
    });
  }
  delete proxy;
  return 0;
}

// ---- described methods ----

HRESULT CallMethod(Proxy& proxy, const Method& method, void** args) {
  const std::size_t count = method.params.size();
  LinkCodec codec(proxy.link);
  Writer w = CallRequest(proxy, static_cast<std::uint32_t>(method.function->slot));
  for (std::size_t i = 0; i < count; ++i) {
    const ParamPlan& param = method.params[i];
    if (!param.pointer) {
      if (const HRESULT hr = EncodeValue(w, param.value, args[i], codec); FAILED(hr)) return hr;
      continue;
    }
    void* target = *static_cast<void**>(args[i]);
    w.U8(target != nullptr);
    // Plain data also travels in for out-only parameters: what the method leaves untouched
    // comes back as the caller had it, as in process.
    if (target != nullptr && (param.in || IsPlainData(param.value)))
      if (const HRESULT hr = EncodeValue(w, param.value, target, codec); FAILED(hr)) return hr;
  }

  std::vector<std::unique_ptr<ValueCell>> outs(count);
  ErrorInfoData info;
  HRESULT hr;
  {
    Exchange exchange;
    if (const HRESULT sent = proxy.link->Transact(w, &exchange); FAILED(sent)) return sent;
    Reader& r = exchange.reply();
    hr = r.Take<HRESULT>();
    const auto results = r.Take<std::uint8_t>();  // 0: the call failed before its results
    if (results > 1) return Malformed(proxy);
    for (std::size_t i = 0; i < count && r.ok() && results == 1; ++i) {
      const ParamPlan& param = method.params[i];
      if (!param.pointer || !param.out || *static_cast<void**>(args[i]) == nullptr) continue;
      outs[i] = std::make_unique<ValueCell>(param.value);
      if (!DecodeValue(r, param.value, outs[i]->data(), codec)) break;
    }
    if (!FinishReply(r, &info)) return Malformed(proxy);
  }
  // Only now, with the whole reply read, do the caller's values change.
  for (std::size_t i = 0; i < count; ++i) {
    if (outs[i] == nullptr) continue;
    void* target = *static_cast<void**>(args[i]);
    if (method.params[i].in) ClearValue(method.params[i].value, target);
    outs[i]->MoveTo(target);
  }
  ApplyErrorInfo(info, hr);
  return hr;
}

void CallDescribed(ffi_cif*, void* ret, void** args, void* data) {
  const auto* binding = static_cast<const Binding*>(data);
  Proxy& proxy = *ProxyOf(*static_cast<void**>(args[0]));
  *static_cast<ffi_sarg*>(ret) = NoThrow([&] { return CallMethod(proxy, *binding->method, args + 1); });
}

}  // namespace

HRESULT ImportObject(const std::shared_ptr<Link>& link, std::uint64_t id, REFIID iid, void** object) {
  *object = nullptr;
  const Interface* desc = nullptr;
  HRESULT hr = FindInterface(iid, &desc);
  const ProxyTable* table = SUCCEEDED(hr) ? TableFor(*desc) : nullptr;
  if (table == nullptr) {
    Writer w;
    w.U32(static_cast<std::uint32_t>(Request::kRelease));
    w.U64(id);
    w.U32(1);
    Exchange exchange;
    link->Transact(w, &exchange);
    return FAILED(hr) ? hr : E_OUTOFMEMORY;
  }
  std::lock_guard lock(link->proxyMutex);
  if (const auto it = link->proxies.find(id); it != link->proxies.end()) {
    Proxy* proxy = it->second;
    if (proxy->desc != desc) return E_UNEXPECTED;
    ++proxy->refs;
    ++proxy->received;
    *object = &proxy->header;
    return S_OK;
  }
  auto* proxy = new Proxy;
  proxy->header = {table->slots(), proxy};
  proxy->link = link;
  proxy->id = id;
  proxy->desc = desc;
  link->proxies.emplace(id, proxy);
  *object = &proxy->header;
  return S_OK;
}

HRESULT LinkCodec::EncodeObject(Writer& w, IUnknown* object, REFIID) {
  if (object == nullptr) {
    w.U8(kObjectNull);
    return S_OK;
  }
  const Proxy* proxy = AsProxy(object);
  if (proxy == nullptr || proxy->link != link_) return E_NOTIMPL;
  w.U8(kObjectReturned);
  w.U64(proxy->id);
  return S_OK;
}

bool LinkCodec::DecodeObject(Reader& r, REFIID iid, void** object) {
  *object = nullptr;
  const auto tag = r.Take<std::uint8_t>();
  if (!r.ok()) return false;
  if (tag == kObjectNull) return true;
  const auto id = r.Take<std::uint64_t>();
  const auto sent = r.Take<GUID>();
  if (!r.ok() || tag != kObjectExported || sent != iid) return r.Fail();
  // An interface this process cannot describe arrives as null; the server's reference has
  // been given back.
  ImportObject(link_, id, iid, object);
  return true;
}

}  // namespace com::remote
