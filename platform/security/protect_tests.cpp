/*
 * Tests sealing and opening blobs under the machine key and under shared keys, each test in a
 * fresh temporary platform root that the fixture names through PLAT_ROOT. They cover round trips,
 * the creation and mode of the machine key, refusal of a key file owned by another user or
 * writable by others, processes racing to create one key, damaged and foreign blobs, context
 * binding, and the rule that shared key files are only made on request.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/errors.h"
#include "platform/security/protect.h"

namespace {

namespace fs = std::filesystem;

using namespace std::string_view_literals;

std::vector<BYTE> Bytes(std::string_view text) { return std::vector<BYTE>(text.begin(), text.end()); }

// Each test gets its own platform root, so the machine key is made afresh.
class Protect : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so `pattern` becomes the directory's name; the tests
  // rely on the machine key path following PLAT_ROOT.
  void SetUp() override {
    char pattern[] = "/tmp/protect_tests.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_EQ(setenv("PLAT_ROOT", root_.c_str(), 1), 0);
  }
  void TearDown() override {
    // The variable is cleared before the directory is removed, so no later code resolves keys
    // under a deleted root.
    unsetenv("PLAT_ROOT");
    fs::remove_all(root_);
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void.
  std::string SharedKey(const std::string& name) {
    const std::string path = (root_ / name).string();
    EXPECT_EQ(CreateProtectKeyFile(path), ERROR_SUCCESS);
    return path;
  }

  fs::path root_;
};

TEST_F(Protect, RoundTripUnderTheMachineKeyAndASharedKey) {
  std::vector<BYTE> large(1 << 20);
  // Fills a megabyte with a varying byte pattern, so the blob search below is not matching long
  // runs of one value.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<BYTE>(i * 7919 >> 3);
  const struct Case {
    const char* name;
    std::vector<BYTE> data;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x00}},
      {"a password", Bytes("p@ss:w\xC3\xB6rd;1")},
      {"zeros inside", {1, 0, 0, 2, 0}},
      {"a megabyte", large},
  };
  const std::string shared = SharedKey("cluster.key");
  // The empty string selects the machine key; `shared` is a key file the fixture created.
  for (const std::string& keyFile : {std::string(), shared}) {
    for (const auto& c : cases) {
      // `back` starts non-empty to show that UnprotectData replaces the output rather than
      // appending to it.
      std::vector<BYTE> blob, again, back = {9, 9};
      ASSERT_EQ(ProtectData(c.data, &blob, keyFile), ERROR_SUCCESS) << c.name;
      ASSERT_EQ(ProtectData(c.data, &again, keyFile), ERROR_SUCCESS) << c.name;
      EXPECT_NE(blob, again) << c.name << ": each sealing uses a fresh nonce";
      // Shorter data is skipped because a one- to three-byte sequence can appear in random cipher
      // text by chance.
      if (c.data.size() >= 4) {
        EXPECT_EQ(std::search(blob.begin(), blob.end(), c.data.begin(), c.data.end()), blob.end())
            << c.name << ": the data shows in the blob";
      }
      ASSERT_EQ(UnprotectData(blob, &back, keyFile), ERROR_SUCCESS) << c.name;
      EXPECT_EQ(back, c.data) << c.name;
    }
  }
}

TEST_F(Protect, MachineKeyIsMadeOnceAndPrivate) {
  const std::string path = MachineKeyPath();
  ASSERT_FALSE(fs::exists(path));
  std::vector<BYTE> blob, back;
  ASSERT_EQ(ProtectData(Bytes("secret"), &blob), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; the file type bits of st_mode are masked off.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_uid, geteuid());
  const auto written = fs::last_write_time(path);

  ASSERT_EQ(ProtectData(Bytes("more"), &back), ERROR_SUCCESS);
  // An unchanged modification time shows the second call read the existing key instead of writing
  // a new one.
  EXPECT_EQ(fs::last_write_time(path), written) << "the key is not made again";
  ASSERT_EQ(UnprotectData(blob, &back), ERROR_SUCCESS);
  EXPECT_EQ(back, Bytes("secret"));

  // A machine that lost its key cannot read what the old one sealed.
  fs::remove(path);
  // With the file gone, LoadKey makes a new key whose id differs from the one stored in the blob.
  EXPECT_EQ(UnprotectData(blob, &back), NTE_BAD_KEY_STATE);
  EXPECT_TRUE(fs::exists(path));
}

// A machine key that another user made, or that others may replace, seals nothing.
TEST_F(Protect, AMachineKeyOfAnotherUserOrWritableByOthersIsRefused) {
  std::vector<BYTE> blob, back;
  ASSERT_EQ(ProtectData(Bytes("secret"), &blob), ERROR_SUCCESS);
  const std::string path = MachineKeyPath();
  // Group and world write access makes the key untrusted for sealing and for opening alike.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(ProtectData(Bytes("x"), &back), ERROR_UNTRUSTED_PLATFORM_ROOT);
  EXPECT_EQ(UnprotectData(blob, &back), ERROR_UNTRUSTED_PLATFORM_ROOT);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // chown to another user only works as root, so that half runs only under root.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(UnprotectData(blob, &back), ERROR_UNTRUSTED_PLATFORM_ROOT);
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  }
  // Once mode and owner are restored the old blob opens, showing the refusals left the key itself
  // alone.
  ASSERT_EQ(UnprotectData(blob, &back), ERROR_SUCCESS);
  EXPECT_EQ(back, Bytes("secret"));
}

// Processes that start together all end up with one machine key: what each sealed, every
// other can open, and no temporary file is left behind.
TEST_F(Protect, RacingProcessesAgreeOnOneMachineKey) {
  constexpr int kProcesses = 8;
  // A start gate: every child blocks in read() until all write ends are closed, then they all call
  // ProtectData together.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child closes its inherited write end; otherwise its own copy would keep read() from
      // ever returning.
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);  // returns when the parent closes its end: all start at once
      std::vector<BYTE> blob;
      const std::string text = "from " + std::to_string(i);
      // _exit skips gtest's and the standard library's exit handlers in the forked child; the exit
      // status is the only result.
      if (ProtectData(Bytes(text), &blob) != ERROR_SUCCESS) _exit(1);
      std::ofstream((root_ / ("blob." + std::to_string(i))).string(), std::ios::binary)
          .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
      _exit(0);
    }
    children.push_back(pid);
  }
  // Closing both ends here, after every fork, releases all children at once.
  close(go[0]);
  close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kProcesses; ++i) {
    std::ifstream in((root_ / ("blob." + std::to_string(i))).string(), std::ios::binary);
    const std::vector<BYTE> blob((std::istreambuf_iterator<char>(in)), {});
    std::vector<BYTE> back;
    // The parent opens each child's blob with the key it loads itself, so a child that sealed
    // under a different key would fail here.
    ASSERT_EQ(UnprotectData(blob, &back), ERROR_SUCCESS) << "process " << i;
    EXPECT_EQ(back, Bytes("from " + std::to_string(i)));
  }
  // After the race only the key remains in its directory: every temporary name was unlinked.
  for (const auto& entry : fs::directory_iterator(fs::path(MachineKeyPath()).parent_path()))
    EXPECT_EQ(entry.path().filename(), "MachineKey") << "left behind: " << entry.path();
}

TEST_F(Protect, ChangedCutOrForeignBlobsAreRefused) {
  std::vector<BYTE> blob;
  ASSERT_EQ(ProtectData(Bytes("the SMTP password"), &blob), ERROR_SUCCESS);
  // With 17 bytes of data: 49 bytes of overhead plus 17, giving 66.
  const std::size_t size = blob.size();

  struct Case {
    const char* name;
    std::vector<BYTE> blob;
    LONG expected;
  };
  std::vector<Case> cases = {
      {"empty", {}, ERROR_INVALID_DATA},
      {"cut below the fixed part", std::vector<BYTE>(blob.begin(), blob.begin() + 48), ERROR_INVALID_DATA},
      {"last byte cut", std::vector<BYTE>(blob.begin(), blob.end() - 1), NTE_BAD_DATA},
      {"a byte appended", blob, NTE_BAD_DATA},
      {"unknown format", blob, ERROR_INVALID_DATA},
      {"key id changed", blob, NTE_BAD_KEY_STATE},
      {"nonce changed", blob, NTE_BAD_DATA},
      {"authentication tag changed", blob, NTE_BAD_DATA},
      {"cipher text changed", blob, NTE_BAD_DATA},
      {"plain text, not a blob", Bytes(std::string(size, 'x')), ERROR_INVALID_DATA},
  };
  // Offsets into the header: byte 0 is the format, byte 1 starts the key id, byte 9 the nonce,
  // byte 33 the tag, and the last byte is cipher text.
  cases[3].blob.push_back(0);
  cases[4].blob[0] = 3;
  cases[5].blob[1] ^= 0x01;
  cases[6].blob[9] ^= 0x80;
  cases[7].blob[33] ^= 0x10;
  cases[8].blob[size - 1] ^= 0x01;
  for (const auto& c : cases) {
    // Seeded with 7 to check that a refused blob leaves the output untouched.
    std::vector<BYTE> out = {7};
    EXPECT_EQ(UnprotectData(c.blob, &out), c.expected) << c.name;
    EXPECT_EQ(out, std::vector<BYTE>{7}) << c.name << ": output touched";
    // The check looks for the word "Unknown" in the text given for each expected code.
    EXPECT_EQ(ProtectErrorText(c.expected).find("Unknown"), std::string::npos) << c.name;
  }

  // No single flipped bit anywhere goes unnoticed.
  for (std::size_t i = 0; i < size; ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<BYTE> changed = blob, out;
      changed[i] ^= static_cast<BYTE>(1 << bit);
      EXPECT_NE(UnprotectData(changed, &out), ERROR_SUCCESS) << "byte " << i << " bit " << bit;
    }
  }
}

TEST_F(Protect, ABlobOpensOnlyUnderItsOwnKey) {
  const std::string a = SharedKey("a.key"), b = SharedKey("b.key");
  std::vector<BYTE> underA, underMachine, out;
  ASSERT_EQ(ProtectData(Bytes("x"), &underA, a), ERROR_SUCCESS);
  ASSERT_EQ(ProtectData(Bytes("x"), &underMachine), ERROR_SUCCESS);
  // Each of the three wrong pairings is caught by the key id check before any decryption.
  EXPECT_EQ(UnprotectData(underA, &out, b), NTE_BAD_KEY_STATE);
  EXPECT_EQ(UnprotectData(underA, &out), NTE_BAD_KEY_STATE);
  EXPECT_EQ(UnprotectData(underMachine, &out, a), NTE_BAD_KEY_STATE);
  EXPECT_EQ(UnprotectData(underA, &out, a), ERROR_SUCCESS);

  // The same bytes copied to another node's key file open the blob there too.
  const std::string copy = (root_ / "copy.key").string();
  // A key is its bytes, not its path: a copy at another name opens the same blobs.
  fs::copy_file(a, copy);
  EXPECT_EQ(UnprotectData(underA, &out, copy), ERROR_SUCCESS);
}

// A blob bound to a context opens only with that context; one sealed without a context (as
// every blob of earlier versions) opens whatever context the reader gives.
TEST_F(Protect, ABoundBlobOpensOnlyForItsContext) {
  const std::string key = SharedKey("cluster.key");
  // The literal is split so "\0" and "25" are not read as one octal escape, and the sv suffix
  // keeps the embedded NUL bytes in the context.
  const std::vector<BYTE> secret = Bytes("p@ss"), context = Bytes(
                                                      "mail.x.test\0"
                                                      "25\0robot"sv);
  std::vector<BYTE> bound, unbound;
  ASSERT_EQ(ProtectData(secret, &bound, key, context), ERROR_SUCCESS);
  ASSERT_EQ(ProtectData(secret, &unbound, key), ERROR_SUCCESS);
  const struct Case {
    const char* what;
    const std::vector<BYTE>* blob;
    std::vector<BYTE> context;
    LONG result;
  } cases[] = {
      {"bound, same context", &bound, context, ERROR_SUCCESS},
      {"bound, another port", &bound,
       Bytes("mail.x.test\0"
             "2525\0robot"sv),
       NTE_BAD_DATA},
      {"bound, no context", &bound, {}, NTE_BAD_DATA},
      {"bound, the context cut", &bound, Bytes("mail.x.test"), NTE_BAD_DATA},
      {"unbound, no context", &unbound, {}, ERROR_SUCCESS},
      {"unbound, a context", &unbound, context, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    std::vector<BYTE> out;
    EXPECT_EQ(UnprotectData(*c.blob, &out, key, c.context), c.result) << c.what;
    if (c.result == ERROR_SUCCESS) EXPECT_EQ(out, secret) << c.what;
  }
  // The format byte cannot be turned back to the unbound form to drop the context.
  std::vector<BYTE> downgraded = bound, out;
  // Only the format byte is changed: secret box opening of the bound cipher text fails, so the
  // context cannot be dropped.
  downgraded[0] = unbound[0];
  EXPECT_EQ(UnprotectData(downgraded, &out, key, {}), NTE_BAD_DATA);
}

TEST_F(Protect, SharedKeyFilesAreNeverMadeImplicitly) {
  const std::string missing = (root_ / "missing.key").string();
  std::vector<BYTE> blob;
  // A missing named key is reported, not created: the file still does not exist afterwards.
  EXPECT_EQ(ProtectData(Bytes("x"), &blob, missing), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(missing));

  const std::string key = SharedKey("k.key");
  const auto before = fs::last_write_time(key);
  // The existing key is left as it was; its modification time does not change.
  EXPECT_EQ(CreateProtectKeyFile(key), ERROR_FILE_EXISTS);
  EXPECT_EQ(fs::last_write_time(key), before);
  // The temporary file cannot be opened in a directory that does not exist, so ENOENT becomes
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(CreateProtectKeyFile((root_ / "no-dir" / "k.key").string()), ERROR_FILE_NOT_FOUND);

  struct Case {
    const char* name;
    std::string content;
  } bad[] = {{"short", std::string(31, 'k')}, {"long", std::string(33, 'k')}};
  for (const auto& c : bad) {
    const std::string path = (root_ / c.name).string();
    std::ofstream(path, std::ios::binary) << c.content;
    // One byte short or long fails ReadKey's exact size check.
    EXPECT_EQ(ProtectData(Bytes("x"), &blob, path), NTE_BAD_KEY) << c.name;
  }
  fs::create_directory(root_ / "dir.key");
  // A directory opens read-only but fails the regular-file test, giving NTE_BAD_KEY as well.
  EXPECT_EQ(ProtectData(Bytes("x"), &blob, (root_ / "dir.key").string()), NTE_BAD_KEY);
  // A null output is refused before any key is loaded.
  EXPECT_EQ(ProtectData(Bytes("x"), nullptr), ERROR_INVALID_PARAMETER);
}

}  // namespace
