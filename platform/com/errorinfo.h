// Error information: a description of the last failure that a COM method left for its caller.
//
// Each thread holds at most one error object. A method that fails creates one
// (CreateErrorInfo), fills it and hands it to SetErrorInfo; the caller takes it with
// GetErrorInfo, which leaves the thread without one. An object answers ISupportErrorInfo for
// the interfaces whose failures set error information. The functions are safe from any thread
// and act on the calling thread's object; an error object is filled before it is published and
// only read afterwards.
#pragma once

#include "platform/com/bstr.h"

struct IErrorInfo : IUnknown {
  virtual HRESULT GetGUID(GUID* guid) = 0;
  // Each getter stores a new BSTR the caller frees (nullptr when none was set).
  virtual HRESULT GetSource(BSTR* source) = 0;
  virtual HRESULT GetDescription(BSTR* description) = 0;
  virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
  virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;
};

struct ICreateErrorInfo : IUnknown {
  // Each setter copies its argument; E_OUTOFMEMORY when it cannot.
  virtual HRESULT SetGUID(REFGUID guid) = 0;
  virtual HRESULT SetSource(LPOLESTR source) = 0;
  virtual HRESULT SetDescription(LPOLESTR description) = 0;
  virtual HRESULT SetHelpFile(LPOLESTR helpFile) = 0;
  virtual HRESULT SetHelpContext(DWORD helpContext) = 0;
};

struct ISupportErrorInfo : IUnknown {
  // S_OK when failures of interface `iid` set error information, S_FALSE otherwise.
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;
};

// A new, empty error object (one reference, the caller's). E_OUTOFMEMORY.
HRESULT CreateErrorInfo(ICreateErrorInfo** info);

// Makes `info` (a reference is added; nullptr clears) the calling thread's error object,
// releasing the previous one. `reserved` must be 0 (E_INVALIDARG).
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);

// Hands the calling thread's error object to the caller (who releases it) and leaves the
// thread without one: S_OK; S_FALSE with *info = nullptr when there is none.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);
