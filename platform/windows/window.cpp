// The table of windows, the controls of dialogs, and the functions on windows of this process.
#include <unistd.h>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextCursor>
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/core/text.h"
#include "platform/resources/templates.h"
#include "platform/windows/controls.h"
#include "platform/windows/internal.h"

namespace win {
namespace {

struct Table {
  std::mutex mutex;
  std::map<std::uint32_t, Window*> windows;
  std::uint32_t next = 1;  // serials are never reused, so a stale handle names nothing
};

Table& Windows() {
  static auto* table = new Table;
  return *table;
}

std::uint32_t SerialOf(HWND hwnd) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(hwnd)); }

// Makes `font` smaller in half-point steps, down to three quarters of `full` points, until
// `line` fits in `room` pixels: the fonts that stand in for a template's font run wider than the
// one the template was laid out with.
void ShrinkToFit(QFont* font, double full, const QString& line, int room) {
  while (QFontMetrics(*font).horizontalAdvance(line) > room && font->pointSizeF() - 0.5 >= full * 0.75)
    font->setPointSizeF(font->pointSizeF() - 0.5);
}

// A static control's text. A label one line high whose text is wider than the label - the
// fonts that stand in for a template's font run wider than the one the template was laid out
// with - shows it in a smaller size of the dialog's font, down to three quarters, rather than
// cut or wrapped out of sight.
class StaticLabel : public QLabel {
 public:
  using QLabel::QLabel;
  void Show(const QString& text) {
    setText(text);
    Fit();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    Fit();
  }

 private:
  void Fit() {
    QFont font = parentWidget() ? parentWidget()->font() : QFont();
    const QString shown = text();
    const double full = font.pointSizeF();
    if (full > 0 && !shown.contains(u'\n') && height() < 2 * QFontMetrics(font).height())
      ShrinkToFit(&font, full, shown, contentsRect().width());
    if (font != this->font()) setFont(font);
  }
};

}  // namespace

std::u16string ClassName(Kind kind) {
  switch (kind) {
    case Kind::kDialog:
    case Kind::kMessageBox: return u"#32770";
    case Kind::kStatic:
    case Kind::kIcon:
    case Kind::kLine: return u"Static";
    case Kind::kEdit: return u"Edit";
    case Kind::kButton: return u"Button";
    case Kind::kProgress: return u"msctls_progress32";
    case Kind::kTab: return u"SysTabControl32";
  }
  return u"";
}

std::uint32_t ProcessOf(HWND hwnd) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(hwnd) >> 32); }
bool IsLocal(HWND hwnd) { return hwnd != nullptr && ProcessOf(hwnd) == static_cast<std::uint32_t>(getpid()); }

HWND Register(Window* window) {
  Table& t = Windows();
  std::lock_guard lock(t.mutex);
  const std::uint32_t serial = t.next++;
  t.windows[serial] = window;
  window->hwnd_ = reinterpret_cast<HWND>((static_cast<std::uintptr_t>(getpid()) << 32) | serial);
  return window->hwnd_;
}

void Unregister(Window* window) {
  Table& t = Windows();
  std::lock_guard lock(t.mutex);
  const auto it = t.windows.find(SerialOf(window->hwnd()));
  if (it != t.windows.end() && it->second == window) t.windows.erase(it);
}

Window* Find(HWND hwnd) {
  if (!IsLocal(hwnd)) return nullptr;
  Table& t = Windows();
  std::lock_guard lock(t.mutex);
  const auto it = t.windows.find(SerialOf(hwnd));
  return it == t.windows.end() ? nullptr : it->second;
}

std::vector<Window*> TopLevelWindows() {
  Table& t = Windows();
  std::lock_guard lock(t.mutex);
  std::vector<Window*> out;
  for (const auto& [serial, w] : t.windows)
    if (w->IsTopLevel()) out.push_back(w);
  return out;
}

std::vector<Window*> Children(Window* top) {
  Table& t = Windows();
  std::lock_guard lock(t.mutex);
  std::vector<Window*> out;
  for (const auto& [serial, w] : t.windows)
    if (w->top() == top && w != top) out.push_back(w);
  return out;
}

