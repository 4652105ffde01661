#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/mail/mail.h"
#include "platform/mail/outbox.h"
#include "test_support/smtp_peer.h"

namespace {

using namespace smtp_test;
namespace fs = std::filesystem;

// A loopback port that refuses connections: bound, never listening, so no one else takes it.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The fields as the alert server sets them, stored.
void Configure(MailMessage& m, int port, bool authenticate = false, const std::u16string& user = u"",
               const std::u16string& password = u"") {
  ASSERT_EQ(m.SetField(MailFieldName(kMailSmtpServer), u"127.0.0.1"), S_OK);
  ASSERT_EQ(m.SetField(MailFieldName(kMailSmtpServerPort), port), S_OK);
  if (authenticate) {
    ASSERT_EQ(m.SetField(MailFieldName(kMailSmtpAuthenticate), -1), S_OK);
    ASSERT_EQ(m.SetField(MailFieldName(kMailSendUserName), user), S_OK);
    ASSERT_EQ(m.SetField(MailFieldName(kMailSendPassword), password), S_OK);
  }
  ASSERT_EQ(m.SetField(MailFieldName(kMailSendUsing), 2), S_OK);
  ASSERT_EQ(m.Update(), S_OK);
  ASSERT_EQ(m.SetFrom(u"alerts@storage.test"), S_OK);
}

std::string Describe(const std::u16string& description) { return ToUtf8(description); }

TEST(Mail, EveryAddressIsAnEnvelopeRecipientAndBccStaysHidden) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Start({}));
  MailMessage m;
  Configure(m, peer.port());
  ASSERT_EQ(m.SetSubject(u"Disk full"), S_OK);

  struct Case {
    const char* name;
    const char16_t *to, *cc, *bcc;
    std::set<std::string> recipients;
    bool toHeader, ccHeader;
    const char* hidden;  // an address that must not appear in the message itself
  } cases[] = {
      {"the alert server's To form",
       u"a@x.test;\tc@x.test;\t",
       u"",
       u"",
       {"a@x.test", "c@x.test"},
       true,
       false,
       nullptr},
      {"one of each",
       u"a@x.test",
       u"c@x.test",
       u"b@x.test",
       {"a@x.test", "b@x.test", "c@x.test"},
       true,
       true,
       "b@x.test"},
      {"blind copy only", u"", u"", u"b@x.test", {"b@x.test"}, false, false, "b@x.test"},
      {"commas, blanks and display names",
       u"Ann <a@x.test>, b@x.test c@x.test",
       u"\"Doe, Jo\" <d@x.test>",
       u"",
       {"a@x.test", "b@x.test", "c@x.test", "d@x.test"},
       true,
       true,
       nullptr},
      {"a repeated address once",
       u"a@x.test",
       u"",
       u"a@x.test;A@x.test",
       {"a@x.test", "A@x.test"},
       true,
       false,
       "A@x.test"},
      {"empty entries skipped", u";;a@x.test;;\t;", u",", u" ", {"a@x.test"}, true, false, nullptr},
      // A line break separates addresses like any blank: it can start no command of its own.
      {"line breaks are blanks", u"a@x.test\r\nDATA", u"", u"", {"a@x.test", "DATA"}, true, false, nullptr},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(m.SetTo(c.to), S_OK);
    ASSERT_EQ(m.SetCC(c.cc), S_OK);
    ASSERT_EQ(m.SetBCC(c.bcc), S_OK);
    std::u16string description;
    ASSERT_EQ(m.Send(&description), S_OK) << c.name << ": " << Describe(description);
    const auto messages = peer.Messages();
    ASSERT_EQ(messages.size(), ++sent) << c.name;
    const Received& got = messages.back();
    EXPECT_EQ(got.Recipients(), c.recipients) << c.name;
    EXPECT_EQ(got.envelope.size(), c.recipients.size() + 1) << c.name << ": each recipient once";
    EXPECT_EQ(got.envelope.front(), "MAIL alerts@storage.test") << c.name;
    EXPECT_EQ(got.HasHeader("To"), c.toHeader) << c.name;
    EXPECT_EQ(got.HasHeader("Cc"), c.ccHeader) << c.name;
    EXPECT_FALSE(got.HasHeader("Bcc")) << c.name;
    if (c.hidden != nullptr) {
      EXPECT_EQ(got.raw.find(c.hidden), std::string::npos) << c.name << ": blind copy leaked";
    }
  }
}

TEST(Mail, DisplayNamesArriveAsWritten) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Start({}));
  MailMessage m;
  Configure(m, peer.port());
  ASSERT_EQ(m.SetFrom(u"Storage Alerts <alerts@storage.test>"), S_OK);
  ASSERT_EQ(m.SetTo(u"J\u00FCrgen M\u00FCller <j@x.test>; Night shift: ops <d@x.test>;\tplain@x.test"), S_OK);
  ASSERT_EQ(m.SetCC(u"\"Doe, Jo\" <c@x.test>"), S_OK);
  std::u16string description;
  ASSERT_EQ(m.Send(&description), S_OK) << Describe(description);
  const std::vector<std::string> expected = {
      "From\tStorage Alerts\talerts@storage.test", "To\tJ\xC3\xBCrgen M\xC3\xBCller\tj@x.test",
      "To\tNight shift: ops\td@x.test", "To\t\tplain@x.test", "Cc\tDoe, Jo\tc@x.test"};
  EXPECT_EQ(peer.Messages().back().addresses, expected);
}

