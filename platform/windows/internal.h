// The window layer's own objects: windows and controls behind their handles, menus, icons, and
// the requests that cross threads and processes. Not for programs: windows.h is their header.
#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/window_query.h"
#include "platform/windows/windows.h"

class QMenu;

namespace win {

// ---- The UI thread --------------------------------------------------------------------------

// Makes the calling thread the UI thread if there is none yet: creates the QApplication when
// the program has not, installs the message box, starts the socket other processes reach.
// False when another thread is the UI thread (last error ERROR_INVALID_THREAD_ID).
bool EnsureUiThread();
// True on the UI thread.
bool OnUiThread();
// Whether the layer has a UI thread at all.
bool HaveUiThread();
// GetCurrentThreadId() of the UI thread; 0 before there is one.
DWORD UiThreadId();
// A timer period divided by PLAT_TIMER_SCALE (at least 1 ms).
DWORD ScaledPeriod(DWORD milliseconds);
// DEFAULT_GUI_FONT's token.
bool IsGuiFont(HGDIOBJ font);
// The layer's message box (what MessageBoxW shows once the layer has a UI thread).
int ShowMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
// Runs `fn` on the UI thread and waits at most `timeoutMs` for it (INFINITE: no bound).
// False on time-out (the function may still run later: it must own what it touches) or when
// there is no UI thread.
bool RunOnUiThread(std::function<void()> fn, DWORD timeoutMs);
// Runs `fn` on the UI thread later, from its event loop.
void PostToUiThread(std::function<void()> fn);

// ---- Windows --------------------------------------------------------------------------------

enum class Kind { kDialog, kMessageBox, kStatic, kIcon, kLine, kEdit, kButton, kProgress, kTab };

// "#32770" for dialogs and boxes, the control class names otherwise.
std::u16string ClassName(Kind kind);

class Window {
 public:
  Window(Kind kind, Window* top, int id) : kind_(kind), top_(top == nullptr ? this : top), id_(id) {}
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  HWND hwnd() const { return hwnd_; }
  Kind kind() const { return kind_; }
  Window* top() const { return top_; }
  bool IsTopLevel() const { return top_ == this; }
  int id() const { return id_; }
  QWidget* widget() const { return widget_; }

  // Handles a message sent to this window (on the UI thread).
  virtual LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  virtual std::u16string Text() const;
  // The length of Text(), for WM_GETTEXTLENGTH: a window that keeps its text answers without
  // copying it (a log asks for its length at every line it appends).
  virtual std::size_t TextLength() const { return Text().size(); }
  virtual void SetText(std::u16string_view text);

 protected:
  void Attach(QWidget* widget);  // enters the window into the table
  QPointer<QWidget> widget_;

