// plat dev: the device tree as the hardware and its drivers would change it.
//   plat dev add INSTANCE --class GUID [--desc TEXT] [--interface GUID ...]
//   plat dev present|absent|remove INSTANCE
//   plat dev list [--class GUID] [--absent]
//   plat dev sync
// Exit 0 on success, 1 with the error number and text, 2 for a usage error.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/devices/device_admin.h"
#include "tools/plat_commands.h"

namespace {

// Prints the problem first when one is given, then the synopsis, and returns 2 so that a usage
// error exits differently from Fail's 1.
int Usage(const std::string& problem = "") {
  if (!problem.empty()) std::fprintf(stderr, "plat dev: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: plat dev add INSTANCE --class GUID [--desc TEXT] [--interface GUID ...]\n"
               "       plat dev present|absent|remove INSTANCE\n"
               "       plat dev list [--class GUID] [--absent]\n"
               "       plat dev sync\n"
               "INSTANCE is ENUMERATOR\\DEVICE\\INSTANCE; a GUID is in registry form {...}.\n");
  return 2;
}

int Fail(DWORD code, const std::string& detail = "") {
  char number[32];
  // Codes above 0xFFFF print as eight hex digits and smaller ones in decimal: 5 prints "5",
  // 0x80070005 prints "0x80070005".
  std::snprintf(number, sizeof number, code > 0xFFFF ? "0x%08X" : "%u", static_cast<unsigned>(code));
  std::fprintf(stderr, "ERROR %s: %s%s\n", number, dev::DeviceErrorText(code).c_str(),
               detail.empty() ? "" : (" (" + detail + ")").c_str());
  return 1;
}

// False when the text is not in the registry form that GuidFromString reads; the callers turn that
// into a usage error that quotes the text.
bool ParseGuid(const char* text, GUID* out) { return GuidFromString(ToUtf16(text), out); }

// The instance id argument, checked before anything is touched.
int CheckId(const char* text, std::u16string* id) {
  *id = ToUtf16(text);
  std::string why;
  // On rejection, why carries the reason and Fail turns it into exit 1, so callers can return a
  // nonzero result as it stands; *id is filled even then.
  const DWORD r = dev::CheckInstanceId(*id, &why);
  return r == ERROR_SUCCESS ? 0 : Fail(r, why);
}

int Add(int argc, char** argv) {
  if (argc < 3) return Usage("add needs an instance id and --class");
  dev::NewDevice entry;
  bool haveClass = false;
  // Options start at argv[3], after "add" and the instance id. Every option takes a value, so an
  // option that comes last with nothing after it is a usage error.
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage(option + " needs a value");
    const char* value = argv[++i];
    if (option == "--class" || option == "--interface") {
      GUID g;
      if (!ParseGuid(value, &g)) return Usage(std::string("not a GUID in registry form: ") + value);
      if (option == "--class") {
        // A repeated --class keeps the last one given, while each --interface adds another
        // interface.
        entry.classGuid = g;
        haveClass = true;
      } else {
        entry.interfaces.push_back(g);
      }
    } else if (option == "--desc") {
      entry.description = ToUtf16(value);
      if (entry.description.size() > dev::kMaxDescription)
        return Usage("the description is longer than " + std::to_string(dev::kMaxDescription) + " characters");
    } else {
      return Usage("unknown option " + option);
    }
  }
  if (!haveClass) return Usage("add needs --class");
  // The id is checked only after every option has parsed, so a usage error is reported before an
  // id error.
  if (int bad = CheckId(argv[2], &entry.instanceId)) return bad;
  const DWORD r = dev::AddDevice(entry);
  return r == ERROR_SUCCESS ? 0 : Fail(r, ToUtf8(entry.instanceId));
}

int OnOne(int argc, char** argv) {
  // Exactly the command and one id: "plat dev absent X" sets X not present, and "remove" deletes
  // it.
  if (argc != 3) return Usage();
  const std::string command = argv[1];
  std::u16string id;
  if (int bad = CheckId(argv[2], &id)) return bad;
  const DWORD r = command == "remove" ? dev::RemoveDevice(id) : dev::SetDevicePresent(id, command == "present");
  return r == ERROR_SUCCESS ? 0 : Fail(r, argv[2]);
}

int List(int argc, char** argv) {
  GUID cls;
  bool haveClass = false, absentOnly = false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--absent") {
      absentOnly = true;
    } else if (option == "--class" && i + 1 < argc) {
      if (!ParseGuid(argv[++i], &cls)) return Usage(std::string("not a GUID in registry form: ") + argv[i]);
      haveClass = true;
    } else {
      return Usage("unknown option " + option);
    }
  }
  std::vector<dev::DeviceRecord> devices;
  // A null class pointer lists every class. cls is read only when --class set it.
  const DWORD r = dev::ListDevices(haveClass ? &cls : nullptr, absentOnly, &devices);
  if (r != ERROR_SUCCESS) return Fail(r);
  // One tab-separated line per device: the id, the class or "-", present or absent, and the
  // description.
  for (const auto& d : devices)
    std::printf("%s\t%s\t%s\t%s\n", ToUtf8(d.instanceId).c_str(),
                d.hasClass ? ToUtf8(GuidToString(d.classGuid)).c_str() : "-", d.present ? "present" : "absent",
                ToUtf8(d.description).c_str());
  return 0;
}

int Sync(int argc, char**) {
  if (argc != 2) return Usage();
  dev::SyncResult result;
  std::string why;
  const DWORD r = dev::SyncBlockDevices(&result, &why);
  // The counts are printed before the sync's status is checked, so they show even when the sync
  // fails.
  std::printf("%d block devices present (%d new), %d gone\n", result.present, result.added, result.gone);
  return r == ERROR_SUCCESS ? 0 : Fail(r, why);
}

}  // namespace

int PlatDevMain(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "add") return Add(argc, argv);
  if (command == "present" || command == "absent" || command == "remove") return OnOne(argc, argv);
  if (command == "list") return List(argc, argv);
  if (command == "sync") return Sync(argc, argv);
  // An unknown command is named in the message before the synopsis.
  return Usage("unknown command " + command);
}
