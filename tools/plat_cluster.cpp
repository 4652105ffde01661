// plat cluster: this machine's membership of a cluster.
//   plat cluster join --endpoints URL[,URL...] --key-file PATH [--name NAME] [--prefix PREFIX]
//                     [--ca-file PATH] [--client-cert PATH --client-key PATH] [--no-check]
//   plat cluster leave
//   plat cluster status
// The membership lives in the local registry (see platform/cluster/membership.h); the shared
// settings live in the cluster's etcd, shown at HKEY_LOCAL_MACHINE\Cluster on a node.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/cluster/cluster.h"
#include "platform/cluster/etcd_store.h"
#include "platform/cluster/key_check.h"
#include "platform/cluster/membership.h"
#include "platform/core/fd.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/security/protect.h"

int PlatClusterMain(int argc, char** argv);

namespace {

// Each member's own answer is awaited this long by `status`.
constexpr unsigned kMemberBoundMs = 1000;

int Fail(const std::string& message) {
  std::fprintf(stderr, "plat cluster: %s\n", message.c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: plat cluster join --endpoints URL[,URL...] --key-file PATH [--name NAME] [--prefix PREFIX]\n"
               "                         [--ca-file PATH] [--client-cert PATH --client-key PATH] [--no-check]\n"
               "       plat cluster leave\n"
               "       plat cluster status\n"
               "URL is an etcd client URL, http://HOST:PORT or https://HOST:PORT. join makes this machine a\n"
               "node of that cluster once the cluster answers (--no-check: without asking it); leave ends\n"
               "the membership; status shows it and whether each member answers. --key-file names the\n"
               "cluster's shared key, made there when missing: copy it to every node. --client-cert and\n"
               "--client-key name this node's certificate and key (PEM) for members that require client\n"
               "certificates; join keeps copies of them, mode 0600, below the platform root.\n");
  return 1;
}

std::vector<std::u16string> SplitList(const std::string& text) {
  std::vector<std::u16string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    while (!item.empty() && item.back() == '/') item.pop_back();  // "http://h:2379/" means the same member
    if (!item.empty()) out.push_back(ToUtf16(item));
    start = comma + 1;
  }
  return out;
}

// Paths are kept absolute: every process of the node reads them, whatever its directory.
std::u16string Absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') return ToUtf16(path);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return ToUtf16(path);
  return ToUtf16(std::string(cwd) + "/" + path);
}

std::string Describe(const cluster::NodeConfig& c) { return ToUtf8(c.name); }

// Whether `path` holds a key that seals and opens: ERROR_SUCCESS or the protection error.
LONG CheckKeyFile(const std::string& path) {
  std::vector<BYTE> blob;
  const BYTE probe[] = {1};
  return ProtectData(probe, &blob, path);
}

// The cluster's shared key for a joining node: every node seals SMTP passwords under it, so
// that the others can open them. A key file that does not exist yet is made, and the user is
// told to copy it to the other nodes before they join.
int PrepareSharedKey(const std::string& path) {
  if (access(path.c_str(), F_OK) != 0) {
    if (const LONG r = CreateProtectKeyFile(path); r != ERROR_SUCCESS && r != ERROR_FILE_EXISTS)
      return Fail("cannot make the shared key file " + path + ": " + ProtectErrorText(r));
    std::printf(
        "Made a new shared key in %s. Copy it (mode 0600) to every other node of the cluster and join\n"
        "them with --key-file naming their copy: passwords stored on one node open on the others only\n"
        "with the same key.\n",
        path.c_str());
  }
  if (const LONG r = CheckKeyFile(path); r != ERROR_SUCCESS)
    return Fail("the shared key file " + path + " cannot be used: " + ProtectErrorText(r));
  return 0;
}

// A node without the key file cannot join a cluster that already seals data under a key: a
// new key made here would seal passwords no other node can open.
int RefuseMissingKey(cluster::EtcdStore& store, const std::string& keyFile) {
  if (access(keyFile.c_str(), F_OK) == 0) return 0;
  bool has = false;
  if (LSTATUS s = cluster::HasSharedKeyCheck(store, &has); s != ERROR_SUCCESS)
    return Fail("cannot read the cluster's key check: " + ErrorText(s) + "; nothing changed");
  if (!has) return 0;
  return Fail("the cluster seals its data under a shared key, and " + keyFile +
              " does not exist: copy the key file from a node of the cluster there (mode 0600) and join again; "
              "nothing changed");
}

