// The alert server as its clients meet it: registered with "Postwarden /Service" in a fresh
// platform root, started by COM on demand, and called from this process and from others over
// the platform's local-server calls. Records, strings, arrays and result codes cross the process
// boundary here; the server's lifetime is watched as a process.
//
// This program is also the other client processes the tests start (see ClientMain):
//   alert_com_tests start                    gets the class object, which starts the server, and
//                                            ends at once without holding anything
//   alert_com_tests client <product> <n>     creates an object, writes "ready", waits for the end
//                                            of its input, runs client n's calls on <product> and
//                                            writes "ok" (exit code 0) or "fail <what>"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alert_server/event_notify.h"
#include "platform/com/com.h"
#include "platform/com/remote/activation.h"
#include "platform/core/text.h"
#include "platform/registry/registry.h"
#include "test_support/child.h"

namespace {

namespace fs = std::filesystem;
using test_support::Child;
using test_support::WaitForEnd;

// Every wait of these tests ends by then (milliseconds): a fault fails instead of hanging.
constexpr int kBound = 60000;

// A product of the tests' own, so that the registration's default product is left alone.
// MakeProduct gives a product an events file where a test needs one.
constexpr const char16_t* kProduct = u"{0C0FFEE0-1111-2222-3333-444455556666}";

// The events of the tests' events file, in file order: No text, display name.
const std::pair<const char*, const char*> kEvents[] = {
    {"101", "Disk failed"}, {"205", "Pool low"}, {"7", "Snapshot made"}};

// ---- records and values ----

template <std::size_t N>
std::u16string Text(const WCHAR (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return {field, n};
}

template <std::size_t N>
void Put(WCHAR (&field)[N], std::u16string_view text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.begin(), n, field);
  field[n] = 0;
}

UniqueBstr Bstr(std::u16string_view text) { return UniqueBstr::Copy(text); }

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// A record whose every byte is set, so that anything the call writes, and any terminator it
// leaves out, shows.
template <class Record>
Record Filled() {
  Record r;
  std::memset(&r, 0x5A, sizeof r);
  return r;
}

template <class Record>
bool SameBytes(const Record& a, const Record& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

tagProfile MakeProfile(std::u16string_view name, const std::vector<std::u16string>& addresses,
                       const std::vector<LONG>& active) {
  tagProfile p{};
  Put(p.szProfName, name);
  for (std::size_t i = 0; i < addresses.size(); ++i) Put(p.arrDstEmail[i], addresses[i]);
  for (std::size_t i = 0; i < active.size(); ++i) p.bIsActive[i] = active[i];
  return p;
}

// The text of a profile's fields, up to each terminator: "name | address:flag | ...".
std::string Describe(const tagProfile& p) {
  std::string text = ToUtf8(Text(p.szProfName));
  for (int i = 0; i < kRecipientSlots; ++i)
    text += " | " + ToUtf8(Text(p.arrDstEmail[i])) + ":" + std::to_string(p.bIsActive[i]);
  return text;
}

std::string Describe(const tagSMTPSetting& s) {
  return std::to_string(s.nPort) + " | " + ToUtf8(Text(s.szServer)) + " | " + ToUtf8(Text(s.szTeskaccID)) + " | " +
         ToUtf8(Text(s.szUserName)) + " | " + ToUtf8(Text(s.szPass)) + " | " + std::to_string(s.bIsServAthn);
}

VARIANT Value(VARTYPE vt, LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  if (vt == VT_I4) v.lVal = value;
  else v.iVal = static_cast<SHORT>(value);  // VT_I2, VT_BOOL
  return v;
}

// An array of VARIANTs, as SetEvntProfValues takes a selection.
UniqueVariant Selection(std::vector<VARIANT> elements) {
  UniqueVariant v;
  v->parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(elements.size()));
  v->vt = VT_ARRAY | VT_VARIANT;
  for (LONG i = 0; i < static_cast<LONG>(elements.size()); ++i) SafeArrayPutElement(v->parray, &i, &elements[i]);
  return v;
}

// GetEventsList as text, "name=flag, ..." in array order, after checking that both arrays are
// one-dimensional arrays of VARIANTs from 0 of the same length; otherwise what is wrong.
std::string EventsText(IEventNotify* notify, std::u16string_view product, std::u16string_view profile) {
  UniqueBstr p = Bstr(product), n = Bstr(profile);
  UniqueVariant names, flags;
  const HRESULT hr = notify->GetEventsList(p.get(), n.get(), names.get(), flags.get());
  if (hr != S_OK) return "result " + Hex(hr);
  for (const UniqueVariant* list : {&names, &flags}) {
    LONG lower = -1;
    if ((*list)->vt != (VT_ARRAY | VT_VARIANT) || (*list)->parray == nullptr || SafeArrayGetDim((*list)->parray) != 1 ||
        SafeArrayGetLBound((*list)->parray, 1, &lower) != S_OK || lower != 0)
      return "not an array of VARIANTs from 0";
  }
  const ULONG count = names->parray->rgsabound[0].cElements;
  if (flags->parray->rgsabound[0].cElements != count) return "arrays of different lengths";
  std::string text;
  for (LONG i = 0; i < static_cast<LONG>(count); ++i) {
    UniqueVariant name, flag;
    SafeArrayGetElement(names->parray, &i, name.put());
    SafeArrayGetElement(flags->parray, &i, flag.put());
    text += i == 0 ? "" : ", ";
    text += name->vt == VT_BSTR ? ToUtf8(WideView(name->bstrVal)) : "<vt " + std::to_string(name->vt) + ">";
    text += "=";
    text += flag->vt == VT_I2 ? std::to_string(flag->iVal) : "<vt " + std::to_string(flag->vt) + ">";
  }
  return text;
}

// What EventsText shows for these flags over kEvents.
std::string EventsWith(const std::string& flags) {
  std::string text;
  for (std::size_t i = 0; i < std::size(kEvents); ++i)
    text += (i == 0 ? "" : ", ") + std::string(kEvents[i].second) + "=" + flags[i];
  return text;
}

HRESULT Create(ComPtr<IEventNotify>* object, REFCLSID clsid = CLSID_EventNotify) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IEventNotify, object->put_void());
}

