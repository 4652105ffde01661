// The SMTP test peer (smtp_peer.py) as a real process, for tests that send mail: it stores
// every message it accepts, which the tests read back as Received.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/text.h"
#include "test_support/smtp_peer_process.h"

namespace smtp_test {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One message as the peer stored it.
struct Received {
  std::string raw, subject, body, session;
  std::vector<std::string> envelope;   // "MAIL x", "RCPT y", ...
  std::vector<std::string> headers;    // field names in order
  std::vector<std::string> addresses;  // "field\tdisplay name\taddress", decoded

  std::set<std::string> Recipients() const {
    std::set<std::string> out;
    for (const auto& line : envelope)
      if (line.rfind("RCPT ", 0) == 0) out.insert(line.substr(5));
    return out;
  }
  bool HasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const std::string& h) { return EqualNoCase(ToUtf16(h), ToUtf16(name)); });
  }
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The SMTP test peer for a test: started and restarted with assertions, its command log and
// the messages it stored read back.
class SmtpPeer {
 public:
  ::testing::AssertionResult Start(std::vector<std::string> options) {
    return Started(process_.Start(std::move(options)));
  }
  // See SmtpPeerProcess::Stop and Restart.
  void Stop() { process_.Stop(); }
  ::testing::AssertionResult Restart() { return Started(process_.Restart()); }

  int port() const { return process_.port(); }
  const fs::path& dir() const { return process_.dir(); }

  // The peer's command log: "<connection> <VERB> tls=yes|no" for AUTH, MAIL, STARTTLS and
  // QUIT, "<connection> closed" when a connection ends; in the order they happened.
  std::vector<std::string> Commands() const { return Lines(ReadFile(dir() / "commands")); }

  std::vector<Received> Messages() const {
    std::vector<Received> out;
    for (const fs::path& path : process_.StoredMessages()) {
      out.push_back({ReadFile(path / "message.eml"), ReadFile(path / "subject"), ReadFile(path / "body"),
                     ReadFile(path / "session"), Lines(ReadFile(path / "envelope")), Lines(ReadFile(path / "headers")),
                     Lines(ReadFile(path / "addresses"))});
    }
    return out;
  }

 private:
  ::testing::AssertionResult Started(bool started) const {
    if (started) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << process_.error();
  }

  SmtpPeerProcess process_;
};

}  // namespace smtp_test
