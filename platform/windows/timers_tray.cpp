// Window timers and the notification-area icon.
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <map>

#include "platform/windows/internal.h"

namespace win {
namespace {

// Both tables are used on the UI thread only.
std::map<std::pair<HWND, UINT_PTR>, QTimer*>& Timers() {
  // Keyed by window and timer id. Timers made without a window are stored under a null window with
  // an id this code hands out.
  static auto* timers = new std::map<std::pair<HWND, UINT_PTR>, QTimer*>;
  return *timers;
}

// What the icon shows now: an update that repeats it gives Qt nothing to do, since each new
// image would be converted and kept again.
struct TrayIcon {
  QSystemTrayIcon* icon = nullptr;
  // The message posted to the window on clicks. While it is 0, Notify posts nothing.
  UINT callback = 0;
  HICON image = nullptr;
  // Tells "no image applied yet" apart from an applied null handle, so the first Apply always sets
  // an icon, even for a null HICON.
  bool hasImage = false;
  QString tip;
};

std::map<std::pair<HWND, UINT>, TrayIcon>& TrayIcons() {
  static auto* icons = new std::map<std::pair<HWND, UINT>, TrayIcon>;
  return *icons;
}

// A timer may be killed from its own tick: the Qt object goes later.
void Drop(QTimer* timer) {
  // Stopping and disconnecting first means no further Tick runs for this timer. The object itself
  // is deleted later, once control is back in the event loop.
  timer->stop();
  timer->disconnect();
  timer->deleteLater();
}

// Routes a timeout. If the window is gone, the timer is killed. A window timer without a procedure
// reaches the window as WM_TIMER. Otherwise the procedure is called directly.
void Tick(HWND hwnd, UINT_PTR id, TIMERPROC callback) {
  if (hwnd != nullptr) {
    Window* w = Find(hwnd);
    if (w == nullptr) {
      // This erases the table entry while its own QTimer is emitting. Drop defers the deletion, so
      // the object outlives this call.
      KillTimer(hwnd, id);
      return;
    }
    if (callback == nullptr) {
      Dispatch(w, WM_TIMER, id, 0);
      return;
    }
  }
  // The last argument is the tick count in milliseconds, as timer procedures receive it.
  callback(hwnd, WM_TIMER, id, GetTickCount());
}

// What the shell posts for Qt's activation reasons.
void Notify(HWND hwnd, UINT uID, QSystemTrayIcon::ActivationReason reason) {
  const auto it = TrayIcons().find({hwnd, uID});
  // If the icon is gone or no callback message was set, activations are dropped.
  if (it == TrayIcons().end() || it->second.callback == 0) return;
  const UINT message = it->second.callback;
  // The icon id goes in wParam and the mouse message in lParam.
  const auto post = [&](UINT mouse) { Post(hwnd, message, uID, static_cast<LPARAM>(mouse)); };
  switch (reason) {
    case QSystemTrayIcon::Context: post(WM_RBUTTONDOWN), post(WM_RBUTTONUP); break;
    case QSystemTrayIcon::Trigger: post(WM_LBUTTONDOWN), post(WM_LBUTTONUP); break;
    case QSystemTrayIcon::DoubleClick: post(WM_LBUTTONDBLCLK); break;
    case QSystemTrayIcon::MiddleClick: post(WM_MBUTTONDOWN); break;
    default: break;
  }
}

void Apply(TrayIcon* tray, const NOTIFYICONDATAW& data) {
  // The icon is rebuilt only when NIF_ICON is set and the handle differs. Two modifies with the
  // same hIcon cost one conversion.
  if ((data.uFlags & NIF_ICON) && !(tray->hasImage && tray->image == data.hIcon)) {
    QIcon icon = IconOf(data.hIcon);
    if (icon.isNull()) {
      // Qt shows no icon without an image; a blank one keeps the place.
      QPixmap blank(16, 16);
      blank.fill(Qt::transparent);
      icon = QIcon(blank);
    }
    tray->icon->setIcon(icon);
    tray->image = data.hIcon;
    tray->hasImage = true;
  }
  if (data.uFlags & NIF_TIP) {
    std::size_t n = 0;
    while (n < 127 && data.szTip[n] != 0) ++n;
    const QString tip = QString::fromUtf16(data.szTip, static_cast<qsizetype>(n));
    if (tip != tray->tip) {
      tray->icon->setToolTip(tip);
      tray->tip = tip;
    }
  }
  // Setting a callback message of 0 here turns click notifications off.
  if (data.uFlags & NIF_MESSAGE) tray->callback = data.uCallbackMessage;
}

}  // namespace

void KillTimersOf(HWND hwnd) {
  auto& timers = Timers();
  for (auto it = timers.begin(); it != timers.end();) {
    if (it->first.first == hwnd) {
      Drop(it->second);
      // erase returns the next element, so the loop does not touch an erased iterator.
      it = timers.erase(it);
    } else {
      ++it;
    }
  }
}

void RemoveTrayIconsOf(HWND hwnd) {
  auto& icons = TrayIcons();
  for (auto it = icons.begin(); it != icons.end();) {
    if (it->first.first == hwnd) {
      it->second.icon->hide();
      it->second.icon->deleteLater();
      it = icons.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace win

using namespace win;

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC callback) {
  if (!EnsureUiThread()) return 0;
  if (window != nullptr && Find(window) == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (window == nullptr) {
    static UINT_PTR next = 0x7F00;
    // The caller's id is ignored. Each call takes a new id, so each call makes a new entry.
    id = next++;
  }
  // operator[] inserts a null slot for a new key. For an existing key the old timer is dropped and
  // replaced, which resets its period.
  QTimer*& timer = Timers()[{window, id}];
  if (timer != nullptr) Drop(timer);
  timer = new QTimer;
  // Periods under 10 ms are raised to 10 ms, as on the platform, before the scale applies.
  timer->setInterval(static_cast<int>(std::min<DWORD>(ScaledPeriod(std::max<UINT>(elapse, 10)), 0x7FFFFFFF)));
  QObject::connect(timer, &QTimer::timeout, [window, id, callback] { Tick(window, id, callback); });
  timer->start();
  return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  if (!OnUiThread()) return FALSE;
  auto& timers = Timers();
  const auto it = timers.find({window, id});
  if (it == timers.end()) return FALSE;
  Drop(it->second);
  timers.erase(it);
  return TRUE;
}

BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data) {
  // Only the V2 size and the full structure size are accepted.
  if (data == nullptr || (data->cbSize != NOTIFYICONDATAW_V2_SIZE && data->cbSize != sizeof(NOTIFYICONDATAW))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!EnsureUiThread()) return FALSE;
  if (Find(data->hWnd) == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  auto& icons = TrayIcons();
  const auto key = std::make_pair(data->hWnd, data->uID);
  const auto it = icons.find(key);
  switch (message) {
    case NIM_ADD: {
      // Adding an id that already exists fails without setting a last error.
      if (it != icons.end()) return FALSE;
      if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
      }
      TrayIcon tray;
      tray.icon = new QSystemTrayIcon;
      // Works on a copy so the caller's structure is left unchanged. Forcing NIF_ICON with a null
      // handle makes Apply show the blank image.
      NOTIFYICONDATAW first = *data;
      if (!(first.uFlags & NIF_ICON)) first.hIcon = nullptr;
      first.uFlags |= NIF_ICON;  // a blank image when none is given
      Apply(&tray, first);
      const HWND hwnd = data->hWnd;
      const UINT uID = data->uID;
      // Notify looks the key up again on each activation, so clicks after NIM_DELETE find no
      // entry.
      QObject::connect(tray.icon, &QSystemTrayIcon::activated,
                       [hwnd, uID](QSystemTrayIcon::ActivationReason reason) { Notify(hwnd, uID, reason); });
      tray.icon->show();
      // The stored entry holds the QSystemTrayIcon pointer. NIM_DELETE and RemoveTrayIconsOf hide
      // it and delete it later.
      icons[key] = tray;
      return TRUE;
    }
    case NIM_MODIFY:
      if (it == icons.end()) return FALSE;
      Apply(&it->second, *data);
      return TRUE;
    case NIM_DELETE:
      if (it == icons.end()) return FALSE;
      it->second.icon->hide();
      it->second.icon->deleteLater();
      icons.erase(it);
      return TRUE;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
}
