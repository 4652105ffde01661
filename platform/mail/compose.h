// The mail component's message text: address lists and the RFC 5322 message it sends.
// Internal to the mail room. Functions are pure apart from the clock, the host name and
// random numbers; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mail {

struct Mailbox {
  std::string display;  // the display name as written, UTF-8; empty for a bare address
  std::string address;  // the address for the envelope
};

// Splits an address list at ";" and "," outside quotes and angle brackets; in an entry
// without angle brackets every blank-separated word is an address. Control characters count
// as blanks, so no line break reaches a header line or an SMTP command. Empty entries vanish.
std::vector<Mailbox> ParseAddressList(std::u16string_view list);

// The whole message, every line ending in CR LF: Date, Message-ID, From, To and Cc (each
// only when not empty), Subject (encoded words unless plain ASCII), the MIME headers for
// UTF-8 text, a blank line and the body (7bit when plain ASCII with lines SMTP can carry,
// quoted-printable otherwise). Line feeds, carriage returns and CR LF in the body all end a
// line; the body's own final line break is not doubled.
std::string ComposeMessage(const Mailbox& from, const std::vector<Mailbox>& to, const std::vector<Mailbox>& cc,
                           std::u16string_view subject, std::u16string_view body);

// Makes `address` fit for the envelope and the headers: a domain that is not ASCII becomes its
// ASCII form (IDNA 2008, non-transitional, after NFC); the local part stays as it is, and
// *needsSmtpUtf8 is set when it is not ASCII. Empty when done; otherwise why the address cannot
// be sent ("The domain of the address x@y cannot be converted to ASCII: ...").
std::string ToAsciiDomain(std::string* address, bool* needsSmtpUtf8);

// This machine's host name as EHLO and Message-ID use it; "localhost" when it has none or it
// holds characters a host name cannot.
std::string HostName();

}  // namespace mail
