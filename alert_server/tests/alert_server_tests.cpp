// The alert server's methods, called in process on an EventNotify object over a fresh platform
// root: profiles, SMTP settings, event selections and SendMail against the real SMTP peer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "alert_server/event_notify_object.h"
#include "alert_server/events_file.h"
#include "alert_server/log_event.h"
#include "alert_server/mail_job.h"
#include "alert_server/server.h"
#include "alert_server/settings_key.h"
#include "alert_server/settings_paths.h"
#include "platform/com/safearray.h"
#include "platform/core/module.h"
#include "platform/core/tests/small_disk.h"
#include "platform/core/text.h"
#include "platform/eventlog/eventlog.h"
#include "platform/mail/outbox.h"
#include "platform/registry/registry.h"
#include "test_support/smtp_peer.h"

namespace {

namespace fs = std::filesystem;
using smtp_test::SmtpPeer;

// The product identifier every fixture test works under. It is passed as the BSTR argument and
// also used to build the expected key paths with ProductPath, ProfilePath and SmtpPath, so both
// sides name the same key.
constexpr const char16_t* kProduct = u"{11111111-2222-3333-4444-555555555555}";

// Owns one BSTR for the length of a scope and frees it on exit. The length is passed explicitly,
// so an empty view gives a zero-length BSTR rather than a null one, and every character of the
// text is kept.
struct Bstr {
  explicit Bstr(std::u16string_view text) : b(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~Bstr() { SysFreeString(b); }
  BSTR b;
};

// Builds a zeroed profile record with a name and as many addresses and active flags as are given,
// in order; entries not given stay zero. Nothing checks the vectors against the record's arrays,
// so they must not be longer. Since the record starts zeroed and SetField writes only the text and
// one terminator, two records built the same way compare equal with memcmp.
tagProfile MakeProfile(std::u16string_view name, std::vector<std::u16string> addresses, std::vector<LONG> active) {
  tagProfile p{};
  SetField(p.szProfName, name);
  for (std::size_t i = 0; i < addresses.size(); ++i) SetField(p.arrDstEmail[i], addresses[i]);
  for (std::size_t i = 0; i < active.size(); ++i) p.bIsActive[i] = active[i];
  return p;
}

// Declared here so that the full-disk and registration tests can call it before its definition
// near the end of the namespace.
int RunPostwarden(const std::string& argument);

class AlertServer : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX and creates the directory. PLAT_ROOT is set before the object is
  // created, so everything the server stores lands under this test's own directory and no test
  // sees another's settings.
  void SetUp() override {
    char tmpl[] = "/tmp/alert-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("PLAT_ROOT", root_.c_str(), 1);
    notify_ = new EventNotify;
  }
  void TearDown() override {
    // The object is given up through Release, not delete, and before its root directory is
    // removed.
    notify_->Release();
    fs::remove_all(root_);
    unsetenv("PLAT_ROOT");
  }

  // A product whose events file holds `events` (each "<Event No=..>...</Event>").
  void MakeProduct(const std::string& events, const std::u16string& id = kProduct) {
    // The file holds one ProductID element with the ID attribute and the events as its children.
    // Passing another id makes a file that belongs to another product.
    const std::string file = root_ + "/events.xml";
    std::ofstream(file) << "<ProductID ID=\"" << ToUtf8(id) << "\">" << events << "</ProductID>";
    SetProductFile(file);
  }
  // Points the product's "xml Path" value at `file`, then creates the Profiles key below the
  // product, so the profile methods find their parent key.
  void SetProductFile(const std::string& file) {
    std::u16string path;
    ProductPath(kProduct, &path);
    SettingsKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path), ERROR_SUCCESS);
    const std::u16string wide = ToUtf16(file);
    key.WriteString(u"xml Path", wide.c_str(), StoredBytes(wide));
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path + u"\\Profiles"), ERROR_SUCCESS);
  }
  std::u16string StoredSelection(std::u16string_view profile) {
    std::u16string path, text = u"<none>";
    ProfilePath(kProduct, profile, &path);
    SettingsKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, path) == ERROR_SUCCESS) key.ReadWholeString(u"Event codes", &text);
    return text;
  }
  // GetEventsList's flags, as a string of 0 and 1.
  std::string Flags(std::u16string_view profile, std::vector<std::u16string>* names = nullptr) {
    Bstr product(kProduct), name(profile);
    VARIANT list, flags;
    VariantInit(&list);
    VariantInit(&flags);
    // GetEventsList fills two parallel arrays, one element per event of the file: the event names
    // in `list` and the selection flags in `flags`.
    EXPECT_EQ(notify_->GetEventsList(product.b, name.b, &list, &flags), S_OK);
    std::string out;
    // A flags output that is not an array of VARIANTs gives "no array". That text differs from any
    // expected flag string, so an output left unfilled fails the comparison.
    if (flags.vt != (VT_ARRAY | VT_VARIANT)) return "no array";
    // Indices run from 0 to the element count less one, which reads both arrays as having a lower
    // bound of 0.
    for (LONG i = 0; i < static_cast<LONG>(flags.parray->rgsabound[0].cElements); ++i) {
      VARIANT flag, text;
      SafeArrayGetElement(flags.parray, &i, &flag);
      SafeArrayGetElement(list.parray, &i, &text);
      // A VT_I2 flag of 0 or 1 becomes '0' or '1'. Any other type shows as '?', so a wrong type
      // fails the comparison visibly instead of being read as a number.
      out += flag.vt == VT_I2 ? static_cast<char>('0' + flag.iVal) : '?';
      if (names) names->emplace_back(text.bstrVal, SysStringLen(text.bstrVal));
      // SafeArrayGetElement hands out copies; clearing them frees the copied BSTR of each name.
      VariantClear(&flag);
      VariantClear(&text);
    }
    VariantClear(&list);
    VariantClear(&flags);
    return out;
  }
  // Stores a selection from an array of `elements` whose first index is `lower`.
  HRESULT Select(std::u16string_view profile, std::vector<VARIANT> elements, LONG lower = 0) {
    // The bound sets both the element count and the first index, so the same elements can be tried
    // with any lower bound.
    SAFEARRAYBOUND bound{static_cast<ULONG>(elements.size()), lower};
    UniqueSafeArray array(SafeArrayCreate(VT_VARIANT, 1, &bound));
    for (std::size_t i = 0; i < elements.size(); ++i) {
      LONG index = static_cast<LONG>(static_cast<std::int64_t>(lower) + static_cast<std::int64_t>(i));
      SafeArrayPutElement(array.get(), &index, &elements[i]);
    }
    // The VARIANT only borrows the array. UniqueSafeArray still owns it and destroys it when
    // Select returns, so whatever SetEvntProfValues keeps, it has to copy.
    VARIANT v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = array.get();
    Bstr product(kProduct), name(profile);
    return notify_->SetEvntProfValues(product.b, name.b, &v);
  }
  // Builds a VT_I2 VARIANT, the type GetEventsList hands out as flags. An element of another type,
  // such as VT_BOOL, selects nothing, as EventSelections shows.
  static VARIANT I2(SHORT value) {
    VARIANT v;
    v.vt = VT_I2;
    v.iVal = value;
    return v;
  }

  std::string root_;
  EventNotify* notify_ = nullptr;
};

