#include "tools/notifyctl_commands.h"

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <thread>

#include "platform/cluster/cluster.h"
#include "platform/com/comptr.h"
#include "platform/com/hresults.h"
#include "platform/com/safearray.h"
#include "platform/com/type_view.h"
#include "platform/core/guid.h"
#include "platform/core/text.h"
#include "platform/mail/outbox.h"
#include "platform/registry/registry.h"
#include "platform/xml/xml.h"

namespace {

constexpr const char* kUsage =
    "usage: notifyctl [--product GUID] COMMAND ...\n"
    "  profiles                         every profile, one a line; the active one marked \"* \"\n"
    "  profile show NAME                the five recipient slots: SLOT on|off ADDRESS\n"
    "  profile set NAME [--slot N=ADDRESS[:on|:off] ...]\n"
    "                                   create or change a profile: slots 1 to 5, on unless\n"
    "                                   \":off\" ends it; \"N=\" empties a slot; unnamed slots keep\n"
    "                                   what they had\n"
    "  profile remove NAME\n"
    "  active [NAME | --none]           show or set the active profile; --none: no profile\n"
    "  smtp show                        the SMTP settings; the password masked\n"
    "  smtp set --server HOST --port N --from ADDRESS\n"
    "           [--auth --user NAME (--password-file FILE | --password-stdin) | --no-auth]\n"
    "                                   the password is the file's or input's first line;\n"
    "                                   without --auth or --no-auth the stored logon is kept\n"
    "           [--tls opportunistic|off | --tls required [--ca-file FILE]]\n"
    "                                   TLS: STARTTLS when offered (the default); required,\n"
    "                                   with a certificate that verifies against the system's\n"
    "                                   CAs, or only FILE's; or never. Without --tls it is kept\n"
    "  events [--profile NAME]          the events: No and name, selected ones marked \"* \";\n"
    "                                   without --profile, the active profile's selection\n"
    "  select --profile NAME [NO ...]   select exactly the events with these No texts\n"
    "  send --event N [--resource TEXT] report an event for the product, as the product does\n"
    "  invoke METHOD [ARG ...]          call a method by name; out values print as NAME=VALUE\n"
    "  outbox                           alert mails waiting for another attempt on this machine:\n"
    "                                   ID, age, attempts, subject and the last error\n"
    "  outbox retry [ID]                try one waiting mail, or every one, now\n"
    "  outbox drop ID|--all             discard one waiting mail, or every one\n"
    "  help                             this text\n"
    "--product names the product by its identifier, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX};\n"
    "without it the default product. Exit codes: 0 done, 1 failed, 2 usage error.\n";

constexpr std::size_t kMaxText = kTextField - 1;

// ---------------------------------------------------------------------------------------------
// Result codes in words.

struct KnownResult {
  HRESULT code;
  const char* name;
  const char* words;
};

constexpr KnownResult kKnownResults[] = {
    {kResultNoKey, "1010", "no such product or profile"},
    {kResultNoMoreProfiles, "0x80070103", "no profile at that position"},
    {E_FAIL, "E_FAIL", "no active profile"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY", "the server ran out of memory"},
    {E_POINTER, "E_POINTER",
     "the product's events file cannot be loaded, or lacks an element or attribute the server reads"},
    {E_INVALIDARG, "E_INVALIDARG",
     "the server refused an argument: a name too long for its settings, or a selection that does not fit the "
     "events file"},
    {E_ACCESSDENIED, "E_ACCESSDENIED", "access denied"},
    {E_NOINTERFACE, "E_NOINTERFACE", "the object does not offer that interface"},
    {RPC_E_DISCONNECTED, "RPC_E_DISCONNECTED", "the alert server has gone"},
    {RPC_E_SERVER_DIED, "RPC_E_SERVER_DIED", "the alert server has gone"},
    {DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME", "the server has no method of that name"},
    {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND", "no such method"},
    {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT", "wrong number of arguments"},
    {DISP_E_PARAMNOTOPTIONAL, "DISP_E_PARAMNOTOPTIONAL", "a required argument is missing"},
    {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH", "an argument does not convert to its parameter's type"},
    {DISP_E_OVERFLOW, "DISP_E_OVERFLOW", "a number does not fit its parameter"},
    {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG", "the class is not registered"},
    {CO_E_SERVER_EXEC_FAILURE, "CO_E_SERVER_EXEC_FAILURE", "the server did not start"},
};

const KnownResult* FindResult(HRESULT hr) {
  for (const auto& k : kKnownResults)
    if (k.code == hr) return &k;
  return nullptr;
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

std::string CodeText(HRESULT hr) {
  const KnownResult* known = FindResult(hr);
  return known != nullptr ? known->name : Hex(hr);
}

// Words for any result, with its code: "no active profile (E_FAIL)".
std::string Explain(HRESULT hr) {
  if (const KnownResult* known = FindResult(hr)) return std::string(known->words) + " (" + known->name + ")";
  std::string words = ErrorText(hr);
  if (!words.empty() && words.back() == '.') words.pop_back();
  return words + " (" + Hex(hr) + ")";
}

// Writes `text` whole to `stream`.
void Write(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

int Fail(std::FILE* err, const std::string& what) {
  Write(err, "notifyctl: " + what + "\n");
  return kExitFailure;
}

// A known outcome, described by the caller: "no such profile "X" (1010)".
int FailWith(std::FILE* err, const std::string& what, HRESULT hr) {
  return Fail(err, what + " (" + CodeText(hr) + ")");
}

// An outcome the command does not expect from `call`.
int Unexpected(std::FILE* err, const std::string& call, HRESULT hr) { return Fail(err, call + ": " + Explain(hr)); }

int Usage(std::FILE* err, const std::string& what) {
  Write(err, "notifyctl: " + what + "\n(\"notifyctl help\" lists the commands)\n");
  return kExitUsage;
}

std::string Quoted(std::u16string_view text) { return "\"" + ToUtf8(text) + "\""; }

// A null BSTR is the empty string.
std::u16string_view BstrText(BSTR text) { return {text == nullptr ? u"" : text, SysStringLen(text)}; }

bool Refuse(std::string* error, std::string why) {
  *error = std::move(why);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Record fields.

template <std::size_t N>
std::u16string_view Field(const WCHAR (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return {field, n};
}

// Texts are checked against the field size when the command line is parsed; a longer one is
// cut here rather than written past the field.
template <std::size_t N>
void Put(WCHAR (&field)[N], std::u16string_view text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.data(), n, field);
  std::fill(field + n, field + N, WCHAR{0});
}

// Copies of a password are overwritten when they end, so that none stays in freed memory.
template <class S>
struct Wiped {
  S text;
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { explicit_bzero(text.data(), text.size() * sizeof(typename S::value_type)); }
};

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

struct WipedSmtp {
  tagSMTPSetting record{};
  WipedSmtp() = default;
  WipedSmtp(const WipedSmtp&) = delete;
  WipedSmtp& operator=(const WipedSmtp&) = delete;
  ~WipedSmtp() { explicit_bzero(&record, sizeof record); }
};

// ---------------------------------------------------------------------------------------------
// Parsing the command line.

// An option a command accepts: "--name VALUE" or "--name=VALUE" when it takes a value.
struct OptionRule {
  const char* name;
  bool takesValue;
  bool repeatable;
};

// A command's tail: its options in order and its plain words. "--" ends the options.
struct Tail {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> words;

  bool Has(std::string_view name) const {
    for (const auto& o : options)
      if (o.first == name) return true;
    return false;
  }
  const std::string* Value(std::string_view name) const {
    for (const auto& o : options)
      if (o.first == name) return &o.second;
    return nullptr;
  }
};

const OptionRule* FindRule(std::span<const OptionRule> rules, std::string_view name) {
  for (const auto& s : rules)
    if (name == s.name) return &s;
  return nullptr;
}

// A password on the command line would show in the process list and the shell's history; the
// refusal never repeats what was typed.
bool IsPasswordOption(std::string_view name) { return name == "--password" || name == "--pass"; }

std::string UnknownOption(const std::string& name) {
  if (IsPasswordOption(name))
    return "a password is never given on the command line; use --password-file FILE or --password-stdin";
  if (name == "--product") return "--product goes before the command";
  return "unknown option " + name;
}

// The value of the option args[*at]: what follows its "=", or the next word, which is then
// taken; none for an option without one.
bool OptionValue(const std::vector<std::string>& args, std::size_t* at, const OptionRule& rule, std::string* value,
                 std::string* error) {
  const std::string& word = args[*at];
  const std::size_t equals = word.find('=');
  if (!rule.takesValue && equals != std::string::npos) return Refuse(error, std::string(rule.name) + " takes no value");
  if (!rule.takesValue) return true;
  if (equals != std::string::npos) {
    *value = word.substr(equals + 1);
    return true;
  }
  if (*at + 1 == args.size()) return Refuse(error, std::string(rule.name) + " needs a value");
  *value = args[++*at];
  return true;
}

bool ScanTail(const std::vector<std::string>& args, std::size_t at, std::span<const OptionRule> rules, Tail* tail,
              std::string* error) {
  bool optionsEnded = false;
  for (; at < args.size(); ++at) {
    const std::string& word = args[at];
    if (optionsEnded || word.size() < 3 || word.compare(0, 2, "--") != 0) {
      if (!optionsEnded && word == "--") optionsEnded = true;
      else tail->words.push_back(word);
      continue;
    }
    const std::string name = word.substr(0, word.find('='));
    const OptionRule* rule = FindRule(rules, name);
    if (rule == nullptr) return Refuse(error, UnknownOption(name));
    if (!rule->repeatable && tail->Has(name)) return Refuse(error, name + " is given twice");
    std::string value;
    if (!OptionValue(args, &at, *rule, &value, error)) return false;
    tail->options.emplace_back(name, value);
  }
  return true;
}

std::string TooLong(const std::string& what, std::size_t length) {
  return what + " has " + std::to_string(length) + " characters; at most " + std::to_string(kMaxText) + " fit";
}

// A text for a record field of 99 characters.
bool CheckText(const std::string& what, const std::string& text, std::u16string* out, std::string* error) {
  *out = ToUtf16(text);
  if (out->empty()) return Refuse(error, what + " is empty");
  if (out->size() > kMaxText) return Refuse(error, TooLong(what, out->size()));
  return true;
}

// A profile name is the name of its key below the product's profiles: a backslash would make
// it a path to another key, and an empty name would be the profiles key itself.
bool CheckProfileName(const std::string& text, std::u16string* name, std::string* error) {
  if (!CheckText("the profile name", text, name, error)) return false;
  if (name->find(u'\\') != std::u16string::npos) return Refuse(error, "a profile name cannot hold a backslash");
  return true;
}

bool ParseLong(std::string_view text, LONG* value) {
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, *value);
  return !text.empty() && ec == std::errc() && stop == end;
}

// Takes a final ":on" or ":off" off the address into *active (true when there is none).
// Returns whether there was one.
bool TakeSlotFlag(std::string* address, bool* active) {
  *active = true;
  for (const std::string_view flag : {":on", ":off"}) {
    if (address->size() >= flag.size() && address->ends_with(flag)) {
      *active = flag == ":on";
      address->resize(address->size() - flag.size());
      return true;
    }
  }
  return false;
}

// "N=ADDRESS[:on|:off]". Only a final ":on" or ":off" is a flag, so an address may hold colons;
// one that itself ends in ":off" is written with a flag after it ("a:off:on").
bool ParseSlot(const std::string& text, SlotChange* slot, std::string* error) {
  const std::size_t equals = text.find('=');
  LONG number = 0;
  if (equals == std::string::npos || !ParseLong(std::string_view(text).substr(0, equals), &number) || number < 1 ||
      number > kRecipientSlots)
    return Refuse(error, "--slot " + text + ": write N=ADDRESS with N from 1 to 5");
  const std::string what = "slot " + std::to_string(number);
  std::string address = text.substr(equals + 1);
  const bool flagged = TakeSlotFlag(&address, &slot->active);
  slot->slot = static_cast<int>(number);
  slot->address = ToUtf16(address);
  if (slot->address.size() > kMaxText) return Refuse(error, what + ": " + TooLong("the address", slot->address.size()));
  if (slot->address.empty() && flagged && slot->active) return Refuse(error, what + ": an empty slot cannot be on");
  if (slot->address.empty()) slot->active = false;
  return true;
}

using Parser = int (*)(const std::vector<std::string>& args, std::size_t at, NotifyCommand* c, std::FILE* err);

// Scans the tail and refuses plain words beyond `maxWords`.
bool Scan(const std::vector<std::string>& args, std::size_t at, std::span<const OptionRule> rules, std::size_t maxWords,
          Tail* tail, std::string* error) {
  if (!ScanTail(args, at, rules, tail, error)) return false;
  if (tail->words.size() > maxWords) {
    *error = "unexpected argument " + tail->words[maxWords];
    return false;
  }
  return true;
}

int ParseProfiles(const std::vector<std::string>& args, std::size_t at, NotifyCommand* c, std::FILE* err) {
  Tail tail;
  std::string error;
  if (!Scan(args, at, {}, 0, &tail, &error)) return Usage(err, error);
  c->verb = NotifyVerb::kProfiles;
  return kExitOk;
}

int ParseProfile(const std::vector<std::string>& args, std::size_t at, NotifyCommand* c, std::FILE* err) {
  static constexpr OptionRule kSetOptions[] = {{"--slot", true, true}};
  if (at == args.size()) return Usage(err, "profile: say show, set or remove");
  const std::string& action = args[at];
  if (action == "show") c->verb = NotifyVerb::kProfileShow;
  else if (action == "set") c->verb = NotifyVerb::kProfileSet;
  else if (action == "remove") c->verb = NotifyVerb::kProfileRemove;
  else return Usage(err, "profile: unknown action " + action);
  Tail tail;
  std::string error;
  const std::span<const OptionRule> rules =
      c->verb == NotifyVerb::kProfileSet ? std::span<const OptionRule>(kSetOptions) : std::span<const OptionRule>();
  if (!Scan(args, at + 1, rules, 1, &tail, &error)) return Usage(err, error);
  if (tail.words.empty()) return Usage(err, "profile " + action + ": name the profile");
  if (!CheckProfileName(tail.words[0], &c->profile, &error)) return Usage(err, error);
  bool named[kRecipientSlots + 1] = {};
  for (const auto& [name, value] : tail.options) {
    SlotChange slot;
    if (!ParseSlot(value, &slot, &error)) return Usage(err, error);
    if (named[slot.slot]) return Usage(err, "slot " + std::to_string(slot.slot) + " is named twice");
    named[slot.slot] = true;
    c->slots.push_back(slot);
  }
  return kExitOk;
}

int ParseActive(const std::vector<std::string>& args, std::size_t at, NotifyCommand* c, std::FILE* err) {
  static constexpr OptionRule kOptions[] = {{"--none", false, false}};
  Tail tail;
  std::string error;
  if (!Scan(args, at, kOptions, 1, &tail, &error)) return Usage(err, error);
  if (tail.Has("--none")) {
    if (!tail.words.empty()) return Usage(err, "active: a NAME or --none, not both");
    c->verb = NotifyVerb::kActiveClear;
    return kExitOk;
  }
  if (tail.words.empty()) {
    c->verb = NotifyVerb::kActiveShow;
    return kExitOk;
  }
  // An empty name would record that no profile is active: that takes --none, so that an unset
  // shell variable does not switch the alerts off.
  if (!CheckProfileName(tail.words[0], &c->profile, &error)) return Usage(err, error + " (--none: no active profile)");
  c->verb = NotifyVerb::kActiveSet;
  return kExitOk;
}

bool ParseAuth(const Tail& tail, SmtpChange* smtp, std::string* error) {
  const bool on = tail.Has("--auth"), off = tail.Has("--no-auth");
  const std::string* user = tail.Value("--user");
  const std::string* file = tail.Value("--password-file");
  const bool fromStdin = tail.Has("--password-stdin");
  if (on && off) return Refuse(error, "--auth and --no-auth exclude each other");
  if (!on && (user || file || fromStdin)) return Refuse(error, "--user and the password go with --auth");
  if (!on) {
    smtp->auth = off ? AuthChange::kOff : AuthChange::kKeep;
    return true;
  }
  if (user == nullptr) return Refuse(error, "--auth needs --user NAME");
  if ((file != nullptr) == fromStdin)
    return Refuse(error, "--auth needs one of --password-file FILE and --password-stdin");
  if (!CheckText("the user name", *user, &smtp->user, error)) return false;
  smtp->auth = AuthChange::kOn;
  smtp->passwordSource = file ? PasswordSource::kFile : PasswordSource::kStdin;
  if (file) smtp->passwordFile = *file;
  return true;
}

bool ParseSmtpSet(const Tail& tail, SmtpChange* smtp, std::string* error) {
  for (const char* required : {"--server", "--port", "--from"})
    if (!tail.Has(required)) return Refuse(error, std::string("smtp set needs ") + required);
  if (!CheckText("the server", *tail.Value("--server"), &smtp->server, error)) return false;
  if (!CheckText("the sender address", *tail.Value("--from"), &smtp->from, error)) return false;
  if (!ParseLong(*tail.Value("--port"), &smtp->port) || smtp->port < 1 || smtp->port > 65535)
    return Refuse(error, "--port " + *tail.Value("--port") + ": a port is a number from 1 to 65535");
  if (const std::string* tls = tail.Value("--tls")) {
    if (*tls != "opportunistic" && *tls != "required" && *tls != "off")
      return Refuse(error, "--tls " + *tls + ": say opportunistic, required or off");
    smtp->tls = *tls;
  }
  if (const std::string* ca = tail.Value("--ca-file")) {
    if (smtp->tls != "required") return Refuse(error, "--ca-file goes with --tls required");
    if (ca->empty()) return Refuse(error, "--ca-file needs a file name");
    smtp->caFile = *ca;
  }
  return ParseAuth(tail, smtp, error);
}

int ParseSmtp(const std::vector<std::string>& args, std::size_t at, NotifyCommand* c, std::FILE* err) {
  static constexpr OptionRule kSetOptions[] = {
      {"--server", true, false},        {"--port", true, false},
      {"--from", true, false},          {"--auth", false, false},
      {"--no-auth", false, false},      {"--user", true, false},
      {"--password-file", true, false}, {"--password-stdin", false, false},
      {"--tls", true, false},           {"--ca-file", true, false},
  };
  if (at == args.size()) return Usage(err, "smtp: say show or set");
  const bool set = args[at] == "set";
  if (!set && args[at] != "show") return Usage(err, "smtp: unknown action " + args[at]);
  Tail tail;
  std::string error;
  const std::span<const OptionRule> rules =
      set ? std::span<const OptionRule>(kSetOptions) : std::span<const OptionRule>();
  if (!Scan(args, at + 1, rules, 0, &tail, &error)) return Usage(err, error);
  if (set && !ParseSmtpSet(tail, &c->smtp, &error)) return Usage(err, error);
  c->verb = set ? NotifyVerb::kSmtpSet : NotifyVerb::kSmtpShow;
  return kExitOk;
}

int ParseEventsOrSelect(const std::vector<std::string>& args, std::size_t at, NotifyCommand* c, std::FILE* err,
                        bool select) {
  static constexpr OptionRule kOptions[] = {{"--profile", true, false}};
  Tail tail;
  std::string error;
  if (!Scan(args, at, kOptions, select ? args.size() : 0, &tail, &error)) return Usage(err, error);
  if (const std::string* profile = tail.Value("--profile")) {
    if (!CheckProfileName(*profile, &c->profile, &error)) return Usage(err, error);
    c->profileGiven = true;
  } else if (select) {
    return Usage(err, "select needs --profile NAME");
  }
  for (const auto& word : tail.words) c->numbers.push_back(ToUtf16(word));
  c->verb = select ? NotifyVerb::kSelect : NotifyVerb::kEvents;
  return kExitOk;
}

int ParseEvents(const std::vector<std::string>& args, std::size_t at, NotifyCommand* c, std::FILE* err) {
  return ParseEventsOrSelect(args, at, c, err, false);
}

int ParseSelect(const std::vector<std::string>& args, std::size_t at, NotifyCommand* c, std::FILE* err) {
  return ParseEventsOrSelect(args, at, c, err, true);
}

int ParseSend(const std::vector<std::string>& args, std::size_t at, NotifyCommand* c, std::FILE* err) {
  static constexpr OptionRule kOptions[] = {{"--event", true, false}, {"--resource", true, false}};
  Tail tail;
  std::string error;
  if (!Scan(args, at, kOptions, 0, &tail, &error)) return Usage(err, error);
  const std::string* event = tail.Value("--event");
  if (event == nullptr) return Usage(err, "send needs --event N");
  if (!ParseLong(*event, &c->eventCode)) return Usage(err, "--event " + *event + ": an event is a 32-bit number");
  if (const std::string* resource = tail.Value("--resource")) {
    c->resource = ToUtf16(*resource);
    if (c->resource.size() > kMaxText) return Usage(err, TooLong("the resource", c->resource.size()));
  }
  c->verb = NotifyVerb::kSend;
  return kExitOk;
}

// The method's arguments are taken as typed, also those that begin with "--".
int ParseInvoke(const std::vector<std::string>& args, std::size_t at, NotifyCommand* c, std::FILE* err) {
  if (at == args.size()) return Usage(err, "invoke: name the method");
  c->method = ToUtf16(args[at]);
  c->arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
  c->verb = NotifyVerb::kInvoke;
  return kExitOk;
}

int ParseOutbox(const std::vector<std::string>& args, std::size_t at, NotifyCommand* c, std::FILE* err) {
  if (at == args.size()) {
    c->verb = NotifyVerb::kOutboxList;
    return kExitOk;
  }
  const std::string& action = args[at];
  const std::size_t rest = args.size() - at - 1;
  if (action == "retry" && rest <= 1) c->verb = NotifyVerb::kOutboxRetry;
  else if (action == "drop" && rest == 1) c->verb = NotifyVerb::kOutboxDrop;
  else if (action == "drop") return Usage(err, "outbox drop needs one ID, or --all");
  else return Usage(err, "outbox: unknown action or extra argument " + action + " (retry [ID] or drop ID|--all)");
  if (rest == 0 || (c->verb == NotifyVerb::kOutboxDrop && args[at + 1] == "--all")) return kExitOk;
  // The id names a file of the outbox: only the form the outbox gives its messages.
  if (!MailOutboxValidId(args[at + 1])) return Usage(err, "outbox: " + args[at + 1] + " is not a message id");
  c->messageId = args[at + 1];
  return kExitOk;
}

int ParseHelp(const std::vector<std::string>&, std::size_t, NotifyCommand* c, std::FILE*) {
  c->verb = NotifyVerb::kHelp;
  return kExitOk;
}

struct VerbParser {
  const char* word;
  Parser parse;
};

constexpr VerbParser kVerbs[] = {
    {"profiles", ParseProfiles}, {"profile", ParseProfile}, {"active", ParseActive}, {"smtp", ParseSmtp},
    {"events", ParseEvents},     {"select", ParseSelect},   {"send", ParseSend},     {"invoke", ParseInvoke},
    {"outbox", ParseOutbox},     {"help", ParseHelp},       {"--help", ParseHelp},   {"-h", ParseHelp},
};

// "--product GUID" or "--product=GUID" at args[*at]; moves *at past it. The identifier is kept
// as typed: the server names the product's key with it and compares it with the events file's.
int ParseProduct(const std::vector<std::string>& args, std::size_t* at, NotifyCommand* c, bool* given, std::FILE* err) {
  const std::string& word = args[*at];
  std::string value;
  if (word.rfind("--product=", 0) == 0) {
    value = word.substr(10);
  } else if (word == "--product") {
    if (*at + 1 == args.size()) return Usage(err, "--product needs a GUID");
    value = args[++*at];
  } else {
    return kExitOk;
  }
  ++*at;
  GUID guid;
  c->product = ToUtf16(value);
  if (!GuidFromString(c->product, &guid))
    return Usage(err, "--product " + value + ": a product is named by a GUID, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
  *given = true;
  return kExitOk;
}

// ---------------------------------------------------------------------------------------------
// Running commands.

struct Session {
  IEventNotify* server;
  const NotifyCommand& command;
  UniqueBstr product;
  std::FILE* out;
  std::FILE* err;
  std::FILE* in;
  // Whether this machine is a cluster node that cannot reach its cluster, asked while the
  // command runs: the server then works on the machine's local registry.
  std::shared_future<bool> clusterAway;
  bool awaySaid = false;  // a message has said so already
};

bool ClusterAwayNow() {
  const HCLUSTER cluster = OpenCluster(nullptr);
  if (cluster != nullptr) {
    CloseCluster(cluster);
    return false;
  }
  return GetLastError() == RPC_S_SERVER_UNAVAILABLE;
}

bool ClusterAway(Session& s) { return s.clusterAway.valid() && s.clusterAway.get(); }

// A setting the server did not find (1010). Where the cluster could not be reached, the server
// looked in this machine's local registry instead: the text says so, since the setting may well
// be in the cluster.
int NotFound(Session& s, const std::string& what, HRESULT hr) {
  if (!ClusterAway(s)) return FailWith(s.err, what, hr);
  s.awaySaid = true;
  return FailWith(s.err, "the cluster could not be reached; in this machine's local registry, used instead: " + what,
                  hr);
}

// A profile record read by name: 0, or 1010 when there is no such profile (the record then
// holds only its name).
HRESULT ReadProfile(Session& s, std::u16string_view name, tagProfile* profile) {
  *profile = tagProfile{};
  Put(profile->szProfName, name);
  return s.server->GetProfileByName(s.product.get(), profile);
}

int ReportProfileRead(Session& s, std::u16string_view name, HRESULT hr) {
  if (hr == kResultNoKey) return NotFound(s, "no such profile " + Quoted(name), hr);
  return Unexpected(s.err, "reading profile " + Quoted(name), hr);
}

// The name of the product's active profile, empty when it has none that can be used.
std::u16string ActiveProfileName(Session& s, HRESULT* result) {
  UniqueBstr name;
  *result = s.server->GetActiveProfile(s.product.get(), name.put());
  return *result == S_OK ? std::u16string(name.view()) : std::u16string();
}

int RunProfiles(Session& s) {
  HRESULT activeResult;
  const std::u16string active = ActiveProfileName(s, &activeResult);
  for (LONG position = 0;; ++position) {
    tagProfile profile{};
    const HRESULT hr = s.server->GetProfileByPos(s.product.get(), position, &profile);
    if (hr == kResultNoMoreProfiles) return kExitOk;
    if (hr == kResultNoKey && position == 0) return NotFound(s, "no such product, or it has no profiles", hr);
    if (hr != S_OK) return Unexpected(s.err, "listing the profiles", hr);
    // Key names compare without regard to case; the active name is stored as it was given.
    const std::u16string_view name = Field(profile.szProfName);
    const bool isActive = !active.empty() && EqualNoCase(name, active);
    Write(s.out, (isActive ? "* " : "  ") + ToUtf8(name) + "\n");
  }
}

int RunProfileShow(Session& s) {
  tagProfile profile;
  const HRESULT hr = ReadProfile(s, s.command.profile, &profile);
  if (hr != S_OK) return ReportProfileRead(s, s.command.profile, hr);
  for (int i = 0; i < kRecipientSlots; ++i) {
    const std::u16string_view address = Field(profile.arrDstEmail[i]);
    Write(s.out, std::to_string(i + 1) + (profile.bIsActive[i] != 0 ? " on" : " off") + (address.empty() ? "" : " ") +
                     ToUtf8(address) + "\n");
  }
  return kExitOk;
}

// A profile that does not exist yet starts with five empty, inactive slots.
int RunProfileSet(Session& s) {
  tagProfile profile;
  const HRESULT hr = ReadProfile(s, s.command.profile, &profile);
  if (hr != S_OK && hr != kResultNoKey) return ReportProfileRead(s, s.command.profile, hr);
  for (const SlotChange& change : s.command.slots) {
    Put(profile.arrDstEmail[change.slot - 1], change.address);
    profile.bIsActive[change.slot - 1] = change.active ? 1 : 0;
  }
  const HRESULT written = s.server->SetProfile(s.product.get(), &profile);
  return written == S_OK ? kExitOk : Unexpected(s.err, "writing profile " + Quoted(s.command.profile), written);
}

// The server removes a profile whether or not it exists; asking first lets a mistyped name
// fail instead of passing unnoticed.
int RunProfileRemove(Session& s) {
  tagProfile profile;
  const HRESULT hr = ReadProfile(s, s.command.profile, &profile);
  if (hr != S_OK) return ReportProfileRead(s, s.command.profile, hr);
  const UniqueBstr name = UniqueBstr::Copy(s.command.profile);
  const HRESULT removed = s.server->RemoveProfile(s.product.get(), name.get());
  return removed == S_OK ? kExitOk : Unexpected(s.err, "removing profile " + Quoted(s.command.profile), removed);
}

int RunActiveShow(Session& s) {
  HRESULT hr;
  const std::u16string name = ActiveProfileName(s, &hr);
  if (hr == S_OK) {
    Write(s.out, ToUtf8(name) + "\n");
    return kExitOk;
  }
  if (hr == E_FAIL) return FailWith(s.err, "no active profile", hr);
  if (hr == kResultNoKey) return NotFound(s, "no active profile: no such product, or it has no profiles", hr);
  return Unexpected(s.err, "reading the active profile", hr);
}

// An empty name records that no profile is active.
int RunActiveSet(Session& s, std::u16string_view name) {
  const UniqueBstr text = UniqueBstr::Copy(name);
  const HRESULT hr = s.server->SetActiveProfile(s.product.get(), text.get());
  if (hr == S_OK) return kExitOk;
  if (hr == kResultNoKey)
    return NotFound(s, name.empty() ? "no such product, or it has no profiles" : "no such profile " + Quoted(name), hr);
  return Unexpected(s.err, "setting the active profile", hr);
}

// The product's key, or its key `sub` below it, where the server keeps it: in the cluster
// database on a cluster node, else in the local registry. Read only unless `write`.
class ProductKey {
 public:
  LONG Open(std::u16string_view product, std::u16string_view sub = u"", bool write = false) {
    std::u16string path = std::u16string(kSettingsRoot) + u"Products\\" + std::u16string(product);
    if (!sub.empty()) path += u"\\" + std::u16string(sub);
    const REGSAM access = write ? KEY_READ | KEY_WRITE : KEY_READ;
    HKEY key = nullptr;
    const std::unique_ptr<HCLUSTER__, BOOL (*)(HCLUSTER)> cluster(OpenCluster(nullptr), &CloseCluster);
    if (!cluster) {
      const LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
      if (r == ERROR_SUCCESS) key_ = Key(key, &RegCloseKey);
      return r;
    }
    const Key root(GetClusterKey(cluster.get(), access), &ClusterRegCloseKey);
    if (!root) return static_cast<LONG>(GetLastError());
    const LONG r = ClusterRegOpenKey(root.get(), path.c_str(), access, &key);
    if (r == ERROR_SUCCESS) key_ = Key(key, &ClusterRegCloseKey);
    cluster_ = true;
    return r;
  }

  // The whole string value, up to its first 0.
  LONG ReadString(const char16_t* name, std::u16string* text) {
    DWORD bytes = 0;
    LONG r = Query(name, nullptr, &bytes);
    std::vector<BYTE> data;
    while (r == ERROR_SUCCESS || r == ERROR_MORE_DATA) {  // the value may grow between the calls
      data.resize(bytes);
      r = Query(name, data.data(), &bytes);
      if (r == ERROR_SUCCESS) break;
    }
    if (r != ERROR_SUCCESS) return r;
    text->assign(bytes / sizeof(WCHAR), u'\0');
    std::memcpy(text->data(), data.data(), text->size() * sizeof(WCHAR));
    text->resize(std::min(text->size(), text->find(u'\0')));
    return ERROR_SUCCESS;
  }

  // A string value with its terminator; an empty text deletes the value (missing: success).
  LONG WriteString(const char16_t* name, std::u16string_view text) {
    if (!key_) return ERROR_INVALID_HANDLE;
    if (text.empty()) {
      const LONG r = cluster_ ? ClusterRegDeleteValue(key_.get(), name) : RegDeleteValueW(key_.get(), name);
      return r == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : r;
    }
    const std::u16string data(text);
    const auto* bytes = reinterpret_cast<const BYTE*>(data.c_str());
    const auto size = static_cast<DWORD>((data.size() + 1) * sizeof(WCHAR));
    return cluster_ ? static_cast<LONG>(ClusterRegSetValue(key_.get(), name, REG_SZ, bytes, size))
                    : RegSetValueExW(key_.get(), name, 0, REG_SZ, bytes, size);
  }

 private:
  using Key = std::unique_ptr<HKEY__, LONG (*)(HKEY)>;

  LONG Query(const char16_t* name, BYTE* data, DWORD* bytes) {
    if (!key_) return ERROR_INVALID_HANDLE;
    return cluster_ ? ClusterRegQueryValue(key_.get(), name, nullptr, data, bytes)
                    : RegQueryValueExW(key_.get(), name, nullptr, nullptr, data, bytes);
  }

  Key key_{nullptr, &RegCloseKey};
  bool cluster_ = false;
};

int RunSmtpShow(Session& s) {
  WipedSmtp settings;
  const HRESULT hr = s.server->GetSMTP(s.product.get(), &settings.record);
  if (hr == kResultNoKey) return NotFound(s, "the product has no SMTP settings", hr);
  if (hr != S_OK) return Unexpected(s.err, "reading the SMTP settings", hr);
  const tagSMTPSetting& r = settings.record;
  Write(s.out, "server " + ToUtf8(Field(r.szServer)) + "\nport " + std::to_string(r.nPort) + "\nfrom " +
                   ToUtf8(Field(r.szTeskaccID)) + "\nauth " + (r.bIsServAthn != 0 ? "on" : "off") + "\n");
  if (r.bIsServAthn != 0)
    Write(s.out,
          "user " + ToUtf8(Field(r.szUserName)) + "\npassword " + (r.szPass[0] != 0 ? "********" : "(none)") + "\n");
  // Stored beside the record's values, which the server's interface does not carry.
  ProductKey key;
  std::u16string policy, caFile;
  if (key.Open(s.command.product, u"SMTP") == ERROR_SUCCESS) {
    key.ReadString(u"TlsPolicy", &policy);
    key.ReadString(u"TlsCaFile", &caFile);
  }
  Write(s.out, "tls " + (policy.empty() ? std::string("opportunistic") : ToUtf8(policy)) + "\n");
  if (!caFile.empty()) Write(s.out, "ca-file " + ToUtf8(caFile) + "\n");
  return kExitOk;
}

// The CA file as the server will find it: an absolute path to a readable file that holds a
// certificate in PEM form.
int CheckCaFile(Session& s, std::u16string* path) {
  const std::string& given = s.command.smtp.caFile;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(given, ec);
  if (ec) return Fail(s.err, "the CA file " + given + ": " + ec.message());
  const File file(std::fopen(absolute.c_str(), "rb"));
  if (!file) return Fail(s.err, "cannot open the CA file " + absolute.string() + ": " + std::strerror(errno));
  std::string text(4 << 20, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file.get()));
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return Fail(s.err, "the CA file " + absolute.string() + " holds no certificate in PEM form");
  *path = ToUtf16(absolute.string());
  return kExitOk;
}

// The first line of `stream`, without its line end, into *line, which the caller wipes. Room
// for the longest password that is taken is made first, so such a line is never copied on the
// way.
void FirstLine(std::FILE* stream, std::string* line) {
  line->reserve(kMaxText * 4 + 2);
  for (int c; (c = std::getc(stream)) != EOF && c != '\n';) line->push_back(static_cast<char>(c));
  if (!line->empty() && line->back() == '\r') line->pop_back();
}

int ReadPassword(Session& s, std::u16string* password) {
  const SmtpChange& c = s.command.smtp;
  const std::string source =
      c.passwordSource == PasswordSource::kFile ? "the password file " + c.passwordFile : "the standard input";
  Wiped<std::string> line;
  if (c.passwordSource == PasswordSource::kFile) {
    const File file(std::fopen(c.passwordFile.c_str(), "rb"));
    if (!file) return Fail(s.err, "cannot open " + source + ": " + std::strerror(errno));
    FirstLine(file.get(), &line.text);
  } else {
    FirstLine(s.in, &line.text);
  }
  if (line.text.empty()) return Fail(s.err, "no password: the first line of " + source + " is empty");
  *password = ToUtf16(line.text);
  if (password->size() > kMaxText) return Fail(s.err, TooLong("the password in " + source, password->size()));
  return kExitOk;
}

// Whether the product's SMTP settings hold a password, opened or not.
bool HasStoredPassword(std::u16string_view product) {
  ProductKey key;
  std::u16string stored;
  return key.Open(product, u"SMTP") == ERROR_SUCCESS && key.ReadString(u"Pass", &stored) == ERROR_SUCCESS &&
         !stored.empty();
}

// Server, port and sender are always replaced. The logon is switched on or off as asked, or,
// when neither was asked, kept: it is read back and written again unchanged.
int RunSmtpSet(Session& s) {
  const SmtpChange& c = s.command.smtp;
  std::u16string caFile;
  if (!c.caFile.empty())
    if (const int rc = CheckCaFile(s, &caFile); rc != kExitOk) return rc;
  Wiped<std::u16string> password;
  if (c.auth == AuthChange::kOn)
    if (const int rc = ReadPassword(s, &password.text); rc != kExitOk) return rc;
  WipedSmtp settings;
  tagSMTPSetting& r = settings.record;
  if (c.auth == AuthChange::kKeep) {
    // 1010: nothing is stored yet, so there is no logon to keep.
    const HRESULT hr = s.server->GetSMTP(s.product.get(), &r);
    if (hr != S_OK && hr != kResultNoKey) return Unexpected(s.err, "reading the SMTP settings", hr);
    if (hr == S_OK && r.bIsServAthn != 0 && r.szPass[0] == 0 && HasStoredPassword(s.command.product))
      return Fail(s.err,
                  "the stored password cannot be opened on this machine (it was sealed under another shared key, or "
                  "for another server, port or user); nothing was changed: give the logon again with --user and "
                  "--password-file or --password-stdin");
  }
  r.nPort = c.port;
  Put(r.szServer, c.server);
  Put(r.szTeskaccID, c.from);
  if (c.auth != AuthChange::kKeep) {
    r.bIsServAthn = c.auth == AuthChange::kOn ? 1 : 0;
    Put(r.szUserName, c.user);
    Put(r.szPass, password.text);
  }
  const HRESULT hr = s.server->SetSMTP(s.product.get(), &r);
  if (hr != S_OK) return Unexpected(s.err, "writing the SMTP settings", hr);
  if (c.tls.empty()) return kExitOk;
  // The server's interface carries no TLS settings: they go beside its values, into the key
  // SetSMTP has just made, the CA file removed unless one is given.
  ProductKey key;
  LONG w = key.Open(s.command.product, u"SMTP", true);
  if (w == ERROR_SUCCESS) w = key.WriteString(u"TlsPolicy", ToUtf16(c.tls));
  if (w == ERROR_SUCCESS) w = key.WriteString(u"TlsCaFile", caFile);
  if (w != ERROR_SUCCESS) return Fail(s.err, "writing the TLS policy: " + ErrorText(w));
  return kExitOk;
}

// The No texts of the product's events, in file order, read from the events file the server
// reads: the server's list carries only the names. An event without a No has an empty one.
bool ReadEventNumbers(std::u16string_view product, std::vector<std::u16string>* numbers, std::string* why) {
  ProductKey key;
  std::u16string path;
  if (key.Open(product) != ERROR_SUCCESS || key.ReadString(u"xml Path", &path) != ERROR_SUCCESS)
    return Refuse(why, "the product names no events file");
  XmlDocument document;
  if (document.Load(path) != S_OK) return Refuse(why, "cannot load " + ToUtf8(path) + ": " + document.LoadError());
  const XmlNode root = document.DocumentElement(u"ProductID");
  if (!root) return Refuse(why, ToUtf8(path) + " has no ProductID element");
  const XmlNodeList events = root.ChildNodes();
  for (std::size_t i = 0; i < events.Length(); ++i) {
    std::u16string no;
    if (const XmlNode attribute = events.Item(i).Attribute(u"No")) attribute.Text(&no);
    numbers->push_back(no);
  }
  return true;
}

struct EventList {
  std::vector<std::u16string> names, numbers;
  std::vector<bool> selected;
};

// The elements of a one-dimensional array of VARIANTs.
bool ArrayElements(const VARIANT& array, std::vector<UniqueVariant>* elements) {
  if (array.vt != (VT_ARRAY | VT_VARIANT) || array.parray == nullptr || SafeArrayGetDim(array.parray) != 1)
    return false;
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(array.parray, 1, &lower);
  SafeArrayGetUBound(array.parray, 1, &upper);
  elements->clear();
  elements->reserve(static_cast<std::size_t>(upper - lower + 1));
  for (LONG i = lower; i <= upper; ++i) {
    elements->emplace_back();
    if (FAILED(SafeArrayGetElement(array.parray, &i, elements->back().get()))) return false;
  }
  return true;
}

bool UnpackEvents(const VARIANT& names, const VARIANT& flags, EventList* list) {
  std::vector<UniqueVariant> nameItems, flagItems;
  if (!ArrayElements(names, &nameItems) || !ArrayElements(flags, &flagItems) || nameItems.size() != flagItems.size())
    return false;
  for (std::size_t i = 0; i < nameItems.size(); ++i) {
    const VARIANT& name = *nameItems[i].get();
    const VARIANT& flag = *flagItems[i].get();
    list->names.emplace_back(name.vt == VT_BSTR ? BstrText(name.bstrVal) : std::u16string_view());
    list->selected.push_back(flag.vt == VT_I2 && flag.iVal != 0);
  }
  return true;
}

// The product's events as the server lists them, with the selection of `profile`, and their
// No texts from the events file.
int ListEvents(Session& s, std::u16string_view profile, EventList* list) {
  const UniqueBstr name = UniqueBstr::Copy(profile);
  UniqueVariant names, flags;
  const HRESULT hr = s.server->GetEventsList(s.product.get(), name.get(), names.put(), flags.put());
  if (hr == kResultNoKey) return NotFound(s, "no such product, or its events file cannot be loaded", hr);
  if (hr != S_OK) return Unexpected(s.err, "listing the events", hr);
  // The server leaves both lists empty when the file's ID names another product.
  if (names->vt == VT_EMPTY)
    return Fail(s.err, "the product's events file belongs to another product: its ID differs from " +
                           ToUtf8(s.command.product) + " (letter case counts)");
  if (!UnpackEvents(*names.get(), *flags.get(), list)) return Fail(s.err, "the server's event list is malformed");
  std::string why;
  if (!ReadEventNumbers(s.command.product, &list->numbers, &why))
    return Fail(s.err, "cannot read the events' No texts: " + why);
  if (list->numbers.size() != list->names.size())
    return Fail(s.err, "the events file changed while it was read; try again");
  return kExitOk;
}

int RunEvents(Session& s) {
  std::u16string profile = s.command.profile;
  if (s.command.profileGiven) {
    tagProfile record;
    // The server lists an unknown profile as one that selects nothing; that would mislead.
    if (const HRESULT hr = ReadProfile(s, profile, &record); hr != S_OK) return ReportProfileRead(s, profile, hr);
  } else {
    HRESULT hr;
    profile = ActiveProfileName(s, &hr);
    if (hr != S_OK && hr != E_FAIL && hr != kResultNoKey) return Unexpected(s.err, "reading the active profile", hr);
    if (profile.empty()) Write(s.err, "notifyctl: no active profile; no event is marked\n");
  }
  EventList list;
  if (const int rc = ListEvents(s, profile, &list); rc != kExitOk) return rc;
  for (std::size_t i = 0; i < list.names.size(); ++i)
    Write(s.out, (list.selected[i] ? "* " : "  ") + ToUtf8(list.numbers[i]) + " " + ToUtf8(list.names[i]) + "\n");
  return kExitOk;
}

// A VARIANT holding an array of VT_I2 flags, as SetEvntProfValues takes it.
bool PackFlags(const std::vector<SHORT>& flags, UniqueVariant* packed) {
  UniqueSafeArray array(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(flags.size())));
  if (!array) return false;
  for (LONG i = 0; i < static_cast<LONG>(flags.size()); ++i) {
    VARIANT flag;
    VariantInit(&flag);
    flag.vt = VT_I2;
    flag.iVal = flags[static_cast<std::size_t>(i)];
    if (FAILED(SafeArrayPutElement(array.get(), &i, &flag))) return false;
  }
  VARIANT* v = packed->put();
  v->vt = VT_ARRAY | VT_VARIANT;
  v->parray = array.release();
  return true;
}

int RunSelect(Session& s) {
  EventList list;
  if (const int rc = ListEvents(s, s.command.profile, &list); rc != kExitOk) return rc;
  std::vector<SHORT> flags(list.names.size(), 0);
  for (const std::u16string& no : s.command.numbers) {
    bool known = false;
    for (std::size_t i = 0; i < list.numbers.size(); ++i)
      if (list.numbers[i] == no) flags[i] = 1, known = true;
    if (!known) return Fail(s.err, "no event has the No " + Quoted(no) + "; nothing was stored");
  }
  UniqueVariant selection;
  if (!PackFlags(flags, &selection)) return Fail(s.err, "out of memory");
  const UniqueBstr profile = UniqueBstr::Copy(s.command.profile);
  const HRESULT hr = s.server->SetEvntProfValues(s.product.get(), profile.get(), selection.get());
  if (hr == S_OK) return kExitOk;
  if (hr == kResultNoKey) return NotFound(s, "no such profile " + Quoted(s.command.profile), hr);
  if (hr == E_INVALIDARG) return FailWith(s.err, "the events file changed while it was read; nothing was stored", hr);
  return Unexpected(s.err, "storing the selection", hr);
}

// The server answers 0 whether it mailed or the event was not wanted; only a failure to handle
// the report at all comes back.
int RunSend(Session& s) {
  tagAlertParam alert{};
  alert.nEventCode = s.command.eventCode;
  Put(alert.szProdID, s.command.product);
  Put(alert.szResName, s.command.resource);
  const HRESULT hr = s.server->SendMail(&alert);
  if (hr == S_OK) return kExitOk;
  if (hr == kResultNoKey) return NotFound(s, "no such product, or it has no profiles", hr);
  return Unexpected(s.err, "sending the alert", hr);
}

// ---------------------------------------------------------------------------------------------
// invoke: a method by name through IDispatch, its parameters learnt from the type information.

// One parameter's argument, and the storage an out value is written into.
struct InvokeArgument {
  UniqueVariant value;  // the argument as given, or what the method stores for an out parameter
  VARIANT passed{};     // what Invoke receives: a copy of `value`, or a reference to it
};

// What a failed method reported; its strings are freed with it.
struct ExceptionInfo {
  EXCEPINFO e{};
  ExceptionInfo() = default;
  ExceptionInfo(const ExceptionInfo&) = delete;
  ExceptionInfo& operator=(const ExceptionInfo&) = delete;
  ~ExceptionInfo() {
    SysFreeString(e.bstrSource);
    SysFreeString(e.bstrDescription);
    SysFreeString(e.bstrHelpFile);
  }
};

bool TakesArgument(const tlb::Param& p) { return !p.retval && (p.in || !p.out); }

std::string ParameterList(const tlb::Function& f) {
  std::string names;
  for (const auto& p : f.params)
    if (TakesArgument(p)) names += (names.empty() ? "" : " ") + ToUtf8(p.name);
  return names.empty() ? "no arguments" : names;
}

// Integers go as VT_I4 and other texts as VT_BSTR; a string parameter always gets the text
// itself, so that "007" stays "007".
HRESULT SetFromText(const std::string& text, VARTYPE parameterType, VARIANT* value) {
  LONG number = 0;
  if (parameterType != VT_BSTR && ParseLong(text, &number)) {
    value->vt = VT_I4;
    value->lVal = number;
    return S_OK;
  }
  value->bstrVal = UniqueBstr::Copy(ToUtf16(text)).release();
  if (value->bstrVal == nullptr) return E_OUTOFMEMORY;
  value->vt = VT_BSTR;
  return S_OK;
}

// Makes `a.passed` a reference of the parameter's type to `a.value`, which receives what the
// method writes. Only single pointers can be received.
bool ReferTo(VARTYPE vt, const tlb::Param& p, InvokeArgument* a) {
  if (p.type.indirection != 1) return false;
  if (vt == VT_VARIANT) {
    a->passed.vt = VT_BYREF | VT_VARIANT;
    a->passed.pvarVal = a->value.get();
    return true;
  }
  if (a->value->vt != vt) {  // an out-only parameter starts empty, of its type
    VariantClear(a->value.get());
    a->value->vt = vt;
    a->value->llVal = 0;
  }
  a->passed.vt = static_cast<VARTYPE>(VT_BYREF | vt);
  a->passed.byref = &a->value->llVal;
  return true;
}

int WrongCount(Session& s, const tlb::Function& f) {
  const std::string given = std::to_string(s.command.arguments.size());
  return Usage(s.err, ToUtf8(f.name) + " takes: " + ParameterList(f) + "; " + given + " given");
}

// Fills what Invoke receives for parameter `p`, taking its argument from the command line at
// *next when it takes one.
int PrepareArgument(Session& s, const tlb::Library& lib, const tlb::Function& f, const tlb::Param& p, std::size_t* next,
                    InvokeArgument* a) {
  const std::string where = ToUtf8(f.name) + ": " + ToUtf8(p.name);
  const VARTYPE vt = com::VariantTypeOf(lib, p.type);
  if (vt == VT_RECORD)
    return Usage(s.err, ToUtf8(f.name) + " passes the record " + ToUtf8(p.type.name) + " as " + ToUtf8(p.name) +
                            ": records cannot be given as text; use the profile, smtp and send commands");
  if (!TakesArgument(p)) return ReferTo(vt, p, a) ? kExitOk : Usage(s.err, where + " cannot be received as text");
  const std::vector<std::string>& given = s.command.arguments;
  if (*next == given.size()) {
    if (!p.optional) return WrongCount(s, f);
    a->passed.vt = VT_ERROR;
    a->passed.scode = DISP_E_PARAMNOTFOUND;
    return kExitOk;
  }
  const std::string& text = given[(*next)++];
  if (FAILED(SetFromText(text, vt, a->value.get()))) return Fail(s.err, "out of memory");
  if (!p.out) {
    a->passed = *a->value.get();  // a copy that does not own; `value` frees it
    return kExitOk;
  }
  // In and out: the method gets a reference to a value of the parameter's own type.
  if (vt != VT_VARIANT && FAILED(VariantChangeType(a->value.get(), a->value.get(), 0, vt)))
    return Usage(s.err, where + ": " + text + " does not convert to its type");
  return ReferTo(vt, p, a) ? kExitOk : Usage(s.err, where + " cannot be received as text");
}

int PrepareArguments(Session& s, const tlb::Library& lib, const tlb::Function& f,
                     std::vector<InvokeArgument>* arguments) {
  std::size_t next = 0;
  for (std::size_t k = 0; k < f.params.size(); ++k) {
    if (f.params[k].retval) continue;  // comes back as the result
    if (const int rc = PrepareArgument(s, lib, f, f.params[k], &next, &(*arguments)[k]); rc != kExitOk) return rc;
  }
  return next < s.command.arguments.size() ? WrongCount(s, f) : kExitOk;
}

void PrintValue(std::FILE* out, const std::string& label, const VARIANT& v);

void PrintArray(std::FILE* out, const std::string& label, SAFEARRAY* array) {
  VARTYPE vt = VT_EMPTY;
  LONG lower = 0, upper = -1;
  if (array == nullptr || SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetVartype(array, &vt))) {
    Write(out, label + "=(array)\n");
    return;
  }
  SafeArrayGetLBound(array, 1, &lower);
  SafeArrayGetUBound(array, 1, &upper);
  for (LONG i = lower; i <= upper; ++i) {
    UniqueVariant element;
    if (vt != VT_VARIANT) {  // the element's bytes go into the value of a VARIANT of its type
      element->vt = vt;
      element->llVal = 0;
    }
    void* place = vt == VT_VARIANT ? static_cast<void*>(element.get()) : static_cast<void*>(&element->llVal);
    if (FAILED(SafeArrayGetElement(array, &i, place))) VariantInit(element.get());
    PrintValue(out, label + "[" + std::to_string(i) + "]", *element.get());
  }
}

// "label=value", an array as one line per element ("label[0]=...").
void PrintValue(std::FILE* out, const std::string& label, const VARIANT& v) {
  if ((v.vt & VT_ARRAY) != 0) return PrintArray(out, label, v.parray);
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) {
    Write(out, label + "=\n");
    return;
  }
  UniqueVariant text;
  if (SUCCEEDED(VariantChangeType(text.get(), &v, VARIANT_ALPHABOOL, VT_BSTR)))
    Write(out, label + "=" + ToUtf8(BstrText(text->bstrVal)) + "\n");
  else Write(out, label + "=(value of type " + std::to_string(v.vt) + ")\n");
}

// The method's description: what it takes and gives.
// The view keeps the description alive, *f with it.
int DescribeMethod(Session& s, DISPID id, com::TypeView* view, const tlb::Function** f) {
  ComPtr<ITypeInfo> info;
  const HRESULT hr = s.server->GetTypeInfo(0, 0, info.put());
  if (FAILED(hr)) return Unexpected(s.err, "the server describes no methods", hr);
  if (!com::ViewOf(info.get(), view)) return Fail(s.err, "the server's description of its methods cannot be read");
  *f = com::FindFunction(*view, id, DISPATCH_METHOD);
  if (*f == nullptr) return Usage(s.err, ToUtf8(s.command.method) + " is not a method");
  return kExitOk;
}

int ReportInvokeFailure(Session& s, const tlb::Function& f, HRESULT hr, const ExceptionInfo& exception, UINT argErr,
                        std::size_t passedCount) {
  const std::string method = ToUtf8(f.name);
  if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) && argErr < passedCount) {
    // argErr counts from the end of the argument list.
    std::size_t position = passedCount - 1 - argErr;
    for (const auto& p : f.params)
      if (!p.retval && position-- == 0)
        return Usage(s.err, method + ": argument " + ToUtf8(p.name) + ": " + Explain(hr));
  }
  if (hr == DISP_E_EXCEPTION) {
    hr = exception.e.scode;
    if (exception.e.bstrDescription != nullptr && SysStringLen(exception.e.bstrDescription) > 0)
      return Fail(s.err, method + ": " + ToUtf8(WideView(exception.e.bstrDescription)) + " (" + CodeText(hr) + ")");
  }
  return Fail(s.err, method + ": " + Explain(hr));
}

int RunInvoke(Session& s) {
  std::u16string name = s.command.method;
  LPOLESTR names[] = {name.data()};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = s.server->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
  if (hr == DISP_E_UNKNOWNNAME) return Usage(s.err, "the server has no method " + Quoted(name));
  if (FAILED(hr)) return Unexpected(s.err, "looking up " + Quoted(name), hr);
  com::TypeView view;
  const tlb::Function* f = nullptr;
  if (const int rc = DescribeMethod(s, id, &view, &f); rc != kExitOk) return rc;
  std::vector<InvokeArgument> arguments(f->params.size());
  if (const int rc = PrepareArguments(s, *view.library, *f, &arguments); rc != kExitOk) return rc;
  std::vector<VARIANT> passed;  // in reverse: the last is the first parameter
  for (std::size_t k = f->params.size(); k-- > 0;)
    if (!f->params[k].retval) passed.push_back(arguments[k].passed);
  DISPPARAMS params{passed.data(), nullptr, static_cast<UINT>(passed.size()), 0};
  UniqueVariant result;
  ExceptionInfo exception;
  UINT argErr = 0;
  hr = s.server->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, result.put(), &exception.e, &argErr);
  // 1010 is no failure code, yet no success either.
  if (FAILED(hr) || hr == kResultNoKey) return ReportInvokeFailure(s, *f, hr, exception, argErr, passed.size());
  for (std::size_t k = 0; k < f->params.size(); ++k) {
    const tlb::Param& p = f->params[k];
    if (p.retval) PrintValue(s.out, ToUtf8(p.name), *result.get());
    else if (p.out) PrintValue(s.out, ToUtf8(p.name), *arguments[k].value.get());
  }
  return kExitOk;
}

// ---------------------------------------------------------------------------------------------
// The outbox.

std::string Age(std::int64_t ms) {
  const std::int64_t s = std::max<std::int64_t>(ms, 0) / 1000;
  if (s >= 3600) return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
  if (s >= 60) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s) + " s";
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int ReadOutbox(Session& s, std::vector<MailOutboxEntry>* entries) {
  if (const LONG r = MailOutboxList(entries); r != ERROR_SUCCESS)
    return FailWith(s.err, "the outbox " + MailOutboxDirectory() + " cannot be read", HRESULT_FROM_WIN32(r));
  return kExitOk;
}

// One line a message: ID, age, attempts, subject, last error. The body is never shown.
int RunOutboxList(Session& s) {
  std::vector<MailOutboxEntry> entries;
  if (const int rc = ReadOutbox(s, &entries); rc != kExitOk) return rc;
  const std::int64_t now = NowMs();
  for (const auto& e : entries)
    Write(s.out, e.id + "  age " + Age(now - e.created) + "  attempts " + std::to_string(e.attempts) + "  " +
                     Quoted(e.subject) + "  last error: " + ToUtf8(e.lastError) + "\n");
  return kExitOk;
}

int OutboxFailure(Session& s, const std::string& id, LONG r) {
  if (r == ERROR_FILE_NOT_FOUND) return Fail(s.err, "no message " + id + " waits in the outbox");
  if (r == ERROR_BUSY)
    return FailWith(s.err, "message " + id + " is being sent and did not come free within 3 minutes; try again",
                    HRESULT_FROM_WIN32(r));
  return FailWith(s.err, "message " + id, HRESULT_FROM_WIN32(r));
}

// The messages a retry or drop names: the one given, or every one waiting.
int TargetIds(Session& s, std::vector<std::string>* ids) {
  if (!s.command.messageId.empty()) {
    ids->push_back(s.command.messageId);
    return kExitOk;
  }
  std::vector<MailOutboxEntry> entries;
  if (const int rc = ReadOutbox(s, &entries); rc != kExitOk) return rc;
  for (const auto& e : entries) ids->push_back(e.id);
  return kExitOk;
}

int RunOutboxDrop(Session& s) {
  std::vector<std::string> ids;
  if (const int rc = TargetIds(s, &ids); rc != kExitOk) return rc;
  for (const auto& id : ids) {
    const LONG r = MailOutboxDrop(id);
    if (r == ERROR_FILE_NOT_FOUND && s.command.messageId.empty()) continue;  // delivered meanwhile
    if (r != ERROR_SUCCESS) return OutboxFailure(s, id, r);
    Write(s.out, id + " dropped\n");
  }
  return kExitOk;
}

// Makes the messages due; the alert server (running, as this command holds it) sees the
// change and tries them. Waits for each attempt's end, at most as long as a sending may last.
int RunOutboxRetry(Session& s) {
  std::vector<std::string> ids;
  if (const int rc = TargetIds(s, &ids); rc != kExitOk) return rc;
  std::map<std::string, int> attempts;
  std::vector<MailOutboxEntry> entries;
  if (const int rc = ReadOutbox(s, &entries); rc != kExitOk) return rc;
  for (const auto& e : entries) attempts[e.id] = e.attempts;
  for (const auto& id : ids) {
    const LONG r = MailOutboxMakeDue(id);
    if (r == ERROR_FILE_NOT_FOUND && s.command.messageId.empty()) continue;
    if (r != ERROR_SUCCESS) return OutboxFailure(s, id, r);
  }
  constexpr auto kBound = std::chrono::minutes(3);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  int rc = kExitOk;
  for (const auto& id : ids) {
    for (;;) {
      if (const int read = ReadOutbox(s, &entries); read != kExitOk) return read;
      const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
      if (it == entries.end()) {
        Write(s.out, id + " left the outbox: delivered, or refused for good (the event log says which)\n");
        break;
      }
      if (it->attempts > attempts[id]) {
        Write(s.out, id + " waits again, attempt " + std::to_string(it->attempts) +
                         " failed: " + ToUtf8(it->lastError) + "\n");
        rc = kExitFailure;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        rc = Fail(s.err, id + ": the alert server did not try it within 3 minutes");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return rc;
}

int Dispatch(Session& s) {
  switch (s.command.verb) {
    case NotifyVerb::kHelp: Write(s.out, kUsage); return kExitOk;
    case NotifyVerb::kProfiles: return RunProfiles(s);
    case NotifyVerb::kProfileShow: return RunProfileShow(s);
    case NotifyVerb::kProfileSet: return RunProfileSet(s);
    case NotifyVerb::kProfileRemove: return RunProfileRemove(s);
    case NotifyVerb::kActiveShow: return RunActiveShow(s);
    case NotifyVerb::kActiveSet: return RunActiveSet(s, s.command.profile);
    case NotifyVerb::kActiveClear: return RunActiveSet(s, u"");
    case NotifyVerb::kSmtpShow: return RunSmtpShow(s);
    case NotifyVerb::kSmtpSet: return RunSmtpSet(s);
    case NotifyVerb::kEvents: return RunEvents(s);
    case NotifyVerb::kSelect: return RunSelect(s);
    case NotifyVerb::kSend: return RunSend(s);
    case NotifyVerb::kInvoke: return RunInvoke(s);
    case NotifyVerb::kOutboxList: return RunOutboxList(s);
    case NotifyVerb::kOutboxRetry: return RunOutboxRetry(s);
    case NotifyVerb::kOutboxDrop: return RunOutboxDrop(s);
  }
  return kExitUsage;
}

}  // namespace

int ParseNotifyCtl(const std::vector<std::string>& args, NotifyCommand* command, std::FILE* err) {
  *command = NotifyCommand{};
  std::size_t at = 0;
  bool productGiven = false;
  if (!args.empty())
    if (const int rc = ParseProduct(args, &at, command, &productGiven, err); rc != kExitOk) return rc;
  if (at == args.size()) return Usage(err, "no command given");
  for (const VerbParser& v : kVerbs) {
    if (args[at] != v.word) continue;
    if (const int rc = v.parse(args, at + 1, command, err); rc != kExitOk) return rc;
    // The method's own arguments name the product, if it takes one.
    if (command->verb == NotifyVerb::kInvoke && productGiven)
      return Usage(err, "invoke: --product does not apply; pass the product as an argument of the method");
    return kExitOk;
  }
  return Usage(err, "unknown command " + args[at]);
}

bool NeedsServer(const NotifyCommand& command) {
  return command.verb != NotifyVerb::kHelp && command.verb != NotifyVerb::kOutboxList &&
         command.verb != NotifyVerb::kOutboxDrop;
}

int RunNotifyCommand(IEventNotify* server, const NotifyCommand& command, std::FILE* out, std::FILE* err,
                     std::FILE* in) {
  if (server == nullptr && NeedsServer(command)) return Fail(err, "no alert server");
  try {
    Session session{server, command, UniqueBstr::Copy(command.product), out, err, in, {}, false};
    if (!session.product) return Fail(err, "out of memory");
    // Asked beside the command, so that an unreachable cluster costs its bound once, not twice.
    if (NeedsServer(command)) session.clusterAway = std::async(std::launch::async, ClusterAwayNow).share();
    const int rc = Dispatch(session);
    if (ClusterAway(session) && !session.awaySaid)
      Write(err,
            "notifyctl: the cluster could not be reached: the alert server used this machine's local registry, "
            "whose settings are this node's own\n");
    return rc;
  } catch (const std::bad_alloc&) {
    return Fail(err, "out of memory");
  }
}

int RunNotifyCtl(IEventNotify* server, const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                 std::FILE* in) {
  NotifyCommand command;
  if (const int rc = ParseNotifyCtl(args, &command, err); rc != kExitOk) return rc;
  return RunNotifyCommand(server, command, out, err, in);
}

std::string ExplainActivation(HRESULT hr) {
  std::string words;
  if (hr == REGDB_E_CLASSNOTREG)
    words = "the alert server is not registered on this machine; run \"Postwarden /Service\"";
  else if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
    words = "the alert server's registered program is missing; register it again with \"Postwarden /Service\"";
  else if (hr == CO_E_SERVER_EXEC_FAILURE) words = "the alert server did not start, or did not answer in time";
  else if (hr == E_FAIL || hr == E_NOINTERFACE)
    words = "the alert server's type library is not registered; run \"Postwarden /Service\"";
  else return "cannot reach the alert server: " + Explain(hr);
  return "cannot reach the alert server: " + words + " (" + CodeText(hr) + ")";
}
