// The UI thread and what belongs to the whole process: the application's name, the cursor,
// icons, stock objects, metrics and the message box.
#include <QApplication>
#include <QBuffer>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "platform/core/message_box.h"
#include "platform/core/text.h"
#include "platform/core/timer.h"
#include "platform/windows/internal.h"

#if defined(__SANITIZE_ADDRESS__)
// Qt's font database and its session bus connection keep fontconfig's and libdbus's objects
// until the process ends; they are not the program's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
#endif

namespace win {
namespace {

// Serializes the slow path of EnsureUiThread, so that only one thread can become the UI thread.
std::mutex g_uiMutex;
// Set once by EnsureUiThread and never cleared; non-null means a UI thread exists, and OnUiThread
// compares it with the current thread.
std::atomic<QThread*> g_uiThread{nullptr};
std::atomic<DWORD> g_uiThreadId{0};

// Declared here because EnsureUiThread installs it as the message box handler before its
// definition below.
int QtMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// Runs only before the QApplication is created, since Qt reads QT_QPA_PLATFORM when it is
// constructed; an empty variable counts as unset.
void PickPlatform() {
  // Qt aborts without a display; a process with none gets the offscreen platform, where
  // dialogs work and the notification area does not exist.
  const auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace

// The first thread to call this becomes the UI thread and gets true; every other thread afterwards
// gets false with ERROR_INVALID_THREAD_ID. If a QCoreApplication already exists, only the thread
// it lives in can become the UI thread.
bool EnsureUiThread() {
  if (QThread* ui = g_uiThread.load()) {
    if (ui == QThread::currentThread()) return true;
    SetLastError(ERROR_INVALID_THREAD_ID);
    return false;
  }
  std::lock_guard lock(g_uiMutex);
  // Checked again under the lock, because another thread may have won between the unlocked load
  // above and taking the lock.
  if (g_uiThread.load() != nullptr) return g_uiThread.load() == QThread::currentThread();
  if (QCoreApplication::instance() == nullptr) {
    PickPlatform();
    // Static, because QApplication keeps references to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "plat";
    static char* argv[] = {program_invocation_short_name != nullptr ? program_invocation_short_name : name, nullptr};
    new QApplication(argc, argv);  // lives as long as the process
    // Keeps the event loop alive when the last window closes, so closing a message box does not
    // end it.
    QApplication::setQuitOnLastWindowClosed(false);
  } else if (QCoreApplication::instance()->thread() != QThread::currentThread()) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return false;
  }
  // The id is stored before the thread pointer, so a caller that sees HaveUiThread() true also
  // reads a set UiThreadId().
  g_uiThreadId = GetCurrentThreadId();
  g_uiThread = QThread::currentThread();
  SetMessageBoxHandler(QtMessageBox);
  StartServer();
  return true;
}

bool OnUiThread() { return g_uiThread.load() != nullptr && g_uiThread.load() == QThread::currentThread(); }
bool HaveUiThread() { return g_uiThread.load() != nullptr; }
DWORD UiThreadId() { return g_uiThreadId.load(); }

// Runs fn inline on the UI thread, because waiting there for its own queue would never finish.
// Elsewhere fn is queued to the application object, which lives on the UI thread. On a timeout
// this returns false, but fn stays queued and may still run later, so whatever it captures must
// outlive it.
bool RunOnUiThread(std::function<void()> fn, DWORD timeoutMs) {
  if (!HaveUiThread()) return false;
  if (OnUiThread()) {
    fn();
    return true;
  }
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  // Shared, so that a waiter that timed out can return while the queued lambda still holds the
  // state it writes to.
  auto state = std::make_shared<State>();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [state, fn = std::move(fn)] {
        fn();
        std::lock_guard lock(state->mutex);
        state->finished = true;
        state->done.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(state->mutex);
  if (timeoutMs == INFINITE) {
    state->done.wait(lock, [&] { return state->finished; });
    return true;
  }
  return state->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return state->finished; });
}

// Does not wait; with no application object, fn is dropped without being run.
void PostToUiThread(std::function<void()> fn) {
  if (QCoreApplication::instance() == nullptr) return;
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

DWORD ScaledPeriod(DWORD milliseconds) { return ScaledMilliseconds(milliseconds); }

// ---- Icons ----------------------------------------------------------------------------------

namespace {

// An HICON handed out by LoadIconW is a pointer to one of these.
struct Icon {
  QImage image;
};

std::mutex g_iconMutex;
// Keyed by instance and ResourceKey; allocated and never destroyed, so that cached handles stay
// valid while statics are torn down.
std::map<std::pair<std::uintptr_t, std::u16string>, HICON>& IconCache() {
  static auto* cache = new std::map<std::pair<std::uintptr_t, std::u16string>, HICON>;
  return *cache;
}
// Every handle LoadIconW has issued; IconOf casts a handle only after finding it here, so an
// unknown handle yields an empty QIcon.
std::set<HICON>& Icons() {
  static auto* icons = new std::set<HICON>;
  return *icons;
}

// An integer id such as 101 becomes "#101"; a name is folded to upper case, so lookups by name
// ignore case.
std::u16string ResourceKey(LPCWSTR name) {
  if (IS_INTRESOURCE(name)) return u"#" + ToUtf16(std::to_string(reinterpret_cast<std::uintptr_t>(name)));
  return FoldUpper(WideView(name));
}

}  // namespace

QIcon IconOf(HICON icon) {
  std::lock_guard lock(g_iconMutex);
  if (!Icons().count(icon)) return QIcon();
  return QIcon(QPixmap::fromImage(reinterpret_cast<Icon*>(icon)->image));
}

}  // namespace win

using namespace win;

// Loads the RT_GROUP_ICON resource as PNG data outside the lock, so two threads may load the same
// icon at once; emplace keeps the first, and the loser's copy is freed with its unique_ptr.
HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto key = std::make_pair(reinterpret_cast<std::uintptr_t>(instance), ResourceKey(name));
  {
    std::lock_guard lock(g_iconMutex);
    if (const auto it = IconCache().find(key); it != IconCache().end()) return it->second;
  }
  HRSRC found = FindResourceW(instance, name, RT_GROUP_ICON);
  if (found == nullptr) return nullptr;
  const auto* bytes = static_cast<const uchar*>(LockResource(LoadResource(instance, found)));
  const DWORD size = SizeofResource(instance, found);
  auto icon = std::make_unique<Icon>();
  if (bytes == nullptr || !icon->image.loadFromData(bytes, static_cast<int>(size), "PNG")) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  std::lock_guard lock(g_iconMutex);
  auto [it, added] = IconCache().emplace(key, reinterpret_cast<HICON>(icon.get()));
  // Ownership passes to the handle set only when this copy became the cached one.
  if (added) Icons().insert(reinterpret_cast<HICON>(icon.release()));
  return it->second;
}