// The mode comes from the last argument only, and only when it is exactly a registration option.
// Case does not matter and either '/' or '-' may lead, but an extra argument or a trailing space
// keeps the server serving. "-Embedding" and a bare command line serve too, while "//Service"
// still registers.
TEST(CommandLine, OnlyAnExactLastOptionRegisters) {
  struct Case {
    const char16_t* line;
    ServerMode mode;
  } cases[] = {
      {u"/opt/pw/Postwarden /Service", ServerMode::kRegister},
      {u"/opt/pw/Postwarden -sErViCe", ServerMode::kRegister},
      {u"/opt/pw/Postwarden /UnregService", ServerMode::kUnregister},
      {u"/opt/pw/Postwarden -unregservice", ServerMode::kUnregister},
      {u"/opt/pw/Postwarden /Service extra", ServerMode::kServe},
      {u"/opt/pw/Postwarden /Service ", ServerMode::kServe},
      {u"/opt/pw/Postwarden -Embedding", ServerMode::kServe},
      {u"/opt/my-dir/Postwarden", ServerMode::kServe},
      {u"/opt/pw/Postwarden", ServerMode::kServe},
      {u"/opt/pw/Postwarden //Service", ServerMode::kRegister},
  };
  // The command line is printed with each failure, so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(ScanCommandLine(c.line), c.mode) << ToUtf8(c.line);
}

// IsSelected looks for a whole entry after a ';': ";10" does not select "1", and "101" without a
// leading ';' is no entry at all. Numbers are compared as text, so ";0012" does not select "12".
// An empty number is selected only where an entry is empty, as in ";;5".
TEST(Selection, WholeEntriesAndNumbers) {
  struct Case {
    const char16_t* selection;
    const char16_t* no;
    bool selected;
  } cases[] = {
      {u";101;205", u"101", true}, {u";101;205", u"205", true}, {u";101;205", u"10", false},
      {u";10", u"1", false},       {u" ", u"", false},          {u";;5", u"", true},
      {u"", u"1", false},          {u"101", u"101", false},     {u";0012", u"12", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsSelected(c.selection, c.no), c.selected) << ToUtf8(c.selection) << " / " << ToUtf8(c.no);
  // ParseEventNumber skips leading spaces and takes a sign, then stops at the first non-digit, so
  // "12abc" gives 12. No digits at all gives 0 and still fits. Only a value outside LONG, from
  // 2147483648 up, does not fit.
  struct Number {
    const char16_t* text;
    bool fits;
    LONG value;
  } numbers[] = {{u"0012", true, 12},
                 {u"12abc", true, 12},
                 {u"  -7", true, -7},
                 {u"abc", true, 0},
                 {u"2147483647", true, 2147483647},
                 {u"-2147483648", true, -2147483647 - 1},
                 {u"2147483648", false, 0},
                 {u"99999999999999999999", false, 0}};
  for (const auto& n : numbers) {
    // 99 is a marker. The value is checked only when the number fits, so a case that does not fit
    // makes no claim about what was written.
    LONG value = 99;
    EXPECT_EQ(ParseEventNumber(n.text, &value), n.fits) << ToUtf8(n.text);
    if (n.fits) {
      EXPECT_EQ(value, n.value) << ToUtf8(n.text);
    }
  }
}

// Positions follow the tree's order of profile keys, not the order of creation: "Night" is written
// first, yet "Day" is at position 0. Before the first SetProfile there is no Profiles key at all,
// hence kResultNoKey there rather than kResultNoMoreProfiles.
TEST_F(AlertServer, ProfilesByNameAndPosition) {
  Bstr product(kProduct);
  tagProfile p = MakeProfile(u"Night", {u"a@x", u"b@x", u"c@x", u"d@x", u"e@x"}, {1, 0, 1, 0, 1});
  tagProfile found{};
  EXPECT_EQ(notify_->GetProfileByPos(product.b, 0, &found), kResultNoKey);
  ASSERT_EQ(notify_->SetProfile(product.b, &p), S_OK);
  tagProfile day = MakeProfile(u"Day", {u"x@y"}, {1});
  ASSERT_EQ(notify_->SetProfile(product.b, &day), S_OK);

  // Only the name is set. GetProfileByName finds the profile by that name and fills the rest, and
  // the whole record must equal the stored one byte for byte.
  tagProfile back{};
  SetField(back.szProfName, u"Night");
  ASSERT_EQ(notify_->GetProfileByName(product.b, &back), S_OK);
  EXPECT_EQ(std::memcmp(&back, &p, sizeof p), 0);

  ASSERT_EQ(notify_->GetProfileByPos(product.b, 0, &found), S_OK);
  EXPECT_EQ(FieldText(found.szProfName), u"Day");
  ASSERT_EQ(notify_->GetProfileByPos(product.b, 1, &found), S_OK);
  EXPECT_EQ(FieldText(found.szProfName), u"Night");
  EXPECT_EQ(FieldText(found.arrDstEmail[4]), u"e@x");
  EXPECT_EQ(notify_->GetProfileByPos(product.b, 2, &found), kResultNoMoreProfiles);

  // A missing value leaves the caller's field; a missing profile leaves the whole record.
  std::u16string path;
  ProfilePath(kProduct, u"Night", &path);
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"x"), ERROR_FILE_NOT_FOUND);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  // DstEmail4 holds the fourth address, index 3 of arrDstEmail. Removing it makes the read leave
  // "kept@x" in place, while the first address is still overwritten with "a@x".
  RegDeleteValueW(key, u"DstEmail4");
  RegCloseKey(key);
  tagProfile partial = MakeProfile(u"Night", {u"", u"", u"", u"kept@x"}, {});
  ASSERT_EQ(notify_->GetProfileByName(product.b, &partial), S_OK);
  EXPECT_EQ(FieldText(partial.arrDstEmail[3]), u"kept@x");
  EXPECT_EQ(FieldText(partial.arrDstEmail[0]), u"a@x");
  // 7 is an unusual flag value; it would show if any field of the record were touched by the
  // failed lookup.
  tagProfile missing = MakeProfile(u"Nobody", {u"untouched"}, {7});
  const tagProfile before = missing;
  EXPECT_EQ(notify_->GetProfileByName(product.b, &missing), kResultNoKey);
  EXPECT_EQ(std::memcmp(&before, &missing, sizeof missing), 0);
}