// What arrives must be what was sent, whatever the characters and line lengths.
TEST(Mail, SubjectAndBodyArriveIntact) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Start({}));
  MailMessage m;
  Configure(m, peer.port());
  ASSERT_EQ(m.SetTo(u"ops@x.test"), S_OK);

  const std::u16string longNonAscii(120, u'\u00E9');
  const std::string longNonAsciiUtf8 = ToUtf8(longNonAscii);
  struct Case {
    const char* name;
    std::u16string subject, body;
    std::string expectedBody;  // UTF-8, line ends CR LF
  } cases[] = {
      {"plain ascii", u"Disk full", u"Disk full\nResource : R1\n", "Disk full\r\nResource : R1\r\n"},
      {"non-ascii subject and body", u"Platte voll \u2013 Gr\u00F6\u00DFe \u65E5\u672C \U0001F4E7",
       u"Gr\u00FC\u00DFe \u65E5\u672C\n\U0001F4E7 ok\n",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE6\x97\xA5\xE6\x9C\xAC\r\n\xF0\x9F\x93\xA7 ok\r\n"},
      {"long non-ascii line and subject", longNonAscii, longNonAscii + u"\n", longNonAsciiUtf8 + "\r\n"},
      {"line ends of every kind", u"Server", u"a\r\nb\rc\nd", "a\r\nb\r\nc\r\nd\r\n"},
      {"dots, blanks and equals signs", u"a=?b?= c", u".\n..x\nend  \n=3D\n", ".\r\n..x\r\nend  \r\n=3D\r\n"},
      {"a line longer than SMTP allows", u"long", std::u16string(1500, u'x'), std::string(1500, 'x') + "\r\n"},
      {"empty", u"", u"", "\r\n"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(m.SetSubject(c.subject), S_OK);
    ASSERT_EQ(m.SetTextBody(c.body), S_OK);
    std::u16string description;
    ASSERT_EQ(m.Send(&description), S_OK) << c.name << ": " << Describe(description);
    const Received got = peer.Messages().back();
    EXPECT_EQ(got.subject, ToUtf8(c.subject)) << c.name;
    EXPECT_EQ(got.body, c.expectedBody) << c.name;
    for (const char* h :
         {"Date", "Message-ID", "From", "To", "Subject", "MIME-Version", "Content-Type", "Content-Transfer-Encoding"})
      EXPECT_TRUE(got.HasHeader(h)) << c.name << ": " << h;
    EXPECT_NE(got.raw.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << c.name;
    // Every line ends in CR LF and stays within the limits of the transport.
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < got.raw.size(); ++i) {
      if (got.raw[i] != '\n') continue;
      EXPECT_TRUE(i > 0 && got.raw[i - 1] == '\r') << c.name << ": bare line feed at " << i;
      EXPECT_LE(i - lineStart, 999u) << c.name;
      lineStart = i + 1;
    }
    EXPECT_TRUE(std::all_of(got.raw.begin(), got.raw.end(), [](char ch) { return (ch & 0x80) == 0; }))
        << c.name << ": 7-bit on the wire";
  }
}

TEST(Mail, HeaderInjectionThroughTheSubjectIsHarmless) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Start({}));
  MailMessage m;
  Configure(m, peer.port());
  ASSERT_EQ(m.SetTo(u"ops@x.test"), S_OK);
  ASSERT_EQ(m.SetSubject(u"Hi\r\nBcc: evil@x.test"), S_OK);
  std::u16string description;
  ASSERT_EQ(m.Send(&description), S_OK) << Describe(description);
  const Received got = peer.Messages().back();
  EXPECT_FALSE(got.HasHeader("Bcc"));
  EXPECT_EQ(got.Recipients(), std::set<std::string>{"ops@x.test"});
}

TEST(Mail, AuthenticationAcceptedAndRefused) {
  const std::u16string password = u"p@ss:w\u00F6rd;1";
  const std::string account = "--auth=alerts:" + ToUtf8(password);
  struct Case {
    const char* name;
    std::vector<std::string> peerOptions;
    bool authenticate;
    std::u16string password;
    HRESULT expected;
    std::string sessionAuth;  // on success: "auth <mechanism> <login>"
    std::string replyCode;    // on failure: the start of the description
  } cases[] = {
      {"PLAIN", {account, "--mechanisms=PLAIN"}, true, password, S_OK, "auth PLAIN alerts", ""},
      {"LOGIN", {account, "--mechanisms=LOGIN"}, true, password, S_OK, "auth LOGIN alerts", ""},
      {"over STARTTLS", {account, "--starttls"}, true, password, S_OK, "tls yes\nauth ", ""},
      {"wrong password", {account}, true, u"guess", MAIL_E_LOGON, "", "535"},
      {"server refuses every login", {"--refuse-auth"}, true, password, MAIL_E_LOGON, "", "535"},
      {"no login where one is required", {account}, false, password, MAIL_E_REFUSED, "", "530"},
      {"no AUTH offered, none attempted", {}, false, password, S_OK, "auth none", ""},
      {"login asked for, no AUTH offered", {}, true, password, MAIL_E_LOGON, "", "The server offers no"},
  };
  for (const auto& c : cases) {
    SmtpPeer peer;
    ASSERT_TRUE(peer.Start(c.peerOptions)) << c.name;
    MailMessage m;
    Configure(m, peer.port(), c.authenticate, u"alerts", c.password);
    ASSERT_EQ(m.SetTo(u"ops@x.test"), S_OK);
    std::u16string description = u"stale";
    EXPECT_EQ(m.Send(&description), c.expected) << c.name << ": " << Describe(description);
    const std::string text = Describe(description);
    EXPECT_EQ(text.find(ToUtf8(c.password)), std::string::npos) << c.name << ": password in " << text;
    EXPECT_EQ(text.find(ToUtf8(password)), std::string::npos) << c.name << ": password in " << text;
    const auto messages = peer.Messages();
    if (c.expected == S_OK) {
      EXPECT_TRUE(description.empty()) << c.name;
      ASSERT_EQ(messages.size(), 1u) << c.name;
      EXPECT_NE(messages[0].session.find(c.sessionAuth), std::string::npos) << c.name << ": " << messages[0].session;
    } else {
      EXPECT_EQ(text.rfind(c.replyCode, 0), 0u) << c.name << ": " << text;
      EXPECT_TRUE(messages.empty()) << c.name;
    }
  }
}

TEST(Mail, StartTlsIsUsedWhenOffered) {
  for (bool offered : {true, false}) {
    SmtpPeer peer;
    ASSERT_TRUE(peer.Start(offered ? std::vector<std::string>{"--starttls"} : std::vector<std::string>{}));
    MailMessage m;
    Configure(m, peer.port());
    ASSERT_EQ(m.SetTo(u"ops@x.test"), S_OK);
    ASSERT_EQ(m.SetTextBody(u"Gr\u00FC\u00DFe"), S_OK);
    std::u16string description;
    ASSERT_EQ(m.Send(&description), S_OK) << Describe(description);
    const auto messages = peer.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].session.find(offered ? "tls yes" : "tls no"), std::string::npos) << messages[0].session;
    EXPECT_EQ(messages[0].body,
              "Gr\xC3\xBC\xC3\x9F"
              "e\r\n");
    // The path of the server address names this machine in EHLO.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_NE(messages[0].session.find("ehlo " + std::string(host) + "\n"), std::string::npos) << messages[0].session;
  }
}

