// A client's session with a local server: the objects the client holds, by id.
//
// Each exported interface pointer (an object seen as one interface) has one id and one
// reference of the session's; the client counts how often it received the id and gives those
// back together (Release). Ids are never reused. All members are safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/com/comptr.h"
#include "platform/com/remote/interface_desc.h"
#include "platform/com/remote/marshal.h"

namespace com::remote {

class Session {
 public:
  explicit Session(std::uint64_t token) : token_(token) {}
  ~Session() { End(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::uint64_t token() const { return token_; }

  // Hands `object` (an interface pointer of type `iid`; the caller keeps its reference) to the
  // client: a new id with a reference of the session's, or the id it already has, counted once
  // more. E_NOINTERFACE when `iid` is not described and so cannot be called remotely.
  HRESULT Export(IUnknown* object, REFIID iid, std::uint64_t* id);

  // The object behind `id` with a reference for the caller, and its description. False for an
  // id the client does not hold.
  bool Lookup(std::uint64_t id, ComPtr<IUnknown>* object, const Interface** desc);

  // The client gives back `count` of the times it received `id`; at none left the session's
  // reference is released. Unknown ids are ignored.
  void Release(std::uint64_t id, std::uint32_t count);

  // Counts a server lock the client took through `factory`'s LockServer, so that the locks
  // of a client that has gone are given back with its objects.
  void NoteLock(IClassFactory* factory);

  // Gives back one of the client's locks on `factory`: calls its LockServer(FALSE) and
  // returns its result. A client may only give back what it took: without a lock of its own
  // nothing is called and the result is S_OK, so that no client can end the server while
  // others still use it.
  HRESULT Unlock(IClassFactory* factory);

  // Gives back the client's server locks and releases every object left (the client has
  // gone). The session can still be used after.
  void End();

 private:
  struct Entry {
    IUnknown* object;  // the session's reference
    GUID iid;
    const Interface* desc;
    std::uint64_t received;  // times the client received the id
  };
  using Key = std::pair<IUnknown*, std::u16string>;

  const std::uint64_t token_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::map<Key, std::uint64_t> ids_;
  std::map<IClassFactory*, int> locks_;  // each with a reference of the session's
  std::uint64_t nextId_ = 1;
};

// Interface pointers on the server's side of a connection: exported into the session when
// sent, and looked up when the client passes one of the session's objects back.
class SessionCodec final : public ObjectCodec {
 public:
  explicit SessionCodec(Session& session) : session_(session) {}
  HRESULT EncodeObject(Writer& writer, IUnknown* object, REFIID iid) override;
  bool DecodeObject(Reader& reader, REFIID iid, void** object) override;

 private:
  Session& session_;
};

}  // namespace com::remote