 private:
  friend HWND Register(Window*);
  HWND hwnd_ = nullptr;
  Kind kind_;
  Window* top_;
  int id_;
};

// The table of this process's windows. Register gives a window its handle; a window leaves
// the table in its destructor. Find returns nullptr for another process's handle or a
// window that is gone. Safe from any thread; the Window itself is used on the UI thread.
HWND Register(Window* window);
void Unregister(Window* window);
Window* Find(HWND hwnd);
std::vector<Window*> TopLevelWindows();
// The control `id` of a top-level window; nullptr when there is none.
Window* FindChild(Window* top, int id);
std::vector<Window*> Children(Window* top);

std::uint32_t ProcessOf(HWND hwnd);
bool IsLocal(HWND hwnd);

// Sends a message to a window of this process on the UI thread (the caller is on it).
LRESULT Dispatch(Window* window, UINT message, WPARAM wParam, LPARAM lParam);
// Queues it for the UI thread's loop; the window is looked up again when it is delivered.
void Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Dialogs.
class DialogWindow;
DialogWindow* AsDialog(Window* window);
// The dialog whose procedure is running innermost (nullptr when none).
DialogWindow* CurrentDialog();
// Menus a dialog lists for `plat win menu` (its loaded and tracked menus); the system menu.
void AttachMenu(DialogWindow* dialog, HMENU menu);
std::vector<HMENU> AttachedMenus(Window* window);
HMENU SystemMenuOf(Window* window);
// Releases what belongs to a window that ends: its timers and tray icons.
void KillTimersOf(HWND hwnd);
void RemoveTrayIconsOf(HWND hwnd);

// ---- Icons and menus ------------------------------------------------------------------------

// The QIcon of a loaded icon; null for an unknown handle. UI thread.
class QIcon IconOf(HICON icon);

struct MenuItem;
struct Menu {
  std::vector<MenuItem> items;
  bool systemMenu = false;
  int defaultPosition = -1;
  QMenu* open = nullptr;  // while TrackPopupMenu shows it
  HWND openOwner = nullptr;
  UINT chosen = 0;  // a command chosen from outside while open
  POINT openAt{};
};
struct MenuItem {
  std::u16string text;
  UINT id = 0;
  UINT flags = 0;  // MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_SEPARATOR, MF_POPUP
  HMENU popup = nullptr;
};
Menu* MenuOf(HMENU menu);
// A new menu with the system menu's standard entries.
HMENU NewSystemMenu();
// Lists a window's menus for outside readers: system menu, attached menus, open popups.
void DescribeMenus(Window* window, std::vector<MenuLine>* out);
// While a popup of `owner` is open and holds `id`, chooses it (closing the popup).
enum class ChooseResult { kNotOpen, kChosen, kDisabled };
ChooseResult ChooseInOpenPopup(HWND owner, UINT id);

// ---- Requests between processes (and threads) ----------------------------------------------

enum class Op : std::uint32_t { kList = 1, kSend = 2, kPost = 3, kItem = 4, kState = 5, kMenu = 6, kShot = 7 };

// What travels with a message whose parameters are not plain numbers.
enum class Payload : std::uint32_t { kNone = 0, kGetText = 1, kSetText = 2, kCopyData = 3 };

struct Request {
  Op op = Op::kList;
  std::uint64_t hwnd = 0;
  std::uint32_t message = 0;
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
  std::int32_t id = 0;
  Payload payload = Payload::kNone;
  std::uint64_t dwData = 0;
  std::vector<std::uint8_t> data;  // WM_SETTEXT text (UTF-16), WM_COPYDATA bytes
};

struct Response {
  std::uint32_t error = 0;  // 0, or the platform error number
  std::int64_t result = 0;
  std::uint64_t hwnd = 0;           // kItem
  std::u16string text;              // WM_GETTEXT
  std::vector<std::uint8_t> data;   // kShot: PNG
  std::vector<WindowInfo> windows;  // kList, kState (one)
  std::vector<MenuLine> menus;      // kMenu
};

inline constexpr std::size_t kMaxFrame = 64u << 20;  // a screenshot fits easily
inline constexpr std::size_t kMaxRequest = (1u << 20) + 4096;
inline constexpr std::size_t kMaxCopyData = 1u << 20;
inline constexpr std::size_t kMaxText = 1u << 20;  // characters

std::vector<std::uint8_t> EncodeRequest(const Request& request);
bool DecodeRequest(const std::uint8_t* data, std::size_t size, Request* out);
std::vector<std::uint8_t> EncodeResponse(const Response& response);
bool DecodeResponse(const std::uint8_t* data, std::size_t size, Response* out);

// Whether a message's parameters may cross threads and processes, and which payload it needs.
bool CrossesProcesses(UINT message, Payload* payload);

// Carries out a request on the UI thread of this process.
Response Serve(const Request& request);
// Sends a request to the process of `hwnd` (this process: through its UI thread) and waits at
// most `timeoutMs`. False with *error set on failure.
bool Call(std::uint32_t pid, const Request& request, DWORD timeoutMs, Response* response, DWORD* error);
// The ids of the processes with a window socket.
std::vector<std::uint32_t> WindowProcesses();

// The socket server of this process; started by EnsureUiThread.
void StartServer();

}  // namespace win
