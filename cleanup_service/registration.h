// Hivekeep's registration (an AppID and a type library without types) and its installation
// as a service. Install and Uninstall tell their failures in message boxes captioned with the
// service name; their outcome never changes an option's exit code.
#pragma once

#include "platform/core/types.h"
#include "platform/registry/key.h"

// Registers for running as a plain process and removes an installed service: the type
// library's registration result, a registry error, or the failure of COM initialisation.
HRESULT RegServer();

// Registers and installs the service (automatic start, depending on "RPCSS", LocalSystem).
// Results as RegServer.
HRESULT Service();

// Removes the registration, the service, the type library's registration and the event
// source; 0, or the failure of COM initialisation.
HRESULT UnregServer();

// Opens AppID\{AppID} of the classes root with `access` into *key: 0, or the registry error.
LSTATUS OpenAppIdKey(REGSAM access, UniqueKey* key);

bool Install();
bool Uninstall();
