// The registry's text format: the text of each kind of value, reading it back, and plat reg
// export and import on real hives (round trip, malformed files, deletions, several hives).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/handles.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/registry/registry.h"
#include "platform/registry/text_format.h"
#include "test_support/run_program.h"

namespace {

using Bytes = std::vector<BYTE>;

// Value data as the registry holds a string: the units of `text` as they lie in memory, then one
// zero unit unless `terminator` is false, so Wide(u"x") is 4 bytes and Wide(u"a", false) is 2.
Bytes Wide(std::u16string_view text, bool terminator = true) {
  Bytes out((text.size() + (terminator ? 1 : 0)) * 2, 0);
  std::memcpy(out.data(), text.data(), text.size() * 2);
  return out;
}

// A whole file: byte-order mark, header, then `lines` with CRLF ends.
std::string File(const std::vector<std::u16string>& lines) {
  std::u16string text = reg::text::FileStart();
  for (const auto& l : lines) text += l + u"\r\n";
  return reg::text::FileBytes(text);
}

// Parses a file that holds one key and then `valueLines`; the edits after the key's.
std::vector<reg::text::Edit> ValueEdits(const std::u16string& valueLines, reg::text::ParseError* error) {
  std::vector<reg::text::Edit> edits;
  // One key line with no values of its own, then the value lines, then the blank line that ends
  // the key.
  const std::string bytes = reg::text::FileBytes(reg::text::FileStart() + reg::text::KeyText(u"HKLM\\SOFTWARE\\K") +
                                                 valueLines + std::u16string(reg::text::EndOfKey()));
  // On a parse error the result is empty, which makes the callers' size assertions fail and print
  // `error`.
  if (!reg::text::Parse(bytes, &edits, error)) return {};
  // Skips edits[0], the key's kCreateKey, so the value edits start at index 0.
  return std::vector<reg::text::Edit>(edits.begin() + 1, edits.end());
}

TEST(RegistryText, EachValueIsWrittenInItsFormAndReadsBackAsTheSameBytes) {
  // The prefix "b"=hex: is 8 characters and each byte adds 3 ("aa,"); AppendHex breaks before a
  // byte once line size + 4 exceeds 80. After 23 bytes the line is 8 + 69 = 77 and 77 + 4 > 80, so
  // 23 bytes go on the first line and the other 17 on the second.
  const Bytes forty(40, 0xA5);
  // One value: its name, type and bytes, and the exact text ValueText must give for it, line end
  // included.
  struct Case {
    const char* what;
    std::u16string name;
    DWORD type;
    Bytes data;
    std::u16string text;
  } cases[] = {
      {"default string", u"", REG_SZ, Wide(u"x"), u"@=\"x\"\r\n"},
      {"escapes in name and text", u"a\"b\\c", REG_SZ, Wide(u"C:\\\"q\""), u"\"a\\\"b\\\\c\"=\"C:\\\\\\\"q\\\"\"\r\n"},
      {"empty string", u"e", REG_SZ, Wide(u""), u"\"e\"=\"\"\r\n"},
      {"unicode string", u"\u00e9\U0001F600", REG_SZ, Wide(u"\u65e5\u672c"),
       u"\"\u00e9\U0001F600\"=\"\u65e5\u672c\"\r\n"},
      {"string without terminator", u"s", REG_SZ, Wide(u"a", false), u"\"s\"=hex(1):61,00\r\n"},
      {"string of odd size", u"s", REG_SZ, Bytes{0x61, 0, 0}, u"\"s\"=hex(1):61,00,00\r\n"},
      {"string with an inner terminator", u"s", REG_SZ, Wide(std::u16string(u"a\0b", 3)),
       u"\"s\"=hex(1):61,00,00,00,62,00,00,00\r\n"},
      {"string with a line break", u"s", REG_SZ, Wide(u"a\nb"), u"\"s\"=hex(1):61,00,0a,00,62,00,00,00\r\n"},
      {"string of no bytes", u"s", REG_SZ, Bytes{}, u"\"s\"=hex(1):\r\n"},
      {"dword", u"d", REG_DWORD, Bytes{0xEF, 0xBE, 0xAD, 0xDE}, u"\"d\"=dword:deadbeef\r\n"},
      {"small dword", u"d", REG_DWORD, Bytes{0x2A, 0, 0, 0}, u"\"d\"=dword:0000002a\r\n"},
      {"dword of 3 bytes", u"d", REG_DWORD, Bytes{1, 2, 3}, u"\"d\"=hex(4):01,02,03\r\n"},
      {"qword", u"q", REG_QWORD, Bytes{0x2A, 0, 0, 0, 0, 0, 0, 0x80}, u"\"q\"=hex(b):2a,00,00,00,00,00,00,80\r\n"},
      {"expandable string", u"x", REG_EXPAND_SZ, Wide(u"%A%"), u"\"x\"=hex(2):25,00,41,00,25,00,00,00\r\n"},
      {"multi string", u"m", REG_MULTI_SZ, Wide(std::u16string(u"a\0", 2)), u"\"m\"=hex(7):61,00,00,00,00,00\r\n"},
      {"empty binary", u"b", REG_BINARY, Bytes{}, u"\"b\"=hex:\r\n"},
      {"none", u"n", REG_NONE, Bytes{0xFF}, u"\"n\"=hex(0):ff\r\n"},
      {"type of 8 digits", u"t", 0x1234ABCD, Bytes{0}, u"\"t\"=hex(1234abcd):00\r\n"},
      {"binary just wider than a line", u"b", REG_BINARY, forty,
       u"\"b\"=hex:a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,\\\r\n"
       u"  a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5,a5\r\n"},
  };
  // Each case is checked both ways: the written text must match exactly, and parsing it must give
  // back the same name, type and bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string text = reg::text::ValueText(c.name, c.type, c.data);
    EXPECT_EQ(ToUtf8(text), ToUtf8(c.text));
    reg::text::ParseError error;
    const auto edits = ValueEdits(text, &error);
    // An empty list means the parse failed; the message then shows the line and reason.
    ASSERT_EQ(edits.size(), 1u) << error.line << ": " << error.what;
    // Whatever form the text took (quoted string, dword:, hex: or hex(N):), it must read back as a
    // kSetValue.
    EXPECT_EQ(edits[0].edit.kind, RegEdit::Kind::kSetValue);
    EXPECT_EQ(edits[0].edit.valueName, c.name);
    EXPECT_EQ(edits[0].edit.type, c.type);
    EXPECT_EQ(edits[0].edit.data, c.data);
  }
}

