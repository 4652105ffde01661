// The alert server's fixed identifiers and names. They never change between versions: clients,
// registrations and stored settings of earlier installations name them.
#pragma once

#include "platform/core/guid.h"

inline constexpr GUID CLSID_EventNotify = {
    0x51CDBA8D, 0xB95D, 0x4F5A, {0x97, 0x8F, 0xD8, 0x4A, 0xFD, 0x3B, 0x77, 0x0C}};
inline constexpr GUID LIBID_Server = {0x07DD69AA, 0x5034, 0x4E10, {0x96, 0xB4, 0x01, 0xB8, 0xFB, 0x4B, 0x82, 0xE3}};
inline constexpr GUID IID_IEventNotify = {0xC09E2C77, 0x2E75, 0x4576, {0x92, 0x87, 0xBE, 0x18, 0xB8, 0x70, 0xAD, 0x83}};
// The product that reports through the server when a client names none.
inline constexpr const char16_t* kDefaultProductId = u"{6BDE3B14-F982-46AF-A1BC-D8BDD7752B90}";

inline constexpr const char16_t* kProgId = u"Component.EventNotify";
inline constexpr const char16_t* kProgIdVersioned = u"Component.EventNotify.1";
inline constexpr const char16_t* kClassDescription = u"e-mail Alert Service";
inline constexpr const char16_t* kExecutableName = u"Postwarden.exe";
inline constexpr const char16_t* kEventSource = u"Tesk Mail Notification";
inline constexpr const char16_t* kEventsFileName = u"TeskEvnts.xml";

// The settings tree, below HKEY_LOCAL_MACHINE or the root of the cluster database.
inline constexpr const char16_t* kSettingsRoot = u"SOFTWARE\\Zelmaro\\Quorvel Tesk Mail Notification\\";
