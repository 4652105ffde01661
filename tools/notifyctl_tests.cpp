// notifyctl's commands against an alert server object in this process, over a fresh platform
// root for each test: what they print, what they store and how they end. The program itself is
// run as a process for what only main does: refusing usage errors before asking for the server,
// and explaining a server that cannot be reached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "alert_server/event_notify_object.h"
#include "alert_server/settings_key.h"
#include "alert_server/settings_paths.h"
#include "platform/com/comptr.h"
#include "platform/com/typelib.h"
#include "platform/core/module.h"
#include "platform/core/text.h"
#include "platform/eventlog/eventlog.h"
#include "platform/mail/mail.h"
#include "platform/mail/outbox.h"
#include "platform/registry/registry.h"
#include "test_support/captured_streams.h"
#include "test_support/smtp_peer.h"
#include "tools/notifyctl_commands.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefault = "{6BDE3B14-F982-46AF-A1BC-D8BDD7752B90}";
constexpr const char* kOther = "{11111111-2222-3333-4444-555555555555}";

// The events of the sample events file, in file order.
const std::vector<std::pair<std::string, std::string>> kSampleEvents = {
    {"101", "Physical disk failed"},    {"102", "Physical disk missing"}, {"103", "Pool capacity low"},
    {"104", "Pool capacity exhausted"}, {"201", "Virtual disk degraded"}, {"202", "Virtual disk rebuilt"},
    {"203", "Virtual disk offline"},    {"301", "Snapshot created"},      {"302", "Snapshot failed"},
    {"303", "Snapshot space low"},      {"401", "Migration finished"},    {"402", "Migration failed"},
};

// What `events` prints for the sample file with these events selected.
std::string SampleEventLines(const std::set<std::string>& selected) {
  std::string lines;
  for (const auto& [no, name] : kSampleEvents) lines += (selected.count(no) ? "* " : "  ") + no + " " + name + "\n";
  return lines;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string line = "notifyctl";
  for (const auto& a : args) line += " [" + a + "]";
  return line;
}

struct Outcome {
  int code;
  std::string out, err;
};

// One command line of a scenario and how it must end. `err` is a fragment that stderr must
// hold; empty means stderr stays empty.
struct Step {
  std::vector<std::string> args;
  int code;
  std::string out;
  std::string err;
  std::string input;
};

class NotifyCtl : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/notifyctl-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("PLAT_ROOT", root_.c_str(), 1);
    // IDispatch of the object runs on its interface's type information, registered from this
    // program's resources as the server registers it from its own.
    WCHAR self[1024];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, 1024), 0u);
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadTypeLibEx(self, REGKIND_REGISTER, lib.put()), S_OK);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IEventNotify, info.put()), S_OK);
    notify_ = new EventNotify;
    notify_->SetTypeInfo(info.get());
  }
  void TearDown() override {
    if (notify_ != nullptr) notify_->Release();
    fs::remove_all(root_);
    unsetenv("PLAT_ROOT");
  }

  Outcome Run(const std::vector<std::string>& args, const std::string& input = "") {
    CapturedStreams streams(input);
    const int code = RunNotifyCtl(notify_, args, streams.out(), streams.err(), streams.in());
    return {code, streams.Out(), streams.Err()};
  }

  void RunSteps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(Joined(step.args));
      const Outcome o = Run(step.args, step.input);
      EXPECT_EQ(o.code, step.code) << o.err;
      EXPECT_EQ(o.out, step.out);
      if (step.err.empty()) {
        EXPECT_EQ(o.err, "");
      } else {
        EXPECT_NE(o.err.find(step.err), std::string::npos) << o.err;
      }
    }
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Points the product's "xml Path" at `file`, as the product's installation does.
  void SetEventsFile(const char* product, const std::string& file) {
    std::u16string path;
    ASSERT_TRUE(ProductPath(ToUtf16(product), &path));
    SettingsKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path), ERROR_SUCCESS);
    const std::u16string wide = ToUtf16(file);
    ASSERT_EQ(key.WriteString(u"xml Path", wide.c_str(), StoredBytes(wide)), ERROR_SUCCESS);
  }

  tagSMTPSetting StoredSmtp() {
    tagSMTPSetting smtp{};
    UniqueBstr product = UniqueBstr::Copy(ToUtf16(kDefault));
    EXPECT_EQ(notify_->GetSMTP(product.get(), &smtp), S_OK);
    return smtp;
  }

  std::string root_;
  EventNotify* notify_ = nullptr;
};

