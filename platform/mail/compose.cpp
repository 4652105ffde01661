/*
 * Builds the text of a plain-text mail message and turns typed address lists into mailboxes ready
 * for SMTP. ParseAddressList splits a list into Mailbox values. ToAsciiDomain rewrites a non-ASCII
 * domain through libidn2, which is loaded on first use, and flags a non-ASCII local part as
 * needing SMTPUTF8. ComposeMessage writes the Date, Message-ID, From, To, Cc and Subject headers
 * and then a UTF-8 body. Header text that is not plain ASCII becomes RFC 2047 encoded words, the
 * body is 7bit unless a line forces quoted-printable, and every line ends in CR LF.
 */
#include "platform/mail/compose.h"

#include "platform/core/base64.h"

#include <idn2.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/core/on_demand.h"
#include "platform/core/text.h"

namespace mail {
namespace {

// libidn2, loaded on the first domain that is not ASCII: every program links the mail
// component, and libidn2 with libunistring would otherwise be loaded at each start for what few
// mails need. Loaded once, by whichever thread asks first; never unloaded. `failure` says why
// the functions are missing.
struct Idn2 {
  decltype(&idn2_to_ascii_8z) toAscii = nullptr;
  decltype(&idn2_strerror) strerror = nullptr;
  decltype(&idn2_free) free = nullptr;
  std::string failure;
};

// The static local is initialised once even when several threads call at the same time, so the
// library is resolved a single time.
const Idn2& TheIdn2() {
  static const Idn2 loaded = [] {
    OnDemandLibrary library("libidn2.so.0", "addresses with domains that are not ASCII");
    Idn2 idn;
    library.Resolve("idn2_to_ascii_8z", &idn.toAscii);
    library.Resolve("idn2_strerror", &idn.strerror);
    library.Resolve("idn2_free", &idn.free);
    // If any one symbol is missing, every pointer is reset to null, so callers only need to test
    // `failure` and never a single pointer.
    if (!library.failure().empty()) {
      idn = Idn2{};
      idn.failure = library.failure();
    }
    return idn;
  }();
  return loaded;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Cuts spaces, tabs, CR and LF from both ends and keeps inner blanks; an all-blank input gives an
// empty string.
std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// One entry between separators: "Name <addr>" is one mailbox; otherwise every blank-separated
// word is an address of its own.
void AddEntry(std::string_view entry, std::vector<Mailbox>* out) {
  const std::size_t open = entry.find('<');
  // The search for '>' starts at '<', so a '>' that comes before the '<' does not count as the
  // closing bracket.
  const std::size_t close = entry.find('>', open == std::string_view::npos ? 0 : open);
  // An unclosed '<' fails this test and the entry is split into words instead.
  if (open != std::string_view::npos && close != std::string_view::npos) {
    Mailbox m{Trim(entry.substr(0, open)), {}};
    for (char c : entry.substr(open + 1, close - open - 1))
      if (!IsBlank(c)) m.address += c;
    if (!m.address.empty()) out->push_back(std::move(m));
    return;
  }
  std::size_t i = 0;
  while (i < entry.size()) {
    while (i < entry.size() && IsBlank(entry[i])) ++i;
    std::size_t j = i;
    while (j < entry.size() && !IsBlank(entry[j])) ++j;
    // Each word becomes a mailbox with an empty display name; for example "a@x b@y" gives two
    // mailboxes.
    if (j > i) out->push_back({"", std::string(entry.substr(i, j - i))});
    i = j;
  }
}

bool IsHostText(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

bool IsPlainHeaderText(std::string_view s) {
  // Text containing "=?" is encoded so that a reader cannot take it for an encoded word. The 900
  // limit keeps a plain header under the 998-character line limit.
  if (s.size() > 900 || s.find("=?") != std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

// RFC 2047 encoded words of at most 75 characters, split between UTF-8 sequences and
// joined by folding white space.
std::string EncodedWords(std::string_view utf8) {
  constexpr std::size_t kChunk = 45;  // 60 base64 characters + 12 of framing = 72
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    // Steps back while the next byte is a UTF-8 continuation byte (10xxxxxx), so no character is
    // split across two words. Because n stays at least 1, each pass makes progress even on
    // malformed input.
    std::size_t n = std::min(kChunk, utf8.size() - i);
    while (i + n < utf8.size() && n > 1 && (static_cast<unsigned char>(utf8[i + n]) & 0xC0) == 0x80) --n;
    // CR LF followed by a space is folding white space; a reader drops it between two encoded
    // words.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64Encode(utf8.substr(i, n)) + "?=";
    i += n;
  }
  return out;
}

std::string HeaderText(std::string_view utf8) {
  return IsPlainHeaderText(utf8) ? std::string(utf8) : EncodedWords(utf8);
}

bool IsQuoted(std::string_view s) { return s.size() >= 2 && s.front() == '"' && s.back() == '"'; }

// A display name as a header carries it: as written when it is plain ASCII (quoted when it
// holds characters that would end it early), as encoded words otherwise.
std::string FormatMailbox(const Mailbox& m) {
  if (m.display.empty()) return m.address;
  std::string display = m.display;
  if (!IsPlainHeaderText(display)) {
    // Encoded words may not appear inside quotes, so the quotes are removed before encoding.
    if (IsQuoted(display)) display = display.substr(1, display.size() - 2);
    display = EncodedWords(display);
  } else if (!IsQuoted(display) && display.find_first_of("()<>[]:;@\\,.\"") != std::string::npos) {
    std::string quoted = "\"";
    for (char c : display) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    display = quoted + "\"";
  }
  return display + " <" + m.address + ">";
}

// "Name: a, b, ..." folded before an address that would take the line past 78 characters.
std::string AddressHeader(std::string_view name, const std::vector<Mailbox>& list) {
  std::string out(name);
  out += ":";
  // Counts from the start of "Name:", so the first line includes the header name. For example,
  // "To:" starts the count at 3.
  std::size_t lineLength = out.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string item = FormatMailbox(list[i]) + (i + 1 < list.size() ? "," : "");
    // A line is never folded before the first item, so one long address can still go past 78.
    if (i > 0 && lineLength + 1 + item.size() > 78) {
      // The next item is written after a space, so the folded line starts with white space, as
      // continuation lines must.
      out += "\r\n";
      lineLength = 0;
    }
    out += " " + item;
    lineLength += 1 + item.size();
  }
  return out + "\r\n";
}

std::string DateHeader() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // tm_gmtoff is in seconds east of UTC, so it is converted to minutes. For example, -19800 s
  // gives -330 minutes, then magnitude 330, then "-0530".
  const long offset = t.tm_gmtoff / 60;
  const long magnitude = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "Date: %s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld\r\n", kDays[t.tm_wday], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, offset < 0 ? '-' : '+',
                magnitude / 60, magnitude % 60);
  return buf;
}

std::string MessageIdHeader(const std::string& fromAddress) {
  unsigned char random[12] = {};
  // If getrandom does not fill all 12 bytes, time and pid fill the first 8 and the last 4 stay
  // zero. The seconds placed before the id also help keep ids apart.
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    const auto fallback = static_cast<unsigned long long>(std::time(nullptr)) ^ (getpid() * 2654435761ull);
    std::memcpy(random, &fallback, sizeof fallback);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : random) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  const std::size_t at = fromAddress.rfind('@');
  std::string domain = at == std::string::npos ? "" : fromAddress.substr(at + 1);
  // If the sender's domain is missing or not plain host characters (such as a non-ASCII domain),
  // the local host name is used instead.
  if (!IsHostText(domain)) domain = HostName();
  return "Message-ID: <" + std::to_string(std::time(nullptr)) + "." + id + "@" + domain + ">\r\n";
}

// Line feeds, carriage returns and CR LF pairs all become CR LF.
std::vector<std::string> BodyLines(std::string_view body) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' || body[i] == '\n') {
      // A CR directly followed by LF counts as one line end. So "a\r\nb\rc\n" gives the lines a, b
      // and c.
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else {
      lines.back() += body[i];
    }
  }
  // An empty body still gives one empty line, which ComposeMessage writes as a single CR LF.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();  // the text's own last line end
  return lines;
}

