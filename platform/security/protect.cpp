/*
 * Seals and opens secrets with a 32-byte key kept in a file, either a caller-named shared key or a
 * per-machine key created on first use. ProtectData and UnprotectData both go through LoadKey,
 * which starts libsodium and either reads the named file or, for the machine key, checks its
 * trust, reads it and creates it when it is missing. A blob carries a format byte, a short key id
 * and a nonce ahead of the sealed bytes. The id is checked before decryption, so a wrong key is
 * reported apart from damaged data.
 */
#include "platform/security/protect.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/core/errors.h"
#include "platform/core/fd.h"
#include "platform/core/root.h"

namespace {

// Blob layout: format byte, key id, nonce, then the sealed data with its MAC. Format 1 is a
// secret box (no context); format 2 is XChaCha20-Poly1305 whose associated data is the blob's
// header followed by the caller's context.
constexpr BYTE kFormat = 1;
constexpr BYTE kBoundFormat = 2;
constexpr std::size_t kKeyIdBytes = 8;
// Both formats share one header layout and one key file, so the nonce, tag and key sizes of the
// two constructions must match.
static_assert(crypto_secretbox_NONCEBYTES == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(crypto_secretbox_MACBYTES == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(crypto_secretbox_KEYBYTES == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
// With the 24-byte nonce and 16-byte tag: header 1 + 8 + 24 = 33 bytes, fixed overhead 49, so a
// 17-byte secret becomes a 66-byte blob.
constexpr std::size_t kHeaderBytes = 1 + kKeyIdBytes + crypto_secretbox_NONCEBYTES;
constexpr std::size_t kOverhead = kHeaderBytes + crypto_secretbox_MACBYTES;
constexpr char kKeyIdContext[] = "plat data protection key id";

// A key in memory, wiped when it goes.
struct Key {
  BYTE bytes[crypto_secretbox_KEYBYTES];
  // Zeroed at construction too, so a key that is never loaded holds no stale stack bytes.
  Key() { sodium_memzero(bytes, sizeof bytes); }
  ~Key() { sodium_memzero(bytes, sizeof bytes); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // Names the key in a blob without revealing anything about it.
  void Id(BYTE out[kKeyIdBytes]) const {
    // A keyed hash of a fixed string under the key bytes, cut from 16 to 8 bytes: equal keys give
    // equal ids, and the id cannot be inverted to the key.
    BYTE hash[crypto_generichash_BYTES_MIN];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const BYTE*>(kKeyIdContext), sizeof kKeyIdContext - 1, bytes,
                       sizeof bytes);
    std::memcpy(out, hash, kKeyIdBytes);
  }
};

// Any errno not listed here is reported as access denied.
LONG FromErrno(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_ACCESS_DENIED;
  }
}

// An end of file before `size` bytes arrive counts as failure, so a file that shrank after fstat
// is not read as a key.
bool ReadAll(int fd, BYTE* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const BYTE* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

LONG ReadKey(const std::string& path, Key* key) {
  // O_NONBLOCK keeps an open of a FIFO from waiting for a writer; the S_ISREG check below then
  // refuses it.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return FromErrno(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return FromErrno(errno);
  // The key file must be exactly 32 bytes; 31 or 33 gives NTE_BAD_KEY rather than a partly filled
  // or truncated key.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(sizeof key->bytes)) return NTE_BAD_KEY;
  return ReadAll(fd.get(), key->bytes, sizeof key->bytes) ? ERROR_SUCCESS : NTE_BAD_KEY;
}

void SyncDirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "key" syncs ".", "/key" syncs "/", "a/b/key" syncs "a/b".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) fsync(fd.get());
}

// Writes a complete key under a private temporary name and then links it into place: the
// key file appears whole or not at all, and link(), unlike rename(), never replaces a key
// that a racing process put there first.
LONG CreateKeyFile(const std::string& path) {
  // The pid plus 8 random bytes makes the temporary name differ between racing processes and
  // between attempts of one process.
  BYTE suffix[8];
  randombytes_buf(suffix, sizeof suffix);
  char hex[2 * sizeof suffix + 1];
  sodium_bin2hex(hex, sizeof hex, suffix, sizeof suffix);
  const std::string temp = path + ".tmp." + std::to_string(getpid()) + "." + hex;

  Key key;
  randombytes_buf(key.bytes, sizeof key.bytes);
  {
    UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return FromErrno(errno);
    // fchmod sets 0600 whatever the umask did, and the fsync makes the bytes durable before link()
    // publishes the name.
    if (fchmod(fd.get(), 0600) != 0 || !WriteAll(fd.get(), key.bytes, sizeof key.bytes) || fsync(fd.get()) != 0) {
      const int error = errno;
      unlink(temp.c_str());
      return FromErrno(error);
    }
  }
  const int linked = link(temp.c_str(), path.c_str());
  // errno is saved before unlink(), which may overwrite it; the temporary name is removed whether
  // or not the link succeeded.
  const int error = errno;
  unlink(temp.c_str());
  if (linked != 0) return FromErrno(error);
  // Syncs the directory so the new entry for the key survives a crash, not only its contents.
  SyncDirectoryOf(path);
  return ERROR_SUCCESS;
}

LONG LoadKey(const std::string& keyFile, Key* key) {
  // Must run before randombytes_buf or any other libsodium call in CreateKeyFile or the sealing
  // functions.
  if (sodium_init() < 0) return ERROR_NOT_ENOUGH_MEMORY;
  // A named key is only read, never created: a missing file reaches the caller as
  // ERROR_FILE_NOT_FOUND.
  if (!keyFile.empty()) return ReadKey(keyFile, key);
  const std::string path = MachineKeyPath();
  if (const LONG result = PreparePlatRoot(); result != ERROR_SUCCESS) return result;
  // A machine key someone else made or may change seals secrets for them.
  if (const LONG result = CheckTrusted(path); result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) return result;
  LONG result = ReadKey(path, key);
  if (result != ERROR_FILE_NOT_FOUND) return result;
  const std::size_t slash = path.rfind('/');
  if (!MakeDirectories(path.substr(0, slash), PlatDirectoryMode())) return ERROR_ACCESS_DENIED;
  result = CreateKeyFile(path);
  // ERROR_FILE_EXISTS means another process linked its key first; both outcomes fall through to
  // reading what is now on disk.
  if (result != ERROR_SUCCESS && result != ERROR_FILE_EXISTS) return result;
  return ReadKey(path, key);  // ours, or the one a racing process linked first
}

// The associated data of a bound blob: its header, then the context.
std::vector<BYTE> AssociatedData(std::span<const BYTE> blob, std::span<const BYTE> context) {
  // The first 33 bytes of the blob, the format byte included, so changing the format, key id or
  // nonce fails authentication.
  std::vector<BYTE> ad(blob.begin(), blob.begin() + kHeaderBytes);
  ad.insert(ad.end(), context.begin(), context.end());
  return ad;
}

}  // namespace

std::string MachineKeyPath() { return PlatPath("system32/config/MachineKey"); }

LONG CreateProtectKeyFile(const std::string& path) {
  if (sodium_init() < 0) return ERROR_NOT_ENOUGH_MEMORY;
  return CreateKeyFile(path);
}

LONG ProtectData(std::span<const BYTE> data, std::vector<BYTE>* blob, const std::string& keyFile,
                 std::span<const BYTE> context) {
  // Keeps kOverhead + data.size() within the secret box limit, so the size of `out` cannot
  // overflow.
  if (blob == nullptr || data.size() > crypto_secretbox_MESSAGEBYTES_MAX - kOverhead) return ERROR_INVALID_PARAMETER;
  try {
    Key key;
    if (const LONG result = LoadKey(keyFile, &key); result != ERROR_SUCCESS) return result;
    std::vector<BYTE> out(kOverhead + data.size());
    // An empty context selects the unbound secret box format, which leaves nothing to authenticate
    // beyond the message.
    out[0] = context.empty() ? kFormat : kBoundFormat;
    key.Id(&out[1]);
    BYTE* nonce = &out[1 + kKeyIdBytes];
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    if (context.empty()) {
      crypto_secretbox_easy(&out[kHeaderBytes], data.data(), data.size(), nonce, key.bytes);
    } else {
      // Computed only after the key id and nonce are written into `out`, since they belong to the
      // associated data.
      const std::vector<BYTE> ad = AssociatedData(out, context);
      crypto_aead_xchacha20poly1305_ietf_encrypt(&out[kHeaderBytes], nullptr, data.data(), data.size(), ad.data(),
                                                 ad.size(), nullptr, nonce, key.bytes);
    }
    *blob = std::move(out);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

LONG UnprotectData(std::span<const BYTE> blob, std::vector<BYTE>* data, const std::string& keyFile,
                   std::span<const BYTE> context) {
  if (data == nullptr) return ERROR_INVALID_PARAMETER;
  // The size test comes first, so an empty blob never reaches blob[0].
  if (blob.size() < kOverhead || (blob[0] != kFormat && blob[0] != kBoundFormat)) return ERROR_INVALID_DATA;
  try {
    Key key;
    if (const LONG result = LoadKey(keyFile, &key); result != ERROR_SUCCESS) return result;
    BYTE id[kKeyIdBytes];
    key.Id(id);
    // Compared in constant time, and before decryption, so a blob of another key gives
    // NTE_BAD_KEY_STATE rather than NTE_BAD_DATA.
    if (sodium_memcmp(id, &blob[1], kKeyIdBytes) != 0) return NTE_BAD_KEY_STATE;
    std::vector<BYTE> out(blob.size() - kOverhead);
    const BYTE* nonce = &blob[1 + kKeyIdBytes];
    // Format 1 never looks at `context`; format 2 rebuilds the associated data from the stored
    // header and the caller's context.
    const bool opened =
        blob[0] == kFormat
            ? crypto_secretbox_open_easy(out.data(), &blob[kHeaderBytes], blob.size() - kHeaderBytes, nonce,
                                         key.bytes) == 0
            : crypto_aead_xchacha20poly1305_ietf_decrypt(
                  out.data(), nullptr, nullptr, &blob[kHeaderBytes], blob.size() - kHeaderBytes,
                  AssociatedData(blob, context).data(), kHeaderBytes + context.size(), nonce, key.bytes) == 0;
    if (!opened) return NTE_BAD_DATA;
    *data = std::move(out);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

// Gives this module's codes their own text and hands every other code to ErrorText.
std::string ProtectErrorText(LONG code) {
  switch (code) {
    case NTE_BAD_DATA: return "The protected data was changed or cut short: it fails its integrity check.";
    case NTE_BAD_KEY_STATE: return "The protected data was sealed under another key.";
    case NTE_BAD_KEY: return "The key file does not hold a valid key.";
    case ERROR_INVALID_DATA: return "The data is too short or not in the protected-data format.";
    default: return ErrorText(code);
  }
}