// Three states are checked. Without a Profiles key the answer is kResultNoKey; with the key but no
// active name it is E_FAIL. Naming a profile that does not exist answers kResultNoKey and stores
// nothing.
TEST_F(AlertServer, ActiveProfile) {
  Bstr product(kProduct), night(u"Night"), nobody(u"Nobody"), empty(u"");
  BSTR name = nullptr;
  EXPECT_EQ(notify_->GetActiveProfile(product.b, &name), kResultNoKey);
  tagProfile p = MakeProfile(u"Night", {u"a@x"}, {1});
  notify_->SetProfile(product.b, &p);
  EXPECT_EQ(notify_->GetActiveProfile(product.b, &name), E_FAIL);
  EXPECT_EQ(notify_->SetActiveProfile(product.b, nobody.b), kResultNoKey);
  ASSERT_EQ(notify_->SetActiveProfile(product.b, night.b), S_OK);
  ASSERT_EQ(notify_->GetActiveProfile(product.b, &name), S_OK);
  EXPECT_EQ(std::u16string(name, SysStringLen(name)), u"Night");
  // The returned BSTR belongs to the caller, who must free it.
  SysFreeString(name);

  // Removing the active profile: the stale name is cleared by the next read.
  ASSERT_EQ(notify_->RemoveProfile(product.b, night.b), S_OK);
  // The first read after the removal finds the name pointing at nothing. It answers E_FAIL and
  // stores an empty name, which the direct read of "Active Profile" below confirms.
  EXPECT_EQ(notify_->GetActiveProfile(product.b, &name), E_FAIL);
  std::u16string profiles, stored = u"<none>";
  ProfilePath(kProduct, u"", &profiles);
  SettingsKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, profiles), ERROR_SUCCESS);
  key.ReadWholeString(u"Active Profile", &stored);
  EXPECT_EQ(stored, u"");
  EXPECT_EQ(notify_->GetActiveProfile(product.b, &name), E_FAIL);

  // An empty name records that no profile is active; removing it removes nothing.
  EXPECT_EQ(notify_->SetActiveProfile(product.b, empty.b), S_OK);
  EXPECT_EQ(notify_->GetActiveProfile(product.b, &name), E_FAIL);
  // An empty name gives the Profiles key's own path. RemoveProfile still answers S_OK for it, and
  // the Profiles key must still open afterwards.
  EXPECT_EQ(notify_->RemoveProfile(product.b, empty.b), S_OK);
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, profiles), ERROR_SUCCESS);
}

TEST_F(AlertServer, LongNamesAreCutOrRefusedNeverOverrun) {
  Bstr product(kProduct);
  const std::u16string name99(99, u'n');
  // A field holds 99 characters plus its terminator, so a 99-character name and address are stored
  // and read back whole, with the terminator at index 99.
  tagProfile p = MakeProfile(name99, {std::u16string(99, u'a')}, {1});
  ASSERT_EQ(notify_->SetProfile(product.b, &p), S_OK);
  tagProfile found{};
  ASSERT_EQ(notify_->GetProfileByPos(product.b, 0, &found), S_OK);
  EXPECT_EQ(FieldText(found.szProfName), name99);
  EXPECT_EQ(found.szProfName[99], 0);

  // An address stored longer than a field comes back cut to 99 characters.
  std::u16string path;
  ProfilePath(kProduct, name99, &path);
  SettingsKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, path), ERROR_SUCCESS);
  // 150 characters written straight into the tree exceed the field. The read keeps the first 99
  // instead of writing past the field.
  const std::u16string longAddress(150, u'z');
  key.WriteString(u"DstEmail1", longAddress.c_str(), StoredBytes(longAddress));
  ASSERT_EQ(notify_->GetProfileByName(product.b, &found), S_OK);
  EXPECT_EQ(FieldText(found.arrDstEmail[0]), longAddress.substr(0, 99));

  // A product identifier that makes a path over 259 characters is refused, nothing written.
  Bstr longProduct(std::u16string(250, u'p'));
  // Writing and reading both check the path length before touching the tree. 250 characters plus
  // the root and "Products\" pass 259, so each call is refused with E_INVALIDARG.
  EXPECT_EQ(notify_->SetProfile(longProduct.b, &p), E_INVALIDARG);
  EXPECT_EQ(notify_->GetProfileByName(longProduct.b, &p), E_INVALIDARG);
}

// Names and addresses are cut to what a record can give back (99 characters) on write as on
// read, and a name that would become two keys, or could not be read back whole, is refused.
TEST_F(AlertServer, NamesTheTreeCannotHoldAreCutOrRefused) {
  Bstr product(kProduct);
  const std::u16string full(100, u'n'), cut(99, u'n');
  tagProfile p = MakeProfile(u"", {}, {1});
  for (auto& c : p.szProfName) c = u'n';  // all 100 elements, no terminator
  for (auto& c : p.arrDstEmail[0]) c = u'a';
  // SetProfile stores what FieldText gives, 99 characters. The name written is therefore the name
  // that can be read back and listed.
  ASSERT_EQ(notify_->SetProfile(product.b, &p), S_OK);
  // "zLater" sorts after the run of 'n'. Listing it at position 1 shows that the long name does
  // not stop the enumeration.
  tagProfile later = MakeProfile(u"zLater", {u"z@x"}, {1});
  ASSERT_EQ(notify_->SetProfile(product.b, &later), S_OK);
  // Every profile can be listed, the one after the long one too.
  tagProfile found{};
  ASSERT_EQ(notify_->GetProfileByPos(product.b, 0, &found), S_OK);
  EXPECT_EQ(FieldText(found.szProfName), cut);
  EXPECT_EQ(FieldText(found.arrDstEmail[0]), std::u16string(99, u'a'));
  ASSERT_EQ(notify_->GetProfileByPos(product.b, 1, &found), S_OK);
  EXPECT_EQ(FieldText(found.szProfName), u"zLater");
  EXPECT_EQ(notify_->GetProfileByPos(product.b, 2, &found), kResultNoMoreProfiles);

  // Longer active-profile names are refused, nothing stored.
  Bstr activeCut(cut), activeFull(full), later16(u"zLater");
  // A valid active name is set first, so it can be seen that the refused 100-character name
  // changed nothing.
  ASSERT_EQ(notify_->SetActiveProfile(product.b, later16.b), S_OK);
  EXPECT_EQ(notify_->SetActiveProfile(product.b, activeFull.b), E_INVALIDARG);
  BSTR name = nullptr;
  ASSERT_EQ(notify_->GetActiveProfile(product.b, &name), S_OK);
  EXPECT_EQ(std::u16string(name, SysStringLen(name)), u"zLater");
  SysFreeString(name);
  // 99 characters, the most a record can return, are accepted as the active name.
  EXPECT_EQ(notify_->SetActiveProfile(product.b, activeCut.b), S_OK);

  // A backslash would name a key below another profile: refused by every method with a name.
  const std::u16string nested = u"A\\B";
  // "A" is stored first, so "A\B" would name a key below that profile.
  tagProfile a = MakeProfile(u"A", {u"a@x"}, {1}), ab = MakeProfile(nested, {u"b@x"}, {1});
  ASSERT_EQ(notify_->SetProfile(product.b, &a), S_OK);
  Bstr nestedName(nested);
  VARIANT list, flags;
  VariantInit(&list);
  VariantInit(&flags);
  // Each call is made while the array is initialised, in the order listed, and the results are
  // checked together below.
  const struct {
    const char* method;
    HRESULT result;
  } calls[] = {
      {"SetProfile", notify_->SetProfile(product.b, &ab)},
      {"GetProfileByName", notify_->GetProfileByName(product.b, &ab)},
      {"RemoveProfile", notify_->RemoveProfile(product.b, nestedName.b)},
      {"SetActiveProfile", notify_->SetActiveProfile(product.b, nestedName.b)},
      {"GetEventsList", notify_->GetEventsList(product.b, nestedName.b, &list, &flags)},
      {"SetEvntProfValues", notify_->SetEvntProfValues(product.b, nestedName.b, &flags)},
  };
  for (const auto& c : calls) EXPECT_EQ(c.result, E_INVALIDARG) << c.method;
  Bstr aName(u"A");
  // No refused call created a key below "A", so "A" is removed whole and can no longer be found.
  EXPECT_EQ(notify_->RemoveProfile(product.b, aName.b), S_OK);
  tagProfile gone = MakeProfile(u"A", {}, {});
  EXPECT_EQ(notify_->GetProfileByName(product.b, &gone), kResultNoKey);
}

