// The alert server on cluster nodes: two machines (two platform roots) joined to one etcd share
// one settings tree, the protected SMTP password included; unregistration on one node removes
// that tree for every node; a node whose etcd has gone works on its own registry meanwhile.
//
// Both machines live in this one process and take turns: Enter() points PLAT_ROOT at a
// machine's root. That is sound because nothing below caches the root: the registry opens its
// hives by file path, the cluster API reads the membership from the current root's registry on
// every open, and the machine key is looked up under the current root. Turns are taken only
// while no other thread of the test works. Registration runs the server executable, in a
// process of its own with the root of the node it registers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "alert_server/event_notify_object.h"
#include "alert_server/settings_key.h"
#include "alert_server/settings_paths.h"
#include "platform/cluster/cluster.h"
#include "platform/cluster/etcd_client.h"
#include "platform/cluster/etcd_fixture.h"
#include "platform/core/base64.h"
#include "platform/core/text.h"
#include "platform/registry/registry.h"
#include "platform/security/protect.h"
#include "test_support/captured_streams.h"
#include "test_support/smtp_peer.h"
#include "tools/notifyctl_commands.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using cluster::testing::EtcdCluster;
using cluster::testing::ScopedRoot;
using cluster::testing::TempDir;
using smtp_test::SmtpPeer;

constexpr const char16_t* kProduct = u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
// Not ASCII, so that its UTF-8 and UTF-16 forms differ and both can be looked for.
constexpr std::u16string_view kPassword = u"Gl\u00fchwein-4-the-pair";

struct Bstr {
  explicit Bstr(std::u16string_view text) : b(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~Bstr() { SysFreeString(b); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR b;
};

// Runs a program to its end with PLAT_ROOT set to `root`; its output (both streams) goes to
// *output. The exit code, or -1 when it could not start, died of a signal, or did not end
// within a minute (then it is killed). It also dies with the test process.
int RunProgram(const std::vector<std::string>& args, const std::string& root, std::string* output) {
  // Built before fork: the child only calls async-signal-safe functions.
  std::vector<std::string> argStore = args, envStore = {"PLAT_ROOT=" + root};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "PLAT_ROOT=", 10) != 0) envStore.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  for (auto& e : envStore) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool ended = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) break;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      ended = true;  // every writer closed: the program (and anything it left) is done writing
      break;
    }
    output->append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One machine: a platform root of its own, made a cluster node by `plat cluster join` with its
// own copy of the cluster's shared key, as an administrator sets up each node.
class Node {
 public:
  // `options` go after the others (--no-check: without asking the cluster).
  ::testing::AssertionResult Join(const EtcdCluster& etcd, const std::string& keyFile,
                                  const std::vector<std::string>& options = {}) const {
    const std::string copy = root_.path() + "/cluster.key";
    std::error_code error;
    if (!fs::copy_file(keyFile, copy, fs::copy_options::overwrite_existing, error))
      return ::testing::AssertionFailure() << "key copy: " << error.message();
    std::string out;
    std::string urls;
    for (const auto& url : etcd.ClientUrls()) urls += (urls.empty() ? "" : ",") + url;
    std::vector<std::string> args = {PLAT_TOOL, "cluster", "join", "--endpoints", urls, "--key-file", copy};
    args.insert(args.end(), options.begin(), options.end());
    const int status = RunProgram(args, root_.path(), &out);
    if (status != 0) return ::testing::AssertionFailure() << "plat cluster join: " << status << "\n" << out;
    return ::testing::AssertionSuccess();
  }
  void Enter() const { root_.Enter(); }
  const std::string& root() const { return root_.path(); }

 private:
  ScopedRoot root_;
};

tagProfile MakeProfile(std::u16string_view name, std::u16string_view address) {
  tagProfile p{};
  SetField(p.szProfName, name);
  SetField(p.arrDstEmail[0], address);
  SetField(p.arrDstEmail[4], u"audit@x.test");
  p.bIsActive[0] = 1;
  p.bIsActive[4] = 1;
  return p;
}

tagSMTPSetting MakeSmtp(std::u16string_view server, int port, std::u16string_view password) {
  tagSMTPSetting s{};
  s.nPort = port;
  s.bIsServAthn = 1;
  SetField(s.szServer, server);
  SetField(s.szTeskaccID, u"alerts@x.test");
  SetField(s.szUserName, u"robot");
  SetField(s.szPass, password);
  return s;
}