Window* FindChild(Window* top, int id) {
  for (Window* w : Children(top))
    if (w->id() == id) return w;
  return nullptr;
}

Window::~Window() { Unregister(this); }

void Window::Attach(QWidget* widget) {
  widget_ = widget;
  Register(this);
}

std::u16string Window::Text() const { return widget_ ? widget_->windowTitle().toStdU16String() : std::u16string(); }
void Window::SetText(std::u16string_view text) {
  if (widget_) widget_->setWindowTitle(QString::fromStdU16String(std::u16string(text)));
}

// The messages every window answers the same way.
LRESULT Window::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_GETTEXT: {
      if (wParam == 0 || lParam == 0) return 0;
      return static_cast<LRESULT>(CopyWide(Text(), reinterpret_cast<WCHAR*>(lParam), wParam));
    }
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(TextLength());
    case WM_SETTEXT: SetText(WideView(reinterpret_cast<LPCWSTR>(lParam))); return TRUE;
    case WM_SETFONT:
      if (widget_ && IsGuiFont(reinterpret_cast<HGDIOBJ>(wParam)))
        widget_->setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
      return 0;
    default: return 0;
  }
}

LRESULT Dispatch(Window* window, UINT message, WPARAM wParam, LPARAM lParam) {
  return window->Handle(message, wParam, lParam);
}

void Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  PostToUiThread([=] {
    if (Window* w = Find(hwnd)) Dispatch(w, message, wParam, lParam);
  });
}

// ---- Controls ---------------------------------------------------------------------------------

namespace {

// Statics show "&x" as x (the platform underlines it); "&&" is one ampersand.
QString DisplayText(std::u16string_view text, bool prefix) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (prefix && text[i] == u'&' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return QString::fromStdU16String(out);
}

// The edit control keeps its text as set ("\r\n" line breaks) and shows it with Qt's.
QString EditDisplay(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
    out += text[i];
  }
  return QString::fromStdU16String(out);
}

}  // namespace

Control::Control(Kind kind, Window* dialog, const res::ControlTemplate& t, QWidget* widget)
    : Window(kind, dialog, t.id), style_(t.style) {
  Attach(widget);
}

Control::~Control() {
  Unregister(this);
  delete widget_.data();
}

std::u16string Control::Text() const { return text_; }

static int CountLines(std::u16string_view text) {
  return static_cast<int>(std::count(text.begin(), text.end(), u'\n'));
}

void Control::SetText(std::u16string_view text) {
  text_ = std::u16string(text);
  lines_ = 1 + CountLines(text_);
  Show();
}

// Adds text at the end without showing the whole text again, so that a long log costs the
// same to extend as a short one.
void Control::Append(std::u16string_view piece) {
  // A "\r\n" split between the old end and the new piece: show the joined text whole.
  const bool split = !text_.empty() && text_.back() == u'\r' && !piece.empty() && piece.front() == u'\n';
  text_ += piece;
  lines_ += CountLines(piece);
  auto* edit = static_cast<QPlainTextEdit*>(widget_.data());
  if (split || edit == nullptr) {
    Show();
    return;
  }
  const int scroll = edit->verticalScrollBar()->value();
  QTextCursor end(edit->document());
  end.movePosition(QTextCursor::End);
  const QString shown = EditDisplay(piece);
  end.insertText(shown);
  FitLines(shown, false);
  edit->verticalScrollBar()->setValue(scroll);
}

