// The cleanup service's pass over a device class against the same registry deletions done
// directly: 10,000 devices of one class, each with a volume interface, 1,000 of them (every
// tenth) without a node. The tree is made once and copied into a fresh root for every
// iteration, outside the measured time.
//   devices_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/text.h"
#include "platform/devices/device_admin.h"
#include "platform/devices/device_tree.h"
#include "platform/devices/devices.h"
#include "platform/registry/registry.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDevices = 10000;
constexpr int kAbsentEvery = 10;
const GUID kClass = MakeGuid(u"{EF99CA73-F92C-47C6-9062-D4BF268C7DB1}");
const GUID kRemovedInterfaces[] = {GUID_DEVINTERFACE_PARTITION, GUID_DEVINTERFACE_VOLUME,
                                   GUID_DEVINTERFACE_STORAGEPORT};

std::u16string DeviceId(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "ROOT\\TESKVDISK\\%05d", i);
  return ToUtf16(id);
}

std::string g_base;      // holds the template root and the roots of the iterations
std::string g_template;  // the populated tree
int g_round = 0;

void MakeTemplate() {
  char tmpl[] = "/tmp/devices-bench-XXXXXX";
  g_base = mkdtemp(tmpl);
  g_template = g_base + "/template";
  setenv("PLAT_ROOT", g_template.c_str(), 1);
  for (int i = 0; i < kDevices; ++i) {
    const std::u16string id = DeviceId(i);
    dev::AddDevice({id, kClass, u"Virtual disk", {GUID_DEVINTERFACE_VOLUME}});
    if (i % kAbsentEvery == 0) dev::SetDevicePresent(id, false);
  }
}

// A fresh copy of the template as the current root, its hive opened.
void FreshRoot() {
  const std::string root = g_base + "/round" + std::to_string(++g_round);
  fs::create_directories(root);
  for (const auto& entry : fs::recursive_directory_iterator(g_template)) {
    const auto rel = fs::relative(entry.path(), g_template);
    if (entry.is_directory()) fs::create_directories(root + "/" + rel.string());
    else if (entry.path().extension() != ".db-shm" && entry.path().string().find("-shm") == std::string::npos)
      fs::copy_file(entry.path(), root + "/" + rel.string());
  }
  setenv("PLAT_ROOT", root.c_str(), 1);
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, dev::kEnumPath, 0, KEY_READ, &key) == ERROR_SUCCESS) RegCloseKey(key);
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The cleanup pass over one class, as the service makes it.
int RemoveInvalidDevices() {
  int removed = 0;
  HDEVINFO set = SetupDiGetClassDevsW(&kClass, nullptr, nullptr, 0);
  if (set == INVALID_HANDLE_VALUE) return -1;
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &d); ++index) {
    WCHAR id[MAX_DEVICE_ID_LEN];
    if (CM_Get_Device_IDW(d.DevInst, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) continue;
    ULONG status, problem;
    const CONFIGRET cr = CM_Get_DevNode_Status(&status, &problem, d.DevInst, 0);
    if (cr != CR_NO_SUCH_DEVNODE && cr != CR_NO_SUCH_VALUE) continue;
    for (const GUID& interfaceClass : kRemovedInterfaces) {
      HDEVINFO interfaces = SetupDiGetClassDevsW(&interfaceClass, id, nullptr, DIGCF_DEVICEINTERFACE);
      if (interfaces == INVALID_HANDLE_VALUE) continue;
      SP_DEVICE_INTERFACE_DATA f{};
      f.cbSize = sizeof f;
      for (DWORD i = 0; SetupDiEnumDeviceInterfaces(interfaces, nullptr, &interfaceClass, i, &f); ++i)
        SetupDiRemoveDeviceInterface(interfaces, &f);
      SetupDiDestroyDeviceInfoList(interfaces);
    }
    SetupDiCallClassInstaller(DIF_REMOVE, set, &d);
    ++removed;
  }
  SetupDiDestroyDeviceInfoList(set);
  return removed;
}

