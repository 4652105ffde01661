// The storage object "UlmetSnap.Tesk": an in-process server (the shared object that
// InprocServer32 names) whose objects work on the storage service's state (storage_store.h).
// They keep nothing of the service themselves, so several objects, threads and processes see
// one service.
#include <atomic>
#include <string>

#include "platform/com/comptr.h"
#include "platform/com/errorinfo.h"
#include "platform/com/unknown_impl.h"
#include "platform/core/errors.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "product_sim/storage_interfaces.h"
#include "product_sim/storage_store.h"

namespace {

const IID* const kOwnInterfaces[] = {&IID_IStorageServer, &IID_IPoolList, &IID_IPool, &IID_IPoolUnits};

// Leaves `description` as the calling thread's error information and returns `hr`.
HRESULT Fail(HRESULT hr, const std::string& description, REFIID iid) {
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create))) {
    std::u16string text = ToUtf16(description), source = kStorageProgId;
    create->SetGUID(iid);
    create->SetSource(source.data());
    create->SetDescription(text.data());
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  return hr;
}

HRESULT Fail(const storage::Result& r, REFIID iid) { return Fail(r.hr, r.description, iid); }

// The text of a VT_BSTR argument (also by reference); false for anything else or an empty one.
bool BstrArgument(const VARIANT* v, std::u16string* text) {
  if (v == nullptr) return false;
  BSTR b = nullptr;
  if (v->vt == VT_BSTR) b = v->bstrVal;
  else if (v->vt == (VT_BSTR | VT_BYREF) && v->pbstrVal != nullptr) b = *v->pbstrVal;
  else return false;
  if (b == nullptr || SysStringLen(b) == 0) return false;
  text->assign(b, SysStringLen(b));
  return true;
}