// An edit control that does not wrap its lines shows each whole where it can: a line wider
// than the control - the fonts that stand in for a template's font run wider than the one it
// was laid out with - makes the control's font smaller, down to three quarters of the size it
// was given, as a one-line label's. `shown` is the text just shown: all of it (`anew`, the
// size starts again from the given one) or the piece appended, so that a long log costs no
// more to extend than a short one.
void Control::FitLines(const QString& shown, bool anew) {
  auto* edit = static_cast<QPlainTextEdit*>(widget_.data());
  const QFont full = given_ ? *given_ : edit->parentWidget() ? edit->parentWidget()->font() : QFont();
  if (edit->lineWrapMode() != QPlainTextEdit::NoWrap || full.pointSizeF() <= 0) return;
  // The frame is outside the contents; the document's margins, the cursor after the last
  // character and a scroll bar that is always there are inside.
  int room =
      edit->contentsRect().width() - 2 * static_cast<int>(edit->document()->documentMargin()) - edit->cursorWidth();
  if (edit->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn) room -= edit->verticalScrollBar()->sizeHint().width();
  QFont font = anew ? full : edit->font();
  for (const QString& line : shown.split(u'\n')) ShrinkToFit(&font, full.pointSizeF(), line, room);
  if (font != edit->font()) edit->setFont(font);
}

void Control::Show() {
  QWidget* w = widget_.data();
  if (w == nullptr) return;
  switch (kind()) {
    case Kind::kStatic: static_cast<StaticLabel*>(w)->Show(DisplayText(text_, !(style_ & res::SS_NOPREFIX))); break;
    case Kind::kButton: static_cast<QPushButton*>(w)->setText(QString::fromStdU16String(text_)); break;
    case Kind::kEdit: {
      auto* edit = static_cast<QPlainTextEdit*>(w);
      const int scroll = edit->verticalScrollBar()->value();
      const QString shown = EditDisplay(text_);
      edit->setPlainText(shown);
      FitLines(shown, true);
      edit->verticalScrollBar()->setValue(scroll);
      break;
    }
    default: break;
  }
}

LRESULT Control::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  QWidget* w = widget_.data();
  if (w == nullptr) return 0;
  switch (kind()) {
    case Kind::kEdit: {
      auto* edit = static_cast<QPlainTextEdit*>(w);
      if (message == EM_GETLINECOUNT) return lines_;
      if (message == EM_LINESCROLL) {
        // The vertical scroll bar of a plain text edit counts lines. The amounts may come from
        // another process: added in 64 bits and kept within the bar's range.
        const auto scroll = [](QScrollBar* bar, long long by) {
          bar->setValue(static_cast<int>(std::clamp<long long>(bar->value() + by, bar->minimum(), bar->maximum())));
        };
        scroll(edit->verticalScrollBar(), static_cast<int>(lParam));
        scroll(edit->horizontalScrollBar(),
               static_cast<long long>(static_cast<int>(static_cast<LONG_PTR>(wParam))) * 8);
        return TRUE;
      }
      if (message == EM_GETFIRSTVISIBLELINE) return edit->verticalScrollBar()->value();
      if (message == WM_SETFONT) {
        Window::Handle(message, wParam, lParam);
        given_ = edit->font();
        Show();
        return 0;
      }
      if (message == EM_SETSEL) return 0;
      if (message == EM_REPLACESEL) {
        // The programs only append: the selection is kept at the end.
        Append(WideView(reinterpret_cast<LPCWSTR>(lParam)));
        return 0;
      }
      break;
    }
    case Kind::kProgress: {
      auto* bar = static_cast<QProgressBar*>(w);
      if (message == PBM_SETPOS) {
        const int old = bar->value() < bar->minimum() ? bar->minimum() : bar->value();
        bar->setValue(std::clamp(static_cast<int>(wParam), bar->minimum(), bar->maximum()));
        return old;
      }
      if (message == PBM_GETPOS) return bar->value() < bar->minimum() ? bar->minimum() : bar->value();
      if (message == PBM_SETRANGE) {
        const LRESULT old = MAKELPARAM(static_cast<WORD>(bar->minimum()), static_cast<WORD>(bar->maximum()));
        bar->setRange(LOWORD(static_cast<std::uintptr_t>(lParam)), HIWORD(static_cast<std::uintptr_t>(lParam)));
        return old;
      }
      break;
    }
    case Kind::kButton:
      if (message == BM_CLICK) {
        static_cast<QPushButton*>(w)->click();
        return 0;
      }
      break;
    case Kind::kIcon:
      if (message == STM_SETICON || message == STM_GETICON) {
        const HICON old = icon_;
        if (message == STM_GETICON) return reinterpret_cast<LRESULT>(old);
        icon_ = reinterpret_cast<HICON>(wParam);
        const int size = GetSystemMetrics(SM_CXICON);
        static_cast<QLabel*>(w)->setPixmap(IconOf(icon_).pixmap(size, size));
        return reinterpret_cast<LRESULT>(old);
      }
      break;
    default: break;
  }
  return Window::Handle(message, wParam, lParam);
}

