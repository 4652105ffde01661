// Modal dialogs from templates: building, the dialog procedure and its default processing.
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPushButton>
#include <QWindowStateChangeEvent>
#include <cmath>
#include <string>

#include "platform/core/text.h"
#include "platform/windows/controls.h"

namespace win {
namespace {

// Dialogs whose procedure is running, innermost last.
std::vector<DialogWindow*>& ProcStack() {
  // One stack is shared by every dialog of the process. Handle pushes the dialog before calling
  // its procedure and pops it after, so a procedure that opens another modal dialog stays below
  // it. LoadMenuW reads the top through CurrentDialog.
  static std::vector<DialogWindow*> stack;
  return stack;
}

}  // namespace

// Goes by kind(), so a control's or a message box's handle yields nullptr, as does null. The
// callers below then fail with ERROR_INVALID_WINDOW_HANDLE.
DialogWindow* AsDialog(Window* window) {
  return window != nullptr && window->kind() == Kind::kDialog ? static_cast<DialogWindow*>(window) : nullptr;
}

DialogWindow* CurrentDialog() { return ProcStack().empty() ? nullptr : ProcStack().back(); }

// A null dialog, such as LoadMenuW called while no procedure runs, attaches nothing. A handle
// already in the list is not added twice.
void AttachMenu(DialogWindow* dialog, HMENU menu) {
  if (dialog == nullptr || menu == nullptr) return;
  for (HMENU m : dialog->menus)
    if (m == menu) return;
  dialog->menus.push_back(menu);
}

// Drops handles whose menus MenuOf no longer finds, and writes the shorter list back into the
// dialog. For example, with menus {A, B} and B destroyed, this returns {A} and menus becomes {A}.
std::vector<HMENU> AttachedMenus(Window* window) {
  DialogWindow* dialog = AsDialog(window);
  if (dialog == nullptr) return {};
  std::vector<HMENU> live;
  for (HMENU m : dialog->menus)
    if (MenuOf(m) != nullptr) live.push_back(m);
  dialog->menus = live;
  return live;
}

HMENU SystemMenuOf(Window* window) {
  DialogWindow* dialog = AsDialog(window);
  return dialog == nullptr ? nullptr : dialog->systemMenu;
}

// A dialog goes through Minimize, whose minimizing_ flag keeps changeEvent from sending
// SC_MINIMIZE back to the procedure. Any other window's widget is minimised directly when it has
// one.
void MinimizeTopLevel(Window* window) {
  if (DialogWindow* dialog = AsDialog(window)) dialog->Minimize();
  else if (window->widget() != nullptr) window->widget()->showMinimized();
}

// ---- The Qt side ------------------------------------------------------------------------------

DialogWidget::DialogWidget(DialogWindow* owner, QWidget* parent) : QDialog(parent), owner_(owner) {}

// Ignoring the event keeps Qt from closing the window. It closes only through End, for example by
// Default's chain SC_CLOSE, then WM_CLOSE, then IDCANCEL, then End.
void DialogWidget::closeEvent(QCloseEvent* event) {
  // The caption's close button and Alt+F4: the procedure decides.
  event->ignore();
  Dispatch(owner_, WM_SYSCOMMAND, SC_CLOSE, 0);
}

// Escape counts only without modifiers. Return or Enter (keypad modifier allowed) clicks the first
// enabled, visible default push button; Build connected its clicked signal to WM_COMMAND with its
// id. Without such a button, IDOK is sent with lParam 0. Other keys go to QWidget's handler,
// bypassing QDialog's own Escape and Enter processing.
void DialogWidget::keyPressEvent(QKeyEvent* event) {
  if (event->modifiers() == Qt::NoModifier && event->key() == Qt::Key_Escape) {
    Dispatch(owner_, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return;
  }
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      !(event->modifiers() & ~Qt::KeypadModifier)) {
    for (QPushButton* button : findChildren<QPushButton*>())
      if (button->isDefault() && button->isEnabled() && button->isVisible()) {
        button->click();
        return;
      }
    Dispatch(owner_, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return;
  }
  QWidget::keyPressEvent(event);
}

// The base handler runs first. Nothing is sent for other events, for a change that leaves the
// window unminimised, or while Minimize itself is minimising it.
void DialogWidget::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || !isMinimized() || owner_->minimizing()) return;
  // Qt repeats the change when the platform window confirms it, also after the procedure hid
  // the window: one command per minimising, and a hidden window stays unminimised.
  if (!isVisible()) return setWindowState(windowState() & ~Qt::WindowMinimized);
  // An old state that was already minimised marks Qt's repeated notice of the same change, so only
  // the first notice dispatches.
  if (static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMinimized) return;
  // The window manager minimised it: tell the procedure as the minimise command, and keep
  // a window the procedure hid from coming back minimised.
  Dispatch(owner_, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  // The procedure may hide the window while handling SC_MINIMIZE. Clearing the flag keeps it from
  // reappearing minimised when shown again.
  if (!isVisible()) setWindowState(windowState() & ~Qt::WindowMinimized);
}

void DialogWidget::contextMenuEvent(QContextMenuEvent* event) {
  // The window system's menu of the caption is out of reach from Qt; the dialog's context
  // menu offers the system menu instead, appended entries included.
  if (owner_->systemMenu == nullptr) return QDialog::contextMenuEvent(event);
  // TPM_RETURNCMD makes TrackPopupMenu return the chosen id instead of posting WM_COMMAND; 0 means
  // nothing was chosen. The id goes out as WM_SYSCOMMAND, so SC_RESTORE, SC_MINIMIZE and SC_CLOSE
  // reach Default when the procedure leaves them unhandled.
  const UINT chosen =
      static_cast<UINT>(TrackPopupMenu(owner_->systemMenu, TPM_RETURNCMD | TPM_RIGHTBUTTON, event->globalPos().x(),
                                       event->globalPos().y(), 0, owner_->hwnd(), nullptr));
  if (chosen != 0) Dispatch(owner_, WM_SYSCOMMAND, chosen, 0);
}

// ---- The dialog ---------------------------------------------------------------------------------

DialogWindow::DialogWindow(DLGPROC proc, const res::DialogTemplate& t)
    : Window(Kind::kDialog, nullptr, 0), proc_(proc), template_(t) {}

// Timers and tray icons keyed by the handle are released while it is still registered. controls_
// is cleared before dialog_, the widget the controls were built on, is deleted. Unregister runs
// before that delete, so Find stops returning this.
DialogWindow::~DialogWindow() {
  KillTimersOf(hwnd());
  RemoveTrayIconsOf(hwnd());
  controls_.clear();
  if (systemMenu != nullptr) DestroyMenu(systemMenu);
  Unregister(this);
  delete dialog_;
}

// The multiplication is integer, then divided as a double and rounded. With baseX_ 7 and baseY_
// 16, x 10 gives lround(17.5) = 18 and y 8 gives 16. The defaults 6 and 13 apply until Build
// measures the font.
QRect DialogWindow::Map(int x, int y, int cx, int cy) const {
  const auto mx = [&](int v) { return static_cast<int>(std::lround(v * baseX_ / 4.0)); };
  const auto my = [&](int v) { return static_cast<int>(std::lround(v * baseY_ / 8.0)); };
  return QRect(mx(x), my(y), mx(cx), my(cy));
}

// Must precede Run, which uses dialog_ and controls_.
void DialogWindow::Build(QWidget* parent, HINSTANCE instance) {
  dialog_ = new DialogWidget(this, parent);
  Attach(dialog_);
  const DWORD style = template_.style;
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
  // Both bits of the caption mask must be set for a title bar.
  if ((style & res::WS_CAPTION) == res::WS_CAPTION) flags |= Qt::WindowTitleHint;
  if (style & res::WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (style & res::WS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
  dialog_->setWindowFlags(flags);
  // Window modality needs a parent. Without one, only Run's event loop blocks the caller.
  if (parent != nullptr) dialog_->setWindowModality(Qt::WindowModal);
  dialog_->setWindowTitle(QString::fromStdU16String(template_.caption));
  dialog_->setFont(QFont(QString::fromStdU16String(template_.faceName), template_.pointSize));
  // The platform's dialog base units: the average width of the Latin letters and the
  // height of the template's font.
  const QFontMetrics metrics(dialog_->font());
  // If the 52 letters span 364 px, 364 / 26 = 14, which is twice the average width. (14 + 1) / 2 =
  // 7 rounds that average to the nearest pixel.
  baseX_ =
      (metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
  baseY_ = metrics.height();
  dialog_->setFixedSize(Map(0, 0, template_.cx, template_.cy).size());
  for (const auto& t : template_.controls) {
    auto control = MakeControl(this, dialog_, t, Map(t.x, t.y, t.cx, t.cy), instance);
    // Only push buttons are wired. The handle and id are captured by value, so the slot does not
    // reach the Control after it moves into controls_. The id is cut to a WORD because it becomes
    // the low word of wParam.
    if (auto* button = qobject_cast<QPushButton*>(control->widget())) {
      const HWND item = control->hwnd();
      const WORD id = static_cast<WORD>(t.id);
      QObject::connect(button, &QPushButton::clicked, dialog_, [this, item, id] {
        Dispatch(this, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(item));
      });
    }
    controls_.push_back(std::move(control));
  }
  // The destructor destroys this system menu. GetSystemMenu returns nullptr when there is none.
  if (style & res::WS_SYSMENU) systemMenu = NewSystemMenu();
  if (style & res::WS_DISABLED) dialog_->setEnabled(false);
}

// If WM_CREATE answers -1, Run returns -1 before WM_INITDIALOG and without WM_DESTROY. The focus
// candidate is the first control, in template order, that takes focus and is enabled; it goes out
// as wParam.
INT_PTR DialogWindow::Run(LPARAM initParam) {
  if (Dispatch(this, WM_CREATE, 0, 0) == -1) return -1;
  HWND focus = nullptr;
  for (const auto& c : controls_)
    if (c->widget()->focusPolicy() != Qt::NoFocus && c->widget()->isEnabled()) {
      focus = c->hwnd();
      break;
    }
  Dispatch(this, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), initParam);
  // The procedure may call EndDialog during WM_INITDIALOG; ended_ then skips both showing and the
  // loop. Showing is also skipped when the procedure has already shown the window.
  if (!ended_ && (template_.style & res::WS_VISIBLE) && !dialog_->isVisible()) dialog_->show();
  if (!ended_) {
    // Each Run has its own loop, so nested dialogs nest loops. loop_ points at this local only
    // while exec runs, and End exits it.
    QEventLoop loop;
    loop_ = &loop;
    loop.exec();
    loop_ = nullptr;
  }
  dialog_->hide();
  Dispatch(this, WM_DESTROY, 0, 0);
  return result_;
}

// Before the loop starts, End only marks the dialog, and Run then skips the loop. A later call
// overwrites the result.
void DialogWindow::End(INT_PTR result) {
  ended_ = true;
  result_ = result;
  if (loop_ != nullptr) loop_->exit();
}

// The flag is raised only for the duration of showMinimized, so changeEvent can tell this
// minimising from the window manager's.
void DialogWindow::Minimize() {
  if (dialog_->isMinimized()) return;
  minimizing_ = true;
  dialog_->showMinimized();
  minimizing_ = false;
}

// msgResult is the DWLP_MSGRESULT slot. It is saved and zeroed around the procedure, so a nested
// message sent from inside the procedure cannot change the outer answer. A procedure with no
// handler, or one that returns 0, falls to Default.
LRESULT DialogWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  if (proc_ != nullptr) {
    const LONG_PTR saved = msgResult;
    msgResult = 0;
    ProcStack().push_back(this);
    const INT_PTR handled = proc_(hwnd(), message, wParam, lParam);
    ProcStack().pop_back();
    const LONG_PTR result = msgResult;
    msgResult = saved;
    // Non-zero means handled: the answer is what the procedure stored in DWLP_MSGRESULT, except
    // WM_INITDIALOG, which answers the procedure's own return value.
    if (handled) return message == WM_INITDIALOG ? handled : result;
  }
  return Default(message, wParam, lParam);
}

LRESULT DialogWindow::Default(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    // The procedure sees each step of the chain, so it can refuse at WM_CLOSE or at IDCANCEL.
    case WM_CLOSE: Dispatch(this, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); return 0;
    case WM_COMMAND:
      // Run then returns the button's id, IDOK or IDCANCEL.
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) End(LOWORD(wParam));
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits of a system command are masked off before matching.
      switch (wParam & 0xFFF0) {
        case SC_CLOSE: Dispatch(this, WM_CLOSE, 0, 0); break;
        case SC_MINIMIZE: Minimize(); break;
        case SC_RESTORE: dialog_->showNormal(); break;
        default: break;
      }
      return 0;
    case WM_SETICON:
      // One icon serves both sizes here.
      dialog_->setWindowIcon(IconOf(reinterpret_cast<HICON>(lParam)));
      return 0;
    default: return Window::Handle(message, wParam, lParam);
  }
}

}  // namespace win