// Writes that fail are reported, not answered with "done"; once there is space again every
// method works.
TEST_F(AlertServer, WritesOnAFullDiskFailAndSucceedOnceThereIsSpace) {
  // A small file system of 2 << 20 bytes (2 MiB) is mounted for this test; the test is skipped
  // where none can be mounted.
  test_disk::SmallDisk disk(root_ + "/small", 2 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no small file system for a full disk: " << disk.why();
  // PLAT_ROOT moves to the small disk, so both the settings tree and the server child process
  // write there. It is put back at the end of the test.
  setenv("PLAT_ROOT", disk.path().c_str(), 1);
  MakeProduct(R"(<E No="1"><N>One</N><D>d1</D></E>)");
  Bstr product(kProduct), ops(u"Ops"), night(u"Night");
  tagProfile opsProfile = MakeProfile(u"Ops", {u"a@x"}, {1});
  ASSERT_EQ(notify_->SetProfile(product.b, &opsProfile), S_OK);
  tagSMTPSetting smtp{};
  smtp.nPort = 25;
  smtp.bIsServAthn = 1;
  SetField(smtp.szServer, u"mail.example.com");
  SetField(smtp.szUserName, u"robot");
  SetField(smtp.szPass, u"secret");
  // The disk is filled only after the product, the Ops profile and their keys exist, so only the
  // writes below meet a full disk.
  ASSERT_TRUE(disk.Fill());
  tagProfile nightProfile = MakeProfile(u"Night", {u"n@x"}, {1});
  // FAILED is checked rather than one code, because the error depends on which write meets the
  // full disk.
  EXPECT_TRUE(FAILED(notify_->SetProfile(product.b, &nightProfile)));
  EXPECT_TRUE(FAILED(notify_->SetSMTP(product.b, &smtp)));
  EXPECT_TRUE(FAILED(notify_->SetActiveProfile(product.b, ops.b)));
  EXPECT_TRUE(FAILED(Select(u"Ops", {I2(1)})));
  // Postwarden /Service registers nothing on a full disk, and says so with its exit code.
  EXPECT_NE(RunPostwarden("/Service"), 0);

  disk.Free();
  // Once space is freed, each of the same calls succeeds. This shows that a failed write left
  // nothing behind that blocks a later one.
  EXPECT_EQ(notify_->SetProfile(product.b, &nightProfile), S_OK);
  EXPECT_EQ(notify_->SetSMTP(product.b, &smtp), S_OK);
  EXPECT_EQ(notify_->SetActiveProfile(product.b, night.b), S_OK);
  EXPECT_EQ(Select(u"Ops", {I2(1)}), S_OK);
  // Selecting only the first event, number 1, stores ";1".
  EXPECT_EQ(StoredSelection(u"Ops"), u";1");
  EXPECT_EQ(RunPostwarden("/Service"), 0);
  setenv("PLAT_ROOT", root_.c_str(), 1);
}

TEST_F(AlertServer, SmtpSettingsKeepThePasswordProtected) {
  Bstr product(kProduct);
  // Setting with authentication on and reading back must give the same record byte for byte,
  // including the password's non-ASCII character. The tree's "Pass" value must hold no trace of
  // the clear text.
  tagSMTPSetting in{};
  in.nPort = 2525;
  SetField(in.szServer, u"mail.example");
  SetField(in.szTeskaccID, u"alerts@example");
  SetField(in.szUserName, u"robot");
  SetField(in.szPass, u"s3cret \u00e4");
  in.bIsServAthn = 1;
  tagSMTPSetting out{};
  // Before anything is set, the product's SMTP key does not exist.
  EXPECT_EQ(notify_->GetSMTP(product.b, &out), kResultNoKey);
  ASSERT_EQ(notify_->SetSMTP(product.b, &in), S_OK);
  ASSERT_EQ(notify_->GetSMTP(product.b, &out), S_OK);
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);

  std::u16string path, stored;
  SmtpPath(kProduct, &path);
  SettingsKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, path), ERROR_SUCCESS);
  ASSERT_EQ(key.ReadWholeString(u"Pass", &stored), ERROR_SUCCESS);
  EXPECT_EQ(stored.find(u"s3cret"), std::u16string::npos);

  // Authentication off: user and password are neither returned nor forgotten.
  tagSMTPSetting off = in;
  // With authentication off, SetSMTP writes neither "User" nor "Pass", so the stored ones remain.
  // GetSMTP stops after "IsAuth", so the zeroed fields of `read` stay empty.
  off.bIsServAthn = 0;
  ASSERT_EQ(notify_->SetSMTP(product.b, &off), S_OK);
  tagSMTPSetting read{};
  ASSERT_EQ(notify_->GetSMTP(product.b, &read), S_OK);
  EXPECT_EQ(read.bIsServAthn, 0);
  EXPECT_EQ(FieldText(read.szPass), u"");
  EXPECT_EQ(FieldText(read.szUserName), u"");
  // The authenticated settings are stored again, so the next steps start from a stored password.
  ASSERT_EQ(notify_->SetSMTP(product.b, &in), S_OK);

  // An empty password is stored protected too, and comes back empty.
  tagSMTPSetting noPassword = in;
  SetField(noPassword.szPass, u"");
  ASSERT_EQ(notify_->SetSMTP(product.b, &noPassword), S_OK);
  tagSMTPSetting readEmpty{};
  // "before" shows whether the field was overwritten: reading and opening an empty password clears
  // it.
  SetField(readEmpty.szPass, u"before");
  ASSERT_EQ(notify_->GetSMTP(product.b, &readEmpty), S_OK);
  EXPECT_EQ(FieldText(readEmpty.szPass), u"");

  // A stored password that cannot be opened comes back empty.
  const std::u16string garbage = u"AAAAAAAA";
  key.WriteString(u"Pass", garbage.c_str(), StoredBytes(garbage));
  tagSMTPSetting damaged{};
  SetField(damaged.szPass, u"before");
  ASSERT_EQ(notify_->GetSMTP(product.b, &damaged), S_OK);
  EXPECT_EQ(FieldText(damaged.szPass), u"");
}

