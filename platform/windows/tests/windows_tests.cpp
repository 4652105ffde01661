// The window layer: dialogs built from the test template in this process (Qt's offscreen
// platform), and the test program's windows driven from outside, through the C++ functions
// and through plat win, as the monitor's users and tests will.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/windows/internal.h"
#include "platform/windows/window_query.h"
#include "platform/windows/windows.h"
#include "test_support/child.h"
#include "test_support/tray_session.h"

namespace {

using test_support::Child;

// Every test gets its own platform root, so sockets of other tests' programs are not seen.
class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/wintest.XXXXXX";
    path_ = mkdtemp(pattern);
    setenv("PLAT_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Waits for something another process does; there is no event to wait on across processes.
bool WaitUntil(const std::function<bool()>& done, int milliseconds = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The test program, started offscreen under the test's root; its dialog's handle once ready.
class TestApp {
 public:
  explicit TestApp(std::vector<std::string> args = {}, bool offscreen = true) {
    if (offscreen) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    args.insert(args.begin(), WIN_TEST_APP);
    child_ = std::make_unique<Child>(args);
    std::string line;
    if (child_->ReadLine(&line, 30000) && line.rfind("ready ", 0) == 0) {
      ParseWindowHandle(line.substr(6, line.find(' ', 6) - 6), &dialog_);
      tray_ = line.find("tray=1") != std::string::npos;
    }
  }
  HWND dialog() const { return dialog_; }
  bool tray() const { return tray_; }
  Child& child() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
  HWND dialog_ = nullptr;
  bool tray_ = false;
};

std::u16string ItemText(HWND dialog, int id) {
  WCHAR buffer[512] = {};
  GetDlgItemTextW(dialog, id, buffer, 512);
  return buffer;
}

bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }

// The state of a command in the window's menus of role "menu" (the tray menu).
UINT MenuState(HWND dialog, UINT id, const std::string& role = "menu") {
  std::vector<MenuLine> lines;
  if (!QueryMenus(dialog, &lines)) return ~0u;
  for (const auto& l : lines)
    if (l.role == role && l.id == id) return l.state;
  return ~0u;
}

bool HasPopup(HWND dialog) {
  std::vector<MenuLine> lines;
  if (!QueryMenus(dialog, &lines)) return false;
  for (const auto& l : lines)
    if (l.role == "popup") return true;
  return false;
}

// plat win, run as a user would; its standard output.
int PlatWin(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::vector<std::string> argv = {PLAT_WIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::Run(argv, output);
}

HWND FindBox(const std::u16string& caption) {
  for (const auto& w : ListWindows())
    if (w.className == u"#32770" && w.text == caption) return w.hwnd;
  return nullptr;
}

// The identification query's 128 bytes.
std::vector<BYTE> Query(std::u16string_view server, std::u16string_view pool) {
  std::vector<BYTE> data(128, 0);
  std::memcpy(data.data(), server.data(), server.size() * 2);
  std::memcpy(data.data() + 64, pool.data(), pool.size() * 2);
  return data;
}

// ---- Dialogs in this process ------------------------------------------------------------------

struct Placement {
  int id, x, y, cx, cy;
};

// The template's rectangles, as written in win_test.resources.
constexpr Placement kPlacements[] = {
    {10, 8, 8, 20, 20},     {11, 36, 8, 116, 16}, {12, 4, 28, 152, 46}, {13, 8, 34, 60, 10},
    {14, 90, 34, 60, 10},   {15, 8, 50, 144, 8},  {16, 8, 60, 144, 12}, {1000, 4, 80, 40, 14},
    {1001, 48, 80, 40, 14}, {2, 112, 80, 44, 14}, {17, 4, 98, 50, 8},
};

using Handler = std::function<INT_PTR(HWND, UINT, WPARAM, LPARAM)>;
Handler* g_handler = nullptr;

INT_PTR RunDialog(Handler handler) {
  g_handler = &handler;
  const INT_PTR result = DialogBoxParamW(
      nullptr, MAKEINTRESOURCEW(200), nullptr,
      [](HWND d, UINT m, WPARAM w, LPARAM l) { return (*g_handler)(d, m, w, l); }, 0);
  g_handler = nullptr;
  return result;
}

TEST(Dialog, ControlsArePlacedInDialogUnitsOfTheTemplateFont) {
  TempRoot root;
  RunDialog([](HWND dialog, UINT message, WPARAM, LPARAM) -> INT_PTR {
    if (message != WM_INITDIALOG) return FALSE;
    RECT unit{0, 0, 4, 8};
    EXPECT_TRUE(MapDialogRect(dialog, &unit));
    EXPECT_EQ(unit.bottom, QFontMetrics(QFont("MS Sans Serif", 8)).height()) << "8 vertical units are one line";
    EXPECT_GT(unit.right, 2);
    RECT client{}, size{0, 0, 160, 110};
    GetClientRect(dialog, &client);
    MapDialogRect(dialog, &size);
    EXPECT_EQ(client.right, size.right);
    EXPECT_EQ(client.bottom, size.bottom);
    for (const auto& p : kPlacements) {
      RECT expected{p.x, p.y, p.x + p.cx, p.y + p.cy}, actual{};
      MapDialogRect(dialog, &expected);
      EXPECT_TRUE(GetWindowRect(GetDlgItem(dialog, p.id), &actual)) << p.id;
      POINT origin{actual.left, actual.top};
      ScreenToClient(dialog, &origin);
      EXPECT_EQ(origin.x, expected.left) << "control " << p.id;
      EXPECT_EQ(origin.y, expected.top) << "control " << p.id;
      EXPECT_EQ(actual.right - actual.left, expected.right - expected.left) << "control " << p.id;
      EXPECT_EQ(actual.bottom - actual.top, expected.bottom - expected.top) << "control " << p.id;
    }
    EndDialog(dialog, 7);
    return TRUE;
  });
}

// Label 17 is one line high and too narrow for its text in the fonts that stand in for the
// template's; its text shows whole in a smaller size, while a label that fits keeps the
// dialog's font.
TEST(Dialog, OneLineLabelsShowTheirWholeTextInASmallerSizeWhenTooNarrow) {
  TempRoot root;
  RunDialog([](HWND dialog, UINT message, WPARAM, LPARAM) -> INT_PTR {
    if (message != WM_INITDIALOG) return FALSE;
    const QFont dialogFont = win::Find(dialog)->widget()->font();
    const auto* narrow = qobject_cast<QLabel*>(win::Find(GetDlgItem(dialog, 17))->widget());
    const auto* roomy = qobject_cast<QLabel*>(win::Find(GetDlgItem(dialog, 14))->widget());
    EXPECT_GT(QFontMetrics(dialogFont).horizontalAdvance(narrow->text()), narrow->contentsRect().width())
        << "the fixture no longer needs fitting";
    EXPECT_LE(QFontMetrics(narrow->font()).horizontalAdvance(narrow->text()), narrow->contentsRect().width());
    EXPECT_GE(narrow->font().pointSizeF(), dialogFont.pointSizeF() * 0.75);
    EXPECT_EQ(roomy->font().pointSizeF(), dialogFont.pointSizeF());
    // A longer text set later is fitted again; a short one gets the dialog's size back.
    SetDlgItemTextW(dialog, 17, u"Bytes remaining here");
    EXPECT_LT(narrow->font().pointSizeF(), dialogFont.pointSizeF());
    SetDlgItemTextW(dialog, 17, u"Bytes");
    EXPECT_EQ(narrow->font().pointSizeF(), dialogFont.pointSizeF());
    EndDialog(dialog, 7);
    return TRUE;
  });
}

// Edit 16 does not wrap its lines. A line appended that is too wide for it in the font it was
// given shows whole in a smaller size of that font (not below three quarters); a text set anew
// that fits gets the given size back.
TEST(Dialog, EditLinesShowWholeInASmallerSizeWhenTooWide) {
  TempRoot root;
  RunDialog([](HWND dialog, UINT message, WPARAM, LPARAM) -> INT_PTR {
    if (message != WM_INITDIALOG) return FALSE;
    SendDlgItemMessageW(dialog, 16, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), TRUE);
    auto* edit = qobject_cast<QPlainTextEdit*>(win::Find(GetDlgItem(dialog, 16))->widget());
    const QFont given = edit->font();
    // What a line has without scrolling: inside the frame, the document's margins and the
    // scroll bar that is always there.
    const int room = edit->contentsRect().width() - 2 * static_cast<int>(edit->document()->documentMargin()) -
                     edit->verticalScrollBar()->sizeHint().width() - edit->cursorWidth();
    // The longest start of a log line that is at most a fifth too wide in the given size.
    const QString sample = "-- Completed Successfully on Wed, Dec 16, 2026 at 17:32:09";
    QString line;
    for (const QChar c : sample) {
      if (QFontMetrics(given).horizontalAdvance(line + c) > room * 1.2) break;
      line += c;
    }
    EXPECT_GT(QFontMetrics(given).horizontalAdvance(line), room) << "the fixture no longer needs fitting";

    SendDlgItemMessageW(dialog, 16, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(u"short\r\n"));
    EXPECT_EQ(edit->font().pointSizeF(), given.pointSizeF());
    const std::u16string appended = line.toStdU16String() + u"\r\n";
    SendDlgItemMessageW(dialog, 16, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(appended.c_str()));
    EXPECT_LT(edit->font().pointSizeF(), given.pointSizeF());
    EXPECT_GE(edit->font().pointSizeF(), given.pointSizeF() * 0.75);
    EXPECT_LE(QFontMetrics(edit->font()).horizontalAdvance(line), room);
    EXPECT_EQ(ItemText(dialog, 16), u"short\r\n" + appended) << "the text is kept as set";
    EXPECT_EQ(GetWindowTextLengthW(GetDlgItem(dialog, 16)), static_cast<int>((u"short\r\n" + appended).size()));
    // Far too wide for three quarters: the smallest size, and the line scrolls.
    SendDlgItemMessageW(dialog, 16, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(std::u16string(400, u'W').c_str()));
    EXPECT_GE(edit->font().pointSizeF(), given.pointSizeF() * 0.75);
    SetDlgItemTextW(dialog, 16, u"short");
    EXPECT_EQ(edit->font().pointSizeF(), given.pointSizeF());
    EndDialog(dialog, 7);
    return TRUE;
  });
}

TEST(Dialog, ControlsKeepTheirTextsAndAnswerTheirMessages) {
  TempRoot root;
  const INT_PTR result = RunDialog([](HWND dialog, UINT message, WPARAM, LPARAM) -> INT_PTR {
    if (message == WM_TIMER && IsWindowVisible(dialog)) {
      // 41 lines (the last one empty) in a box of about one line: the first visible is far down.
      EXPECT_GE(SendDlgItemMessageW(dialog, 16, EM_GETFIRSTVISIBLELINE, 0, 0), 35);
      KillTimer(dialog, 5);
      EndDialog(dialog, 9);
      return TRUE;
    }
    if (message != WM_INITDIALOG) return FALSE;
    WCHAR caption[64];
    EXPECT_EQ(GetWindowTextW(dialog, caption, 64), 17);
    EXPECT_EQ(std::u16string(caption), u"Window Layer Test");
    EXPECT_EQ(ItemText(dialog, 1001), u"&Resume");
    EXPECT_EQ(ItemText(dialog, 14), u"0 MB");
    // The log keeps its line breaks as set; lines are counted on them.
    EXPECT_TRUE(SetDlgItemTextW(dialog, 16, u"one\r\ntwo\r\nthree"));
    EXPECT_EQ(ItemText(dialog, 16), u"one\r\ntwo\r\nthree");
    EXPECT_EQ(SendDlgItemMessageW(dialog, 16, EM_GETLINECOUNT, 0, 0), 3);
    // Scrolled to its end before the dialog is first shown, the log shows its end once shown.
    std::u16string log;
    for (int i = 0; i < 40; ++i) log += u"line\r\n";
    SetDlgItemTextW(dialog, 16, log.c_str());
    SendDlgItemMessageW(dialog, 16, EM_LINESCROLL, 0, SendDlgItemMessageW(dialog, 16, EM_GETLINECOUNT, 0, 0));
    SetTimer(dialog, 5, 10, nullptr);
    EXPECT_EQ(SendDlgItemMessageW(dialog, 15, PBM_SETPOS, 37, 0), 0);
    EXPECT_EQ(SendDlgItemMessageW(dialog, 15, PBM_SETPOS, 50, 0), 37);
    // A control disabled in the template; EnableWindow reports the state before.
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, 1001)));
    EXPECT_TRUE(EnableWindow(GetDlgItem(dialog, 1001), TRUE));
    EXPECT_FALSE(EnableWindow(GetDlgItem(dialog, 1001), FALSE));
    // Short buffers get what fits and a terminator.
    WCHAR small[4];
    EXPECT_EQ(GetDlgItemTextW(dialog, 11, small, 4), 3u);
    EXPECT_EQ(std::u16string(small), u"Sta");
    SetLastError(0);
    EXPECT_EQ(GetDlgItem(dialog, 4242), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONTROL_ID_NOT_FOUND));
    return TRUE;
  });
  EXPECT_EQ(result, 9);
}