// ---- The application's name -------------------------------------------------------------------

namespace {
std::mutex g_nameMutex;
std::u16string& AppNameStorage() {
  static auto* name = new std::u16string;
  return *name;
}
}  // namespace

void SetApplicationName(LPCWSTR name) {
  std::lock_guard lock(g_nameMutex);
  AppNameStorage() = std::u16string(WideView(name));
}

// An unset name defaults to the program's short name on first read. The pointer returned stays
// valid until SetApplicationName changes the name.
LPCWSTR GetApplicationName() {
  std::lock_guard lock(g_nameMutex);
  if (AppNameStorage().empty() && program_invocation_short_name != nullptr)
    AppNameStorage() = ToUtf16(program_invocation_short_name);
  return AppNameStorage().c_str();
}

// ---- Cursors, stock objects, metrics ------------------------------------------------------------

namespace {
// Nesting depth of WaitCursor objects; touched only on the UI thread, so it needs no lock. Two
// nested cursors set the override once, and it is restored when the outer one ends.
int g_waitDepth = 0;
// A sentinel handle compared by identity only and never dereferenced.
HGDIOBJ const kGuiFont = reinterpret_cast<HGDIOBJ>(static_cast<std::uintptr_t>(0x5F0017));
}  // namespace

WaitCursor::WaitCursor() {
  if (!EnsureUiThread()) return;
  if (g_waitDepth++ == 0) QApplication::setOverrideCursor(Qt::WaitCursor);
}