TEST_F(AlertServer, EventSelections) {
  // The file holds four events, one of them with an empty number. An unknown profile still lists
  // every event, all unselected.
  MakeProduct(R"(<E No="1"><N>One</N><D>d1</D></E><E No="10"><N>Ten</N><D>d10</D></E>
                 <E No="101"><N>Hundred one</N><D>d101</D></E><E No=""><N>Empty</N><D>d</D></E>)");
  Bstr product(kProduct);
  tagProfile p = MakeProfile(u"Ops", {u"a@x"}, {1});
  notify_->SetProfile(product.b, &p);

  std::vector<std::u16string> names;
  EXPECT_EQ(Flags(u"Nobody", &names), "0000");
  EXPECT_EQ(names, (std::vector<std::u16string>{u"One", u"Ten", u"Hundred one", u"Empty"}));
  EXPECT_EQ(Flags(u"Ops"), "0000");

  // Flags 0, 1, 1, 0 select events 10 and 101. The stored selection lists each selected number
  // after a ';', giving ";10;101".
  ASSERT_EQ(Select(u"Ops", {I2(0), I2(1), I2(1), I2(0)}), S_OK);
  EXPECT_EQ(StoredSelection(u"Ops"), u";10;101");
  EXPECT_EQ(Flags(u"Ops"), "0110");  // event 1 is not selected by ";10"

  VARIANT boolean;
  boolean.vt = VT_BOOL;
  boolean.boolVal = VARIANT_TRUE;
  // A VT_BOOL flag does not count as selected, so no event is selected. An empty selection is
  // stored as a single space.
  ASSERT_EQ(Select(u"Ops", {boolean, I2(0), I2(0), I2(0)}), S_OK);
  EXPECT_EQ(StoredSelection(u"Ops"), u" ");
  EXPECT_EQ(Flags(u"Ops"), "0000");

  // Three flags for four events are refused, and the stored selection stays as it was.
  EXPECT_EQ(Select(u"Ops", {I2(1), I2(1), I2(1)}), E_INVALIDARG);
  EXPECT_EQ(StoredSelection(u"Ops"), u" ");
  EXPECT_EQ(Select(u"Nobody", {I2(1), I2(1), I2(1), I2(1)}), kResultNoKey);
  VARIANT notArray = I2(1);
  Bstr ops(u"Ops");
  // A flag argument that is not an array is refused.
  EXPECT_EQ(notify_->SetEvntProfValues(product.b, ops.b, &notArray), E_INVALIDARG);
}

// A selection is read from the array's own bounds: element `lower + i` is event i.
TEST_F(AlertServer, EventSelectionsFromArraysOfAnyLowerBound) {
  // In file order 1, 10, 101, 7, the flags 0, 1, 1, 0 select 10 and 101 whatever the lower bound.
  MakeProduct(R"(<E No="1"><N>One</N><D>d1</D></E><E No="10"><N>Ten</N><D>d10</D></E>
                 <E No="101"><N>Hundred one</N><D>d101</D></E><E No="7"><N>Seven</N><D>d</D></E>)");
  Bstr product(kProduct);
  tagProfile p = MakeProfile(u"Ops", {u"a@x"}, {1});
  notify_->SetProfile(product.b, &p);
  constexpr LONG kMax = std::numeric_limits<LONG>::max();
  struct Case {
    const char* name;
    LONG lower;
    HRESULT result;
    const char16_t* stored;
  } cases[] = {
      {"lower bound 1", 1, S_OK, u";10;101"},
      {"negative lower bound", -5, S_OK, u";10;101"},
      {"lowest lower bound", std::numeric_limits<LONG>::min(), S_OK, u";10;101"},
      {"upper bound the largest index", kMax - 3, S_OK, u";10;101"},
      {"upper bound beyond the 32-bit range", kMax - 1, E_INVALIDARG, u";1"},
  };
  // Each case first stores ";1" through a zero-based array, so a refused call can be seen to have
  // left it. With a lower bound of kMax - 3, the four indices end at exactly kMax; kMax - 1 would
  // need indices up to kMax + 2, which a LONG cannot hold.
  for (const auto& c : cases) {
    ASSERT_EQ(Select(u"Ops", {I2(1), I2(0), I2(0), I2(0)}), S_OK);
    EXPECT_EQ(Select(u"Ops", {I2(0), I2(1), I2(1), I2(0)}, c.lower), c.result) << c.name;
    EXPECT_EQ(StoredSelection(u"Ops"), c.stored) << c.name;
  }
}

TEST_F(AlertServer, EventsFilesOfOtherProductsAndBrokenFiles) {
  Bstr product(kProduct), ops(u"Ops");
  VARIANT list, flags;
  VariantInit(&list);
  VariantInit(&flags);
  EXPECT_EQ(notify_->GetEventsList(product.b, ops.b, &list, &flags), kResultNoKey);  // no product

  // This ID differs from kProduct only in its last character, so the file belongs to another
  // product.
  MakeProduct(R"(<E No="1"><N>One</N></E>)", u"{11111111-2222-3333-4444-55555555555A}");
  // VT_I4 is a marker: a call that fills nothing leaves it as it is.
  list.vt = VT_I4;
  EXPECT_EQ(notify_->GetEventsList(product.b, ops.b, &list, &flags), S_OK);
  EXPECT_EQ(list.vt, VT_I4);  // another product's file: outputs untouched
  tagProfile p = MakeProfile(u"Ops", {u"a@x"}, {1});
  notify_->SetProfile(product.b, &p);
  EXPECT_EQ(Select(u"Ops", {I2(1)}), S_OK);
  EXPECT_EQ(StoredSelection(u"Ops"), u"<none>");

  // The path names a file that does not exist. GetEventsList answers kResultNoKey, while Select
  // answers E_POINTER.
  SetProductFile(root_ + "/missing.xml");
  EXPECT_EQ(notify_->GetEventsList(product.b, ops.b, &list, &flags), kResultNoKey);
  EXPECT_EQ(Select(u"Ops", {I2(1)}), E_POINTER);

  MakeProduct(R"(<E No="1"><N>One</N></E><!-- a comment is an event, and not an element -->)");
  EXPECT_EQ(notify_->GetEventsList(product.b, ops.b, &list, &flags), E_POINTER);
  // An empty ProductID lists no events. The flags string is empty, an empty array is accepted, and
  // the empty selection is stored as the single space.
  MakeProduct("");
  EXPECT_EQ(Flags(u"Ops"), "");
  EXPECT_EQ(Select(u"Ops", {}), S_OK);
  EXPECT_EQ(StoredSelection(u"Ops"), u" ");
}

TEST_F(AlertServer, BodyAndTimeLine) {
  tagAlertParam alert{};
  SetField(alert.szResName, u"Pool 7");
  // MailJob composes the body from the message text and the alert's resource name. The body is the
  // message, then a "Resource : " line and a "Server : " line, then the fixed tail checked here in
  // full.
  MailJob job(alert);
  const std::u16string body = job.ComposeBody(u"Disk failed");
  EXPECT_EQ(body.rfind(u"Disk failed\nResource : Pool 7\nServer : ", 0), 0u) << ToUtf8(body);
  const std::u16string tail =
      u"\nCheck event logs on the above mentioned server for more details\n\n\nThis is an automated mail from zelmaro "
      u"Quorvel tesk notification. \nDo not reply to this mail.\n";
  ASSERT_GE(body.size(), tail.size());
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
  const std::string line = ToUtf8(BodyTimeLine());
  ASSERT_EQ(line.size(), 25u) << line;  // "Wed Jan 05 09:03:07 2005\n"
  // Beyond the width, the line must start with a day name, have a space at index 3 and the colon
  // between hours and minutes at index 13.
  EXPECT_NE(std::string("SunMonTueWedThuFriSat").find(line.substr(0, 3)), std::string::npos);
  EXPECT_EQ(line[3], ' ');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line.back(), '\n');
}

