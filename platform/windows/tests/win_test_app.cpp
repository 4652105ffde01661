// win_test_app [--pool NAME] [--server NAME] [--timer-ms N] [--probe-tray]
//
// A small dialog program written against the window layer the way the monitor is: a status
// dialog with a tray icon and its menu, a poll timer, a close prompt, Pause and Resume that
// switch buttons and menu items, and an answer to the identification query. The tests drive
// it from outside. It prints "ready HWND tray=0|1" once its dialog is initialised, and
// "ended RESULT" when the dialog has ended.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/core/text.h"
#include "platform/windows/windows.h"

namespace win {
// The layer's box; MessageBoxW reaches it once the core forwards to the installed handler.
int ShowMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
}  // namespace win

namespace {

// The callback message the tray icon is registered with, and the icon's own id; TrayCallback
// ignores any other id, so a message for icon 102 changes nothing.
constexpr UINT kTrayMessage = WM_USER + 1;
constexpr UINT kTrayId = 101;

// One global shared by main, which sets the names and period from the arguments before the dialog
// runs, and by the dialog procedure. The server name starts empty, so CopyData matches only a
// query whose server half is empty unless --server is given.
struct State {
  std::u16string pool = u"Pool1", server;
  UINT timerMs = 3000;
  HMENU trayMenu = nullptr;
  NOTIFYICONDATAW nid{};
  BOOL iconAdded = FALSE;
  int ticks = 0;
  std::u16string log;
} g;

// The whole log is set again on each append, then scrolled by its own line count so the last line
// stays visible.
void AppendLog(HWND dialog, std::u16string_view text) {
  g.log += text;
  SetDlgItemTextW(dialog, 16, g.log.c_str());
  SendDlgItemMessageW(dialog, 16, EM_LINESCROLL, 0, SendDlgItemMessageW(dialog, 16, EM_GETLINECOUNT, 0, 0));
}

// Pause (1000) and Resume (1001) always have opposite states, both as buttons and in the tray
// popup. This relies on trayMenu, which is loaded in InitDialog.
void SetPaused(HWND dialog, bool paused) {
  EnableWindow(GetDlgItem(dialog, 1000), paused ? FALSE : TRUE);
  EnableWindow(GetDlgItem(dialog, 1001), paused ? TRUE : FALSE);
  HMENU popup = GetSubMenu(g.trayMenu, 0);
  EnableMenuItem(popup, 1000, MF_BYCOMMAND | (paused ? MF_GRAYED : MF_ENABLED));
  EnableMenuItem(popup, 1001, MF_BYCOMMAND | (paused ? MF_ENABLED : MF_GRAYED));
  AppendLog(dialog, paused ? u"Paused\r\n" : u"Resumed\r\n");
}

void InitDialog(HWND dialog) {
  WCHAR about[64];
  HMENU system = GetSystemMenu(dialog, FALSE);
  // The About entry is added only when string 101 loads. Its id 0x10 is what WM_SYSCOMMAND
  // compares against after masking with 0xFFF0.
  if (system != nullptr && LoadStringW(nullptr, 101, about, 64) > 0) {
    AppendMenuW(system, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(system, MF_STRING, 0x10, about);
  }
  HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(128));
  SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  g.nid.cbSize = NOTIFYICONDATAW_V2_SIZE;
  g.nid.hWnd = dialog;
  g.nid.uID = kTrayId;
  g.nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  g.nid.uCallbackMessage = kTrayMessage;
  g.nid.hIcon = icon;
  CopyWide(u"Window layer test", g.nid.szTip, 128);
  g.trayMenu = LoadMenuW(nullptr, MAKEINTRESOURCEW(129));
  // When NIM_ADD fails, iconAdded stays FALSE, so WM_DESTROY skips NIM_DELETE and the status label
  // reports no tray.
  g.iconAdded = Shell_NotifyIconW(NIM_ADD, &g.nid);
  SetDlgItemTextW(dialog, 11, g.iconAdded ? u"Status: tray" : u"Status: no tray");
  SetTimer(dialog, 1, g.timerMs, nullptr);
  // This is printed last, after the timer starts. Tests read the handle between "ready " and the
  // next space, and look for "tray=1".
  std::printf("ready 0x%llx tray=%d\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(dialog)),
              g.iconAdded ? 1 : 0);
  std::fflush(stdout);
}

void TrayCallback(HWND dialog, WPARAM id, LPARAM mouse) {
  if (id != kTrayId) return;
  // Position 0 (Show Status, 32776) is made the default before the popup opens at the cursor.
  if (mouse == WM_RBUTTONDOWN || mouse == WM_CONTEXTMENU) {
    POINT at{};
    GetCursorPos(&at);
    HMENU popup = GetSubMenu(g.trayMenu, 0);
    SetMenuDefaultItem(popup, 0, TRUE);
    TrackPopupMenu(popup, TPM_RIGHTBUTTON, at.x, at.y, 0, dialog, nullptr);
  } else if (mouse == WM_LBUTTONDBLCLK) {
    ShowWindow(dialog, SW_SHOW);
  }
}

// The identification query: the pool and server names at 0 and 64 of 128 bytes.
LONG_PTR CopyData(const COPYDATASTRUCT* cds) {
  // A buffer shorter than 128 bytes answers FALSE without being read.
  if (cds == nullptr || cds->cbData < 128) return FALSE;
  WCHAR names[64];
  std::memcpy(names, cds->lpData, 128);
  // The server occupies characters 0–31 and the pool 32–63. Zeroing the last character of each
  // half stops WideView inside it, so names compare on at most 31 characters. For example, server
  // "NODE2" and pool "Pool7" answer TRUE only for exactly that pair.
  names[31] = names[63] = 0;
  return WideView(names + 32) == g.pool && WideView(names) == g.server;
}

INT_PTR Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: InitDialog(dialog); return TRUE;
    case WM_TIMER: {
      ++g.ticks;
      const std::u16string text = u"ticks " + ToUtf16(std::to_string(g.ticks));
      SetDlgItemTextW(dialog, 13, text.c_str());
      // The remainder keeps the bar within 0–100, so tick 101 puts it back to 0.
      SendDlgItemMessageW(dialog, 15, PBM_SETPOS, static_cast<WPARAM>(g.ticks % 101), 0);
      return TRUE;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case 1000: SetPaused(dialog, true); return TRUE;
        case 1001: SetPaused(dialog, false); return TRUE;
        case 32776: ShowWindow(dialog, SW_SHOW); return TRUE;
        case IDCANCEL:
          // Cancel ends the dialog only on Yes. No is the default button, so Enter keeps it open.
          if (win::ShowMessageBox(dialog, u"Cancel everything?", nullptr,
                                  MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) == IDYES)
            EndDialog(dialog, IDCANCEL);
          return TRUE;
        default: return FALSE;
      }
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == 0x10) {
        AppendLog(dialog, u"About\r\n");
        return TRUE;
      }
      // Minimising hides the dialog instead; a tray double-click or Show Status brings it back.
      if ((wParam & 0xFFF0) == SC_MINIMIZE) {
        ShowWindow(dialog, SW_HIDE);
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE: {
      WCHAR prompt[128];
      LoadStringW(nullptr, 102, prompt, 128);
      // Yes ends the dialog with IDOK, which main prints as "ended 1". No only hides it.
      if (win::ShowMessageBox(dialog, prompt, nullptr, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES)
        EndDialog(dialog, IDOK);
      else ShowWindow(dialog, SW_HIDE);
      return TRUE;
    }
    case WM_COPYDATA:
      // A dialog procedure's return value only says the message was handled. The answer to
      // WM_COPYDATA must therefore be placed in DWLP_MSGRESULT.
      SetWindowLongPtrW(dialog, DWLP_MSGRESULT, CopyData(reinterpret_cast<const COPYDATASTRUCT*>(lParam)));
      return TRUE;
    case kTrayMessage: TrayCallback(dialog, wParam, lParam); return TRUE;
    case WM_DESTROY:
      if (g.iconAdded) Shell_NotifyIconW(NIM_DELETE, &g.nid);
      return FALSE;
    default: return FALSE;
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value is taken only when one follows. Otherwise it falls through to
    // the usage message and exit code 2. A non-numeric --timer-ms makes stoul throw.
    if (arg == "--pool" && i + 1 < argc) g.pool = ToUtf16(argv[++i]);
    else if (arg == "--server" && i + 1 < argc) g.server = ToUtf16(argv[++i]);
    else if (arg == "--timer-ms" && i + 1 < argc) g.timerMs = static_cast<UINT>(std::stoul(argv[++i]));
    else if (arg == "--probe-tray") {
      // Exit 0 when a notification area can take an icon (for tests that start a tray host).
      return DialogBoxParamW(
                 nullptr, MAKEINTRESOURCEW(200), nullptr,
                 [](HWND dialog, UINT message, WPARAM, LPARAM) -> INT_PTR {
                   // The probe adds and removes a bare icon with id 1, ends with 0 on success and
                   // 1 otherwise, and main turns that into exit code 0 or 1.
                   if (message != WM_INITDIALOG) return FALSE;
                   NOTIFYICONDATAW nid{};
                   nid.cbSize = NOTIFYICONDATAW_V2_SIZE;
                   nid.hWnd = dialog;
                   nid.uID = 1;
                   const BOOL added = Shell_NotifyIconW(NIM_ADD, &nid);
                   if (added) Shell_NotifyIconW(NIM_DELETE, &nid);
                   EndDialog(dialog, added ? 0 : 1);
                   return TRUE;
                 },
                 0) == 0
                 ? 0
                 : 1;
    } else {
      std::fprintf(stderr, "usage: win_test_app [--pool NAME] [--server NAME] [--timer-ms N] [--probe-tray]\n");
      return 2;
    }
  }
  // The message boxes, which are given no caption, are captioned with this name.
  SetApplicationName(u"Layer Test");
  const INT_PTR result = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(200), nullptr, Proc, 0);
  std::printf("ended %ld\n", static_cast<long>(result));
  std::fflush(stdout);
  // A negative result (the dialog could not be created) exits with 1. Results such as IDOK and
  // IDCANCEL exit with 0.
  return result < 0 ? 1 : 0;
}