// ---- settings the tests arrange without the server ----

std::u16string ProductKey(std::u16string_view product) {
  return std::u16string(kSettingsRoot) + u"Products\\" + std::u16string(product);
}

// Gives `product` an events file with kEvents, as a product's installation does.
void MakeProduct(const std::string& root, std::u16string_view product) {
  const std::string file = root + "/events-" + ToUtf8(product) + ".xml";
  std::ofstream xml(file);
  xml << "<ProductID ID=\"" << ToUtf8(product) << "\">";
  for (const auto& [no, name] : kEvents)
    xml << "<E No=\"" << no << "\"><N>" << name << "</N><D>" << name << " here</D></E>";
  xml << "</ProductID>";
  xml.close();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ProductKey(product).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  const std::u16string path = ToUtf16(file);
  EXPECT_EQ(RegSetValueExW(key, u"xml Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                           static_cast<DWORD>((path.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// ---- processes ----

// The exit code of ended child `pid` (reaped here); -1 when it did not end within the bound,
// 128 + the signal when one ended it.
int ExitCode(pid_t pid) {
  if (!WaitForEnd(pid, kBound)) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// The alert servers running in platform root `root`: processes of the Postwarden executable
// whose environment names the root. COM starts them detached, so they are found here rather
// than among this process's children.
std::vector<pid_t> ServersOfRoot(const std::string& root) {
  const std::string entry = "PLAT_ROOT=" + root;
  const fs::path server = fs::weakly_canonical(POSTWARDEN);
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    if (fs::read_symlink(dir.path() / "exe", linkError) != server || linkError) continue;
    std::ifstream environ(dir.path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(environ, variable, '\0');)
      if (variable == entry) found.push_back(std::stoi(name));
  }
  return found;
}

// The parent of process `pid`, from /proc/<pid>/stat; 0 when it cannot be read.
pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// ---- one client's calls ----

// Client n's calls on its own product (which has the tests' events file), round after round:
// profiles by name and position, the active profile, SMTP settings and event selections, each
// written and read back. "" when every result was right, else the first that was not. Run by
// threads of this process and by client processes at the same time, on one server.
std::string ClientCalls(IEventNotify* notify, std::u16string_view productId, int n) {
  constexpr int kRounds = 8;
  UniqueBstr product = Bstr(productId);
  for (int round = 0; round < kRounds; ++round) {
    const std::string at = "client " + std::to_string(n) + " round " + std::to_string(round) + ": ";
    const std::u16string name = u"P" + std::u16string(1, static_cast<char16_t>(u'0' + round % 3));
    const std::u16string tag = ToUtf16(std::to_string(n) + "." + std::to_string(round));
    tagProfile profile = MakeProfile(name, {u"a" + tag + u"@x", u"b@x", u"", u"d" + tag + u"@x", u"e@x"},
                                     {round % 2, 1, 0, 1, (round + 1) % 2});
    if (const HRESULT hr = notify->SetProfile(product.get(), &profile); hr != S_OK) return at + "SetProfile " + Hex(hr);
    tagProfile read = Filled<tagProfile>();
    Put(read.szProfName, name);
    if (const HRESULT hr = notify->GetProfileByName(product.get(), &read); hr != S_OK)
      return at + "GetProfileByName " + Hex(hr);
    if (Describe(read) != Describe(profile)) return at + "profile read back as " + Describe(read);

    UniqueBstr profileName = Bstr(name), active;
    if (const HRESULT hr = notify->SetActiveProfile(product.get(), profileName.get()); hr != S_OK)
      return at + "SetActiveProfile " + Hex(hr);
    if (const HRESULT hr = notify->GetActiveProfile(product.get(), active.put()); hr != S_OK || active.view() != name)
      return at + "GetActiveProfile " + Hex(hr) + " " + ToUtf8(active.view());

    tagSMTPSetting smtp{};
    smtp.nPort = 1000 + round;
    Put(smtp.szServer, u"mail" + tag + u".example");
    Put(smtp.szTeskaccID, u"alerts@" + tag);
    Put(smtp.szUserName, u"user" + tag);
    Put(smtp.szPass, u"pw " + tag);
    smtp.bIsServAthn = 1;
    if (const HRESULT hr = notify->SetSMTP(product.get(), &smtp); hr != S_OK) return at + "SetSMTP " + Hex(hr);
    tagSMTPSetting smtpRead = Filled<tagSMTPSetting>();
    if (const HRESULT hr = notify->GetSMTP(product.get(), &smtpRead); hr != S_OK) return at + "GetSMTP " + Hex(hr);
    if (Describe(smtpRead) != Describe(smtp)) return at + "SMTP read back as " + Describe(smtpRead);

    std::string flags;
    std::vector<VARIANT> elements;
    for (std::size_t e = 0; e < std::size(kEvents); ++e) {
      const bool on = ((round + n) >> e) & 1;
      flags += on ? '1' : '0';
      elements.push_back(Value(VT_I2, on ? 1 : 0));
    }
    UniqueVariant selection = Selection(elements);
    if (const HRESULT hr = notify->SetEvntProfValues(product.get(), profileName.get(), selection.get()); hr != S_OK)
      return at + "SetEvntProfValues " + Hex(hr);
    if (const std::string events = EventsText(notify, productId, name); events != EventsWith(flags))
      return at + "events " + events;

    if (round >= 2) {  // P0, P1 and P2 exist
      for (LONG pos = 0; pos <= 3; ++pos) {
        tagProfile byPos = Filled<tagProfile>();
        const HRESULT hr = notify->GetProfileByPos(product.get(), pos, &byPos);
        const HRESULT expected = pos < 3 ? S_OK : kResultNoMoreProfiles;
        if (hr != expected) return at + "GetProfileByPos " + std::to_string(pos) + " " + Hex(hr);
        if (pos < 3 && Text(byPos.szProfName) != u"P" + std::u16string(1, static_cast<char16_t>(u'0' + pos)))
          return at + "GetProfileByPos " + std::to_string(pos) + " gave " + ToUtf8(Text(byPos.szProfName));
      }
    }
  }
  return "";
}

// ---- the client processes ----

int ClientMain(const std::vector<std::string>& args) {
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) return 3;
  int code = 2;
  if (args.size() == 1 && args[0] == "start") {
    ComPtr<IClassFactory> factory;
    code =
        CoGetClassObject(CLSID_EventNotify, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, factory.put_void()) == S_OK
            ? 0
            : 1;
  } else if (args.size() == 3 && args[0] == "client") {
    ComPtr<IEventNotify> notify;
    if (const HRESULT hr = Create(&notify); hr != S_OK) {
      std::cout << "fail activation " << Hex(hr) << std::endl;
      code = 1;
    } else {
      std::cout << "ready" << std::endl;
      for (char c; std::cin.get(c);) {}
      const std::string failure = ClientCalls(notify.get(), ToUtf16(args[1]), std::stoi(args[2]));
      std::cout << (failure.empty() ? "ok" : "fail " + failure) << std::endl;
      code = failure.empty() ? 0 : 1;
    }
  }
  CoUninitialize();
  return code;
}

// ---- the fixture ----

// A fresh platform root with the server registered as an administrator registers it, and this
// thread in the multithreaded apartment. Afterwards every server of the root must end by itself
// (the tests have released everything); one that does not is ended and fails the test, as
// does anything its sanitizers reported.
class AlertCom : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/alert-com-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("PLAT_ROOT", root_.c_str(), 1);
    Child registration({POSTWARDEN, "/Service"});
    registration.CloseInput();
    ASSERT_EQ(registration.Wait(kBound), 0);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    initialized_ = true;
  }

  void TearDown() override {
    if (initialized_) CoUninitialize();
    for (const pid_t pid : Servers()) {
      const bool ended = WaitForEnd(pid, kBound);
      EXPECT_TRUE(ended) << "server " << pid << " still runs after its clients have gone";
      if (!ended) kill(pid, SIGKILL);
    }
    if (adopted_ > 0) {
      kill(adopted_, SIGKILL);
      waitpid(adopted_, nullptr, 0);
    }
    std::ifstream log(root_ + "/run/com/" + ToUtf8(GuidToString(CLSID_EventNotify)) + ".log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error"), std::string::npos) << text;
    std::error_code ec;
    fs::remove_all(root_, ec);
    unsetenv("PLAT_ROOT");
  }

  std::vector<pid_t> Servers() const { return ServersOfRoot(root_); }

  // Starts the server through a client process that ends at once, with this process as the
  // child subreaper that the orphaned server falls to: COM starts servers detached, so only
  // this way does its exit code reach the test. The server then runs with no object and no
  // lock, as any server does before its first client.
  void AdoptServer(pid_t* server) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    {
      Child launcher({SelfPath(), "start"});
      launcher.CloseInput();
      EXPECT_EQ(launcher.Wait(kBound), 0);
    }
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
    const std::vector<pid_t> servers = Servers();
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(ParentOf(servers[0]), getpid());
    *server = adopted_ = servers[0];
  }

  // The adopted server's exit code once it has ended (see ExitCode).
  int AdoptedExitCode() {
    const int code = ExitCode(adopted_);
    if (code != -1) adopted_ = 0;
    return code;
  }

  std::string root_;
  bool initialized_ = false;
  pid_t adopted_ = 0;
};

