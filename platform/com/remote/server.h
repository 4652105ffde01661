// The server side of local servers: the process's listening socket, the sessions of its
// clients and the threads that run their calls.
//
// One socket per process ($PLAT_ROOT/run/com/p-<pid>-<n>) takes every connection; each class
// served is announced by a link named after the class pointing at it. A connection's first
// request opens a session (an activation) or joins one; its thread then reads one request at a
// time and runs it, so calls from several connections run at once. A client makes one
// connection per call in flight, so its threads' calls run concurrently too. The objects a
// session's client holds stay in the session's table until the client releases them or its
// last connection closes (the client ended, or died), when everything left is released.
#pragma once

#include "platform/com/remote/session.h"
#include "platform/com/remote/wire.h"
#include "platform/com/unknown.h"

namespace com::remote {

// Makes sure this process listens, points the class's link at its socket and tells a client
// that started this process (and waits for it) that a class is now served. S_OK, or
// E_ACCESSDENIED / E_FAIL when the endpoint cannot be made. Safe from any thread.
HRESULT PublishClass(REFCLSID clsid);

// Runs one request of an open session, any after a connection's first (a call, QueryInterface
// or Release; `request` reads what follows its kind), and stores the reply in *reply. False
// when the request is malformed: the connection is then closed.
bool HandleRequest(Session& session, Request kind, Reader& request, Writer* reply);

}  // namespace com::remote