// A certificate authority of the test's own and a server certificate it signed for 127.0.0.1,
// made with openssl in a temporary directory.
class TestCa {
 public:
  TestCa() {
    char pattern[] = "/tmp/mail_ca.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    const std::string d = dir_.string();
    const std::string script =
        "set -e; cd " + d +
        "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj /CN=mail-test-ca"
        "; openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr"
        " -subj /CN=127.0.0.1"
        "; printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf"
        "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile ext.cnf) >/dev/null 2>&1";
    ok_ = std::system(("(" + script).c_str()) == 0;
  }
  ~TestCa() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  bool ok() const { return ok_; }
  std::string File(const char* name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
  bool ok_ = false;
};

bool Logged(const std::vector<std::string>& commands, std::string_view verb) {
  return std::any_of(commands.begin(), commands.end(),
                     [&](const std::string& line) { return line.find(" " + std::string(verb)) != std::string::npos; });
}

// Once STARTTLS is offered, nothing goes out in clear; "required" asks for a verified
// certificate; "off" never upgrades. Every send logs on, so a credential sent in clear would
// show as an AUTH with tls=no in the peer's log.
TEST(Mail, TlsPolicies) {
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << "openssl could not make the test certificates";
  const std::vector<std::string> signedByCa = {"--cert", ca.File("server.pem"), "--key", ca.File("server.key")};
  struct Case {
    const char* name;
    std::vector<std::string> peerOptions;
    const char16_t* policy;  // nullptr: the field is not set
    std::string caFile;
    HRESULT expected;
    std::string description;  // a part of it, on failure
    bool tls;                 // on success: whether the message went over TLS
  } cases[] = {
      {"opportunistic, offered and refused", {"--refuse-starttls"}, nullptr, "", MAIL_E_TLS, "454 4.7.0", false},
      {"opportunistic by name, refused", {"--refuse-starttls"}, u" Opportunistic ", "", MAIL_E_TLS, "454", false},
      {"opportunistic, upgrade fails", {"--break-starttls"}, nullptr, "", MAIL_E_TLS, "", false},
      {"opportunistic, not offered", {}, nullptr, "", S_OK, "", false},
      {"opportunistic, any certificate", {"--starttls"}, u"opportunistic", "", S_OK, "", true},
      {"required, not offered", {}, u"required", "", MAIL_E_TLS, "does not offer STARTTLS", false},
      {"required, refused", {"--refuse-starttls"}, u"REQUIRED", "", MAIL_E_TLS, "454", false},
      {"required, certificate of no known authority", {"--starttls"}, u"required", "", MAIL_E_TLS, "", false},
      {"required, the test authority's certificate", signedByCa, u"required", ca.File("ca.pem"), S_OK, "", true},
      {"required, another authority than the CA file",
       {"--starttls"},
       u"required",
       ca.File("ca.pem"),
       MAIL_E_TLS,
       "",
       false},
      {"required, CA file missing", signedByCa, u"required", ca.File("none.pem"), MAIL_E_TLS, "", false},
      {"off, offered", {"--starttls"}, u"off", "", S_OK, "", false},
  };
  for (const auto& c : cases) {
    SmtpPeer peer;
    std::vector<std::string> options = c.peerOptions;
    options.push_back("--auth=alerts:s3cret-pass");
    ASSERT_TRUE(peer.Start(options)) << c.name;
    MailMessage m;
    Configure(m, peer.port(), true, u"alerts", u"s3cret-pass");
    if (c.policy != nullptr) {
      ASSERT_EQ(m.SetField(MailFieldName(kMailTlsPolicy), c.policy), S_OK);
    }
    if (!c.caFile.empty()) {
      ASSERT_EQ(m.SetField(MailFieldName(kMailTlsCaFile), ToUtf16(c.caFile)), S_OK);
    }
    ASSERT_EQ(m.Update(), S_OK);
    ASSERT_EQ(m.SetTo(u"ops@x.test"), S_OK);
    std::u16string description;
    EXPECT_EQ(m.Send(&description), c.expected) << c.name << ": " << Describe(description);
    const auto commands = peer.Commands();
    const auto messages = peer.Messages();
    if (c.tls) {
      EXPECT_FALSE(Logged(commands, "AUTH tls=no")) << c.name << ": logged on in clear";
    }
    if (c.expected == S_OK) {
      ASSERT_EQ(messages.size(), 1u) << c.name;
      EXPECT_NE(messages[0].session.find(c.tls ? "tls yes" : "tls no"), std::string::npos) << c.name;
      EXPECT_EQ(Logged(commands, "STARTTLS"), c.tls) << c.name;
    } else {
      EXPECT_NE(Describe(description).find(c.description), std::string::npos)
          << c.name << ": " << Describe(description);
      EXPECT_FALSE(description.empty()) << c.name;
      EXPECT_FALSE(Logged(commands, "AUTH")) << c.name << ": logged on";
      EXPECT_FALSE(Logged(commands, "MAIL")) << c.name << ": mail sent";
      EXPECT_TRUE(messages.empty()) << c.name;
    }
  }
}

// International addresses: domains go out in their ASCII form everywhere; a local part that is
// not ASCII goes out as it is with SMTPUTF8 when the server offers it, and otherwise the send
// fails, naming the address, before any MAIL command.
TEST(Mail, InternationalAddresses) {
  SmtpPeer plain, utf8;
  ASSERT_TRUE(plain.Start({}));
  ASSERT_TRUE(utf8.Start({"--smtputf8"}));
  struct Case {
    const char* name;
    SmtpPeer* peer;
    const char16_t *from, *to;
    HRESULT expected;
    std::string sender;                // envelope, on success
    std::set<std::string> recipients;  // envelope, on success
    std::string smtpUtf8;              // on success: "yes" or "no"; on failure: a part of the description
  } cases[] = {
      {"international domain",
       &plain,
       u"alerts@storage.test",
       u"Ops <ops@b\u00FCcher.example>",
       S_OK,
       "alerts@storage.test",
       {"ops@xn--bcher-kva.example"},
       "no"},
      {"international sender domain, mixed case",
       &plain,
       u"alerts@M\u00DCNCHEN.example",
       u"ops@x.test",
       S_OK,
       "alerts@xn--mnchen-3ya.example",
       {"ops@x.test"},
       "no"},
      {"international domain, server with SMTPUTF8",
       &utf8,
       u"alerts@storage.test",
       u"ops@b\u00FCcher.example",
       S_OK,
       "alerts@storage.test",
       {"ops@xn--bcher-kva.example"},
       "no"},
      {"international local part, server with SMTPUTF8",
       &utf8,
       u"alerts@storage.test",
       u"j\u00FCrgen@b\u00FCcher.example, ops@x.test",
       S_OK,
       "alerts@storage.test",
       {"j\xC3\xBCrgen@xn--bcher-kva.example", "ops@x.test"},
       "yes"},
      {"international sender local part, server with SMTPUTF8",
       &utf8,
       u"\u00E9quipe@storage.test",
       u"ops@x.test",
       S_OK,
       "\xC3\xA9quipe@storage.test",
       {"ops@x.test"},
       "yes"},
      {"international local part, server without SMTPUTF8",
       &plain,
       u"alerts@storage.test",
       u"ops@x.test; j\u00FCrgen@x.test",
       MAIL_E_ADDRESS,
       "",
       {},
       "j\xC3\xBCrgen@x.test has a local part that is not ASCII, which needs SMTPUTF8"},
      {"domain with no ASCII form",
       &plain,
       u"alerts@storage.test",
       u"ops@snow\u2603.example",
       MAIL_E_ADDRESS,
       "",
       {},
       "cannot be converted to its ASCII form"},
  };
  for (const auto& c : cases) {
    const std::size_t before = c.peer->Messages().size();
    MailMessage m;
    Configure(m, c.peer->port());
    ASSERT_EQ(m.SetFrom(c.from), S_OK);
    ASSERT_EQ(m.SetTo(c.to), S_OK);
    ASSERT_EQ(m.SetSubject(ToUtf16(c.name)), S_OK);
    std::u16string description;
    EXPECT_EQ(m.Send(&description), c.expected) << c.name << ": " << Describe(description);
    const auto messages = c.peer->Messages();
    if (c.expected != S_OK) {
      EXPECT_NE(Describe(description).find(c.smtpUtf8), std::string::npos) << c.name << ": " << Describe(description);
      EXPECT_EQ(messages.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(messages.size(), before + 1) << c.name;
    const Received& got = messages.back();
    EXPECT_EQ(got.envelope.front(), "MAIL " + c.sender) << c.name;
    EXPECT_EQ(got.Recipients(), c.recipients) << c.name;
    EXPECT_NE(got.session.find("smtputf8 " + c.smtpUtf8), std::string::npos) << c.name << ": " << got.session;
    // The headers carry the addresses as the envelope does.
    for (const auto& r : c.recipients) EXPECT_NE(got.raw.find(r), std::string::npos) << c.name << ": " << r;
    EXPECT_NE(got.raw.find(c.sender), std::string::npos) << c.name;
  }
  // The refused send connected and ended before its MAIL command.
  const auto commands = plain.Commands();
  EXPECT_EQ(static_cast<std::size_t>(
                std::count_if(commands.begin(), commands.end(),
                              [](const std::string& l) { return l.find(" MAIL ") != std::string::npos; })),
            plain.Messages().size());
}

// Sends made one after another from new messages, as the alert server makes them, to one
// server that knows two accounts: a connection kept from an earlier send must never carry a
// send for another account or for none, whether the server would accept that send or not.
TEST(Mail, KeptConnectionsServeOnlyTheAccountTheyLoggedOnAs) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Start({"--auth=alerts:right", "--auth=robot:other"}));
  struct Step {
    const char* name;
    bool authenticate;
    std::u16string user, password;
    HRESULT expected;
    std::string outcome;  // accepted: the login the server saw; refused: the reply code
  } steps[] = {
      {"first account", true, u"alerts", u"right", S_OK, "alerts"},
      {"second account", true, u"robot", u"other", S_OK, "robot"},
      {"first account again", true, u"alerts", u"right", S_OK, "alerts"},
      {"first user, wrong password", true, u"alerts", u"wrong", MAIL_E_LOGON, "535"},
      {"first password, unknown user", true, u"nobody", u"right", MAIL_E_LOGON, "535"},
      {"second user with the first password", true, u"robot", u"right", MAIL_E_LOGON, "535"},
      {"no logon", false, u"", u"", MAIL_E_REFUSED, "530"},
      {"second account again", true, u"robot", u"other", S_OK, "robot"},
  };
  std::size_t accepted = 0;
  for (const auto& step : steps) {
    MailMessage m;
    Configure(m, peer.port(), step.authenticate, step.user, step.password);
    ASSERT_EQ(m.SetTo(u"ops@x.test"), S_OK);
    ASSERT_EQ(m.SetSubject(ToUtf16(step.name)), S_OK);
    std::u16string description;
    EXPECT_EQ(m.Send(&description), step.expected) << step.name << ": " << Describe(description);
    const auto messages = peer.Messages();
    if (step.expected != S_OK) {
      EXPECT_EQ(Describe(description).rfind(step.outcome, 0), 0u) << step.name << ": " << Describe(description);
      EXPECT_EQ(messages.size(), accepted) << step.name << " got through";
      continue;
    }
    ASSERT_EQ(messages.size(), ++accepted) << step.name;
    EXPECT_EQ(messages.back().subject, step.name);
    const std::string& session = messages.back().session;
    const std::size_t auth = session.find("auth ");
    ASSERT_NE(auth, std::string::npos) << session;
    const std::string authLine = session.substr(auth, session.find('\n', auth) - auth);
    EXPECT_EQ(authLine.substr(authLine.rfind(' ') + 1), step.outcome) << step.name << ": " << session;
  }
}

// The connections the peer saw ended by QUIT, by number.
std::set<int> Quitted(const std::vector<std::string>& commands) {
  std::set<int> out;
  for (const auto& line : commands)
    if (line.find(" QUIT ") != std::string::npos) out.insert(std::stoi(line));
  return out;
}

// A kept connection holds its account's credentials, so it goes (with QUIT) as soon as it can
// no longer serve: when a send for the same server and user comes with another password, or
// when the caller says its settings changed. Another account's connection stays. That libcurl's
// copies of the credentials are zeroed as the connection is freed cannot be seen from here
// without reading freed memory; what shows is that the connection, and so its copies, are gone.
TEST(Mail, KeptConnectionsOfAnAccountWhoseSettingsChangedAreDropped) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Start({"--auth=alerts:old", "--auth=alerts:new", "--auth=robot:other"}));
  struct Step {
    const char* name;
    std::u16string user, password;  // empty user: no send, the settings are said to have changed
    int connections;                // connections the peer has seen after the step
    std::set<int> quitted;          // those ended by QUIT
  } steps[] = {
      {"alerts", u"alerts", u"old", 1, {}},
      {"robot", u"robot", u"other", 2, {}},
      {"alerts again, on its kept connection", u"alerts", u"old", 2, {}},
      {"alerts with a new password", u"alerts", u"new", 3, {1}},
      {"robot again, on its kept connection", u"robot", u"other", 3, {1}},
      {"settings changed", u"", u"", 3, {1, 2, 3}},
      {"alerts after the change", u"alerts", u"new", 4, {1, 2, 3}},
  };
  for (const auto& step : steps) {
    if (step.user.empty()) {
      MailDropKeptConnections();
    } else {
      MailMessage m;
      Configure(m, peer.port(), true, step.user, step.password);
      ASSERT_EQ(m.SetTo(u"ops@x.test"), S_OK);
      std::u16string description;
      ASSERT_EQ(m.Send(&description), S_OK) << step.name << ": " << Describe(description);
    }
    // A connection is closed, QUIT answered, before the send or the drop returns.
    const auto commands = peer.Commands();
    int seen = 0;
    for (const auto& line : commands) seen = std::max(seen, std::stoi(line));
    EXPECT_EQ(seen, step.connections) << step.name;
    EXPECT_EQ(Quitted(commands), step.quitted) << step.name;
  }
}