// ---- records through the proxy ----

TEST_F(AlertCom, ProfileRecordsCrossTheProcessBoundary) {
  ComPtr<IEventNotify> notify;
  ASSERT_EQ(Create(&notify), S_OK);
  UniqueBstr product = Bstr(kProduct);

  // Nothing stored: 1010 arrives as it is, and the records come back as the client sent them.
  tagProfile sent = Filled<tagProfile>();
  Put(sent.szProfName, u"Night");
  tagProfile record = sent;
  EXPECT_EQ(notify->GetProfileByName(product.get(), &record), kResultNoKey);
  EXPECT_TRUE(SameBytes(record, sent));
  EXPECT_EQ(notify->GetProfileByPos(product.get(), 0, &record), kResultNoKey);
  EXPECT_TRUE(SameBytes(record, sent));

  // In: the record reaches the server and the client's copy stays as it was.
  const tagProfile night = MakeProfile(u"Night", {u"a@x", u"b@x", u"c@x", u"d@x", u"e@x"}, {1, 0, 1, 0, 1});
  const std::u16string name99(99, u'd');
  const tagProfile longName = MakeProfile(name99, {u"z@x"}, {1});
  for (const tagProfile& p : {night, longName}) {
    tagProfile in = p;
    ASSERT_EQ(notify->SetProfile(product.get(), &in), S_OK);
    EXPECT_TRUE(SameBytes(in, p));
  }

  // In and out: the name goes in, the ten recipient values come back over what was there.
  record = Filled<tagProfile>();
  Put(record.szProfName, u"Night");
  ASSERT_EQ(notify->GetProfileByName(product.get(), &record), S_OK);
  EXPECT_EQ(Describe(record), Describe(night));

  // Out: positions in name order; 99 characters come back with their terminator.
  record = Filled<tagProfile>();
  ASSERT_EQ(notify->GetProfileByPos(product.get(), 0, &record), S_OK);
  EXPECT_EQ(Text(record.szProfName), name99);
  EXPECT_EQ(record.szProfName[99], 0);
  EXPECT_EQ(Describe(record), Describe(longName));
  EXPECT_EQ(notify->GetProfileByPos(product.get(), 2, &record), kResultNoMoreProfiles);

  // A slot whose values are missing is not filled: it keeps what the client put there, in the
  // in-and-out record of GetProfileByName as in the out record of GetProfileByPos.
  HKEY key = nullptr;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, (ProductKey(kProduct) + u"\\Profiles\\Night").c_str(), 0, KEY_ALL_ACCESS, &key),
      ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"DstEmail4"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"IsActEmail4"), ERROR_SUCCESS);
  RegCloseKey(key);
  tagProfile expected = night;
  Put(expected.arrDstEmail[3], u"kept@client");
  expected.bIsActive[3] = 77;
  const struct {
    const char* method;
    std::function<HRESULT(tagProfile*)> call;
  } reads[] = {
      {"GetProfileByName", [&](tagProfile* p) { return notify->GetProfileByName(product.get(), p); }},
      {"GetProfileByPos", [&](tagProfile* p) { return notify->GetProfileByPos(product.get(), 1, p); }},
  };
  for (const auto& read : reads) {
    record = Filled<tagProfile>();
    Put(record.szProfName, u"Night");
    Put(record.arrDstEmail[3], u"kept@client");
    record.bIsActive[3] = 77;
    EXPECT_EQ(read.call(&record), S_OK) << read.method;
    EXPECT_EQ(Describe(record), Describe(expected)) << read.method;
  }
}

