// plat win (the program plat-win, which plat runs for it): the windows of the user's programs
// from a shell. Lists them, reads their texts, states and menus, sends them messages, answers
// their message boxes and takes their pictures. Needs no display: it only talks to the
// programs' window sockets.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/windows/window_query.h"
#include "platform/windows/windows.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: plat win list                           HWND PID VISIBLE CAPTION of every window\n"
               "       plat win text HWND [ID]                 a window's (or a control's) text\n"
               "       plat win state HWND ID                  a control's state and text\n"
               "       plat win menu HWND                      the window's menus and their items\n"
               "       plat win command HWND ID                WM_COMMAND ID (chooses in an open popup)\n"
               "       plat win close HWND                     WM_CLOSE\n"
               "       plat win send HWND MSG WPARAM LPARAM    sends a message, prints its result\n"
               "       plat win post HWND MSG WPARAM LPARAM    posts a message\n"
               "       plat win copydata HWND HEXDATA          WM_COPYDATA with these bytes, prints the answer\n"
               "       plat win answer HWND Yes|No|OK|Cancel   answers a message box\n"
               "       plat win screenshot HWND FILE.png       a picture of the window\n"
               "MSG is a number or WM_COMMAND, WM_CLOSE, WM_SYSCOMMAND, WM_GETTEXTLENGTH, WM_USER+N, WM_APP+N.\n"
               "--timeout MS (before the command) bounds every wait; default 5000.\n");
  return 2;
}

// The window layer's errors, which the platform's table does not describe.
std::string Describe(DWORD error) {
  switch (error) {
    case ERROR_INVALID_WINDOW_HANDLE: return "Invalid window handle (no such window, or its program has ended).";
    case ERROR_CONTROL_ID_NOT_FOUND: return "Control ID not found.";
    case ERROR_INVALID_MESSAGE: return "The window cannot act on the sent message.";
    case ERROR_TIMEOUT:
      return "This operation returned because the timeout period expired (the program does not answer).";
    default: return ErrorText(static_cast<LONG>(error));
  }
}

int Fail(const char* what) {
  const DWORD error = GetLastError();
  std::fprintf(stderr, "plat win: %s: %s\n", what, Describe(error).c_str());
  return 1;
}

int Bad(const std::string& what) {
  std::fprintf(stderr, "plat win: %s\n", what.c_str());
  return 2;
}

bool ParseSigned(const std::string& text, long long min, long long max, long long* out) {
  if (text.empty() || text.size() > 24) return false;
  errno = 0;
  char* end = nullptr;
  const bool negative = text[0] == '-';
  const unsigned long long magnitude = std::strtoull(text.c_str() + (negative ? 1 : 0), &end, 0);
  if (errno != 0 || *end != '\0' || end == text.c_str() + (negative ? 1 : 0) || text[negative ? 1 : 0] == '-' ||
      text[negative ? 1 : 0] == '+')
    return false;
  if (magnitude > static_cast<unsigned long long>(max) + (negative ? 1ull : 0ull)) return false;
  const long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

bool ParseMessage(const std::string& text, UINT* message) {
  static const std::pair<const char*, UINT> kNames[] = {
      {"WM_NULL", WM_NULL},
      {"WM_CLOSE", WM_CLOSE},
      {"WM_COMMAND", WM_COMMAND},
      {"WM_SYSCOMMAND", WM_SYSCOMMAND},
      {"WM_GETTEXTLENGTH", WM_GETTEXTLENGTH},
      {"WM_USER", WM_USER},
      {"WM_APP", WM_APP},
      {"EM_GETLINECOUNT", EM_GETLINECOUNT},
      {"BM_CLICK", BM_CLICK},
  };
  const auto plus = text.find('+');
  const std::string base = text.substr(0, plus);
  long long offset = 0;
  if (plus != std::string::npos && !ParseSigned(text.substr(plus + 1), 0, 0x3FFF, &offset)) return false;
  for (const auto& [name, value] : kNames)
    if (base == name) return *message = value + static_cast<UINT>(offset), true;
  long long number;
  if (plus != std::string::npos || !ParseSigned(text, 0, 0xFFFF, &number)) return false;
  *message = static_cast<UINT>(number);
  return true;
}

bool ParseHex(const std::string& text, std::vector<BYTE>* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto digit = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return true;
}

// A window's text in full, whatever its length.
bool ReadText(HWND window, DWORD timeout, std::u16string* text) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, timeout, &length)) return false;
  std::u16string buffer(static_cast<std::size_t>(length) + 1, u'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()), SMTO_ABORTIFHUNG,
                           timeout, &copied))
    return false;
  buffer.resize(static_cast<std::size_t>(copied));
  *text = std::move(buffer);
  return true;
}

const char* StateName(UINT state) {
  if (state & MF_GRAYED) return "grayed";
  if (state & MF_DISABLED) return "disabled";
  return "enabled";
}