// Several threads send at once, each alternating between two servers: every message reaches
// the server it was addressed to, once.
TEST(Mail, ConcurrentSendsReachTheirOwnServerOnce) {
  SmtpPeer peers[2];
  ASSERT_TRUE(peers[0].Start({}));
  ASSERT_TRUE(peers[1].Start({}));
  constexpr int kThreads = 4, kEach = 8;
  std::vector<std::string> expected[2];
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      expected[i % 2].push_back("thread " + std::to_string(t) + " message " + std::to_string(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&peers, t] {
      for (int i = 0; i < kEach; ++i) {
        MailMessage m;
        Configure(m, peers[i % 2].port());
        ASSERT_EQ(m.SetTo(u"ops@x.test"), S_OK);
        const std::string subject = "thread " + std::to_string(t) + " message " + std::to_string(i);
        ASSERT_EQ(m.SetSubject(ToUtf16(subject)), S_OK);
        std::u16string description;
        EXPECT_EQ(m.Send(&description), S_OK) << subject << ": " << Describe(description);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int p = 0; p < 2; ++p) {
    std::vector<std::string> got;
    for (const auto& message : peers[p].Messages()) got.push_back(message.subject);
    std::sort(got.begin(), got.end());
    std::sort(expected[p].begin(), expected[p].end());
    EXPECT_EQ(got, expected[p]) << "server " << p;
  }
}

// Three sends to one server, which ends the connection the first one left open in some way
// before the second comes: the second succeeds on a new connection, or fails as a send without
// a kept connection would; no message arrives twice and the third send works.
TEST(Mail, KeptConnectionsTheServerEndedNeitherFailNorRepeatASend) {
  enum class Peer { Runs, Restarted, StoppedUntilTheThird };
  struct Case {
    const char* name;
    std::vector<std::string> peerOptions;
    Peer before2;  // what happens to the peer between the first and the second send
    HRESULT second;
    std::string secondDescription;  // a part of it
    std::vector<std::string> arrived;
  } cases[] = {
      {"restarted", {}, Peer::Restarted, S_OK, "", {"1", "2", "3"}},
      {"restarted, STARTTLS", {"--starttls"}, Peer::Restarted, S_OK, "", {"1", "2", "3"}},
      // A reply is waiting on the kept connection, so it looks alive until it is used.
      {"said 421 and closed", {"--goodbye-after-message"}, Peer::Runs, S_OK, "", {"1", "2", "3"}},
      {"said 421 and closed, STARTTLS",
       {"--goodbye-after-message", "--starttls"},
       Peer::Runs,
       S_OK,
       "",
       {"1", "2", "3"}},
      {"gone", {}, Peer::StoppedUntilTheThird, MAIL_E_CONNECT, "Couldn't connect to server", {"1", "3"}},
      // The server has the message but the client cannot know: sending it again would be wrong.
      {"cut the connection after storing the message",
       {"--drop-after-storing", "2"},
       Peer::Runs,
       MAIL_E_TRANSPORT,
       "",
       {"1", "2", "3"}},
  };
  for (const auto& c : cases) {
    SmtpPeer peer;
    ASSERT_TRUE(peer.Start(c.peerOptions)) << c.name;
    MailMessage m;
    Configure(m, peer.port());
    ASSERT_EQ(m.SetTo(u"ops@x.test"), S_OK);
    for (int n = 1; n <= 3; ++n) {
      if (n == 2 && c.before2 == Peer::Restarted) {
        ASSERT_TRUE(peer.Restart()) << c.name;
      }
      if (n == 2 && c.before2 == Peer::StoppedUntilTheThird) peer.Stop();
      if (n == 3 && c.before2 == Peer::StoppedUntilTheThird) {
        ASSERT_TRUE(peer.Restart()) << c.name;
      }
      ASSERT_EQ(m.SetSubject(ToUtf16(std::to_string(n))), S_OK);
      std::u16string description;
      const HRESULT hr = m.Send(&description);
      EXPECT_EQ(hr, n == 2 ? c.second : S_OK) << c.name << ", send " << n << ": " << Describe(description);
      if (n == 2) {
        EXPECT_NE(Describe(description).find(c.secondDescription), std::string::npos)
            << c.name << ": " << Describe(description);
      }
    }
    std::vector<std::string> subjects;
    for (const auto& message : peer.Messages()) subjects.push_back(message.subject);
    EXPECT_EQ(subjects, c.arrived) << c.name;
  }
}

TEST(Mail, UnreachableOrSilentServersFailWithTheTransportsReason) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  SmtpPeer silent;
  ASSERT_TRUE(silent.Start({"--silent"}));
  SmtpPeer dropping;
  ASSERT_TRUE(dropping.Start({"--drop-at-data"}));
  struct Case {
    const char* name;
    int port;
    bool authenticate;  // with a password that must not show in the description
    HRESULT expected;
    std::vector<std::string> anyOf;  // the description holds one of these
  } cases[] = {
      {"connection refused",
       refusing.port(),
       true,
       MAIL_E_CONNECT,
       {"Couldn't connect to server", "Connection refused"}},
      {"server never answers", silent.port(), true, MAIL_E_TIMEOUT, {"timed out", "timeout"}},
      {"connection cut during the message", dropping.port(), false, MAIL_E_TRANSPORT, {""}},
  };
  for (const auto& c : cases) {
    MailMessage m;
    Configure(m, c.port, c.authenticate, u"alerts", u"s3cret-pass");
    ASSERT_EQ(m.SetField(MailFieldName(kMailConnectionTimeout), 1), S_OK);
    ASSERT_EQ(m.Update(), S_OK);
    ASSERT_EQ(m.SetTo(u"ops@x.test"), S_OK);
    std::u16string description;
    EXPECT_EQ(m.Send(&description), c.expected) << c.name << ": " << Describe(description);
    const std::string text = Describe(description);
    EXPECT_FALSE(text.empty()) << c.name;
    EXPECT_TRUE(std::any_of(c.anyOf.begin(), c.anyOf.end(),
                            [&](const std::string& s) { return text.find(s) != std::string::npos; }))
        << c.name << ": " << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(dropping.Messages().empty());
}

TEST(Mail, MessagesThatCannotBeSentAreRefusedBeforeConnecting) {
  // Every case points at a refusing port: a connection attempt would show as MAIL_E_CONNECT.
  RefusingPort refusing;
  using F = std::pair<std::u16string_view, MailFieldValue>;
  struct Case {
    const char* name;
    std::vector<F> fields;
    const char16_t *to, *from;
    HRESULT expected;
  } cases[] = {
      {"no recipients", {}, u" ;\t", u"a@x.test", MAIL_E_NORECIPIENTS},
      {"no sender", {}, u"b@x.test", u"", MAIL_E_NOSENDER},
      {"no server", {{kMailSmtpServer, u"  "}}, u"b@x.test", u"a@x.test", MAIL_E_CONFIGURATION},
      {"server name with a path", {{kMailSmtpServer, u"mx.test/x"}}, u"b@x.test", u"a@x.test", MAIL_E_CONFIGURATION},
      {"server name with user info", {{kMailSmtpServer, u"u@mx.test"}}, u"b@x.test", u"a@x.test", MAIL_E_CONFIGURATION},
      {"port out of range", {{kMailSmtpServerPort, 70000}}, u"b@x.test", u"a@x.test", MAIL_E_CONFIGURATION},
      {"port not a number", {{kMailSmtpServerPort, u"smtp"}}, u"b@x.test", u"a@x.test", MAIL_E_CONFIGURATION},
      {"pickup directory", {{kMailSendUsing, 1}}, u"b@x.test", u"a@x.test", MAIL_E_CONFIGURATION},
      {"unknown TLS policy", {{kMailTlsPolicy, u"strict"}}, u"b@x.test", u"a@x.test", MAIL_E_CONFIGURATION},
  };
  for (const auto& c : cases) {
    MailMessage m;
    Configure(m, refusing.port());
    for (const auto& [name, value] : c.fields) ASSERT_EQ(m.SetField(MailFieldName(name), value), S_OK);
    ASSERT_EQ(m.Update(), S_OK);
    ASSERT_EQ(m.SetTo(c.to), S_OK);
    ASSERT_EQ(m.SetFrom(c.from), S_OK);
    std::u16string description;
    EXPECT_EQ(m.Send(&description), c.expected) << c.name << ": " << Describe(description);
    EXPECT_FALSE(description.empty()) << c.name;
  }
}

TEST(Mail, FieldsTakeEffectOnUpdateOnly) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Start({}));
  MailMessage m;
  ASSERT_EQ(m.SetTo(u"ops@x.test"), S_OK);
  ASSERT_EQ(m.SetFrom(u"a@x.test"), S_OK);
  // Names compare ignoring case; numbers may come as text.
  ASSERT_EQ(m.SetField(u"HTTP://schemas.microsoft.com/cdo/configuration/SMTPSERVER", u"127.0.0.1"), S_OK);
  ASSERT_EQ(m.SetField(MailFieldName(kMailSmtpServerPort), std::u16string(u" ") + ToUtf16(std::to_string(peer.port()))),
            S_OK);
  ASSERT_EQ(m.SetField(u"", 1), E_INVALIDARG);

  MailFieldValue value;
  ASSERT_EQ(m.GetField(MailFieldName(kMailSmtpServer), &value), S_OK);
  EXPECT_EQ(value, MailFieldValue(u"127.0.0.1"));
  ASSERT_EQ(m.GetField(MailFieldName(kMailSendPassword), &value), S_OK);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(value));
  EXPECT_EQ(m.GetField(MailFieldName(kMailSmtpServer), nullptr), E_POINTER);

  std::u16string description;
  EXPECT_EQ(m.Send(&description), MAIL_E_CONFIGURATION) << "fields not stored yet";
  ASSERT_EQ(m.Update(), S_OK);
  EXPECT_EQ(m.Send(&description), S_OK) << Describe(description);
  EXPECT_TRUE(description.empty());
  EXPECT_EQ(peer.Messages().size(), 1u);

  // A change that is not stored leaves the stored configuration in force.
  ASSERT_EQ(m.SetField(MailFieldName(kMailSmtpServerPort), 1), S_OK);
  EXPECT_EQ(m.Send(&description), S_OK) << Describe(description);
  EXPECT_EQ(peer.Messages().size(), 2u);
}

