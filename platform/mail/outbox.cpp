#include "platform/mail/outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "platform/core/errors.h"
#include "platform/core/fd.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/core/timer.h"
#include "platform/mail/mail.h"
#include "platform/mail/spool.h"

namespace {

using mail::Composed;

constexpr char kMagic[] = "plat-mail-outbox 1";
constexpr std::size_t kIdLength = 16 + 1 + 8 + 1 + 8;
constexpr std::size_t kMaxFile = 64u << 20;           // a kept message larger than this is damaged
constexpr std::int64_t kLeftoverAgeMs = 3600 * 1000;  // a temporary file older is a dead writer's

// An errno as the platform's error number.
LONG ErrorOf(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    default: return ERROR_WRITE_FAULT;
  }
}

constexpr LONG kBusy = -1;  // Locked::Take without waiting: another holds the message
// How long a drop or a "make due" waits for an attempt under way (or its keeper's report) to
// end: as long as a sending may last. Divided by PLAT_TIMER_SCALE, as the retry intervals are,
// but never below kLockWaitFloor: an attempt takes real time, however fast the timers run.
constexpr std::chrono::minutes kLockWait{3};
constexpr std::chrono::milliseconds kLockWaitFloor{2000};

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string PathOf(std::string_view id) { return MailOutboxDirectory() + "/" + std::string(id); }

// Whether `name` is that of a file Store writes before renaming it: ".", an id, ".tmp".
bool IsTemporaryName(std::string_view name) {
  return name.size() == 1 + kIdLength + 4 && name.front() == '.' && name.substr(1 + kIdLength) == ".tmp" &&
         MailOutboxValidId(name.substr(1, kIdLength));
}

// The middle part of an id: which envelope the message goes to.
std::string_view EnvelopeOf(std::string_view id) { return id.substr(17, 8); }

std::uint32_t EnvelopeHash(const Composed& m) {
  std::vector<std::string> recipients = m.recipients;
  std::sort(recipients.begin(), recipients.end());
  std::uint32_t h = 2166136261u;  // FNV-1a
  auto add = [&](const std::string& text) {
    for (const unsigned char c : text + '\0') h = (h ^ c) * 16777619u;
  };
  add(m.sender);
  for (const auto& r : recipients) add(r);
  return h;
}

// The outbox directory, made when missing, 0700 whatever made it before. Empty when it is
// there; otherwise why not.
std::string PrepareDirectory() {
  if (!MakePlatDirectory("spool")) return "The directory " + PlatPath("spool") + " cannot be made.";
  const std::string dir = MailOutboxDirectory();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return dir + ": " + std::strerror(errno);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dir + " is not a directory.";
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) return dir + ": " + std::strerror(errno);
  return {};
}

bool SyncDirectory() {
  const UniqueFd dir(open(MailOutboxDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && fsync(dir.get()) == 0;
}

// One line of the header: "%", CR and LF escaped, so that any text fits on it.
std::string Escape(std::u16string_view text) {
  std::string out;
  for (const char c : ToUtf8(text)) {
    if (c == '%') out += "%25";
    else if (c == '\n') out += "%0A";
    else if (c == '\r') out += "%0D";
    else out += c;
  }
  return out;
}

std::u16string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view code = text.substr(i, 3);
    const char c = code == "%25" ? '%' : code == "%0A" ? '\n' : code == "%0D" ? '\r' : 0;
    out += c != 0 ? c : text[i];
    if (c != 0) i += 2;
  }
  return ToUtf16(out);
}

// A kept message as its file holds it.
struct Kept {
  MailOutboxEntry entry;
  Composed message;
};

std::string Serialize(const Kept& k) {
  const MailOutboxEntry& e = k.entry;
  std::string text = std::string(kMagic) + "\n";
  text += "owner " + Escape(e.owner) + "\n";
  text += "subject " + Escape(e.subject) + "\n";
  text += "error " + Escape(e.lastError) + "\n";
  text += "created " + std::to_string(e.created) + "\n";
  text += "next " + std::to_string(e.nextAttempt) + "\n";
  text += "expires " + std::to_string(e.expires) + "\n";
  text += "attempts " + std::to_string(e.attempts) + "\n";
  text += "sender " + k.message.sender + "\n";
  for (const auto& r : k.message.recipients) text += "recipient " + r + "\n";
  if (!k.message.needsSmtpUtf8.empty()) text += "smtputf8 " + k.message.needsSmtpUtf8 + "\n";
  text += "size " + std::to_string(k.message.bytes.size()) + "\n\n";
  return text + k.message.bytes;
}