TEST_F(AlertCom, SmtpRecordsCrossTheProcessBoundary) {
  ComPtr<IEventNotify> notify;
  ASSERT_EQ(Create(&notify), S_OK);
  UniqueBstr product = Bstr(kProduct);

  const tagSMTPSetting untouched = Filled<tagSMTPSetting>();
  tagSMTPSetting record = untouched;
  EXPECT_EQ(notify->GetSMTP(product.get(), &record), kResultNoKey);
  EXPECT_TRUE(SameBytes(record, untouched));

  tagSMTPSetting settings{};
  settings.nPort = 2525;
  Put(settings.szServer, u"mail.example");
  Put(settings.szTeskaccID, u"alerts@example");
  Put(settings.szUserName, u"robot");
  Put(settings.szPass, u"s3cret \u00e4 pass");
  settings.bIsServAthn = 1;
  tagSMTPSetting in = settings;
  ASSERT_EQ(notify->SetSMTP(product.get(), &in), S_OK);
  EXPECT_TRUE(SameBytes(in, settings));
  record = Filled<tagSMTPSetting>();
  ASSERT_EQ(notify->GetSMTP(product.get(), &record), S_OK);
  EXPECT_EQ(Describe(record), Describe(settings));

  // Authentication off: user and password are not filled, so the client's own come back.
  in.bIsServAthn = 0;
  ASSERT_EQ(notify->SetSMTP(product.get(), &in), S_OK);
  record = Filled<tagSMTPSetting>();
  Put(record.szUserName, u"client user");
  Put(record.szPass, u"client pass");
  ASSERT_EQ(notify->GetSMTP(product.get(), &record), S_OK);
  EXPECT_EQ(Describe(record), "2525 | mail.example | alerts@example | client user | client pass | 0");
}

