// SMTP connections kept between sends. Internal to the mail room.
//
// A connection costs the server's greeting, EHLO, perhaps STARTTLS and AUTH, and QUIT at the
// end: several round trips, more than the message itself. So a send leaves its connection
// open for the next send to the same place, inside the libcurl easy handle that made it, and
// the handle waits here until then.
//
// A kept connection serves only a send to the same server and port with the same TLS policy
// and CA file as the same account (or, for a send without logon, only sends without logon):
// handles are filed under that destination, and the account is filed as a keyed digest of the
// user name and password, never as the password itself. libcurl also refuses to reuse a
// connection for other credentials, but the filing does not rely on that. The TLS settings are
// filed because a connection made under one policy is not in the state another asks for (a
// plain one where TLS is required, one whose certificate was never checked).
//
// Whole handles are kept, one send at a time on each, rather than one connection cache shared
// by all handles: libcurl 7.88 does not make such a shared cache safe for threads using it at
// once, and sends run concurrently.
//
// Credentials: libcurl keeps the user name and password of a kept connection with it (it
// compares them before reusing the connection); they go when the connection is closed. libcurl
// allocates through this room's allocator (UseWipingAllocator), which zeroes every block it
// frees, so those copies are wiped when a kept connection is dropped, and the copy of a send's
// options when its lease ends. A kept connection is dropped, besides the bounds below, when a
// send for the same server and user name comes with another password (the account's settings
// changed: the old password will not be used again), and by DropKeptConnections.
//
// Bounds: a handle idle for longer than kIdleLimit is closed (with QUIT) by the next lending
// or return, whichever destination it is for; at most kIdlePerDestination handles wait for one
// destination and kIdleInAll in all, the one idle longest being closed first. A process that
// stops sending keeps at most kIdleInAll connections open, until the servers end them.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace mail {

inline constexpr std::chrono::seconds kIdleLimit{60};
inline constexpr std::size_t kIdlePerDestination = 8;
inline constexpr std::size_t kIdleInAll = 16;

enum class TlsPolicy { kOpportunistic, kRequired, kOff };

// Where a send goes and how it protects the connection.
struct Endpoint {
  std::string server;
  int port = 0;
  TlsPolicy tls = TlsPolicy::kOpportunistic;
  std::string caFile;  // empty: the system's CA store
  bool operator==(const Endpoint&) const = default;
};

// Where a send goes and as whom.
struct Destination {
  Endpoint where;
  bool authenticate = false;
  std::array<unsigned char, 32> user{};     // keyed digest of the user name; zero without logon
  std::array<unsigned char, 32> account{};  // keyed digest of user and password; zero without logon
  bool operator==(const Destination&) const = default;
};

// One easy handle lent for one send, to be used by one thread at a time. Its options are those
// of a new handle; its connection cache may hold a connection an earlier send to the same
// destination left open, which libcurl reuses if it is still alive. When the lease ends, the
// handle goes back to the pool (options reset, so it keeps no pointer into the send and no
// copy of the password beyond the connection's own) or, if it cannot be kept, is closed.
class HandleLease {
 public:
  HandleLease() = default;
  ~HandleLease();
  HandleLease(HandleLease&& other) noexcept;
  HandleLease& operator=(HandleLease&& other) noexcept;
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;

  CURL* get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

 private:
  friend HandleLease LendHandle(const Endpoint&, bool, std::string_view, std::string_view);
  void End() noexcept;

  CURL* handle_ = nullptr;
  Destination destination_;
  bool keep_ = false;  // go back to the pool at the end; false when the account has no digest
};

// Lends a handle for a send to `where` (server as given, no name resolution), logging on as
// `user` with `password` when `authenticate` (both are ignored otherwise and neither is kept).
// Empty when no handle could be made (out of memory); std::bad_alloc may be thrown.
// curl_global_init must have been called. Safe for concurrent use from any threads. A child
// process after fork() never uses or closes the handles its parent kept.
HandleLease LendHandle(const Endpoint& where, bool authenticate, std::string_view user, std::string_view password);

// Closes every kept connection (QUIT), for a caller whose settings changed. Safe from any thread.
void DropKeptConnections() noexcept;

// Makes libcurl allocate through functions that zero each block before freeing it; before
// curl_global_init, once, instead of it. CURLE_OK or libcurl's error.
CURLcode InitWithWipingAllocator() noexcept;

}  // namespace mail