int PrintMenus(const std::vector<MenuLine>& lines) {
  int current = -1;
  for (const auto& line : lines) {
    if (line.menu != current) {
      current = line.menu;
      std::printf("%s\n", line.role.c_str());
    }
    const std::string indent(static_cast<std::size_t>(2 + 2 * line.depth), ' ');
    if (line.state & MF_SEPARATOR) {
      std::printf("%sseparator\n", indent.c_str());
    } else if (line.state & MF_POPUP) {
      std::printf("%spopup \"%s\"\n", indent.c_str(), ToUtf8(line.text).c_str());
    } else {
      std::printf("%s%u %s%s%s \"%s\"\n", indent.c_str(), line.id, StateName(line.state),
                  (line.state & MF_DEFAULT) ? " default" : "", (line.state & MF_CHECKED) ? " checked" : "",
                  ToUtf8(line.text).c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  DWORD timeout = 5000;
  if (args.size() >= 2 && args[0] == "--timeout") {
    long long value;
    if (!ParseSigned(args[1], 1, 3600000, &value)) return Bad("--timeout takes milliseconds from 1 to 3600000");
    timeout = static_cast<DWORD>(value);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  const std::string command = args[0];
  const auto need = [&](std::size_t n) { return args.size() == n + 1; };

  if (command == "list" && need(0)) {
    for (const auto& w : ListWindows(timeout))
      std::printf("%s %u %d %s\n", FormatWindowHandle(w.hwnd).c_str(), w.processId, w.visible ? 1 : 0,
                  ToUtf8(w.text).c_str());
    return 0;
  }
  if (args.size() < 2) return Usage();
  HWND window = nullptr;
  if (!ParseWindowHandle(args[1], &window)) return Bad("not a window handle: " + args[1]);

  // The control ID of the window; 0, or the exit code of the failure.
  const auto item = [&](const std::string& text, HWND* out) {
    long long id;
    if (!ParseSigned(text, -1, 0xFFFF, &id)) return Bad("not a control id: " + text);
    *out = GetDlgItem(window, static_cast<int>(id));
    if (*out == nullptr) return Fail(("control " + text).c_str());
    return 0;
  };

  if (command == "text" && (need(1) || need(2))) {
    HWND target = window;
    if (need(2))
      if (const int failed = item(args[2], &target)) return failed;
    std::u16string text;
    if (!ReadText(target, timeout, &text)) return Fail("text");
    std::printf("%s\n", ToUtf8(text).c_str());
    return 0;
  }
  if (command == "state" && need(2)) {
    HWND target = nullptr;
    if (const int failed = item(args[2], &target)) return failed;
    WindowInfo info;
    if (!QueryWindow(target, &info, timeout)) return Fail("state");
    std::printf("enabled=%d visible=%d class=%s text=%s\n", info.enabled ? 1 : 0, info.visible ? 1 : 0,
                ToUtf8(info.className).c_str(), ToUtf8(info.text).c_str());
    return 0;
  }
  if (command == "menu" && need(1)) {
    std::vector<MenuLine> lines;
    if (!QueryMenus(window, &lines, timeout)) return Fail("menu");
    return PrintMenus(lines);
  }
  if (command == "command" && need(2)) {
    long long id;
    if (!ParseSigned(args[2], 0, 0xFFFF, &id)) return Bad("not a command id: " + args[2]);
    if (!PostMessageW(window, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0)) return Fail("command");
    return 0;
  }
  if (command == "close" && need(1)) {
    if (!PostMessageW(window, WM_CLOSE, 0, 0)) return Fail("close");
    return 0;
  }
  if ((command == "send" || command == "post") && need(4)) {
    UINT message;
    long long wParam, lParam;
    if (!ParseMessage(args[2], &message)) return Bad("not a message: " + args[2]);
    if (!ParseSigned(args[3], 0, 0x7FFFFFFFFFFFFFFFll, &wParam)) return Bad("not a WPARAM: " + args[3]);
    if (!ParseSigned(args[4], -0x7FFFFFFFFFFFFFFFll, 0x7FFFFFFFFFFFFFFFll, &lParam))
      return Bad("not an LPARAM: " + args[4]);
    if (command == "post") {
      if (!PostMessageW(window, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam))) return Fail("post");
      return 0;
    }
    if (message == WM_GETTEXT || message == WM_SETTEXT || message == WM_COPYDATA)
      return Bad("use text or copydata for messages that carry data");
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(window, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam),
                             SMTO_ABORTIFHUNG, timeout, &result))
      return Fail("send");
    std::printf("%lld\n", static_cast<long long>(result));
    return 0;
  }
  if (command == "copydata" && need(2)) {
    std::vector<BYTE> data;
    if (!ParseHex(args[2], &data)) return Bad("HEXDATA must be pairs of hexadecimal digits");
    COPYDATASTRUCT cds{0, static_cast<DWORD>(data.size()), data.empty() ? nullptr : data.data()};
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, timeout,
                             &result))
      return Fail("copydata");
    std::printf("%lld\n", static_cast<long long>(result));
    return 0;
  }
  if (command == "answer" && need(2)) {
    static const std::pair<const char*, int> kAnswers[] = {
        {"Yes", IDYES}, {"No", IDNO}, {"OK", IDOK}, {"Cancel", IDCANCEL}};
    int id = 0;
    for (const auto& [name, value] : kAnswers)
      if (args[2] == name) id = value;
    if (id == 0) return Bad("answer Yes, No, OK or Cancel");
    WindowInfo info;
    if (!QueryWindow(window, &info, timeout)) return Fail("answer");
    if (info.className != u"#32770" || info.controlId != 0) return Bad("not a message box or dialog: " + args[1]);
    if (GetDlgItem(window, id) == nullptr) return Fail(("the box has no " + args[2] + " button").c_str());
    if (!PostMessageW(window, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0)) return Fail("answer");
    return 0;
  }
  if (command == "screenshot" && need(2)) {
    std::vector<BYTE> png;
    if (!CaptureWindow(window, &png, timeout)) return Fail("screenshot");
    std::ofstream out(args[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    out.close();
    if (!out) return Bad("cannot write " + args[2]);
    return 0;
  }
  return Usage();
}