TEST_F(AlertCom, EventSelectionsTravelAsArraysOfVariants) {
  ASSERT_NO_FATAL_FAILURE(MakeProduct(root_, kProduct));
  ComPtr<IEventNotify> notify;
  ASSERT_EQ(Create(&notify), S_OK);
  UniqueBstr product = Bstr(kProduct), ops = Bstr(u"Ops");
  tagProfile profile = MakeProfile(u"Ops", {u"ops@x"}, {1});
  ASSERT_EQ(notify->SetProfile(product.get(), &profile), S_OK);
  EXPECT_EQ(EventsText(notify.get(), kProduct, u"Ops"), EventsWith("000"));

  const struct {
    const char* what;
    std::vector<VARIANT> elements;
    HRESULT result;
    std::string flags;  // afterwards
  } cases[] = {
      {"VT_I2 flags", {Value(VT_I2, 1), Value(VT_I2, 0), Value(VT_I2, 1)}, S_OK, "101"},
      {"only VT_I2 selects, not VT_BOOL or VT_I4",
       {Value(VT_BOOL, VARIANT_TRUE), Value(VT_I4, 1), Value(VT_I2, 2)},
       S_OK,
       "001"},
      {"fewer elements than events", {Value(VT_I2, 1), Value(VT_I2, 1)}, E_INVALIDARG, "001"},
      {"more elements than events",
       {Value(VT_I2, 1), Value(VT_I2, 1), Value(VT_I2, 1), Value(VT_I2, 1)},
       E_INVALIDARG,
       "001"},
      {"none", {Value(VT_I2, 0), Value(VT_I2, 0), Value(VT_I2, 0)}, S_OK, "000"},
  };
  for (const auto& c : cases) {
    UniqueVariant selection = Selection(c.elements);
    SAFEARRAY* const sent = selection->parray;
    EXPECT_EQ(notify->SetEvntProfValues(product.get(), ops.get(), selection.get()), c.result) << c.what;
    EXPECT_EQ(EventsText(notify.get(), kProduct, u"Ops"), EventsWith(c.flags)) << c.what;
    // The selection is the client's, in only: the call leaves it as it was.
    EXPECT_EQ(selection->vt, VT_ARRAY | VT_VARIANT) << c.what;
    EXPECT_EQ(selection->parray, sent) << c.what;
  }
  UniqueVariant notAnArray;
  notAnArray->vt = VT_I2;
  notAnArray->iVal = 1;
  EXPECT_EQ(notify->SetEvntProfValues(product.get(), ops.get(), notAnArray.get()), E_INVALIDARG);

  // The flags array GetEventsList hands out goes back as it is, with one flag changed.
  UniqueVariant names, flags;
  ASSERT_EQ(notify->GetEventsList(product.get(), ops.get(), names.get(), flags.get()), S_OK);
  ASSERT_EQ(flags->vt, VT_ARRAY | VT_VARIANT);
  LONG second = 1;
  VARIANT on = Value(VT_I2, 1);
  ASSERT_EQ(SafeArrayPutElement(flags->parray, &second, &on), S_OK);
  EXPECT_EQ(notify->SetEvntProfValues(product.get(), ops.get(), flags.get()), S_OK);
  EXPECT_EQ(EventsText(notify.get(), kProduct, u"Ops"), EventsWith("010"));
  // A profile without a key flags nothing.
  EXPECT_EQ(EventsText(notify.get(), kProduct, u"Nobody"), EventsWith("000"));
}

