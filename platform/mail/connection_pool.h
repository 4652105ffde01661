// SMTP connections kept between sends. Internal to the mail room.
//
// A connection costs the server's greeting, EHLO, perhaps STARTTLS and AUTH, and QUIT at the
// end: several round trips, more than the message itself. So a send leaves its connection
// open for the next send to the same place, inside the libcurl easy handle that made it, and
// the handle waits here until then.
//
// A kept connection serves only a send to the same server and port as the same account (or,
// for a send without logon, only sends without logon): handles are filed under that
// destination, and the account is filed as a keyed digest of the user name and password,
// never as the password itself. libcurl also refuses to reuse a connection for other
// credentials, but the filing does not rely on that. TLS has no place in the filing: every
// send takes STARTTLS when the server offers it, so a kept connection is in the state a new
// one would reach.
//
// Whole handles are kept, one send at a time on each, rather than one connection cache shared
// by all handles: libcurl 7.88 does not make such a shared cache safe for threads using it at
// once, and sends run concurrently.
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

// Where a send goes and as whom.
struct Destination {
  std::string server;
  int port = 0;
  bool authenticate = false;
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
  friend HandleLease LendHandle(std::string_view, int, bool, std::string_view, std::string_view);
  void End() noexcept;

  CURL* handle_ = nullptr;
  Destination destination_;
  bool keep_ = false;  // go back to the pool at the end; false when the account has no digest
};

// Lends a handle for a send to `server`:`port` (as given, no name resolution), logging on as
// `user` with `password` when `authenticate` (both are ignored otherwise and neither is kept).
// Empty when no handle could be made (out of memory); std::bad_alloc may be thrown.
// curl_global_init must have been called. Safe for concurrent use from any threads. A child
// process after fork() never uses or closes the handles its parent kept.
HandleLease LendHandle(std::string_view server, int port, bool authenticate, std::string_view user,
                       std::string_view password);

}  // namespace mail
