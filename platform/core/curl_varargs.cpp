// The two variadic libcurl functions libplat calls, forwarding to curl_on_demand.cpp.
//
// curl.h declares them with a parameter of enumeration type before the `...`, and va_start on
// such a parameter is undefined in C++ (an enumeration undergoes promotion). They are defined
// here, where curl.h is not included, with that parameter as the int every caller passes: the
// calling convention is the same, and the number is handed on unchanged. Hidden, as the other
// forwarding functions: they serve libplat only.
#include "platform/core/curl_forward.h"

#pragma GCC visibility push(hidden)
extern "C" int curl_easy_setopt(void* handle, int option, ...) {
  va_list args;
  va_start(args, option);
  const int code = PlatCurlSetopt(handle, option, args);
  va_end(args);
  return code;
}

extern "C" int curl_easy_getinfo(void* handle, int info, ...) {
  va_list args;
  va_start(args, info);
  const int code = PlatCurlGetinfo(handle, info, args);
  va_end(args);
  return code;
}
#pragma GCC visibility pop