bool NeedsEncoding(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    // A single line longer than 998 characters or holding a NUL or 8-bit byte switches the whole
    // body to quoted-printable.
    return line.size() > 998 || std::any_of(line.begin(), line.end(),
                                            [](char c) { return c == '\0' || static_cast<unsigned char>(c) >= 0x80; });
  });
}

// Quoted-printable, lines of at most 76 characters with soft breaks.
std::string QuotedPrintable(const std::string& line) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t lineLength = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    const bool last = i + 1 == line.size();
    std::string token;
    // A space or tab at the end of a line is encoded, for example as "=20", because transports may
    // strip trailing white space. '=' itself is always encoded as "=3D".
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
      token = static_cast<char>(c);
    } else {
      token = {'=', kHex[c >> 4], kHex[c & 15]};
    }
    // The limit is 75, which leaves room for the soft-break '=' within 76 characters. An escape
    // sequence is never split across the break.
    if (lineLength + token.size() > 75) {
      out += "=\r\n";
      lineLength = 0;
    }
    out += token;
    lineLength += token.size();
  }
  return out;
}

}  // namespace

// Splits at ";" and "," outside quotes and angle brackets. Control characters count as
// blanks, so that no line break can reach a header line or an SMTP command.
std::vector<Mailbox> ParseAddressList(std::u16string_view list) {
  std::string text = ToUtf8(list);
  // This runs before splitting, so a CR or LF inside a display name or address becomes a space.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  std::vector<Mailbox> out;
  bool quoted = false, angled = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // A ';' is added after the end so that the last entry is flushed. The `i == text.size()` test
    // flushes it even when a quote or '<' was never closed.
    const char c = i < text.size() ? text[i] : ';';
    if (c == '"' && !angled) quoted = !quoted;
    else if (c == '<' && !quoted) angled = true;
    else if (c == '>' && !quoted) angled = false;
    else if ((c == ';' || c == ',') && ((!quoted && !angled) || i == text.size())) {
      AddEntry(std::string_view(text).substr(start, i - start), &out);
      start = i + 1;
    }
  }
  return out;
}

