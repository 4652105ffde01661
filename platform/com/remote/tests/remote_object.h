// The tests' class RemoteTest, served in process (inproc_server.cpp) and by a local server
// (local_server.cpp), which each define how its objects and locks keep the server alive.
#pragma once

#include "platform/com/unknown.h"

// Each object and each server lock of the class takes one of these and gives it back.
void RemoteTestServerAddRef();
void RemoteTestServerRelease();

// A new class object of RemoteTest (one reference, the caller's).
IClassFactory* NewRemoteTestFactory();