TEST(RegistryText, LongHexGoesOnInIndentedLinesWithinTheWidth) {
  // A thousand bytes run to more than ten lines at up to 25 bytes a continuation line.
  Bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
  // With the 120-character name the prefix alone is 127 characters, wider than kLineWidth;
  // AppendHex still puts the first byte after it and breaks before the second.
  for (const std::u16string& name : {std::u16string(u"short"), std::u16string(120, u'n')}) {
    const std::u16string text = reg::text::ValueText(name, REG_BINARY, data);
    std::vector<std::u16string> lines;
    // Splits the text at each CRLF; every line, the last included, must end in one.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find(u"\r\n", at);
      ASSERT_NE(end, std::u16string::npos);
      lines.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    ASSERT_GT(lines.size(), 10u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The first line holds the name, which may be wider than a line by itself.
      if (i > 0) {
        // A continuation line holds at most 25 bytes: "  " and 25 × 3 make 77, and the backslash
        // brings it to 78.
        EXPECT_LE(lines[i].size(), reg::text::kLineWidth) << i;
        EXPECT_EQ(lines[i].substr(0, 2), u"  ");
        EXPECT_NE(lines[i][2], u' ');
      }
      // Every line but the last ends in the continuation backslash, and the last does not.
      EXPECT_EQ(lines[i].back() == u'\\', i + 1 < lines.size()) << i;
    }
    reg::text::ParseError error;
    const auto edits = ValueEdits(text, &error);
    ASSERT_EQ(edits.size(), 1u) << error.line << ": " << error.what;
    EXPECT_EQ(edits[0].edit.data, data);
  }
}

