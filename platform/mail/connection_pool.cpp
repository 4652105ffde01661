#include "platform/mail/connection_pool.h"

#include <malloc.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace mail {
namespace {

using Clock = std::chrono::steady_clock;

static_assert(crypto_generichash_BYTES == sizeof Destination{}.account);

// Handles taken out of the pool, closed when this goes: after the pool's lock is released,
// as closing one says QUIT and waits for the server's reply.
class Closing {
 public:
  Closing() = default;
  ~Closing() {
    for (std::size_t i = 0; i < count_; ++i) curl_easy_cleanup(handles_[i]);
  }
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;

  void Add(CURL* handle) noexcept {
    if (count_ < handles_.size()) handles_[count_++] = handle;
    else curl_easy_cleanup(handle);  // not reached: one return frees at most every slot and itself
  }

 private:
  std::array<CURL*, kIdleInAll + 1> handles_{};
  std::size_t count_ = 0;
};

struct Idle {
  CURL* handle = nullptr;  // nullptr: a free slot
  Destination destination;
  Clock::time_point since;
};

class Pool {
 public:
  Pool() {
    keyed_ = sodium_init() >= 0;
    if (keyed_) randombytes_buf(key_.data(), key_.size());
  }

  // The digest that files connections logged on as `user` with `password`. The key is made at
  // random for this process, so a digest cannot be used to test guessed passwords elsewhere.
  // False when libsodium could not start: then the send keeps no connection.
  // The user name alone is digested the same way with a password-length field that no
  // password has, so that its digest is never an account's.
  bool Digest(std::string_view user, std::string_view password, Destination* d) const noexcept {
    if (!keyed_) return false;
    DigestOf(user, password, password.size(), &d->account);
    DigestOf(user, {}, ~std::uint64_t{0}, &d->user);
    return true;
  }

  // Drops the handles of `d`'s server and user that logged on with another password.
  void DropOtherPasswords(const Destination& d, Closing* closing) noexcept {
    std::lock_guard lock(mu_);
    if (ForgetAfterFork()) return;
    for (Idle& i : idle_)
      if (i.handle != nullptr && i.destination.authenticate && i.destination.where == d.where &&
          i.destination.user == d.user && i.destination.account != d.account)
        closing->Add(std::exchange(i.handle, nullptr));
  }

  void DropAll(Closing* closing) noexcept {
    std::lock_guard lock(mu_);
    if (ForgetAfterFork()) return;
    for (Idle& i : idle_)
      if (i.handle != nullptr) closing->Add(std::exchange(i.handle, nullptr));
  }

  // The handle that waited for `d` and was used last (its connection the likeliest to be
  // alive), or nullptr.
  CURL* Take(const Destination& d, Closing* closing) noexcept {
    std::lock_guard lock(mu_);
    ForgetAfterFork();
    CloseExpired(Clock::now(), closing);
    Idle* best = nullptr;
    for (Idle& i : idle_)
      if (i.handle != nullptr && i.destination == d && (best == nullptr || i.since > best->since)) best = &i;
    if (best == nullptr) return nullptr;
    return std::exchange(best->handle, nullptr);
  }

  // Files `handle` under `d` until a send takes it again; closes what the bounds leave no
  // room for.
  void Give(CURL* handle, Destination&& d, Closing* closing) noexcept {
    std::lock_guard lock(mu_);
    if (ForgetAfterFork()) return;  // lent before the fork: the parent's connection
    const Clock::time_point now = Clock::now();
    CloseExpired(now, closing);
    std::size_t forDestination = 0;
    Idle* oldestForDestination = nullptr;
    Idle* oldest = nullptr;
    Idle* free = nullptr;
    for (Idle& i : idle_) {
      if (i.handle == nullptr) {
        free = &i;
        continue;
      }
      if (oldest == nullptr || i.since < oldest->since) oldest = &i;
      if (i.destination == d) {
        ++forDestination;
        if (oldestForDestination == nullptr || i.since < oldestForDestination->since) oldestForDestination = &i;
      }
    }
    Idle* slot = forDestination >= kIdlePerDestination ? oldestForDestination : free != nullptr ? free : oldest;
    if (slot->handle != nullptr) closing->Add(slot->handle);
    slot->handle = handle;
    slot->destination = std::move(d);
    slot->since = now;
  }

