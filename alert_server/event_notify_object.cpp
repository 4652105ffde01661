/*
 * Gives EventNotify its lifetime and its IDispatch side: each object holds a server lock from
 * construction to destruction, and the four IDispatch methods answer through the type information
 * that SetTypeInfo keeps a counted reference to.
 */
#include "alert_server/event_notify_object.h"

#include "alert_server/server_lifetime.h"
#include "platform/com/dispatch.h"

EventNotify::EventNotify() { ServerLock(); }

EventNotify::~EventNotify() {
  if (typeInfo_) typeInfo_->Release();
  ServerUnlock();
}

void EventNotify::SetTypeInfo(ITypeInfo* info) {
  // AddRef comes before Release so that passing in the object already held cannot free it in
  // between.
  if (info) info->AddRef();
  if (typeInfo_) typeInfo_->Release();
  typeInfo_ = info;
}

HRESULT EventNotify::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT EventNotify::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = typeInfo_;
  if (typeInfo_) typeInfo_->AddRef();
  return S_OK;
}

HRESULT EventNotify::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return DispGetIDsOfNames(typeInfo_, names, count, ids);
}

HRESULT EventNotify::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                            EXCEPINFO* excepInfo, UINT* argErr) {
  return DispInvoke(static_cast<IEventNotify*>(this), typeInfo_, id, flags, params, result, excepInfo, argErr);
}