TEST(RegistryText, ReadingTakesDeletionsCommentsShortRootsAndLfEnds) {
  std::u16string text = reg::text::FileStart();
  text += u"; a comment\n\n  [-HKLM\\SYSTEM\\Old]\n[HKCR\\.txt]  \n\"a\" = -\n@=dword:1\n\"h\"=hex:01,\\\n   02\n";
  std::vector<reg::text::Edit> edits;
  reg::text::ParseError error;
  ASSERT_TRUE(reg::text::Parse(reg::text::FileBytes(text), &edits, &error)) << error.line << ": " << error.what;
  ASSERT_EQ(edits.size(), 5u);
  EXPECT_EQ(edits[0].line, 5u);
  EXPECT_EQ(edits[0].edit.kind, RegEdit::Kind::kDeleteTree);
  EXPECT_EQ(edits[0].edit.root, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(edits[0].edit.subKey, u"SYSTEM\\Old");
  EXPECT_EQ(edits[1].edit.kind, RegEdit::Kind::kCreateKey);
  EXPECT_EQ(edits[1].edit.root, HKEY_CLASSES_ROOT);
  EXPECT_EQ(edits[1].edit.subKey, u".txt");
  EXPECT_EQ(edits[2].edit.kind, RegEdit::Kind::kDeleteValue);
  EXPECT_EQ(edits[2].edit.valueName, u"a");
  EXPECT_EQ(edits[3].edit.valueName, u"");
  EXPECT_EQ(edits[3].edit.data, (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(edits[4].line, 9u);
  EXPECT_EQ(edits[4].edit.data, (Bytes{1, 2}));
  // Values take the key of the last key line before them.
  EXPECT_EQ(edits[4].edit.subKey, u".txt");
}

// The value edits a file of one key gives, or its error.
struct Read {
  // Every edit but kCreateKey, so kDeleteTree and kDeleteValue edits stay in the list.
  std::vector<RegEdit> values;
  reg::text::ParseError error;
  bool ok = false;
};

Read ReadValues(const std::string& bytes) {
  Read out;
  std::vector<reg::text::Edit> edits;
  // Parse writes its error straight into out.error; ok is its result.
  out.ok = reg::text::Parse(bytes, &edits, &out.error);
  for (auto& e : edits)
    if (e.edit.kind != RegEdit::Kind::kCreateKey) out.values.push_back(std::move(e.edit));
  return out;
}

// FileBytes adds no byte-order mark unless the text starts with U+FEFF, so this puts FF FE in
// front.
std::string Utf16File(std::u16string_view text) { return "\xFF\xFE" + reg::text::FileBytes(text); }
// A file starting with these bytes must be UTF-8 throughout, or Parse refuses it.
constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

// Files as people write them: single-byte REGEDIT4 files, UTF-8 with or without a byte-order
// mark under either header, comments after data and between continuation lines, blanks in
// odd places, CR line ends. Each read is compared by type and bytes.
TEST(RegistryText, FilesAsPeopleWriteThemReadAsTheSameValues) {
  // Byte strings for the single-byte and UTF-8 cases; the UTF-16 cases spell out their whole text.
  const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\r\n";
  const std::string v5 = "Windows Registry Editor Version 5.00\r\n\r\n";
  const std::string v4 = "REGEDIT4\r\n\r\n";
  // An expected value; REG_NONE with no bytes stands for a value deletion, as the loop below
  // checks.
  struct Value {
    std::u16string name;
    DWORD type;
    Bytes data;
  };
  // In the Windows-1252 case the byte \xE9 is not UTF-8, so the whole file reads as single-byte
  // text. Under REGEDIT4, hex(2) and hex(7) bytes widen one to a UTF-16 unit (25,41,25,80,00
  // becomes five units, 10 bytes), while hex: and hex(0): keep their bytes. A REGEDIT4 file that
  // is all UTF-8 reads as UTF-8, yet its hex(2) bytes still widen.
  struct Case {
    const char* what;
    // In "comments after data" a ';' inside quotes stays text, a comment may follow the
    // continuation backslash, and a ';' may follow hex data with no blank before it.
    std::string bytes;
    std::vector<Value> values;
  } cases[] = {
      {"continuation into a blank line goes on after it",
       Utf16File(
           u"Windows Registry Editor Version 5.00\r\n\r\n[HKLM\\SOFTWARE\\K]\r\n\"h\"=hex:01,02,\\\r\n\r\n  03\r\n"),
       {{u"h", REG_BINARY, {1, 2, 3}}}},
      {"continuation into comment lines goes on after them",
       Utf16File(u"REGEDIT4\r\n[HKLM\\SOFTWARE\\K]\r\n\"h\"=hex:01,\\\r\n; note\r\n  # other\r\n  02\r\n"),
       {{u"h", REG_BINARY, {1, 2}}}},
      {"REGEDIT4 in Windows-1252",
       v4 + key + "\"caf\xE9\"=\"\x80 5 \xA3\"\r\n",
       {{u"caf\u00e9", REG_SZ, Wide(u"\u20ac 5 \u00a3")}}},
      {"REGEDIT4 hex(2) and hex(7) in single-byte text",
       v4 + key + "\"e\"=hex(2):25,41,25,80,00\r\n\"m\"=hex(7):61,00,e9,62,00,00\r\n",
       {{u"e", REG_EXPAND_SZ, Wide(u"%A%\u20ac")}, {u"m", REG_MULTI_SZ, Wide(std::u16string(u"a\0\u00e9b\0", 5))}}},
      {"REGEDIT4 other hex types as they are",
       v4 + key + "\"b\"=hex:e9,00\r\n\"n\"=hex(0):e9\r\n",
       {{u"b", REG_BINARY, {0xE9, 0}}, {u"n", REG_NONE, {0xE9}}}},
      {"UTF-8 without a byte-order mark",
       v5 + key + "\"caf\xC3\xA9\"=\"\xE2\x82\xAC \xF0\x9F\x98\x80\"\r\n",
       {{u"caf\u00e9", REG_SZ, Wide(u"\u20ac \U0001F600")}}},
      {"UTF-8 with a byte-order mark",
       kUtf8Bom + v5 + key + "\"n\"=\"\xC3\xBC\"\r\n",
       {{u"n", REG_SZ, Wide(u"\u00fc")}}},
      {"UTF-8 under REGEDIT4 with a byte-order mark",
       kUtf8Bom + v4 + key + "\"n\"=\"\xC3\xBC\"\r\n",
       {{u"n", REG_SZ, Wide(u"\u00fc")}}},
      {"UTF-8 under REGEDIT4 without one",
       v4 + key + "\"n\"=\"\xC3\xBC\"\r\n\"e\"=hex(2):fc,00\r\n",
       {{u"n", REG_SZ, Wide(u"\u00fc")}, {u"e", REG_EXPAND_SZ, Wide(u"\u00fc")}}},
      {"comments after data",
       v5 + key +
           "\"s\"=\"x\" ; note\r\n\"d\"=dword:00000001 ;note\r\n\"q\"=\"a;b\"\r\n\"h\"=hex:01,\\ ; more below\r\n"
           "  02 ; done\r\n\"t\"=hex(2):41,00,00,00;x\r\n",
       {{u"s", REG_SZ, Wide(u"x")},
        {u"d", REG_DWORD, {1, 0, 0, 0}},
        {u"q", REG_SZ, Wide(u"a;b")},
        {u"h", REG_BINARY, {1, 2}},
        {u"t", REG_EXPAND_SZ, Wide(u"A")}}},
      {"deletion with a comment", v5 + key + "\"gone\"=- ; old\r\n", {{u"gone", REG_NONE, {}}}},
      {"comment lines and blanks before the header",
       "\r\n  \r\n\t" + v4 + "# a comment\r\n" + key + "#\"x\"=\"y\"\r\n\"n\"=dword:2\r\n",
       {{u"n", REG_DWORD, {2, 0, 0, 0}}}},
      {"blanks after dword:",
       v5 + key + "\"a\"=dword: 0000002a\r\n\"b\"=dword:\t\t1\r\n",
       {{u"a", REG_DWORD, {0x2A, 0, 0, 0}}, {u"b", REG_DWORD, {1, 0, 0, 0}}}},
      {"dword of 1 and of 8 digits",
       v5 + key + "\"a\"=dword:f\r\n\"b\"=dword:FFFFFFFE\r\n",
       {{u"a", REG_DWORD, {0xF, 0, 0, 0}}, {u"b", REG_DWORD, {0xFE, 0xFF, 0xFF, 0xFF}}}},
      {"CR line ends",
       "REGEDIT4\r\r[HKLM\\SOFTWARE\\K]\r\"a\"=hex:01,\\\r  02\r\"b\"=\"x\"\r",
       {{u"a", REG_BINARY, {1, 2}}, {u"b", REG_SZ, Wide(u"x")}}},
      {"UTF-16 with CR line ends",
       Utf16File(u"REGEDIT4\r[HKLM\\SOFTWARE\\K]\r\"b\"=\"x\"\r"),
       {{u"b", REG_SZ, Wide(u"x")}}},
  };
  // Each case must parse, give its values in order, and match each by name, then by kind, type and
  // bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Read read = ReadValues(c.bytes);
    ASSERT_TRUE(read.ok) << read.error.line << ": " << read.error.what;
    ASSERT_EQ(read.values.size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(read.values[i].valueName, c.values[i].name);
      // A deletion has no type or data to compare, only its kind.
      if (c.values[i].data.empty() && c.values[i].type == REG_NONE) {
        EXPECT_EQ(read.values[i].kind, RegEdit::Kind::kDeleteValue);
        continue;
      }
      EXPECT_EQ(read.values[i].kind, RegEdit::Kind::kSetValue);
      EXPECT_EQ(read.values[i].type, c.values[i].type) << i;
      EXPECT_EQ(read.values[i].data, c.values[i].data) << i;
    }
  }
}

// What a reader could take for something else is refused, naming the line: a continuation
// that runs into the end of the file or into the next value, nine dword digits, text that is
// not what its byte-order mark says.
TEST(RegistryText, ContinuationsIntoNothingAndOverlongDwordsAreRefusedNamingTheLine) {
  const std::string start = "REGEDIT4\r\n\r\n[HKLM\\SOFTWARE\\K]\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t line;
    std::string message;
  } cases[] = {
      {"continuation, blank line, end of file", start + "\"h\"=hex:01,\\\r\n\r\n", 4, "ends after a continuation"},
      {"continuation, comment, end of file", start + "\"h\"=hex:01,\\\r\n; c\r\n", 4, "ends after a continuation"},
      {"continuation, blank line, next value", start + "\"h\"=hex:01,\\\r\n\r\n\"x\"=\"y\"\r\n", 6, "two hexadecimal"},
      {"continuation, blank line, next key", start + "\"h\"=hex:01,\\\r\n\r\n[HKLM\\SOFTWARE\\L]\r\n", 6,
       "two hexadecimal"},
      {"nine dword digits with leading zeros", start + "\"d\"=dword:000000001\r\n", 4, "1 to 8"},
      {"dword with text after it", start + "\"d\"=dword:1 x\r\n", 4, "dword:"},
      {"string with text after it", start + "\"s\"=\"x\" y ; z\r\n", 4, "after the string"},
      {"UTF-8 byte-order mark over other text", kUtf8Bom + start + "\"s\"=\"\xE9\"\r\n", 4, "UTF-8"},
      {"UTF-16 without its byte-order mark", reg::text::FileBytes(u"REGEDIT4\r\n"), 1, "byte-order mark"},
      {"unknown header", Utf16File(u"REGEDIT5\r\n"), 1, "first line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Read read = ReadValues(c.bytes);
    // Each file is refused, on the expected line and with the expected reason.
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error.line, c.line) << read.error.what;
    EXPECT_NE(read.error.what.find(c.message), std::string::npos) << read.error.what;
  }
}

// ---- plat reg export and import on real hives ----

std::string ReadFile(const std::string& path) {
  // Read and written in binary mode, byte for byte, so NULs and CRs stay as they are.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // trunc replaces whatever an earlier case wrote.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string NewRoot() {
  // mkdtemp fills in the XXXXXX in place and creates the directory; an empty name tells SetUp that
  // it failed.
  char tmpl[] = "/tmp/plat-regtext-XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "";
}

// A fresh platform root per test, and plat run against a given root.
class RegistryTextFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = NewRoot();
    ASSERT_FALSE(root_.empty());
    // Create, Set and Get in this process follow PLAT_ROOT, which the round-trip test switches to
    // read a second root.
    setenv("PLAT_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // Handles first, then the directories: the extra roots a test made and its own root.
    for (HKEY k : open_) RegCloseKey(k);
    for (const auto& r : roots_) RunProgramQuiet({"rm", "-rf", r});
    RunProgramQuiet({"rm", "-rf", root_});
    unsetenv("PLAT_ROOT");
  }
  // The exit status is ignored, so a failed removal does not fail the test.
  static void RunProgramQuiet(const std::vector<std::string>& args) {
    int status = 0;
    RunProgram(args, &status);
  }

  std::string Plat(std::vector<std::string> args, int* status, const std::string& root = "") {
    // Runs plat through env so the child gets the chosen root whatever this process's PLAT_ROOT
    // holds; an empty `root` means the test's own.
    args.insert(args.begin(), {"env", "PLAT_ROOT=" + (root.empty() ? root_ : root), PLAT_TOOL, "reg"});
    return RunProgram(args, status);
  }
  // The export of `key` as bytes, through plat; fails the test when the export fails.
  std::string Export(const std::string& key, const std::string& root = "") {
    // Each export gets its own numbered file, removed once read, so the root gains no file and two
    // exports in one test never share a name.
    const std::string file = (root.empty() ? root_ : root) + "/export-" + std::to_string(exports_++) + ".reg";
    int status = -1;
    const std::string out = Plat({"export", key, file}, &status, root);
    EXPECT_EQ(status, 0) << out;
    const std::string bytes = ReadFile(file);
    unlink(file.c_str());
    return bytes;
  }

  // The handle goes to open_ for TearDown to close.
  HKEY Create(HKEY root, const std::u16string& path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    open_.push_back(key);
    return key;
  }
  static void Set(HKEY key, const std::u16string& name, DWORD type, const Bytes& data) {
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
  }
  // Two queries: the first, with no buffer, learns the size; the second reads into data sized to
  // it. A missing key or value returns its error, such as ERROR_FILE_NOT_FOUND.
  static LSTATUS Get(HKEY root, const std::u16string& path, const std::u16string& name, DWORD* type, Bytes* data) {
    HKEY key;
    LSTATUS r = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key);
    if (r != ERROR_SUCCESS) return r;
    DWORD size = 0;
    r = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
    data->resize(size);
    if (r == ERROR_SUCCESS) r = RegQueryValueExW(key, name.c_str(), nullptr, type, data->data(), &size);
    RegCloseKey(key);
    return r;
  }
  static bool KeyExists(HKEY root, const std::u16string& path) {
    HKEY key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  std::string root_;
  std::vector<std::string> roots_;
  std::vector<HKEY> open_;
  int exports_ = 0;
};