// What the dialog does with a message its procedure leaves to the default processing.
TEST(Dialog, DefaultProcessingEndsTheDialogLikeThePlatform) {
  TempRoot root;
  struct Case {
    const char* name;
    UINT message;
    WPARAM wParam;
    INT_PTR result;
  };
  const Case cases[] = {
      {"close", WM_CLOSE, 0, IDCANCEL},
      {"close command of the system menu", WM_SYSCOMMAND, SC_CLOSE, IDCANCEL},
      {"escape or cancel button", WM_COMMAND, IDCANCEL, IDCANCEL},
      {"ok", WM_COMMAND, IDOK, IDOK},
  };
  for (const auto& c : cases) {
    std::vector<UINT> seen;
    const INT_PTR result = RunDialog([&](HWND dialog, UINT message, WPARAM, LPARAM) -> INT_PTR {
      seen.push_back(message);
      if (message == WM_INITDIALOG) PostMessageW(dialog, c.message, c.wParam, 0);
      return FALSE;
    });
    EXPECT_EQ(result, c.result) << c.name;
    ASSERT_GE(seen.size(), 3u) << c.name;
    EXPECT_EQ(seen[0], WM_CREATE) << c.name;
    EXPECT_EQ(seen[1], WM_INITDIALOG) << c.name;
    EXPECT_EQ(seen.back(), WM_DESTROY) << c.name;
  }
}

