// libsodium, loaded on first use.
//
// Only data protection and the mail component's connection keys use it, but linking it made
// every program of the platform load it at start. The libsodium functions libplat calls are
// defined here instead and forward to libsodium.so.23, loaded and resolved once, by
// sodium_init (every user calls it before anything else, as libsodium asks). The definitions
// are hidden: they serve libplat only.
//
// When libsodium cannot be loaded (or lacks a function), sodium_init fails (-1) and the other
// functions fail as well; randombytes_buf, which cannot report a failure, ends the process, as
// libsodium's own does when it finds no randomness. sodium_memzero needs no library.
#define SODIUM_STATIC  // no default visibility on the declarations: the definitions below are hidden
#pragma GCC visibility push(hidden)
#include <sodium.h>
#pragma GCC visibility pop

#include <cstdlib>
#include <cstring>

#include "platform/core/on_demand.h"

namespace {

// The functions of the loaded libsodium, all set; or none, when it cannot be used.
struct Sodium {
  decltype(&sodium_init) init = nullptr;
  decltype(&sodium_memcmp) memcmp = nullptr;
  decltype(&sodium_bin2hex) bin2hex = nullptr;
  decltype(&randombytes_buf) random = nullptr;
  decltype(&crypto_generichash) generichash = nullptr;
  decltype(&crypto_generichash_init) generichashInit = nullptr;
  decltype(&crypto_generichash_update) generichashUpdate = nullptr;
  decltype(&crypto_generichash_final) generichashFinal = nullptr;
  decltype(&crypto_secretbox_easy) secretbox = nullptr;
  decltype(&crypto_secretbox_open_easy) secretboxOpen = nullptr;
  decltype(&crypto_aead_xchacha20poly1305_ietf_encrypt) aeadEncrypt = nullptr;
  decltype(&crypto_aead_xchacha20poly1305_ietf_decrypt) aeadDecrypt = nullptr;
};

Sodium Load() {
  OnDemandLibrary library("libsodium.so.23", "data protection and mail");
  Sodium s;
  library.Resolve("sodium_init", &s.init);
  library.Resolve("sodium_memcmp", &s.memcmp);
  library.Resolve("sodium_bin2hex", &s.bin2hex);
  library.Resolve("randombytes_buf", &s.random);
  library.Resolve("crypto_generichash", &s.generichash);
  library.Resolve("crypto_generichash_init", &s.generichashInit);
  library.Resolve("crypto_generichash_update", &s.generichashUpdate);
  library.Resolve("crypto_generichash_final", &s.generichashFinal);
  library.Resolve("crypto_secretbox_easy", &s.secretbox);
  library.Resolve("crypto_secretbox_open_easy", &s.secretboxOpen);
  library.Resolve("crypto_aead_xchacha20poly1305_ietf_encrypt", &s.aeadEncrypt);
  library.Resolve("crypto_aead_xchacha20poly1305_ietf_decrypt", &s.aeadDecrypt);
  return library.failure().empty() ? s : Sodium{};
}

// libsodium's functions, or nullptr when it cannot be used; loaded on the first call, safe
// from any thread.
const Sodium* Loaded() {
  static const Sodium sodium = Load();
  return sodium.init ? &sodium : nullptr;
}

}  // namespace

int sodium_init() {
  const Sodium* s = Loaded();
  return s ? s->init() : -1;
}

void sodium_memzero(void* const pnt, const size_t len) { explicit_bzero(pnt, len); }

int sodium_memcmp(const void* const b1, const void* const b2, size_t len) {
  const Sodium* s = Loaded();
  return s ? s->memcmp(b1, b2, len) : -1;
}

char* sodium_bin2hex(char* const hex, const size_t hexMax, const unsigned char* const bin, const size_t binLength) {
  if (const Sodium* s = Loaded()) return s->bin2hex(hex, hexMax, bin, binLength);
  if (hexMax > 0) hex[0] = '\0';
  return hex;
}

void randombytes_buf(void* const buf, const size_t size) {
  const Sodium* s = Loaded();
  if (s == nullptr) std::abort();
  s->random(buf, size);
}

int crypto_generichash(unsigned char* out, size_t outLength, const unsigned char* in, unsigned long long inLength,
                       const unsigned char* key, size_t keyLength) {
  const Sodium* s = Loaded();
  return s ? s->generichash(out, outLength, in, inLength, key, keyLength) : -1;
}

int crypto_generichash_init(crypto_generichash_state* state, const unsigned char* key, const size_t keyLength,
                            const size_t outLength) {
  const Sodium* s = Loaded();
  return s ? s->generichashInit(state, key, keyLength, outLength) : -1;
}

int crypto_generichash_update(crypto_generichash_state* state, const unsigned char* in, unsigned long long inLength) {
  const Sodium* s = Loaded();
  return s ? s->generichashUpdate(state, in, inLength) : -1;
}

int crypto_generichash_final(crypto_generichash_state* state, unsigned char* out, const size_t outLength) {
  const Sodium* s = Loaded();
  return s ? s->generichashFinal(state, out, outLength) : -1;
}

int crypto_secretbox_easy(unsigned char* c, const unsigned char* m, unsigned long long mLength, const unsigned char* n,
                          const unsigned char* k) {
  const Sodium* s = Loaded();
  return s ? s->secretbox(c, m, mLength, n, k) : -1;
}

int crypto_secretbox_open_easy(unsigned char* m, const unsigned char* c, unsigned long long cLength,
                               const unsigned char* n, const unsigned char* k) {
  const Sodium* s = Loaded();
  return s ? s->secretboxOpen(m, c, cLength, n, k) : -1;
}

int crypto_aead_xchacha20poly1305_ietf_encrypt(unsigned char* c, unsigned long long* cLength, const unsigned char* m,
                                               unsigned long long mLength, const unsigned char* ad,
                                               unsigned long long adLength, const unsigned char* nsec,
                                               const unsigned char* npub, const unsigned char* k) {
  const Sodium* s = Loaded();
  return s ? s->aeadEncrypt(c, cLength, m, mLength, ad, adLength, nsec, npub, k) : -1;
}

int crypto_aead_xchacha20poly1305_ietf_decrypt(unsigned char* m, unsigned long long* mLength, unsigned char* nsec,
                                               const unsigned char* c, unsigned long long cLength,
                                               const unsigned char* ad, unsigned long long adLength,
                                               const unsigned char* npub, const unsigned char* k) {
  const Sodium* s = Loaded();
  return s ? s->aeadDecrypt(m, mLength, nsec, c, cLength, ad, adLength, npub, k) : -1;
}