TEST_F(RegistryTextFiles, ATreeExportedImportedIntoAFreshRootAndExportedAgainGivesTheSameBytes) {
  // At up to 25 bytes a continuation line, 100000 bytes make about 4000 lines.
  Bytes big(100000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 131 + (i >> 8));
  // The strings the short form cannot carry (no terminator, odd size, line breaks, a lone
  // surrogate) must come back through hex(1):. Names hold quotes, backslashes, ']', '=', '@' and
  // ';'. The 300-character name makes a first line wider than kLineWidth, and type 0xFFFFFFFF is
  // written as hex(ffffffff):.
  struct Value {
    std::u16string key, name;
    DWORD type;
    Bytes data;
  } values[] = {
      {u"", u"", REG_SZ, Wide(u"the default")},
      {u"", u"quote\" back\\slash ]=@;", REG_SZ, Wide(u"\"quoted\" C:\\dir\\")},
      {u"", u"empty string", REG_SZ, Wide(u"")},
      {u"", u"no terminator", REG_SZ, Wide(u"abc", false)},
      {u"", u"odd", REG_SZ, Bytes{0x41, 0, 0x42}},
      {u"", u"lines", REG_SZ, Wide(u"one\r\ntwo")},
      {u"", u"unicode \u00fc\u4e2d\U0001F600", REG_SZ, Wide(u"\u00fc\u4e2d\U0001F600 \xD800 lone")},
      {u"", u"dword", REG_DWORD, Bytes{1, 2, 3, 4}},
      {u"", u"short dword", REG_DWORD, Bytes{1}},
      {u"", u"qword", REG_QWORD, Bytes{1, 2, 3, 4, 5, 6, 7, 8}},
      {u"", u"expand", REG_EXPAND_SZ, Wide(u"%SystemRoot%\\x")},
      {u"", u"multi", REG_MULTI_SZ, Wide(std::u16string(u"a\0bc\0", 5))},
      {u"", u"empty multi", REG_MULTI_SZ, Bytes{}},
      {u"", u"empty binary", REG_BINARY, Bytes{}},
      {u"", u"big", REG_BINARY, big},
      {u"", u"none", REG_NONE, Bytes{0}},
      {u"", u"odd type", 0xFFFFFFFF, Bytes{9, 8}},
      {u"Sub", u"", REG_BINARY, Bytes{0xAB}},
      {u"Sub\\[bracketed] -name", u"x", REG_DWORD, Bytes{0, 0, 0, 0}},
      {u"Sub\\\u00c4rger \U0001F511", std::u16string(300, u'v'), REG_BINARY, Bytes(50, 0x11)},
      {u"Z\\Y\\X\\W", u"deep", REG_SZ, Wide(u"deep")},
  };
  const std::u16string top = u"SOFTWARE\\RoundTrip";
  // A key with no values must come through too.
  Create(HKEY_LOCAL_MACHINE, top + u"\\Empty key");
  // Each value's key is created under top; an empty key means top itself.
  for (const auto& v : values)
    Set(Create(HKEY_LOCAL_MACHINE, v.key.empty() ? top : top + u"\\" + v.key), v.name, v.type, v.data);

  const std::string file = root_ + "/tree.reg";
  int status = -1;
  std::string out = Plat({"export", "HKLM\\SOFTWARE\\RoundTrip", file}, &status);
  ASSERT_EQ(status, 0) << out;
  const std::string first = ReadFile(file);
  // The export starts with FF FE, then kHeader and its two CRLFs, four more units, at two bytes a
  // unit.
  ASSERT_EQ(first.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(first.substr(2, 2 * (reg::text::kHeader.size() + 4)),
            reg::text::FileBytes(std::u16string(reg::text::kHeader) + u"\r\n\r\n"));

  // A second root, removed in TearDown through roots_.
  const std::string fresh = NewRoot();
  roots_.push_back(fresh);
  out = Plat({"import", file}, &status, fresh);
  ASSERT_EQ(status, 0) << out;
  // The fresh root exports byte for byte as the first did.
  EXPECT_EQ(Export("HKLM\\SOFTWARE\\RoundTrip", fresh), first);

  // The same bytes are no proof by themselves (an export could drop what it cannot write on
  // both sides alike): every value is there with its exact type and bytes.
  setenv("PLAT_ROOT", fresh.c_str(), 1);
  for (const auto& v : values) {
    SCOPED_TRACE(ToUtf8(v.key + u" / " + v.name));
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Get(HKEY_LOCAL_MACHINE, v.key.empty() ? top : top + u"\\" + v.key, v.name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, v.type);
    EXPECT_EQ(data, v.data);
  }
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, top + u"\\Empty key"));
  // Restores the test's own root.
  setenv("PLAT_ROOT", root_.c_str(), 1);
}