// The window system's minimise button reaches the procedure as the minimise command; a
// procedure that hides the dialog instead leaves it hidden, not minimised.
TEST(Dialog, MinimisingFromTheWindowSystemIsTheMinimiseCommand) {
  TempRoot root;
  for (const bool hides : {true, false}) {
    std::vector<WPARAM> commands;
    bool iconic = false, visible = false;
    RunDialog([&](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
      if (message == WM_INITDIALOG) SetTimer(dialog, 1, 10, nullptr);
      if (message == WM_TIMER && IsWindowVisible(dialog)) {
        KillTimer(dialog, 1);
        win::Find(dialog)->widget()->setWindowState(Qt::WindowMinimized);  // as the window manager does
        iconic = IsIconic(dialog), visible = IsWindowVisible(dialog);
        EndDialog(dialog, IDOK);
      }
      if (message == WM_SYSCOMMAND) {
        commands.push_back(wParam & 0xFFF0);
        if (hides) return ShowWindow(dialog, SW_HIDE), TRUE;
      }
      return message == WM_INITDIALOG || message == WM_TIMER;
    });
    EXPECT_EQ(commands, std::vector<WPARAM>{SC_MINIMIZE}) << hides;
    EXPECT_EQ(iconic, !hides);
    EXPECT_EQ(visible, !hides);
  }
}

