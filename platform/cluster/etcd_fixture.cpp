/*
 * Runs real etcd members as child processes on loopback ports, inside a private temporary
 * directory, for tests. The EtcdCluster constructor optionally makes TLS certificates with
 * openssl. Launch then picks ports, starts every member and waits for each to report healthy,
 * retrying with fresh ports and data directories up to kStartAttempts times; error_ says why a
 * start failed. Kill, Pause, Resume and Restart act on one member through its pid, which is -1
 * once the process is reaped. HttpRequest is the one-shot libcurl call used for health and status
 * queries.
 */
#include "platform/cluster/etcd_fixture.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace cluster::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A member comes up within a second here; this bound only stops a broken start from hanging.
constexpr auto kStartBound = std::chrono::seconds(30);
constexpr int kStartAttempts = 3;

// Binds port 0 on loopback so the kernel picks a free port, reads it back, then closes the socket
// so etcd can bind it. Returns 0 when any step fails.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// Starts `args` with stdout and stderr going to the file `log`, killed with the test process.
// Everything the child needs is prepared before fork: only async-signal-safe calls follow it.
pid_t Spawn(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // O_CLOEXEC confines the log descriptor to where dup2 places it in the child: the copies on 1
  // and 2 do not inherit the flag.
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The child gets SIGKILL when its parent dies. The getppid check covers a parent that died
    // before prctl took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    dup2(out, 1);
    dup2(out, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out);
  return pid;
}

// Runs a command to its end; true when it exits 0.
bool Run(const std::vector<std::string>& args, const std::string& log) {
  // A failed spawn, a nonzero exit or death by a signal all count as failure.
  const pid_t pid = Spawn(args, log);
  if (pid < 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

// Uses $TMPDIR when it is set and non-empty, else /tmp. path_ stays empty when mkdtemp fails,
// which EtcdCluster reports as an error.
TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cluster-test-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;  // mkdtemp makes it mode 700
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// hadSaved_ separates an unset PLAT_ROOT from one set to an empty string, so the destructor
// restores exactly the earlier state.
ScopedRoot::ScopedRoot() {
  if (const char* old = std::getenv("PLAT_ROOT")) {
    saved_ = old;
    hadSaved_ = true;
  }
  Enter();
}

ScopedRoot::~ScopedRoot() {
  if (hadSaved_) setenv("PLAT_ROOT", saved_.c_str(), 1);
  else unsetenv("PLAT_ROOT");
}

void ScopedRoot::Enter() const { setenv("PLAT_ROOT", dir_.path().c_str(), 1); }

// Returns the body only for a completed transfer with status 200; any other outcome gives an empty
// string. An empty postBody makes the request a GET. The certificate pair is sent only when
// certFile is set.
std::string HttpRequest(const std::string& url, const std::string& postBody, const std::string& caFile, long timeoutMs,
                        const std::string& certFile, const std::string& keyFile) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {};
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  if (!certFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, certFile.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, keyFile.c_str());
  }
  if (!postBody.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody.c_str());
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return code == CURLE_OK && status == 200 ? body : std::string();
}

// Client certificates are required only when TLS is on. On failure the constructor returns with
// error_ set, after StopAll has killed any member already started.
EtcdCluster::EtcdCluster(int members, bool tls, bool clientCerts) : tls_(tls), clientCerts_(tls && clientCerts) {
  if (dir_.path().empty()) {
    error_ = "no temporary directory";
    return;
  }
  if (tls_ && !MakeCertificates()) {
    error_ = "openssl could not make the test certificates (see " + dir_.path() + "/openssl.log)";
    return;
  }
  // A port found free can be taken by another test before etcd binds it; a member that
  // exits at start is given fresh ports.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    error_.clear();
    if (Launch(members, attempt)) return;
    StopAll();
  }
}