// The key file must be the one the cluster's data is sealed under (the first node's key
// becomes the cluster's).
int MatchClusterKey(cluster::EtcdStore& store, const std::string& keyFile) {
  const LONG r = cluster::MatchSharedKey(store, keyFile);
  if (r == ERROR_SUCCESS) return 0;
  if (r == NTE_BAD_KEY_STATE || r == NTE_BAD_DATA)
    return Fail("the key file " + keyFile +
                " is not the cluster's shared key: the cluster's data is sealed under another one. Copy the key "
                "file from a node of the cluster and join again; nothing changed");
  return Fail("cannot check the shared key against the cluster: " + ProtectErrorText(r) + "; nothing changed");
}

// Where join keeps this node's client certificate and key, below the root.
constexpr char kCredentialsDir[] = "system32/config/cluster";

// Copies `from` to `to`, mode 0600 from its first byte, replacing what is there at once.
bool CopyPrivate(const std::string& from, const std::string& to) {
  constexpr std::size_t kMaxBytes = 1 << 20;  // certificates and keys are a few kilobytes
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::string bytes(kMaxBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.empty() || bytes.size() > kMaxBytes) return false;
  const std::string temp = to + ".new";
  unlink(temp.c_str());
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  const bool written = fchmod(fd.get(), 0600) == 0 &&
                       write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                       fsync(fd.get()) == 0;
  explicit_bzero(bytes.data(), bytes.size());
  if (!written || rename(temp.c_str(), to.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// Keeps the node's client certificate and key below the root, where every process of the node
// finds them and no other user reads the key; the membership names the copies.
int KeepClientCredentials(cluster::NodeConfig* config) {
  if (config->clientCertFile.empty()) return 0;
  if (!MakePlatDirectory(kCredentialsDir)) return Fail("cannot make " + PlatPath(kCredentialsDir));
  const std::pair<std::u16string*, const char*> files[] = {{&config->clientCertFile, "ClientCert.pem"},
                                                           {&config->clientKeyFile, "ClientKey.pem"}};
  for (const auto& [path, name] : files) {
    const std::string copy = PlatPath(std::string(kCredentialsDir) + "/" + name);
    if (!CopyPrivate(ToUtf8(*path), copy)) return Fail("cannot keep a copy of " + ToUtf8(*path) + " in " + copy);
    *path = ToUtf16(copy);
  }
  return 0;
}

int Join(int argc, char** argv) {
  cluster::NodeConfig config;
  bool check = true;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--no-check") {
      check = false;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (option == "--endpoints") config.endpoints = SplitList(value);
    else if (option == "--name") config.name = ToUtf16(value);
    else if (option == "--prefix") config.prefix = ToUtf16(value);
    else if (option == "--key-file") config.sharedKeyFile = Absolute(value);
    else if (option == "--ca-file") config.caFile = Absolute(value);
    else if (option == "--client-cert") config.clientCertFile = Absolute(value);
    else if (option == "--client-key") config.clientKeyFile = Absolute(value);
    else return Usage();
  }
  if (config.endpoints.empty()) return Usage();
  if (config.sharedKeyFile.empty())
    return Fail(
        "a shared key file is needed: --key-file PATH (a new key is made there when PATH does not exist);\n"
        "without one, each node would seal SMTP passwords that no other node can open");
  for (const auto& e : config.endpoints)
    if (cluster::CheckEndpoint(e) != ERROR_SUCCESS)
      return Fail("\"" + ToUtf8(e) +
                  "\" is not an etcd client URL (http://HOST:PORT or https://HOST:PORT, no user name)");
  if (!config.caFile.empty() && access(ToUtf8(config.caFile).c_str(), R_OK) != 0)
    return Fail("cannot read the CA file " + ToUtf8(config.caFile));
  if (config.clientCertFile.empty() != config.clientKeyFile.empty())
    return Fail("--client-cert and --client-key go together");
  for (const auto* file : {&config.clientCertFile, &config.clientKeyFile})
    if (!file->empty() && access(ToUtf8(*file).c_str(), R_OK) != 0) return Fail("cannot read " + ToUtf8(*file));
  if (config.name.empty()) config.name = cluster::kDefaultClusterName;
  if (config.prefix.empty()) config.prefix = cluster::DefaultKeyPrefix(config.name);
  const std::string keyFile = ToUtf8(config.sharedKeyFile);
  std::shared_ptr<cluster::EtcdStore> store;
  if (check) {
    std::string detail;
    if (cluster::ConnectStore(config, kOpenClusterBoundMs, &store, &detail) != ERROR_SUCCESS)
      return Fail("the cluster does not answer (" + detail + "); nothing changed (--no-check joins anyway)");
    if (const int rc = RefuseMissingKey(*store, keyFile); rc != 0) return rc;
  }
  if (const int rc = PrepareSharedKey(keyFile); rc != 0) return rc;
  if (check)
    if (const int rc = MatchClusterKey(*store, keyFile); rc != 0) return rc;
  if (const int rc = KeepClientCredentials(&config); rc != 0) return rc;
  if (LSTATUS s = cluster::WriteNodeConfig(config); s != ERROR_SUCCESS)
    return Fail("cannot write the membership: " + ErrorText(s));
  std::printf("This machine is a node of cluster %s.\n", Describe(config).c_str());
  return 0;
}

int Leave() {
  cluster::NodeConfig config;
  LSTATUS s = cluster::ReadNodeConfig(&config);
  if (s == ERROR_SUCCESS) s = cluster::RemoveNodeConfig();
  if (s == ERROR_CLUSTER_NODE_NOT_FOUND) return Fail("this machine is not a cluster node");
  if (s != ERROR_SUCCESS) return Fail("cannot remove the membership: " + ErrorText(s));
  std::printf("This machine has left cluster %s.\n", Describe(config).c_str());
  return 0;
}

int Status() {
  cluster::NodeConfig config;
  const LSTATUS s = cluster::ReadNodeConfig(&config);
  if (s == ERROR_CLUSTER_NODE_NOT_FOUND) {
    std::printf("This machine is not a cluster node.\n");
    return 1;
  }
  if (s != ERROR_SUCCESS) return Fail("cannot read the membership: " + ErrorText(s));
  std::printf("Cluster:     %s\n", ToUtf8(config.name).c_str());
  std::printf("Key prefix:  %s\n", ToUtf8(config.prefix).c_str());
  std::printf("Shared key:  %s\n", config.sharedKeyFile.empty() ? "(none)" : ToUtf8(config.sharedKeyFile).c_str());
  if (config.sharedKeyFile.empty()) {
    std::printf(
        "Warning:     no shared key: SMTP passwords stored on this node open on no other node;\n"
        "             join again with --key-file naming the cluster's key\n");
  } else if (const LONG r = CheckKeyFile(ToUtf8(config.sharedKeyFile)); r != ERROR_SUCCESS) {
    std::printf("Warning:     the shared key cannot be used (%s): passwords cannot be sealed or opened\n",
                ProtectErrorText(r).c_str());
  }
  std::printf("CA file:     %s\n", config.caFile.empty() ? "(system store)" : ToUtf8(config.caFile).c_str());
  std::printf("Client cert: %s\n", config.clientCertFile.empty() ? "(none)" : ToUtf8(config.clientCertFile).c_str());
  for (const auto& endpoint : config.endpoints) {
    cluster::NodeConfig one = config;
    one.endpoints = {endpoint};
    std::shared_ptr<cluster::EtcdStore> store;
    std::string detail;
    const bool answers = cluster::ConnectStore(one, kMemberBoundMs, &store, &detail) == ERROR_SUCCESS;
    std::printf("Endpoint:    %s  %s%s\n", ToUtf8(endpoint).c_str(),
                answers ? "answers" : "does not answer: ", answers ? "" : detail.c_str());
  }
  // The verdict is OpenCluster's own, as every program on this node will see it.
  const HCLUSTER cluster = OpenCluster(nullptr);
  const DWORD error = cluster ? ERROR_SUCCESS : GetLastError();
  if (cluster) CloseCluster(cluster);
  std::printf("State:       %s\n",
              cluster ? "online" : ("offline (" + ErrorText(static_cast<LONG>(error)) + ")").c_str());
  return cluster ? 0 : 1;
}

}  // namespace

int PlatClusterMain(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string verb = argv[1];
  if (verb == "join") return Join(argc, argv);
  if (verb == "leave" && argc == 2) return Leave();
  if (verb == "status" && argc == 2) return Status();
  return Usage();
}
