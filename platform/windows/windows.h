// The window layer: modal dialogs built from dialog templates, their controls, menus, window
// timers, the wait cursor, message boxes and the notification-area (tray) icon, on Qt 6
// Widgets; and messages between the top-level windows of different processes.
//
// It is a library of its own (platwin), so that programs without windows never load Qt. It
// carries what the programs rely on: template layout in dialog units, control ids, dialog
// procedures and their default processing, timers, boxes, the tray and messages from other
// processes. Painting, fonts and styles are Qt's.
//
// Threads. The first thread that makes a window (a dialog, a box, a tray icon, a timer on no
// window) becomes the process's UI thread; the layer then creates the QApplication unless the
// program made one (a program that wants its own creates it before its first window). With neither DISPLAY,
// WAYLAND_DISPLAY nor QT_QPA_PLATFORM set the layer picks Qt's offscreen platform rather than letting Qt abort. Every
// function below must be called on the UI thread, except those marked "any thread".
//
// Window handles. An HWND names one window or control of one process: the process id in its
// upper 32 bits and a serial number in the lower ones, never reused within the process. The
// same handle works in every process of the user: functions marked "any process" reach a
// window of another process over its Unix socket ($PLAT_ROOT/run/win/PID, directory 0700,
// only the same user and root are served) and run the request on that process's UI thread.
// A closed window, an ended process or a socket that does not answer in time gives an error,
// never a hang.
#pragma once

#include "platform/core/errors.h"
#include "platform/core/handles.h"
#include "platform/core/message_box.h"
#include "platform/core/module.h"
#include "platform/core/types.h"
#include "platform/resources/resources.h"

using INT_PTR = std::intptr_t;
using LRESULT = LONG_PTR;

struct HICON__;
using HICON = HICON__*;
struct HMENU__;
using HMENU = HMENU__*;
using HGDIOBJ = void*;

struct POINT {
  LONG x;
  LONG y;
};

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

// The dialog procedure: returns TRUE when it handled the message, FALSE for the default
// processing described at DialogBoxParamW. A result for the message's sender (the answer to
// WM_COPYDATA) is stored with SetWindowLongPtrW(dialog, DWLP_MSGRESULT, value) before
// returning TRUE; WM_INITDIALOG's result is the return value itself.
using DLGPROC = INT_PTR (*)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
using TIMERPROC = void (*)(HWND window, UINT message, UINT_PTR timerId, DWORD tickCount);
using WNDENUMPROC = BOOL (*)(HWND window, LPARAM lParam);

// ---- Error numbers of this layer ------------------------------------------------------------

inline constexpr LONG ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr LONG ERROR_INVALID_MENU_HANDLE = 1401;
inline constexpr LONG ERROR_CONTROL_ID_NOT_FOUND = 1421;
inline constexpr LONG ERROR_INVALID_MESSAGE = 1002;

// ---- Messages -------------------------------------------------------------------------------
// WM_NULL, WM_QUIT, WM_TIMER and WM_USER come from platform/core/handles.h. WM_PAINT and
// WM_QUERYDRAGICON are never sent to a procedure: Qt paints, and a minimised window shows the
// icon set with WM_SETICON.

inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_SETFONT = 0x0030;
inline constexpr UINT WM_QUERYDRAGICON = 0x0037;
inline constexpr UINT WM_COPYDATA = 0x004A;
inline constexpr UINT WM_NOTIFY = 0x004E;
inline constexpr UINT WM_CONTEXTMENU = 0x007B;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
inline constexpr UINT WM_MBUTTONDOWN = 0x0207;
inline constexpr UINT WM_MBUTTONUP = 0x0208;
inline constexpr UINT WM_APP = 0x8000;

// Edit control: the log box.
inline constexpr UINT EM_SETSEL = 0x00B1;
inline constexpr UINT EM_LINESCROLL = 0x00B6;    // wParam columns, lParam lines; TRUE
inline constexpr UINT EM_GETLINECOUNT = 0x00BA;  // lines of the text (at least 1)
inline constexpr UINT EM_REPLACESEL = 0x00C2;    // lParam LPCWSTR replaces the selection
inline constexpr UINT EM_GETFIRSTVISIBLELINE = 0x00CE;

// Progress bar.
inline constexpr UINT PBM_SETRANGE = WM_USER + 1;  // lParam MAKELPARAM(min, max); old range
inline constexpr UINT PBM_SETPOS = WM_USER + 2;    // wParam position; old position
inline constexpr UINT PBM_GETPOS = WM_USER + 8;

