// Hiveswap.dll: the storage product's Winlogon notification package. Winlogon calls it
// synchronously at system start-up and shutdown; each call leaves one entry in the
// Application event log under the source "Hiveswap", so an administrator can see that the
// package ran around a hive replacement.
#include "platform/eventlog/eventlog.h"

namespace {

void Report(const char16_t* text) {
  HANDLE source = RegisterEventSourceW(nullptr, u"Hiveswap");
  if (source == nullptr) return;
  LPCWSTR strings[] = {text};
  ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void OnSystemStartup(void*) {
  Report(u"Hiveswap: system start-up notification received.");
}

extern "C" __attribute__((visibility("default"))) void OnSystemShutdown(void*) {
  Report(u"Hiveswap: system shutdown notification received.");
}
