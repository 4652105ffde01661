// Controls of dialogs built from a template, and the dialog window itself.
#pragma once

#include <QDialog>
#include <QEventLoop>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/resources/templates.h"
#include "platform/windows/internal.h"

namespace win {

// One control of a dialog: static text or icon, etched line, edit, push button, progress bar,
// tab control. It keeps its text as set (the edit's "\r\n" line breaks included).
class Control : public Window {
 public:
  Control(Kind kind, Window* dialog, const res::ControlTemplate& t, QWidget* widget);
  ~Control() override;
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) override;
  std::u16string Text() const override;
  std::size_t TextLength() const override { return text_.size(); }
  void SetText(std::u16string_view text) override;

 private:
  void Show();
  void Append(std::u16string_view piece);
  void FitLines(const QString& shown, bool anew);
  DWORD style_;
  std::optional<QFont> given_;  // an edit's font set by WM_SETFONT; otherwise its dialog's
  std::u16string text_;
  int lines_ = 1;  // of text_: its line feeds + 1, kept as text is set or appended
  HICON icon_ = nullptr;
};

// The control of template `t` on `parent`, placed at `rect` (pixels) before its text is set.
std::unique_ptr<Control> MakeControl(Window* dialog, QWidget* parent, const res::ControlTemplate& t, const QRect& rect,
                                     HINSTANCE instance);

class DialogWindow;

// The Qt side of a dialog: turns the window system's requests (close, minimise, keys, the
// context menu) into the messages its procedure expects.
class DialogWidget : public QDialog {
 public:
  DialogWidget(DialogWindow* owner, QWidget* parent);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  DialogWindow* owner_;
};

class DialogWindow : public Window {
 public:
  DialogWindow(DLGPROC proc, const res::DialogTemplate& t);
  ~DialogWindow() override;
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) override;

  void Build(QWidget* parent, HINSTANCE instance);
  INT_PTR Run(LPARAM initParam);
  void End(INT_PTR result);
  bool Ended() const { return ended_; }
  // Dialog units to pixels, from the template's font.
  QRect Map(int x, int y, int cx, int cy) const;
  void Minimize();
  bool minimizing() const { return minimizing_; }

  LONG_PTR msgResult = 0, user = 0, userData = 0;
  HMENU systemMenu = nullptr;
  std::vector<HMENU> menus;

 private:
  LRESULT Default(UINT message, WPARAM wParam, LPARAM lParam);
  DLGPROC proc_;
  res::DialogTemplate template_;
  DialogWidget* dialog_ = nullptr;
  std::vector<std::unique_ptr<Control>> controls_;
  int baseX_ = 6, baseY_ = 13;
  bool ended_ = false;
  bool minimizing_ = false;
  INT_PTR result_ = 0;
  QEventLoop* loop_ = nullptr;
};

// Minimises a top-level window as SW_MINIMIZE does, without telling its procedure.
void MinimizeTopLevel(Window* window);

}  // namespace win