std::u16string SmtpKeyPath() {
  std::u16string path;
  SmtpPath(kProduct, &path);
  return path;
}

// A string value read through the registry of the current machine, or "error N".
std::u16string RegistryString(const std::u16string& path, const char16_t* name) {
  HKEY key;
  LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  if (r != ERROR_SUCCESS) return u"error " + ToUtf16(std::to_string(r));
  WCHAR text[512] = {};
  DWORD size = sizeof text - sizeof(WCHAR);
  r = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS ? std::u16string(text) : u"error " + ToUtf16(std::to_string(r));
}

LONG OpenLocal(const std::u16string& path) {
  HKEY key;
  const LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  if (r == ERROR_SUCCESS) RegCloseKey(key);
  return r;
}

// Opens path in the cluster database through the cluster API: its error number.
LONG OpenInClusterDatabase(const std::u16string& path) {
  HCLUSTER cluster = OpenCluster(nullptr);
  if (cluster == nullptr) return static_cast<LONG>(GetLastError());
  HKEY root = GetClusterKey(cluster, KEY_READ), key = nullptr;
  CloseCluster(cluster);
  if (root == nullptr) return static_cast<LONG>(GetLastError());
  const LONG r = ClusterRegOpenKey(root, path.c_str(), KEY_READ, &key);
  if (key) ClusterRegCloseKey(key);
  ClusterRegCloseKey(root);
  return r;
}

// Every key and value etcd holds, decoded, one after the other.
std::string EtcdContents(const EtcdCluster& etcd) {
  // key "\0" to range_end "\0": the whole key space.
  const std::string reply = cluster::testing::HttpRequest(etcd.ClientUrl(0) + "/v3/kv/range",
                                                          R"({"key":"AA==","range_end":"AA=="})", "", 5000);
  std::string all;
  for (const char* field : {"\"key\":\"", "\"value\":\""})
    for (std::size_t at = reply.find(field); at != std::string::npos; at = reply.find(field, at)) {
      at += std::strlen(field);
      std::string bytes;
      if (Base64Decode(reply.substr(at, reply.find('"', at) - at), &bytes)) all += bytes + '\n';
    }
  return all;
}

// The bytes of every file of a machine's registry directory: hives, journals, the machine key.
std::string RegistryFiles(const std::string& root) {
  std::string all;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(root + "/system32/config", error))
    if (entry.is_regular_file()) all += smtp_test::ReadFile(entry.path());
  return all;
}

// Whether `bytes` hold `text` readably, in UTF-8 or in UTF-16.
bool HoldsInClear(const std::string& bytes, std::u16string_view text) {
  const std::string wide(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
  return bytes.find(ToUtf8(text)) != std::string::npos || bytes.find(wide) != std::string::npos;
}

// One etcd member and two machines joined to it, each holding a copy of one shared key, and
// one server object. The object keeps no state between calls, so it serves whichever machine
// is current.
class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(etcd_.ok()) << etcd_.error();
    ASSERT_EQ(CreateProtectKeyFile(sharedKey_), ERROR_SUCCESS);
    ASSERT_TRUE(a_.Join(etcd_, sharedKey_));
    ASSERT_TRUE(b_.Join(etcd_, sharedKey_));
    notify_ = new EventNotify;
  }
  void TearDown() override {
    if (notify_) notify_->Release();
  }

  HRESULT SetSmtp(const tagSMTPSetting& smtp) {
    tagSMTPSetting copy = smtp;
    return notify_->SetSMTP(product_.b, &copy);
  }
  HRESULT SetProfile(const tagProfile& profile) {
    tagProfile copy = profile;
    return notify_->SetProfile(product_.b, &copy);
  }
  HRESULT GetProfile(std::u16string_view name, tagProfile* out) {
    *out = tagProfile{};
    SetField(out->szProfName, name);
    return notify_->GetProfileByName(product_.b, out);
  }
  std::u16string ActiveProfile() {
    BSTR name = nullptr;
    const HRESULT hr = notify_->GetActiveProfile(product_.b, &name);
    std::u16string text =
        hr == S_OK ? std::u16string(name, SysStringLen(name)) : u"result " + ToUtf16(std::to_string(hr));
    SysFreeString(name);
    return text;
  }

  void ConfigureAlerts(int port);
  HRESULT SendAlert(LONG event);

  EtcdCluster etcd_{1};
  TempDir keys_;
  const std::string sharedKey_ = keys_.path() + "/cluster.key";
  Node a_, b_;
  Bstr product_{kProduct};
  EventNotify* notify_ = nullptr;
};