// IUnknown for one interface (of the object `Derived`) and ISupportErrorInfo, and IDispatch
// answered as "no type information".
template <class Derived, class Interface, const IID& kIid>
class Object : public com::UnknownImpl<Derived, com::Answers<Interface, kIid, IID_IDispatch>,
                                       com::Answers<ISupportErrorInfo, IID_ISupportErrorInfo>> {
 public:
  HRESULT InterfaceSupportsErrorInfo(REFIID iid) override {
    for (const IID* own : kOwnInterfaces)
      if (iid == *own) return S_OK;
    return S_FALSE;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

 protected:
  static HRESULT NotOffered() { return Fail(E_NOTIMPL, "This storage object does not offer that operation.", kIid); }
};

class PoolUnits final : public Object<PoolUnits, IPoolUnits, IID_IPoolUnits> {
 public:
  explicit PoolUnits(std::u16string pool) : pool_(std::move(pool)) {}
  HRESULT GetCount(LONG*) override { return NotOffered(); }
  HRESULT GetItem(VARIANT*, VARIANT*) override { return NotOffered(); }
  HRESULT GetEnumerator(IUnknown**) override { return NotOffered(); }
  HRESULT AddUnit(VARIANT*) override { return NotOffered(); }
  HRESULT Refresh() override { return NotOffered(); }

  HRESULT RemoveUnit(VARIANT* unit) override {
    std::u16string name;
    LONG disk = 0;
    if (!BstrArgument(unit, &name) || !storage::ParseUnitName(name, &disk))
      return Fail(E_INVALIDARG, "A unit is named \"Disk\" and its disk number, such as Disk3.", IID_IPoolUnits);
    const storage::Result r = storage::RemoveDisk(pool_, disk);
    return r.ok() ? S_OK : Fail(r, IID_IPoolUnits);
  }

 private:
  const std::u16string pool_;
};

class Pool final : public Object<Pool, IPool, IID_IPool> {
 public:
  explicit Pool(std::u16string name) : name_(std::move(name)) {}
  HRESULT GetName(BSTR*) override { return NotOffered(); }
  HRESULT GetState(LONG*) override { return NotOffered(); }
  HRESULT GetCapacity(DWORD*) override { return NotOffered(); }
  HRESULT GetFreeSpace(DWORD*) override { return NotOffered(); }
  HRESULT GetUnitCount(LONG*) override { return NotOffered(); }
  HRESULT GetVirtualDisks(IUnknown**) override { return NotOffered(); }
  HRESULT GetSnapshots(IUnknown**) override { return NotOffered(); }
  HRESULT Rename(BSTR) override { return NotOffered(); }
  HRESULT Refresh() override { return NotOffered(); }
  HRESULT AddUnit(VARIANT*) override { return NotOffered(); }
  HRESULT CreateVirtualDisk(VARIANT*) override { return NotOffered(); }
  HRESULT DeleteVirtualDisk(VARIANT*) override { return NotOffered(); }
  HRESULT CreateSnapshot(VARIANT*) override { return NotOffered(); }
  HRESULT DeleteSnapshot(VARIANT*) override { return NotOffered(); }
  HRESULT GetProperty(BSTR, VARIANT*) override { return NotOffered(); }
  HRESULT SetProperty(BSTR, VARIANT*) override { return NotOffered(); }

  HRESULT GetUnits(IPoolUnits** units) override {
    if (units == nullptr) return Fail(E_POINTER, "No place for the unit collection was given.", IID_IPool);
    *units = new PoolUnits(name_);
    return S_OK;
  }

  HRESULT StartMigration(VARIANT* argument) override {
    MigrationBlock* block = nullptr;
    if (HRESULT hr = CheckBlock(argument, &block); FAILED(hr)) return hr;
    if (block->nOperation != MIG_OP_START)
      return Fail(E_INVALIDARG, "Operation " + std::to_string(block->nOperation) + " is not a start operation.",
                  IID_IPool);
    const storage::Result r = storage::StartMigration(name_, block->nDisk, block->nTargetDisk, block->nStartOption);
    return r.ok() ? S_OK : Fail(r, IID_IPool);
  }

  HRESULT ControlMigration(LONG action) override {
    const storage::Result r = storage::ControlMigration(name_, action);
    return r.ok() ? S_OK : Fail(r, IID_IPool);
  }

  HRESULT QueryMigration(VARIANT* argument) override {
    MigrationBlock* block = nullptr;
    if (HRESULT hr = CheckBlock(argument, &block); FAILED(hr)) return hr;
    if (block->nOperation == MIG_OP_QUERY_SIZE) {
      DWORD kb = 0;
      const storage::Result r = storage::QuerySize(name_, block->nDisk, block->nTargetDisk, &kb);
      if (!r.ok()) return Fail(r, IID_IPool);
      block->nSizeKB = kb;
      return S_OK;
    }
    if (block->nOperation == MIG_OP_QUERY_STATUS) {
      LONG state = 0;
      DWORD remaining = 0;
      std::string failure;
      const storage::Result r = storage::QueryStatus(name_, &state, &remaining, &failure);
      if (!r.ok()) return Fail(r, IID_IPool);
      block->nState = state;
      block->nRemainingKB = remaining;
      // The caller reads a failed migration's reason from the error information.
      if (state == MIG_STATE_FAILED) Fail(S_OK, failure, IID_IPool);
      return S_OK;
    }
    return Fail(E_INVALIDARG, "Operation " + std::to_string(block->nOperation) + " is not a query operation.",
                IID_IPool);
  }

 private:
  // The block a VT_BYREF | VT_I4 argument points at, naming this pool.
  HRESULT CheckBlock(VARIANT* argument, MigrationBlock** block) const {
    if (argument == nullptr || argument->vt != (VT_BYREF | VT_I4) || argument->byref == nullptr)
      return Fail(E_INVALIDARG, "The migration block is passed as VT_BYREF | VT_I4 pointing at it.", IID_IPool);
    MigrationBlock* b = static_cast<MigrationBlock*>(argument->byref);
    std::size_t length = 0;
    while (length < 32 && b->szPoolName[length] != 0) ++length;
    if (length == 32)
      return Fail(E_INVALIDARG, "The block's pool name is not terminated within 32 characters.", IID_IPool);
    const std::u16string named(b->szPoolName, length);
    if (!EqualNoCase(named, name_))
      return Fail(E_INVALIDARG, "The block names pool '" + ToUtf8(named) + "', not '" + ToUtf8(name_) + "'.",
                  IID_IPool);
    *block = b;
    return S_OK;
  }

  const std::u16string name_;
};

class PoolList final : public Object<PoolList, IPoolList, IID_IPoolList> {
 public:
  HRESULT GetCount(LONG*) override { return NotOffered(); }
  HRESULT GetEnumerator(IUnknown**) override { return NotOffered(); }

  HRESULT GetPool(VARIANT* name, VARIANT* pool) override {
    if (pool == nullptr) return Fail(E_POINTER, "No place for the pool was given.", IID_IPoolList);
    VariantInit(pool);
    std::u16string text;
    if (!BstrArgument(name, &text)) return Fail(E_INVALIDARG, "A pool is named by a non-empty string.", IID_IPoolList);
    if (!storage::ValidPoolName(text))
      return Fail(STG_E_NO_SUCH_POOL, "Pool '" + ToUtf8(text) + "' does not exist on this storage server.",
                  IID_IPoolList);
    storage::Pool found;
    const storage::Result r = storage::ShowPool(text, &found);
    if (!r.ok()) return Fail(r, IID_IPoolList);
    pool->vt = VT_DISPATCH;
    pool->pdispVal = new Pool(ToUtf16(found.name));
    return S_OK;
  }
};

class StorageServer final : public Object<StorageServer, IStorageServer, IID_IStorageServer> {
 public:
  HRESULT Connect(BSTR serverName) override {
    const std::u16string name(serverName ? serverName : u"", SysStringLen(serverName));
    if (name.empty()) return Fail(E_INVALIDARG, "No storage server was named.", IID_IStorageServer);
    WCHAR computer[64];
    DWORD size = 64;
    const bool local = EqualNoCase(name, u"localhost") || name == u"." ||
                       (GetComputerNameW(computer, &size) && EqualNoCase(name, std::u16string_view(computer, size)));
    if (!local)
      return Fail(STG_E_SERVER_UNREACHABLE, "The storage server '" + ToUtf8(name) + "' cannot be reached.",
                  IID_IStorageServer);
    if (const storage::Result r = storage::CheckService(); !r.ok()) return Fail(r, IID_IStorageServer);
    connected_ = true;
    return S_OK;
  }
  HRESULT Disconnect() override { return NotOffered(); }
  HRESULT GetPoolList(IPoolList** pools) override {
    if (pools == nullptr) return Fail(E_POINTER, "No place for the pool list was given.", IID_IStorageServer);
    *pools = nullptr;
    if (!connected_)
      return Fail(STG_E_NOT_CONNECTED, "The object is not connected to a storage server.", IID_IStorageServer);
    *pools = new PoolList;
    return S_OK;
  }

 private:
  std::atomic<bool> connected_{false};
};

class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = iid == IID_IUnknown || iid == IID_IClassFactory ? static_cast<IClassFactory*>(this) : nullptr;
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return 2; }  // one factory for the life of the process
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    ComPtr<IStorageServer> server = ComPtr<IStorageServer>::Attach(new StorageServer);
    return server->QueryInterface(iid, object);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_UlmetSnapTesk) return CLASS_E_CLASSNOTAVAILABLE;
  static Factory factory;
  return factory.QueryInterface(iid, object);
}
