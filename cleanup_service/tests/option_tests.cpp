// Hivekeep's command line as an administrator meets it: the program run as a process in a
// fresh platform root, its exit code, what it changed under the service key, and the records
// it appended to the diagnostic log.
#include <gtest/gtest.h>

#include "cleanup_service/tests/hivekeep_test_support.h"
#include "cleanup_service/tests/hivekeep_texts.h"

namespace hivekeep_test {
namespace {

// 0x80004005 as Linux keeps an exit code.
constexpr int kExitFail = 0x05;

// Fixture for tests that run the program as a child process and then inspect the registry and the
// log files under root_, which each test gets anew.
class OptionTest : public ::testing::Test {
 protected:
  // The service key has to exist before a test or a case writes LogFile or TimeInterval into it.
  // SetUp sets no values, so logging starts off unless a test turns it on.
  void SetUp() override { CreateServiceKey(); }
  // The default name is the file a record lands in when LogFile is empty or falls back. Tests pass
  // another name to read a file picked through -/EnableLogging, e.g. LogPath("trace.log").
  std::string LogPath(const std::string& name = "Hivekeep.log") const { return root_.BackupDir() + "/" + name; }
  // The command line as the program sees it.
  static std::string CommandLine(const std::vector<std::string>& args) {
    // Builds the text the program logs after "COMMANDLINE STRING: ". Example: {"/Service "} gives
    // HIVEKEEP + " \"/Service \"", while {"-/TimeInterval", "12"} gives HIVEKEEP + "
    // -/TimeInterval 12".
    std::string line = HIVEKEEP;
    // Only a blank triggers the quotes; tabs or quote marks inside an argument pass through
    // unchanged.
    for (const std::string& a : args) line += " " + (a.find(' ') != std::string::npos ? "\"" + a + "\"" : a);
    return line;
  }
  // The program path goes in as argv[0], followed by the options unchanged, so this argv and
  // CommandLine(args) describe the same run.
  static int Hivekeep(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {HIVEKEEP};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }

