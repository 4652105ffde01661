/*
 * Tests the resource script parser, dialog and menu templates, type library descriptions, the
 * compiled image format, and the resource functions. The functions are exercised against the
 * resources compiled into this test executable and into the resources_probe program named by
 * RESOURCES_PROBE. Tests of the running program repeat each case with a null module and with
 * GetModuleHandleW(nullptr), which must answer alike. Failing calls are checked for their
 * last-error value, and the final test spawns the probe so that a second process reads this
 * executable's file.
 */
#include <dlfcn.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/resources/image.h"
#include "platform/resources/resources.h"
#include "platform/resources/script.h"
#include "platform/resources/templates.h"
#include "platform/resources/typedesc.h"

// Passed to posix_spawn so the probe inherits this process's environment.
extern char** environ;

namespace {

// The file of this test executable, which carries the strings, messages and type library the tests
// expect.
std::string SelfPath() { return ModulePath(nullptr); }

// Gives an empty string when the file cannot be opened.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary directory that goes away with the test.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/resources_tests.XXXXXX";
    // mkdtemp fills in the X's of `pattern` in place, so path_ must copy the result before the
    // array goes out of scope.
    path_ = mkdtemp(pattern);
  }
  // Removes the whole tree, including any copies a test placed inside it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Passes each insert as a string pointer in an ARGUMENT_ARRAY and formats into a 256-character
// buffer. On failure n is 0, so `out` becomes empty and the caller checks the return value or the
// last error.
DWORD Format(DWORD flags, LPCVOID source, DWORD id, std::initializer_list<const WCHAR*> inserts, std::u16string* out,
             DWORD language = 0) {
  std::vector<DWORD_PTR> args;
  for (const WCHAR* s : inserts) args.push_back(reinterpret_cast<DWORD_PTR>(s));
  WCHAR buffer[256];
  const DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ARGUMENT_ARRAY, source, id, language, buffer, 256,
                                 reinterpret_cast<va_list*>(args.data()));
  *out = std::u16string(buffer, n);
  return n;
}

// Variadic, so that FormatMessageW reads its inserts from a real va_list; the arguments after
// `size` are the inserts in order. No ARGUMENT_ARRAY flag is added here.
DWORD FormatFromList(DWORD flags, LPCVOID source, DWORD id, WCHAR* buffer, DWORD size, ...) {
  va_list args;
  va_start(args, size);
  const DWORD n = FormatMessageW(flags, source, id, 0, buffer, size, &args);
  va_end(args);
  return n;
}

// ---- the resource file ----