// A WaitCursor built off the UI thread never raised the depth, so its destructor must not lower
// it.
WaitCursor::~WaitCursor() {
  if (!OnUiThread() || g_waitDepth == 0) return;
  if (--g_waitDepth == 0) QApplication::restoreOverrideCursor();
}

HGDIOBJ GetStockObject(int object) { return object == DEFAULT_GUI_FONT ? kGuiFont : nullptr; }

bool win::IsGuiFont(HGDIOBJ font) { return font == kGuiFont; }

// Only the icon sizes are answered, 32 when no UI thread can be had; every other index gives 0.
int GetSystemMetrics(int index) {
  if (index == SM_CXICON || index == SM_CYICON) {
    if (!EnsureUiThread()) return 32;
    return QApplication::style()->pixelMetric(QStyle::PM_LargeIconSize);
  }
  return 0;
}

BOOL GetCursorPos(POINT* point) {
  if (point == nullptr || !EnsureUiThread()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const QPoint p = QCursor::pos();
  *point = {p.x(), p.y()};
  return TRUE;
}

// ---- Message boxes ----------------------------------------------------------------------------

namespace win {

// A control of a box: Qt made the widget; the box's handle names it by id.
class BoxControl : public Window {
 public:
  BoxControl(Kind kind, Window* box, int id, QWidget* widget, std::u16string text)
      : Window(kind, box, id), text_(std::move(text)) {
    Attach(widget);
  }
  ~BoxControl() override { Unregister(this); }
  std::u16string Text() const override { return text_; }
  void SetText(std::u16string_view) override {}
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == BM_CLICK) {
      if (auto* button = qobject_cast<QPushButton*>(widget_.data())) button->click();
      return 0;
    }
    return Window::Handle(message, wParam, lParam);
  }

 private:
  std::u16string text_;
};

// Lives on the stack only while the box runs; its controls are destroyed before it unregisters
// itself.
class BoxWindow : public Window {
 public:
  BoxWindow(QMessageBox* box, std::u16string caption)
      : Window(Kind::kMessageBox, nullptr, 0), caption_(std::move(caption)) {
    Attach(box);
  }
  ~BoxWindow() override {
    controls_.clear();
    Unregister(this);
  }
  void AddControl(Kind kind, int id, QWidget* widget, std::u16string text) {
    controls_.push_back(std::make_unique<BoxControl>(kind, this, id, widget, std::move(text)));
  }
  std::u16string Text() const override { return caption_; }
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_COMMAND || message == WM_CLOSE) {
      // A button's id answers the box, as a click would; WM_CLOSE only where Escape would.
      const int id = message == WM_CLOSE ? IDCANCEL : LOWORD(wParam);
      for (auto& c : controls_)
        if (c->kind() == Kind::kButton && c->id() == id) {
          if (auto* button = qobject_cast<QPushButton*>(c->widget())) button->click();
          return 0;
        }
      // An id that matches no button is ignored.
      return 0;
    }
    return Window::Handle(message, wParam, lParam);
  }

 private:
  std::u16string caption_;
  std::vector<std::unique_ptr<BoxControl>> controls_;
};