  // Every path a test checks is derived from this root: BackupDir() for the log and the service's
  // files, path() for system32 and the drive-root fallback.
  TempRoot root_;
};

// The first record of every run that logs anything, written before any option is acted on.
std::string WinMain(const std::string& commandLine) { return L(198, "COMMANDLINE STRING: " + commandLine); }

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<DWORD> timeIntervalBefore;  // nullopt: absent
  // Compared directly with the value Hivekeep returns.
  int exitCode;
  // Every record the run should append to Hivekeep.log after the WinMain record, in order, and
  // nothing more.
  std::vector<std::string> records;  // after the command-line record
  // nullopt means TimeInterval must be absent afterwards; a number means a REG_DWORD holding
  // exactly that.
  std::optional<DWORD> timeIntervalAfter;
  // Empty means LogFile still names the default file. Any other name must be the stored value, and
  // that file must then hold only the L(188, 200) record.
  std::u16string logFileAfter = u"";
};

// Test names and failures show the case by its name.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

// Stage 3 without a registration ends with the registry's "not found" (2).
const OptionCase kOptionCases[] = {
    {"HoursStored", {"-/TimeInterval", "12"}, std::nullopt, 0, {L(188, 206), L(188, 193), L(188, 194)}, 12},
    {"HoursUpdated", {"-/TimeInterval", "3"}, 12, 0, {L(188, 206), L(188, 193), L(188, 194)}, 3},
    {"TrailingLettersIgnored", {"-/TimeInterval", "12h"}, std::nullopt, 0, {L(188, 206), L(188, 193), L(188, 194)}, 12},
    {"PlusSign", {"-/TimeInterval", "+7"}, std::nullopt, 0, {L(188, 206), L(188, 193), L(188, 194)}, 7},
    {"OnlyTheFirstWordCounts",
     {"-/timeinterval", "5", "9", "words"},
     std::nullopt,
     0,
     {L(188, 206), L(188, 193), L(188, 194)},
     5},
    {"Above2000Clamped",
     {"-/TimeInterval", "2500"},
     std::nullopt,
     0,
     {L(209, 210), L(188, 206), L(188, 193), L(188, 194)},
     2000},
    {"Beyond32BitsClamped",
     {"-/TimeInterval", "99999999999999999999999"},
     5,
     0,
     {L(209, 210), L(188, 206), L(188, 193), L(188, 194)},
     2000},
    {"ExactlyFourGigaHoursClamped",
     {"-/TimeInterval", "4294967296"},
     5,
     0,
     {L(209, 210), L(188, 206), L(188, 193), L(188, 194)},
     2000},
    {"DoubleZeroInvalid", {"-/TimeInterval", "00"}, 5, 0, {L(188, 206), L(188, 192)}, 5},
    {"LettersInvalid", {"-/TimeInterval", "abc"}, 5, 0, {L(188, 206), L(188, 192)}, 5},
    {"NegativeInvalid", {"-/TimeInterval", "-3"}, std::nullopt, 0, {L(188, 206), L(188, 192)}, std::nullopt},
    {"ZeroDeletes", {"-/TimeInterval", "0"}, 12, 0, {L(188, 206), L(188, 189), L(188, 190)}, std::nullopt},
    {"NoParameterDeletes", {"-/TimeInterval"}, 12, 0, {L(188, 206), L(188, 189), L(188, 190)}, std::nullopt},
    {"DeleteWhenAbsent",
     {"-/TimeInterval", "0"},
     std::nullopt,
     0,
     {L(188, 206), L(188, 189), L(188, 213)},
     std::nullopt},
    {"BothOptionsTimeIntervalWins",
     {"-/EnableLogging", "x", "-/TimeInterval", "4"},
     std::nullopt,
     0,
     {L(188, 206), L(188, 193), L(188, 194)},
     4},
    // A letter right after the token: no custom option, and -/EnableLogging is not searched.
    {"TokenFollowedByLetter", {"-/TimeIntervalX", "5", "-/EnableLogging", "y"}, std::nullopt, 2, {}, std::nullopt},
    {"HyphenMissing", {"/TimeInterval", "5"}, std::nullopt, 2, {}, std::nullopt},
    {"StandardOptionWithTrailingBlank", {"/Service "}, std::nullopt, 2, {}, std::nullopt},
    {"StandardOptionNotLast", {"/service", "/x"}, std::nullopt, 2, {}, std::nullopt},
    {"NoOption", {}, std::nullopt, 2, {}, std::nullopt},
    {"InvalidLogName", {"-/EnableLogging", "c:\\trace"}, std::nullopt, 0, {L(188, 206), L(188, 203)}, std::nullopt},
    // Logging was on with the default file, so line 199 lands there and line 200 in the new one.
    {"LogNameKeptWithDot",
     {"-/EnableLogging", "run.txt"},
     std::nullopt,
     0,
     {L(188, 206), L(188, 199)},
     std::nullopt,
     u"run.txt"},
    {"LogNameGetsExtension",
     {"-/EnableLogging", "trace"},
     std::nullopt,
     0,
     {L(188, 206), L(188, 199)},
     std::nullopt,
     u"trace.log"},
    // The service's own files in the backup directory are refused like paths, in any case, also
    // when ".log" would make the name one of them.
    {"LogNameOfTheKeptHiveRefused",
     {"-/EnableLogging", "System.old"},
     std::nullopt,
     0,
     {L(188, 206), L(188, 203)},
     std::nullopt},
    {"LogNameThatBecomesTheDeletedLogRefused",
     {"-/EnableLogging", "System"},
     std::nullopt,
     0,
     {L(188, 206), L(188, 203)},
     std::nullopt},
    {"LogNameOfTheSaveInOtherCaseRefused",
     {"-/EnableLogging", "sYSTEM.SAVING"},
     std::nullopt,
     0,
     {L(188, 206), L(188, 203)},
     std::nullopt},
    {"LogNameOfTheSavesJournalRefused",
     {"-/EnableLogging", "System.saving-journal"},
     std::nullopt,
     0,
     {L(188, 206), L(188, 203)},
     std::nullopt},
    {"LogNameOfTheKeptHiveBeingWrittenRefused",
     {"-/EnableLogging", "system.old.saving"},
     std::nullopt,
     0,
     {L(188, 206), L(188, 203)},
     std::nullopt},
    {"LogNameLikeTheCopysKept",
     {"-/EnableLogging", "Systems"},
     std::nullopt,
     0,
     {L(188, 206), L(188, 199)},
     std::nullopt,
     u"Systems.log"},
    {"EnableStopWithoutService", {"/EnableStop"}, std::nullopt, kExitFail, {L(172, 182)}, std::nullopt},
    {"StopServiceWithoutService", {"-StopService"}, std::nullopt, kExitFail, {L(173, 182)}, std::nullopt},
    {"RegisterHookWithoutDll", {"/RegHiveswap"}, std::nullopt, 0, {}, std::nullopt},
};

// Parameterised fixture: each OptionCase runs with a fresh root and service key.
class OptionGrammar : public OptionTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionGrammar, ExitCodeValuesAndLog) {
  const OptionCase& c = GetParam();
  // Logging on with the default file before the run, so every record up to a switch of file lands
  // in Hivekeep.log and can be compared whole.
  ASSERT_EQ(SetText(u"LogFile", u""), ERROR_SUCCESS);
  if (c.timeIntervalBefore) {
    ASSERT_EQ(SetDword(u"TimeInterval", *c.timeIntervalBefore), ERROR_SUCCESS);
  }