TEST(Dialog, MissingTemplateFails) {
  TempRoot root;
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(4321), nullptr, nullptr, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
}

TEST(Menu, ResourceMenuItemsAreAddressedByCommandAndPosition) {
  HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(129));
  ASSERT_NE(menu, nullptr);
  HMENU popup = GetSubMenu(menu, 0);
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(GetMenuItemCount(popup), 6);
  EXPECT_EQ(GetMenuItemID(popup, 0), 32776u);
  EXPECT_EQ(GetMenuItemID(popup, 1), static_cast<UINT>(-1)) << "a separator";
  EXPECT_TRUE(GetMenuState(menu, 1001, MF_BYCOMMAND) & MF_GRAYED) << "found through the popup";
  EXPECT_EQ(EnableMenuItem(popup, 1001, MF_BYCOMMAND | MF_ENABLED), static_cast<DWORD>(MF_GRAYED));
  EXPECT_EQ(EnableMenuItem(popup, 1000, MF_BYCOMMAND | MF_GRAYED), static_cast<DWORD>(MF_ENABLED));
  EXPECT_EQ(EnableMenuItem(popup, 4242, MF_BYCOMMAND | MF_GRAYED), static_cast<DWORD>(-1));
  EXPECT_TRUE(SetMenuDefaultItem(popup, 0, TRUE));
  EXPECT_TRUE(GetMenuState(popup, 32776, MF_BYCOMMAND) & MF_DEFAULT);
  EXPECT_FALSE(SetMenuDefaultItem(popup, 1, TRUE)) << "a separator cannot be the default";
  WCHAR text[32];
  EXPECT_EQ(GetMenuStringW(popup, 5, text, 32, MF_BYPOSITION), 11);
  EXPECT_EQ(std::u16string(text), u"Cancel Task");
  EXPECT_TRUE(DestroyMenu(menu));
  EXPECT_EQ(GetMenuItemCount(popup), -1) << "popups go with their menu";
}

