// storage-sim register, pool, rate, fail and migrate: the storage service's administration as
// the product's own tools would do it, on the same state the storage object works on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/guid.h"
#include "platform/core/module.h"
#include "platform/core/text.h"
#include "platform/registry/key.h"
#include "platform/registry/registry.h"
#include "product_sim/storage_interfaces.h"
#include "product_sim/storage_sim_args.h"
#include "product_sim/storage_sim_commands.h"
#include "product_sim/storage_store.h"

namespace {

// Maps a store Result to an exit code: 0 on success, otherwise 1 after printing its description to
// stderr.
int Report(const storage::Result& r) {
  if (r.ok()) return 0;
  std::fprintf(stderr, "storage-sim: %s\n", r.description.c_str());
  return 1;
}

// Creates the key below HKEY_CLASSES_ROOT, or opens it if it exists, then writes one string value.
// A null name addresses the key's default value.
bool SetString(const std::u16string& path, const WCHAR* name, const std::u16string& value) {
  UniqueKey key;
  return RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr) ==
             ERROR_SUCCESS &&
         reg::SetString(key.get(), name, value) == ERROR_SUCCESS;
}

// Takes the directory of this program's module path, up to and including the last '/'. With no
// '/', npos + 1 is 0 and only the bare file name comes back, which the absolute-path check in
// StorageSimRegister then refuses.
std::string NextToExecutable(const char* file) {
  const std::string self = ModulePath(nullptr);
  return self.substr(0, self.find_last_of('/') + 1) + file;
}

void PrintPool(const storage::Pool& pool) {
  std::printf("pool %s\n", pool.name.c_str());
  for (const storage::Disk& d : pool.disks) std::printf("disk %d %u KB\n", d.number, d.dataKB);
  if (!pool.migrating) {
    std::printf("migration none\n");
    return;
  }
  const storage::Migration& m = pool.migration;
  // Any state other than running or paused is printed as "failed".
  const char* state = m.state == MIG_STATE_RUNNING ? "running" : m.state == MIG_STATE_PAUSED ? "paused" : "failed";
  std::printf("migration Disk%d to Disk%d %s remaining %u KB of %u KB\n", m.source, m.target, state, m.remainingKB,
              m.totalKB);
  if (m.state == MIG_STATE_FAILED) std::printf("failure %s\n", m.message.c_str());
}

}  // namespace

// register [MODULE]: the class, its ProgID and its in-process server (by default the storage
// object beside this program).
int StorageSimRegister(int argc, char** argv) {
  if (argc > 2) return StorageSimUsage("register [MODULE]");
  // With no argument, the default is the shared object in this program's own directory.
  const std::string module = argc == 2 ? std::string(argv[1]) : NextToExecutable("UlmetSnap.so");
  if (module.empty() || module[0] != '/') {
    std::fprintf(stderr, "storage-sim: the module must be given by its absolute path\n");
    return 1;
  }
  const std::u16string clsid = GuidToString(CLSID_UlmetSnapTesk), key = u"CLSID\\" + clsid;
  // The && chain stops at the first write that fails. The class key, its server, threading model
  // and ProgID link, and the ProgID's reverse link to the class are written in that order.
  const bool ok = SetString(key, nullptr, u"Tesk storage server") &&
                  SetString(key + u"\\InprocServer32", nullptr, ToUtf16(module)) &&
                  SetString(key + u"\\InprocServer32", u"ThreadingModel", u"Both") &&
                  SetString(key + u"\\ProgID", nullptr, kStorageProgId) &&
                  SetString(kStorageProgId, nullptr, u"Tesk storage server") &&
                  SetString(std::u16string(kStorageProgId) + u"\\CLSID", nullptr, clsid);
  if (!ok) {
    std::fprintf(stderr, "storage-sim: cannot write the registration below HKEY_CLASSES_ROOT\n");
    return 1;
  }
  std::printf("registered %s %s\n", ToUtf8(kStorageProgId).c_str(), module.c_str());
  return 0;
}

// pool create NAME --disk N=KB ... | pool show NAME
int StorageSimPool(int argc, char** argv) {
  constexpr const char* kUsage = "pool create NAME --disk N=KB ... | pool show NAME";
  if (argc < 3) return StorageSimUsage(kUsage);
  const std::string_view verb = argv[1];
  const std::u16string name = ToUtf16(argv[2]);
  // The name is checked before the verb, so a bad name gives exit 2 even alongside an unknown
  // verb.
  if (!storage::ValidPoolName(name)) {
    std::fprintf(stderr, "storage-sim: a pool name has 1 to 31 characters and no control characters\n");
    return 2;
  }
  if (verb == "show" && argc == 3) {
    storage::Pool pool;
    if (const storage::Result r = storage::ShowPool(name, &pool); !r.ok()) return Report(r);
    PrintPool(pool);
    return 0;
  }
  // create needs at least argc 5, that is one "--disk N=KB" pair after the name.
  if (verb != "create" || argc < 5) return StorageSimUsage(kUsage);
  std::vector<storage::Disk> disks;
  // Arguments are consumed in pairs: "pool create P --disk 1=100 --disk 2=0" yields Disk1 with 100
  // KB and Disk2 with 0 KB. A trailing "--disk" leaves pair null and is refused.
  for (int i = 3; i < argc; i += 2) {
    const char* pair = i + 1 < argc ? argv[i + 1] : nullptr;
    const char* equals = pair ? std::strchr(pair, '=') : nullptr;
    long long number = 0, kb = 0;
    // The number is the text before the first '='; the KB is the rest and must fit a DWORD.
    if (std::string_view(argv[i]) != "--disk" || equals == nullptr ||
        !ParseNumber(std::string_view(pair, equals - pair), 1, storage::kMaxDiskNumber, &number) ||
        !ParseNumber(equals + 1, 0, 0xFFFFFFFFll, &kb)) {
      std::fprintf(stderr, "storage-sim: each disk is --disk N=KB (N 1 to %d, KB 0 to 4294967295)\n",
                   storage::kMaxDiskNumber);
      return 2;
    }
    // Only duplicates within this command are caught here. CreatePool refuses disks already owned
    // by another pool.
    for (const storage::Disk& d : disks)
      if (d.number == number) {
        std::fprintf(stderr, "storage-sim: Disk%lld is given twice\n", number);
        return 2;
      }
    disks.push_back({static_cast<LONG>(number), static_cast<DWORD>(kb)});
  }
  return Report(storage::CreatePool(name, disks));
}