std::vector<std::string> SmtpSet(std::vector<std::string> more) {
  std::vector<std::string> args = {"smtp",   "set",  "--server", "mail.example",
                                   "--port", "2525", "--from",   "alerts@example"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST_F(NotifyCtl, UsageErrorsAreRefusedBeforeAnythingIsStored) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"--product"}, "--product needs a GUID"},
      {{"--product", "6BDE3B14-F982-46AF-A1BC-D8BDD7752B90", "profiles"}, "named by a GUID"},
      {{"--product=" + std::string(kOther)}, "no command given"},
      {{"profiles", "extra"}, "unexpected argument extra"},
      {{"profile", "show"}, "name the profile"},
      {{"profile", "rename", "Ops"}, "unknown action rename"},
      {{"profile", "set", "Ops", "--slot", "6=a@x"}, "N from 1 to 5"},
      {{"profile", "set", "Ops", "--slot", "0=a@x"}, "N from 1 to 5"},
      {{"profile", "set", "Ops", "--slot", "a@x"}, "N from 1 to 5"},
      {{"profile", "set", "Ops", "--slot"}, "--slot needs a value"},
      {{"profile", "set", "Ops", "--slot=1=" + std::string(100, 'a')}, "100 characters; at most 99 fit"},
      {{"profile", "set", "Ops", "--slot", "1=a@x", "--slot", "1=b@x"}, "slot 1 is named twice"},
      {{"profile", "set", "Ops", "--slot", "2=:on"}, "an empty slot cannot be on"},
      {{"profile", "show", "Ops", "--slot", "1=a@x"}, "unknown option --slot"},
      {{"profile", "show", std::string(100, 'n')}, "at most 99 fit"},
      {{"profile", "set", "Ops\\Night"}, "backslash"},
      {{"profile", "remove", ""}, "the profile name is empty"},
      {{"active", ""}, "--none"},
      {{"active", "Ops", "--none"}, "not both"},
      {{"smtp"}, "show or set"},
      {{"smtp", "show", "--server", "x"}, "unknown option --server"},
      {{"smtp", "set", "--server", "h", "--port", "25"}, "smtp set needs --from"},
      {{"smtp", "set", "--server", "h", "--port", "65536", "--from", "f"}, "from 1 to 65535"},
      {{"smtp", "set", "--server", "h", "--port", "25x", "--from", "f"}, "from 1 to 65535"},
      {{"smtp", "set", "--server", "h", "--server", "i", "--port", "25", "--from", "f"}, "--server is given twice"},
      {SmtpSet({"--auth", "--no-auth"}), "exclude each other"},
      {SmtpSet({"--auth", "--password-stdin"}), "--auth needs --user NAME"},
      {SmtpSet({"--auth", "--user", "u"}), "one of --password-file FILE and --password-stdin"},
      {SmtpSet({"--auth", "--user", "u", "--password-stdin", "--password-file", "f"}), "one of --password-file"},
      {SmtpSet({"--user", "u"}), "go with --auth"},
      {SmtpSet({"--tls", "strict"}), "say opportunistic, required or off"},
      {SmtpSet({"--tls", "off", "--ca-file", "ca.pem"}), "--ca-file goes with --tls required"},
      {SmtpSet({"--ca-file", "ca.pem"}), "--ca-file goes with --tls required"},
      {SmtpSet({"--tls", "required", "--ca-file="}), "--ca-file needs a file name"},
      {SmtpSet({"--no-auth=yes"}), "--no-auth takes no value"},
      {SmtpSet({"--auth", "--user", "u", "--password", "hunter2"}), "never given on the command line"},
      {SmtpSet({"--auth", "--user", "u", "--password=hunter2"}), "never given on the command line"},
      {{"events", "--profile"}, "--profile needs a value"},
      {{"events", "101"}, "unexpected argument 101"},
      {{"select", "101"}, "select needs --profile NAME"},
      {{"send"}, "send needs --event N"},
      {{"send", "--event", "1e3"}, "a 32-bit number"},
      {{"send", "--event", "2147483648"}, "a 32-bit number"},
      {{"send", "--event", "1", "--resource", std::string(100, 'r')}, "at most 99 fit"},
      {{"invoke"}, "name the method"},
      {{"--product", kOther, "invoke", "GetActiveProfile", kOther}, "--product does not apply"},
      {{"outbox", "drop"}, "outbox drop needs one ID, or --all"},
      {{"outbox", "drop", "../../system32/config/SYSTEM"}, "is not a message id"},
      {{"outbox", "retry", "0000000000000000-00000000-00000000/.."}, "is not a message id"},
      {{"outbox", "retry", "--all"}, "is not a message id"},
      {{"outbox", "retry", "a", "b"}, "unknown action or extra argument retry"},
      {{"outbox", "flush"}, "unknown action or extra argument flush"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.code, kExitUsage);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("hunter2"), std::string::npos) << "a password was repeated: " << o.err;
  }
  // Nothing reached the settings: no product, profile or SMTP key was made.
  EXPECT_EQ(Run({"profiles"}).code, kExitFailure);
  EXPECT_EQ(Run({"smtp", "show"}).code, kExitFailure);
}

