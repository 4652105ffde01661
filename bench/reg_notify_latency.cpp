// Latency of a registry change notification across processes: a child process writes the time
// of day into a value; this process waits on RegNotifyChangeKeyValue and reads it back.
//   reg_notify_latency [SAMPLES]
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/handles.h"
#include "platform/registry/registry.h"

namespace {

// CLOCK_MONOTONIC is one clock for the whole system, so a stamp taken in the child compares
// directly with a reading in the parent.
std::int64_t NowMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Each process opens the key itself; the child calls this again after the fork for a handle of its
// own.
HKEY Key() {
  HKEY key;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Latency", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 200;
  char tmpl[] = "/tmp/plat-latency-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  setenv("PLAT_ROOT", root.c_str(), 1);
  HKEY key = Key();
  int go[2], ack[2];
  if (pipe(go) != 0 || pipe(ack) != 0) return 1;
  const pid_t pid = fork();
  if (pid == 0) {
    HKEY child = Key();
    char c;
    // One byte on the go pipe asks for one stamp; the loop ends once the parent closes its end.
    while (read(go[0], &c, 1) == 1) {
      usleep(2000);  // let the parent get back into its wait
      const std::int64_t t = NowMicros();
      RegSetValueExW(child, u"Stamp", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&t), 8);
    }
    _exit(0);
  }
  UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    // The notification is armed asynchronously before the child is woken, so the child's write
    // cannot happen before the wait is registered.
    RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE);
    if (write(go[1], "x", 1) != 1) break;
    if (WaitForSingleObject(event.get(), 10000) != WAIT_OBJECT_0) {
      std::fprintf(stderr, "no notification within 10 s\n");
      break;
    }
    const std::int64_t now = NowMicros();
    std::int64_t stamp = 0;
    DWORD size = 8;
    // Latency is the read time minus the child's stamp: a stamp of 1,000,000 µs read at 1,000,350
    // µs gives 0.35 ms.
    RegQueryValueExW(key, u"Stamp", nullptr, nullptr, reinterpret_cast<BYTE*>(&stamp), &size);
    ms.push_back((now - stamp) / 1000.0);
  }
  close(go[1]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::system(("rm -rf " + root).c_str());
  if (ms.empty()) return 1;
  std::sort(ms.begin(), ms.end());
  // With 200 samples the median is index 100 and p90 is index 180 of the sorted list.
  std::printf("notification latency across processes, %zu samples: median %.3f ms, p90 %.3f ms, max %.3f ms\n",
              ms.size(), ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
  return 0;
}