// Buttons and statics.
inline constexpr UINT BM_CLICK = 0x00F5;     // the button is clicked: WM_COMMAND to its dialog
inline constexpr UINT STM_SETICON = 0x0170;  // wParam HICON; old icon
inline constexpr UINT STM_GETICON = 0x0171;
inline constexpr WORD BN_CLICKED = 0;

// The tab control's notification. The layer's tab control never gets a tab and never sends it;
// it is here for the handler tables that name it.
struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};
inline constexpr UINT TCN_SELCHANGE = static_cast<UINT>(-551);

// WM_COPYDATA: lParam points at this record; the data is copied to the receiver (across
// processes too) and is valid only while it handles the message.
struct COPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  LPVOID lpData;
};

// Window system commands (WM_SYSCOMMAND wParam; the low 4 bits belong to the system).
inline constexpr UINT SC_MINIMIZE = 0xF020;
inline constexpr UINT SC_CLOSE = 0xF060;
inline constexpr UINT SC_RESTORE = 0xF120;

// WM_SETICON wParam.
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;

// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_RESTORE = 9;

// SetWindowLongPtrW / GetWindowLongPtrW indexes of a dialog.
inline constexpr int DWLP_MSGRESULT = 0;
inline constexpr int DWLP_USER = 16;
inline constexpr int GWLP_USERDATA = -21;

// SendMessageTimeoutW flags: accepted; every send already ends at its time-out.
inline constexpr UINT SMTO_NORMAL = 0x0000;
inline constexpr UINT SMTO_BLOCK = 0x0001;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

// Message box icons the programs name besides those of platform/core/message_box.h.
inline constexpr UINT MB_ICONHAND = 0x00000010;
inline constexpr UINT MB_ICONSTOP = 0x00000010;
inline constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
inline constexpr UINT MB_ICONASTERISK = 0x00000040;

// The control id of a message box's text (its buttons have the ids of their results).
inline constexpr int IDC_MESSAGEBOX_TEXT = 0xFFFF;

constexpr WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) {
  return static_cast<WPARAM>(low) | (static_cast<WPARAM>(high) << 16);
}
constexpr LPARAM MAKELPARAM(WORD low, WORD high) {
  return static_cast<LPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}

// Resource types of this layer (the resource file's dialog, menu and icon blocks).
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)

// ---- The application --------------------------------------------------------------------------

// The application's name: the caption of every message box whose caption is null. Copied.
// Until set, such boxes are captioned with the executable's file name.
void SetApplicationName(LPCWSTR name);
// The name set above (or the executable's file name); belongs to the layer.
LPCWSTR GetApplicationName();

// ---- Dialogs ----------------------------------------------------------------------------------

// Builds the dialog of template `templateName` from the module's resources (module nullptr:
// the executable), shows it when the template has WS_VISIBLE, and runs it modally until
// EndDialog; returns EndDialog's result, or -1 when the template is missing or malformed
// (last error ERROR_RESOURCE_NAME_NOT_FOUND, ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_INVALID_DATA).
// `owner` (a dialog of this process) takes no input while the dialog runs.
//
// The procedure receives, in order: WM_CREATE (lParam 0; the controls exist), WM_INITDIALOG
// (lParam = initParam; the dialog is still hidden), then the messages of the dialog's life,
// and WM_DESTROY when it ends (after EndDialog, before this function returns). Timers, tray
// callbacks and messages from other processes arrive also while a box or a popup menu of the
// dialog is open (as on the platform: nested modal loops).
//
// Default processing when the procedure returns FALSE:
//   WM_CLOSE                   WM_COMMAND IDCANCEL
//   WM_COMMAND IDOK / IDCANCEL EndDialog with that id
//   WM_SYSCOMMAND SC_CLOSE     WM_CLOSE;  SC_MINIMIZE: minimise;  SC_RESTORE: restore
//   WM_SETICON                 the window's icon (ICON_BIG, ICON_SMALL: one Qt icon)
// The caption's close button and Alt+F4 arrive as WM_SYSCOMMAND SC_CLOSE, the minimise button
// as WM_SYSCOMMAND SC_MINIMIZE; Escape as WM_COMMAND IDCANCEL, Enter as the default push
// button's command. A push button's click is WM_COMMAND MAKEWPARAM(id, BN_CLICKED) with the
// button's handle in lParam.
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC proc, LPARAM initParam);