// rate [KB_PER_S]: sets the rate, or shows it.
int StorageSimRate(int argc, char** argv) {
  // With no argument the current rate is shown, or the default if none has been stored.
  if (argc == 1) {
    std::printf("rate %u KB/s\n", storage::Rate());
    return 0;
  }
  long long rate = 0;
  // A rate of 0 is outside ParseNumber's range and falls through to the usage text.
  if (argc != 2 || !ParseNumber(argv[1], 1, 0xFFFFFFFFll, &rate))
    return StorageSimUsage("rate [KB_PER_S] (1 to 4294967295)");
  return Report(storage::SetRate(static_cast<DWORD>(rate)));
}

// fail start|pause|resume|cancel|status|remove DISK [--message TEXT] | fail clear
int StorageSimFail(int argc, char** argv) {
  constexpr const char* kUsage = "fail start|pause|resume|cancel|status|remove DISK [--message TEXT] | fail clear";
  // clear takes no further arguments.
  if (argc == 2 && std::string_view(argv[1]) == "clear") return Report(storage::ClearFailures());
  storage::FailPoint point;
  long long disk = 0;
  if ((argc != 3 && argc != 5) || !storage::ParseFailPoint(argv[1], &point) ||
      !ParseNumber(argv[2], 1, storage::kMaxDiskNumber, &disk))
    return StorageSimUsage(kUsage);
  const std::string name = "Disk" + std::to_string(disk);
  // Builds the default message. For example, "fail pause 3" gives "The storage service could not
  // pause the migration of Disk3."
  const std::string what = point == storage::FailPoint::kRemove   ? "remove " + name + " from its pool"
                           : point == storage::FailPoint::kStatus ? "report the status of the migration of " + name
                                                                  : std::string(argv[1]) + " the migration of " + name;
  std::string message = "The storage service could not " + what + ".";
  if (argc == 5) {
    // An explicit message must follow --message and must not be empty.
    if (std::string_view(argv[3]) != "--message" || argv[4][0] == '\0') return StorageSimUsage(kUsage);
    message = argv[4];
    if (message.size() > 1000) {
      std::fprintf(stderr, "storage-sim: the message has more than 1000 bytes\n");
      return 2;
    }
  }
  return Report(storage::InjectFailure(point, static_cast<LONG>(disk), message));
}

// migrate start --pool NAME --source D --target D | migrate pause|resume|cancel --pool NAME
int StorageSimMigrate(int argc, char** argv) {
  constexpr const char* kUsage =
      "migrate start --pool NAME --source D --target D | migrate pause|resume|cancel --pool NAME";
  if (argc < 2) return StorageSimUsage(kUsage);
  const std::string_view verb = argv[1];
  Options options;
  // Options are read from argv[2] on. --pool is required for every verb.
  if (!ParseOptions(argc, argv, 2, {"--pool", "--source", "--target"}, {}, &options) || !options.Has("--pool"))
    return StorageSimUsage(kUsage);
  const std::u16string pool = ToUtf16(options.Value("--pool"));
  if (!storage::ValidPoolName(pool)) {
    std::fprintf(stderr, "storage-sim: a pool name has 1 to 31 characters and no control characters\n");
    return 2;
  }
  if (verb == "start") {
    long long source = 0, target = 0;
    if (!ParseNumber(options.Value("--source"), 1, storage::kMaxDiskNumber, &source) ||
        !ParseNumber(options.Value("--target"), 1, storage::kMaxDiskNumber, &target))
      return StorageSimUsage(kUsage);
    // The start option passed is always 0.
    return Report(storage::StartMigration(pool, static_cast<LONG>(source), static_cast<LONG>(target), 0));
  }
  // pause, resume and cancel take no disks.
  if (options.Has("--source") || options.Has("--target")) return StorageSimUsage(kUsage);
  const LONG action = verb == "pause"    ? MIG_ACTION_PAUSE
                      : verb == "resume" ? MIG_ACTION_RESUME
                      : verb == "cancel" ? MIG_ACTION_CANCEL
                                         : 0;
  // An unknown verb maps to 0 and gets the usage text.
  if (action == 0) return StorageSimUsage(kUsage);
  return Report(storage::ControlMigration(pool, action));
}