TEST(ResourceScript, EscapesDecodeAsInC) {
  // Each body is decoded both ways. The wide and narrow results differ only where an escape's
  // width depends on the text's width.
  struct Case {
    const char* body;
    std::u16string wide;
    std::string narrow;
  } cases[] = {
      {R"(a\tb\r\n)", u"a\tb\r\n", "a\tb\r\n"},
      {R"(\\ \" \' \?)", u"\\ \" ' ?", "\\ \" ' ?"},
      {R"(\101\0)", std::u16string(u"A\0", 2), std::string("A\0", 2)},
      {R"(\x41\x263A)", u"A\u263A", "A&3A"},  // four hex digits wide, two in 8-bit texts
      {R"(\u00e9\U0001F600)", u"\u00e9\U0001F600", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"\xC3\xA9 plain UTF-8", u"\u00e9 plain UTF-8", "\xC3\xA9 plain UTF-8"},
  };
  for (const auto& c : cases) {
    std::u16string wide;
    std::string narrow, error;
    EXPECT_TRUE(res::DecodeWide(c.body, &wide, &error)) << c.body << ": " << error;
    EXPECT_EQ(wide, c.wide) << c.body;
    EXPECT_TRUE(res::DecodeNarrow(c.body, &narrow, &error)) << c.body << ": " << error;
    EXPECT_EQ(narrow, c.narrow) << c.body;
  }
  for (const char* bad : {R"(\q)", R"(\x)", R"(\u12)", R"(\uD800)", R"(\U00110000)", "ends with \\"}) {
    std::u16string wide;
    std::string error;
    EXPECT_FALSE(res::DecodeWide(bad, &wide, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// Checks that "#" starts a comment anywhere on a line, that 0x10 reads as id 16, that adjacent
// literals join into "ab", and that message texts stay 8-bit with their \xff byte.
TEST(ResourceScript, TablesAndLanguageAreRead) {
  res::Script script;
  std::string error;
  ASSERT_TRUE(
      res::ParseScript("language 0x409  # English\n"
                       "strings\n  7 \"seven\"  # trailing comment\n  0x10 \"a\" \"b\"\nend\n"
                       "messages\n  0xC0000011 \"x %1\\xff\"\nend\n",
                       &script, &error))
      << error;
  EXPECT_EQ(script.language, 0x409);
  EXPECT_EQ(script.strings, (std::map<UINT, std::u16string>{{7, u"seven"}, {16, u"ab"}}));
  EXPECT_EQ(script.messages, (std::map<DWORD, std::string>{{0xC0000011, "x %1\xff"}}));
}

// Each error names the line it was found on. A table without end is reported at the line that
// opened it, not at the end of the text.
TEST(ResourceScript, MistakesAreReportedWithTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"strings\n 1 \"a\"\n 1 \"b\"\nend\n", "line 3: duplicate id 1"},
      {"strings\n 70000 \"a\"\nend\n", "line 2: expected an id no greater than 65535"},
      {"messages\n 0x100000000 \"a\"\nend\n", "line 2: expected an id no greater than 4294967295"},
      {"strings\n 1 \"a\nend\n", "line 2: unterminated string"},
      {"strings\n 1 \"a\"\n", "line 1: missing end"},
      {"strings\n 1 2\nend\n", "line 2: expected a text"},
      {"messages\n 1 \"\\q\"\nend\n", "line 2: unknown escape \\q"},
      {"strings\nend\nstrings\nend\n", "line 3: second strings table"},
      {"\n\nbogus\n", "line 3: expected language, strings, messages, typelib, dialog, menu or icon"},
      {"strings\n 1 \"a\" ;\nend\n", "line 2: unexpected character ';'"},
  };
  for (const auto& c : cases) {
    res::Script script;
    std::string error;
    EXPECT_FALSE(res::ParseScript(c.text, &script, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// ---- dialog and menu templates ----

TEST(Templates, DialogMenuAndIconBlocksAreRead) {
  // "not WS_VISIBLE" removes that bit, so the expected style lacks it.
  res::Script script;
  std::string error;
  ASSERT_TRUE(
      res::ParseScript("dialog 102  0, 0, 241, 238\n"
                       "  style WS_POPUP | WS_CAPTION | not WS_VISIBLE | 0x80\n"
                       "  caption \"Status\"\n"
                       "  font 8, \"MS Sans Serif\"\n"
                       "  icon 128, 1010, 18, 9, 20, 20\n"
                       "  rtext \"\", 1004, 167, 61, 60, 10, SS_SUNKEN\n"
                       "  pushbutton \"&Resume\", 1001, 58, 215, 44, 14, WS_DISABLED | not WS_TABSTOP\n"
                       "  control \"\", -1, \"Static\", SS_ETCHEDVERT, 104, 57, 1, 42\n"
                       "end\n"
                       "menu 129\n  popup \"TrayMenu\"\n    menuitem \"Show\", 32776\n    menuitem separator\n"
                       "    menuitem \"Resume Task\", 1001, grayed\n  end\nend\n"
                       "icon 128 \"app.png\"\n",
                       &script, &error))
      << error;
  ASSERT_EQ(script.dialogs.size(), 1u);
  res::DialogTemplate dialog;
  // ParseScript keeps a dialog's text unparsed, and ParseDialogText reads it separately; menus
  // work the same way below.
  ASSERT_TRUE(res::ParseDialogText(script.dialogs[0].text, &dialog, &error)) << error;
  EXPECT_EQ(dialog.id, 102u);
  EXPECT_EQ(dialog.cx, 241);
  EXPECT_EQ(dialog.cy, 238);
  EXPECT_EQ(dialog.style, res::WS_POPUP | res::WS_CAPTION | res::DS_MODALFRAME);
  EXPECT_EQ(dialog.caption, u"Status");
  EXPECT_EQ(dialog.pointSize, 8);
  ASSERT_EQ(dialog.controls.size(), 4u);
  // An icon control's first argument becomes its text as a "#" number naming the icon resource.
  EXPECT_EQ(dialog.controls[0].text, u"#128") << "an icon control names its icon";
  EXPECT_EQ(dialog.controls[0].style & res::SS_TYPEMASK, res::SS_ICON);
  EXPECT_EQ(dialog.controls[1].style & (res::SS_TYPEMASK | res::SS_SUNKEN), res::SS_RIGHT | res::SS_SUNKEN);
  EXPECT_EQ(dialog.controls[2].cls, res::ControlClass::kButton);
  EXPECT_TRUE(dialog.controls[2].style & res::WS_DISABLED);
  EXPECT_FALSE(dialog.controls[2].style & res::WS_TABSTOP) << "not clears a bit of the usual style";
  // -1 is an accepted control id, for controls that need none.
  EXPECT_EQ(dialog.controls[3].id, -1);
  EXPECT_EQ(dialog.controls[3].style & res::SS_TYPEMASK, res::SS_ETCHEDVERT);
  ASSERT_EQ(script.menus.size(), 1u);
  res::MenuTemplate menu;
  ASSERT_TRUE(res::ParseMenuText(script.menus[0].text, &menu, &error)) << error;
  ASSERT_EQ(menu.items.size(), 1u);
  EXPECT_EQ(menu.items[0].text, u"TrayMenu");
  ASSERT_EQ(menu.items[0].items.size(), 3u);
  EXPECT_EQ(menu.items[0].items[1].flags, res::kMenuSeparator);
  EXPECT_EQ(menu.items[0].items[2].id, 1001u);
  EXPECT_EQ(menu.items[0].items[2].flags, res::kMenuGrayed);
  // An icon block only records the file name under its id.
  EXPECT_EQ(script.iconFiles, (std::map<UINT, std::string>{{128, "app.png"}}));
}

// Every template mistake is refused with its line. A negative size reads as a malformed rectangle,
// and 70000 is beyond the control id range.
TEST(Templates, MistakesAreReportedWithTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"dialog 1 0, 0, 10\nend\n", "line 1: expected dialog ID x, y, width, height"},
      {"dialog 1 0, 0, 10, 10\n style WS_BOGUS\nend\n", "line 2: unknown style WS_BOGUS"},
      {"dialog 1 0, 0, 10, 10\n style WS_POPUP WS_CAPTION\nend\n", "line 2: expected | between styles"},
      {"dialog 1 0, 0, 10, 10\n ltext \"a\", 5, 1, 1, 1\nend\n", "line 2: expected x, y, width, height"},
      {"dialog 1 0, 0, 10, 10\n ltext \"a\", 5, 1, 1, 1, -1\nend\n", "line 2: expected x, y, width, height"},
      {"dialog 1 0, 0, 10, 10\n ltext \"a\", 70000, 1, 1, 1, 1\nend\n", "line 2: control id out of range"},
      {"dialog 1 0, 0, 10, 10\n ltext \"a\", 5, 1, 1, 1, 1\n ctext \"b\", 5, 1, 1, 1, 1\nend\n",
       "line 3: duplicate control id"},
      {"dialog 1 0, 0, 10, 10\n control \"\", 5, \"ListBox\", 0, 1, 1, 1, 1\nend\n",
       "line 2: unknown control class ListBox"},
      {"dialog 1 0, 0, 10, 10\n combobox 5, 1, 1, 1, 1\nend\n", "line 2: unknown dialog statement combobox"},
      {"dialog 1 0, 0, 10, 10\n font 0, \"X\"\nend\n", "line 2: expected font POINTS, \"FACE\""},
      {"dialog 1 0, 0, 10, 10\n", "line 1: missing end"},
      {"dialog 1 0, 0, 10, 10\nend\ndialog 1 0, 0, 5, 5\nend\n", "line 3: duplicate id 1"},
      {"menu 2\n popup \"P\"\n  menuitem \"a\", 1, bold\n end\nend\n", "line 3: unknown menu item flag bold"},
      {"menu 2\n popup \"P\"\n  menuitem \"a\"\n end\nend\n", "line 3: malformed menu item"},
      {"menu 2\nend\n", "line 1: empty menu"},
      {"menu 2\n popup \"P\"\nend\n", "line 1: missing end"},
      {"icon 0 \"a.png\"\n", "line 1: expected icon ID \"file.png\""},
  };
  for (const auto& c : cases) {
    res::Script script;
    std::string error;
    EXPECT_FALSE(res::ParseScript(c.text, &script, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// ---- type library descriptions ----

// The records and interface of the alert server, as its resource file describes them: the
// first real user of the format, so the format must express exactly this.
constexpr const char* kAlertLibrary = R"(typelib 1 Server
    uuid {4D9BF663-BECA-4700-8A67-E6D7FEF6EA16}
    version 1.0
    lcid 0
    syskind win32
    helpstring "EventNotify Type Library"

    interface IEventNotify : IDispatch
        uuid {FC840AA8-4767-4F84-AAF7-D070A4712886}
        method 1  GetProfileByName(in BSTR bstProdID, in out tagProfile* pVar)
        method 2  GetProfileByPos(in BSTR bstProdID, in LONG IdxProf, out tagProfile* pVar)
        method 3  SetProfile(in BSTR bstProdID, in tagProfile* pVar)
        method 4  GetSMTP(in BSTR bstProdID, in out tagSMTPSetting* pVar)
        method 5  SetSMTP(in BSTR bstProdID, in tagSMTPSetting* pVar)
        method 6  SendMail(in tagAlertParam* pAParam)
        method 7  GetEventsList(in BSTR bstProdID, in BSTR bsProfName,
                                out VARIANT* pEvnLst, out VARIANT* pActLst)
        method 8  SetEvntProfValues(in BSTR bstProdID, in BSTR bsProfName, in VARIANT* pActLst)
        method 9  RemoveProfile(in BSTR bstProdID, in BSTR bsProfile)
        method 10 GetActiveProfile(in BSTR bstProdID, out BSTR* bsProfName)
        method 11 SetActiveProfile(in BSTR bstProdID, in BSTR bsProfName)
    end

    record tagProfile
        SHORT szProfName[100]     at 0
        SHORT arrDstEmail[5][100] at 200
        LONG  bIsActive[5]        at 1200
        size 1220
    end

    record tagSMTPSetting
        LONG  nPort          at 0
        SHORT szServer[100]  at 4
        SHORT szTeskaccID[100] at 204
        SHORT szUserName[100] at 404
        SHORT szPass[100]    at 604
        LONG  bIsServAthn    at 804
        size 808
    end

    record tagAlertParam
        LONG  nEventCode     at 0
        SHORT szProdID[100]  at 4
        SHORT szResName[100] at 204
        size 404
    end

    class EventNotify
        uuid {92139D41-100E-40AD-8EFC-169F3F124483}
        default IEventNotify
    end
end
)";

// Types keep their declaration order: the interface at 0, the three records, then the class at 4.
// Lookup by name ignores case (TAGSMTPSETTING), and lookup by GUID gives the class's index.
TEST(TypeDescription, AlertServerLibraryIsExpressible) {
  tlb::Library lib;
  std::string error;
  ASSERT_TRUE(tlb::ParseLibraryText(kAlertLibrary, &lib, &error)) << error;
  EXPECT_EQ(lib.name, u"Server");
  EXPECT_EQ(lib.help, u"EventNotify Type Library");
  EXPECT_EQ(lib.major, 1);
  EXPECT_EQ(lib.syskind, tlb::kWin32);
  ASSERT_EQ(lib.types.size(), 5u);
  const tlb::TypeEntry& notify = lib.types[0];
  EXPECT_EQ(notify.flags, tlb::kDispatchable);  // dispatchable only: neither dual nor automation
  ASSERT_EQ(notify.functions.size(), 11u);
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(notify.functions[i].id, static_cast<int>(i + 1));
    // Dispatch ids follow the method numbers 1 to 11, while vtable slots start at 7.
    EXPECT_EQ(notify.functions[i].slot, static_cast<int>(7 + i));  // after IUnknown's 3 and IDispatch's 4
  }
  const tlb::Param& record = notify.functions[0].params[1];
  EXPECT_TRUE(record.in && record.out);
  // A parameter's type target is an index into lib.types.
  EXPECT_EQ(lib.types[record.type.target].name, u"tagProfile");
  EXPECT_EQ(lib.types[lib.Find(u"tagProfile")].size, 1220u);
  EXPECT_EQ(lib.types[lib.Find(u"TAGSMTPSETTING")].size, 808u);
  EXPECT_EQ(lib.types[lib.Find(u"tagAlertParam")].size, 404u);
  EXPECT_EQ(lib.types[4].interfaces, std::vector<std::u16string>{u"IEventNotify"});
  EXPECT_EQ(lib.Find(MakeGuid(u"{92139D41-100E-40AD-8EFC-169F3F124483}")), 4);
}

// In inner, the DOUBLE moves from 1 to offset 8, and the size rounds up to 16. In outer, the
// nested array takes inner's alignment 8, so it starts at 8 and spans 2 * 16 = 32. tail then sits
// at 40, and the size rounds up to 48.
TEST(TypeDescription, LayoutFollowsNaturalAlignment) {
  tlb::Library lib;
  std::string error;
  ASSERT_TRUE(tlb::ParseLibraryText(R"(typelib 1 L
    uuid {FC73B191-9683-4496-98DB-1B3097107EED}
    version 1.0
    record inner
        CHAR c
        DOUBLE d
    end
    record outer
        SHORT s
        inner nested[2]
        CHAR tail
    end
end)",
                                    &lib, &error))
      << error;
  const auto& inner = lib.types[0];
  EXPECT_EQ(inner.fields[1].offset, 8u);
  EXPECT_EQ(inner.size, 16u);
  const auto& outer = lib.types[1];
  EXPECT_EQ(outer.fields[1].offset, 8u);
  EXPECT_EQ(outer.fields[1].size, 32u);
  EXPECT_EQ(outer.fields[2].offset, 40u);
  EXPECT_EQ(outer.size, 48u);
  EXPECT_EQ(outer.alignment, 8u);
}

TEST(TypeDescription, MistakesAreRefused) {
  const std::string head = "typelib 1 L\n uuid {FC73B191-9683-4496-98DB-1B3097107EED}\n version 1.0\n";
  const std::string iface = " interface I : IDispatch\n  uuid {B66946CB-889D-43DB-A0CB-CA28C4E469BF}\n";
  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {" record r\n  SHORT a\n  LONG b at 2\n end\n", "line 6: field offset is 4"},
      {" record r\n  SHORT a\n  size 4\n end\n", "line 4: record size is 2"},
      {" record r\n  BSTR a\n end\n", "line 5: a field must be a number or a record"},
      {" record r\n  LONG* a\n end\n", "line 5: record fields cannot be pointers"},
      {" record r\n  later a\n end\n record later\n  LONG x\n end\n",
       "line 5: unknown type later (define it before use)"},
      {iface + "  method 1 M(in Nope* x)\n end\n", "line 6: unknown type Nope"},
      {iface + "  method 1 M(out retval LONG* a, in LONG b)\n end\n", "line 6: a: retval must be the last out pointer"},
      {iface + "  method 1 M(out LONG a)\n end\n", "line 6: a: out parameters are pointers"},
      {iface + "  method 1 M(in r x)\n end\n record r\n  LONG a\n end\n", "line 6: x: records are passed by pointer"},
      {iface + "  method 1 M(in IUnknown x)\n end\n", "line 6: x: interfaces are passed as I* or I**"},
      {iface + "  method 1 M(in optional LONG x)\n end\n", "line 6: x: only in VARIANT parameters can be optional"},
      {iface + "  method 1 M(in LONG a, in LONG A)\n end\n", "line 6: duplicate parameter name"},
      {iface + "  method 1 M()\n  method 1 N()\n end\n", "line 7: duplicate name or id"},
      {iface + "  propget 1 P(out retval LONG* v)\n  propput 1 P(out LONG* v)\n end\n",
       "line 7: propput needs an in parameter last"},
      {" interface I : IUnknown\n  uuid {B66946CB-889D-43DB-A0CB-CA28C4E469BF}\n  flags dual\n end\n",
       "line 4: a dual interface must derive from IDispatch"},
      {" interface I : J\n  uuid {B66946CB-889D-43DB-A0CB-CA28C4E469BF}\n end\n",
       "line 4: base J must be IUnknown, IDispatch or an interface defined before"},
      {" interface I : IDispatch\n end\n", "line 4: I needs a uuid"},
      {" class C\n  uuid {B66946CB-889D-43DB-A0CB-CA28C4E469BF}\n end\n", "line 4: a class needs a default interface"},
      {iface + "  flags shiny\n end\n", "line 6: unknown flag shiny"},
      {" record r\n  LONG a\n", "line 1: missing end"},  // the record takes the library's end
  };
  // A control: the record of the first mistake, with the right offset, parses.
  tlb::Library good;
  std::string error;
  // The first mistake with its correct offset parses, showing that the refusal comes from the
  // offset alone.
  EXPECT_TRUE(tlb::ParseLibraryText(head + " record r\n  SHORT a\n  LONG b at 4\n end\nend\n", &good, &error)) << error;
  for (const auto& c : cases) {
    tlb::Library lib;
    // Each body gets the library's closing end appended.
    const std::string text = head + c.body + "end\n";
    EXPECT_FALSE(tlb::ParseLibraryText(text, &lib, &error)) << text;
    EXPECT_EQ(error, c.error) << text;
  }
  tlb::Library lib;
  // A library with neither uuid nor version is refused at its opening line.
  EXPECT_FALSE(tlb::ParseLibraryText("typelib 1 L\n helpstring \"x\"\nend\n", &lib, &error));
  EXPECT_EQ(error, "line 1: library needs uuid and version");
}

// ---- the compiled image ----

TEST(ResourceImage, DamagedImagesAreRefused) {
  // Strings 1 and 40 fall into blocks (1 >> 4) + 1 = 1 and (40 >> 4) + 1 = 3. With one message
  // table, that makes three resources, and block 3 is found by number.
  res::Script script;
  script.strings = {{1, u"one"}, {40, u"forty"}};
  script.messages = {{5, "five"}, {6, "six"}, {9, "nine"}};
  std::vector<BYTE> image;
  std::string error;
  ASSERT_TRUE(res::BuildImage(script, &image, &error));
  auto parsed = res::Image::Parse(image.data(), image.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->resources().size(), 3u);  // string blocks 1 and 3, one message table
  EXPECT_NE(parsed->Find({res::kTypeString, {}}, {3, {}}, 0), nullptr);

  std::uint32_t firstData;
  // As the damage labels state, the header has the entry count at 8 and the total size at 12. The
  // first entry starts at 16, with its name offset at +4 and its data offset at +20. firstData
  // keeps the good data offset so one case can misalign it by one byte.
  std::memcpy(&firstData, image.data() + 16 + 20, 4);
  struct Damage {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    std::size_t keep;
  } damages[] = {
      {"truncated", 0, 0, 10},
      {"wrong magic", 0, 0x53524C51, image.size()},
      {"wrong total size", 12, 4, image.size()},
      {"entry count beyond the entries", 8, 1000, image.size()},
      {"data beyond the end", 16 + 20, static_cast<std::uint32_t>(image.size() - 2), image.size()},
      {"name offset outside", 16 + 4, static_cast<std::uint32_t>(image.size() + 8), image.size()},
      {"data not 8-byte aligned", 16 + 20, firstData + 1, image.size()},
  };
  for (const auto& d : damages) {
    std::vector<BYTE> bad(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(d.keep));
    // A field is overwritten only when the kept bytes cover it. The truncated 10-byte copy
    // therefore also has its first four bytes zeroed.
    if (d.keep > d.at + 4) std::memcpy(bad.data() + d.at, &d.value, 4);
    EXPECT_EQ(res::Image::Parse(bad.data(), bad.size()), nullptr) << d.what;
  }
}

// ---- LoadStringW ----

TEST(LoadString, CopiesCutsAndTerminates) {
  struct Case {
    UINT id;
    int capacity;
    int result;
    std::u16string text;
  } cases[] = {
      {1, 64, 5, u"First"},
      {1, 6, 5, u"First"},  // exactly fits with its terminator
      {1, 5, 4, u"Firs"},   // cut, still terminated
      {1, 1, 0, u""},
      {2, 64, 17, u"Line one\nLine two"},
      {15, 64, 15, u"Last of block 0"},
      {16, 64, 16, u"First of block 1"},
      {100, 64, 28, u"Tab\there \"quoted\" back\\slash"},
      {101, 64, 5, u"A\u00e9\U0001F600A"},
      {102, 64, 24, u"Joined from two literals"},
      {65535, 64, 10, u"Highest id"},
      {3, 64, 0, u""},      // in a block that exists
      {99, 64, 0, u""},     // in a block that does not
      {65536, 64, 0, u""},  // beyond string ids
  };
  for (const HMODULE module : {static_cast<HMODULE>(nullptr), GetModuleHandleW(nullptr)}) {
    for (const auto& c : cases) {
      // Filled with '#' beyond every capacity used, so both a missing terminator and a write past
      // `capacity` show up.
      std::u16string buffer(70, u'#');
      EXPECT_EQ(LoadStringW(module, c.id, buffer.data(), c.capacity), c.result) << c.id << "/" << c.capacity;
      EXPECT_EQ(std::u16string(buffer.c_str()), c.text) << c.id << "/" << c.capacity;
      EXPECT_EQ(buffer[static_cast<std::size_t>(c.capacity)], u'#') << "wrote past the buffer: " << c.id;
      // The last error is checked only for capacities above 1. With capacity 1, an existing string
      // also returns 0 and is not an error.
      if (c.text.empty() && c.capacity > 1) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND)) << c.id;
      }
    }
  }
}

TEST(LoadString, ZeroCapacityGivesTheStoredText) {
  const WCHAR* text = nullptr;
  // With capacity 0, the buffer argument is the address of a pointer that receives the stored,
  // unterminated text, and the return value is its length.
  EXPECT_EQ(LoadStringW(nullptr, 2, reinterpret_cast<LPWSTR>(&text), 0), 17);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text, 17), u"Line one\nLine two");
  // A null buffer is refused even though a capacity is given.
  EXPECT_EQ(LoadStringW(nullptr, 1, nullptr, 10), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---- modules loaded as data files ----

TEST(DataFile, OwnFileGivesTheSameResourcesAsTheRunningProgram) {
  const std::u16string self = ToUtf16(SelfPath());
  const HMODULE module = LoadLibraryExW(self.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << GetLastError();
  // A data-file load of the running program's own file is a separate handle that must still give
  // the same strings.
  EXPECT_NE(module, GetModuleHandleW(nullptr));
  WCHAR text[64];
  EXPECT_EQ(LoadStringW(module, 16, text, 64), 16);
  EXPECT_EQ(std::u16string(text), u"First of block 1");

  // Both spellings of the type and both forms of the name must find the same resource, whose bytes
  // are the type library's text. That text has no trailing line break.
  for (const WCHAR* type : {u"TYPELIB", u"typelib"}) {
    for (const WCHAR* name : {static_cast<const WCHAR*>(MAKEINTRESOURCEW(1)), u"#1"}) {
      const HRSRC found = FindResourceW(module, name, type);
      ASSERT_NE(found, nullptr);
      const auto* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
      const std::string text(data, SizeofResource(module, found));
      EXPECT_EQ(text.rfind("typelib 1 ResTest", 0), 0u);
      EXPECT_EQ(text.substr(text.size() - 3), "end");
    }
  }
  struct Missing {
    const WCHAR* type;
    const WCHAR* name;
    WORD language;
    LONG error;
  } missing[] = {
      {u"TYPELIB", MAKEINTRESOURCEW(2), 0, ERROR_RESOURCE_NAME_NOT_FOUND},
      {u"NOPE", MAKEINTRESOURCEW(1), 0, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {RT_STRING, MAKEINTRESOURCEW(1), 1031, ERROR_RESOURCE_LANG_NOT_FOUND},
  };
  for (const auto& m : missing) {
    EXPECT_EQ(FindResourceExW(module, m.type, m.name, m.language), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(m.error));
  }
  EXPECT_NE(FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(1), 2057), nullptr);  // same primary language
  EXPECT_TRUE(FreeLibrary(module));
  // A handle is released only once; releasing it again is refused with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(FreeLibrary(module));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(DataFile, ForeignProgramFoundByPathBareNameAndPlatformPath) {
  const HMODULE byPath = LoadLibraryExW(ToUtf16(RESOURCES_PROBE).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  // The bare name with ".exe" must also find the probe's file, which has no such suffix.
  const HMODULE byName = LoadLibraryExW(u"resources_probe.exe", nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  TempDir root;
  // PLAT_ROOT is set only while the platform path is loaded. The resources must stay readable
  // after it is unset.
  setenv("PLAT_ROOT", root.path().c_str(), 1);
  std::filesystem::create_directories(root.path() + "/Program Files/Probe");
  // The copy's location under PLAT_ROOT is what the platform path "C:\Program
  // Files\Probe\probe.exe" must resolve to, without the ".exe".
  std::filesystem::copy_file(RESOURCES_PROBE, root.path() + "/Program Files/Probe/probe");
  const HMODULE byPlatformPath =
      LoadLibraryExW(u"C:\\Program Files\\Probe\\probe.exe", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  unsetenv("PLAT_ROOT");
  for (const HMODULE module : {byPath, byName, byPlatformPath}) {
    ASSERT_NE(module, nullptr);
    WCHAR text[64];
    EXPECT_EQ(LoadStringW(module, 7, text, 64), 7);
    EXPECT_EQ(std::u16string(text), u"Seventh");
    // String 2 exists in this program but not in the probe, so each load must read the probe's own
    // table.
    EXPECT_EQ(LoadStringW(module, 2, text, 64), 0);  // ours has it, the probe does not
    std::u16string message;
    EXPECT_GT(Format(FORMAT_MESSAGE_FROM_HMODULE, module, 0xC0000011, {u"x"}, &message), 0u);
    EXPECT_EQ(message, u"Probe : x\r\n");
    EXPECT_TRUE(FreeLibrary(module));
  }
}

TEST(DataFile, UnusableFilesAreRefused) {
  TempDir dir;
  const std::string text = dir.path() + "/notes.txt", damaged = dir.path() + "/damaged";
  std::ofstream(text) << "not a program\n";
  // A copy of the probe whose resource image claims a wrong size.
  std::string bytes = ReadAll(RESOURCES_PROBE);
  // The probe's resource image is located by its leading bytes. Flipping a bit of the byte at +12,
  // the total size field of the image test above, damages only that field.
  const auto at = bytes.find(std::string("PLRS\x01\0\0\0", 8));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 12] ^= 0x40;
  std::ofstream(damaged, std::ios::binary) << bytes;
  struct Case {
    std::string path;
    LONG error;
  } cases[] = {
      {dir.path() + "/missing.exe", ERROR_MOD_NOT_FOUND},
      {"no_such_module.exe", ERROR_MOD_NOT_FOUND},
      {text, ERROR_BAD_EXE_FORMAT},
      {damaged, ERROR_BAD_EXE_FORMAT},
      {"", ERROR_INVALID_PARAMETER},
  };
  // Each case covers one path to failure: a missing file, an unknown bare name, a file that is not
  // a program, a damaged image and an empty path.
  for (const auto& c : cases) {
    EXPECT_EQ(LoadLibraryExW(ToUtf16(c.path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr) << c.path;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << c.path;
  }
}

TEST(DataFile, ModuleWithoutResourcesLoadsButFindsNothing) {
  Dl_info info;
  // dladdr reports the shared library file that holds LoadStringW, which has no resource section
  // of its own.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&LoadStringW), &info), 0);
  const std::u16string library = ToUtf16(info.dli_fname);
  const HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(1), RT_STRING), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
  // A data-file load exports nothing, even though the same file holds the function.
  EXPECT_EQ(GetProcAddress(module, "LoadStringW"), nullptr);  // a data file runs nothing
  EXPECT_TRUE(FreeLibrary(module));

  // Loaded as a shared object, its functions are reachable.
  const HMODULE shared = LoadLibraryW(library.c_str());
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(info.dli_sname, nullptr);
  // Loaded as a shared object, the symbol name that dladdr reported resolves to the very function
  // this test links against.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(shared, info.dli_sname)), reinterpret_cast<void*>(&LoadStringW));
  EXPECT_EQ(GetProcAddress(shared, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(shared));
}

// ---- FormatMessage ----

TEST(FormatMessage, InsertsAndEscapesOfTheModulesTable) {
  struct Case {
    DWORD id;
    DWORD flags;
    std::initializer_list<const WCHAR*> inserts;
    std::u16string text;
  } cases[] = {
      {0x00000000, 0, {u"only"}, u"only\r\n"},
      {0x00000001, 0, {u"a", u"b"}, u"Two: b then a\r\n"},
      {0x00000001, FORMAT_MESSAGE_IGNORE_INSERTS, {}, u"Two: %2 then %1\r\n"},
      {0x00000100, 0, {}, u"Escapes: 100% \t| |.!\r\n"},
      {0x00000102, 0, {}, u"First line\r\nSecond line\r\n"},
      {0x00000102, FORMAT_MESSAGE_MAX_WIDTH_MASK, {}, u"First line Second line\r\n"},
      {0x00020000, 0, {u"Service started"}, u"Service started.\r\n"},
      {0xC0000011, 0, {u"%1 stays as written"}, u"Mail Error : %1 stays as written\r\n"},
  };
  for (const HMODULE module : {static_cast<HMODULE>(nullptr), GetModuleHandleW(nullptr)}) {
    for (const auto& c : cases) {
      std::u16string text;
      EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE | c.flags, module, c.id, c.inserts, &text), c.text.size()) << c.id;
      EXPECT_EQ(text, c.text) << std::hex << c.id;
    }
  }
}

TEST(FormatMessage, PrintfInsertsFromAVaList) {
  WCHAR buffer[128];
  // The four arguments are consumed in order by the message's printf inserts: a signed number, a
  // hex value, a wide string padded to a width, and an 8-bit string.
  const DWORD n =
      FormatFromList(FORMAT_MESSAGE_FROM_HMODULE, nullptr, 0x101, buffer, 128, -42, 0xBEEF, u"ab", "narrow");
  EXPECT_EQ(std::u16string(buffer, n), u"Number -42 hex BEEF text ab    | wide narrow\r\n");
  // Inserts may be used out of order, and the precision .3 cuts "abcdef" to "abc".
  const DWORD m =
      FormatFromList(FORMAT_MESSAGE_FROM_STRING, u"%2!s!-%1!u!-%3!.3s!", 0, buffer, 128, 7u, u"x", u"abcdef");
  EXPECT_EQ(std::u16string(buffer, m), u"x-7-abc");
}

// A message file may be any program's: an insert's width and precision are bounded, so that no
// message has the formatting allocate or pad without bound.
TEST(FormatMessage, WidthAndPrecisionHaveThreeDigitsAtMost) {
  const struct {
    const char16_t* text;
    DWORD length;  // 0: refused as malformed
  } cases[] = {
      {u"%1!999s!", 999}, {u"%1!.999s!", 1},  {u"%2!999d!", 999},   {u"%2!.999d!", 999},
      {u"%1!1000s!", 0},  {u"%1!.1000s!", 0}, {u"%2!0001000d!", 0},
  };
  for (const auto& c : cases) {
    const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(u"x"), 7};
    WCHAR* allocated = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY, c.text, 0, 0,
        reinterpret_cast<LPWSTR>(&allocated), 0, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
    EXPECT_EQ(n, c.length) << ToUtf8(c.text);
    if (c.length == 0) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << ToUtf8(c.text);
    }
    // Freed on every case; a refused case leaves nullptr, which LocalFree accepts.
    LocalFree(allocated);
  }
}

TEST(FormatMessage, FailuresLeaveTheBufferAlone) {
  struct Case {
    DWORD flags;
    DWORD id;
    DWORD language;
    DWORD size;
    bool withArgs;
    LONG error;
  } cases[] = {
      {FORMAT_MESSAGE_FROM_HMODULE, 0x55, 0, 64, true, ERROR_MR_MID_NOT_FOUND},
      {FORMAT_MESSAGE_FROM_HMODULE, 0xC0000011, 1031, 64, true, ERROR_RESOURCE_LANG_NOT_FOUND},
      {FORMAT_MESSAGE_FROM_HMODULE, 0xC0000011, 0, 8, true, ERROR_INSUFFICIENT_BUFFER},
      {FORMAT_MESSAGE_FROM_HMODULE, 0xC0000011, 0, 64, false, ERROR_INVALID_PARAMETER},
      {FORMAT_MESSAGE_FROM_SYSTEM, 0x7FFF0000, 0, 64, true, ERROR_MR_MID_NOT_FOUND},
      {0, 0xC0000011, 0, 64, true, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(u"insert")};
    std::u16string buffer(64, u'#');
    EXPECT_EQ(FormatMessageW(c.flags | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, c.id, c.language, buffer.data(), c.size,
                             c.withArgs ? reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)) : nullptr),
              0u)
        << std::hex << c.id;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << std::hex << c.id;
    // A failure must not write anything into the caller's buffer.
    EXPECT_EQ(buffer, std::u16string(64, u'#')) << std::hex << c.id;
  }
  std::u16string text;
  // A language with the same primary language as the table's is accepted.
  EXPECT_GT(Format(FORMAT_MESSAGE_FROM_HMODULE, nullptr, 0xC0000011, {u"en-GB"}, &text, 2057), 0u);
}

