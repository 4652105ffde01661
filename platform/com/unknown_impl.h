// IUnknown for the platform's and the programs' own objects: the reference count, deletion on
// the last Release and QueryInterface over the interfaces the object implements.
//
//   class Widget final : public com::UnknownImpl<Widget,
//                                                com::Answers<IWidget, IID_IWidget, IID_IDispatch>,
//                                                com::Answers<ISupportErrorInfo, IID_ISupportErrorInfo>> {
//     ...the interfaces' own methods...
//   };
//
// The base adds no virtual function and puts nothing before the interfaces: each interface's
// method table is exactly its methods, so slot counting over type information stays right, and
// an object's pointer to its first interface is the object's own address.
#pragma once

#include <atomic>

#include "platform/com/unknown.h"

namespace com {

// An interface an object derives from and the identifiers QueryInterface answers with it: its
// own and those of the bases it extends (IID_IDispatch for a dual interface, say).
template <class I, const IID&... Iids>
struct Answers {
  using Interface = I;
  static bool Matches(REFIID iid) { return ((iid == Iids) || ...); }
};

// Derives from every Answers' interface and implements IUnknown for all of them. IID_IUnknown
// answers with the first interface. A new object holds one reference, which its creator owns;
// the last Release deletes it as a Derived (whose destructor must be reachable from here:
// public, or private with this template a friend). AddRef and Release are safe from any
// thread; the count they return is informational only.
template <class Derived, class First, class... Rest>
class UnknownImpl : public First::Interface, public Rest::Interface... {
 public:
  UnknownImpl(const UnknownImpl&) = delete;
  UnknownImpl& operator=(const UnknownImpl&) = delete;

  // S_OK with an added reference for an interface of the list; E_NOINTERFACE with *object =
  // nullptr otherwise; E_POINTER for a null `object`.
  HRESULT QueryInterface(REFIID iid, void** object) final {
    if (object == nullptr) return E_POINTER;
    *object = Find(iid);
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() final { return ++refs_; }
  ULONG Release() final {
    const ULONG left = --refs_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  UnknownImpl() = default;
  ~UnknownImpl() = default;

  // The current count, for objects whose tests watch it.
  ULONG RefCount() const { return refs_; }

 private:
  void* Find(REFIID iid) {
    if (iid == IID_IUnknown || First::Matches(iid)) return static_cast<typename First::Interface*>(this);
    // The first of the other interfaces that answers `iid`.
    void* found = nullptr;
    (void)((Rest::Matches(iid) ? (found = static_cast<typename Rest::Interface*>(this), true) : false) || ...);
    return found;
  }

  std::atomic<ULONG> refs_{1};
};

}  // namespace com