TEST_F(TwoNodes, ShareProfilesAndSmtpSettingsWithTheirPassword) {
  const tagProfile night = MakeProfile(u"Night", u"night@x.test");
  const tagSMTPSetting smtp = MakeSmtp(u"mail.cluster.test", 2525, kPassword);
  a_.Enter();
  ASSERT_EQ(SetProfile(night), S_OK);
  Bstr nightName(u"Night");
  ASSERT_EQ(notify_->SetActiveProfile(product_.b, nightName.b), S_OK);
  ASSERT_EQ(SetSmtp(smtp), S_OK);

  b_.Enter();
  tagProfile profile;
  ASSERT_EQ(GetProfile(u"Night", &profile), S_OK);
  EXPECT_EQ(std::memcmp(&profile, &night, sizeof night), 0) << "the profile B reads is the one A wrote";
  EXPECT_EQ(ActiveProfile(), u"Night"sv);

  // Every node opens the password with its copy of the shared key; a node that holds another
  // key (joined without asking the cluster, which would have refused it) gets the settings but
  // no password.
  Node stranger;
  const std::string otherKey = keys_.path() + "/other.key";
  ASSERT_EQ(CreateProtectKeyFile(otherKey), ERROR_SUCCESS);
  ASSERT_TRUE(stranger.Join(etcd_, otherKey, {"--no-check"}));
  const struct {
    const char* what;
    const Node* node;
    std::u16string_view password;
  } readers[] = {
      {"node A", &a_, kPassword},
      {"node B", &b_, kPassword},
      {"a node with another key", &stranger, u""},
  };
  for (const auto& r : readers) {
    r.node->Enter();
    tagSMTPSetting read{};
    ASSERT_EQ(notify_->GetSMTP(product_.b, &read), S_OK) << r.what;
    EXPECT_EQ(FieldText(read.szServer), u"mail.cluster.test"sv) << r.what;
    EXPECT_EQ(read.nPort, 2525) << r.what;
    EXPECT_EQ(read.bIsServAthn, 1) << r.what;
    EXPECT_EQ(FieldText(read.szTeskaccID), u"alerts@x.test"sv) << r.what;
    EXPECT_EQ(FieldText(read.szUserName), u"robot"sv) << r.what;
    EXPECT_EQ(FieldText(read.szPass), r.password) << r.what;
  }

  // Changes made on B are what A reads next.
  b_.Enter();
  ASSERT_EQ(SetProfile(MakeProfile(u"Day", u"day@x.test")), S_OK);
  Bstr dayName(u"Day");
  ASSERT_EQ(notify_->SetActiveProfile(product_.b, dayName.b), S_OK);
  ASSERT_EQ(SetSmtp(MakeSmtp(u"mail.cluster.test", 2525, u"changed on B")), S_OK);
  a_.Enter();
  EXPECT_EQ(ActiveProfile(), u"Day"sv);
  tagProfile first{};
  ASSERT_EQ(notify_->GetProfileByPos(product_.b, 0, &first), S_OK);
  EXPECT_EQ(FieldText(first.szProfName), u"Day"sv);
  tagSMTPSetting changed{};
  ASSERT_EQ(notify_->GetSMTP(product_.b, &changed), S_OK);
  EXPECT_EQ(FieldText(changed.szPass), u"changed on B"sv);
  b_.Enter();
  ASSERT_EQ(SetSmtp(smtp), S_OK);

  // The settings are in the cluster database, which each node shows at HKLM\Cluster; neither
  // node's own SOFTWARE hive holds any of them.
  for (const Node* node : {&a_, &b_}) {
    node->Enter();
    const char* which = node == &a_ ? "node A" : "node B";
    EXPECT_EQ(OpenInClusterDatabase(SmtpKeyPath()), ERROR_SUCCESS) << which;
    EXPECT_EQ(RegistryString(u"Cluster\\" + SmtpKeyPath(), u"Server"), u"mail.cluster.test"sv) << which;
    const std::u16string stored = RegistryString(u"Cluster\\" + SmtpKeyPath(), u"Pass");
    EXPECT_EQ(stored.rfind(u"error", 0), std::u16string::npos) << which << ": no stored password";
    EXPECT_EQ(stored.find(kPassword), std::u16string::npos) << which;
    EXPECT_EQ(OpenLocal(u"SOFTWARE\\Zelmaro"), ERROR_FILE_NOT_FOUND) << which << " keeps settings in its own hive";
  }

  // Nowhere in clear: not in etcd, which holds the user name readably, nor in either machine's
  // registry files, which hold the etcd endpoint readably.
  const std::string inEtcd = EtcdContents(etcd_);
  EXPECT_TRUE(HoldsInClear(inEtcd, u"robot")) << "the scan of etcd sees nothing";
  EXPECT_FALSE(HoldsInClear(inEtcd, kPassword)) << "the password is in clear in etcd";
  for (const Node* node : {&a_, &b_}) {
    const std::string files = RegistryFiles(node->root());
    EXPECT_TRUE(HoldsInClear(files, ToUtf16(etcd_.ClientUrl(0)))) << "the scan of " << node->root() << " sees nothing";
    EXPECT_FALSE(HoldsInClear(files, kPassword)) << "the password is in clear in " << node->root();
  }
}