bool ParseNumber(std::string_view text, std::int64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  std::int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *value = n;
  return true;
}

bool Parse(const std::string& id, const std::string& text, Kept* k) {
  std::size_t at = 0;
  auto line = [&](std::string_view* out) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    *out = std::string_view(text).substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string_view l;
  if (!line(&l) || l != kMagic) return false;
  k->entry.id = id;
  std::int64_t size = -1, attempts = 0;
  while (line(&l) && !l.empty()) {
    const std::size_t space = l.find(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view name = l.substr(0, space), value = l.substr(space + 1);
    bool ok = true;
    if (name == "owner") k->entry.owner = Unescape(value);
    else if (name == "subject") k->entry.subject = Unescape(value);
    else if (name == "error") k->entry.lastError = Unescape(value);
    else if (name == "created") ok = ParseNumber(value, &k->entry.created);
    else if (name == "next") ok = ParseNumber(value, &k->entry.nextAttempt);
    else if (name == "expires") ok = ParseNumber(value, &k->entry.expires);
    else if (name == "attempts") ok = ParseNumber(value, &attempts) && attempts < 1000000;
    else if (name == "sender") k->message.sender = value;
    else if (name == "recipient") k->message.recipients.emplace_back(value);
    else if (name == "smtputf8") k->message.needsSmtpUtf8 = value;
    else if (name == "size") ok = ParseNumber(value, &size);
    if (!ok) return false;
  }
  k->entry.attempts = static_cast<int>(attempts);
  if (!l.empty() || size < 0 || text.size() - at != static_cast<std::size_t>(size)) return false;
  if (k->message.sender.empty() || k->message.recipients.empty()) return false;
  k->message.bytes = text.substr(at);
  return true;
}

bool ReadWhole(int fd, std::string* text) {
  text->clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buffer, static_cast<std::size_t>(n));
    if (text->size() > kMaxFile) return false;
  }
}