// The outbox is read and changed without the server: listed one message a line, never with
// its body; dropped one by one or all at once.
TEST_F(NotifyCtl, OutboxListsAndDropsWithoutTheServer) {
  auto keep = [](const std::u16string& subject, const std::u16string& to) {
    MailMessage m;
    m.SetField(MailFieldName(kMailSmtpServer), u"127.0.0.1");
    m.SetField(MailFieldName(kMailSmtpServerPort), 1);  // nothing listens on port 1 here
    m.Update();
    m.SetFrom(u"alerts@x.test");
    m.SetTo(to);
    m.SetSubject(subject);
    m.SetTextBody(u"secret body text");
    MailKept kept;
    std::u16string description;
    EXPECT_EQ(m.SendOrKeep(ToUtf16(kDefault), 24, &description, &kept), MAIL_E_CONNECT);
  };
  keep(u"Disk failed", u"ops@x.test");
  keep(u"Pool low", u"storage@x.test");
  std::vector<MailOutboxEntry> waiting;
  ASSERT_EQ(MailOutboxList(&waiting), ERROR_SUCCESS);
  ASSERT_EQ(waiting.size(), 2u);
  CapturedStreams streams;
  ASSERT_EQ(RunNotifyCtl(nullptr, {"outbox"}, streams.out(), streams.err(), streams.in()), kExitOk) << streams.Err();
  const std::string listed = streams.Out();
  const auto lines = smtp_test::Lines(listed);
  ASSERT_EQ(lines.size(), 2u) << listed;
  EXPECT_EQ(lines[0].rfind(waiting[0].id + "  age 0 s  attempts 1  \"Disk failed\"  last error: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Couldn't connect to server"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind(waiting[1].id + "  age 0 s  attempts 1  \"Pool low\"", 0), 0u) << lines[1];
  EXPECT_EQ(listed.find("secret body"), std::string::npos);
  RunSteps({
      {{"outbox", "drop", waiting[0].id}, kExitOk, waiting[0].id + " dropped\n", "", ""},
      {{"outbox", "drop", waiting[0].id}, kExitFailure, "", "no message " + waiting[0].id + " waits", ""},
      {{"outbox", "drop", "--all"}, kExitOk, waiting[1].id + " dropped\n", "", ""},
      {{"outbox"}, kExitOk, "", "", ""},
  });
}

TEST_F(NotifyCtl, HelpNeedsNoServer) {
  CapturedStreams streams;
  EXPECT_EQ(RunNotifyCtl(nullptr, {"help"}, streams.out(), streams.err(), streams.in()), kExitOk);
  EXPECT_NE(streams.Out().find("usage: notifyctl"), std::string::npos);
  EXPECT_EQ(streams.Err(), "");
}

TEST_F(NotifyCtl, ProfilesTheirSlotsAndTheActiveOne) {
  const std::string address99(99, 'z');
  RunSteps({
      {{"profiles"}, 1, "", "no such product, or it has no profiles (1010)", ""},
      {{"active"}, 1, "", "no active profile: no such product, or it has no profiles (1010)", ""},
      {{"profile", "set", "Night", "--slot", "1=a@x", "--slot", "3=c@x:off"}, 0, "", "", ""},
      {{"profile", "show", "Night"}, 0, "1 on a@x\n2 off\n3 off c@x\n4 off\n5 off\n", "", ""},
      // Unnamed slots keep what they had; "N=" empties one.
      {{"profile", "set", "Night", "--slot", "2=b@x", "--slot=1="}, 0, "", "", ""},
      {{"profile", "show", "Night"}, 0, "1 off\n2 on b@x\n3 off c@x\n4 off\n5 off\n", "", ""},
      // Only a final ":on" or ":off" is a flag; the longest address that fits is taken whole.
      {{"profile", "set", "Day", "--slot", "4=ops:team@x", "--slot", "5=odd:off:on", "--slot",
        "3=" + address99 + ":off"},
       0,
       "",
       "",
       ""},
      {{"profile", "show", "Day"}, 0, "1 off\n2 off\n3 off " + address99 + "\n4 on ops:team@x\n5 on odd:off\n", "", ""},
      {{"profiles"}, 0, "  Day\n  Night\n", "", ""},
      {{"active"}, 1, "", "no active profile (E_FAIL)", ""},
      {{"active", "Nobody"}, 1, "", "no such profile \"Nobody\" (1010)", ""},
      // Profile names compare without regard to case; the active name is kept as given.
      {{"active", "NIGHT"}, 0, "", "", ""},
      {{"active"}, 0, "NIGHT\n", "", ""},
      {{"profiles"}, 0, "  Day\n* Night\n", "", ""},
      {{"--product", kOther, "profile", "show", "Day"}, 1, "", "no such profile \"Day\" (1010)", ""},
      {{"profile", "remove", "Ghost"}, 1, "", "no such profile \"Ghost\" (1010)", ""},
      {{"profile", "remove", "Night"}, 0, "", "", ""},
      {{"profile", "show", "Night"}, 1, "", "no such profile \"Night\" (1010)", ""},
      {{"active"}, 1, "", "no active profile (E_FAIL)", ""},
      {{"profiles"}, 0, "  Day\n", "", ""},
      {{"active", "Day"}, 0, "", "", ""},
      {{"active", "--none"}, 0, "", "", ""},
      {{"active"}, 1, "", "no active profile (E_FAIL)", ""},
      {{"profiles"}, 0, "  Day\n", "", ""},
  });
}

TEST_F(NotifyCtl, SmtpSettingsTakeThePasswordFromAFileOrTheInputAndNeverShowIt) {
  const std::string file = WriteFile("password", "s3cret pass\r\nsecond line\n");
  const std::string settings = "server mail.example\nport 2525\nfrom alerts@example\n";
  RunSteps({
      {{"smtp", "show"}, 1, "", "the product has no SMTP settings (1010)", ""},
      {SmtpSet({"--no-auth"}), 0, "", "", ""},
      {{"smtp", "show"}, 0, settings + "auth off\ntls opportunistic\n", "", ""},
      {SmtpSet({"--auth", "--user", "robot", "--password-file", file}), 0, "", "", ""},
      {{"smtp", "show"}, 0, settings + "auth on\nuser robot\npassword ********\ntls opportunistic\n", "", ""},
  });
  EXPECT_EQ(ToUtf8(WideView(StoredSmtp().szPass)), "s3cret pass");

  // Without --auth or --no-auth the stored logon stays.
  RunSteps({{{"smtp", "set", "--server", "other.example", "--port", "25", "--from", "x@example"}, 0, "", "", ""}});
  tagSMTPSetting kept = StoredSmtp();
  EXPECT_EQ(kept.bIsServAthn, 1);
  EXPECT_EQ(ToUtf8(WideView(kept.szServer)), "other.example");
  EXPECT_EQ(kept.nPort, 25);
  EXPECT_EQ(ToUtf8(WideView(kept.szUserName)), "robot");
  EXPECT_EQ(ToUtf8(WideView(kept.szPass)), "s3cret pass");

  struct FromInput {
    std::string input, stored;
  } inputs[] = {{"from stdin\n", "from stdin"}, {"no line end", "no line end"}, {"crlf\r\nrest", "crlf"}};
  for (const auto& i : inputs) {
    RunSteps({{SmtpSet({"--auth", "--user", "robot2", "--password-stdin"}), 0, "", "", i.input}});
    EXPECT_EQ(ToUtf8(WideView(StoredSmtp().szPass)), i.stored);
  }

  // A password that cannot be used fails, and what was stored stays as it was.
  const std::string empty = WriteFile("empty", "\nsecond line\n");
  const std::string tooLong = WriteFile("long", std::string(100, 'p') + "\n");
  RunSteps({
      {SmtpSet({"--auth", "--user", "u", "--password-file", root_ + "/missing"}), 1, "", "cannot open the password",
       ""},
      {SmtpSet({"--auth", "--user", "u", "--password-file", empty}), 1, "", "is empty", ""},
      {SmtpSet({"--auth", "--user", "u", "--password-file", tooLong}), 1, "", "100 characters; at most 99 fit", ""},
      {SmtpSet({"--auth", "--user", "u", "--password-stdin"}), 1, "", "the standard input is empty", ""},
  });
  EXPECT_EQ(ToUtf8(WideView(StoredSmtp().szUserName)), "robot2");
  EXPECT_EQ(ToUtf8(WideView(StoredSmtp().szPass)), "crlf");

  RunSteps({
      {SmtpSet({"--no-auth"}), 0, "", "", ""},
      {{"smtp", "show"}, 0, settings + "auth off\ntls opportunistic\n", "", ""},
  });
  // A logon without a stored password shows as such.
  std::u16string path;
  ASSERT_TRUE(SmtpPath(ToUtf16(kDefault), &path));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  const DWORD on = 1;
  RegSetValueExW(key, u"IsAuth", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
  RegDeleteValueW(key, u"Pass");
  RegCloseKey(key);
  RunSteps({{{"smtp", "show"}, 0, settings + "auth on\nuser robot2\npassword (none)\ntls opportunistic\n", "", ""}});
}

TEST_F(NotifyCtl, EventsAreSelectedByTheirNoTexts) {
  SetEventsFile(kDefault, SAMPLE_EVENTS);
  std::string lowercase = kDefault;
  std::transform(lowercase.begin(), lowercase.end(), lowercase.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  RunSteps({
      {{"profile", "set", "Ops", "--slot", "1=ops@x"}, 0, "", "", ""},
      {{"events", "--profile", "Ops"}, 0, SampleEventLines({}), "", ""},
      {{"select", "--profile", "Ops", "101", "303"}, 0, "", "", ""},
      {{"events", "--profile", "Ops"}, 0, SampleEventLines({"101", "303"}), "", ""},
      // Without --profile, the active profile's selection.
      {{"events"}, 0, SampleEventLines({}), "no active profile; no event is marked", ""},
      {{"active", "Ops"}, 0, "", "", ""},
      {{"events"}, 0, SampleEventLines({"101", "303"}), "", ""},
      // An unknown No stores nothing, not even the known ones.
      {{"select", "--profile", "Ops", "102", "999"}, 1, "", "no event has the No \"999\"; nothing was stored", ""},
      {{"events"}, 0, SampleEventLines({"101", "303"}), "", ""},
      {{"select", "--profile", "Ops", "402", "402"}, 0, "", "", ""},
      {{"events"}, 0, SampleEventLines({"402"}), "", ""},
      {{"select", "--profile", "Ops"}, 0, "", "", ""},
      {{"events"}, 0, SampleEventLines({}), "", ""},
      {{"select", "--profile", "Nobody", "101"}, 1, "", "no such profile \"Nobody\" (1010)", ""},
      {{"events", "--profile", "Nobody"}, 1, "", "no such profile \"Nobody\" (1010)", ""},
      {{"--product", kOther, "events"}, 1, "", "no such product, or its events file cannot be loaded (1010)", ""},
      // The file's ID is compared letter for letter, though the product's key is found.
      {{"--product", lowercase, "events"}, 1, "", "belongs to another product", ""},
  });

  // No texts are matched whole and as text: "1" is not "10", and "12" is not "0012".
  SetEventsFile(kOther, WriteFile("numbers.xml", R"(<ProductID ID=")" + std::string(kOther) + R"(">
      <E No="1"><N>One</N></E><E No="10"><N>Ten</N></E><E No="0012"><N>Twelve</N></E></ProductID>)"));
  RunSteps({
      {{"--product", kOther, "profile", "set", "Ops"}, 0, "", "", ""},
      {{"--product", kOther, "select", "--profile", "Ops", "1"}, 0, "", "", ""},
      {{"--product", kOther, "events", "--profile", "Ops"}, 0, "* 1 One\n  10 Ten\n  0012 Twelve\n", "", ""},
      {{"--product", kOther, "select", "--profile", "Ops", "12"}, 1, "", "no event has the No \"12\"", ""},
      {{"--product", kOther, "select", "--profile", "Ops", "0012", "10"}, 0, "", "", ""},
      {{"--product", kOther, "events", "--profile", "Ops"}, 0, "  1 One\n* 10 Ten\n* 0012 Twelve\n", "", ""},
  });
}

TEST_F(NotifyCtl, InvokeCallsMethodsByName) {
  SetEventsFile(kDefault, SAMPLE_EVENTS);
  std::string eventLists;
  for (std::size_t i = 0; i < kSampleEvents.size(); ++i)
    eventLists += "pEvnLst[" + std::to_string(i) + "]=" + kSampleEvents[i].second + "\n";
  for (std::size_t i = 0; i < kSampleEvents.size(); ++i)
    eventLists += "pActLst[" + std::to_string(i) + "]=" + (i == 1 ? "1" : "0") + "\n";
  RunSteps({
      {{"profile", "set", "Ops"}, 0, "", "", ""},
      {{"profile", "set", "007"}, 0, "", "", ""},
      {{"invoke", "GetActiveProfile", kDefault}, 1, "", "GetActiveProfile: no active profile (E_FAIL)", ""},
      {{"invoke", "SetActiveProfile", kDefault, "Ops"}, 0, "", "", ""},
      {{"invoke", "getactiveprofile", kDefault}, 0, "bsProfName=Ops\n", "", ""},
      {{"active"}, 0, "Ops\n", "", ""},
      // A string parameter gets the text as typed, digits or not.
      {{"invoke", "SetActiveProfile", kDefault, "007"}, 0, "", "", ""},
      {{"active"}, 0, "007\n", "", ""},
      {{"invoke", "SetActiveProfile", kDefault, "Nobody"}, 1, "", "(1010)", ""},
      {{"active"}, 0, "007\n", "", ""},
      {{"select", "--profile", "Ops", "102"}, 0, "", "", ""},
      {{"invoke", "GetEventsList", kDefault, "Ops"}, 0, eventLists, "", ""},
      {{"invoke", "RemoveProfile", kDefault, "007"}, 0, "", "", ""},
      {{"profiles"}, 0, "  Ops\n", "", ""},
      {{"invoke", "GetProfileByName", kDefault, "Ops"}, 2, "", "passes the record tagProfile as pVar", ""},
      {{"invoke", "SendMail"}, 2, "", "passes the record tagAlertParam", ""},
      {{"invoke", "GetActiveProfile"}, 2, "", "GetActiveProfile takes: bstProdID; 0 given", ""},
      {{"invoke", "SetActiveProfile", kDefault, "Ops", "extra"}, 2, "", "takes: bstProdID bsProfName; 3 given", ""},
      {{"invoke", "NoSuchMethod"}, 2, "", "the server has no method \"NoSuchMethod\"", ""},
  });
}

TEST_F(NotifyCtl, SendReportsAnEventThatTheActiveProfileMails) {
  SetEventsFile(kDefault, SAMPLE_EVENTS);
  smtp_test::SmtpPeer peer;
  ASSERT_TRUE(peer.Start({"--auth", "robot:pw"}));
  const std::string port = std::to_string(peer.port());
  RunSteps({
      {{"smtp", "set", "--server", "127.0.0.1", "--port", port, "--from", "alerts@x.test", "--auth", "--user", "robot",
        "--password-stdin"},
       0,
       "",
       "",
       "pw\n"},
      {{"profile", "set", "Ops", "--slot", "1=ops@x.test", "--slot", "2=off@x.test:off"}, 0, "", "", ""},
      {{"select", "--profile", "Ops", "101"}, 0, "", "", ""},
      {{"active", "Ops"}, 0, "", "", ""},
      {{"send", "--event", "101", "--resource", "Pool 7"}, 0, "", "", ""},
      // Handled without a mail: an event the profile does not select, and one the file lacks.
      {{"send", "--event", "102"}, 0, "", "", ""},
      {{"send", "--event", "-5"}, 0, "", "", ""},
      {{"--product", kOther, "send", "--event", "101"}, 1, "", "no such product, or it has no profiles (1010)", ""},
  });
  const auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Recipients(), (std::set<std::string>{"ops@x.test"}));
  EXPECT_NE(messages[0].session.find("robot"), std::string::npos) << "no logon with the stored account";
  EXPECT_NE(messages[0].body.find("Resource : Pool 7"), std::string::npos) << messages[0].body;
}

// The TLS policy is stored beside the settings the server's interface carries, kept by a
// "smtp set" without --tls, and governs the sending: the peer offers STARTTLS and refuses it.
TEST_F(NotifyCtl, TlsPolicyIsStoredAndGovernsTheSending) {
  SetEventsFile(kDefault, SAMPLE_EVENTS);
  smtp_test::SmtpPeer peer;
  ASSERT_TRUE(peer.Start({"--refuse-starttls"}));
  const std::string port = std::to_string(peer.port());
  const std::vector<std::string> set = {"smtp", "set", "--server", "127.0.0.1", "--port", port, "--from", "a@x.test"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = set;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string shown = "server 127.0.0.1\nport " + port + "\nfrom a@x.test\nauth off\n";
  const std::string ca = WriteFile("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  const std::string notPem = WriteFile("ca.der", "0\x82\x01");
  RunSteps({
      {{"profile", "set", "Ops", "--slot", "1=ops@x.test"}, 0, "", "", ""},
      {{"select", "--profile", "Ops", "101"}, 0, "", "", ""},
      {{"active", "Ops"}, 0, "", "", ""},
      {set, 0, "", "", ""},
      {{"smtp", "show"}, 0, shown + "tls opportunistic\n", "", ""},
      {{"send", "--event", "101"}, 0, "", "", ""},  // refused STARTTLS: not sent
      {with({"--tls", "off"}), 0, "", "", ""},
      {{"smtp", "show"}, 0, shown + "tls off\n", "", ""},
      {{"send", "--event", "101"}, 0, "", "", ""},  // sent in clear, as asked
      {set, 0, "", "", ""},
      {{"smtp", "show"}, 0, shown + "tls off\n", "", ""},
      {with({"--tls", "required", "--ca-file", root_ + "/missing.pem"}), 1, "", "cannot open the CA file", ""},
      {with({"--tls", "required", "--ca-file", notPem}), 1, "", "holds no certificate in PEM form", ""},
      {{"smtp", "show"}, 0, shown + "tls off\n", "", ""},
      {with({"--tls", "required", "--ca-file", ca}), 0, "", "", ""},
      {{"smtp", "show"}, 0, shown + "tls required\nca-file " + ca + "\n", "", ""},
      {{"send", "--event", "101"}, 0, "", "", ""},  // refused STARTTLS: not sent
      {with({"--tls", "required"}), 0, "", "", ""},
      {{"smtp", "show"}, 0, shown + "tls required\n", "", ""},
  });
  const auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].session.find("tls no"), std::string::npos);
  const auto commands = peer.Commands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& l) { return l.find(" MAIL tls=no") != std::string::npos; }),
            1)
      << "only the send with TLS off went out";
}