// Ends a modal dialog once its procedure returns; the dialog is hidden and destroyed and
// DialogBoxParamW returns `result`. FALSE with ERROR_INVALID_WINDOW_HANDLE for a handle that
// is not a running dialog of this process.
BOOL EndDialog(HWND dialog, INT_PTR result);

// Converts a rectangle in the dialog's units to pixels, from the template's font as the
// platform does: x * average character width / 4, y * character height / 8.
BOOL MapDialogRect(HWND dialog, RECT* rect);

// The control `id` of a dialog; nullptr with ERROR_CONTROL_ID_NOT_FOUND. Any process.
HWND GetDlgItem(HWND dialog, int id);

// Texts of windows and controls: a dialog's caption, a control's text or label (with its "&"
// marks, as stored). GetWindowTextW and GetDlgItemTextW copy at most size - 1 characters and
// a terminator and return the number copied (0 with the last error set on failure). Any
// process.
BOOL SetWindowTextW(HWND window, LPCWSTR text);
int GetWindowTextW(HWND window, LPWSTR buffer, int size);
int GetWindowTextLengthW(HWND window);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int size);

// Enables or disables a window or control of this process; returns TRUE when it was disabled
// before.
BOOL EnableWindow(HWND window, BOOL enable);
// Any process.
BOOL IsWindowEnabled(HWND window);

// A window of this process: SW_HIDE, SW_SHOW, SW_SHOWNORMAL, SW_RESTORE, SW_MINIMIZE,
// SW_SHOWMINIMIZED. Returns TRUE
// when the window was visible before. Showing does not raise or activate the window.
BOOL ShowWindow(HWND window, int command);
// A window is visible when it and its parents are shown; a minimised top-level window that
// is shown counts as visible. Any process.
BOOL IsWindowVisible(HWND window);
// TRUE when a top-level window is minimised. Any process.
BOOL IsIconic(HWND window);
// TRUE while the window exists. Any process.
BOOL IsWindow(HWND window);

// Converts a screen point to the window's client coordinates.
BOOL ScreenToClient(HWND window, POINT* point);

// Position and size in pixels: GetWindowRect in screen coordinates (a control's from its
// dialog's client origin plus the dialog's position), GetClientRect from (0, 0).
BOOL GetWindowRect(HWND window, RECT* rect);
BOOL GetClientRect(HWND window, RECT* rect);

// A dialog's stored value (DWLP_MSGRESULT, DWLP_USER, GWLP_USERDATA): returns the previous
// one; 0 with ERROR_INVALID_WINDOW_HANDLE or ERROR_INVALID_PARAMETER (another index).
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);

// ---- Messages ---------------------------------------------------------------------------------

// Sends a message and returns its result once handled. A window of this process: the dialog
// procedure (or the control) runs now on the UI thread (from another thread of the process,
// the caller waits for the UI thread). A window of another process: as SendMessageTimeoutW
// with a time-out of 30 s; 0 on failure, with the last error set.
//
// Messages a control handles itself: WM_GETTEXT, WM_GETTEXTLENGTH, WM_SETTEXT, WM_SETFONT,
// EM_GETLINECOUNT, EM_LINESCROLL, EM_SETSEL, EM_REPLACESEL, EM_GETFIRSTVISIBLELINE,
// PBM_SETRANGE, PBM_SETPOS, PBM_GETPOS, BM_CLICK, STM_SETICON, STM_GETICON.
// Any thread, any process.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);

// Sends a message and waits at most `timeout` ms for its result, stored in *result. Returns
// nonzero on success; 0 on failure with the last error: ERROR_TIMEOUT (not handled in time:
// the window's process hangs or is busy in a handler), ERROR_INVALID_WINDOW_HANDLE (no such
// window, or its process has ended), ERROR_ACCESS_DENIED (another user's window),
// ERROR_INVALID_MESSAGE (a message whose parameters cannot cross processes).
// Messages that cross processes: those whose parameters are numbers (WM_COMMAND, WM_CLOSE,
// WM_SYSCOMMAND, WM_USER and WM_APP ranges, the tray callback, PBM_*, EM_GETLINECOUNT, ...),
// and WM_GETTEXT (wParam buffer size, lParam buffer), WM_SETTEXT (lParam text) and WM_COPYDATA
// (lParam COPYDATASTRUCT*, at most 1 MiB of data), whose data the layer copies.
// While the UI thread waits for another process, its own windows are not served: two programs
// that send to each other at the same moment both wait out their time-outs.
// Any thread, any process.
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            DWORD_PTR* result);