// ---- The outbox ----

// A platform root of its own for a test of the outbox, removed at the end.
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mail-outbox-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("PLAT_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("PLAT_ROOT");
    unsetenv("PLAT_TIMER_SCALE");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Sends (or keeps) one alert mail to `to` through a server at `port` with a logon.
  HRESULT SendOrKeep(int port, const std::u16string& to, const std::u16string& subject, MailKept* kept,
                     DWORD retryHours = 24, std::u16string* description = nullptr, MailOutboxHold* hold = nullptr) {
    MailMessage m;
    Configure(m, port, true, u"robot", u"s3cret-pass");
    m.SetTo(to);
    m.SetSubject(subject);
    m.SetTextBody(u"Disk 3 of pool A failed.");
    std::u16string text;
    const HRESULT hr = m.SendOrKeep(u"product-1", retryHours, &text, kept, nullptr, hold);
    if (description) *description = text;
    return hr;
  }

  // Makes every waiting message due and runs one pass (Pass).
  std::vector<std::string> RetryNow(int port, HRESULT configured = S_OK) {
    std::vector<MailOutboxEntry> entries;
    EXPECT_EQ(MailOutboxList(&entries), ERROR_SUCCESS);
    for (const auto& e : entries) EXPECT_EQ(MailOutboxMakeDue(e.id), ERROR_SUCCESS);
    return Pass(port, configured);
  }

  // Runs one pass with the settings of `port`; the outcomes, one "subject outcome" a line.
  static std::vector<std::string> Pass(int port, HRESULT configured = S_OK) {
    std::vector<std::string> outcomes;
    MailOutboxPass(
        [&](std::u16string_view owner, MailMessage* m) {
          EXPECT_EQ(owner, u"product-1");
          if (FAILED(configured)) return configured;
          Configure(*m, port, true, u"robot", u"s3cret-pass");
          return S_OK;
        },
        [&](const MailOutboxEntry& e, MailOutboxOutcome outcome, const std::u16string&) {
          const char* words[] = {"delivered", "given up", "waiting"};
          outcomes.push_back(ToUtf8(e.subject) + " " + words[static_cast<int>(outcome)]);
        });
    return outcomes;
  }

  static std::vector<MailOutboxEntry> Waiting() {
    std::vector<MailOutboxEntry> entries;
    EXPECT_EQ(MailOutboxList(&entries), ERROR_SUCCESS);
    return entries;
  }

  std::string root_;
};