std::unique_ptr<Control> MakeControl(Window* dialog, QWidget* parent, const res::ControlTemplate& t, const QRect& rect,
                                     HINSTANCE instance) {
  using res::ControlClass;
  const DWORD type = t.style & res::SS_TYPEMASK;
  Kind kind = Kind::kStatic;
  QWidget* widget = nullptr;
  switch (t.cls) {
    case ControlClass::kStatic:
      if (type == res::SS_ETCHEDVERT || type == res::SS_ETCHEDHORZ) {
        auto* line = new QFrame(parent);
        line->setFrameShape(type == res::SS_ETCHEDVERT ? QFrame::VLine : QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        kind = Kind::kLine, widget = line;
      } else {
        auto* label = new StaticLabel(parent);
        label->setTextFormat(Qt::PlainText);
        if (type == res::SS_ICON) {
          kind = Kind::kIcon;
          label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        } else {
          label->setAlignment((type == res::SS_CENTER  ? Qt::AlignHCenter
                               : type == res::SS_RIGHT ? Qt::AlignRight
                                                       : Qt::AlignLeft) |
                              ((t.style & res::SS_CENTERIMAGE) ? Qt::AlignVCenter : Qt::AlignTop));
          label->setWordWrap(type == res::SS_LEFT);
        }
        if (t.style & res::SS_SUNKEN) label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        widget = label;
      }
      break;
    case ControlClass::kButton: {
      auto* button = new QPushButton(parent);
      button->setAutoDefault(false);
      button->setDefault((t.style & 0x0F) == res::BS_DEFPUSHBUTTON);
      kind = Kind::kButton, widget = button;
      break;
    }
    case ControlClass::kEdit: {
      auto* edit = new QPlainTextEdit(parent);
      edit->setReadOnly(t.style & res::ES_READONLY);
      edit->setLineWrapMode((t.style & res::ES_AUTOHSCROLL) || !(t.style & res::ES_MULTILINE)
                                ? QPlainTextEdit::NoWrap
                                : QPlainTextEdit::WidgetWidth);
      edit->setVerticalScrollBarPolicy((t.style & res::WS_VSCROLL) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
      edit->setHorizontalScrollBarPolicy((t.style & res::WS_HSCROLL) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
      edit->setFrameStyle((t.style & res::WS_BORDER) ? QFrame::StyledPanel | QFrame::Sunken : QFrame::NoFrame);
      kind = Kind::kEdit, widget = edit;
      break;
    }
    case ControlClass::kProgress: {
      auto* bar = new QProgressBar(parent);
      bar->setRange(0, 100);
      bar->setValue(0);
      bar->setTextVisible(false);
      kind = Kind::kProgress, widget = bar;
      break;
    }
    case ControlClass::kTab: {
      auto* tabs = new QTabWidget(parent);
      tabs->setFocusPolicy(Qt::NoFocus);
      kind = Kind::kTab, widget = tabs;
      break;
    }
  }
  widget->setFocusPolicy((t.style & res::WS_TABSTOP) ? Qt::StrongFocus : Qt::NoFocus);
  widget->setGeometry(rect);
  auto control = std::make_unique<Control>(kind, dialog, t, widget);
  if (kind == Kind::kIcon) {
    const std::u16string& name = t.text;
    LPCWSTR resource =
        name.size() > 1 && name[0] == u'#' ? MAKEINTRESOURCEW(std::stoul(ToUtf8(name.substr(1)))) : name.c_str();
    if (HICON icon = LoadIconW(instance, resource)) control->Handle(STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
  } else {
    control->SetText(t.text);
  }
  if (t.style & res::WS_DISABLED) widget->setEnabled(false);
  return control;
}

}  // namespace win

using namespace win;

// ---- Functions on windows -----------------------------------------------------------------------

namespace {

// Looks up a window of this process for a function that works only here.
Window* Local(HWND hwnd) {
  Window* w = Find(hwnd);
  if (w == nullptr || !OnUiThread()) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return OnUiThread() ? w : nullptr;
}

}  // namespace

HWND GetDlgItem(HWND dialog, int id) {
  if (IsLocal(dialog) && OnUiThread()) {
    Window* top = Find(dialog);
    if (top == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    if (Window* c = FindChild(top, id)) return c->hwnd();
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
  }
  Request request;
  request.op = Op::kItem;
  request.hwnd = reinterpret_cast<std::uintptr_t>(dialog);
  request.id = id;
  Response response;
  DWORD error = 0;
  if (!Call(ProcessOf(dialog), request, 5000, &response, &error)) {
    SetLastError(error);
    return nullptr;
  }
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(response.hwnd));
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
  return SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) != 0;
}

int GetWindowTextW(HWND window, LPWSTR buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = 0;
  DWORD_PTR result = 0;
  SetLastError(0);
  if (!SendMessageTimeoutW(window, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer), SMTO_NORMAL,
                           30000, &result))
    return 0;
  return static_cast<int>(result);
}

int GetWindowTextLengthW(HWND window) { return static_cast<int>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0)); }

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
  HWND item = GetDlgItem(dialog, id);
  return item != nullptr && SetWindowTextW(item, text);
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int size) {
  if (buffer != nullptr && size > 0) buffer[0] = 0;
  HWND item = GetDlgItem(dialog, id);
  return item == nullptr ? 0 : static_cast<UINT>(GetWindowTextW(item, buffer, size));
}

