// Test helpers: real etcd members on loopback ports, and temporary platform roots.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace cluster::testing {

// A directory below $TMPDIR (or /tmp), mode 700, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points PLAT_ROOT at a fresh directory for its lifetime and restores the old value after.
class ScopedRoot {
 public:
  ScopedRoot();
  ~ScopedRoot();
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;
  const std::string& path() const { return dir_.path(); }
  // Makes this root the current one (for tests that switch between several "machines").
  void Enter() const;

 private:
  TempDir dir_;
  std::string saved_;
  bool hadSaved_ = false;
};

// An etcd cluster of `members` members on free loopback ports, each with a fresh data
// directory. The members are killed when the object goes, whatever happened in the test; a
// member also dies with the test process. With `tls`, clients talk https to members whose
// certificate is signed by caFile(); with `clientCerts` as well, members accept only clients
// that present a certificate signed by caFile() (clientCertFile() and clientKeyFile()).
class EtcdCluster {
 public:
  explicit EtcdCluster(int members = 1, bool tls = false, bool clientCerts = false);
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // False when a member did not come up (the reason is in error()).
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::vector<std::string> ClientUrls() const;
  std::string ClientUrl(int member) const;
  const std::string& caFile() const { return caFile_; }
  // A CA that signed nothing here, for refusals.
  const std::string& otherCaFile() const { return otherCaFile_; }
  const std::string& clientCertFile() const { return clientCertFile_; }
  const std::string& clientKeyFile() const { return clientKeyFile_; }
  // A client certificate and key that another CA signed.
  const std::string& otherCertFile() const { return otherCertFile_; }
  const std::string& otherKeyFile() const { return otherKeyFile_; }

  // Kills one member at once (SIGKILL) and reaps it.
  void Kill(int member);
  // Stops one member with SIGSTOP: it keeps its sockets, so connections are accepted but
  // never answered. Resume (SIGCONT) lets it go on; Kill also ends a stopped member.
  void Pause(int member);
  void Resume(int member);
  // Starts a killed member again on its old data; true once it answers.
  bool Restart(int member);
  // The member that leads now, or -1.
  int Leader() const;
  // Kills every member.
  void StopAll();

 private:
  struct Member {
    std::string name, dataDir;
    int clientPort = 0, peerPort = 0;
    pid_t pid = -1;
  };

  bool MakeCertificates();
  bool Launch(int members, int attempt);
  bool Start(int member, bool existing);
  bool WaitHealthy(int member);

  std::string Request(const std::string& url, const std::string& body, long timeoutMs) const;

  TempDir dir_;
  bool tls_, clientCerts_;
  std::vector<Member> members_;
  std::string initialCluster_, caFile_, otherCaFile_, certFile_, keyFile_, error_;
  std::string clientCertFile_, clientKeyFile_, otherCertFile_, otherKeyFile_;
};

// GET or POST to a URL with libcurl, for readiness checks and member status; the body of
// the reply, or "" on failure. caFile verifies https; certFile and keyFile (optional) are the
// client's certificate.
std::string HttpRequest(const std::string& url, const std::string& postBody, const std::string& caFile, long timeoutMs,
                        const std::string& certFile = {}, const std::string& keyFile = {});

}  // namespace cluster::testing