bool EtcdCluster::Launch(int members, int attempt) {
  members_.clear();
  initialCluster_.clear();
  for (int i = 0; i < members; ++i) {
    Member m;
    m.name = "m";
    m.name += std::to_string(i);  // in two steps: GCC 12 warns falsely on "m" + to_string(i) at -O2
    m.dataDir = dir_.path() + "/" + m.name + "-" + std::to_string(attempt);
    m.clientPort = FreePort();
    m.peerPort = FreePort();
    if (!initialCluster_.empty()) initialCluster_ += ',';
    initialCluster_ += m.name + "=http://127.0.0.1:" + std::to_string(m.peerPort);
    members_.push_back(m);
  }
  // Members of a new cluster wait for one another, so all start before any is asked.
  for (int i = 0; i < members; ++i)
    if (!Start(i, false)) return false;
  for (int i = 0; i < members; ++i)
    if (!WaitHealthy(i)) return false;
  return true;
}

EtcdCluster::~EtcdCluster() { StopAll(); }

bool EtcdCluster::MakeCertificates() {
  const std::string d = dir_.path() + "/";
  const std::string log = d + "openssl.log";
  caFile_ = d + "ca.crt";
  otherCaFile_ = d + "other-ca.crt";
  certFile_ = d + "server.crt";
  keyFile_ = d + "server.key";
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto req = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ec.begin(), ec.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return Run(head, log);
  };
  FILE* ext = std::fopen((d + "san.ext").c_str(), "w");
  if (ext == nullptr) return false;
  std::fputs("subjectAltName=IP:127.0.0.1\n", ext);
  std::fclose(ext);
  // A certificate for `name` signed by the CA `ca` (ca.crt with ca.key): name.crt, name.key.
  auto sign = [&](const std::string& name, const std::string& ca, std::vector<std::string> extra) {
    std::vector<std::string> x509 = {"openssl",
                                     "x509",
                                     "-req",
                                     "-in",
                                     d + name + ".csr",
                                     "-CA",
                                     d + ca + ".crt",
                                     "-CAkey",
                                     d + ca + ".key",
                                     "-CAcreateserial",
                                     "-out",
                                     d + name + ".crt",
                                     "-days",
                                     "2"};
    x509.insert(x509.end(), extra.begin(), extra.end());
    return req({"openssl", "req"}, {"-keyout", d + name + ".key", "-out", d + name + ".csr", "-subj", "/CN=" + name}) &&
           Run(x509, log);
  };
  clientCertFile_ = d + "client.crt";
  clientKeyFile_ = d + "client.key";
  otherCertFile_ = d + "stranger.crt";
  otherKeyFile_ = d + "stranger.key";
  return req({"openssl", "req", "-x509"},
             {"-keyout", d + "ca.key", "-out", caFile_, "-days", "2", "-subj", "/CN=test ca"}) &&
         req({"openssl", "req", "-x509"},
             {"-keyout", d + "other-ca.key", "-out", otherCaFile_, "-days", "2", "-subj", "/CN=other ca"}) &&
         sign("server", "ca", {"-extfile", d + "san.ext"}) && sign("client", "ca", {}) &&
         sign("stranger", "other-ca", {});
}

std::string EtcdCluster::ClientUrl(int member) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(members_[member].clientPort);
}

std::vector<std::string> EtcdCluster::ClientUrls() const {
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < members_.size(); ++i) urls.push_back(ClientUrl(static_cast<int>(i)));
  return urls;
}