BOOL EnableWindow(HWND window, BOOL enable) {
  Window* w = Local(window);
  if (w == nullptr || w->widget() == nullptr) return FALSE;
  const BOOL wasDisabled = w->widget()->testAttribute(Qt::WA_ForceDisabled) ? TRUE : FALSE;
  w->widget()->setEnabled(enable != FALSE);
  return wasDisabled;
}

BOOL IsWindowEnabled(HWND window) {
  WindowInfo info;
  return QueryWindow(window, &info) && info.enabled;
}

BOOL ShowWindow(HWND window, int command) {
  Window* w = Local(window);
  if (w == nullptr || w->widget() == nullptr) return FALSE;
  QWidget* widget = w->widget();
  const BOOL wasVisible = widget->isVisible() ? TRUE : FALSE;
  switch (command) {
    case SW_HIDE: widget->hide(); break;
    case SW_SHOW: widget->show(); break;
    case SW_SHOWNORMAL:
    case SW_RESTORE: widget->showNormal(); break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
      if (w->IsTopLevel()) MinimizeTopLevel(w);
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return wasVisible;
  }
  return wasVisible;
}

BOOL IsWindowVisible(HWND window) {
  WindowInfo info;
  return QueryWindow(window, &info) && info.visible;
}

BOOL IsIconic(HWND window) {
  WindowInfo info;
  return QueryWindow(window, &info) && info.iconic;
}

BOOL IsWindow(HWND window) {
  WindowInfo info;
  return QueryWindow(window, &info);
}

BOOL GetWindowRect(HWND window, RECT* rect) {
  Window* w = Local(window);
  if (w == nullptr || w->widget() == nullptr || rect == nullptr) return FALSE;
  const QRect r = w->IsTopLevel() ? w->widget()->frameGeometry()
                                  : QRect(w->widget()->mapToGlobal(QPoint(0, 0)), w->widget()->size());
  *rect = {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  return TRUE;
}

BOOL GetClientRect(HWND window, RECT* rect) {
  Window* w = Local(window);
  if (w == nullptr || w->widget() == nullptr || rect == nullptr) return FALSE;
  *rect = {0, 0, w->widget()->width(), w->widget()->height()};
  return TRUE;
}

DWORD GetWindowThreadProcessId(HWND window, DWORD* processId) {
  if (processId != nullptr) *processId = ProcessOf(window);
  return IsLocal(window) ? UiThreadId() : 0;
}