void BM_SetupApiWalkAndRemove(benchmark::State& state) {
  for (auto _ : state) {
    FreshRoot();
    const auto start = std::chrono::steady_clock::now();
    const int removed = RemoveInvalidDevices();
    state.SetIterationTime(Seconds(start));
    if (removed != kDevices / kAbsentEvery) state.SkipWithError("wrong number of devices removed");
  }
}

// The same deletions with the ids known beforehand: instance keys and interface keys.
int DirectDeletes() {
  HKEY enumKey, classKey;
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, dev::kEnumPath, 0, KEY_ALL_ACCESS, &enumKey);
  RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                (std::u16string(dev::kDeviceClassesPath) + u"\\" + GuidToString(GUID_DEVINTERFACE_VOLUME)).c_str(), 0,
                KEY_ALL_ACCESS, &classKey);
  int failures = 0;
  for (int i = 0; i < kDevices; i += kAbsentEvery) {
    const std::u16string id = DeviceId(i);
    failures += RegDeleteTreeW(classKey, dev::SymbolicLink(id, GUID_DEVINTERFACE_VOLUME).c_str()) != ERROR_SUCCESS;
    failures += RegDeleteTreeW(enumKey, id.c_str()) != ERROR_SUCCESS;
  }
  RegCloseKey(classKey);
  RegCloseKey(enumKey);
  return failures;
}

void BM_DirectRegistryDeletes(benchmark::State& state) {
  for (auto _ : state) {
    FreshRoot();
    const auto start = std::chrono::steady_clock::now();
    const int failures = DirectDeletes();
    state.SetIterationTime(Seconds(start));
    if (failures) state.SkipWithError("a deletion failed");
  }
}

// Both, one right after the other in each iteration, so that the load of the machine weighs
// on them alike; the counter is the ratio of the sums.
void BM_PassOverDirectRatio(benchmark::State& state) {
  double pass = 0, direct = 0;
  for (auto _ : state) {
    FreshRoot();
    auto start = std::chrono::steady_clock::now();
    RemoveInvalidDevices();
    pass += Seconds(start);
    FreshRoot();
    start = std::chrono::steady_clock::now();
    DirectDeletes();
    direct += Seconds(start);
  }
  state.counters["pass_ms"] = 1000 * pass / static_cast<double>(state.iterations());
  state.counters["direct_ms"] = 1000 * direct / static_cast<double>(state.iterations());
  state.counters["ratio"] = pass / direct;
}

// The walk alone (the set and every node's status), and the reading of the tree under it.
void BM_WalkOnly(benchmark::State& state) {
  for (auto _ : state) {
    FreshRoot();
    const auto start = std::chrono::steady_clock::now();
    int absent = 0;
    HDEVINFO set = SetupDiGetClassDevsW(&kClass, nullptr, nullptr, 0);
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &d); ++index) {
      ULONG status, problem;
      absent += CM_Get_DevNode_Status(&status, &problem, d.DevInst, 0) == CR_NO_SUCH_DEVNODE;
    }
    SetupDiDestroyDeviceInfoList(set);
    state.SetIterationTime(Seconds(start));
    if (absent != kDevices / kAbsentEvery) state.SkipWithError("wrong number of absent devices");
  }
}

void BM_ReadTree(benchmark::State& state) {
  for (auto _ : state) {
    FreshRoot();
    const auto start = std::chrono::steady_clock::now();
    std::vector<dev::TreeDevice> tree;
    dev::ReadTree(&kClass, u"", &tree);
    state.SetIterationTime(Seconds(start));
    if (tree.size() != kDevices) state.SkipWithError("wrong number of devices");
  }
}

BENCHMARK(BM_SetupApiWalkAndRemove)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DirectRegistryDeletes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PassOverDirectRatio)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_WalkOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadTree)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MakeTemplate();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_base);
  return 0;
}