bool Load(std::string_view id, int fd, Kept* k) {
  std::string text;
  return lseek(fd, 0, SEEK_SET) == 0 && ReadWhole(fd, &text) && Parse(std::string(id), text, k);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the message's file whole: a temporary name, synced, renamed over its place, the
// directory synced. A crash at any step leaves the old file or the new one, never a part.
// Empty when done; otherwise why not, and the temporary file is gone. With `held`, the new
// file is locked (as Locked locks it) before it takes its name, and stays locked in *held, so
// that no pass can take it between.
std::string Store(const Kept& k, UniqueFd* held = nullptr) {
  const std::string tmp = MailOutboxDirectory() + "/." + k.entry.id + ".tmp", final = PathOf(k.entry.id);
  const std::string data = Serialize(k);
  std::string why;
  UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::strerror(errno);
  if ((held != nullptr && flock(fd.get(), LOCK_EX) != 0) || !WriteAll(fd.get(), data) || fsync(fd.get()) != 0)
    why = std::strerror(errno);
  if (why.empty() && rename(tmp.c_str(), final.c_str()) != 0) why = std::strerror(errno);
  if (!why.empty()) {
    unlink(tmp.c_str());
    return why;
  }
  if (!SyncDirectory()) return std::strerror(errno);
  if (held != nullptr) *held = std::move(fd);
  return {};
}

std::chrono::milliseconds ScaledLockWait() {
  const double scaled = static_cast<double>(std::chrono::milliseconds(kLockWait).count()) / TimerScale();
  return std::max(std::chrono::milliseconds(static_cast<std::int64_t>(scaled)), kLockWaitFloor);
}

// A message's file, open and locked (flock, exclusive) while the object lives. The lock is
// taken on the file the name holds when it is taken: a file replaced meanwhile is opened anew.
class Locked {
 public:
  // ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, kBusy (not waiting, and another holds it), ERROR_BUSY
  // (waiting, and another held it all the while), or another error number.
  LONG Take(std::string_view id, bool wait) {
    const std::string path = PathOf(id);
    const auto deadline = std::chrono::steady_clock::now() + ScaledLockWait();
    for (;;) {
      UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
      if (!fd) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorOf(errno);
      if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return ErrorOf(errno);
        if (!wait) return kBusy;
        if (std::chrono::steady_clock::now() >= deadline) return ERROR_BUSY;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;  // the file may have been replaced meanwhile: opened anew
      }
      struct stat held {
      }, named{};
      if (fstat(fd.get(), &held) != 0) return ErrorOf(errno);
      if (stat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) return ERROR_FILE_NOT_FOUND;
        return ErrorOf(errno);
      }
      if (held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
        fd_ = std::move(fd);
        return ERROR_SUCCESS;
      }
    }
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

LONG Remove(std::string_view id) {
  if (unlink(PathOf(id).c_str()) != 0) return ErrorOf(errno);
  SyncDirectory();
  return ERROR_SUCCESS;
}

std::vector<std::string> Ids() {
  std::vector<std::string> ids;
  DIR* dir = opendir(MailOutboxDirectory().c_str());
  if (dir == nullptr) return ids;
  while (const dirent* e = readdir(dir))
    if (MailOutboxValidId(e->d_name)) ids.emplace_back(e->d_name);
  closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::u16string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return ToUtf16(text);
}

// One attempt at a due message that this pass holds locked. The next attempt's time, or
// nothing when the message left the outbox.
std::optional<std::int64_t> Attempt(Kept& k, const MailOutboxConfigure& configure, const MailOutboxReport& report) {
  const MailOutboxEntry before = k.entry;
  MailMessage settings;
  std::u16string description;
  // Settings that cannot be read now (a cluster away) may be readable at the next attempt.
  HRESULT hr = configure(k.entry.owner, &settings);
  const bool configured = SUCCEEDED(hr);
  if (!configured) description = u"The mail settings for a retry could not be read (" + Hex(hr) + u").";
  else hr = settings.SendKept(k.message, &description);
  if (SUCCEEDED(hr)) {
    // Removed after the server's acceptance: a crash between the two sends it once more.
    Remove(k.entry.id);
    report(before, MailOutboxOutcome::kDelivered, u"");
    return std::nullopt;
  }
  const std::int64_t now = NowMs();
  if ((configured && !MailFailureMayPass(hr, description)) || now >= k.entry.expires) {
    Remove(k.entry.id);
    k.entry.attempts += 1;
    report(k.entry, MailOutboxOutcome::kGivenUp, description);
    return std::nullopt;
  }
  k.entry.attempts += 1;
  k.entry.lastError = description;
  k.entry.nextAttempt = std::min(now + MailOutboxRetryInterval(k.entry.attempts), k.entry.expires);
  // A state that cannot be written (a full disk) keeps the old one; this pass still waits.
  Store(k);
  report(k.entry, MailOutboxOutcome::kWaiting, description);
  return k.entry.nextAttempt;
}

}  // namespace

namespace mail {

std::string KeepInOutbox(const Composed& message, std::u16string_view owner, std::u16string_view subject,
                         std::u16string_view lastError, std::int64_t keepFor, UniqueFd* held) {
  if (std::string why = PrepareDirectory(); !why.empty()) return why;
  const std::int64_t now = NowMs();
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::uint32_t random = 0;
  randombytes_buf(&random, sizeof random);
  char id[kIdLength + 1];
  std::snprintf(id, sizeof id, "%016" PRIx64 "-%08" PRIx32 "-%08" PRIx32, static_cast<std::uint64_t>(ns),
                EnvelopeHash(message), random);
  Kept k{{id, std::u16string(owner), std::u16string(subject), std::u16string(lastError), now, 0, 0, 1}, message};
  k.entry.nextAttempt = now + MailOutboxRetryInterval(1);
  k.entry.expires = now + static_cast<std::int64_t>(static_cast<double>(keepFor) / TimerScale());
  if (std::string why = Store(k, held); !why.empty()) {
    unlink(PathOf(id).c_str());
    return why;
  }
  return {};
}

bool OutboxHoldsEnvelope(const Composed& message) {
  char envelope[9];
  std::snprintf(envelope, sizeof envelope, "%08" PRIx32, EnvelopeHash(message));
  for (const auto& id : Ids())
    if (EnvelopeOf(id) == envelope) return true;
  return false;
}

}  // namespace mail

std::string MailOutboxDirectory() { return PlatPath("spool/mail"); }