// ---------------------------------------------------------------------------------------------
// The program as a process.

// Waits for any process, child or not, to end; false when it still runs after `milliseconds`.
bool WaitForEnd(pid_t pid, int milliseconds) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int ready = poll(&p, 1, milliseconds);
  close(fd);
  return ready == 1;
}

// A program run to its end with its output in files. Killed and reaped if it has not ended
// within a minute, and in any case when the object goes.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::string& dir, const std::string& input = "")
      : out_(dir + "/stdout"), err_(dir + "/stderr") {
    const std::string inputFile = dir + "/stdin";
    std::ofstream(inputFile, std::ios::binary) << input;
    pid_ = fork();
    if (pid_ == 0) {
      const int in = open(inputFile.c_str(), O_RDONLY);
      const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0) _exit(126);
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit code, or -1 when it did not end normally within a minute.
  int Wait() {
    if (pid_ <= 0 || !WaitForEnd(pid_, 60000)) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Out() const { return smtp_test::ReadFile(out_); }
  std::string Err() const { return smtp_test::ReadFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST_F(NotifyCtl, TheProgramRefusesUsageErrorsAndExplainsAServerItCannotReach) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"help"}, 0, "usage: notifyctl", ""},
      {{"profile", "set", "Ops", "--slot", "9=a@x"}, 2, "", "N from 1 to 5"},
      // Nothing is registered in this root.
      {{"profiles"}, 1, "", "the alert server is not registered on this machine; run \"Postwarden /Service\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    std::vector<std::string> argv = {NOTIFYCTL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Program program(argv, root_);
    EXPECT_EQ(program.Wait(), c.code);
    EXPECT_NE(program.Out().find(c.out), std::string::npos) << program.Out();
    EXPECT_NE(program.Err().find(c.err), std::string::npos) << program.Err();
    if (c.err.empty()) {
      EXPECT_EQ(program.Err(), "");
    }
  }
}