// The whole alert path across nodes: A configures a product whose SMTP server requires a
// logon; an alert reported on either node is sent, so each node opened the password A stored,
// with one read of each settings key it needs.
TEST_F(TwoNodes, SendMailOnEitherNodeLogsOnWithTheAccountStoredOnOne) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Start({"--auth", "robot:cluster-pw"}));
  a_.Enter();
  ASSERT_NO_FATAL_FAILURE(ConfigureAlerts(peer.port()));

  const struct {
    const char* what;
    const Node* node;
    LONG event;
  } senders[] = {{"node B", &b_, 101}, {"node A", &a_, 202}};
  std::size_t sent = 0;
  for (const auto& s : senders) {
    s.node->Enter();
    const std::uint64_t before = cluster::EtcdClient::RequestsSent();
    ASSERT_EQ(SendAlert(s.event), S_OK) << s.what;
    // The product, Profiles, the active profile and SMTP keys, each read once, with a
    // request to spare; a key read twice over (as SendMail once did, eight in all) fails.
    EXPECT_LE(cluster::EtcdClient::RequestsSent() - before, 5u) << s.what;
    const auto messages = peer.Messages();
    ASSERT_EQ(messages.size(), ++sent) << s.what << ": the peer refused the logon or got no mail";
    EXPECT_NE(messages.back().session.find("robot"), std::string::npos) << s.what << ": " << messages.back().session;
    EXPECT_EQ(messages.back().Recipients(), (std::set<std::string>{"ops@x.test", "audit@x.test"})) << s.what;
  }
}

// Whoever can write to the cluster's store can rewrite SMTP\Port (or the server) to point at a
// listener of their own. The password is bound to the server, port and user it was stored for,
// so it no longer opens: the listener, which would accept the real account, never gets it.
TEST_F(TwoNodes, APasswordIsNotSentToARewrittenDestination) {
  SmtpPeer peer, listener;
  ASSERT_TRUE(peer.Start({"--auth", "robot:cluster-pw"}));
  ASSERT_TRUE(listener.Start({"--auth", "robot:cluster-pw"}));
  a_.Enter();
  ASSERT_NO_FATAL_FAILURE(ConfigureAlerts(peer.port()));
  ASSERT_EQ(SendAlert(101), S_OK);
  ASSERT_EQ(peer.Messages().size(), 1u) << "the stored account logs on where it was stored for";

  {
    HCLUSTER cluster = OpenCluster(nullptr);
    ASSERT_NE(cluster, nullptr);
    HKEY root = GetClusterKey(cluster, KEY_ALL_ACCESS), smtp = nullptr;
    CloseCluster(cluster);
    ASSERT_EQ(ClusterRegOpenKey(root, SmtpKeyPath().c_str(), KEY_ALL_ACCESS, &smtp), ERROR_SUCCESS);
    const DWORD port = static_cast<DWORD>(listener.port());
    EXPECT_EQ(ClusterRegSetValue(smtp, u"Port", REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port),
              static_cast<DWORD>(ERROR_SUCCESS));
    ClusterRegCloseKey(smtp);
    ClusterRegCloseKey(root);
  }
  b_.Enter();
  SendAlert(202);
  EXPECT_TRUE(listener.Messages().empty()) << "the listener logged on with the stored password";
  tagSMTPSetting read{};
  ASSERT_EQ(notify_->GetSMTP(product_.b, &read), S_OK);
  EXPECT_EQ(read.nPort, listener.port());
  EXPECT_EQ(FieldText(read.szPass), u""sv);
}