using namespace win;

// A missing resource returns -1, leaving FindResourceW's error. Only an unreadable or unparsable
// template sets ERROR_INVALID_DATA. The dialog is deleted when this returns, so its handle is then
// gone.
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC proc, LPARAM initParam) {
  if (!EnsureUiThread()) return -1;
  HRSRC found = FindResourceW(instance, templateName, RT_DIALOG);
  if (found == nullptr) return -1;
  const auto* bytes = static_cast<const char*>(LockResource(LoadResource(instance, found)));
  res::DialogTemplate parsed;
  std::string error;
  if (bytes == nullptr ||
      !res::ParseDialogText(std::string_view(bytes, SizeofResource(instance, found)), &parsed, &error)) {
    SetLastError(ERROR_INVALID_DATA);
    return -1;
  }
  Window* ownerWindow = Find(owner);
  auto dialog = std::make_unique<DialogWindow>(proc, parsed);
  // Any window of this process can serve as owner; its top-level widget becomes the parent. An
  // unknown or null owner gives no parent.
  dialog->Build(ownerWindow != nullptr ? ownerWindow->top()->widget() : nullptr, instance);
  return dialog->Run(initParam);
}

// Works only on the UI thread and for dialogs. It only records the result; the window closes when
// Run's loop returns.
BOOL EndDialog(HWND dialog, INT_PTR result) {
  DialogWindow* d = OnUiThread() ? AsDialog(Find(dialog)) : nullptr;
  if (d == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  d->End(result);
  return TRUE;
}

// Origin and size are mapped separately, then right and bottom are rebuilt from them. With baseX_
// 7, left 10 and right 30 become 18 and 18 + lround(35.0) = 53.
BOOL MapDialogRect(HWND dialog, RECT* rect) {
  DialogWindow* d = OnUiThread() ? AsDialog(Find(dialog)) : nullptr;
  if (d == nullptr || rect == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const QRect r = d->Map(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
  *rect = {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  return TRUE;
}

// Any window with a widget qualifies, not only dialogs.
BOOL ScreenToClient(HWND window, POINT* point) {
  Window* w = OnUiThread() ? Find(window) : nullptr;
  if (w == nullptr || w->widget() == nullptr || point == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const QPoint p = w->widget()->mapFromGlobal(QPoint(point->x, point->y));
  *point = {p.x(), p.y()};
  return TRUE;
}

// Only the three slots of a dialog are kept. Returns the old value; 0 is also the failure value,
// distinguishable only by last error.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
  DialogWindow* d = OnUiThread() ? AsDialog(Find(window)) : nullptr;
  if (d == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LONG_PTR* slot = index == DWLP_MSGRESULT  ? &d->msgResult
                   : index == DWLP_USER     ? &d->user
                   : index == GWLP_USERDATA ? &d->userData
                                            : nullptr;
  if (slot == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const LONG_PTR old = *slot;
  *slot = value;
  return old;
}

// Reads the same three slots; any other index sets ERROR_INVALID_PARAMETER.
LONG_PTR GetWindowLongPtrW(HWND window, int index) {
  DialogWindow* d = OnUiThread() ? AsDialog(Find(window)) : nullptr;
  if (d == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (index == DWLP_MSGRESULT) return d->msgResult;
  if (index == DWLP_USER) return d->user;
  if (index == GWLP_USERDATA) return d->userData;
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}