// The processes that work in platform root `root`: the alert servers COM started for the
// programs a test ran, which are not the test's children.
std::vector<pid_t> ProcessesOfRoot(const std::string& root) {
  const std::string entry = "PLAT_ROOT=" + root;
  std::vector<pid_t> found;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    const std::string name = dir.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == getpid()) continue;
    std::ifstream environ(dir.path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(environ, variable, '\0');)
      if (variable == entry) found.push_back(std::stoi(name));
  }
  return found;
}

// notifyctl against the alert server as an administrator meets it: registered with
// "Postwarden /Service", started by COM on demand, called over COM from another process.
class NotifyCtlOverCom : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/notifyctl-com-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("PLAT_ROOT", root_.c_str(), 1);
  }
  // Servers end by themselves when their last client has gone; whatever a failure left behind
  // is ended here.
  void TearDown() override {
    for (const pid_t pid : ProcessesOfRoot(root_)) {
      kill(pid, SIGKILL);
      WaitForEnd(pid, 60000);
    }
    fs::remove_all(root_);
    unsetenv("PLAT_ROOT");
  }

  std::string root_;
};

TEST_F(NotifyCtlOverCom, AdministersTheRegisteredServer) {
  {
    Program registration({POSTWARDEN, "/Service"}, root_);
    ASSERT_EQ(registration.Wait(), 0) << registration.Err();
  }
  std::string events;
  for (const auto& [no, name] : kSampleEvents) events += (no == "201" ? "* " : "  ") + no + " " + name + "\n";
  const std::string smtp =
      "server 127.0.0.1\nport 2525\nfrom alerts@x.test\nauth on\nuser robot\npassword ********\ntls opportunistic\n";
  const Step steps[] = {
      {{"profile", "set", "Ops", "--slot", "1=ops@x.test"}, 0, "", "", ""},
      {{"profile", "show", "Ops"}, 0, "1 on ops@x.test\n2 off\n3 off\n4 off\n5 off\n", "", ""},
      // The events file is the one registration named, beside the server.
      {{"select", "--profile", "Ops", "201"}, 0, "", "", ""},
      {{"active", "Ops"}, 0, "", "", ""},
      {{"events"}, 0, events, "", ""},
      {{"smtp", "set", "--server", "127.0.0.1", "--port", "2525", "--from", "alerts@x.test", "--auth", "--user",
        "robot", "--password-stdin"},
       0,
       "",
       "",
       "pw\n"},
      {{"smtp", "show"}, 0, smtp, "", ""},
      {{"invoke", "GetActiveProfile", kDefault}, 0, "bsProfName=Ops\n", "", ""},
      {{"profile", "remove", "Ops"}, 0, "", "", ""},
      {{"active"}, 1, "", "no active profile (E_FAIL)", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(Joined(step.args));
    std::vector<std::string> argv = {NOTIFYCTL};
    argv.insert(argv.end(), step.args.begin(), step.args.end());
    Program program(argv, root_, step.input);
    EXPECT_EQ(program.Wait(), step.code) << program.Err();
    EXPECT_EQ(program.Out(), step.out);
    EXPECT_NE(program.Err().find(step.err), std::string::npos) << program.Err();
  }
}

// The alert servers among them.
std::vector<pid_t> ServersOfRoot(const std::string& root) {
  std::vector<pid_t> servers;
  std::error_code error;
  for (const pid_t pid : ProcessesOfRoot(root))
    if (fs::equivalent(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error), POSTWARDEN, error))
      servers.push_back(pid);
  return servers;
}