// A node whose key file is not the cluster's is refused by join, whether the file is another
// key or missing (join would make a new one). One joined anyway without asking the cluster
// cannot open the password; keeping the logon there fails instead of sealing an empty
// password over the one every node uses.
TEST_F(TwoNodes, ANodeWithAnotherKeyIsRefusedAndCannotWipeThePassword) {
  a_.Enter();
  ASSERT_EQ(SetSmtp(MakeSmtp(u"mail.cluster.test", 2525, kPassword)), S_OK);

  Node stranger;
  const std::string otherKey = keys_.path() + "/other.key";
  ASSERT_EQ(CreateProtectKeyFile(otherKey), ERROR_SUCCESS);
  EXPECT_FALSE(stranger.Join(etcd_, otherKey));
  const std::string missing = stranger.root() + "/missing.key";
  std::string out;
  EXPECT_EQ(RunProgram({PLAT_TOOL, "cluster", "join", "--endpoints", etcd_.ClientUrl(0), "--key-file", missing},
                       stranger.root(), &out),
            1)
      << out;
  EXPECT_NE(out.find("does not exist: copy the key file"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(missing)) << "join made a key of its own";

  ASSERT_TRUE(stranger.Join(etcd_, otherKey, {"--no-check"}));
  stranger.Enter();
  CapturedStreams streams;
  EXPECT_EQ(RunNotifyCtl(notify_,
                         {"--product", ToUtf8(kProduct), "smtp", "set", "--server", "mail.cluster.test", "--port",
                          "2525", "--from", "alerts@x.test"},
                         streams.out(), streams.err(), streams.in()),
            kExitFailure);
  EXPECT_NE(streams.Err().find("the stored password cannot be opened"), std::string::npos) << streams.Err();

  a_.Enter();
  tagSMTPSetting read{};
  ASSERT_EQ(notify_->GetSMTP(product_.b, &read), S_OK);
  EXPECT_EQ(FieldText(read.szPass), kPassword) << "the stranger's write replaced the cluster's password";
}

// The alert setup of the tests that send mail: product Ops profile, selection and SMTP account.
void TwoNodes::ConfigureAlerts(int port) {
  std::u16string productPath, opsPath;
  ProductPath(kProduct, &productPath);
  ProfilePath(kProduct, u"Ops", &opsPath);
  {
    SettingsKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, productPath), ERROR_SUCCESS);
    ASSERT_TRUE(key.IsCluster());
    const std::u16string events = ToUtf16(SAMPLE_EVENTS);
    key.WriteString(u"xml Path", events.c_str(), StoredBytes(events));
  }
  ASSERT_EQ(SetProfile(MakeProfile(u"Ops", u"ops@x.test")), S_OK);
  Bstr ops(u"Ops");
  ASSERT_EQ(notify_->SetActiveProfile(product_.b, ops.b), S_OK);
  {
    SettingsKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, opsPath), ERROR_SUCCESS);
    const std::u16string selection = u";101;202";
    key.WriteString(u"Event codes", selection.c_str(), StoredBytes(selection));
  }
  ASSERT_EQ(SetSmtp(MakeSmtp(u"127.0.0.1", port, u"cluster-pw")), S_OK);
}

HRESULT TwoNodes::SendAlert(LONG event) {
  tagAlertParam alert{};
  alert.nEventCode = event;
  SetField(alert.szProdID, kProduct);
  SetField(alert.szResName, u"Pool C");
  return notify_->SendMail(&alert);
}