// ---- Windows of another process -----------------------------------------------------------------

TEST(Remote, DialogItemsButtonsAndTrayMenuAreReadAndDrivenFromOutside) {
  TempRoot root;
  TestApp app;
  const HWND dialog = app.dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(FindWindowW(nullptr, u"Window Layer Test"), dialog);
  EXPECT_EQ(ItemText(dialog, 11), u"Status: no tray") << "offscreen has no notification area";
  EXPECT_TRUE(Enabled(dialog, 1000));
  EXPECT_FALSE(Enabled(dialog, 1001));
  EXPECT_TRUE(MenuState(dialog, 1001) & MF_GRAYED);
  EXPECT_FALSE(MenuState(dialog, 1000) & MF_GRAYED);
  EXPECT_EQ(MenuState(dialog, 0x10, "system"), 0u) << "the appended About entry";
  // An empty text travels as no bytes at all.
  EXPECT_TRUE(SetDlgItemTextW(dialog, 11, u""));
  EXPECT_EQ(ItemText(dialog, 11), u"");

  DWORD_PTR result = 1;
  ASSERT_TRUE(SendMessageTimeoutW(dialog, WM_COMMAND, 1000, 0, SMTO_NORMAL, 5000, &result));
  EXPECT_FALSE(Enabled(dialog, 1000));
  EXPECT_TRUE(Enabled(dialog, 1001));
  EXPECT_TRUE(MenuState(dialog, 1000) & MF_GRAYED);
  EXPECT_FALSE(MenuState(dialog, 1001) & MF_GRAYED);

  // Scrolling by any amount another process asks stays within the edit's range.
  for (const WPARAM by : {WPARAM{0x7FFFFFFF}, WPARAM{0x80000000}})
    EXPECT_TRUE(SendMessageTimeoutW(GetDlgItem(dialog, 16), EM_LINESCROLL, by, static_cast<LPARAM>(by), SMTO_NORMAL,
                                    5000, &result))
        << by;

  std::string out;
  EXPECT_EQ(PlatWin({"text", FormatWindowHandle(dialog), "16"}, &out), 0);
  EXPECT_EQ(out, "Paused\r\n\n") << "the text as it is, then the tool's line break";
  EXPECT_EQ(PlatWin({"state", FormatWindowHandle(dialog), "1001"}, &out), 0);
  EXPECT_EQ(out, "enabled=1 visible=1 class=Button text=&Resume\n");
  EXPECT_EQ(PlatWin({"list"}, &out), 0);
  EXPECT_NE(out.find(FormatWindowHandle(dialog) + " " + std::to_string(app.child().pid()) + " 1 Window Layer Test\n"),
            std::string::npos)
      << out;
}