// A server that is stopped and started again, and one that answers 451 before it accepts: the
// message waits, in one file without the password, until an attempt gets through.
TEST_F(OutboxTest, AFailureThatMayPassIsKeptAndDeliveredLater) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    bool stopped;  // the server is away at first
    HRESULT first;
  } cases[] = {
      {"server stopped, then started", {"--auth", "robot:s3cret-pass"}, true, MAIL_E_CONNECT},
      {"451, then 250", {"--auth", "robot:s3cret-pass", "--refuse-data", "451:1"}, false, MAIL_E_REFUSED},
  };
  for (const auto& c : cases) {
    SmtpPeer peer;
    ASSERT_TRUE(peer.Start(c.options)) << c.name;
    if (c.stopped) peer.Stop();
    MailKept kept = MailKept::kNo;
    EXPECT_EQ(SendOrKeep(peer.port(), u"ops@x.test", u"Disk failed", &kept), c.first) << c.name;
    EXPECT_EQ(kept, MailKept::kKept) << c.name;
    auto waiting = Waiting();
    ASSERT_EQ(waiting.size(), 1u) << c.name;
    EXPECT_EQ(waiting[0].attempts, 1) << c.name;
    EXPECT_EQ(waiting[0].subject, u"Disk failed") << c.name;

    struct stat dir {
    }, file{};
    ASSERT_EQ(stat(MailOutboxDirectory().c_str(), &dir), 0);
    ASSERT_EQ(stat((MailOutboxDirectory() + "/" + waiting[0].id).c_str(), &file), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0700u) << c.name;
    EXPECT_EQ(file.st_mode & 07777, 0600u) << c.name;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(MailOutboxDirectory())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{waiting[0].id}) << c.name << ": one copy, nothing half written";
    const std::string stored = ReadFile(MailOutboxDirectory() + "/" + waiting[0].id);
    EXPECT_NE(stored.find("Disk 3 of pool A failed."), std::string::npos) << c.name;
    EXPECT_EQ(stored.find("s3cret"), std::string::npos) << c.name << ": the password is in the outbox";

    if (c.stopped) {
      EXPECT_EQ(RetryNow(peer.port()), std::vector<std::string>{"Disk failed waiting"}) << c.name;
      ASSERT_EQ(Waiting().size(), 1u);
      EXPECT_EQ(Waiting()[0].attempts, 2) << c.name;
      ASSERT_TRUE(peer.Restart()) << c.name;
    }
    EXPECT_EQ(RetryNow(peer.port()), std::vector<std::string>{"Disk failed delivered"}) << c.name;
    EXPECT_TRUE(Waiting().empty()) << c.name;
    const auto messages = peer.Messages();
    ASSERT_EQ(messages.size(), 1u) << c.name;
    EXPECT_EQ(messages[0].subject, "Disk failed") << c.name;
    EXPECT_EQ(messages[0].Recipients(), std::set<std::string>{"ops@x.test"}) << c.name;
    EXPECT_NE(messages[0].session.find("auth PLAIN robot"), std::string::npos) << c.name << messages[0].session;
  }
}