// Queues a message for the window's UI thread and returns at once (for messages whose
// handler may open a box or a popup menu). Numeric parameters only (ERROR_INVALID_MESSAGE for
// WM_GETTEXT, WM_SETTEXT, WM_COPYDATA). FALSE with the last error as for SendMessageTimeoutW.
// Any thread, any process.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The first top-level window, of any process of the user, whose caption equals `windowName`
// (nullptr: any) and whose class equals `className` (nullptr: any; dialogs and message boxes
// have the class "#32770"); nullptr when there is none. Any thread.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
// Calls `proc` for every top-level window of every process of the user that uses this layer,
// message boxes included, until it returns FALSE. Processes that do not answer within 2 s are
// skipped. Any thread.
BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam);
// The id of the thread (in this process) or 0 (in another), and the process id in *processId.
// Any thread.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);

// ---- Menus ------------------------------------------------------------------------------------

inline constexpr UINT MF_BYCOMMAND = 0x0000;
inline constexpr UINT MF_BYPOSITION = 0x0400;
inline constexpr UINT MF_STRING = 0x0000;
inline constexpr UINT MF_ENABLED = 0x0000;
inline constexpr UINT MF_GRAYED = 0x0001;
inline constexpr UINT MF_DISABLED = 0x0002;
inline constexpr UINT MF_CHECKED = 0x0008;
inline constexpr UINT MF_POPUP = 0x0010;
inline constexpr UINT MF_SEPARATOR = 0x0800;
inline constexpr UINT MF_DEFAULT = 0x1000;

inline constexpr UINT TPM_LEFTALIGN = 0x0000;
inline constexpr UINT TPM_RIGHTBUTTON = 0x0002;
inline constexpr UINT TPM_NONOTIFY = 0x0080;
inline constexpr UINT TPM_RETURNCMD = 0x0100;

// Loads menu `name` from the module's resources (nullptr: the executable): a menu bar whose
// items are the popups of the resource's menu block. nullptr with the last error as for
// FindResourceW, or ERROR_INVALID_DATA. Release with DestroyMenu. A menu loaded while a dialog
// runs (from its procedure) is listed with that dialog by `plat win menu`, so its items' state
// can be read from other processes; a popup open in TrackPopupMenu is listed with its owner.
HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name);
// Destroys a menu and its popups. FALSE with ERROR_INVALID_MENU_HANDLE.
BOOL DestroyMenu(HMENU menu);
// The popup at `position` (belongs to its menu); nullptr when there is none.
HMENU GetSubMenu(HMENU menu, int position);
// Appends a string item (MF_STRING, with MF_GRAYED and MF_CHECKED as wished) or a separator.
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text);
// Number of items, or -1.
int GetMenuItemCount(HMENU menu);
// The command id at `position`: (UINT)-1 for a popup, a separator or no item.
UINT GetMenuItemID(HMENU menu, int position);
// MF_GRAYED / MF_DISABLED / MF_ENABLED; MF_BYCOMMAND searches the popups too. Returns the
// previous state (MF_ENABLED, MF_GRAYED or MF_DISABLED), or (DWORD)-1 when there is no such item.
DWORD EnableMenuItem(HMENU menu, UINT item, UINT flags);
// Its MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_SEPARATOR, MF_POPUP and MF_DEFAULT bits, or
// (UINT)-1 when there is no such item.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
// Copies the item's text (with its "&" marks) as GetWindowTextW does; 0 when there is none.
int GetMenuStringW(HMENU menu, UINT item, LPWSTR buffer, int size, UINT flags);
// Makes one item the default (drawn bold; a double click on its popup's icon would choose it);
// `item` (UINT)-1 clears the default. FALSE when there is no such item.
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition);

// Shows a popup at screen point (x, y) and waits until it closes (a nested modal loop).
// Without TPM_RETURNCMD the chosen command is posted to `owner` as WM_COMMAND (id, 0) and the
// result is TRUE (FALSE when nothing was chosen); with it, the result is the command id or 0.
// While it is open, `plat win menu` lists it as open and `plat win command` on its owner
// chooses in it.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect);

// The window's system menu, to which a program may append entries; their commands arrive as
// WM_SYSCOMMAND with the entry's id. `revert` TRUE drops the appended entries and returns
// nullptr. Only dialogs whose template has WS_SYSMENU have one (nullptr otherwise).
HMENU GetSystemMenu(HWND window, BOOL revert);