// SendMail against the real SMTP peer: a product with the sample events file, a profile "Ops"
// that is active and selects event 101, and SMTP settings that name the peer.
class SendMailTest : public AlertServer {
 protected:
  void SetUp() override {
    // Each SendMail test starts with the sample events file and an "Ops" profile set active. Its
    // selection, ";101;202", is written straight into the tree, so events 101 and 202 send mail
    // and others do not. The second address is inactive.
    AlertServer::SetUp();
    SetProductFile(SAMPLE_EVENTS);
    profile_ =
        MakeProfile(u"Ops", {u"a@x.test", u"b@x.test", u"c@x.test", u"d@x.test", u"hidden@bcc.test"}, {1, 0, 1, 1, 1});
    Bstr product(kProduct), ops(u"Ops");
    notify_->SetProfile(product.b, &profile_);
    notify_->SetActiveProfile(product.b, ops.b);
    std::u16string path;
    ProfilePath(kProduct, u"Ops", &path);
    SettingsKey key;
    key.Open(HKEY_LOCAL_MACHINE, path);
    const std::u16string selection = u";101;202";
    key.WriteString(u"Event codes", selection.c_str(), StoredBytes(selection));
    // The source is registered before any failed send, because the log tests check that the
    // entry's text comes from the message file.
    RegisterSource();
  }
  // The event source with this test program as its message file (it has the server's messages).
  void RegisterSource() {
    HKEY source;
    const std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Tesk Mail Notification";
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &source, nullptr),
        ERROR_SUCCESS);
    WCHAR exe[1024];
    const DWORD n = GetModuleFileNameW(nullptr, exe, 1024);
    // The data size in bytes counts the terminator: n characters plus one, two bytes each.
    RegSetValueExW(source, u"EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(exe), (n + 1) * 2);
    RegCloseKey(source);
  }
  // The server is always the loopback address; port 1 is used where nothing should answer. SetSMTP
  // must succeed, because every send reads these settings.
  void UseServer(int port, bool auth, std::u16string_view password = u"pw") {
    tagSMTPSetting smtp{};
    smtp.nPort = port;
    SetField(smtp.szServer, u"127.0.0.1");
    SetField(smtp.szTeskaccID, u"alerts@x.test");
    SetField(smtp.szUserName, u"robot");
    SetField(smtp.szPass, password);
    smtp.bIsServAthn = auth ? 1 : 0;
    Bstr product(kProduct);
    ASSERT_EQ(notify_->SetSMTP(product.b, &smtp), S_OK);
  }
  // Builds an alert of event `code` for kProduct on resource "Pool A" and returns SendMail's
  // answer.
  HRESULT Send(LONG code) {
    tagAlertParam alert{};
    alert.nEventCode = code;
    SetField(alert.szProdID, kProduct);
    SetField(alert.szResName, u"Pool A");
    return notify_->SendMail(&alert);
  }
  std::vector<EventLogEntry> LogEntries() {
    std::vector<EventLogEntry> entries;
    EXPECT_EQ(ReadEventLogEntries(EventLogQuery{}, &entries), ERROR_SUCCESS);
    return entries;
  }
  static std::vector<MailOutboxEntry> Waiting() {
    std::vector<MailOutboxEntry> entries;
    EXPECT_EQ(MailOutboxList(&entries), ERROR_SUCCESS);
    return entries;
  }
  // Removes every mail waiting in the outbox, so a case starts with none.
  static void DropWaitingMail() {
    for (const auto& e : Waiting()) ASSERT_EQ(MailOutboxDrop(e.id), ERROR_SUCCESS);
  }
  // Stores RetryHours beside the SMTP values; -1 removes it (the default applies).
  void SetRetryHours(int hours) {
    std::u16string path;
    ASSERT_TRUE(SmtpPath(kProduct, &path));
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    const DWORD value = static_cast<DWORD>(hours);
    const LONG r = hours < 0 ? RegDeleteValueW(key, u"RetryHours")
                             : RegSetValueExW(key, u"RetryHours", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                              sizeof value);
    RegCloseKey(key);
    // Deleting a value that is already missing is accepted, so -1 can be applied twice in a row.
    ASSERT_TRUE(r == ERROR_SUCCESS || (hours < 0 && r == ERROR_FILE_NOT_FOUND)) << r;
  }

  tagProfile profile_{};
  SmtpPeer peer_;
};

TEST_F(SendMailTest, DeliversToTheActiveRecipients) {
  ASSERT_TRUE(peer_.Start({}));
  UseServer(peer_.port(), false);
  ASSERT_EQ(Send(101), S_OK);
  const auto messages = peer_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  EXPECT_EQ(m.Recipients(), (std::set<std::string>{"a@x.test", "c@x.test", "d@x.test", "hidden@bcc.test"}));
  EXPECT_FALSE(m.HasHeader("Bcc"));
  EXPECT_EQ(m.raw.find("hidden@bcc.test"), std::string::npos) << "the BCC address shows in the message:\n" << m.raw;
  EXPECT_EQ(m.subject, "A physical disk of a storage pool has failed and was taken out of service");
  auto lines = smtp_test::Lines(m.body);
  // Body lines may end in CR LF; the CR is removed before the lines are compared.
  for (auto& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  ASSERT_EQ(lines.size(), 10u) << m.body;
  EXPECT_EQ(lines[0], m.subject);
  EXPECT_EQ(lines[1], "Resource : Pool A");
  EXPECT_EQ(lines[2].rfind("Server : ", 0), 0u);
  // The time line without its newline is 24 characters.
  EXPECT_EQ(lines[3].size(), 24u) << lines[3];
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "Check event logs on the above mentioned server for more details");
  EXPECT_EQ(lines[8], "This is an automated mail from zelmaro Quorvel tesk notification. ");
  EXPECT_EQ(lines[9], "Do not reply to this mail.");
  // A successful send writes nothing to the event log.
  EXPECT_TRUE(LogEntries().empty());
}

TEST_F(SendMailTest, LogsOnWithTheStoredAccount) {
  // The peer accepts only the login robot:pw, and its session record must show both the AUTH
  // exchange and the user name.
  ASSERT_TRUE(peer_.Start({"--auth", "robot:pw"}));
  UseServer(peer_.port(), true);
  ASSERT_EQ(Send(202), S_OK);
  const auto messages = peer_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].session.find("auth"), std::string::npos);
  EXPECT_NE(messages[0].session.find("robot"), std::string::npos);
}

