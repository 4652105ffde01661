// Registering and unregistering the alert server: its class and ProgIDs, its type library,
// its event-log source and the default product's settings.
#pragma once

#include <string>

#include "platform/core/types.h"

// "Service": loads the type library from the executable by its bare file name, which registers
// it; when that fails nothing else is written. Then the class, the event source and the
// default product, each attempted whatever the others did. S_OK, or the first failure with
// *failedStep naming its step: a registration that did not happen (a full disk) is not
// reported as done.
HRESULT RegisterServer(std::string* failedStep);

// "UnregService": the type library, the class and ProgIDs, the event source and the whole
// settings tree (on a cluster node, in the cluster database), each whatever the others did.
void UnregisterServer();
