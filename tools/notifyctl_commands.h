// notifyctl: the administrator's and script writer's client of the alert server. The command
// line is parsed first, without the server, so that a mistyped command never starts one; the
// parsed command then runs against any IEventNotify, a proxy of the running server or an
// object in this process.
//
// Output: results on `out`, one item per line; every failure explained in words, with the
// server's result code, on `err`. Passwords are never printed and never taken from the
// command line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "alert_server/event_notify.h"

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the server refused or failed, or a file or input could not be used
inline constexpr int kExitUsage = 2;    // the command line cannot be carried out as written

enum class NotifyVerb {
  kHelp,
  kProfiles,
  kProfileShow,
  kProfileSet,
  kProfileRemove,
  kActiveShow,
  kActiveSet,
  kActiveClear,
  kSmtpShow,
  kSmtpSet,
  kEvents,
  kSelect,
  kSend,
  kInvoke,
  kOutboxList,
  kOutboxRetry,
  kOutboxDrop,
};

// One recipient slot that `profile set` changes.
struct SlotChange {
  int slot = 0;  // 1 to 5
  std::u16string address;
  bool active = false;
};

enum class AuthChange { kKeep, kOn, kOff };
enum class PasswordSource { kNone, kFile, kStdin };

struct SmtpChange {
  std::u16string server, from, user;
  LONG port = 0;
  AuthChange auth = AuthChange::kKeep;
  PasswordSource passwordSource = PasswordSource::kNone;
  std::string passwordFile;
  std::string tls;     // --tls: opportunistic, required or off; empty: the stored policy stays
  std::string caFile;  // --ca-file, with --tls required: the CA the server's certificate must verify against
};

// A command line as parsed; only the fields of its verb are used.
struct NotifyCommand {
  NotifyVerb verb = NotifyVerb::kHelp;
  std::u16string product = kDefaultProductId;
  std::u16string profile;  // profile show/set/remove, active NAME, events/select --profile
  bool profileGiven = false;
  std::vector<SlotChange> slots;
  SmtpChange smtp;
  std::vector<std::u16string> numbers;  // select: the No texts to select
  LONG eventCode = 0;
  std::u16string resource;
  std::u16string method;               // invoke
  std::vector<std::string> arguments;  // invoke, as typed
  std::string messageId;               // outbox retry/drop: one message; empty: every message
};

// Parses `args` (without the program name). kExitOk with *command filled, or kExitUsage after
// explaining on `err`. Reads no file and calls nothing.
int ParseNotifyCtl(const std::vector<std::string>& args, NotifyCommand* command, std::FILE* err);

// Whether the command talks to the server: all but help and the outbox's listing and drop,
// which read and change this machine's outbox directly. (A retry needs the server, which
// sends the mail.)
bool NeedsServer(const NotifyCommand& command);

// Runs a parsed command. `server` may be null only for help. `in` is read only for
// --password-stdin. Returns the exit code.
int RunNotifyCommand(IEventNotify* server, const NotifyCommand& command, std::FILE* out, std::FILE* err, std::FILE* in);

// ParseNotifyCtl, then RunNotifyCommand.
int RunNotifyCtl(IEventNotify* server, const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                 std::FILE* in);

// Why the alert server could not be reached, in words, for a failed creation of its object.
std::string ExplainActivation(HRESULT hr);