// ---- IDispatch and IUnknown through the proxy ----

// GetActiveProfile (dispatch id 10) through Invoke: the result, the name in the out BSTR and,
// with EXCEPINFO, the failure it reports.
struct Invoked {
  HRESULT result;
  std::u16string name;
  SCODE scode;
};

Invoked InvokeGetActiveProfile(IDispatch* dispatch, BSTR product, bool withExcepInfo) {
  BSTR name = nullptr;
  VARIANT args[2];  // the last parameter first
  VariantInit(&args[0]);
  args[0].vt = VT_BYREF | VT_BSTR;
  args[0].pbstrVal = &name;
  VariantInit(&args[1]);
  args[1].vt = VT_BSTR;
  args[1].bstrVal = product;
  DISPPARAMS params{args, nullptr, 2, 0};
  EXCEPINFO excep{};
  UINT argErr = 0;
  UniqueVariant result;
  const HRESULT hr = dispatch->Invoke(10, GUID_NULL, 0, DISPATCH_METHOD, &params, result.get(),
                                      withExcepInfo ? &excep : nullptr, &argErr);
  Invoked invoked{hr, std::u16string(WideView(name)), excep.scode};
  SysFreeString(name);
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
  return invoked;
}

TEST_F(AlertCom, InvokeOfGetActiveProfileAnswersAsTheDirectCall) {
  ComPtr<IEventNotify> notify;
  ASSERT_EQ(Create(&notify), S_OK);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(notify.As(IID_IDispatch, &dispatch), S_OK);
  UniqueBstr product = Bstr(kProduct), night = Bstr(u"Night");
  tagProfile profile = MakeProfile(u"Night", {u"a@x"}, {1});

  // Each step changes the settings, then the direct call and both forms of Invoke are asked.
  const struct {
    const char* state;
    std::function<void()> arrange;
    HRESULT result;
    std::u16string name;
  } steps[] = {
      {"no profiles key", [] {}, kResultNoKey, u""},
      {"a profile, none active", [&] { ASSERT_EQ(notify->SetProfile(product.get(), &profile), S_OK); }, E_FAIL, u""},
      {"Night active", [&] { ASSERT_EQ(notify->SetActiveProfile(product.get(), night.get()), S_OK); }, S_OK, u"Night"},
      {"the active profile removed", [&] { ASSERT_EQ(notify->RemoveProfile(product.get(), night.get()), S_OK); },
       E_FAIL, u""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.state);
    step.arrange();
    UniqueBstr direct;
    EXPECT_EQ(notify->GetActiveProfile(product.get(), direct.put()), step.result);
    EXPECT_EQ(direct.view(), step.name);

    // Through the IDispatch that QueryInterface gives, and through IEventNotify's own IDispatch
    // slots. Without EXCEPINFO the method's own result comes back, a failure as well as 1010;
    // with EXCEPINFO a failure is reported as an exception that carries it.
    for (IDispatch* caller : {dispatch.get(), static_cast<IDispatch*>(notify.get())}) {
      const Invoked plain = InvokeGetActiveProfile(caller, product.get(), false);
      EXPECT_EQ(plain.result, step.result) << Hex(plain.result);
      EXPECT_EQ(plain.name, step.name);
      const Invoked excep = InvokeGetActiveProfile(caller, product.get(), true);
      EXPECT_EQ(excep.result, FAILED(step.result) ? DISP_E_EXCEPTION : step.result) << Hex(excep.result);
      EXPECT_EQ(excep.scode, FAILED(step.result) ? step.result : 0) << Hex(excep.scode);
      EXPECT_EQ(excep.name, step.name);
    }
  }
}