// `text` repeated `times` times, for deep key names.
std::u16string Repeat(std::u16string_view text, int times) {
  std::u16string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// plat reg import takes the files of other tools and editors as it takes its own: a REGEDIT4
// file in Windows-1252 and a UTF-8 file with comments land as the same values.
TEST_F(RegistryTextFiles, SingleByteAndUtf8FilesImportAsTheirValues) {
  // A REGEDIT4 file whose \xE9 is not UTF-8, so it reads as Windows-1252; its hex(2) bytes widen
  // one to a unit, 25,53,79,73,25,5c,e9,00 becoming the seven characters of "%Sys%\é" and a
  // terminator.
  const std::string file = root_ + "/other.reg";
  WriteFile(file,
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n\"Caf\xE9\"=\"\x80\"\r\n"
            "\"Path\"=hex(2):25,53,79,73,25,5c,e9,00\r\n");
  int status = -1;
  std::string out = Plat({"import", file}, &status);
  ASSERT_EQ(status, 0) << out;
  // A UTF-8 file with its byte-order mark: a '#' comment and a blank line before the header, LF
  // ends, a blank after the key line's ']', a ';' comment after a string and a blank after dword:.
  WriteFile(file, std::string(kUtf8Bom) +
                      "# kept in git\n\nWindows Registry Editor Version 5.00\n\n"
                      "[HKLM\\SOFTWARE\\New] \n\"N\xC3\xA4me\"=\"\xE2\x82\xAC\" ; the currency\n\"Count\"=dword: 2a\n");
  out = Plat({"import", file}, &status);
  ASSERT_EQ(status, 0) << out;
  struct Expected {
    std::u16string key, name;
    DWORD type;
    Bytes data;
  } expected[] = {
      {u"SOFTWARE\\Old", u"Caf\u00e9", REG_SZ, Wide(u"\u20ac")},
      {u"SOFTWARE\\Old", u"Path", REG_EXPAND_SZ, Wide(u"%Sys%\\\u00e9")},
      {u"SOFTWARE\\New", u"N\u00e4me", REG_SZ, Wide(u"\u20ac")},
      {u"SOFTWARE\\New", u"Count", REG_DWORD, {0x2A, 0, 0, 0}},
  };
  // Each value from both files lands with its type and UTF-16 bytes.
  for (const auto& e : expected) {
    SCOPED_TRACE(ToUtf8(e.name));
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Get(HKEY_LOCAL_MACHINE, e.key, e.name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, e.type);
    EXPECT_EQ(data, e.data);
  }
}

TEST_F(RegistryTextFiles, AMalformedFileNamesItsLineAndChangesNoHive) {
  HKEY existing = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Existing");
  Set(existing, u"v", REG_SZ, Wide(u"before"));
  Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Existing");
  // Every file starts with good edits of both hives, which must not be applied either.
  const std::vector<std::u16string> good = {
      u"[HKEY_LOCAL_MACHINE\\SYSTEM\\New]", u"\"n\"=dword:00000001",       u"",
      u"[-HKLM\\SYSTEM\\Existing]",         u"[HKLM\\SOFTWARE\\Existing]", u"\"v\"=\"after\""};
  auto withGood = [&](std::vector<std::u16string> tail) {
    std::vector<std::u16string> lines = good;
    lines.insert(lines.end(), tail.begin(), tail.end());
    return File(lines);
  };
  // The header and its blank line as bytes, with no byte-order mark.
  const std::string header = reg::text::FileBytes(std::u16string(reg::text::kHeader) + u"\r\n\r\n");
  // withGood({}) without its two mark bytes and its header: the good lines alone, to put under a
  // missing mark or another header.
  const std::string goodText = withGood({}).substr(2 + header.size());
  struct Case {
    const char* what;
    std::string bytes;
    int line;  // good lines are 3 to 8, so a fault comes at 9
    std::string message;
  } cases[] = {
      {"no byte-order mark", header + goodText, 1, "byte-order mark"},
      {"wrong header", File({}).substr(0, 2) + reg::text::FileBytes(u"REGEDIT5\r\n\r\n") + goodText, 1, "first line"},
      {"odd size", withGood({}) + "x", 9, "middle of a UTF-16 character"},
      {"unknown root", withGood({u"[HKEY_CURRENT_USER\\X]"}), 9, "unknown root"},
      {"not a hive", withGood({u"[HKLM\\HARDWARE\\X]"}), 9, "not a hive"},
      {"empty part", withGood({u"[HKLM\\SOFTWARE\\\\X]"}), 9, "empty part"},
      {"trailing backslash", withGood({u"[HKLM\\SOFTWARE\\X\\]"}), 9, "ends with"},
      {"key name of 256", withGood({u"[HKLM\\SOFTWARE\\" + std::u16string(256, u'k') + u"]"}), 9, "longer than 255"},
      {"value name of 16384", withGood({u"\"" + std::u16string(16384, u'v') + u"\"=\"\""}), 9, "longer than 16383"},
      {"no closing bracket", withGood({u"[HKLM\\SOFTWARE\\X"}), 9, "must end with ']'"},
      {"hive root deleted", withGood({u"[-HKLM\\SOFTWARE]"}), 9, "cannot be deleted"},
      {"classes root deleted", withGood({u"[-HKCR]"}), 9, "cannot be deleted"},
      {"value on the machine", withGood({u"[HKLM]", u"\"x\"=\"y\""}), 10, "holds no values"},
      {"value after a deletion", withGood({u"[-HKLM\\SOFTWARE\\Gone]", u"\"x\"=\"y\""}), 10, "must follow a [KEY]"},
      {"stray text", withGood({u"hello"}), 9, "not a key, a value or a comment"},
      {"no equals sign", withGood({u"\"x\" \"y\""}), 9, "'=' expected"},
      {"unclosed quote", withGood({u"\"x\"=\"y"}), 9, "no closing"},
      {"unknown escape", withGood({u"\"x\"=\"a\\nb\""}), 9, "backslash in quotes"},
      {"text after a string", withGood({u"\"x\"=\"y\" z"}), 9, "after the string"},
      {"unknown data", withGood({u"\"x\"=str:y"}), 9, "unknown value data"},
      {"dword too big", withGood({u"\"x\"=dword:100000000"}), 9, "1 to 8"},
      {"dword not hex", withGood({u"\"x\"=dword:12g4"}), 9, "hexadecimal digits"},
      {"dword empty", withGood({u"\"x\"=dword:"}), 9, "1 to 8"},
      {"bad hex type", withGood({u"\"x\"=hex(q):00"}), 9, "hex(N)"},
      {"hex type of 9 digits", withGood({u"\"x\"=hex(123456789):00"}), 9, "hex(N)"},
      {"single hex digit", withGood({u"\"x\"=hex:1,02"}), 9, "two hexadecimal digits"},
      {"bad digit on a continuation line", withGood({u"\"x\"=hex:01,02,\\", u"  03,\\", u"  0x"}), 11,
       "two hexadecimal"},
      {"continuation at the end", withGood({u"\"x\"=hex:01,\\"}), 9, "ends after a continuation"},
      {"hex ending with a comma", withGood({u"\"x\"=hex:01,"}), 9, "ends with ','"},
      {"cluster database", withGood({u"[HKLM\\Cluster\\X]"}), 9, "cluster database"},
      {"key 513 levels below its hive", withGood({u"[HKLM\\SOFTWARE" + Repeat(u"\\k", 513) + u"]"}), 9,
       "at most 512 levels"},
      {"classes key 513 levels below its hive", withGood({u"[HKCR" + Repeat(u"\\k", 512) + u"]"}), 9,
       "lies 513 levels"},
  };
  // The whole of HKLM before any import, compared again after every refused file.
  const std::string before = Export("HKLM");
  ASSERT_NE(before.find(reg::text::FileBytes(u"\"v\"=\"before\"")), std::string::npos);
  const std::string file = root_ + "/bad.reg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(file, c.bytes);
    int status = -1;
    // Each refusal exits nonzero and names the line as "line N: " with its reason.
    const std::string out = Plat({"import", file}, &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("line " + std::to_string(c.line) + ": "), std::string::npos) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // What the good lines would change is as it was (the whole export is compared below).
    DWORD type = 0;
    Bytes data;
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Existing", u"v", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Wide(u"before"));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"SYSTEM\\Existing"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SYSTEM\\New"));
  }
  EXPECT_EQ(Export("HKLM"), before);
  // The good lines alone do apply: the faults above are what stopped them.
  WriteFile(file, withGood({}));
  int status = -1;
  // With the faults gone, the same lines do change HKLM, and SYSTEM\Existing is deleted.
  const std::string out = Plat({"import", file}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(Export("HKLM"), before);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SYSTEM\\Existing"));
}