TEST(Remote, MessageBoxIsReadAndAnsweredFromOutside) {
  TempRoot root;
  TestApp app;
  const HWND dialog = app.dialog();
  ASSERT_NE(dialog, nullptr);
  const auto closeAndFindBox = [&] {
    EXPECT_TRUE(PostMessageW(dialog, WM_CLOSE, 0, 0));
    HWND box = nullptr;
    EXPECT_TRUE(WaitUntil([&] { return (box = FindBox(u"Layer Test")) != nullptr; }))
        << "captioned with the app's name";
    return box;
  };
  HWND box = closeAndFindBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(ItemText(box, IDC_MESSAGEBOX_TEXT), u"Close the test window?");
  EXPECT_EQ(ItemText(box, IDNO), u"&No");
  EXPECT_NE(GetDlgItem(box, IDYES), nullptr);
  EXPECT_EQ(GetDlgItem(box, IDOK), nullptr);
  std::string out;
  EXPECT_EQ(PlatWin({"answer", FormatWindowHandle(box), "OK"}), 1) << "no such button";

  // No hides the dialog; the tray's double click shows it again.
  EXPECT_EQ(PlatWin({"answer", FormatWindowHandle(box), "No"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindow(box) && !IsWindowVisible(dialog); }));
  EXPECT_TRUE(PostMessageW(dialog, WM_USER + 1, 101, WM_LBUTTONDBLCLK));
  EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(dialog) != FALSE; }));

  box = closeAndFindBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(PlatWin({"answer", FormatWindowHandle(box), "Yes"}), 0);
  std::string line;
  EXPECT_TRUE(app.child().ReadLine(&line, 20000));
  EXPECT_EQ(line, "ended 1");
  EXPECT_EQ(app.child().Wait(20000), 0);
}

TEST(Remote, TrayCallbackOpensTheMenuWhichIsChosenFromOutside) {
  TempRoot root;
  TestApp app;
  const HWND dialog = app.dialog();
  ASSERT_NE(dialog, nullptr);
  // Another icon's id changes nothing; the message after it is handled after it.
  ASSERT_TRUE(PostMessageW(dialog, WM_USER + 1, 102, WM_RBUTTONDOWN));
  DWORD_PTR ignored;
  ASSERT_TRUE(SendMessageTimeoutW(dialog, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &ignored));
  EXPECT_FALSE(HasPopup(dialog));

  ASSERT_TRUE(PostMessageW(dialog, WM_USER + 1, 101, WM_RBUTTONDOWN));
  ASSERT_TRUE(WaitUntil([&] { return HasPopup(dialog); }));
  EXPECT_TRUE(MenuState(dialog, 32776, "popup") & MF_DEFAULT) << "Show Status is drawn as the default";
  EXPECT_EQ(PlatWin({"command", FormatWindowHandle(dialog), "1001"}), 1) << "a grayed item cannot be chosen";
  EXPECT_EQ(PlatWin({"command", FormatWindowHandle(dialog), "1000"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return !HasPopup(dialog) && !Enabled(dialog, 1000); }));
  EXPECT_TRUE(Enabled(dialog, 1001));
}