// A refusal for good is not retried; with no retry hours nothing is ever kept.
TEST_F(OutboxTest, PermanentFailuresAndNoRetryHoursKeepNothing) {
  RefusingPort refusing;
  const struct {
    const char* name;
    std::vector<std::string> options;  // empty: no server at all
    DWORD retryHours;
    HRESULT result;
  } cases[] = {
      {"550 for the message", {"--auth", "robot:s3cret-pass", "--refuse-data", "550"}, 24, MAIL_E_REFUSED},
      {"logon refused", {"--refuse-auth"}, 24, MAIL_E_LOGON},
      {"no server, RetryHours 0", {}, 0, MAIL_E_CONNECT},
  };
  for (const auto& c : cases) {
    SmtpPeer peer;
    if (!c.options.empty()) ASSERT_TRUE(peer.Start(c.options)) << c.name;
    const int port = c.options.empty() ? refusing.port() : peer.port();
    MailKept kept = MailKept::kKept;
    std::u16string description;
    EXPECT_EQ(SendOrKeep(port, u"ops@x.test", u"Disk failed", &kept, c.retryHours, &description), c.result) << c.name;
    EXPECT_EQ(kept, MailKept::kNo) << c.name;
    EXPECT_TRUE(Waiting().empty()) << c.name;
    EXPECT_FALSE(MailFailureMayPass(c.result, description) && c.retryHours != 0) << c.name;
  }
  EXPECT_FALSE(fs::exists(MailOutboxDirectory())) << "the outbox was made though nothing was kept";
}

// While a message to a recipient set waits, later mail to the same set waits behind it, untried;
// mail to others goes at once. The retries deliver in the order the messages were made.
TEST_F(OutboxTest, MailToOneRecipientSetKeepsItsOrder) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Start({"--auth", "robot:s3cret-pass"}));
  peer.Stop();
  MailKept kept;
  EXPECT_EQ(SendOrKeep(peer.port(), u"ops@x.test; boss@x.test", u"first", &kept), MAIL_E_CONNECT);
  ASSERT_TRUE(peer.Restart());
  EXPECT_EQ(SendOrKeep(peer.port(), u"boss@x.test, ops@x.test", u"second", &kept), MAIL_E_WAITING);
  EXPECT_EQ(kept, MailKept::kKept);
  EXPECT_TRUE(peer.Commands().empty()) << "the message behind was tried";
  EXPECT_EQ(SendOrKeep(peer.port(), u"other@x.test", u"elsewhere", &kept), S_OK);
  EXPECT_EQ(RetryNow(peer.port()), (std::vector<std::string>{"first delivered", "second delivered"}));
  std::vector<std::string> subjects;
  for (const auto& m : peer.Messages()) subjects.push_back(m.subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"elsewhere", "first", "second"}));
}

// A retry is configured anew: settings that cannot be read at the moment (a cluster away) fail
// that attempt only, and settings changed since the first attempt (another server) are used.
TEST_F(OutboxTest, EachRetryUsesTheSettingsOfTheMoment) {
  RefusingPort refusing;
  SmtpPeer peer;
  ASSERT_TRUE(peer.Start({"--auth", "robot:s3cret-pass"}));
  MailKept kept;
  ASSERT_EQ(SendOrKeep(refusing.port(), u"ops@x.test", u"moved", &kept), MAIL_E_CONNECT);
  EXPECT_EQ(RetryNow(peer.port(), E_FAIL), std::vector<std::string>{"moved waiting"});
  ASSERT_EQ(Waiting().size(), 1u);
  EXPECT_EQ(Waiting()[0].lastError, u"The mail settings for a retry could not be read (0x80004005).");
  EXPECT_EQ(RetryNow(peer.port()), std::vector<std::string>{"moved delivered"});
  EXPECT_EQ(peer.Messages().size(), 1u);
}

