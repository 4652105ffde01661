#include "platform/com/remote/session.h"

#include <vector>

namespace com::remote {

HRESULT Session::Export(IUnknown* object, REFIID iid, std::uint64_t* id) {
  const Interface* desc = nullptr;
  if (const HRESULT hr = FindInterface(iid, &desc); FAILED(hr)) return hr;
  Key key{object, GuidToString(iid)};
  std::lock_guard lock(mutex_);
  if (const auto it = ids_.find(key); it != ids_.end()) {
    ++entries_.at(it->second).received;
    *id = it->second;
    return S_OK;
  }
  object->AddRef();
  *id = nextId_++;
  entries_.emplace(*id, Entry{object, iid, desc, 1});
  ids_.emplace(std::move(key), *id);
  return S_OK;
}

bool Session::Lookup(std::uint64_t id, ComPtr<IUnknown>* object, const Interface** desc) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  *object = ComPtr<IUnknown>::Share(it->second.object);
  *desc = it->second.desc;
  return true;
}

void Session::Release(std::uint64_t id, std::uint32_t count) {
  IUnknown* object = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& entry = it->second;
    entry.received -= std::min<std::uint64_t>(count, entry.received);
    if (entry.received > 0) return;
    object = entry.object;
    ids_.erase(Key{entry.object, GuidToString(entry.iid)});
    entries_.erase(it);
  }
  // Outside the lock: the object's last release may run any code of the server's, including
  // calls that export into this session.
  object->Release();
}

void Session::NoteLock(IClassFactory* factory) {
  std::lock_guard guard(mutex_);
  auto it = locks_.find(factory);
  if (it == locks_.end()) {
    factory->AddRef();
    it = locks_.emplace(factory, 0).first;
  }
  ++it->second;
}

HRESULT Session::Unlock(IClassFactory* factory) {
  bool last = false;
  {
    std::lock_guard guard(mutex_);
    auto it = locks_.find(factory);
    if (it == locks_.end()) return S_OK;
    last = --it->second == 0;
    if (last) locks_.erase(it);
  }
  // Outside the lock: the server's last unlock may run any code of the server's. The caller
  // holds `factory` for the call, so the session's reference can go after the unlock.
  const HRESULT hr = factory->LockServer(FALSE);
  if (last) factory->Release();
  return hr;
}

void Session::End() {
  std::vector<IUnknown*> left;
  std::map<IClassFactory*, int> locks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) left.push_back(entry.object);
    entries_.clear();
    ids_.clear();
    locks.swap(locks_);
  }
  for (const auto& [factory, count] : locks) {
    for (int i = 0; i < count; ++i) factory->LockServer(FALSE);
    factory->Release();
  }
  for (IUnknown* object : left) object->Release();
}

HRESULT SessionCodec::EncodeObject(Writer& w, IUnknown* object, REFIID iid) {
  if (object == nullptr) {
    w.U8(kObjectNull);
    return S_OK;
  }
  std::uint64_t id = 0;
  if (const HRESULT hr = session_.Export(object, iid, &id); FAILED(hr)) return hr;
  w.U8(kObjectExported);
  w.U64(id);
  w.Guid(iid);
  return S_OK;
}

bool SessionCodec::DecodeObject(Reader& r, REFIID iid, void** object) {
  *object = nullptr;
  const auto tag = r.Take<std::uint8_t>();
  if (!r.ok()) return false;
  if (tag == kObjectNull) return true;
  if (tag != kObjectReturned) return r.Fail();
  const auto id = r.Take<std::uint64_t>();
  ComPtr<IUnknown> held;
  const Interface* desc = nullptr;
  if (!r.ok() || !session_.Lookup(id, &held, &desc)) return r.Fail();
  // The client's proxy may be of another interface of the object; the parameter's type is
  // what the callee expects. An object without it arrives as null.
  held->QueryInterface(iid, object);
  return true;
}

}  // namespace com::remote