TEST_F(AlertCom, DispatchNamesAndInterfaces) {
  ComPtr<IEventNotify> notify;
  ASSERT_EQ(Create(&notify), S_OK);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(notify.As(IID_IDispatch, &dispatch), S_OK);

  const struct {
    const char16_t* name;
    HRESULT result;
    DISPID id;
  } names[] = {
      {u"SendMail", S_OK, 6},
      {u"GetProfileByName", S_OK, 1},
      {u"getactiveprofile", S_OK, 10},
      {u"SetActiveProfile", S_OK, 11},
      {u"NoSuchMethod", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
  };
  for (const auto& n : names) {
    std::u16string text = n.name;
    LPOLESTR list[] = {text.data()};
    DISPID id = 12345;
    EXPECT_EQ(dispatch->GetIDsOfNames(GUID_NULL, list, 1, 0, &id), n.result) << ToUtf8(n.name);
    EXPECT_EQ(id, n.id) << ToUtf8(n.name);
  }
  UINT count = 0;
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(dispatch->GetTypeInfo(0, 0, info.put()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, IID_IEventNotify);
  info->ReleaseTypeAttr(attr);

  // One object behind all three interfaces: asked from either side, each interface comes back
  // as the same pointer, and so does the identity.
  ComPtr<IEventNotify> notifyAgain;
  ComPtr<IDispatch> dispatchAgain;
  ComPtr<IUnknown> identity, identityAgain;
  ASSERT_EQ(dispatch.As(IID_IEventNotify, &notifyAgain), S_OK);
  ASSERT_EQ(notifyAgain.As(IID_IDispatch, &dispatchAgain), S_OK);
  EXPECT_EQ(notifyAgain.get(), notify.get());
  EXPECT_EQ(dispatchAgain.get(), dispatch.get());
  ASSERT_EQ(notify.As(IID_IUnknown, &identity), S_OK);
  ASSERT_EQ(dispatch.As(IID_IUnknown, &identityAgain), S_OK);
  EXPECT_EQ(identity.get(), identityAgain.get());

  const struct {
    const char* what;
    GUID iid;
  } unknown[] = {
      {"IClassFactory", IID_IClassFactory},
      {"an interface nobody describes", MakeGuid(u"{5D1C7E2A-0B6F-4C11-9E3D-7A2B8C4D6E01}")},
  };
  for (const auto& u : unknown) {
    void* object = &count;
    EXPECT_EQ(notify->QueryInterface(u.iid, &object), E_NOINTERFACE) << u.what;
    EXPECT_EQ(object, nullptr) << u.what;
  }
}

// ---- the server's lifetime ----

TEST_F(AlertCom, StartsOnDemandByClassOrEitherProgId) {
  const struct {
    const char* how;
    const char16_t* progId;  // null: by the class itself
  } ways[] = {{"by class", nullptr}, {"by ProgID", kProgId}, {"by versioned ProgID", kProgIdVersioned}};
  pid_t previous = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    EXPECT_TRUE(Servers().empty());
    CLSID clsid = CLSID_EventNotify;
    if (way.progId != nullptr) {
      ASSERT_EQ(CLSIDFromProgID(way.progId, &clsid), S_OK);
      EXPECT_EQ(clsid, CLSID_EventNotify);
    }
    ComPtr<IEventNotify> notify;
    ASSERT_EQ(Create(&notify, clsid), S_OK);
    const std::vector<pid_t> servers = Servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_NE(servers[0], previous) << "a new server for each first client";
    UniqueBstr product = Bstr(kProduct);
    tagSMTPSetting smtp{};
    EXPECT_EQ(notify->GetSMTP(product.get(), &smtp), kResultNoKey);
    notify.reset();
    EXPECT_TRUE(WaitForEnd(servers[0], kBound)) << "the server outlived its only object";
    previous = servers[0];
  }
}

TEST_F(AlertCom, ServesWhileAnObjectLivesAndEndsWithExitCodeZero) {
  pid_t server = 0;
  ASSERT_NO_FATAL_FAILURE(AdoptServer(&server));
  ComPtr<IEventNotify> first, second;
  ASSERT_EQ(Create(&first), S_OK);
  ASSERT_EQ(Create(&second), S_OK);
  EXPECT_EQ(Servers(), std::vector<pid_t>{server});

  first.reset();
  // Still serving: the second object answers, and a new activation reaches the same process
  // (one that had begun to end would refuse it, and another server would start).
  UniqueBstr product = Bstr(kProduct);
  tagProfile profile = MakeProfile(u"Kept", {u"k@x"}, {1});
  EXPECT_EQ(second->SetProfile(product.get(), &profile), S_OK);
  ComPtr<IEventNotify> third;
  ASSERT_EQ(Create(&third), S_OK);
  tagProfile read{};
  Put(read.szProfName, u"Kept");
  EXPECT_EQ(third->GetProfileByName(product.get(), &read), S_OK);
  EXPECT_EQ(Describe(read), Describe(profile));
  EXPECT_EQ(Servers(), std::vector<pid_t>{server});
  third.reset();
  EXPECT_EQ(Servers(), std::vector<pid_t>{server});

  second.reset();
  EXPECT_EQ(AdoptedExitCode(), 0);
}

TEST_F(AlertCom, LockServerKeepsItServingUntilUnlocked) {
  pid_t server = 0;
  ASSERT_NO_FATAL_FAILURE(AdoptServer(&server));
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_EventNotify, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, factory.put_void()),
            S_OK);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  ComPtr<IEventNotify> only;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IEventNotify, only.put_void()), S_OK);
  UniqueBstr product = Bstr(kProduct);
  tagSMTPSetting smtp{};
  EXPECT_EQ(only->GetSMTP(product.get(), &smtp), kResultNoKey);
  only.reset();

  // The lock alone keeps the process serving new activations.
  ComPtr<IEventNotify> later;
  ASSERT_EQ(Create(&later), S_OK);
  EXPECT_EQ(later->GetSMTP(product.get(), &smtp), kResultNoKey);
  EXPECT_EQ(Servers(), std::vector<pid_t>{server});
  later.reset();
  EXPECT_EQ(Servers(), std::vector<pid_t>{server});

  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(AdoptedExitCode(), 0);
}