// Registration on A seeds the default product in the shared tree; unregistration on A deletes
// the whole tree from the cluster database, so B finds no settings at all.
TEST_F(TwoNodes, UnregistrationOnOneNodeRemovesTheSharedTree) {
  std::string out;
  ASSERT_EQ(RunProgram({POSTWARDEN, "/Service"}, a_.root(), &out), 0) << out;
  std::u16string defaultProduct;
  ProductPath(kDefaultProductId, &defaultProduct);
  b_.Enter();
  EXPECT_EQ(RegistryString(u"Cluster\\" + defaultProduct, u"xml Path"),
            ToUtf16(fs::path(POSTWARDEN).parent_path().string() + "/TeskEvnts.xml"));
  a_.Enter();
  EXPECT_EQ(OpenLocal(u"SOFTWARE\\Zelmaro"), ERROR_FILE_NOT_FOUND) << "registration wrote settings into A's own hive";
  ASSERT_EQ(SetProfile(MakeProfile(u"Night", u"night@x.test")), S_OK);
  Bstr night(u"Night");
  ASSERT_EQ(notify_->SetActiveProfile(product_.b, night.b), S_OK);
  ASSERT_EQ(SetSmtp(MakeSmtp(u"mail.cluster.test", 25, kPassword)), S_OK);
  b_.Enter();
  tagSMTPSetting before{};
  ASSERT_EQ(notify_->GetSMTP(product_.b, &before), S_OK) << "B does not see A's settings to begin with";

  out.clear();
  ASSERT_EQ(RunProgram({POSTWARDEN, "/UnregService"}, a_.root(), &out), 0) << out;

  b_.Enter();
  Bstr defaultId(kDefaultProductId), empty(u"");
  const struct {
    const char* what;
    std::function<HRESULT()> call;
  } calls[] = {
      {"GetProfileByName",
       [&] {
         tagProfile p{};
         SetField(p.szProfName, u"Night");
         return notify_->GetProfileByName(product_.b, &p);
       }},
      {"GetProfileByPos",
       [&] {
         tagProfile p{};
         return notify_->GetProfileByPos(product_.b, 0, &p);
       }},
      {"GetActiveProfile",
       [&] {
         BSTR name = nullptr;
         const HRESULT hr = notify_->GetActiveProfile(product_.b, &name);
         SysFreeString(name);
         return hr;
       }},
      {"SetActiveProfile", [&] { return notify_->SetActiveProfile(product_.b, night.b); }},
      {"GetSMTP",
       [&] {
         tagSMTPSetting s{};
         return notify_->GetSMTP(product_.b, &s);
       }},
      {"GetEventsList of the default product",
       [&] {
         VARIANT list, flags;
         VariantInit(&list);
         VariantInit(&flags);
         const HRESULT hr = notify_->GetEventsList(defaultId.b, empty.b, &list, &flags);
         VariantClear(&list);
         VariantClear(&flags);
         return hr;
       }},
  };
  for (const auto& c : calls) EXPECT_EQ(c.call(), kResultNoKey) << c.what;

  for (const Node* node : {&a_, &b_}) {
    node->Enter();
    const char* which = node == &a_ ? "node A" : "node B";
    EXPECT_EQ(OpenInClusterDatabase(kSettingsRoot), ERROR_FILE_NOT_FOUND) << which;
    EXPECT_EQ(OpenLocal(u"Cluster\\" + std::u16string(kSettingsRoot)), ERROR_FILE_NOT_FOUND) << which;
    EXPECT_EQ(OpenLocal(u"Cluster"), ERROR_SUCCESS) << which << " is still a node";
  }
}

