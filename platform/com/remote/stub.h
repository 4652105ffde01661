// Runs a client's call on the real object in the server: decodes the arguments as the
// interface's description says, calls the method's table slot, and encodes the results,
// out-values and error information. IClassFactory and IDispatch methods are carried by hand;
// every other method through libffi, from its description.
#pragma once

#include "platform/com/remote/interface_desc.h"
#include "platform/com/remote/session.h"
#include "platform/com/remote/wire.h"

namespace com::remote {

// Runs method `slot` of `object` (an interface pointer of the interface `desc` describes)
// with the arguments in `request` and stores the reply in *reply. False when the request is
// malformed (nothing was called then, or for a bad slot); the caller closes the connection.
bool RunCall(Session& session, IUnknown* object, const Interface& desc, std::uint32_t slot, Reader& request,
             Writer* reply);

}  // namespace com::remote