// Returns an error message, or an empty string on success. `*needsSmtpUtf8` is only ever set to
// true, never cleared. `*address` is rewritten only when conversion succeeds. An address without
// '@' is checked only as a local part.
std::string ToAsciiDomain(std::string* address, bool* needsSmtpUtf8) {
  const auto notAscii = [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; };
  const std::size_t at = address->rfind('@');
  const std::string local = at == std::string::npos ? *address : address->substr(0, at);
  if (std::any_of(local.begin(), local.end(), notAscii)) *needsSmtpUtf8 = true;
  if (at == std::string::npos) return {};
  const std::string domain = address->substr(at + 1);
  if (std::none_of(domain.begin(), domain.end(), notAscii)) return {};
  const Idn2& idn = TheIdn2();
  if (!idn.failure.empty())
    return "The domain of the address " + *address + " cannot be converted to its ASCII form: " + idn.failure;
  char* ascii = nullptr;
  // NFC input normalises the domain first; nontransitional processing keeps characters such as ß
  // instead of mapping them.
  const int rc = idn.toAscii(domain.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    return "The domain of the address " + *address + " cannot be converted to its ASCII form: " + idn.strerror(rc);
  }
  *address = local + "@" + ascii;
  // The buffer comes from libidn2, so it is released with idn2_free after being copied into
  // `*address`.
  idn.free(ascii);
  return {};
}

std::string HostName() {
  char name[256] = {};
  // Passing one byte less than the buffer keeps the zeroed last byte, so a truncated name is still
  // terminated. A name that is not host text falls back to "localhost".
  if (gethostname(name, sizeof name - 1) != 0 || !IsHostText(name)) return "localhost";
  return name;
}

std::string ComposeMessage(const Mailbox& from, const std::vector<Mailbox>& to, const std::vector<Mailbox>& cc,
                           std::u16string_view subject, std::u16string_view body) {
  // The From header always holds the single `from` mailbox. To and Cc are left out when their
  // lists are empty.
  std::string out = DateHeader() + MessageIdHeader(from.address) + AddressHeader("From", {from});
  if (!to.empty()) out += AddressHeader("To", to);
  if (!cc.empty()) out += AddressHeader("Cc", cc);
  out += "Subject: " + HeaderText(ToUtf8(subject)) + "\r\n";
  out += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n";
  const std::vector<std::string> lines = BodyLines(ToUtf8(body));
  const bool encode = NeedsEncoding(lines);
  // The blank line after Content-Transfer-Encoding ends the headers, and each body line then gets
  // its own CR LF.
  out += encode ? "Content-Transfer-Encoding: quoted-printable\r\n\r\n" : "Content-Transfer-Encoding: 7bit\r\n\r\n";
  for (const auto& line : lines) out += (encode ? QuotedPrintable(line) : line) + "\r\n";
  return out;
}

}  // namespace mail
