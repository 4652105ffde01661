// The storage product as the alert server's benchmarks (alert_bench, outbox_bench,
// cluster_bench) set it up in the settings the alert server reads.
#pragma once

#include "alert_server/event_notify_object.h"

// The product of the sample events file.
inline constexpr const char16_t* kBenchProduct = u"{5A1E27B0-3C4D-4E5F-8A9B-0C1D2E3F4A5B}";
// The event its active profile selects; in the sample events file.
inline constexpr LONG kBenchSelectedEvent = 101;

// Writes the product's settings through `notify` where HKEY_LOCAL_MACHINE's settings go (the
// cluster database on a cluster node): the product naming the sample events file, an active
// profile "Ops" that selects kBenchSelectedEvent for one recipient (ops@storage.test), and
// SMTP settings without logon naming 127.0.0.1 at `port`, from alerts@storage.test. False
// when a step fails.
bool ConfigureBenchProduct(EventNotify* notify, int port);