TEST(FormatMessage, SystemTextsAllocationAndEightBitOutput) {
  std::u16string text;
  // The id is not in the module's table, so the system text is used, followed by the CR LF that
  // FormatMessage adds.
  EXPECT_GT(Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, {}, &text),
            0u);
  EXPECT_EQ(text, ToUtf16(ErrorText(ERROR_FILE_NOT_FOUND)) + u"\r\n");

  WCHAR* allocated = nullptr;
  const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(u"big")};
  // With ALLOCATE_BUFFER and size 0, the allocation still fits the whole message plus a
  // terminator.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, 0xC0000011,
      0, reinterpret_cast<LPWSTR>(&allocated), 0, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(std::u16string(allocated, n), u"Mail Error : big\r\n");
  EXPECT_EQ(allocated[n], 0);
  EXPECT_EQ(LocalFree(allocated), nullptr);

  char narrow[64];
  const DWORD_PTR narrowArgs[] = {reinterpret_cast<DWORD_PTR>("caf\xC3\xA9")};
  // FormatMessageA copies a UTF-8 insert through unchanged.
  const DWORD m = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, 0x80000010, 0,
                                 narrow, 64, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(narrowArgs)));
  EXPECT_EQ(std::string(narrow, m), "Logged info : caf\xC3\xA9\r\n");
}

