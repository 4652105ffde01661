// Registering and unregistering the alert server: its class and ProgIDs, its type library,
// its event-log source and the default product's settings. Nothing is reported: each step is
// attempted and the process ends with exit code 0.
#pragma once

// "Service": loads the type library from the executable by its bare file name, which registers
// it; when that fails nothing else is written. Then the class, the event source and the
// default product.
void RegisterServer();

// "UnregService": the type library, the class and ProgIDs, the event source and the whole
// settings tree (on a cluster node, in the cluster database), each whatever the others did.
void UnregisterServer();