TEST(Remote, CopyDataAnswerComesBack) {
  TempRoot root;
  TestApp app({"--pool", "Pool7", "--server", "NODE2"});
  const HWND dialog = app.dialog();
  ASSERT_NE(dialog, nullptr);
  struct Case {
    const char* name;
    std::vector<BYTE> data;
    DWORD_PTR answer;
  };
  const Case cases[] = {
      {"its pool and server", Query(u"NODE2", u"Pool7"), 1},
      {"another pool", Query(u"NODE2", u"Pool8"), 0},
      {"another server", Query(u"", u"Pool7"), 0},
      {"too short", std::vector<BYTE>(10, 0), 0},
  };
  for (const auto& c : cases) {
    COPYDATASTRUCT cds{0, static_cast<DWORD>(c.data.size()), const_cast<BYTE*>(c.data.data())};
    DWORD_PTR result = 99;
    ASSERT_TRUE(SendMessageTimeoutW(dialog, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, 5000, &result))
        << c.name;
    EXPECT_EQ(result, c.answer) << c.name;
  }
  std::string out;
  EXPECT_EQ(test_support::Run({STORAGE_SIM, "query", "--pool", "Pool7", "--server", "NODE2"}, &out), 0);
  EXPECT_NE(
      out.find(FormatWindowHandle(dialog) + " " + std::to_string(app.child().pid()) + " \"Window Layer Test\" TRUE"),
      std::string::npos)
      << out;
  EXPECT_EQ(test_support::Run({STORAGE_SIM, "query", "--pool", "Pool7"}, &out), 1);
  EXPECT_NE(out.find("FALSE"), std::string::npos) << out;
}

TEST(Remote, TimerPeriodsAreDividedByTheScale) {
  TempRoot root;
  // An hour's period: only the scale lets three ticks arrive before the bound.
  setenv("PLAT_TIMER_SCALE", "1000000", 1);
  TestApp app({"--timer-ms", "3600000"});
  unsetenv("PLAT_TIMER_SCALE");
  ASSERT_NE(app.dialog(), nullptr);
  EXPECT_TRUE(WaitUntil([&] {
    const std::u16string ticks = ItemText(app.dialog(), 13);
    return ticks.size() > 6 && std::stoi(ToUtf8(ticks.substr(6))) >= 3;
  }));
}

TEST(Remote, HungOrEndedProgramGivesAnErrorNotAHang) {
  TempRoot root;
  TestApp app;
  const HWND dialog = app.dialog();
  ASSERT_NE(dialog, nullptr);
  DWORD_PTR result = 0;
  ASSERT_EQ(kill(app.child().pid(), SIGSTOP), 0);
  EXPECT_FALSE(SendMessageTimeoutW(dialog, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 300, &result));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  std::string out;
  EXPECT_EQ(PlatWin({"--timeout", "300", "text", FormatWindowHandle(dialog)}, &out), 1);
  kill(app.child().pid(), SIGCONT);

  app.child().Kill();
  EXPECT_FALSE(SendMessageTimeoutW(dialog, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &result));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(IsWindow(dialog));
  EXPECT_TRUE(ListWindows().empty()) << "the ended program's socket is not listed";
}

// Runs `fn` in a child process under another user; its exit code.
int AsOtherUser(const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(100);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Remote, AnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempRoot root;
  TestApp app;
  const HWND dialog = app.dialog();
  ASSERT_NE(dialog, nullptr);
  const auto query = [&] {
    WindowInfo info;
    return QueryWindow(dialog, &info, 5000) ? 0 : static_cast<int>(GetLastError());
  };
  EXPECT_EQ(AsOtherUser(query), ERROR_ACCESS_DENIED) << "the socket directory is the user's alone";
  // Even through opened permissions the program itself refuses another user.
  for (const std::string& dir : {root.path(), root.path() + "/run", root.path() + "/run/win"}) chmod(dir.c_str(), 0755);
  chmod((root.path() + "/run/win/" + std::to_string(app.child().pid())).c_str(), 0777);
  EXPECT_EQ(AsOtherUser(query), ERROR_ACCESS_DENIED);
  EXPECT_EQ(query(), 0) << "the owner still gets through";
}