// Mail that waits outlives a server killed with SIGKILL: the next server, started by any
// client, takes it up and delivers it when it falls due (PLAT_TIMER_SCALE makes the first
// minute 100 ms), writes how late it went to the event log, and then ends by itself. Later,
// `outbox retry` has a waiting message tried at once.
TEST_F(NotifyCtlOverCom, WaitingMailSurvivesAKilledServerAndARetryIsTriedAtOnce) {
  {
    Program registration({POSTWARDEN, "/Service"}, root_);
    ASSERT_EQ(registration.Wait(), 0) << registration.Err();
  }
  smtp_test::SmtpPeer peer;
  ASSERT_TRUE(peer.Start({}));
  peer.Stop();
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), NOTIFYCTL);
    Program program(args, root_);
    EXPECT_EQ(program.Wait(), 0) << Joined(args) << ": " << program.Err();
    return program.Out();
  };
  run({"profile", "set", "Ops", "--slot", "1=ops@x.test"});
  run({"select", "--profile", "Ops", "101", "201"});
  run({"active", "Ops"});
  run({"smtp", "set", "--server", "127.0.0.1", "--port", std::to_string(peer.port()), "--from", "alerts@x.test",
       "--no-auth"});
  setenv("PLAT_TIMER_SCALE", "600", 1);
  run({"send", "--event", "101", "--resource", "Pool A / Disk 3"});
  std::vector<MailOutboxEntry> waiting;
  ASSERT_EQ(MailOutboxList(&waiting), ERROR_SUCCESS);
  ASSERT_EQ(waiting.size(), 1u);
  // The server holds on while mail waits; killed, it leaves the mail where it was.
  const std::vector<pid_t> servers = ServersOfRoot(root_);
  ASSERT_EQ(servers.size(), 1u) << "the server did not stay for its waiting mail";
  ASSERT_EQ(kill(servers[0], SIGKILL), 0);
  ASSERT_TRUE(WaitForEnd(servers[0], 60000));
  ASSERT_EQ(MailOutboxList(&waiting), ERROR_SUCCESS);
  ASSERT_EQ(waiting.size(), 1u);
  // A write the kill cut short left its temporary file; the next server removes it.
  const std::string leftover = MailOutboxDirectory() + "/." + waiting[0].id + ".tmp";
  std::ofstream(leftover) << "plat-mail-outbox 1\n";
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::hours(2));

  ASSERT_TRUE(peer.Restart());
  run({"profiles"});  // any client starts a server
  auto delivered = [&](std::size_t count) {
    for (int i = 0; i < 600 && peer.Messages().size() < count; ++i) usleep(50000);
    return peer.Messages().size() == count;
  };
  ASSERT_TRUE(delivered(1)) << "the next server did not deliver the waiting mail";
  EXPECT_FALSE(fs::exists(leftover)) << "the next server left the cut-short write's file";
  EXPECT_EQ(peer.Messages()[0].subject, "A physical disk of a storage pool has failed and was taken out of service");
  for (int i = 0; i < 600 && !ServersOfRoot(root_).empty(); ++i) usleep(50000);
  EXPECT_TRUE(ServersOfRoot(root_).empty()) << "the server did not end once its outbox was empty";
  std::vector<EventLogEntry> entries;
  ASSERT_EQ(ReadEventLogEntries(EventLogQuery{}, &entries), ERROR_SUCCESS);
  ASSERT_FALSE(entries.empty());
  const std::string last = ToUtf8(entries.back().message);
  EXPECT_EQ(entries.back().type, 4) << last;
  EXPECT_NE(last.find("\"A physical disk of a storage pool has failed and was taken out of service\" was delivered "
                      "from the outbox"),
            std::string::npos)
      << last;

  // Without the scale the next attempt is a minute away; a retry asked for goes at once.
  unsetenv("PLAT_TIMER_SCALE");
  peer.Stop();
  run({"send", "--event", "201"});
  ASSERT_EQ(MailOutboxList(&waiting), ERROR_SUCCESS);
  ASSERT_EQ(waiting.size(), 1u);
  ASSERT_TRUE(peer.Restart());
  const std::string out = run({"outbox", "retry", waiting[0].id});
  EXPECT_EQ(out, waiting[0].id + " left the outbox: delivered, or refused for good (the event log says which)\n");
  EXPECT_TRUE(delivered(2));

  // A message still failing at its bound (RetryHours 1, which the scale makes a millisecond) is
  // given up, and an error entry says so.
  for (int i = 0; i < 600 && !ServersOfRoot(root_).empty(); ++i) usleep(50000);
  ASSERT_TRUE(ServersOfRoot(root_).empty());
  std::u16string smtpPath;
  ASSERT_TRUE(SmtpPath(ToUtf16(kDefault), &smtpPath));
  SettingsKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, smtpPath), ERROR_SUCCESS);
  ASSERT_EQ(key.WriteNumber(u"RetryHours", 1), ERROR_SUCCESS);
  setenv("PLAT_TIMER_SCALE", "3600000", 1);
  peer.Stop();
  run({"send", "--event", "201"});
  unsetenv("PLAT_TIMER_SCALE");
  for (int i = 0; i < 600 && MailOutboxHasMail(); ++i) usleep(50000);
  EXPECT_FALSE(MailOutboxHasMail());
  ASSERT_EQ(ReadEventLogEntries(EventLogQuery{}, &entries), ERROR_SUCCESS);
  // The first attempt's error entry comes first, though the message falls due at once: the
  // outbox's thread does not take the message up before that entry is written.
  ASSERT_GE(entries.size(), 2u);
  const std::string first = ToUtf8(entries[entries.size() - 2].message), gaveUp = ToUtf8(entries.back().message);
  EXPECT_EQ(entries[entries.size() - 2].type, 1) << first;
  EXPECT_NE(first.find("Failed to connect"), std::string::npos) << first;
  EXPECT_EQ(entries.back().type, 1) << gaveUp;
  EXPECT_NE(gaveUp.find("\"A virtual disk"), std::string::npos) << gaveUp;
  EXPECT_NE(gaveUp.find("was given up after 2 attempts: "), std::string::npos) << gaveUp;
}

}  // namespace
