// What curl_varargs.cpp, the variadic entries, hands on to curl_on_demand.cpp, which holds the
// loaded libcurl. Plain types, so that the entries can be compiled without curl.h.
#pragma once

#include <cstdarg>

#pragma GCC visibility push(hidden)
// curl_easy_setopt and curl_easy_getinfo with their arguments in `args`: the handle, the option
// or item's number (a CURLoption or CURLINFO), and the CURLcode as the result.
extern "C" int PlatCurlSetopt(void* handle, int option, va_list args);
extern "C" int PlatCurlGetinfo(void* handle, int info, va_list args);
#pragma GCC visibility pop