TEST_F(RegistryTextFiles, DeletionsOfKeysAndValuesWakeWatchersAndMoveTheLastWriteTime) {
  HKEY t = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T");
  Set(t, u"old", REG_SZ, Wide(u"old"));
  Set(t, u"kept", REG_SZ, Wide(u"kept"));
  // SOFTWARE\T\Gone has a key with a value below it, so its deletion removes a subtree.
  Set(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\Gone\\Below"), u"x", REG_DWORD, Bytes(4, 0));
  // The key's last write time before the import.
  FILETIME before{};
  ASSERT_EQ(RegQueryInfoKeyW(t, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &before),
            ERROR_SUCCESS);
  // A manual-reset event, not yet signalled.
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Watches T alone, not its subtree, for subkey and value changes; the final TRUE signals the
  // event instead of blocking.
  ASSERT_EQ(RegNotifyChangeKeyValue(t, FALSE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE),
            ERROR_SUCCESS);

  const std::string file = root_ + "/edits.reg";
  // Deleting a key and a value that are not there is no error: the import still exits 0.
  WriteFile(file, File({u"[-HKLM\\SOFTWARE\\T\\Gone]", u"[-HKLM\\SOFTWARE\\T\\Missing]", u"[HKLM\\SOFTWARE\\T]",
                        u"\"old\"=-", u"\"absent\"=-", u"\"new\"=\"new\""}));
  int status = -1;
  const std::string out = Plat({"import", file}, &status);
  ASSERT_EQ(status, 0) << out;

  // Up to 30 seconds for the import's changes to signal the watch.
  EXPECT_EQ(WaitForSingleObject(event.get(), 30000), WAIT_OBJECT_0);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\Gone"));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\Missing"));
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", u"old", &type, &data), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", u"kept", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, Wide(u"kept"));
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", u"new", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, Wide(u"new"));
  FILETIME after{};
  ASSERT_EQ(RegQueryInfoKeyW(t, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &after),
            ERROR_SUCCESS);
  // A FILETIME as one 64-bit count, high half first, so two times compare as numbers.
  const auto stamp = [](FILETIME f) { return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  EXPECT_GT(stamp(after), stamp(before));
}