TEST_F(SendMailTest, AFailedSendingIsLoggedOnceAndReportedAsDone) {
  struct Case {
    const char* what;
    std::vector<std::string> peerOptions;  // empty: nothing listens
    std::string expected;                  // in the logged text
    std::u16string tlsPolicy;              // stored beside the SMTP values; empty: the default
  } cases[] = {
      {"refused logon", {"--refuse-auth"}, "535", u""},
      {"no server", {}, "onnect", u""},
      {"STARTTLS offered, then refused", {"--refuse-starttls", "--auth", "robot:wrong"}, "454", u""},
      {"TLS required, STARTTLS not offered", {"--auth", "robot:wrong"}, "does not offer STARTTLS", u"required"},
      {"stored TLS policy unknown", {"--auth", "robot:wrong"}, "TLS policy is not valid: strict", u"strict"},
  };
  // Each failure still returns S_OK to the caller and writes exactly one error entry (type 1) from
  // the registered source. The entry's text carries the cause, such as the 535 reply of a refused
  // login, but never the password "wrong".
  for (const auto& c : cases) {
    DropWaitingMail();  // mail waiting for these recipients would hold the next alert behind it
    SmtpPeer peer;
    int port = 1;  // nothing listens on port 1 here
    if (!c.peerOptions.empty()) {
      ASSERT_TRUE(peer.Start(c.peerOptions));
      port = peer.port();
    }
    UseServer(port, true, u"wrong");
    std::u16string path;
    ASSERT_TRUE(SmtpPath(kProduct, &path));
    SettingsKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, path), ERROR_SUCCESS);
    // The policy is written in every case, an empty one too, so no case inherits the previous
    // case's policy.
    ASSERT_EQ(key.WriteString(u"TlsPolicy", c.tlsPolicy.c_str(), StoredBytes(c.tlsPolicy)), ERROR_SUCCESS);
    const std::size_t before = LogEntries().size();
    ASSERT_EQ(Send(101), S_OK) << c.what;
    const auto entries = LogEntries();
    ASSERT_EQ(entries.size(), before + 1) << c.what;
    const auto& e = entries.back();
    EXPECT_EQ(e.source, u"Tesk Mail Notification");
    EXPECT_EQ(e.type, 1);
    EXPECT_EQ(e.eventId, 0xC0000011u);
    EXPECT_TRUE(e.fromMessageFile) << c.what;
    const std::string text = ToUtf8(e.message);
    EXPECT_EQ(text.rfind("Tesk Mail Notification Error : ", 0), 0u) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(text.find("wrong"), std::string::npos) << "the password reached the log";
    EXPECT_TRUE(peer.Messages().empty());
    // Only a server that could not be reached may answer later: only that mail waits.
    EXPECT_EQ(Waiting().size(), c.peerOptions.empty() ? 1u : 0u) << c.what;
    // Where STARTTLS is refused or missing, the client must not fall back to a logon in the clear:
    // no command of the session may contain " AUTH". The refused-logon case is left out because it
    // does log on, and the no-server case has no session.
    if (!c.peerOptions.empty() && c.expected != "535") {
      for (const auto& line : peer.Commands())
        EXPECT_EQ(line.find(" AUTH"), std::string::npos) << c.what << ": " << line;
    }
  }
}

// An alert whose server cannot be reached: SendMail returns 0 and writes one error entry with
// the same words whether its mail then waits in the outbox (RetryHours missing: 24) or not
// (RetryHours 0, the outbox off). A full disk keeps nothing, and that one entry says so.
TEST_F(SendMailTest, TheFirstAttemptLooksTheSameWithTheOutboxOnOrOff) {
  ASSERT_TRUE(fs::create_directories(root_ + "/spool"));
  const struct {
    const char* what;
    int retryHours;
    bool fullDisk;
    std::size_t waiting;
    const char* added;  // to the entry's text of the outbox off
  } cases[] = {
      {"RetryHours 0", 0, false, 0, ""},
      {"RetryHours missing", -1, false, 1, ""},
      {"RetryHours 2", 2, false, 1, ""},
      {"full disk", -1, true, 0, " The message could not be kept for a later attempt: No space left on device"},
  };
  UseServer(1, false);  // nothing listens on port 1 here
  std::string off;
  // The cases run in order. The first, RetryHours 0, records in `off` the text every later case is
  // compared with, so it must stay first.
  for (const auto& c : cases) {
    DropWaitingMail();
    // -1 removes RetryHours, so ReadRetryHours falls back to kDefaultRetryHours.
    SetRetryHours(c.retryHours);
    std::unique_ptr<test_disk::SmallDisk> disk;
    if (c.fullDisk) {
      // A 64 << 10 byte (64 KiB) file system is mounted on the outbox's directory and filled, so
      // the mail cannot be kept.
      disk = std::make_unique<test_disk::SmallDisk>(MailOutboxDirectory(), 64 << 10);
      if (!disk->mounted()) GTEST_SKIP() << disk->why();
      ASSERT_TRUE(disk->Fill());
    }
    const std::size_t before = LogEntries().size();
    ASSERT_EQ(Send(101), S_OK) << c.what;
    const auto entries = LogEntries();
    ASSERT_EQ(entries.size(), before + 1) << c.what;
    EXPECT_EQ(entries.back().eventId, 0xC0000011u) << c.what;
    // "after 0 ms" may be "after 1 ms": the words are compared without their digits.
    std::string text = ToUtf8(entries.back().message);
    text.erase(std::remove_if(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }), text.end());
    if (c.retryHours == 0) off = text;
    std::string expected = off;
    // The added words go before the first CR LF, at the end of the entry's first line, or at the
    // very end when the text has a single line.
    const std::size_t end = expected.find("\r\n");
    expected.insert(end == std::string::npos ? expected.size() : end, c.added);
    EXPECT_EQ(text, expected) << c.what;
    EXPECT_EQ(Waiting().size(), c.waiting) << c.what;
    if (c.fullDisk) {
      std::vector<std::string> left;
      // Only the full disk's filler file may remain: a message that could not be kept leaves no
      // partial file.
      for (const auto& e : fs::directory_iterator(MailOutboxDirectory())) left.push_back(e.path().filename());
      EXPECT_EQ(left, std::vector<std::string>{"filler"}) << "a part of the message was left";
    }
  }
}

TEST_F(SendMailTest, NothingSent) {
  // None of these cases sends mail or writes a log entry; each ends early with S_OK, E_POINTER or
  // kResultNoKey. The cases run in order, and each keeps the state the earlier ones left, up to
  // the deleted keys at the end.
  ASSERT_TRUE(peer_.Start({}));
  UseServer(peer_.port(), false);
  Bstr product(kProduct), ops(u"Ops"), empty(u"");
  std::u16string productPath, profilesPath, opsPath;
  ProductPath(kProduct, &productPath);
  ProfilePath(kProduct, u"", &profilesPath);
  ProfilePath(kProduct, u"Ops", &opsPath);
  const std::string events = root_ + "/events.xml";
  // Rewrites the events file and points the product at it again; SetProductFile also recreates the
  // product and Profiles keys.
  auto writeEvents = [&](const std::string& body) {
    std::ofstream(events) << "<ProductID ID=\"" << ToUtf8(kProduct) << "\">" << body << "</ProductID>";
    SetProductFile(events);
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    LONG code;
    HRESULT expected;
  } cases[] = {
      {"no event has the number", [] {}, 999, S_OK},
      {"not selected", [] {}, 102, S_OK},
      {"single child node", [&] { writeEvents(R"(<E No="101"><N>only a name</N></E>)"); }, 101, E_POINTER},
      {"a number beyond 32 bits matches nothing", [&] { writeEvents(R"(<E No="4294967397"><N>n</N><D>d</D></E>)"); },
       101, S_OK},
      {"selection ;10 does not select 1",
       [&] {
         // Events 1 and 10 both exist, and the selection ";10" must not send mail for event 1.
         writeEvents(R"(<E No="1"><N>n</N><D>d</D></E><E No="10"><N>n</N><D>d</D></E>)");
         SettingsKey key;
         key.Open(HKEY_LOCAL_MACHINE, opsPath);
         // 8 bytes: the three characters of ";10" plus the terminator, two bytes each.
         key.WriteString(u"Event codes", u";10", 8);
       },
       1, S_OK},
      {"no active profile", [&] { notify_->SetActiveProfile(product.b, empty.b); }, 10, S_OK},
      {"broken events file", [&] { writeEvents("<E No="); }, 101, E_POINTER},
      {"no ID", [&] { std::ofstream(events) << "<ProductID><E No=\"101\"/></ProductID>"; }, 101, E_POINTER},
      {"no Profiles key",
       [&] {
         // The ID-less file of the previous case would answer E_POINTER, so a valid empty file is
         // written first. The answer then comes from the missing key.
         writeEvents("");
         // SHDeleteKeyW removes the key together with every key below it, every profile included.
         SHDeleteKeyW(HKEY_LOCAL_MACHINE, profilesPath.c_str());
       },
       101, kResultNoKey},
      {"no product key", [&] { SHDeleteKeyW(HKEY_LOCAL_MACHINE, productPath.c_str()); }, 101, kResultNoKey},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(Send(c.code), c.expected) << c.what;
  }
  // Checked once, after every case has run.
  EXPECT_TRUE(peer_.Messages().empty());
  EXPECT_TRUE(LogEntries().empty());
}

