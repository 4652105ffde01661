#include "cleanup_service/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "cleanup_service/backup_directory.h"
#include "cleanup_service/identifiers.h"
#include "cleanup_service/service_key.h"
#include "platform/core/module.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/resources/resources.h"

namespace {

constexpr const char16_t* kDefaultLogName = u"Hivekeep.log";
// A LogFile holding any of these names a path, which the command line refuses; set by hand,
// it must not lead the log out of the backup directory. The names of the service's own files
// there (IsServiceFileName) are refused alike.
constexpr std::u16string_view kInvalidNameCharacters = u"\\/:*?\"<>|";

std::mutex g_logLock;  // one record at a time, dynamicMessage with it
WCHAR dynamicMessage[260];

// printf-like for the string table's formats: each %s or %d takes the next argument as it
// stands (the arguments are never read as formats), %% is a percent sign.
std::u16string Format(std::u16string_view format, std::initializer_list<std::u16string_view> args) {
  std::u16string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char16_t c = format[i];
    if (c == u'%' && i + 1 < format.size()) {
      const char16_t kind = format[i + 1];
      if (kind == u's' || kind == u'd') {
        if (next != args.end()) out += *next++;
        ++i;
        continue;
      }
      if (kind == u'%') {
        out += u'%';
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::u16string TwoDigits(unsigned n) {
  return {static_cast<char16_t>(u'0' + n / 10 % 10), static_cast<char16_t>(u'0' + n % 10)};
}

bool IsPlainName(std::u16string_view name) {
  return !name.empty() && name.find_first_of(kInvalidNameCharacters) == std::u16string_view::npos &&
         !IsServiceFileName(name);
}

// Opens a regular file for appending; never follows a link or blocks on a pipe.
int OpenForAppend(const std::u16string& path) {
  const int fd =
      open(HostPath(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

void Append(const std::u16string& dir, const std::u16string& name, const std::string& bytes) {
  int fd = -1;
  if (IsPlainName(name)) fd = OpenForAppend(dir + u"\\" + name);
  if (fd < 0) fd = OpenForAppend(dir + u"\\" + kDefaultLogName);
  if (fd < 0) return;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

// WriteLog's body; the caller holds g_logLock.
void WriteRecord(UINT applicationId, UINT functionId, UINT messageId) {
  const std::u16string dir = BackupDirectory();
  std::u16string name;
  if (!ReadLogFileValue(&name)) return;
  std::u16string record;
  if (functionId == kIdsBoilerPlate) {
    record = LoadText(messageId);
  } else {
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::u16string message =
        messageId == kIdsDynamicString ? std::u16string(dynamicMessage) : LoadText(messageId);
    record = Format(LoadText(kFmtRecordApplication), {LoadText(applicationId)}) +
             Format(LoadText(kFmtRecordFunction), {LoadText(functionId)}) +
             Format(LoadText(kFmtRecordDateTime), {LogDate(now), LogTime(now)}) +
             Format(LoadText(kFmtRecordMessage), {message});
  }
  Append(dir, name, LogBytes(record));
}

}  // namespace

std::u16string LoadText(UINT id) {
  WCHAR text[260];
  LoadStringW(GetModuleHandleW(nullptr), id, text, 260);
  return text;
}

std::string LogBytes(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\n') {
      bytes += "\r\n";
    } else if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else {
      // A surrogate pair is one character: one "?".
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) ++i;
      bytes += '?';
    }
  }
  return bytes;
}

std::u16string LogDate(const SYSTEMTIME& time) {
  static constexpr const char16_t* kDays[] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
  static constexpr const char16_t* kMonths[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                                u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
  return std::u16string(kDays[time.wDayOfWeek % 7]) + u", " + kMonths[(time.wMonth + 11) % 12] + u" " +
         TwoDigits(time.wDay) + u" " + TwoDigits(time.wYear % 100);
}

std::u16string LogTime(const SYSTEMTIME& time) {
  const unsigned hour = time.wHour % 12 == 0 ? 12 : time.wHour % 12;
  return TwoDigits(hour) + u":" + TwoDigits(time.wMinute) + u":" + TwoDigits(time.wSecond) +
         (time.wHour < 12 ? u" AM" : u" PM");
}

void WriteLog(UINT applicationId, UINT functionId, UINT messageId) {
  std::lock_guard lock(g_logLock);
  WriteRecord(applicationId, functionId, messageId);
}

void WriteLogDynamic(UINT functionId, UINT formatId, std::initializer_list<std::u16string_view> args) {
  std::lock_guard lock(g_logLock);
  // dynamicMessage holds 259 characters: a longer text (a long command line) is cut there.
  CopyWide(Format(LoadText(formatId), args), dynamicMessage, 260);
  WriteRecord(kIdsApplication, functionId, kIdsDynamicString);
}