namespace {

// Builds the QMessageBox, registers it and its buttons and label as windows so messages can drive
// them, runs it modally and maps the clicked button back to a dialog id.
int QtMessageBoxOnUi(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  const std::u16string title(caption != nullptr ? WideView(caption) : WideView(GetApplicationName()));
  Window* ownerWindow = Find(owner);
  // The box is parented to the owner's top-level window; without a known owner it stands alone and
  // is not window-modal.
  QWidget* parent = ownerWindow != nullptr ? ownerWindow->top()->widget() : nullptr;
  auto* box = new QMessageBox(parent);
  box->setWindowTitle(QString::fromStdU16String(title));
  box->setText(QString::fromStdU16String(std::u16string(WideView(text))));
  box->setTextFormat(Qt::PlainText);
  if (parent != nullptr) box->setWindowModality(Qt::WindowModal);
  switch (type & MB_ICONMASK) {
    case MB_ICONHAND: box->setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box->setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box->setIcon(QMessageBox::Warning); break;
    case MB_ICONASTERISK: box->setIcon(QMessageBox::Information); break;
    default: break;
  }
  struct ButtonDef {
    QMessageBox::StandardButton standard;
    int id;
    const char16_t* label;
  };
  std::vector<ButtonDef> defs;
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: defs = {{QMessageBox::Ok, IDOK, u"OK"}, {QMessageBox::Cancel, IDCANCEL, u"Cancel"}}; break;
    case MB_YESNOCANCEL:
      defs = {{QMessageBox::Yes, IDYES, u"&Yes"},
              {QMessageBox::No, IDNO, u"&No"},
              {QMessageBox::Cancel, IDCANCEL, u"Cancel"}};
      break;
    case MB_YESNO: defs = {{QMessageBox::Yes, IDYES, u"&Yes"}, {QMessageBox::No, IDNO, u"&No"}}; break;
    default: defs = {{QMessageBox::Ok, IDOK, u"OK"}}; break;
  }
  BoxWindow window(box, title);
  std::map<QAbstractButton*, int> ids;
  for (const auto& d : defs) {
    QPushButton* button = box->addButton(d.standard);
    button->setText(QString::fromStdU16String(d.label));
    ids[button] = d.id;
    window.AddControl(Kind::kButton, d.id, button, d.label);
  }
  // The default-button bits are shifted down to an index: with MB_YESNO, MB_DEFBUTTON2 gives index
  // 1, the No button; an index past the last button falls back to the first.
  const std::size_t defaultIndex = ((type & MB_DEFMASK) >> 8) < defs.size() ? (type & MB_DEFMASK) >> 8 : 0;
  box->setDefaultButton(qobject_cast<QPushButton*>(box->button(defs[defaultIndex].standard)));
  // Escape answers only boxes that have a Cancel or a lone OK, as on the platform.
  for (const auto& d : defs)
    if (d.id == IDCANCEL || defs.size() == 1) box->setEscapeButton(box->button(d.standard));
  // Found by Qt's internal object name; if absent, the text gets no control.
  if (auto* label = box->findChild<QWidget*>(QStringLiteral("qt_msgbox_label")))
    window.AddControl(Kind::kStatic, IDC_MESSAGEBOX_TEXT, label, std::u16string(WideView(text)));
  box->exec();
  const auto it = ids.find(box->clickedButton());
  // A box closed without a click answers IDOK when OK is its only button, otherwise IDCANCEL.
  const int result = it != ids.end() ? it->second : (defs.size() == 1 ? IDOK : IDCANCEL);
  box->hide();
  // Deletion is deferred to the event loop, so the box and its buttons still exist while `window`
  // and its controls are destroyed on return.
  box->deleteLater();
  return result;
}

// Off the UI thread, text and caption are copied first and the call waits without limit, so the
// by-reference captures stay valid; a null caption stays null so the application name is used.
int QtMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  if (OnUiThread()) return QtMessageBoxOnUi(owner, text, caption, type);
  int result = 0;
  const std::u16string t(WideView(text));
  const bool hasCaption = caption != nullptr;
  const std::u16string c(WideView(caption));
  RunOnUiThread([&] { result = QtMessageBoxOnUi(owner, t.c_str(), hasCaption ? c.c_str() : nullptr, type); }, INFINITE);
  return result;
}

}  // namespace

// With no UI thread yet, the calling thread becomes it; 0 means no UI thread could be had.
int ShowMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  if (!HaveUiThread() && !EnsureUiThread()) return 0;
  return QtMessageBox(owner, text, caption, type);
}

}  // namespace win