TEST_F(RegistryTextFiles, AFileOfTwoHivesAndBothRootsWritesEach) {
  const std::string file = root_ + "/two.reg";
  // Two hives of HKLM and HKEY_CLASSES_ROOT in one file, under both full and short root names.
  WriteFile(file, File({u"[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Imported]",
                        u"\"Start\"=dword:00000002", u"", u"[HKEY_CLASSES_ROOT\\.imported]", u"@=\"Imported.File\"",
                        u"", u"[HKLM\\SOFTWARE\\Imported]", u"\"Path\"=\"C:\\\\x\""}));
  int status = -1;
  const std::string out = Plat({"import", file}, &status);
  ASSERT_EQ(status, 0) << out;
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Imported", u"Start", &type, &data),
            ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{2, 0, 0, 0}));
  // HKEY_CLASSES_ROOT\.imported lands under SOFTWARE\Classes, and @ is the value named "".
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.imported", u"", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, Wide(u"Imported.File"));
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Imported", u"Path", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, Wide(u"C:\\x"));
  // HKEY_CLASSES_ROOT is exported under its own name, and a key under its stored spelling.
  EXPECT_NE(
      Export("HKCR\\.IMPORTED").find(reg::text::FileBytes(u"[HKEY_CLASSES_ROOT\\.imported]\r\n@=\"Imported.File\"")),
      std::string::npos);
}