TEST(FormatMessage, AnEmptyMessageAllocatesNothing) {
  WCHAR* allocated = nullptr;
  // A preset error shows that an empty result sets ERROR_SUCCESS itself.
  SetLastError(ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, u"%0", 0, 0,
                           reinterpret_cast<LPWSTR>(&allocated), 0, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(allocated, nullptr);
  LocalFree(allocated);
}

// ---- another process reads this program's file ----

struct ProbeResult {
  // Stays -1 when the probe could not be started or did not exit normally.
  int exitCode = -1;
  std::string output;
};

// Runs resources_probe with `args` and collects what it prints; the wait is bounded.
ProbeResult RunProbe(std::vector<std::string> args) {
  args.insert(args.begin(), RESOURCES_PROBE);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  // The child drops the read end, so only this process reads the pipe.
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the write end, so read sees end of file once the child exits.
  close(pipeFds[1]);
  ProbeResult result;
  pollfd fd{pipeFds[0], POLLIN, 0};
  char chunk[256];
  // The loop ends on end of file, a read error, or a minute with nothing to read.
  while (spawned == 0 && poll(&fd, 1, 60000) > 0) {
    const ssize_t n = read(pipeFds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    result.output.append(chunk, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

TEST(OtherProcess, ReadsStringsAndMessagesFromThisExecutable) {
  const ProbeResult text = RunProbe({SelfPath(), "string", "2"});
  EXPECT_EQ(text.exitCode, 0);
  // The probe prints the text as stored, without a trailing line break.
  EXPECT_EQ(text.output, "Line one\nLine two");
  const ProbeResult message = RunProbe({SelfPath(), "message", "0xC0000011", "disk full"});
  EXPECT_EQ(message.exitCode, 0);
  EXPECT_EQ(message.output, "Mail Error : disk full\r\n");
  const ProbeResult missing = RunProbe({SelfPath(), "string", "3"});
  EXPECT_EQ(missing.exitCode, 1);
  // A missing string gives the probe's error line with ERROR_RESOURCE_NAME_NOT_FOUND and exit code
  // 1.
  EXPECT_EQ(missing.output, "error 1814\n");
}

}  // namespace
