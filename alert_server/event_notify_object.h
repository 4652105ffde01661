// EventNotify: the object behind IEventNotify. It holds nothing but its reference count and
// the type information of its interface; every method works on the settings tree and returns.
// Safe for any number of concurrent calls, also on one object.
#pragma once

#include "alert_server/event_notify.h"
#include "platform/com/typelib.h"
#include "platform/com/unknown_impl.h"

// IUnknown, IDispatch and IEventNotify are this one object.
class EventNotify final
    : public com::UnknownImpl<EventNotify, com::Answers<IEventNotify, IID_IEventNotify, IID_IDispatch>> {
 public:
  // Takes one server reference (ServerLock); the last Release gives it back.
  EventNotify();

  // Keeps a reference to the type information of IEventNotify for IDispatch.
  void SetTypeInfo(ITypeInfo* info);

  // IDispatch, delegated to the type information.
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override;

  // Profiles (profile_store.cpp).
  HRESULT GetProfileByName(BSTR bstProdID, tagProfile* pVar) override;
  HRESULT GetProfileByPos(BSTR bstProdID, LONG IdxProf, tagProfile* pVar) override;
  HRESULT SetProfile(BSTR bstProdID, tagProfile* pVar) override;
  HRESULT RemoveProfile(BSTR bstProdID, BSTR bsProfile) override;
  HRESULT GetActiveProfile(BSTR bstProdID, BSTR* bsProfName) override;
  HRESULT SetActiveProfile(BSTR bstProdID, BSTR bsProfName) override;
  // SMTP settings (smtp_store.cpp).
  HRESULT GetSMTP(BSTR bstProdID, tagSMTPSetting* pVar) override;
  HRESULT SetSMTP(BSTR bstProdID, tagSMTPSetting* pVar) override;
  // Events and selections (event_catalogue.cpp).
  HRESULT GetEventsList(BSTR bstProdID, BSTR bsProfName, VARIANT* pEvnLst, VARIANT* pActLst) override;
  HRESULT SetEvntProfValues(BSTR bstProdID, BSTR bsProfName, VARIANT* pActLst) override;
  // Alerts (alert_dispatch.cpp).
  HRESULT SendMail(tagAlertParam* pAParam) override;

 private:
  friend UnknownImpl;  // the last Release deletes
  ~EventNotify();

  ITypeInfo* typeInfo_ = nullptr;
};

// Runs a method body, turning a failed allocation into E_OUTOFMEMORY: no exception leaves a
// method of the interface.
template <class F>
HRESULT Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
