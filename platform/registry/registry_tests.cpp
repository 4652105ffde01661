/*
 * Tests the registry API of registry.h against a fresh platform root per test. The fixture sets
 * PLAT_ROOT to a new temporary directory, and its helpers create or open keys and record every
 * handle, so TearDown closes them before it removes the directory. Besides in-process calls, tests
 * run the plat tool and the REG_CHILD helper in child processes to check behaviour across
 * processes: concurrent writers, killed writers, change notifications and boot-time hive
 * replacement. Some tests open hive files directly with SQLite to inspect them or to build older
 * layouts by hand. Tests that need privileges skip unless run as root.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/handles.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/registry/key.h"
#include "platform/registry/registry.h"
#include "platform/security/token.h"
#include "test_support/run_program.h"

namespace {

// Splits on any white space, so a token can never hold a space; a leading space from an empty
// prefix in Plat yields no empty word. For example, " reg add X" gives {"reg", "add", "X"}.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The first column of the first row of `sql` on `db` as a number; -1 when there is none.
std::int64_t SqlNumber(sqlite3* db, const char* sql) {
  // s stays nullptr when prepare fails; sqlite3_finalize accepts nullptr, so the one finalize
  // below covers every path.
  sqlite3_stmt* s = nullptr;
  std::int64_t n = -1;
  // The && stops at the first failure, so n keeps -1 after an SQL error and also when the query
  // returns no row; a count(*) query always returns a row.
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return n;
}

// A fresh platform root per test.
class Registry : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then names the directory it made.
  void SetUp() override {
    char tmpl[] = "/tmp/plat-reg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The registry code in this process reads PLAT_ROOT, and child processes started by Plat,
    // RunProgram or fork inherit it. Some tests later point it at directories below root_, which
    // the rm -rf in TearDown still removes.
    setenv("PLAT_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // Handles a test closed itself and did not remove from open_ give ERROR_INVALID_HANDLE here,
    // which is ignored.
    for (HKEY k : open_) RegCloseKey(k);
    RunProgram({"rm", "-rf", root_});
    unsetenv("PLAT_ROOT");
  }

  // Creates root\path and expects success. EXPECT rather than ASSERT lets the test go on, with a
  // null key on failure. The handle is recorded for TearDown, so callers never close it.
  HKEY Create(HKEY root, const char16_t* path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, &key, nullptr), ERROR_SUCCESS);
    open_.push_back(key);
    return key;
  }
  // The path is printed when the status differs. Only a successful open is recorded; for any other
  // expected status the returned key has no meaning.
  HKEY Open(HKEY root, const char16_t* path, REGSAM access, LSTATUS expect = ERROR_SUCCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(root, path, 0, access, &key), expect) << ToUtf8(path);
    if (expect == ERROR_SUCCESS) open_.push_back(key);
    return key;
  }
  // The size counts the terminator: u"abc" is (3 + 1) * 2 = 8 bytes. Because this helper returns
  // void, an ASSERT failure returns from the helper only, not from the test.
  static void SetString(HKEY key, const char16_t* name, const std::u16string& text) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * 2)),
              ERROR_SUCCESS);
  }
  // Reads into a 4-byte buffer. For a larger value the query gives ERROR_MORE_DATA and v stays 0,
  // so callers that care about failure pass r to see the status.
  static DWORD ReadDword(HKEY key, const char16_t* name, LSTATUS* r = nullptr) {
    DWORD v = 0, size = 4;
    const LSTATUS rr = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    if (r) *r = rr;
    return v;
  }
  // Walks by ascending index until the first non-success, which must be ERROR_NO_MORE_ITEMS.
  static std::vector<std::u16string> SubKeys(HKEY key) {
    std::vector<std::u16string> names;
    // 256 characters hold the longest legal name (255) plus its terminator, so ERROR_MORE_DATA
    // cannot end this walk.
    WCHAR name[256];
    for (DWORD i = 0;; ++i) {
      // Reset every step, because a successful call replaces the capacity with the name length.
      DWORD cch = 256;
      const LSTATUS r = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
      if (r != ERROR_SUCCESS) {
        EXPECT_EQ(r, ERROR_NO_MORE_ITEMS);
        break;
      }
      // Takes exactly cch characters, the length without the terminator.
      names.emplace_back(name, cch);
    }
    return names;
  }
  // Runs plat with white-space separated arguments (no quoting: none of the tests needs it).
  std::string Plat(const std::string& args, int* status, const std::string& prefix = "") {
    // The prefix puts another command before plat (env, setpriv); PLAT_TOOL is the path of the
    // plat binary.
    return RunProgram(Words(prefix + " " + PLAT_TOOL + " " + args), status);
  }

  // The per-test temporary directory; everything a test writes lies below it.
  std::string root_;
  // Every handle taken through Create or Open; a test that closes one itself pops or trims it from
  // here.
  std::vector<HKEY> open_;
};

// Each case is written and then read back twice: first with no buffer to learn the size, then into
// a buffer four bytes longer prefilled with 0xEE. The second read shows that the bytes and type
// come back as stored, and that nothing is added after them, not even a terminator for "sz without
// terminator".
TEST_F(Registry, ValuesKeepTheirExactBytesAndTypes) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test\\Values");
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {u"sz", REG_SZ, {'a', 0, 'b', 0, 0, 0}},
      {u"sz without terminator", REG_SZ, {'a', 0, 'b', 0}},
      {u"expand", REG_EXPAND_SZ, {'%', 0, 'x', 0, '%', 0, 0, 0}},
      {u"multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {u"dword", REG_DWORD, {1, 2, 3, 4}},
      {u"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"binary", REG_BINARY, {0, 255, 0, 1}},
      {u"none empty", REG_NONE, {}},
      {u"", REG_SZ, {'d', 0, 0, 0}},  // the default value
  };
  // For "none empty", data() of an empty vector may be null; with cbData 0 the header allows that.
  for (const auto& c : cases)
    ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())), ERROR_SUCCESS);
  for (const auto& c : cases) {
    // type starts at 99, a value no case uses, so a call that leaves it unset cannot pass.
    DWORD type = 99, size = 0;
    ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS) << ToUtf8(c.name);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.data.size());
    // Even an empty value gets four sentinel bytes, so got[size] always exists.
    std::vector<BYTE> got(size + 4, 0xEE);
    ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, got.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(got.begin(), got.begin() + size), c.data) << ToUtf8(c.name);
    // got[size] is the first byte past the value; it must still be the 0xEE sentinel.
    EXPECT_EQ(got[size], 0xEE) << "written past the value";
  }
  LSTATUS r;
  ReadDword(key, u"missing", &r);
  EXPECT_EQ(r, ERROR_FILE_NOT_FOUND);
}

// "0123456789" is 10 characters plus a terminator: 11 UTF-16 units, 22 bytes. A 6-byte capacity
// gives ERROR_MORE_DATA, reports the 22 and leaves every byte of buf at 0xAB.
TEST_F(Registry, SmallBufferGivesMoreDataAndIsNotWritten) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test");
  SetString(key, u"Name", u"0123456789");
  BYTE buf[8];
  std::memset(buf, 0xAB, sizeof buf);
  DWORD size = 6, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 22u);
  for (BYTE b : buf) EXPECT_EQ(b, 0xAB);
  // A data buffer without a size pointer is refused outright, not read.
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, buf, nullptr), ERROR_INVALID_PARAMETER);

  // Names that do not fit an enumeration buffer.
  HKEY sub = Create(key, u"LongerName");
  (void)sub;
  // '#' fills the buffer so that any write into it shows.
  WCHAR name[8];
  std::fill(std::begin(name), std::end(name), u'#');
  // A capacity of 5 including the terminator cannot hold "LongerName" (10 characters).
  DWORD cch = 5;
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  EXPECT_EQ(name[0], u'#');
  // The key's only value is "Name" (4 characters). A capacity of 4 leaves no room for its
  // terminator, so the name alone causes ERROR_MORE_DATA although no data is asked for.
  cch = 4;
  DWORD cb = 100;
  EXPECT_EQ(RegEnumValueW(key, 0, name, &cch, nullptr, nullptr, nullptr, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(name[0], u'#');
  // Now the name fits in 8, but 2 bytes cannot take the 22 of the data; cb reports the full size.
  cch = 8;
  cb = 2;
  EXPECT_EQ(RegEnumValueW(key, 0, name, &cch, nullptr, nullptr, buf, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 22u);
}

// Checks UniqueKey: moving hands the key over and empties the source, and out() closes what the
// owner held before giving a slot set to nullptr. release() returns the key unclosed. After the
// scope, first was closed once by out(), and the owner holds nothing else.
TEST_F(Registry, TheKeyOwnerClosesWhatItHoldsOnce) {
  HKEY first = nullptr;
  {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Owned", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(),
                              nullptr),
              ERROR_SUCCESS);
    first = key.get();
    UniqueKey moved(std::move(key));
    EXPECT_FALSE(key);
    EXPECT_EQ(moved.get(), first);
    PHKEY slot = moved.out();
    EXPECT_EQ(*slot, nullptr);
    // first was closed by out(), so its handle no longer works.
    EXPECT_EQ(reg::SetDword(first, u"v", 1), ERROR_INVALID_HANDLE) << "out() closes what it held";
    // The key opened into the slot is now owned by moved.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, slot), ERROR_SUCCESS);
    HKEY kept = moved.release();
    EXPECT_FALSE(moved);
    // The caller now owns the released key, so it must close it here.
    EXPECT_EQ(RegCloseKey(kept), ERROR_SUCCESS) << "release() hands over an open key";
  }
  EXPECT_EQ(reg::SetDword(first, u"v", 1), ERROR_INVALID_HANDLE);
}

// Checks the typed helpers of reg against values of every shape. ReadString accepts REG_SZ and
// REG_EXPAND_SZ, stops at the first NUL and drops a trailing odd byte. ReadDword accepts only
// REG_DWORD of exactly 4 bytes. Any other stored shape gives ERROR_INVALID_DATA. ValueExists is
// true for any stored value, whatever its type.
TEST_F(Registry, ValueHelpersReadOnlyTheirOwnTypes) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Values");
  ASSERT_EQ(reg::SetString(key, u"Text", u"abc"), ERROR_SUCCESS);
  ASSERT_EQ(reg::SetString(key, u"Path", u"%ROOT%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
  ASSERT_EQ(reg::SetDword(key, u"Number", 7), ERROR_SUCCESS);
  // Seven characters with an embedded NUL; the read is expected to stop at that NUL and give
  // "one".
  const std::u16string inner(u"one\0two", 7);
  ASSERT_EQ(reg::SetString(key, u"Inner", inner), ERROR_SUCCESS);
  // One whole UTF-16 unit and one stray byte: 3 bytes.
  const BYTE odd[] = {'a', 0, 'b'};
  ASSERT_EQ(RegSetValueExW(key, u"Odd", 0, REG_SZ, odd, sizeof odd), ERROR_SUCCESS);
  // REG_DWORD with 8 bytes: neither helper takes it.
  const BYTE wide[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(RegSetValueExW(key, u"Wide", 0, REG_DWORD, wide, sizeof wide), ERROR_SUCCESS);
  // Longer than a first read takes: read again at their size.
  const std::u16string long1(300, u'L'), long2(4000, u'M');
  ASSERT_EQ(reg::SetString(key, u"Long", long1), ERROR_SUCCESS);
  // 4000 characters of u'M' as little-endian pairs, plus one stray 'M' byte: 8001 bytes with no
  // terminator.
  std::vector<BYTE> longOdd(2 * long2.size() + 1, 'M');
  // Zeroes every odd byte, the high byte of each unit; the last byte, index 8000, is even and
  // keeps its 'M'.
  for (std::size_t i = 1; i < longOdd.size(); i += 2) longOdd[i] = 0;
  ASSERT_EQ(RegSetValueExW(key, u"LongOdd", 0, REG_EXPAND_SZ, longOdd.data(), static_cast<DWORD>(longOdd.size())),
            ERROR_SUCCESS);
  // 5000 bytes of REG_BINARY, larger than a first read, and a type that neither reader accepts.
  const std::vector<BYTE> blob(5000, 0x41);
  ASSERT_EQ(RegSetValueExW(key, u"Blob", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())), ERROR_SUCCESS);

  // string and dword are the statuses expected from ReadString and ReadDword; text, type and
  // number are what each leaves in its outputs, which stay empty and 0 on failure.
  struct Case {
    const char16_t* name;
    LSTATUS string;
    std::u16string text;
    DWORD type;
    LSTATUS dword;
    DWORD number;
  };
  const Case cases[] = {
      {u"Text", ERROR_SUCCESS, u"abc", REG_SZ, ERROR_INVALID_DATA, 0},
      {u"Path", ERROR_SUCCESS, u"%ROOT%\\x", REG_EXPAND_SZ, ERROR_INVALID_DATA, 0},
      {u"Number", ERROR_INVALID_DATA, u"", 0, ERROR_SUCCESS, 7},
      {u"Inner", ERROR_SUCCESS, u"one", REG_SZ, ERROR_INVALID_DATA, 0},
      {u"Odd", ERROR_SUCCESS, u"a", REG_SZ, ERROR_INVALID_DATA, 0},
      {u"Wide", ERROR_INVALID_DATA, u"", 0, ERROR_INVALID_DATA, 0},
      {u"Missing", ERROR_FILE_NOT_FOUND, u"", 0, ERROR_FILE_NOT_FOUND, 0},
      {u"Long", ERROR_SUCCESS, long1, REG_SZ, ERROR_INVALID_DATA, 0},
      {u"LongOdd", ERROR_SUCCESS, long2, REG_EXPAND_SZ, ERROR_INVALID_DATA, 0},
      {u"Blob", ERROR_INVALID_DATA, u"", 0, ERROR_INVALID_DATA, 0},
  };
  for (const Case& c : cases) {
    std::u16string text;
    DWORD type = 0, number = 0;
    EXPECT_EQ(reg::ReadString(key, c.name, &text, &type), c.string) << ToUtf8(c.name);
    EXPECT_EQ(text, c.text) << ToUtf8(c.name);
    EXPECT_EQ(type, c.type) << ToUtf8(c.name);
    EXPECT_EQ(reg::ReadDword(key, c.name, &number), c.dword) << ToUtf8(c.name);
    EXPECT_EQ(number, c.number) << ToUtf8(c.name);
    // Only the missing value gives ERROR_FILE_NOT_FOUND from ReadDword, so the dword status alone
    // decides whether the value exists.
    EXPECT_EQ(reg::ValueExists(key, c.name), c.dword != ERROR_FILE_NOT_FOUND) << ToUtf8(c.name);
  }
}

TEST_F(Registry, NamesAreCaseInsensitiveCasePreservingAndEnumerateInOrder) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Order");
  // Eight subkeys, in an order that is neither the creation order nor the expected one.
  for (const char16_t* n : {u"beta", u"Alpha", u"gamma", u"_under", u"Zulu", u"\u00C4rger", u"10", u"9"})
    Create(key, n);
  // Upper-case order: '_' sorts after the letters.
  const std::vector<std::u16string> expected = {u"10",    u"9",    u"Alpha",  u"beta",
                                                u"gamma", u"Zulu", u"_under", u"\u00C4rger"};
  EXPECT_EQ(SubKeys(key), expected);

  DWORD disposition = 0;
  HKEY again;
  // "ALPHA" matches the existing "Alpha", so the key is opened, not made again.
  ASSERT_EQ(RegCreateKeyExW(key, u"ALPHA", 0, nullptr, 0, KEY_READ, nullptr, &again, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(again);
  // Index 2 in the order above is Alpha, still in its first spelling.
  EXPECT_EQ(SubKeys(key)[2], u"Alpha");  // the first spelling stays
  // Lower-case U+00E4 matches the stored upper-case U+00C4, other components differ in case, and
  // the trailing backslash is allowed.
  Open(HKEY_LOCAL_MACHINE, u"software\\ORDER\\\u00E4RGER\\", KEY_READ);

  SetString(key, u"Value", u"x");
  // Setting "VALUE" replaces "Value": one value remains, under the first spelling, as the next two
  // enumerations show.
  SetString(key, u"VALUE", u"y");
  WCHAR name[16];
  DWORD cch = 16;
  ASSERT_EQ(RegEnumValueW(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Value");
  cch = 16;
  EXPECT_EQ(RegEnumValueW(key, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  DWORD subKeys = 0, values = 0, maxSub = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // maxSub is 6, the length of "_under", the longest of the eight names.
  EXPECT_EQ(subKeys, 8u);
  EXPECT_EQ(maxSub, 6u);
  EXPECT_EQ(values, 1u);
}

// A read of the keys some levels below a key gives what nested walks give: every key at that
// depth (none above it, none below), in name order at each level, names as stored, each with
// the value asked for when it has one; in one read, also of a key deleted since it was opened.
TEST_F(Registry, KeysBelowAKeyAreReadAsNestedWalksFindThem) {
  // Builds a tree at mixed depths. Only the keys exactly three levels below Tree must come back;
  // c\only is at level 2 and a\z\3\deeper at level 4.
  HKEY tree = Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Tree");
  for (const char16_t* path : {u"b\\Y\\2", u"B\\x\\1", u"a\\z\\3", u"a\\Z\\1", u"c\\only", u"a\\z\\3\\deeper"})
    Create(tree, path);
  // Value "Name" as REG_SZ on a\z\3; the read below asks for "name", so the match ignores case.
  SetString(Open(tree, u"a\\z\\3", KEY_ALL_ACCESS), u"Name", u"three");
  const DWORD one = 1;
  // The path B\x\1 resolves to b\x\1 and the value is spelled "NAME", which also answers "name".
  ASSERT_EQ(RegSetValueExW(Open(tree, u"B\\x\\1", KEY_ALL_ACCESS), u"NAME", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  std::vector<RegKeyBelow> keys;
  ASSERT_EQ(RegReadKeysBelowW(tree, 3, u"name", &keys), ERROR_SUCCESS);
  std::vector<std::u16string> paths;
  for (const auto& k : keys) paths.push_back(k.path);
  // "Z" named the key "z" made first; "B" the key "b".
  EXPECT_EQ(paths, (std::vector<std::u16string>{u"a\\z\\1", u"a\\z\\3", u"b\\x\\1", u"b\\Y\\2"}));
  ASSERT_EQ(keys.size(), 4u);
  // a\z\1 has no such value.
  EXPECT_FALSE(keys[0].hasValue);
  EXPECT_TRUE(keys[1].hasValue);
  EXPECT_EQ(keys[1].type, REG_SZ);
  // 12 bytes: "three" is 5 characters plus a terminator, 6 units of 2 bytes.
  EXPECT_EQ(keys[1].data.size(), 12u);  // "three" and its terminator
  EXPECT_TRUE(keys[2].hasValue);
  EXPECT_EQ(keys[2].type, REG_DWORD);
  EXPECT_EQ(keys[2].data, (std::vector<BYTE>{1, 0, 0, 0}));
  // One level down: a, b and c.
  ASSERT_EQ(RegReadKeysBelowW(tree, 1, nullptr, &keys), ERROR_SUCCESS);
  EXPECT_EQ(keys.size(), 3u);

  EXPECT_EQ(RegReadKeysBelowW(tree, 0, nullptr, &keys), ERROR_INVALID_PARAMETER);
  // A handle with only KEY_QUERY_VALUE lacks KEY_ENUMERATE_SUB_KEYS.
  EXPECT_EQ(RegReadKeysBelowW(Open(tree, u"a", KEY_QUERY_VALUE), 1, nullptr, &keys), ERROR_ACCESS_DENIED);
  // HKEY_LOCAL_MACHINE itself is outside the hives.
  EXPECT_EQ(RegReadKeysBelowW(HKEY_LOCAL_MACHINE, 1, nullptr, &keys), ERROR_NOT_SUPPORTED);
  HKEY gone = Open(tree, u"c", KEY_READ);
  ASSERT_EQ(RegDeleteTreeW(tree, u"c"), ERROR_SUCCESS);
  // keys held 3 entries before this call; ERROR_KEY_DELETED still leaves it cleared, as the next
  // line checks.
  EXPECT_EQ(RegReadKeysBelowW(gone, 1, nullptr, &keys), ERROR_KEY_DELETED);
  EXPECT_TRUE(keys.empty());
}

// A value read with its key's path answers as opening the key and reading the value would.
TEST_F(Registry, AValueIsReadWithTheKeyPathInOneCall) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\One\\Two");
  SetString(key, u"Text", u"ab");
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  // The path and the value name differ in case from what was stored, and still match.
  ASSERT_EQ(RegQueryKeyValueW(HKEY_LOCAL_MACHINE, u"software\\one\\TWO", u"TEXT", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // 'a', 'b' and the terminator SetString stored, returned as stored.
  EXPECT_EQ(data, (std::vector<BYTE>{'a', 0, 'b', 0, 0, 0}));
  // subKey is taken relative to an opened handle as well as to a root.
  ASSERT_EQ(RegQueryKeyValueW(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\One", KEY_READ), u"Two", u"Text", &type, &data),
            ERROR_SUCCESS);
  // ".." does not climb out of HKEY_CLASSES_ROOT: the call answers as for a key that does not
  // exist.
  EXPECT_EQ(RegQueryKeyValueW(HKEY_CLASSES_ROOT, u"..\\One", u"Text", &type, &data), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\One\\Three", u"Text", &type, &data),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\One\\Two", u"Other", &type, &data), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryKeyValueW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", u"Text", &type, &data), ERROR_BAD_PATHNAME);
  // type is required here, unlike the optional type of RegQueryValueExW.
  EXPECT_EQ(RegQueryKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\One\\Two", u"Text", nullptr, &data),
            ERROR_INVALID_PARAMETER);
  HKEY one = Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\One", KEY_READ);
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\One"), ERROR_SUCCESS);
  // A handle whose key was deleted gives ERROR_KEY_DELETED even though the read goes through a
  // path below it.
  EXPECT_EQ(RegQueryKeyValueW(one, u"Two", u"Text", &type, &data), ERROR_KEY_DELETED);
}

TEST_F(Registry, RootsAndTheClassesView) {
  // A key made through HKEY_CLASSES_ROOT appears below HKEY_LOCAL_MACHINE\SOFTWARE\Classes, and
  // its default value is read through that path.
  HKEY cls = Create(HKEY_CLASSES_ROOT, u"Component.Test\\CLSID");
  SetString(cls, u"", u"{X}");
  HKEY viaMachine = Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Component.Test\\CLSID", KEY_READ);
  WCHAR text[8];
  // The size is in bytes: 8 characters, 16 bytes.
  DWORD size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(viaMachine, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"{X}");

  // A new installation has the keys the programs expect to find.
  Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application", KEY_READ);
  Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control", KEY_READ);

  HKEY machine = Open(HKEY_LOCAL_MACHINE, u"", KEY_READ);
  // Without a cluster node only the two hives are listed, in name order.
  EXPECT_EQ(SubKeys(machine), (std::vector<std::u16string>{u"SOFTWARE", u"SYSTEM"}));
  // Hive roots are matched without regard to case, as every other key is.
  Open(HKEY_LOCAL_MACHINE, u"System", KEY_READ);
  HKEY none;
  // A new key directly below HKEY_LOCAL_MACHINE is refused.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Elsewhere", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &none, nullptr),
            ERROR_ACCESS_DENIED);
  // On a node that is not in a cluster, Cluster does not exist.
  Open(HKEY_LOCAL_MACHINE, u"Cluster", KEY_READ, ERROR_FILE_NOT_FOUND);
  // A hive root cannot be deleted.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM"), ERROR_ACCESS_DENIED);
}

// Every call in the table runs while the array is initialized, in order, before any check; each
// entry pairs a status with the one expected.
TEST_F(Registry, BadInputGivesErrorNumbers) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Bad");
  const std::u16string longName(256, u'k');
  const std::u16string longValue(16384, u'v');
  HKEY out;
  struct Case {
    const char* what;
    LSTATUS got;
    LSTATUS expected;
  } cases[] = {
      {"key name over 255",
       RegCreateKeyExW(key, longName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr),
       ERROR_INVALID_PARAMETER},
      {"key name of 255",
       (RegCreateKeyExW(key, longName.substr(1).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr) ==
                ERROR_SUCCESS
            ? RegCloseKey(out)
            : -1),
       ERROR_SUCCESS},
      {"value name over 16383", RegSetValueExW(key, longValue.c_str(), 0, REG_NONE, nullptr, 0),
       ERROR_INVALID_PARAMETER},
      {"empty component", RegOpenKeyExW(key, u"a\\\\b", 0, KEY_READ, &out), ERROR_BAD_PATHNAME},
      {"leading backslash", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ, &out), ERROR_BAD_PATHNAME},
      {"unknown root", RegOpenKeyExW(reinterpret_cast<HKEY>(0x80000001u), u"x", 0, KEY_READ, &out),
       ERROR_INVALID_HANDLE},
      {"invalid handle", RegSetValueExW(reinterpret_cast<HKEY>(0x4242), u"x", 0, REG_NONE, nullptr, 0),
       ERROR_INVALID_HANDLE},
      {"null result", RegOpenKeyExW(key, u"x", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER},
      {"null data with size", RegSetValueExW(key, u"x", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER},
      {"close twice", (RegOpenKeyExW(key, u"", 0, KEY_READ, &out), RegCloseKey(out), RegCloseKey(out)),
       ERROR_INVALID_HANDLE},
      {"missing key", RegOpenKeyExW(key, u"nothing", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND},
      {"volatile", RegCreateKeyExW(key, u"v", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &out, nullptr),
       ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// KEY_READ is 0x20019: READ_CONTROL 0x20000, KEY_NOTIFY 0x10, KEY_ENUMERATE_SUB_KEYS 0x8 and
// KEY_QUERY_VALUE 0x1, so that handle reads but cannot write. KEY_SET_VALUE alone writes but
// cannot read, and KEY_QUERY_VALUE alone can neither enumerate nor notify.
TEST_F(Registry, HandlesCarryTheirAccessRights) {
  Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Rights\\Child");
  HKEY read = Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Rights", KEY_READ);
  HKEY query = Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Rights", KEY_QUERY_VALUE);
  HKEY write = Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Rights", KEY_SET_VALUE);
  const DWORD v = 5;
  EXPECT_EQ(RegSetValueExW(read, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(read, u"v"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegSetValueExW(write, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
  LSTATUS r;
  ReadDword(write, u"v", &r);
  EXPECT_EQ(r, ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadDword(read, u"v"), 5u);
  WCHAR name[16];
  DWORD cch = 16;
  EXPECT_EQ(RegEnumKeyExW(query, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
  // Manual reset (TRUE) and not signalled (FALSE) at the start.
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_EQ(RegNotifyChangeKeyValue(query, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, DeletingKeys) {
  HKEY parent = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del\\Parent");
  HKEY child = Create(parent, u"Child\\Grandchild");
  SetString(parent, u"Keep", u"me");

  // Parent still has Child, so the delete is refused and neither the subkey nor the value Keep
  // changes.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del\\Parent"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SubKeys(parent), std::vector<std::u16string>{u"Child"});
  WCHAR text[8];
  DWORD size = sizeof text;
  EXPECT_EQ(RegQueryValueExW(parent, u"Keep", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);

  // A path of two levels deletes only the lowest key, which has no subkeys.
  EXPECT_EQ(RegDeleteKeyW(parent, u"Child\\Grandchild"), ERROR_SUCCESS);
  LSTATUS r;
  ReadDword(child, u"x", &r);
  EXPECT_EQ(r, ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExW(child, u"x", 0, REG_NONE, nullptr, 0), ERROR_KEY_DELETED);
  // A new key of the same name is not the deleted one.
  Create(parent, u"Child\\Grandchild");
  EXPECT_EQ(RegSetValueExW(child, u"x", 0, REG_NONE, nullptr, 0), ERROR_KEY_DELETED);

  EXPECT_EQ(RegDeleteTreeW(parent, nullptr), ERROR_SUCCESS);  // contents only
  EXPECT_TRUE(SubKeys(parent).empty());
  ReadDword(parent, u"Keep", &r);
  EXPECT_EQ(r, ERROR_FILE_NOT_FOUND);
  Create(parent, u"A\\B\\C");
  // SHDeleteKeyW removes Del with Parent and the A\B\C just made below it.
  EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del"), static_cast<DWORD>(ERROR_SUCCESS));
  Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del", KEY_READ, ERROR_FILE_NOT_FOUND);
  // A second delete finds nothing and says so.
  EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A sibling whose name starts the same is not part of the tree.
  Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\A");
  Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\AB");
  // Deleting T\A must not touch T\AB, whose name begins with the same characters.
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\A"), ERROR_SUCCESS);
  Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\AB", KEY_READ);
}

// A key lies at most 512 levels below its hive's root, and what a key costs the hive (its row
// and the journal of its making) does not grow with its depth: a chain of 512 nested keys
// takes about the room of 512 siblings.
TEST_F(Registry, KeysAreAtMost512LevelsDeepAndCostTheSameAtAnyDepth) {
  // keyBytes sums the bytes in use (page size minus unused bytes) of every page of the keys and
  // changes tables and their indexes, through SQLite's dbstat table, on a read-only connection
  // next to the one the registry holds.
  const std::string file = root_ + "/system32/config/SOFTWARE";
  auto keyBytes = [&] {
    sqlite3* db = nullptr;
    std::int64_t n = -1;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT sum(pgsize - unused) FROM dbstat WHERE name IN "
                           "(SELECT name FROM sqlite_master WHERE tbl_name IN ('keys', 'changes'))",
                           -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
  };
  HKEY flat = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Flat");
  const std::int64_t before = keyBytes();
  // 511 siblings, each closed at once; the next line drops their entries from open_ so TearDown
  // does not close them again.
  for (int i = 0; i < 511; ++i) RegCloseKey(Create(flat, ToUtf16("k" + std::to_string(i)).c_str()));
  open_.resize(open_.size() - 511);
  // Bytes the 511 sibling keys added.
  const std::int64_t flatCost = keyBytes() - before;

  // Deep is level 1 and each "\k" adds one level, up to 512 = kMaxKeyDepth, so this one create
  // makes 512 keys and bottom lies exactly at the limit.
  std::u16string deep = u"SOFTWARE\\Deep";  // level 1
  for (int level = 2; level <= 512; ++level) deep += u"\\k";
  HKEY bottom = Create(HKEY_LOCAL_MACHINE, deep.c_str());
  const std::int64_t deepCost = keyBytes() - before - flatCost;
  // The chain's cost must stay below twice that of the siblings; a cost that grew with depth would
  // far exceed it.
  EXPECT_LT(deepCost, 2 * flatCost) << "511 nested keys: " << deepCost << " bytes, 511 siblings: " << flatCost;

  HKEY key = nullptr;
  // Level 513 is refused, both relative to bottom and as a full path.
  EXPECT_EQ(RegCreateKeyExW(bottom, u"k", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (deep + u"\\k").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_INVALID_PARAMETER);
  // A create that would go too deep makes none of the keys above the limit either.
  const std::u16string middle = deep.substr(0, deep.size() - 2 * 12);  // level 500
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (middle + u"\\x\\x\\x\\x\\x\\x\\x\\x\\x\\x\\x\\x\\x").c_str(), 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  // Level 501 of that create was not made: the refused create made none of its missing keys.
  Open(HKEY_LOCAL_MACHINE, (middle + u"\\x").c_str(), KEY_READ, ERROR_FILE_NOT_FOUND);
  int status = -1;
  // plat reports the depth limit and exits with status 1.
  const std::string out = Plat("reg add HKLM\\" + ToUtf8(deep) + "\\k /v X /d 1 /f", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("at most 512 levels"), std::string::npos) << out;

  // Deleting the chain takes everything in it, and nothing beside it.
  SetString(bottom, u"v", u"at the bottom");
  // The whole chain of 512 keys goes in one call, together with the value at its bottom.
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Deep"), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(bottom, u"v", 0, REG_NONE, nullptr, 0), ERROR_KEY_DELETED);
  // The 511 siblings under Flat are untouched.
  EXPECT_EQ(SubKeys(flat).size(), 511u);
}

// A walk whose key changes between two steps gets at each index what a new handle gets there:
// the entry at that position in the key's contents of that moment.
// Processes that write one after another each leave the hive's write-ahead log empty at their
// end, so the log does not grow with the number of writers and the next process does not read it.
TEST_F(Registry, TheLogOfAHiveDoesNotGrowWithTheProcessesThatWroteIt) {
  // The write-ahead log of the SOFTWARE hive, kept next to its main file.
  const std::string log = root_ + "/system32/config/SOFTWARE-wal";
  const std::string data(60000, 'x');  // some 120 KB of log a write
  // 20 separate plat processes, each writing one large value and then ending.
  for (int i = 0; i < 20; ++i) {
    int status = 0;
    const std::string out =
        Plat("reg add HKLM\\SOFTWARE\\Log /v V" + std::to_string(i) + " /d " + data + " /f", &status);
    ASSERT_EQ(status, 0) << out;
  }
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // 20 writes of about 120 KB would pass 2 MB if the log kept them all; it must stay under 1 MiB
  // (1 << 20 bytes).
  EXPECT_LT(st.st_size, 1 << 20);
  int status = 0;
  // The last value is still readable from a new process, so the writes reached the hive.
  EXPECT_NE(Plat("reg query HKLM\\SOFTWARE\\Log /v V19", &status).find("xxxx"), std::string::npos);
  EXPECT_EQ(status, 0);
}

TEST_F(Registry, AWalkAnswersByPositionInTheCurrentContentsWhenTheKeyChanges) {
  // Each name is used both as a subkey and as a value whose data is its own name.
  const std::vector<std::u16string> names = {u"a", u"b", u"c", u"d", u"e"};
  struct Case {
    const char* change;
    std::function<void(HKEY)> make;
  } cases[] = {
      {"none", [](HKEY) {}},
      {"the entry just returned deleted",
       [](HKEY k) {
         RegDeleteKeyW(k, u"c");
         RegDeleteValueW(k, u"c");
       }},
      {"an earlier entry deleted",
       [](HKEY k) {
         // "A" matches "a" without regard to case.
         RegDeleteKeyW(k, u"A");
         RegDeleteValueW(k, u"A");
       }},
      {"an entry added before",
       [this](HKEY k) {
         // a0 sorts between a and b, before the position read last.
         Create(k, u"a0");
         SetString(k, u"a0", u"x");
       }},
      {"an entry added after",
       [this](HKEY k) {
         // cc sorts between c and d, after that position.
         Create(k, u"cc");
         SetString(k, u"cc", u"x");
       }},
      {"a value rewritten", [](HKEY k) { SetString(k, u"c", u"again"); }},
      {"entries added before by another process",
       [this](HKEY) {
         int status = -1;
         Plat("reg add HKLM\\SOFTWARE\\Walk\\B0 /f", &status);
         EXPECT_EQ(status, 0);
         Plat("reg add HKLM\\SOFTWARE\\Walk /v B0 /d x /f", &status);
         EXPECT_EQ(status, 0);
       }},
  };
  // Reads the subkey name at index i; a failed call yields an empty name and passes the status on.
  auto keyAt = [](HKEY key, DWORD i, std::u16string* name) {
    WCHAR buf[256];
    DWORD cch = 256;
    const LSTATUS r = RegEnumKeyExW(key, i, buf, &cch, nullptr, nullptr, nullptr, nullptr);
    name->assign(r == ERROR_SUCCESS ? buf : u"");
    return r;
  };
  // The same for value names.
  auto valueAt = [](HKEY key, DWORD i, std::u16string* name) {
    WCHAR buf[256];
    DWORD cch = 256;
    const LSTATUS r = RegEnumValueW(key, i, buf, &cch, nullptr, nullptr, nullptr, nullptr);
    name->assign(r == ERROR_SUCCESS ? buf : u"");
    return r;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Clears what the previous case left; in the first case there is nothing yet and the error is
    // ignored.
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Walk");  // the case before's
    HKEY walked = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Walk");
    for (const auto& n : names) {
      Create(walked, n.c_str());
      SetString(walked, n.c_str(), n);
    }
    // The unary + turns each captureless lambda into a plain function pointer, so both share one
    // type in the initializer list.
    for (auto at : {+keyAt, +valueAt}) {
      std::u16string name;
      // Reads indices 0, 1 and 2, leaving the walk at c.
      for (DWORD i = 0; i < 3; ++i) ASSERT_EQ(at(walked, i, &name), ERROR_SUCCESS);
      EXPECT_EQ(name, u"c");
    }
    c.make(walked);
    for (auto at : {+keyAt, +valueAt}) {
      // The index just read again (as after ERROR_MORE_DATA), then onwards past the end.
      for (DWORD i = 2; i < 9; ++i) {
        // A new handle at every step has no walk of its own; the walked handle must answer as it
        // does, error status included.
        HKEY fresh = Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Walk", KEY_READ);
        std::u16string got, expected;
        const LSTATUS r = at(walked, i, &got);
        EXPECT_EQ(r, at(fresh, i, &expected)) << i;
        EXPECT_EQ(got, expected) << i;
      }
    }
  }
}

// A hive written before keys counted their changes and before the journal dropped
// AUTOINCREMENT: opening it brings it up to date in place, keeping its keys, values and
// journal, and it works as a new one does.
TEST_F(Registry, AHiveOfTheEarlierLayoutIsBroughtUpToDateOnOpen) {
  // Forges a hive by hand in the older layout: keys carry a chain column, changes uses
  // AUTOINCREMENT, and user_version stays 0. After the registry opens it, the file must be at
  // user_version 3 with the chain column and AUTOINCREMENT gone, a serial column counting changes
  // per key, and the three old journal rows kept.
  const std::string dir = root_ + "/system32/config", file = dir + "/SOFTWARE";
  ASSERT_TRUE(MakeDirectories(dir, 0700));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // "Old" below the root, with the value Name = "kept" (UTF-16 names, big-endian folds).
  const char* old = R"sql(
    PRAGMA journal_mode = WAL;
    CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name BLOB NOT NULL,
      fold BLOB NOT NULL, class BLOB NOT NULL DEFAULT x'', written INTEGER NOT NULL, chain TEXT NOT NULL,
      UNIQUE(parent, fold));
    CREATE INDEX keys_chain ON keys(chain);
    CREATE TABLE vals(key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL, type INTEGER NOT NULL,
      data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;
    CREATE TABLE changes(seq INTEGER PRIMARY KEY AUTOINCREMENT, chain TEXT NOT NULL, kind INTEGER NOT NULL);
    PRAGMA application_id = 1347179079;
    INSERT INTO keys(id, parent, name, fold, written, chain) VALUES(1, 0, x'', x'', 0, '/1/');
    INSERT INTO keys(id, parent, name, fold, written, chain) VALUES(2, 1, x'4F006C006400', x'004F004C0044', 0, '/1/2/');
    INSERT INTO vals VALUES(2, x'004E0041004D0045', x'4E0061006D006500', 1, x'6B00650070007400');
    INSERT INTO changes(chain, kind) VALUES('/1/', 1), ('/1/2/', 4), ('/1/2/', 4);
  )sql";
  // All statements run on one connection, which closes before the registry opens the file.
  ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  // Opening the key is what brings the file up to date.
  HKEY key = Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Old", KEY_ALL_ACCESS);
  WCHAR text[8] = {};
  DWORD size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(key, u"name", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  // size / 2 turns the stored byte count into characters, so the comparison does not depend on a
  // terminator.
  EXPECT_EQ(std::u16string(text, size / 2), u"kept");
  // Creating x and y under Old adds two changes to its key.
  for (const char16_t* n : {u"x", u"y"}) Create(key, n);
  EXPECT_EQ(SubKeys(key), (std::vector<std::u16string>{u"x", u"y"}));
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // A notification armed on the upgraded hive must fire for a change another process makes.
  ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE), ERROR_SUCCESS);
  int status = -1;
  Plat("reg add HKLM\\SOFTWARE\\Old /v Later /d 1 /f", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 30000), WAIT_OBJECT_0);

  // Opened again read-only only after the changes above were committed.
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto number = [&](const char* sql) { return SqlNumber(db, sql); };
  EXPECT_EQ(number("PRAGMA user_version"), 3);
  EXPECT_EQ(number("SELECT count(*) FROM pragma_table_info('keys') WHERE name = 'chain'"), 0);
  // 3 changes to key 2: the two subkeys created and the value Later set.
  EXPECT_EQ(number("SELECT serial FROM keys WHERE id = 2"), 3);  // x, y and Later
  EXPECT_EQ(number("SELECT count(*) FROM sqlite_sequence WHERE name = 'changes'"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM sqlite_master WHERE name = 'changes' AND sql LIKE '%AUTOINCREMENT%'"), 0);
  EXPECT_EQ(number("SELECT min(seq) FROM changes"), 1);  // the old rows kept, new ones after them
  // 3 old rows plus 3 new ones (x, y, Later) give seq 1 to 6, with no gap.
  EXPECT_EQ(number("SELECT max(seq) FROM changes"), 6);
  sqlite3_close(db);
}

// A hive of the layout before keys stopped carrying their ancestors' ids opens as one of today's:
// its keys, values and journal kept, subtree deletes and notification working on them.
TEST_F(Registry, AHiveWhoseKeysCarryTheirAncestorsIsBroughtUpToDateOnOpen) {
  // Forges a hive at user_version 2: it already has serial, but its keys still carry chain, the
  // string of their ancestors' ids. After upgrading, a subtree notification, a subtree delete and
  // a deleted handle must all work on keys that came from the old rows.
  const std::string dir = root_ + "/system32/config", file = dir + "/SOFTWARE";
  ASSERT_TRUE(MakeDirectories(dir, 0700));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // Old\Sub below the root, Sub with the value Name = "kept".
  const char* old = R"sql(
    PRAGMA journal_mode = WAL;
    CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name BLOB NOT NULL,
      fold BLOB NOT NULL, class BLOB NOT NULL DEFAULT x'', written INTEGER NOT NULL, chain TEXT NOT NULL,
      serial INTEGER NOT NULL DEFAULT 0, UNIQUE(parent, fold));
    CREATE INDEX keys_chain ON keys(chain);
    CREATE TABLE vals(key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL, type INTEGER NOT NULL,
      data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;
    CREATE TABLE changes(seq INTEGER PRIMARY KEY, chain TEXT NOT NULL, kind INTEGER NOT NULL);
    PRAGMA application_id = 1347179079;
    PRAGMA user_version = 2;
    INSERT INTO keys(id, parent, name, fold, written, chain) VALUES(1, 0, x'', x'', 0, '/1/');
    INSERT INTO keys(id, parent, name, fold, written, chain) VALUES(2, 1, x'4F006C006400', x'004F004C0044', 0, '/1/2/');
    INSERT INTO keys(id, parent, name, fold, written, chain) VALUES(3, 2, x'530075006200', x'005300550042', 0, '/1/2/3/');
    INSERT INTO vals VALUES(3, x'004E0041004D0045', x'4E0061006D006500', 1, x'6B00650070007400');
    INSERT INTO changes(seq, chain, kind) VALUES(1, '/1/', 1), (2, '/1/2/', 1), (3, '/1/2/3/', 4);
  )sql";
  ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  HKEY top = Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Old", KEY_ALL_ACCESS);
  HKEY sub = Open(top, u"Sub", KEY_ALL_ACCESS);
  WCHAR text[8] = {};
  DWORD size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(sub, u"name", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text, size / 2), u"kept");
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // watchSubtree TRUE, so a value set two levels below Old, in Sub\New, wakes it.
  ASSERT_EQ(RegNotifyChangeKeyValue(top, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE), ERROR_SUCCESS);
  int status = -1;
  Plat("reg add HKLM\\SOFTWARE\\Old\\Sub\\New /v Later /d 1 /f", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 30000), WAIT_OBJECT_0);
  // Deletes Sub together with the New that plat made and both keys' values.
  EXPECT_EQ(RegDeleteTreeW(top, u"Sub"), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(sub, u"x", 0, REG_NONE, nullptr, 0), ERROR_KEY_DELETED);
  EXPECT_TRUE(SubKeys(top).empty());

  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto number = [&](const char* sql) { return SqlNumber(db, sql); };
  EXPECT_EQ(number("PRAGMA user_version"), 3);
  EXPECT_EQ(number("SELECT count(*) FROM pragma_table_info('keys') WHERE name = 'chain'"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM sqlite_master WHERE name = 'keys_chain'"), 0);
  // Sub and New are gone, leaving the hive root and Old.
  EXPECT_EQ(number("SELECT count(*) FROM keys"), 2);  // the root and Old
  // Both Sub's Name and New's Later went with their keys.
  EXPECT_EQ(number("SELECT count(*) FROM vals"), 0);
  sqlite3_close(db);
}

// 8192 bytes of 'x' as the SOFTWARE hive: both open and create give ERROR_BADDB, the file keeps
// its exact bytes, and the SYSTEM hive still works.
TEST_F(Registry, DamagedHiveFailsToOpenAndIsLeftAlone) {
  const std::string dir = root_ + "/system32/config";
  ASSERT_TRUE(MakeDirectories(dir));
  const std::string garbage(8192, 'x');
  std::ofstream(dir + "/SOFTWARE") << garbage;
  HKEY key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", 0, KEY_READ, &key), ERROR_BADDB);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_BADDB);
  std::stringstream content;
  content << std::ifstream(dir + "/SOFTWARE").rdbuf();
  EXPECT_EQ(content.str(), garbage);
  // The other hive is not affected.
  Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Fine");
}

// Opening never creates over files a hive already has: whatever is there stays byte for byte.
TEST_F(Registry, FilesThatAreNotAWholeHiveOfOursAreRefusedAndLeftAsTheyAre) {
  // Reassigned per case before make() runs; the case lambdas capture it by reference, so each
  // writes into the current case's root.
  std::string hive;  // the hive file of the case's own root
  const std::string walData(4096, 'w');
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"main file missing, its WAL there", [&] { std::ofstream(hive + "-wal") << walData; }},
      {"main file empty, its WAL there",
       [&] {
         std::ofstream(hive).flush();
         std::ofstream(hive + "-wal") << walData;
       }},
      {"main file empty", [&] { std::ofstream(hive).flush(); }},
      {"another program's database",
       [&] {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(hive.c_str(), &db), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(42);", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       }},
      {"another program's empty database",
       [&] {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(hive.c_str(), &db), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 7;", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(db);
       }},
  };
  // "<missing>" stands for an absent file, so a file the registry creates shows as a change too.
  const auto contents = [](const std::string& path) {
    std::stringstream text;
    std::ifstream in(path);
    if (!in) return std::string("<missing>");
    text << in.rdbuf();
    return text.str();
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A root of its own per case: each process opens a hive file once.
    const std::string caseRoot = root_ + "/case" + std::to_string(i);
    ASSERT_EQ(mkdir(caseRoot.c_str(), 0700), 0);
    setenv("PLAT_ROOT", caseRoot.c_str(), 1);
    hive = caseRoot + "/system32/config/SOFTWARE";
    const std::string& caseHive = hive;
    ASSERT_TRUE(MakeDirectories(caseRoot + "/system32/config"));
    cases[i].make();
    // Snapshots of both files before the registry sees them, compared after both calls.
    const std::string main = contents(caseHive), wal = contents(caseHive + "-wal");
    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", 0, KEY_READ, &key), ERROR_BADDB) << cases[i].name;
    EXPECT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_BADDB)
        << cases[i].name;
    EXPECT_EQ(contents(caseHive), main) << cases[i].name;
    EXPECT_EQ(contents(caseHive + "-wal"), wal) << cases[i].name;
  }
}

// The main file alone, as a backup copies it, holds everything a process wrote before it ended.
TEST_F(Registry, TheMainFileAloneIsAWholeHiveAfterTheWriterEnds) {
  // The child writes 20 values v0 to v19 into SOFTWARE\Copied, each with its index as data, then
  // ends; it must print nothing.
  EXPECT_EQ(RunProgram({REG_CHILD, "write", "SOFTWARE\\Copied", "20", "v"}), "");
  const std::string copyRoot = root_ + "/copy";
  ASSERT_TRUE(MakeDirectories(copyRoot + "/system32/config", 0700));
  // A root writable by others is refused (see AnUntrustedRootIsRefusedWithItsOwnError), so the
  // copy's root is made owner-only.
  ASSERT_EQ(chmod(copyRoot.c_str(), 0700), 0);
  // Only the main file is copied; no -wal or -shm file goes along.
  std::ofstream(copyRoot + "/system32/config/SOFTWARE", std::ios::binary)
      << std::ifstream(root_ + "/system32/config/SOFTWARE", std::ios::binary).rdbuf();
  setenv("PLAT_ROOT", copyRoot.c_str(), 1);
  HKEY key = Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Copied", KEY_READ);
  LSTATUS r;
  // The last value written is there with its number.
  EXPECT_EQ(ReadDword(key, u"v19", &r), 19u);
  EXPECT_EQ(r, ERROR_SUCCESS);
}

// Settings and their journals are for the owner only, unless the root is shared with a group.
TEST_F(Registry, HiveFilesAndDirectoriesArePrivateToTheOwner) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Private");
  SetString(key, u"Secret", u"x");
  const auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // The mask keeps the special bits too, so a set-id or sticky bit would fail the checks.
    return st.st_mode & 07777;
  };
  const std::string hive = root_ + "/system32/config/SOFTWARE";
  EXPECT_EQ(mode(root_ + "/system32"), 0700u);
  EXPECT_EQ(mode(root_ + "/system32/config"), 0700u);
  // The hive and its -wal, -shm and .notify files must each be 0600.
  for (const char* suffix : {"", "-wal", "-shm", ".notify"}) EXPECT_EQ(mode(hive + suffix), 0600u) << suffix;
  // With the root group-shared (0770), the SYSTEM hive, first made after this point, gets group
  // read and write: 0660.
  ASSERT_EQ(chmod(root_.c_str(), 0770), 0);
  Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Shared");
  for (const char* suffix : {"", "-wal", "-shm", ".notify"})
    EXPECT_EQ(mode(root_ + "/system32/config/SYSTEM" + suffix), 0660u) << suffix;
}

// A root that another user made, or that everyone may write, is not used at all.
TEST_F(Registry, AnUntrustedRootIsRefusedWithItsOwnError) {
  // A root everyone may write: the create must fail with its own error before making anything.
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  HKEY key;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_UNTRUSTED_PLATFORM_ROOT);
  struct stat st;
  // system32 was not created under the refused root.
  EXPECT_NE(stat((root_ + "/system32").c_str(), &st), 0);
  int status = 0;
  // The env prefix passes the root to the plat process explicitly; plat must fail and name the
  // reason.
  const std::string out = Plat("reg query HKLM\\SOFTWARE", &status, "env PLAT_ROOT=" + root_);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("owned by another user or writable by others"), std::string::npos) << out;
  // The root's mode goes back to owner-only before TearDown.
  ASSERT_EQ(chmod(root_.c_str(), 0700), 0);
}

// Two children each write 300 values (a0 to a299, b0 to b299) to SOFTWARE\Shared while this
// process writes and counts values on the same key. Afterwards every value must exist with its own
// index as data.
TEST_F(Registry, TwoProcessesWritingAtOnceLoseNothing) {
  const int count = 300;
  const std::string child = REG_CHILD;
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = fork();
    if (pids[i] == 0) {
      const std::string prefix = i == 0 ? "a" : "b";
      execl(child.c_str(), child.c_str(), "write", "SOFTWARE\\Shared", std::to_string(count).c_str(), prefix.c_str(),
            nullptr);
      // _exit skips the exit handlers and stdio flushes the child copied from the test process;
      // status 127 then fails the check in the parent.
      _exit(127);
    }
  }
  // This process reads and writes the same key meanwhile.
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared");
  for (DWORD i = 0; i < 200; ++i) {
    ASSERT_EQ(RegSetValueExW(key, u"parent", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that did not exit with status 0, including one whose exec failed, fails the test.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const char* prefix : {"a", "b"})
    for (int i = 0; i < count; ++i) {
      LSTATUS r;
      const DWORD v = ReadDword(key, ToUtf16(prefix + std::to_string(i)).c_str(), &r);
      ASSERT_EQ(r, ERROR_SUCCESS) << prefix << i;
      EXPECT_EQ(v, static_cast<DWORD>(i));
    }
}

TEST_F(Registry, AWriterKilledMidChangeLeavesTheHiveWhole) {
  const std::string child = REG_CHILD;
  // Three attempts kill the writer later each time.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fromChild[2];
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      // The child's standard output becomes the pipe, which is how it reports that it has started.
      dup2(fromChild[1], 1);
      close(fromChild[0]);
      execl(child.c_str(), child.c_str(), "churn", "SOFTWARE\\Churn", nullptr);
      _exit(127);
    }
    // With the parent's write end closed, the read sees end of file once the child dies.
    close(fromChild[1]);
    char ready[6] = {};
    const ssize_t got = read(fromChild[0], ready, 5);  // returns early if the child dies
    close(fromChild[0]);
    ASSERT_EQ(got, 5) << "the writer did not start";
    // 20 ms, then 110 ms, then 200 ms after the child reported.
    usleep(20000 + attempt * 90000);  // then kill it somewhere in a later round
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own";

    HKEY key = Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Churn", KEY_ALL_ACCESS);
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExW(key, u"Blob", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    std::vector<BYTE> blob(size);
    ASSERT_EQ(RegQueryValueExW(key, u"Blob", nullptr, nullptr, blob.data(), &size), ERROR_SUCCESS);
    // One whole round: every byte of the value names the same round, and its length matches it.
    ASSERT_FALSE(blob.empty());
    // Every round writes Blob with one byte value throughout and a length of 2 MiB minus that byte
    // mod 7. A byte of 10 gives 2097152 - 3 = 2097149 bytes, so a length and content that disagree
    // reveal a partly written round.
    EXPECT_EQ(size, (2u << 20) - blob[0] % 7);
    EXPECT_EQ(std::count(blob.begin(), blob.end(), blob[0]), static_cast<long>(blob.size()));
    const DWORD v = 1;
    // The hive must still take writes after the killed writer.
    EXPECT_EQ(RegSetValueExW(key, u"After", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
  }
  int status = 0;
  // A new process sees the writes that followed the kills.
  EXPECT_NE(Plat("reg query HKLM\\SOFTWARE\\Churn /s", &status).find("After"), std::string::npos);
}

TEST_F(Registry, NotificationWakesOnAChangeByAnotherProcess) {
  HKEY watched = Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Watched");
  Create(watched, u"Sub");
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  int status = 0;

  // A change elsewhere, or below the key without the subtree flag, does not wake it.
  ASSERT_EQ(RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE), ERROR_SUCCESS);
  Plat("reg add HKLM\\SYSTEM\\CurrentControlSet\\Services\\Other /v X /d 1 /f", &status);
  ASSERT_EQ(status, 0);
  Plat("reg add HKLM\\SYSTEM\\CurrentControlSet\\Services\\Watched\\Sub /v X /d 1 /f", &status);
  ASSERT_EQ(status, 0);
  // Neither write may signal within 300 ms: one is to a sibling key, the other to a subkey.
  EXPECT_EQ(WaitForSingleObject(event.get(), 300), static_cast<DWORD>(WAIT_TIMEOUT));

  // A value set on the watched key itself must signal.
  Plat("reg add HKLM\\SYSTEM\\CurrentControlSet\\Services\\Watched /v StopService /f", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 30000), WAIT_OBJECT_0);

  // With the subtree flag, a new key below wakes it.
  ResetEvent(event.get());
  ASSERT_EQ(RegNotifyChangeKeyValue(watched, TRUE, REG_NOTIFY_CHANGE_NAME, event.get(), TRUE), ERROR_SUCCESS);
  Plat("reg add HKLM\\SYSTEM\\CurrentControlSet\\Services\\Watched\\Sub\\New /f", &status);
  EXPECT_EQ(WaitForSingleObject(event.get(), 30000), WAIT_OBJECT_0);

  // Round after round, each change by a quick writer is heard: none slips between its commit
  // and the wake-up of the watcher.
  int toChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    close(toChild[1]);
    // Each byte the child reads asks it for one change to the watched key.
    execl(REG_CHILD, REG_CHILD, "pulse", "SYSTEM\\CurrentControlSet\\Services\\Watched", nullptr);
    _exit(127);
  }
  close(toChild[0]);
  HKEY quick = Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Watched", KEY_NOTIFY);
  // Auto-reset (FALSE), so each wait consumes the signal and no reset is needed between rounds.
  UniqueHandle pulse(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  int round = 0;
  for (; round < 100; ++round) {
    // Armed before the byte is sent, so the change it asks for can only come after the request.
    ASSERT_EQ(RegNotifyChangeKeyValue(quick, FALSE, REG_NOTIFY_CHANGE_LAST_SET, pulse.get(), TRUE), ERROR_SUCCESS);
    ASSERT_EQ(write(toChild[1], "x", 1), 1);
    // A round without a signal within 30 s ends the loop early, and round then stays below 100.
    if (WaitForSingleObject(pulse.get(), 30000) != WAIT_OBJECT_0) break;
  }
  // End of input for the child; waitpid then reaps it.
  close(toChild[1]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(round, 100) << "a change went unheard";

  // Closing the handle ends a pending notification by signalling it.
  ResetEvent(event.get());
  HKEY second = Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Watched", KEY_NOTIFY);
  ASSERT_EQ(RegNotifyChangeKeyValue(second, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(second), ERROR_SUCCESS);
  // The handle is already closed, so it leaves open_ before TearDown.
  open_.pop_back();
  // A wait of 0 ms: the close itself must have signalled the event.
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

// Privileges are enabled in this process for the test and disabled after it.
class Privilege {
 public:
  // Enables the named privilege in the token of this process.
  explicit Privilege(const WCHAR* name) { Adjust(name, SE_PRIVILEGE_ENABLED); }
  ~Privilege() {
    HANDLE token;
    OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token);
    // DisableAllPrivileges TRUE disables every privilege of the token, not only the one the
    // constructor enabled.
    AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr);
    CloseHandle(token);
  }
  // Sets the attributes of one privilege and returns GetLastError after AdjustTokenPrivileges,
  // which can report a privilege the token does not hold even when the call itself succeeds.
  static DWORD Adjust(const WCHAR* name, DWORD attributes) {
    HANDLE token;
    LUID luid;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &luid));
    // One entry: the privilege's LUID with the attributes asked for.
    TOKEN_PRIVILEGES tp{1, {{luid, attributes}}};
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr));
    const DWORD result = GetLastError();
    CloseHandle(token);
    return result;
  }
};

// Fills SYSTEM\Big with 64 values of 64 KiB (4 MiB in all), deletes them, and keeps one small
// value. A save without SeBackupPrivilege is refused; with it, the copy must be smaller than one
// of those values, private to the owner, and never overwrite an existing file.
TEST_F(Registry, SaveNeedsTheBackupPrivilegeAndWritesACompactedCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root's capabilities";
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Big");
  std::vector<BYTE> blob(64 << 10, 7);
  for (int i = 0; i < 64; ++i)
    RegSetValueExW(key, ToUtf16("v" + std::to_string(i)).c_str(), 0, REG_BINARY, blob.data(),
                   static_cast<DWORD>(blob.size()));
  RegDeleteTreeW(key, nullptr);
  SetString(key, u"Small", u"kept");
  const std::string copy = root_ + "/copy";
  HKEY system = Open(HKEY_LOCAL_MACHINE, u"SYSTEM", KEY_READ);
  EXPECT_EQ(RegSaveKeyW(system, ToUtf16(copy).c_str(), nullptr), ERROR_PRIVILEGE_NOT_HELD);
  {
    Privilege backup(SE_BACKUP_NAME);
    ASSERT_EQ(RegSaveKeyW(system, ToUtf16(copy).c_str(), nullptr), ERROR_SUCCESS);
    // The same target again: the file now exists.
    EXPECT_EQ(RegSaveKeyW(system, ToUtf16(copy).c_str(), nullptr), ERROR_ALREADY_EXISTS);
  }
  struct stat live, saved;
  ASSERT_EQ(stat((root_ + "/system32/config/SYSTEM").c_str(), &live), 0);
  ASSERT_EQ(stat(copy.c_str(), &saved), 0);
  EXPECT_LT(saved.st_size, 64 << 10) << "the copy is not compacted";
  EXPECT_EQ(saved.st_mode & 07777, 0600u) << "the copy holds every setting: the owner's alone";

  // The same refused in a process whose bounding set lacks the capability.
  int status = 0;
  // plat run with all of root's capabilities saves successfully.
  const std::string out = Plat("reg save HKLM\\SYSTEM " + root_ + "/copy2", &status);
  EXPECT_EQ(status, 0) << out;
  // Without dac_read_search in the bounding set, plat must refuse with status 1, mention the
  // privilege, and write no file.
  const std::string refused =
      Plat("reg save HKLM\\SYSTEM " + root_ + "/copy3", &status, "setpriv --bounding-set=-dac_read_search");
  EXPECT_EQ(status, 1);
  EXPECT_NE(refused.find("privilege"), std::string::npos) << refused;
  EXPECT_NE(access((root_ + "/copy2").c_str(), F_OK), -1);
  EXPECT_EQ(access((root_ + "/copy3").c_str(), F_OK), -1);
}

// Saves SYSTEM, changes the live value to "live", then requests replacement with the saved copy.
// The platform path C:\TeskRegBackup maps to root_/TeskRegBackup, as the checks at the end show.
// After plat boot, the live hive holds "saved", the old live file is at System.old, and System is
// no longer there.
TEST_F(Registry, ReplacementIsCarriedOutByBoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root's capabilities";
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Setting");
  SetString(key, u"Which", u"saved");
  const std::string backup = root_ + "/TeskRegBackup";
  ASSERT_TRUE(MakeDirectories(backup));
  HKEY system = Open(HKEY_LOCAL_MACHINE, u"SYSTEM", KEY_READ);
  {
    Privilege backupPrivilege(SE_BACKUP_NAME);
    ASSERT_EQ(RegSaveKeyW(system, u"C:\\TeskRegBackup\\System", nullptr), ERROR_SUCCESS);
  }
  SetString(key, u"Which", u"live");

  // Without SeRestorePrivilege the request is refused.
  EXPECT_EQ(
      RegReplaceKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM", u"C:\\TeskRegBackup\\System", u"C:\\TeskRegBackup\\System.old"),
      ERROR_PRIVILEGE_NOT_HELD);
  int status = 0;
  // A child process without the dac_override capability fails its replace with status 1 and prints
  // the error number of its call.
  std::string out = RunProgram({"setpriv", "--bounding-set=-dac_override", REG_CHILD, "replace",
                                "C:\\TeskRegBackup\\System", "C:\\TeskRegBackup\\System.old"},
                               &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("replace: 1314"), std::string::npos) << out;
  {
    Privilege restore(SE_RESTORE_NAME);
    // SYSTEM\Setting is a key inside a hive, not a hive root.
    EXPECT_EQ(RegReplaceKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Setting", u"C:\\TeskRegBackup\\System",
                             u"C:\\TeskRegBackup\\System.old"),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(
        RegReplaceKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM", u"C:\\TeskRegBackup\\Missing", u"C:\\TeskRegBackup\\System.old"),
        ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(
        RegReplaceKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM", u"C:\\TeskRegBackup\\System", u"C:\\TeskRegBackup\\System.old"),
        ERROR_SUCCESS);
  }
  out = Plat("boot", &status);
  EXPECT_EQ(status, 0) << out;
  // The boot ran in another process; read the result there too.
  out = Plat("reg query HKLM\\SYSTEM\\Setting /v Which", &status);
  EXPECT_NE(out.find("saved"), std::string::npos) << out;
  // The old live file was moved to the place named in the request.
  EXPECT_EQ(access((backup + "/System.old").c_str(), F_OK), 0);
  // The new file became the live hive, so it is gone from its old place.
  EXPECT_EQ(access((backup + "/System").c_str(), F_OK), -1);
  // The new live hive and the kept old one are as private as the hive they stand for.
  for (const std::string& file : {root_ + "/system32/config/SYSTEM", backup + "/System.old"}) {
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(Registry, BootKeepsTheLiveHiveWhenTheNewFileIsDamaged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root's capabilities";
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Setting");
  SetString(key, u"Which", u"live");
  HKEY system = Open(HKEY_LOCAL_MACHINE, u"SYSTEM", KEY_READ);
  // The file that is to become the live SYSTEM hive.
  const std::string next = root_ + "/next";
  {
    Privilege backupPrivilege(SE_BACKUP_NAME);
    ASSERT_EQ(RegSaveKeyW(system, ToUtf16(next).c_str(), nullptr), ERROR_SUCCESS);
  }
  {
    Privilege restore(SE_RESTORE_NAME);
    ASSERT_EQ(RegReplaceKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM", ToUtf16(next).c_str(), ToUtf16(root_ + "/old").c_str()),
              ERROR_SUCCESS);
  }
  // Damaged after the request.
  {
    // Opening with in | out keeps the file's length and overwrites only its first bytes, so the
    // file is damaged at its start but not emptied.
    std::fstream f(next, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f << "not a hive at all";
  }
  int status = 0;
  const std::string out = Plat("boot", &status);
  // Status 2: boot ran but kept the live hive.
  EXPECT_EQ(status, 2);  // the platform starts without the replacement
  EXPECT_NE(out.find("not replaced"), std::string::npos) << out;
  EXPECT_NE(Plat("reg query HKLM\\SYSTEM\\Setting /v Which", &status).find("live"), std::string::npos);
  // The live file was not moved, since nothing was replaced.
  EXPECT_EQ(access((root_ + "/old").c_str(), F_OK), -1);
  // The request is gone: a second boot has nothing to do.
  EXPECT_EQ(Plat("boot", &status), "");
  EXPECT_EQ(status, 0);
}

// The cases run in order and depend on each other: the first add creates Count, which later cases
// overwrite, query and delete. An empty expected output matches anything, because find("") returns
// 0.
TEST_F(Registry, PlatRegCommands) {
  struct Case {
    std::string args;
    int status;
    std::string output;  // expected somewhere in the output
  } cases[] = {
      {"reg add HKLM\\SOFTWARE\\Tool /v Count /t REG_DWORD /d 0x2A", 0, "completed successfully"},
      {"reg add HKLM\\SOFTWARE\\Tool /v Count /t REG_DWORD /d 7", 1, "use /f"},
      {"reg add HKLM\\SOFTWARE\\Tool /v Count /t REG_DWORD /d 99999999999 /f", 1, "Invalid type or data"},
      {"reg add HKLM\\SOFTWARE\\Tool /v List /t REG_MULTI_SZ /d a\\0b", 0, ""},
      {"reg add HKLM\\SOFTWARE\\Tool /ve /d Default", 0, ""},
      {"reg add HKLM\\SOFTWARE\\Tool /v Bin /t REG_BINARY /d 0aFF", 0, ""},
      {"reg add HKLM\\SOFTWARE\\Tool /v Bin /t REG_BINARY /d 0xZ /f", 1, "Invalid"},
      {"reg query HKLM\\SOFTWARE\\Tool /v count", 0, "    Count    REG_DWORD    0x2a"},
      {"reg query HKLM\\SOFTWARE\\Tool", 0, "    List    REG_MULTI_SZ    a\\0b"},
      {"reg query HKLM\\SOFTWARE\\Tool /ve", 0, "    (Default)    REG_SZ    Default"},
      {"reg query HKLM\\SOFTWARE\\Tool /v Bin", 0, "REG_BINARY    0AFF"},
      {"reg query HKLM\\SOFTWARE\\Nothing", 1, "unable to find"},
      {"reg query HKXX\\SOFTWARE", 1, "Invalid key name"},
      {"reg delete HKLM\\SOFTWARE\\Tool /v Count /f", 0, ""},
      {"reg query HKLM\\SOFTWARE\\Tool /v Count", 1, "unable to find"},
      {"reg delete HKLM\\SOFTWARE\\Tool /f", 0, ""},
      {"reg query HKEY_LOCAL_MACHINE\\SOFTWARE\\Tool", 1, "unable to find"},
      {"reg frobnicate", 1, "usage"},
  };
  for (const auto& c : cases) {
    int status = -1;
    const std::string out = Plat(c.args, &status);
    EXPECT_EQ(status, c.status) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.output), std::string::npos) << c.args << "\n" << out;
  }
}

}  // namespace
