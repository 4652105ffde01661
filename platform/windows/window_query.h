// What `plat win` and tests read of a window besides its messages: the list of top-level
// windows with their state, a control's state, the menus a window shows, and its picture.
// Every function here works on windows of any process of the user (see windows.h) and is safe
// from any thread; each fails with the error numbers of SendMessageTimeoutW.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/windows/windows.h"

struct WindowInfo {
  HWND hwnd = nullptr;
  DWORD processId = 0;
  bool visible = false;
  bool enabled = false;
  bool iconic = false;
  int controlId = 0;         // 0 for a top-level window
  std::u16string className;  // "#32770" for dialogs and boxes; "Static", "Button", "Edit", ...
  std::u16string text;       // caption, or the control's text
};

// One line of a menu as `plat win menu` shows it.
struct MenuLine {
  int menu = 0;      // which menu of the window: 0, 1, ...
  std::string role;  // "system", "menu", or "popup" (open in TrackPopupMenu)
  int depth = 0;     // 0 for the items of the menu's top level
  UINT id = 0;       // command id; 0 for popups and separators
  UINT state = 0;    // MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_SEPARATOR, MF_POPUP, MF_DEFAULT
  std::u16string text;
};

// Every top-level window of the user's processes (as EnumWindows), with its state. Processes
// that do not answer within `timeoutMs` are left out.
std::vector<WindowInfo> ListWindows(DWORD timeoutMs = 2000);

// The state of one window or control. FALSE with the last error set.
BOOL QueryWindow(HWND window, WindowInfo* info, DWORD timeoutMs = 5000);

// The menus of a top-level window: its system menu's entries, the menus its procedure loaded,
// and the popup open in TrackPopupMenu, if any. FALSE with the last error set.
BOOL QueryMenus(HWND window, std::vector<MenuLine>* lines, DWORD timeoutMs = 5000);

// A PNG image of the window as it is drawn now. FALSE with the last error set.
BOOL CaptureWindow(HWND window, std::vector<BYTE>* png, DWORD timeoutMs = 10000);

// Text and numbers of handles as `plat win` prints and reads them ("0x3039000000001").
std::string FormatWindowHandle(HWND window);
bool ParseWindowHandle(const std::string& text, HWND* window);