// When etcd is gone, OpenCluster fails and every method works on the machine's own registry,
// with the password under the machine key; when it is back, the shared settings are back.
TEST_F(TwoNodes, ANodeWhoseEtcdIsDownWorksOnItsLocalRegistry) {
  a_.Enter();
  ASSERT_EQ(SetProfile(MakeProfile(u"Shared", u"shared@x.test")), S_OK);
  ASSERT_EQ(SetSmtp(MakeSmtp(u"mail.cluster.test", 25, kPassword)), S_OK);

  etcd_.Kill(0);
  tagProfile profile;
  tagSMTPSetting smtp{};
  EXPECT_EQ(GetProfile(u"Shared", &profile), kResultNoKey) << "the local registry has no shared settings";
  EXPECT_EQ(notify_->GetSMTP(product_.b, &smtp), kResultNoKey);
  const tagProfile local = MakeProfile(u"Local", u"local@x.test");
  const tagSMTPSetting localSmtp = MakeSmtp(u"mail.local.test", 587, u"local secret");
  ASSERT_EQ(SetProfile(local), S_OK);
  ASSERT_EQ(SetSmtp(localSmtp), S_OK);
  ASSERT_EQ(GetProfile(u"Local", &profile), S_OK);
  EXPECT_EQ(std::memcmp(&profile, &local, sizeof local), 0);
  ASSERT_EQ(notify_->GetSMTP(product_.b, &smtp), S_OK);
  EXPECT_EQ(std::memcmp(&smtp, &localSmtp, sizeof smtp), 0) << "every field, the password included";
  EXPECT_EQ(RegistryString(SmtpKeyPath(), u"Server"), u"mail.local.test"sv) << "not in the local SOFTWARE hive";
  EXPECT_EQ(RegistryString(SmtpKeyPath(), u"Pass").find(u"local secret"), std::u16string::npos);
  EXPECT_EQ(OpenLocal(u"Cluster"), ERROR_FILE_NOT_FOUND);
  b_.Enter();
  EXPECT_EQ(GetProfile(u"Local", &profile), kResultNoKey) << "what A wrote meanwhile is A's alone";

  ASSERT_TRUE(etcd_.Restart(0)) << etcd_.error();
  a_.Enter();
  EXPECT_EQ(GetProfile(u"Shared", &profile), S_OK);
  EXPECT_EQ(GetProfile(u"Local", &profile), kResultNoKey);
  ASSERT_EQ(notify_->GetSMTP(product_.b, &smtp), S_OK);
  EXPECT_EQ(FieldText(smtp.szServer), u"mail.cluster.test"sv);
  EXPECT_EQ(FieldText(smtp.szPass), kPassword);
}

// Three members, two of them gone: the one left cannot serve without a quorum, and neither
// answers nor refuses within the bound. The alert server works on the local registry (which
// holds ten profiles from the time before the machine joined), the cluster is asked for one
// bound per call rather than once for each of the keys a call opens, and notifyctl says that
// the local registry was used, in its error texts too.
TEST(NoQuorum, NotifyctlWorksLocallyAndSaysTheClusterWasUnreachable) {
  EtcdCluster etcd(3);
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  TempDir keys;
  const std::string key = keys.path() + "/cluster.key";
  ASSERT_EQ(CreateProtectKeyFile(key), ERROR_SUCCESS);
  Node node;
  node.Enter();
  const std::unique_ptr<EventNotify, void (*)(EventNotify*)> notify(new EventNotify,
                                                                    [](EventNotify* n) { n->Release(); });
  Bstr product(kProduct);
  for (int i = 0; i < 10; ++i) {
    tagProfile profile = MakeProfile(u"Shift" + ToUtf16(std::to_string(i)), u"ops@x.test");
    ASSERT_EQ(notify->SetProfile(product.b, &profile), S_OK);
  }
  ASSERT_TRUE(node.Join(etcd, key));
  etcd.Kill(0);
  etcd.Kill(1);

  const struct {
    const char* what;
    std::vector<std::string> args;
    int exit;
    const char* says;
  } commands[] = {
      {"the ten profiles listed",
       {"profiles"},
       kExitOk,
       "the cluster could not be reached: the alert server used this machine's local registry"},
      {"a missing profile shown",
       {"profile", "show", "Nobody"},
       kExitFailure,
       "the cluster could not be reached; in this machine's local registry, used instead: no such profile"},
      {"a profile written",
       {"profile", "set", "Local", "--slot", "1=local@x.test"},
       kExitOk,
       "the cluster could not be reached: the alert server used this machine's local registry"},
  };
  for (const auto& c : commands) {
    std::vector<std::string> args = {"--product", ToUtf8(kProduct)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CapturedStreams streams;
    const std::uint64_t before = cluster::EtcdClient::RequestsSent();
    EXPECT_EQ(RunNotifyCtl(notify.get(), args, streams.out(), streams.err(), streams.in()), c.exit)
        << c.what << ": " << streams.Err();
    const std::string said = streams.Err();
    EXPECT_NE(said.find(c.says), std::string::npos) << c.what << ": " << said;
    // Two checks at most, the server's and notifyctl's own side by side, each at most one
    // round of the three members for every share of the bound (a third of it) begun.
    EXPECT_LE(cluster::EtcdClient::RequestsSent() - before, 2u * 3u * 4u) << c.what;
  }
}

}  // namespace
