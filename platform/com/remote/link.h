// The client's side of a session with a local server: its connections and its proxies.
//
// A request borrows an idle connection of the link (or makes one, which joins the session)
// for itself and its reply, so requests from several threads travel side by side. The link
// lives as long as a proxy of it does; when it ends, its connections close and the server
// releases whatever the session still held. Once any connection fails, the server is taken to
// be gone and every request fails with RPC_E_DISCONNECTED at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/com/remote/endpoint.h"
#include "platform/com/remote/wire.h"
#include "platform/com/unknown.h"

namespace com::remote {

struct Proxy;
class Link;

// A connection of a link in use for one request: holds its reply, gives the connection back
// when it ends.
class Exchange {
 public:
  Exchange();
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Reader& reply() { return reply_; }

 private:
  friend class Link;
  struct Channel;
  Link* link_ = nullptr;
  std::unique_ptr<Channel> channel_;
  Reader reply_;
};

class Link {
 public:
  // A link whose session the server opened on `first` with token `token`; more connections
  // join it at `joinPath`.
  Link(UniqueFd first, std::uint64_t token, std::string joinPath);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Sends `request` and waits for its reply, which *exchange then holds. RPC_E_DISCONNECTED
  // when the server has gone. Safe from any thread.
  HRESULT Transact(Writer& request, Exchange* exchange);

  // Takes the server to be gone (a reply did not decode, or a connection failed).
  void Break() { broken_ = true; }
  bool Broken() const { return broken_; }

  // The proxies of this link by object id, each counted in `received` for the times the
  // server sent its id. Guarded by `proxyMutex`.
  std::mutex proxyMutex;
  std::unordered_map<std::uint64_t, Proxy*> proxies;

 private:
  friend class Exchange;
  std::unique_ptr<Exchange::Channel> Borrow();
  void GiveBack(std::unique_ptr<Exchange::Channel> channel);

  const std::uint64_t token_;
  const std::string joinPath_;
  std::atomic<bool> broken_{false};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Exchange::Channel>> idle_;
};

}  // namespace com::remote