TEST_F(RegistryTextFiles, AFailedExportLeavesNoFileAndAnExistingFileNeedsTheOverwriteFlag) {
  Set(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\E"), u"v", REG_SZ, Wide(u"v"));
  // A key name holding a line break, which the text cannot carry.
  Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Broken\\Line\nBreak");
  const std::string dir = root_ + "/out";
  // An empty directory, so any file a failed export leaves shows up in the listing.
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string file = dir + "/e.reg";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"missing key", {"export", "HKLM\\SOFTWARE\\Nothing", file}, "unable to find"},
      {"unknown root", {"export", "HKXX\\SOFTWARE", file}, "Usage"},
      {"name with a line break", {"export", "HKLM\\SOFTWARE\\Broken", file}, "line break"},
      {"missing directory", {"export", "HKLM\\SOFTWARE\\E", dir + "/none/e.reg"}, "cannot create"},
      {"no file", {"export", "HKLM\\SOFTWARE\\E"}, "Usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int status = -1;
    const std::string out = Plat(c.args, &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // ls -A prints nothing: no file, hidden or not, was left behind.
    const std::string listing = RunProgram({"ls", "-A", dir}, &status);
    EXPECT_EQ(listing, "");
  }

  // Without /y an existing file is refused and keeps its bytes.
  WriteFile(file, "precious");
  int status = -1;
  std::string out = Plat({"export", "HKLM\\SOFTWARE\\E", file}, &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("exists; use /y"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(file), "precious");
  out = Plat({"export", "HKLM\\SOFTWARE\\E", file, "/y"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(ReadFile(file).find(reg::text::FileBytes(u"\"v\"=\"v\"")), std::string::npos);
  // Only e.reg: the export left no other file beside it.
  EXPECT_EQ(RunProgram({"ls", "-A", dir}, &status), "e.reg\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The export is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTextFiles, AnUnreadableHiveGivesAClearErrorOnExportAndImport) {
  // A hive file that is not a hive: the registry refuses to open it and leaves it alone.
  ASSERT_TRUE(MakePlatDirectory("system32/config"));
  // 4096 bytes of 'x' where the SYSTEM hive file lies.
  WriteFile(root_ + "/system32/config/SYSTEM", std::string(4096, 'x'));
  const std::string file = root_ + "/s.reg";
  int status = -1;
  std::string out = Plat({"export", "HKLM\\SYSTEM", file}, &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("ERROR: "), std::string::npos) << out;
  // A failed export leaves no file.
  EXPECT_FALSE(Exists(file));
  WriteFile(file, File({u"[HKLM\\SOFTWARE\\Fine]", u"[HKLM\\SYSTEM\\X]"}));
  out = Plat({"import", file}, &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("line 4: "), std::string::npos) << out;
  EXPECT_NE(out.find("Nothing was imported."), std::string::npos) << out;
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fine"));
}

TEST_F(RegistryTextFiles, EditsNameTheOneAtFaultAndChangeNothingWhenAnyIsRefused) {
  // Two good edits in two hives, then a third that each case makes unacceptable.
  std::vector<RegEdit> edits(3);
  edits[0] = {RegEdit::Kind::kSetValue, HKEY_LOCAL_MACHINE, u"SOFTWARE\\A", u"v", REG_DWORD, Bytes(4, 1)};
  edits[1] = {RegEdit::Kind::kSetValue, HKEY_LOCAL_MACHINE, u"SYSTEM\\B", u"v", REG_DWORD, Bytes(4, 1)};
  struct Case {
    const char* what;
    RegEdit third;
    LSTATUS expected;
  } cases[] = {
      {"unknown hive", {RegEdit::Kind::kCreateKey, HKEY_LOCAL_MACHINE, u"NOPE\\X", u"", 0, {}}, ERROR_ACCESS_DENIED},
      {"hive root deleted",
       {RegEdit::Kind::kDeleteTree, HKEY_LOCAL_MACHINE, u"SYSTEM", u"", 0, {}},
       ERROR_ACCESS_DENIED},
      {"bad path", {RegEdit::Kind::kCreateKey, HKEY_CLASSES_ROOT, u"a\\\\b", u"", 0, {}}, ERROR_BAD_PATHNAME},
      {"long value name",
       {RegEdit::Kind::kSetValue, HKEY_CLASSES_ROOT, u"a", std::u16string(16384, u'n'), 0, {}},
       ERROR_INVALID_PARAMETER},
      {"not a root", {RegEdit::Kind::kCreateKey, nullptr, u"SOFTWARE\\C", u"", 0, {}}, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    edits[2] = c.third;
    // 99 shows whether the call set them.
    std::size_t failed = 99, written = 99;
    EXPECT_EQ(RegApplyEditsW(edits, &failed, &written), c.expected);
    // failed is the index of the refused edit, written is 0 and neither good edit landed: the
    // whole batch is checked before any hive is written.
    EXPECT_EQ(failed, 2u);
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SYSTEM\\B"));
  }
  // The batch sets SOFTWARE\A v and then deletes it; applied in order, the value ends up missing.
  edits[2] = {RegEdit::Kind::kDeleteValue, HKEY_LOCAL_MACHINE, u"SOFTWARE\\A", u"v", 0, {}};
  ASSERT_EQ(RegApplyEditsW(edits, nullptr), ERROR_SUCCESS);
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A", u"v", &type, &data), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SYSTEM\\B", u"v", &type, &data), ERROR_SUCCESS);
}

TEST_F(RegistryTextFiles, AFailureWhileWritingAHiveUndoesThatHiveOnlyAndNamesTheEdit) {
  Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ready");
  // The hive itself refuses one value midway through the batch, as a full disk would.
  sqlite3* db = nullptr;
  // The SOFTWARE hive file opens as a SQLite database; the trigger on its vals table aborts any
  // insert whose name equals these bytes of "poison".
  ASSERT_EQ(sqlite3_open_v2((root_ + "/system32/config/SOFTWARE").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  const Bytes poison = Wide(u"poison", false);
  std::string hex;
  // Two lower-case hex digits a byte, for the x'...' blob literal.
  for (BYTE b : poison) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 0xF];
  const std::string trigger = "CREATE TRIGGER refuse BEFORE INSERT ON vals WHEN new.name = x'" + hex +
                              "' BEGIN SELECT RAISE(ABORT, 'refused'); END";
  ASSERT_EQ(sqlite3_exec(db, trigger.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close_v2(db);

  // SYSTEM's edit first, then four SOFTWARE edits, of which the last is refused.
  const std::vector<RegEdit> edits = {
      {RegEdit::Kind::kSetValue, HKEY_LOCAL_MACHINE, u"SYSTEM\\First", u"v", REG_DWORD, Bytes(4, 1)},
      {RegEdit::Kind::kSetValue, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ready", u"v", REG_DWORD, Bytes(4, 1)},
      {RegEdit::Kind::kCreateKey, HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", u"", 0, {}},
      {RegEdit::Kind::kDeleteTree, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ready", u"", 0, {}},
      {RegEdit::Kind::kSetValue, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other", u"poison", REG_DWORD, Bytes(4, 1)},
  };
  std::size_t failed = 99, written = 99;
  EXPECT_NE(RegApplyEditsW(edits, &failed, &written), ERROR_SUCCESS);
  // failed names the poisoned edit at index 4; written is 1, matching the one hive, SYSTEM, that
  // kept its edit.
  EXPECT_EQ(failed, 4u);
  EXPECT_EQ(written, 1u);
  // All SOFTWARE edits of the batch are undone: Ready is still there, and New and Other never
  // appear.
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ready"));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New"));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other"));
  // SYSTEM was written before SOFTWARE and keeps its edit.
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SYSTEM\\First", u"v", &type, &data), ERROR_SUCCESS);

  // plat reg import says which hives took their edits.
  const std::string file = root_ + "/poisoned.reg";
  WriteFile(file, File({u"[HKLM\\SYSTEM\\Second]", u"[HKCR\\New]", u"\"poison\"=\"\""}));
  int status = -1;
  const std::string out = Plat({"import", file}, &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("line 5: "), std::string::npos) << out;
  EXPECT_NE(out.find("The edits of SYSTEM were imported; that line's hive and those after it were left as they were."),
            std::string::npos)
      << out;
  // SYSTEM\Second stays; HKCR\New was undone with the rest of its hive.
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"SYSTEM\\Second"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"New"));
}

}  // namespace