 private:
  // A child of fork() shares its parent's sockets: it must neither talk on them nor close them
  // with QUIT. So it forgets the handles. True when it did.
  void DigestOf(std::string_view user, std::string_view password, std::uint64_t passwordField,
                std::array<unsigned char, 32>* out) const noexcept {
    crypto_generichash_state state;
    crypto_generichash_init(&state, key_.data(), key_.size(), out->size());
    // The lengths first, so that ("ab", "c") and ("a", "bc") differ.
    const std::uint64_t userBytes = user.size();
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&userBytes), sizeof userBytes);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&passwordField), sizeof passwordField);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(user.data()), user.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password.data()), password.size());
    crypto_generichash_final(&state, out->data(), out->size());
    sodium_memzero(&state, sizeof state);
  }

  bool ForgetAfterFork() noexcept {
    const pid_t self = getpid();
    if (self == owner_) return false;
    for (Idle& i : idle_) i.handle = nullptr;
    owner_ = self;
    return true;
  }

  void CloseExpired(Clock::time_point now, Closing* closing) noexcept {
    for (Idle& i : idle_)
      if (i.handle != nullptr && now - i.since > kIdleLimit) closing->Add(std::exchange(i.handle, nullptr));
  }

  bool keyed_ = false;
  std::array<unsigned char, crypto_generichash_KEYBYTES> key_{};
  std::mutex mu_;
  std::array<Idle, kIdleInAll> idle_;
  pid_t owner_ = getpid();
};

// Never destroyed: closing the connections at exit would hold the process up with QUITs, race
// with threads still sending and with the TLS library's own exit handlers. The kernel closes
// the sockets.
Pool& ThePool() {
  static Pool* const pool = new Pool;
  return *pool;
}

}  // namespace

HandleLease::~HandleLease() { End(); }

HandleLease::HandleLease(HandleLease&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), destination_(std::move(other.destination_)), keep_(other.keep_) {}

HandleLease& HandleLease::operator=(HandleLease&& other) noexcept {
  if (this != &other) {
    End();
    handle_ = std::exchange(other.handle_, nullptr);
    destination_ = std::move(other.destination_);
    keep_ = other.keep_;
  }
  return *this;
}

void HandleLease::End() noexcept {
  if (handle_ == nullptr) return;
  CURL* const handle = std::exchange(handle_, nullptr);
  if (!keep_) {
    curl_easy_cleanup(handle);
    return;
  }
  curl_easy_reset(handle);  // keeps the connection, drops the options
  Closing closing;
  ThePool().Give(handle, std::move(destination_), &closing);
}

HandleLease LendHandle(const Endpoint& where, bool authenticate, std::string_view user, std::string_view password) {
  Pool& pool = ThePool();
  HandleLease lease;
  lease.destination_.where = where;
  lease.destination_.authenticate = authenticate;
  lease.keep_ = !authenticate || pool.Digest(user, password, &lease.destination_);
  if (lease.keep_) {
    Closing closing;
    if (authenticate) pool.DropOtherPasswords(lease.destination_, &closing);
    lease.handle_ = pool.Take(lease.destination_, &closing);
  }
  if (lease.handle_ == nullptr) lease.handle_ = curl_easy_init();
  return lease;
}

void DropKeptConnections() noexcept {
  Closing closing;
  ThePool().DropAll(&closing);
}

namespace {

// libcurl's allocator: every block is zeroed before it goes back, so no password, AUTH
// message or option string libcurl held stays behind in freed memory.
void WipingFree(void* block) {
  if (block == nullptr) return;
  sodium_memzero(block, malloc_usable_size(block));
  std::free(block);
}

void* WipingRealloc(void* block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  if (size == 0) {
    WipingFree(block);
    return nullptr;
  }
  // Never in place: realloc could move the block and leave the old one unwiped.
  void* grown = std::malloc(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, std::min(size, malloc_usable_size(block)));
  WipingFree(block);
  return grown;
}

char* WipingStrdup(const char* text) {
  const std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

}  // namespace

CURLcode InitWithWipingAllocator() noexcept {
  return curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, WipingFree, WipingRealloc, WipingStrdup, std::calloc);
}

}  // namespace mail