// Runs the server executable with one argument and returns its exit code.
int RunPostwarden(const std::string& argument) {
  // The child replaces itself with the server executable and inherits the environment, PLAT_ROOT
  // included, so it works on the same settings tree as the test.
  const pid_t pid = fork();
  if (pid == 0) {
    execl(POSTWARDEN, POSTWARDEN, argument.c_str(), nullptr);
    // 127 is the exit code when exec fails; _exit skips the child's copy of the test framework's
    // cleanup.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 when the child did not exit normally, for example on a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every key and value below a root, as "path|name|type|data" lines: a snapshot to compare.
void Snapshot(HKEY root, const std::u16string& path, std::vector<std::string>* out) {
  // Values are listed first, then each subkey's line followed by its contents, recursively. Two
  // snapshots of the same tree therefore give the same lines in the same order.
  HKEY key;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  for (DWORD i = 0;; ++i) {
    WCHAR name[512];
    BYTE data[2048];
    DWORD cch = 512, cb = sizeof data, type = 0;
    // Enumeration ends at the first index for which the call does not succeed.
    if (RegEnumValueW(key, i, name, &cch, nullptr, &type, data, &cb) != ERROR_SUCCESS) break;
    out->push_back(ToUtf8(path) + "|" + ToUtf8(name) + "|" + std::to_string(type) + "|" +
                   std::string(reinterpret_cast<char*>(data), cb));
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD cch = 256;
    if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out->push_back(ToUtf8(path) + "\\" + ToUtf8(name));
    // A subkey's path is the parent's path plus a backslash and its name, or the name alone at the
    // top.
    Snapshot(root, path.empty() ? std::u16string(name) : path + u"\\" + name, out);
  }
  RegCloseKey(key);
}

// Covers HKEY_LOCAL_MACHINE's SOFTWARE and SYSTEM trees, where the settings tree and the event
// source both live.
std::vector<std::string> Everything() {
  std::vector<std::string> all;
  Snapshot(HKEY_LOCAL_MACHINE, u"SOFTWARE", &all);
  Snapshot(HKEY_LOCAL_MACHINE, u"SYSTEM", &all);
  return all;
}

TEST_F(AlertServer, RegistrationTwiceAndUnregistrationLeavingNothing) {
  // Registration writes the class, its server path, the program identifiers, the type library, the
  // event source and the default product's events path. Each value is a REG_SZ stored with its
  // terminator. Registering again changes nothing and keeps the profile; unregistering removes it
  // all but one key.
  const std::vector<std::string> fresh = Everything();
  ASSERT_EQ(RunPostwarden("/Service"), 0);
  const std::u16string clsid = u"CLSID\\" + GuidToString(CLSID_EventNotify);
  struct Expected {
    HKEY root;
    std::u16string key;
    const char16_t* value;
    std::u16string data;
  } expected[] = {
      {HKEY_CLASSES_ROOT, clsid, u"", u"e-mail Alert Service"},
      {HKEY_CLASSES_ROOT, clsid + u"\\LocalServer32", u"", ToUtf16(POSTWARDEN)},
      {HKEY_CLASSES_ROOT, clsid + u"\\ProgID", u"", u"Component.EventNotify.1"},
      {HKEY_CLASSES_ROOT, clsid + u"\\VersionIndependentProgID", u"", u"Component.EventNotify"},
      {HKEY_CLASSES_ROOT, u"Component.EventNotify\\CLSID", u"", GuidToString(CLSID_EventNotify)},
      {HKEY_CLASSES_ROOT, u"Component.EventNotify\\CurVer", u"", u"Component.EventNotify.1"},
      {HKEY_CLASSES_ROOT, u"Component.EventNotify.1\\CLSID", u"", GuidToString(CLSID_EventNotify)},
      {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Tesk Mail Notification",
       u"EventMessageFile", ToUtf16(POSTWARDEN)},
      {HKEY_LOCAL_MACHINE, std::u16string(kSettingsRoot) + u"Products\\" + kDefaultProductId, u"xml Path",
       ToUtf16(fs::path(POSTWARDEN).parent_path().string() + "/TeskEvnts.xml")},
  };
  for (const auto& e : expected) {
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(e.root, e.key.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS) << ToUtf8(e.key);
    WCHAR text[1024] = {};
    DWORD cb = sizeof text, type = 0;
    EXPECT_EQ(RegQueryValueExW(key, e.value, nullptr, &type, reinterpret_cast<BYTE*>(text), &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(cb, (e.data.size() + 1) * 2) << "stored with its terminator";
    EXPECT_EQ(std::u16string(text), e.data) << ToUtf8(e.key);
    RegCloseKey(key);
  }
  HKEY lib;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (u"TypeLib\\" + GuidToString(LIBID_Server)).c_str(), 0, KEY_READ, &lib),
            ERROR_SUCCESS);
  RegCloseKey(lib);

  // Again: the same keys and values, and the profiles kept.
  Bstr product(kDefaultProductId);
  tagProfile p = MakeProfile(u"Kept", {u"a@x"}, {1});
  ASSERT_EQ(notify_->SetProfile(product.b, &p), S_OK);
  const std::vector<std::string> once = Everything();
  // The lowercase '-' form registers the same way.
  ASSERT_EQ(RunPostwarden("-service"), 0);
  EXPECT_EQ(Everything(), once);

  // Only the vendor's key, the parent of the settings root, stays behind.
  ASSERT_EQ(RunPostwarden("/UnregService"), 0);
  std::vector<std::string> left = Everything();
  // The one line naming the vendor's key is dropped; everything else must match the tree as it was
  // before registration.
  std::erase(left, "SOFTWARE\\Zelmaro");
  EXPECT_EQ(left, fresh);
}

TEST(LogEventArguments, BadTypeOrIdWritesNothing) {
  // LogEvent checks its type and message id first: type 3 and id 0 are refused with E_INVALIDARG,
  // and nothing is written.
  EXPECT_EQ(LogEvent(3, kMsgMailError, "x"), E_INVALIDARG);
  EXPECT_EQ(LogEvent(1, 0, "x"), E_INVALIDARG);
}

}  // namespace
