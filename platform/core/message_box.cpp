#include "platform/core/message_box.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/core/errors.h"
#include "platform/core/text.h"

namespace {

std::atomic<MessageBoxHandler> g_handler{nullptr};

struct Button {
  int id;
  const char* label;
};

struct ButtonRow {
  Button buttons[3];
  int count;
};

// The buttons of each box type (MB_TYPEMASK), left to right.
constexpr ButtonRow kRows[] = {
    {{{IDOK, "OK"}}, 1},                                                               // MB_OK
    {{{IDOK, "OK"}, {IDCANCEL, "Cancel"}}, 2},                                         // MB_OKCANCEL
    {{{IDABORT, "Abort"}, {IDRETRY, "Retry"}, {IDIGNORE, "Ignore"}}, 3},               // MB_ABORTRETRYIGNORE
    {{{IDYES, "Yes"}, {IDNO, "No"}, {IDCANCEL, "Cancel"}}, 3},                         // MB_YESNOCANCEL
    {{{IDYES, "Yes"}, {IDNO, "No"}}, 2},                                               // MB_YESNO
    {{{IDRETRY, "Retry"}, {IDCANCEL, "Cancel"}}, 2},                                   // MB_RETRYCANCEL
    {{{IDCANCEL, "Cancel"}, {IDTRYAGAIN, "Try Again"}, {IDCONTINUE, "Continue"}}, 3},  // MB_CANCELTRYCONTINUE
};

void WriteAll(const std::string& text) {
  static std::mutex mu;  // one box's lines stay together when several threads report at once
  std::lock_guard lock(mu);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  const UINT kind = type & MB_TYPEMASK;
  if (kind >= std::size(kRows)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (MessageBoxHandler handler = g_handler.load()) return handler(owner, text, caption, type);

  const ButtonRow& row = kRows[kind];
  // A default button beyond the box's buttons falls back to the first, as on a screen.
  const int index = static_cast<int>((type & MB_DEFMASK) >> 8);
  const Button& chosen = row.buttons[index < row.count ? index : 0];

  std::string out = caption ? ToUtf8(WideView(caption)) : std::string("Error");
  out += ": ";
  out += ToUtf8(WideView(text));
  if (out.empty() || out.back() != '\n') out += '\n';
  if (row.count > 1) out += std::string("(no display: answered ") + chosen.label + ")\n";
  WriteAll(out);
  return chosen.id;
}

void SetMessageBoxHandler(MessageBoxHandler handler) { g_handler.store(handler); }