bool MailOutboxValidId(std::string_view id) {
  if (id.size() != kIdLength || id[16] != '-' || id[25] != '-') return false;
  for (std::size_t i = 0; i < id.size(); ++i)
    if (i != 16 && i != 25 && !((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  return true;
}

std::int64_t MailOutboxRetryInterval(int attempts) {
  const int minutes = attempts <= 1 ? 1 : std::min(30, 1 << std::min(attempts - 1, 5));
  const double ms = minutes * 60000.0 / TimerScale();
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(ms));
}

LONG MailOutboxList(std::vector<MailOutboxEntry>* entries) {
  entries->clear();
  DIR* dir = opendir(MailOutboxDirectory().c_str());
  if (dir == nullptr) return errno == ENOENT ? ERROR_SUCCESS : ErrorOf(errno);
  closedir(dir);
  for (const auto& id : Ids()) {
    const UniqueFd fd(open(PathOf(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    Kept k;
    if (fd && Load(id, fd.get(), &k)) entries->push_back(std::move(k.entry));
  }
  return ERROR_SUCCESS;
}

void MailOutboxRemoveLeftovers() {
  DIR* dir = opendir(MailOutboxDirectory().c_str());
  if (dir == nullptr) return;
  const std::int64_t before = NowMs() - kLeftoverAgeMs;
  bool removed = false;
  while (const dirent* e = readdir(dir)) {
    struct stat st {};
    if (!IsTemporaryName(e->d_name) || fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::int64_t written = std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (S_ISREG(st.st_mode) && written < before && unlinkat(dirfd(dir), e->d_name, 0) == 0) removed = true;
  }
  closedir(dir);
  if (removed) SyncDirectory();
}

bool MailOutboxHasMail() { return !Ids().empty(); }

LONG MailOutboxDrop(std::string_view id) {
  if (!MailOutboxValidId(id)) return ERROR_INVALID_NAME;
  Locked held;
  if (const LONG r = held.Take(id, true); r != ERROR_SUCCESS) return r;
  return Remove(id);
}

LONG MailOutboxMakeDue(std::string_view id) {
  if (!MailOutboxValidId(id)) return ERROR_INVALID_NAME;
  Locked held;
  if (const LONG r = held.Take(id, true); r != ERROR_SUCCESS) return r;
  Kept k;
  if (!Load(id, held.fd(), &k)) return ERROR_INVALID_DATA;
  k.entry.nextAttempt = NowMs();
  const std::string why = Store(k);
  return why.empty() ? ERROR_SUCCESS : why == std::strerror(ENOSPC) ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
}

std::optional<std::int64_t> MailOutboxPass(const MailOutboxConfigure& configure, const MailOutboxReport& report) {
  std::optional<std::int64_t> next;
  auto wake = [&](std::int64_t at) { next = next ? std::min(*next, at) : at; };
  std::set<std::string, std::less<>> waiting;  // envelopes with an older message still waiting
  for (const auto& id : Ids()) {
    if (waiting.count(EnvelopeOf(id)) != 0) continue;
    Locked held;
    const LONG r = held.Take(id, false);
    if (r == ERROR_FILE_NOT_FOUND) continue;
    waiting.emplace(EnvelopeOf(id));
    Kept k;
    if (r != ERROR_SUCCESS || !Load(id, held.fd(), &k)) {
      // Another pass sends it (its change wakes the watch), its keeper still holds it (and
      // wakes its own process's pass when it lets go), or it cannot be read now.
      wake(NowMs() + MailOutboxRetryInterval(1));
      continue;
    }
    if (k.entry.nextAttempt > NowMs()) {
      wake(k.entry.nextAttempt);
      continue;
    }
    if (const auto at = Attempt(k, configure, report)) wake(*at);
    else waiting.erase(std::string(EnvelopeOf(id)));
  }
  return next;
}

MailOutboxWatch::MailOutboxWatch() {
  if (!PrepareDirectory().empty()) return;
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ >= 0 && inotify_add_watch(fd_, MailOutboxDirectory().c_str(), IN_MOVED_TO | IN_DELETE) < 0) {
    close(fd_);
    fd_ = -1;
  }
}

MailOutboxWatch::~MailOutboxWatch() {
  if (fd_ >= 0) close(fd_);
}

void MailOutboxWatch::Wait(int wakeFd, int milliseconds) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  poll(fds, wakeFd >= 0 ? 2 : 1, milliseconds);
  char buffer[4096];
  while (fd_ >= 0 && read(fd_, buffer, sizeof buffer) > 0) {}
}