// With existing true the member rejoins the cluster named in initialCluster_ instead of
// bootstrapping a new one, as Restart needs. A heartbeat of 50 ms and an election timeout of 250
// ms keep elections short after a kill or pause. Peer traffic stays plain HTTP even with TLS.
bool EtcdCluster::Start(int member, bool existing) {
  Member& m = members_[member];
  const std::string peer = "http://127.0.0.1:" + std::to_string(m.peerPort);
  std::vector<std::string> args = {"etcd",
                                   "--logger",
                                   "zap",
                                   "--log-level",
                                   "warn",
                                   "--name",
                                   m.name,
                                   "--data-dir",
                                   m.dataDir,
                                   "--listen-client-urls",
                                   ClientUrl(member),
                                   "--advertise-client-urls",
                                   ClientUrl(member),
                                   "--listen-peer-urls",
                                   peer,
                                   "--initial-advertise-peer-urls",
                                   peer,
                                   "--initial-cluster",
                                   initialCluster_,
                                   "--initial-cluster-state",
                                   existing ? "existing" : "new",
                                   "--heartbeat-interval",
                                   "50",
                                   "--election-timeout",
                                   "250"};
  if (tls_) args.insert(args.end(), {"--cert-file", certFile_, "--key-file", keyFile_});
  // Members then accept only clients with a certificate signed by ca.crt, so the stranger
  // certificate is refused.
  if (clientCerts_) args.insert(args.end(), {"--client-cert-auth", "--trusted-ca-file", caFile_});
  const pid_t pid = Spawn(std::move(args), dir_.path() + "/" + m.name + ".log");
  if (pid < 0) {
    error_ = "cannot start etcd";
    return false;
  }
  m.pid = pid;
  return true;
}

// Polls every 50 ms until the /health reply contains "health":"true", the process exits, or
// kStartBound passes. An exited process is reaped here and its pid set to -1.
bool EtcdCluster::WaitHealthy(int member) {
  const auto deadline = Clock::now() + kStartBound;
  const std::string url = ClientUrl(member) + "/health";
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(members_[member].pid, &status, WNOHANG) == members_[member].pid) {
      members_[member].pid = -1;
      error_ = "etcd " + members_[member].name + " exited; see " + dir_.path() + "/" + members_[member].name + ".log";
      return false;
    }
    if (Request(url, "", 1000).find("\"health\":\"true\"") != std::string::npos) return true;
    // An external process gives no event to wait on: poll, within the bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "etcd " + members_[member].name + " did not become healthy";
  return false;
}

// waitpid reaps the killed member, and pid -1 makes later Kill, Pause and Resume calls do nothing.
void EtcdCluster::Kill(int member) {
  Member& m = members_[member];
  if (m.pid <= 0) return;
  kill(m.pid, SIGKILL);
  waitpid(m.pid, nullptr, 0);
  m.pid = -1;
}

std::string EtcdCluster::Request(const std::string& url, const std::string& body, long timeoutMs) const {
  return clientCerts_ ? HttpRequest(url, body, caFile_, timeoutMs, clientCertFile_, clientKeyFile_)
                      : HttpRequest(url, body, caFile_, timeoutMs);
}

// SIGSTOP freezes the member without closing its sockets, so clients see a member that never
// answers until Resume sends SIGCONT.
void EtcdCluster::Pause(int member) {
  if (members_[member].pid > 0) kill(members_[member].pid, SIGSTOP);
}

void EtcdCluster::Resume(int member) {
  if (members_[member].pid > 0) kill(members_[member].pid, SIGCONT);
}

bool EtcdCluster::Restart(int member) {
  Kill(member);
  return Start(member, true) && WaitHealthy(member);
}

// Returns the index of the first running member whose status reply names itself as leader, or -1.
// The offsets 13 and 10 are the lengths of the two searched prefixes, so each substring runs from
// there to the closing quote.
int EtcdCluster::Leader() const {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].pid <= 0) continue;
    const std::string status = Request(ClientUrl(static_cast<int>(i)) + "/v3/maintenance/status", "{}", 2000);
    // The reply names the member that answers (header.member_id) and the leader.
    const auto id = status.find("\"member_id\":\"");
    const auto leader = status.find("\"leader\":\"");
    if (id == std::string::npos || leader == std::string::npos) continue;
    const std::string self = status.substr(id + 13, status.find('"', id + 13) - id - 13);
    const std::string lead = status.substr(leader + 10, status.find('"', leader + 10) - leader - 10);
    if (self == lead) return static_cast<int>(i);
  }
  return -1;
}

void EtcdCluster::StopAll() {
  for (std::size_t i = 0; i < members_.size(); ++i) Kill(static_cast<int>(i));
}

}  // namespace cluster::testing