// The mouse position in screen coordinates.
BOOL GetCursorPos(POINT* point);

// ---- Timers -----------------------------------------------------------------------------------

// Starts (or restarts, with the same window and id) a timer that delivers WM_TIMER (wParam
// id, lParam the callback) to the window's procedure every `elapse` ms divided by
// PLAT_TIMER_SCALE (at least 1 ms), or calls `callback` instead when it is given. With a
// window, returns `id` (nonzero); with no window, a new id. 0 on failure (no such window).
// Ticks are ordinary messages: they never overlap a handler, and ticks that fall due while
// the UI thread is busy collapse into one.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC callback);
// Stops it: no WM_TIMER of it is delivered afterwards. FALSE when there is no such timer.
BOOL KillTimer(HWND window, UINT_PTR id);

// ---- Cursors, icons, fonts, metrics -----------------------------------------------------------

// Shows the wait cursor for the life of the object (nests).
class WaitCursor {
 public:
  WaitCursor();
  ~WaitCursor();
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// Loads icon `name` of the module's resources (an icon block: a PNG image). nullptr with the
// last error as for FindResourceW, or ERROR_INVALID_DATA when the image does not decode.
// Icons are shared by every caller and live as long as the process: never destroyed.
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);

// DEFAULT_GUI_FONT: the desktop's font for controls; for WM_SETFONT. Shared.
inline constexpr int DEFAULT_GUI_FONT = 17;
HGDIOBJ GetStockObject(int object);

inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;
int GetSystemMetrics(int index);

// ---- Message boxes ----------------------------------------------------------------------------
// MessageBoxW (platform/core/message_box.h) shows a modal box of this layer once the process has
// a UI thread (before that, the console form answers; called from another thread, the box runs
// on the UI thread and the caller waits for the answer). A null caption
// is the application name. The box is a top-level window of class "#32770": listed by
// EnumWindows, its caption read with GetWindowTextW, its text as item IDC_MESSAGEBOX_TEXT, its
// buttons as items IDOK, IDYES, IDNO; WM_COMMAND with a button's id (posted, also from another
// process) answers it with that id. Buttons: MB_OK, MB_OKCANCEL, MB_YESNO, MB_YESNOCANCEL (other
// types show OK); Escape answers only boxes with a Cancel button or a lone OK. The icons:
// MB_ICONHAND, MB_ICONQUESTION, MB_ICONEXCLAMATION, MB_ICONASTERISK; the default button:
// MB_DEFBUTTON1 to 3. Its owner (a dialog of this process) takes no input while it is open.

// ---- The notification area --------------------------------------------------------------------

inline constexpr DWORD NIM_ADD = 0;
inline constexpr DWORD NIM_MODIFY = 1;
inline constexpr DWORD NIM_DELETE = 2;

inline constexpr UINT NIF_MESSAGE = 0x01;
inline constexpr UINT NIF_ICON = 0x02;
inline constexpr UINT NIF_TIP = 0x04;
inline constexpr UINT NIF_STATE = 0x08;
inline constexpr UINT NIF_INFO = 0x10;

// The icon record, in the form with the balloon fields and without the item GUID. Its size
// marker is 936 (what that form measures with 32-bit handles); the layer also accepts
// sizeof(NOTIFYICONDATAW). The balloon fields are carried but never shown.
struct NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  WCHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  WCHAR szInfo[256];
  union {
    UINT uTimeout;
    UINT uVersion;
  };
  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
};
inline constexpr DWORD NOTIFYICONDATAW_V2_SIZE = 936;

// NIM_ADD shows the icon `hWnd`/`uID` in the notification area: with NIF_ICON its image, with
// NIF_TIP its tip (szTip up to its terminator, at most 127 characters), with NIF_MESSAGE its
// callback: mouse actions on the icon are posted to hWnd as uCallbackMessage with wParam uID
// and lParam WM_RBUTTONDOWN (right button; then WM_RBUTTONUP), WM_LBUTTONDOWN (then
// WM_LBUTTONUP), WM_LBUTTONDBLCLK or WM_MBUTTONDOWN. FALSE when no notification area exists
// (no tray host, or Qt's offscreen platform), when the icon already exists, or for a bad
// record (cbSize, hWnd not a window of this process).
// NIM_MODIFY changes what the flags name; NIM_DELETE removes it (FALSE when it does not exist).
// The icon goes away with its window.
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);