// ---- many clients at once ----

TEST_F(AlertCom, ThreadsAndProcessesCallOneServerAtOnce) {
  constexpr int kThreads = 4, kProcesses = 3;
  const auto productOf = [](int n) {
    return u"{0C0FFEE0-1111-2222-3333-44445555660" + ToUtf16(std::to_string(n)) + u"}";
  };
  for (int n = 0; n < kThreads + kProcesses; ++n) ASSERT_NO_FATAL_FAILURE(MakeProduct(root_, productOf(n)));
  ComPtr<IEventNotify> notify;
  ASSERT_EQ(Create(&notify), S_OK);
  const std::vector<pid_t> servers = Servers();
  ASSERT_EQ(servers.size(), 1u);

  // The client processes hold their objects before any calls begin: one server serves them all.
  std::vector<std::unique_ptr<Child>> processes;
  auto nextLine = [](Child& process) {
    std::string line;
    return process.ReadLine(&line, kBound) ? line : std::string();
  };
  for (int p = 0; p < kProcesses; ++p) {
    const int n = kThreads + p;
    processes.push_back(std::make_unique<Child>(
        std::vector<std::string>{SelfPath(), "client", ToUtf8(productOf(n)), std::to_string(n)}));
  }
  for (auto& process : processes) ASSERT_EQ(nextLine(*process), "ready");
  EXPECT_EQ(Servers(), servers);

  // Then everyone calls at once: the threads on this process's one object.
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<std::future<std::string>> threads;
  for (int n = 0; n < kThreads; ++n)
    threads.push_back(std::async(std::launch::async, [&, n] {
      started.wait();
      return ClientCalls(notify.get(), productOf(n), n);
    }));
  for (auto& process : processes) process->CloseInput();
  go.set_value();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
  bool finished = true;
  for (auto& thread : threads) finished = thread.wait_until(deadline) == std::future_status::ready && finished;
  if (!finished) kill(servers[0], SIGKILL);  // so that calls stuck in the server return
  ASSERT_TRUE(finished) << "calls of this process's threads did not return";
  for (auto& thread : threads) EXPECT_EQ(thread.get(), "");
  for (auto& process : processes) {
    EXPECT_EQ(nextLine(*process), "ok");
    EXPECT_EQ(process->Wait(kBound), 0);
  }
  EXPECT_EQ(Servers(), servers);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::string_view(argv[1]) == "start" || std::string_view(argv[1]) == "client"))
    return ClientMain(std::vector<std::string>(argv + 1, argv + argc));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