// Frames that are not what the layer sends are refused, and the program goes on serving.
TEST(Remote, MalformedFramesAreRefused) {
  TempRoot root;
  TestApp app;
  ASSERT_NE(app.dialog(), nullptr);
  const std::string path = root.path() + "/run/win/" + std::to_string(app.child().pid());
  const auto exchange = [&](const std::string& frame) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    timeval bound{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
      char buffer[256];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
  };
  const auto framed = [](const std::string& body) {
    const auto size = static_cast<std::uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&size), 4) + body;
  };
  const auto errorOf = [](const std::string& answer) -> long {
    if (answer.size() < 12) return -1;
    std::uint32_t error;
    std::memcpy(&error, answer.data() + 8, 4);
    return error;
  };
  EXPECT_EQ(errorOf(exchange(framed(std::string(40, 'x')))), ERROR_INVALID_DATA) << "no magic";
  EXPECT_EQ(errorOf(exchange(framed(std::string("PWIN") + std::string(6, '\0')))), ERROR_INVALID_DATA) << "cut short";
  EXPECT_EQ(exchange(std::string("\xff\xff\xff\x7f", 4) + "abc"), "") << "too long to be a request: dropped";
  EXPECT_EQ(ItemText(app.dialog(), 1000), u"&Pause") << "still serving";
}

TEST(Remote, ScreenshotIsThePictureOfTheWindow) {
  TempRoot root;
  TestApp app;
  ASSERT_NE(app.dialog(), nullptr);
  const std::string file = root.path() + "/shot.png";
  EXPECT_EQ(PlatWin({"screenshot", FormatWindowHandle(app.dialog()), file}), 0);
  QImage image;
  ASSERT_TRUE(image.load(QString::fromStdString(file), "PNG"));
  EXPECT_GT(image.width(), 100);
  EXPECT_GT(image.height(), 60);
}

// ---- The notification area under a real X server ------------------------------------------------

TEST(Tray, IconDocksAndItsRightClickOpensTheTrayMenu) {
  TempRoot root;
  test_support::TraySession session;
  if (!session.ok()) GTEST_SKIP() << "Xvfb cannot start here";
  // The tray host takes the notification area a moment after it starts.
  ASSERT_TRUE(WaitUntil([] { return test_support::Run({WIN_TEST_APP, "--probe-tray"}) == 0; }, 30000));
  TestApp app({}, false);
  ASSERT_NE(app.dialog(), nullptr);
  EXPECT_TRUE(app.tray()) << "NIM_ADD succeeds where a notification area exists";
  EXPECT_EQ(ItemText(app.dialog(), 11), u"Status: tray");
  int x = 0, y = 0;
  ASSERT_TRUE(WaitUntil([&] { return test_support::TraySession::DockedIcon("win_test_app", &x, &y); }));
  test_support::Run({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "3"});
  ASSERT_TRUE(WaitUntil([&] { return HasPopup(app.dialog()); })) << "the right click arrived as WM_RBUTTONDOWN";
  EXPECT_EQ(PlatWin({"command", FormatWindowHandle(app.dialog()), "1000"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return !Enabled(app.dialog(), 1000); }));
}

TEST(PlatWin, RefusesMalformedArguments) {
  TempRoot root;
  struct Case {
    std::vector<std::string> args;
    int exit;
  };
  const Case cases[] = {
      {{"text", "zebra"}, 2},
      {{"text", "0"}, 2},
      {{"state", "0x100000001", "70000"}, 2},
      {{"send", "0x100000001", "WM_NOPE", "0", "0"}, 2},
      {{"send", "0x100000001", "WM_COMMAND", "-1", "0"}, 2},
      {{"copydata", "0x100000001", "abc"}, 2},
      {{"answer", "0x100000001", "Maybe"}, 2},
      {{"--timeout", "0", "list"}, 2},
      {{"text", "0x100000001"}, 1},  // a well-formed handle of no window
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(PlatWin(c.args), c.exit) << joined;
  }
}

}  // namespace