  EXPECT_EQ(Hivekeep(c.args), c.exitCode);

  // Records compares the whole file, so an extra, missing or reordered record fails the case.
  std::vector<std::string> expected = {WinMain(CommandLine(c.args))};
  expected.insert(expected.end(), c.records.begin(), c.records.end());
  EXPECT_EQ(Records(LogPath()), expected);
  const auto interval = Query(u"TimeInterval");
  // Presence must match first, so "absent" and "present" never pass each other unnoticed; type and
  // number are checked only when both sides hold a value.
  EXPECT_EQ(interval.has_value(), c.timeIntervalAfter.has_value());
  if (interval && c.timeIntervalAfter) {
    EXPECT_EQ(interval->type, REG_DWORD);
    EXPECT_EQ(interval->Dword(), *c.timeIntervalAfter);
  }
  const auto logFile = Query(u"LogFile");
  // No case turns logging off, so LogFile must survive every run as REG_SZ.
  ASSERT_TRUE(logFile.has_value());
  EXPECT_EQ(logFile->type, REG_SZ);
  EXPECT_EQ(logFile->Text(), c.logFileAfter);
  if (!c.logFileAfter.empty()) {
    EXPECT_EQ(Records(LogPath(ToUtf8(c.logFileAfter))), std::vector<std::string>{L(188, 200)});
  }
  // No option in the table may leave the Notify key behind. This includes /RegHiveswap when no
  // Hiveswap.dll has been placed in system32.
  EXPECT_FALSE(KeyExists(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\Hiveswap"));
}

// The case name becomes the test's name, so names must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Hivekeep, OptionGrammar, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The three records before the switch land in old.log. L(188, 200) is written after the switch, so
// it opens the default file, and LogFile becomes the empty name.
TEST_F(OptionTest, EnableLoggingWithoutNameSwitchesToDefaultFile) {
  ASSERT_EQ(SetText(u"LogFile", u"old.log"), ERROR_SUCCESS);
  EXPECT_EQ(Hivekeep({"-/EnableLogging"}), 0);
  EXPECT_EQ(Query(u"LogFile")->Text(), u"");
  EXPECT_EQ(Records(LogPath("old.log")),
            (std::vector<std::string>{WinMain(CommandLine({"-/EnableLogging"})), L(188, 206), L(188, 199)}));
  EXPECT_EQ(Records(LogPath()), std::vector<std::string>{L(188, 200)});
}

// SetUp leaves LogFile absent, so nothing is logged until the option creates it. Only the final
// record appears, in "first" with ".log" added, and the default file is never made.
TEST_F(OptionTest, EnableLoggingWhileOffWritesOnlyTheLastLine) {
  EXPECT_EQ(Hivekeep({"-/EnableLogging", "first"}), 0);
  EXPECT_EQ(Query(u"LogFile")->Text(), u"first.log");
  EXPECT_EQ(Records(LogPath("first.log")), std::vector<std::string>{L(188, 200)});
  EXPECT_FALSE(fs::exists(LogPath()));
}

TEST_F(OptionTest, DisableLogging) {
  // Off already: nothing to do, nothing written.
  EXPECT_EQ(Hivekeep({"/DisableLogging"}), 0);
  EXPECT_FALSE(fs::exists(LogPath()));
  // On: the value goes, and only the command-line record was written before it did.
  ASSERT_EQ(SetText(u"LogFile", u""), ERROR_SUCCESS);
  EXPECT_EQ(Hivekeep({"-DisableLogging"}), 0);
  EXPECT_FALSE(Query(u"LogFile").has_value());
  EXPECT_EQ(Records(LogPath()), std::vector<std::string>{WinMain(CommandLine({"-DisableLogging"}))});
}

// The arguments mix printf directives, which must appear literally, a two-byte UTF-8 é, a
// four-byte emoji, and a 400-character word that pushes the line past its cut.
TEST_F(OptionTest, CommandLineRecordKeepsPercentMarksCutsLongLinesAndMasksNonAscii) {
  ASSERT_EQ(SetText(u"LogFile", u""), ERROR_SUCCESS);
  const std::string longWord(400, 'w');
  // "%s%d%n" is also the TimeInterval parameter; it is not a number, so the run logs the
  // invalid-parameter record 192.
  EXPECT_EQ(Hivekeep({"-/TimeInterval", "%s%d%n", "caf\xc3\xa9", "\xf0\x9f\x92\xbe", longWord}), 0);
  const std::vector<std::string> records = Records(LogPath());
  ASSERT_GE(records.size(), 1u);
  // Cut at 259 UTF-16 units (the emoji takes two), then each character outside ASCII is "?".
  const std::u16string full = ToUtf16(
      "COMMANDLINE STRING: " + CommandLine({"-/TimeInterval", "%s%d%n", "caf\xc3\xa9", "\xf0\x9f\x92\xbe", longWord}));
  // The cut applies to the UTF-16 text, before masking. The é counts as one unit and the emoji as
  // two, and both lie before the cut because the long word comes last.
  std::string expected = ToUtf8(full.substr(0, 259));
  const std::string accented = "caf\xc3\xa9 \xf0\x9f\x92\xbe";
  // After the cut, é becomes one "?" and the surrogate pair becomes a single "?". This relies on
  // the accented part lying wholly before the cut.
  expected.replace(expected.find(accented), accented.size(), "caf? ?");
  EXPECT_EQ(records[0], L(198, expected));
  EXPECT_EQ(records[1], L(188, 206));
  EXPECT_EQ(records[2], L(188, 192));
}

TEST_F(OptionTest, RegisterHookWithDll) {
  // Hiveswap.dll must sit in the root's system32 for registration to go ahead; without it,
  // /RegHiveswap exits 0 and writes no key, as the RegisterHookWithoutDll case shows.
  ASSERT_TRUE(fs::copy_file(HIVESWAP_DLL, root_.path() + "/system32/Hiveswap.dll"));
  EXPECT_EQ(Hivekeep({"/RegHiveswap"}), 1);
  const char16_t* key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\Hiveswap";
  UniqueKey h;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, h.out()), ERROR_SUCCESS);
  DWORD values = 0;
  // Only the value count is requested; every other output is passed as null.
  RegQueryInfoKeyW(h.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  // Exactly five values, so a stray extra value fails as well.
  EXPECT_EQ(values, 5u);
  const struct {
    const char16_t* name;
    DWORD type;
    std::u16string text;
    DWORD number;
  } kValues[] = {{u"Asynchronous", REG_DWORD, u"", 0},
                 {u"DllName", REG_EXPAND_SZ, u"Hiveswap.dll", 0},
                 {u"Impersonate", REG_DWORD, u"", 0},
                 {u"Shutdown", REG_SZ, u"OnSystemShutdown", 0},
                 {u"Startup", REG_SZ, u"OnSystemStartup", 0}};
  for (const auto& v : kValues) {
    const auto value = Query(v.name, key);
    ASSERT_TRUE(value.has_value()) << ToUtf8(v.name);
    EXPECT_EQ(value->type, v.type) << ToUtf8(v.name);
    // DWORD values are compared by number and the others by their text.
    if (v.type == REG_DWORD) EXPECT_EQ(value->Dword(), v.number);
    else EXPECT_EQ(value->Text(), v.text);
  }
  EXPECT_EQ(Hivekeep({"/UnRegHiveswap"}), 1);
  // Unregistering removes the whole Hiveswap key, not just its values.
  EXPECT_FALSE(KeyExists(key));
  // Without the package's key there is nothing to delete, but the Notify key opened.
  EXPECT_EQ(Hivekeep({"/UnRegHiveswap"}), 1);
}

// With no Notify key, /UnRegHiveswap exits 0. When the Notify key opens it exits 1, even with no
// Hiveswap key left to delete.
TEST_F(OptionTest, UnregisterHookWithoutNotifyKey) { EXPECT_EQ(Hivekeep({"/UnRegHiveswap"}), 0); }

// ---- where records go ----

struct LogPlaceCase {
  // Also compared literally in RecordLandsInItsFileOnly, to skip the directory check for one case.
  const char* name;
  std::function<void(const TempRoot&)> arrange;  // LogFile and the files around it
  std::string file;                              // where the record lands ("" for nowhere)
};

// Test names and failures show the case by its name.
void PrintTo(const LogPlaceCase& c, std::ostream* os) { *os << c.name; }

// 126 'n' plus ".log". Dropping the first character gives 129 characters, which is used as a log
// name. All 130 turn logging off instead of falling back.
const std::u16string kLongName = std::u16string(126, u'n') + u".log";  // 130 characters

// Names that are paths, with '\\' or '/', or that match the service's own files in any case, fall
// back to Hivekeep.log. An over-long name turns logging off, and a LogFile that is not text counts
// as the empty name.
const LogPlaceCase kLogPlaceCases[] = {
    {"Off", [](const TempRoot&) {}, ""},
    {"EmptyNameIsDefaultFile", [](const TempRoot&) { SetText(u"LogFile", u""); },
     "system32/TeskRegBackup/Hivekeep.log"},
    {"NamedFile", [](const TempRoot&) { SetText(u"LogFile", u"named.log"); }, "system32/TeskRegBackup/named.log"},
    {"NameOfADirectoryFallsBack",
     [](const TempRoot& r) {
       // A directory called busy.log blocks the file, so the record goes to the default file. The
       // directory is not counted among the found files because only regular files are collected.
       fs::create_directories(r.BackupDir() + "/busy.log");
       SetText(u"LogFile", u"busy.log");
     },
     "system32/TeskRegBackup/Hivekeep.log"},
    {"PathSetByHandFallsBack", [](const TempRoot&) { SetText(u"LogFile", u"..\\..\\escape.log"); },
     "system32/TeskRegBackup/Hivekeep.log"},
    {"SlashPathSetByHandFallsBack", [](const TempRoot&) { SetText(u"LogFile", u"../../escape.log"); },
     "system32/TeskRegBackup/Hivekeep.log"},
    {"KeptHiveSetByHandFallsBack", [](const TempRoot&) { SetText(u"LogFile", u"System.old"); },
     "system32/TeskRegBackup/Hivekeep.log"},
    {"CopySetByHandFallsBack", [](const TempRoot&) { SetText(u"LogFile", u"System"); },
     "system32/TeskRegBackup/Hivekeep.log"},
    {"SaveSetByHandFallsBack", [](const TempRoot&) { SetText(u"LogFile", u"System.saving"); },
     "system32/TeskRegBackup/Hivekeep.log"},
    {"DeletedLogInOtherCaseSetByHandFallsBack", [](const TempRoot&) { SetText(u"LogFile", u"SYSTEM.LOG"); },
     "system32/TeskRegBackup/Hivekeep.log"},
    {"NameOf129CharactersUsed", [](const TempRoot&) { SetText(u"LogFile", kLongName.substr(1)); },
     "system32/TeskRegBackup/" + ToUtf8(kLongName.substr(1))},
    {"NameOver129CharactersIsOff", [](const TempRoot&) { SetText(u"LogFile", kLongName); }, ""},
    {"NotTextIsDefaultFile", [](const TempRoot&) { SetDword(u"LogFile", 7); }, "system32/TeskRegBackup/Hivekeep.log"},
    {"BackupDirectoryBlockedGoesToDriveRoot",
     [](const TempRoot& r) {
       fs::create_directories(r.path() + "/system32");
       // A plain file where the backup directory should be leaves no directory to log into, so the
       // record goes to Hivekeep.log at the root itself.
       std::ofstream(r.BackupDir()) << "not a directory";
       SetText(u"LogFile", u"");
     },
     "Hivekeep.log"},
};

class LogPlace : public OptionTest, public ::testing::WithParamInterface<LogPlaceCase> {};

// Each case runs an unknown option, /DisableLoggingX, which exits 2 after writing only the
// command-line record. That way nothing but the record's placement is exercised.
TEST_P(LogPlace, RecordLandsInItsFileOnly) {
  const LogPlaceCase& c = GetParam();
  c.arrange(root_);
  EXPECT_EQ(Hivekeep({"/DisableLoggingX"}), 2);
  std::vector<std::string> files;
  // The whole root is walked, and any regular file with ".log" anywhere in its name is kept. A
  // record landing in the wrong directory or under a stray name is caught too.
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    const std::string name = entry.path().filename();
    if (entry.is_regular_file() && name.find(".log") != std::string::npos) files.push_back(entry.path());
  }
  // None of the service's own files is made by the log.
  for (const char* own : {"System", "System.saving", "System.saving-journal", "System-journal", "System.old",
                          "System.old.saving", "System.log", "SYSTEM.LOG"})
    EXPECT_FALSE(fs::exists(root_.BackupDir() + "/" + own)) << own;
  if (c.file.empty()) {
    EXPECT_EQ(files, std::vector<std::string>{});
  } else {
    // Exactly one log file may exist: the expected one.
    EXPECT_EQ(files, std::vector<std::string>{root_.path() + "/" + c.file});
    EXPECT_EQ(Records(root_.path() + "/" + c.file),
              std::vector<std::string>{WinMain(CommandLine({"/DisableLoggingX"}))});
    struct stat st;
    ASSERT_EQ(stat((root_.path() + "/" + c.file).c_str(), &st), 0);
    // Owner read and write only, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The directory exists whether or not anything is logged, for administrators only.
  struct stat dir;
  // In the blocked case BackupDir is a plain file, so the directory checks cannot apply.
  if (std::string(c.name) != "BackupDirectoryBlockedGoesToDriveRoot") {
    ASSERT_EQ(stat(root_.BackupDir().c_str(), &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
  }
}

// Named by case, as for OptionGrammar.
INSTANTIATE_TEST_SUITE_P(Hivekeep, LogPlace, ::testing::ValuesIn(kLogPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hivekeep_test
