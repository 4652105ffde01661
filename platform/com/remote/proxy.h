// Proxies: objects in the client with the C++ interface of an object in a local server. Their
// method table holds the IUnknown methods (AddRef locally; the last Release gives the
// server's references back; QueryInterface asks the server), IClassFactory and IDispatch
// methods carried by hand, and for described methods libffi closures that encode the
// arguments as the description says, send the call, and write the results back where the
// caller's pointers point. Each proxy's table also names the interface for run-time type
// checks, as a compiled object's would.
//
// One proxy exists per object id of a link; receiving the id again returns it with a
// reference added.
#pragma once

#include <memory>

#include "platform/com/remote/link.h"
#include "platform/com/remote/marshal.h"

namespace com::remote {

// The proxy of object `id` of `link`, an interface pointer of type `iid`, counting one more
// receipt of the id; *object gets a new reference. E_NOINTERFACE when `iid` is not described
// here (the server's reference is given back then). Safe from any thread.
HRESULT ImportObject(const std::shared_ptr<Link>& link, std::uint64_t id, REFIID iid, void** object);

// Interface pointers on the client's side of a link: proxies are received from the server,
// and proxies of the same link can be passed back to it. Objects of this process are not
// carried to servers (E_NOTIMPL).
class LinkCodec final : public ObjectCodec {
 public:
  explicit LinkCodec(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  HRESULT EncodeObject(Writer& writer, IUnknown* object, REFIID iid) override;
  bool DecodeObject(Reader& reader, REFIID iid, void** object) override;

 private:
  std::shared_ptr<Link> link_;
};

}  // namespace com::remote
