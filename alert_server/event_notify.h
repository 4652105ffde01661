// IEventNotify: the alert server's one interface, its three records and its result codes.
// Shared by the server and its clients.
#pragma once

#include "alert_server/identifiers.h"
#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/variant.h"

// Text fields hold UTF-16 code units up to the first 0: at most 99 characters.
inline constexpr int kTextField = 100;
inline constexpr int kRecipientSlots = 5;

struct tagProfile {
  WCHAR szProfName[kTextField];
  WCHAR arrDstEmail[kRecipientSlots][kTextField];
  LONG bIsActive[kRecipientSlots];
};

struct tagSMTPSetting {
  LONG nPort;
  WCHAR szServer[kTextField];
  WCHAR szTeskaccID[kTextField];  // the sender address of the alert mails
  WCHAR szUserName[kTextField];
  WCHAR szPass[kTextField];
  LONG bIsServAthn;
};

struct tagAlertParam {
  LONG nEventCode;
  WCHAR szProdID[kTextField];
  WCHAR szResName[kTextField];
};

// The layouts travel between processes byte for byte.
static_assert(sizeof(tagProfile) == 1220 && offsetof(tagProfile, arrDstEmail) == 200 &&
              offsetof(tagProfile, bIsActive) == 1200);
static_assert(sizeof(tagSMTPSetting) == 808 && offsetof(tagSMTPSetting, szServer) == 4 &&
              offsetof(tagSMTPSetting, szTeskaccID) == 204 && offsetof(tagSMTPSetting, szUserName) == 404 &&
              offsetof(tagSMTPSetting, szPass) == 604 && offsetof(tagSMTPSetting, bIsServAthn) == 804);
static_assert(sizeof(tagAlertParam) == 404 && offsetof(tagAlertParam, szProdID) == 4 &&
              offsetof(tagAlertParam, szResName) == 204);

// A settings key the call needs does not exist. Returned as it is, with the severity bit clear:
// clients compare with it instead of testing for failure.
inline constexpr HRESULT kResultNoKey = 1010;
// GetProfileByPos past the last profile.
inline constexpr HRESULT kResultNoMoreProfiles = static_cast<HRESULT>(0x80070103);

// Strings passed in belong to the caller (a null BSTR is the empty string); a BSTR handed out
// belongs to the caller afterwards. Records are read and written in place; fields a method does
// not fill keep what the caller put there.
struct IEventNotify : IDispatch {
  virtual HRESULT GetProfileByName(BSTR bstProdID, tagProfile* pVar) = 0;
  virtual HRESULT GetProfileByPos(BSTR bstProdID, LONG IdxProf, tagProfile* pVar) = 0;
  virtual HRESULT SetProfile(BSTR bstProdID, tagProfile* pVar) = 0;
  virtual HRESULT GetSMTP(BSTR bstProdID, tagSMTPSetting* pVar) = 0;
  virtual HRESULT SetSMTP(BSTR bstProdID, tagSMTPSetting* pVar) = 0;
  virtual HRESULT SendMail(tagAlertParam* pAParam) = 0;
  virtual HRESULT GetEventsList(BSTR bstProdID, BSTR bsProfName, VARIANT* pEvnLst, VARIANT* pActLst) = 0;
  virtual HRESULT SetEvntProfValues(BSTR bstProdID, BSTR bsProfName, VARIANT* pActLst) = 0;
  virtual HRESULT RemoveProfile(BSTR bstProdID, BSTR bsProfile) = 0;
  virtual HRESULT GetActiveProfile(BSTR bstProdID, BSTR* bsProfName) = 0;
  virtual HRESULT SetActiveProfile(BSTR bstProdID, BSTR bsProfName) = 0;
};