// A message still failing at its bound is given up and leaves the outbox. PLAT_TIMER_SCALE
// makes an hour a millisecond.
TEST_F(OutboxTest, AMessageFailingAtItsBoundIsGivenUp) {
  RefusingPort refusing;
  setenv("PLAT_TIMER_SCALE", "3600000", 1);
  MailKept kept;
  ASSERT_EQ(SendOrKeep(refusing.port(), u"ops@x.test", u"late", &kept, 1), MAIL_E_CONNECT);
  ASSERT_EQ(kept, MailKept::kKept);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the bound of 1 ms
  EXPECT_EQ(RetryNow(refusing.port()), std::vector<std::string>{"late given up"});
  EXPECT_TRUE(Waiting().empty());
}

// A child process that runs `keep` with a hold of its own and then waits, holding, until it is
// killed (or its parent ends). Its pid once `keep` succeeded; -1 (and no child) otherwise.
pid_t HoldingChild(const std::function<bool(MailOutboxHold*)>& keep) {
  int done[2];
  if (pipe2(done, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    MailOutboxHold hold;
    const char ok = keep(&hold) ? '1' : '0';
    if (write(done[1], &ok, 1) != 1 || ok != '1') _exit(1);
    for (;;) pause();
  }
  close(done[1]);
  char ok = 0;
  pollfd ready{done[0], POLLIN, 0};
  const bool kept = pid > 0 && poll(&ready, 1, 60000) == 1 && read(done[0], &ok, 1) == 1 && ok == '1';
  close(done[0]);
  if (!kept && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return kept ? pid : -1;
}

// A message its keeper still holds (to report the first attempt) is passed by however due; a
// pass tries it once the keeper lets it go, and also once the keeper is killed while holding.
TEST_F(OutboxTest, AHeldMessageIsTriedOnlyOnceItsKeeperLetsGo) {
  setenv("PLAT_TIMER_SCALE", "3600000", 1);  // due a millisecond after it is kept
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the keeper killed" : "released by the keeper");
    SmtpPeer peer;
    ASSERT_TRUE(peer.Start({"--auth", "robot:s3cret-pass"}));
    peer.Stop();
    auto keep = [&](MailOutboxHold* hold) {
      MailKept kept = MailKept::kNo;
      return SendOrKeep(peer.port(), u"ops@x.test", u"held", &kept, 24, nullptr, hold) == MAIL_E_CONNECT &&
             kept == MailKept::kKept;
    };
    MailOutboxHold hold;
    const pid_t keeper = killed ? HoldingChild(keep) : 0;
    ASSERT_TRUE(killed ? keeper > 0 : keep(&hold)) << "the message was not kept";
    ASSERT_TRUE(peer.Restart());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past its first interval
    EXPECT_EQ(Pass(peer.port()), std::vector<std::string>{}) << "a held message was tried";
    ASSERT_EQ(Waiting().size(), 1u);
    // A drop or a "make due" waits for the hold a bounded time (here the least, 2 s), then
    // says so, and the message stays.
    EXPECT_EQ(killed ? MailOutboxMakeDue(Waiting()[0].id) : MailOutboxDrop(Waiting()[0].id), ERROR_BUSY);
    if (killed) {
      kill(keeper, SIGKILL);
      waitpid(keeper, nullptr, 0);
    } else {
      hold.Release();
    }
    EXPECT_EQ(Pass(peer.port()), std::vector<std::string>{"held delivered"});
    EXPECT_TRUE(Waiting().empty());
  }
}

// The temporary file of a writer that died mid-write goes once it is an hour old; one a
// writer may still be writing stays, and so does anything not of that exact form, kept
// messages included however old.
TEST_F(OutboxTest, LeftoversOfDeadWritersAreRemoved) {
  RefusingPort refusing;
  MailKept kept;
  ASSERT_EQ(SendOrKeep(refusing.port(), u"ops@x.test", u"kept", &kept), MAIL_E_CONNECT);
  const std::string id = Waiting().at(0).id, dir = MailOutboxDirectory() + "/";
  const std::string other = "0000000000000001-0000000a-0000000b";
  const struct {
    std::string name;
    int ageMinutes;
    bool removed;
  } cases[] = {
      {"." + other + ".tmp", 120, true},
      {"." + id + ".tmp", 120, true},  // beside its message
      {".0000000000000002-0000000a-0000000b.tmp", 0, false},
      {".0000000000000003-0000000a-0000000b.tmp~", 120, false},
      {".0000000000000003-0000000a-0000000b.TMP", 120, false},
      {"0000000000000003-0000000a-0000000b.tmp", 120, false},
      {".0000000000000003-0000000A-0000000b.tmp", 120, false},
      {".0000000000000003-0000000a-0000000b.tmp.tmp", 120, false},
      {".tmp", 120, false},
      {id, 120, false},
  };
  for (const auto& c : cases) {
    if (c.name != id) std::ofstream(dir + c.name) << "plat-mail-outbox 1\nowner";
    fs::last_write_time(dir + c.name, fs::file_time_type::clock::now() - std::chrono::minutes(c.ageMinutes));
  }
  const std::string directory = ".0000000000000004-0000000a-0000000b.tmp";  // not a file
  ASSERT_TRUE(fs::create_directory(dir + directory));
  fs::last_write_time(dir + directory, fs::file_time_type::clock::now() - std::chrono::hours(2));

  MailOutboxRemoveLeftovers();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir + c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(dir + directory));
  EXPECT_EQ(Waiting().size(), 1u);
}

// Ids come from the command line: only the outbox's own form is taken, never a path.
TEST_F(OutboxTest, OnlyWellFormedIdsNameAMessage) {
  RefusingPort refusing;
  MailKept kept;
  ASSERT_EQ(SendOrKeep(refusing.port(), u"ops@x.test", u"kept", &kept), MAIL_E_CONNECT);
  const std::string id = Waiting().at(0).id;
  const std::string outside = root_ + "/victim";
  std::ofstream(outside) << "keep me";
  const struct {
    std::string id;
    LONG drop;
  } cases[] = {
      {"../victim", ERROR_INVALID_NAME},
      {"../../" + root_.substr(1) + "/victim", ERROR_INVALID_NAME},
      {id + "/", ERROR_INVALID_NAME},
      {"0000000000000000-00000000-0000000g", ERROR_INVALID_NAME},
      {"0000000000000000-00000000-00000000", ERROR_FILE_NOT_FOUND},
      {id, ERROR_SUCCESS},
      {id, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MailOutboxValidId(c.id), c.drop != ERROR_INVALID_NAME) << c.id;
    EXPECT_EQ(MailOutboxDrop(c.id), c.drop) << c.id;
    EXPECT_EQ(MailOutboxMakeDue(c.id), c.drop == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : c.drop) << c.id;
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(Waiting().empty());
}

}  // namespace
