// libcurl, loaded on first use.
//
// Only the mail component and the cluster database speak SMTP and HTTP, but linking libcurl
// made every program of the platform load its tree of some 38 libraries (TLS, Kerberos, LDAP,
// SSH, IDN, ...) at start: most of a program's start time. The libcurl functions libplat calls
// are defined here instead and forward to libcurl.so.4, loaded and resolved once, on the first
// call, by whichever thread makes it. The definitions are hidden: they serve libplat only, and
// a program that links libcurl itself gets the real functions.
//
// When libcurl cannot be loaded (or lacks a function), every call fails the way libcurl's own
// calls fail when it cannot start: CURLE_FAILED_INIT, a null handle, a null list; cleanups do
// nothing; curl_easy_strerror gives the reason, naming the library. Nothing is unloaded.
#define CURL_DISABLE_TYPECHECK  // the forwarding functions below take the arguments as they come
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#include <cstdarg>
#include <string>

#include "platform/core/curl_forward.h"
#include "platform/core/on_demand.h"

namespace {

constexpr char kLibrary[] = "libcurl.so.4";

// The functions of the loaded libcurl; all set, or `failure` says why none is.
struct Curl {
  CURLcode (*globalInit)(long);
  CURLcode (*globalInitMem)(long, curl_malloc_callback, curl_free_callback, curl_realloc_callback, curl_strdup_callback,
                            curl_calloc_callback);
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL*);
  void (*easyReset)(CURL*);
  CURLcode (*easyPerform)(CURL*);
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  const char* (*easyStrerror)(CURLcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  std::string failure;
};

Curl Load() {
  OnDemandLibrary library(kLibrary, "mail and the cluster database");
  Curl c{};
  library.Resolve("curl_global_init", &c.globalInit);
  library.Resolve("curl_global_init_mem", &c.globalInitMem);
  library.Resolve("curl_easy_init", &c.easyInit);
  library.Resolve("curl_easy_cleanup", &c.easyCleanup);
  library.Resolve("curl_easy_reset", &c.easyReset);
  library.Resolve("curl_easy_perform", &c.easyPerform);
  library.Resolve("curl_easy_setopt", &c.easySetopt);
  library.Resolve("curl_easy_getinfo", &c.easyGetinfo);
  library.Resolve("curl_easy_strerror", &c.easyStrerror);
  library.Resolve("curl_slist_append", &c.slistAppend);
  library.Resolve("curl_slist_free_all", &c.slistFreeAll);
  if (library.failure().empty()) return c;
  c = Curl{};
  c.failure = library.failure();
  return c;
}

// libcurl, loaded on the first call; safe from any thread (the first callers wait for the
// one that loads).
const Curl& TheCurl() {
  static const Curl curl = Load();
  return curl;
}

// libcurl's functions, or nullptr when it cannot be used.
const Curl* Loaded() {
  const Curl& curl = TheCurl();
  return curl.failure.empty() ? &curl : nullptr;
}

}  // namespace

CURLcode curl_global_init(long flags) {
  const Curl* c = Loaded();
  return c ? c->globalInit(flags) : CURLE_FAILED_INIT;
}

CURLcode curl_global_init_mem(long flags, curl_malloc_callback m, curl_free_callback f, curl_realloc_callback r,
                              curl_strdup_callback s, curl_calloc_callback c) {
  const Curl* curl = Loaded();
  return curl ? curl->globalInitMem(flags, m, f, r, s, c) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Curl* c = Loaded();
  return c ? c->easyInit() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (const Curl* c = Loaded(); c && handle) c->easyCleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (const Curl* c = Loaded(); c && handle) c->easyReset(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
  const Curl* c = Loaded();
  return c ? c->easyPerform(handle) : CURLE_FAILED_INIT;
}

// The option's number says the type of its argument; it is passed on as that type. The
// variadic entries themselves are in curl_varargs.cpp.
int PlatCurlSetopt(void* handle, int number, va_list args) {
  const Curl* c = Loaded();
  if (c == nullptr) return CURLE_FAILED_INIT;
  const auto option = static_cast<CURLoption>(number);
  if (option < CURLOPTTYPE_OBJECTPOINT) return c->easySetopt(handle, option, va_arg(args, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT)
    return c->easySetopt(handle, option, va_arg(args, void*));  // objects, strings, lists, callback data
  if (option < CURLOPTTYPE_OFF_T) return c->easySetopt(handle, option, va_arg(args, void (*)()));
  if (option < CURLOPTTYPE_BLOB) return c->easySetopt(handle, option, va_arg(args, curl_off_t));
  return c->easySetopt(handle, option, va_arg(args, curl_blob*));
}

// Every item of information is written through a pointer.
int PlatCurlGetinfo(void* handle, int info, va_list args) {
  const Curl* c = Loaded();
  return c ? c->easyGetinfo(handle, static_cast<CURLINFO>(info), va_arg(args, void*)) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl& c = TheCurl();
  return c.failure.empty() ? c.easyStrerror(code) : c.failure.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Curl* c = Loaded();
  return c ? c->slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Curl* c = Loaded(); c && list) c->slistFreeAll(list);
}
