// A tree of keys and values behind the registry API: a hive in SQLite, or a tree kept
// elsewhere (the cluster database) that the registry shows at a mount point of
// HKEY_LOCAL_MACHINE. The registry API does handles, roots, path parsing, access rights and
// buffer rules; a store only keeps the tree.
//
// Every operation is atomic and reports platform error numbers: ERROR_KEY_DELETED when `key`
// no longer exists, ERROR_FILE_NOT_FOUND for a missing key or value below it.
// Stores are shared between threads and must be safe for concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/types.h"

namespace reg {

// Names are split and checked by the caller: no empty component, none longer than 255.
using Path = std::vector<std::u16string>;
using Bytes = std::vector<BYTE>;

// A key as a store identifies it. `id` tells a key from a later key of the same path (so a
// handle to a deleted and re-created key reports ERROR_KEY_DELETED); `path` is whatever
// else the store needs to find it.
struct Node {
  std::int64_t id = 0;
  std::u16string path;
};

struct KeyInfo {
  DWORD subKeys = 0, maxSubKeyLen = 0, maxClassLen = 0;
  DWORD values = 0, maxValueNameLen = 0, maxValueLen = 0;
  std::u16string keyClass;
  ULONGLONG lastWrite = 0;  // FILETIME units
};

struct Value {
  std::u16string name;
  DWORD type = 0;
  Bytes data;
};

// Where a walk of a key's subkeys or of its values last stood, kept by the handle that walks.
// A store may use it to find entry `index` without counting from the first entry; it is only
// a shortcut: a store takes it only while the key has not changed since, and otherwise finds
// the entry by its position in the key's current contents, as without a cursor.
struct EnumCursor {
  bool valid = false;
  DWORD index = 0;
  std::string last;        // the store's sort key of entry `index`
  std::int64_t stamp = 0;  // the store's change stamp of the key when that entry was read
};

class Store {
 public:
  virtual ~Store() = default;

  // The root key of the tree.
  virtual LSTATUS Root(Node* out) = 0;
  virtual LSTATUS Open(const Node& base, const Path& path, Node* out) = 0;
  // Opens or creates base\path; *created tells whether the last key was new.
  virtual LSTATUS Create(const Node& base, const Path& path, const std::u16string& keyClass, Node* out,
                         bool* created) = 0;
  // Deletes base\path (base itself when path is empty) when it has no subkeys
  // (ERROR_ACCESS_DENIED otherwise); withTree deletes everything below too. The root cannot be
  // deleted (ERROR_ACCESS_DENIED).
  virtual LSTATUS Delete(const Node& base, const Path& path, bool withTree) = 0;
  // Deletes every subkey and value of `key`, keeping the key.
  virtual LSTATUS Clear(const Node& key) = 0;

  virtual LSTATUS GetValue(const Node& key, const std::u16string& name, Value* out) = 0;
  // The value `name` of base\path, as Open and GetValue find it; a store that can reads both
  // at once.
  virtual LSTATUS GetValueAt(const Node& base, const Path& path, const std::u16string& name, Value* out) {
    Node key;
    const LSTATUS r = Open(base, path, &key);
    return r == ERROR_SUCCESS ? GetValue(key, name, out) : r;
  }
  virtual LSTATUS SetValue(const Node& key, const std::u16string& name, DWORD type, const BYTE* data, DWORD size) = 0;
  virtual LSTATUS DeleteValue(const Node& key, const std::u16string& name) = 0;

  // Subkey or value number `index` in case-insensitive name order; ERROR_NO_MORE_ITEMS past the end.
  virtual LSTATUS EnumKey(const Node& key, DWORD index, std::u16string* name, std::u16string* keyClass,
                          ULONGLONG* lastWrite) = 0;
  virtual LSTATUS EnumValue(const Node& key, DWORD index, Value* out) = 0;
  // The same with the walk's cursor, which a successful call leaves at `index`. A store that
  // keeps no cursor enumerates by position.
  virtual LSTATUS EnumKeyAt(const Node& key, DWORD index, EnumCursor* cursor, std::u16string* name,
                            std::u16string* keyClass, ULONGLONG* lastWrite) {
    (void)cursor;
    return EnumKey(key, index, name, keyClass, lastWrite);
  }
  virtual LSTATUS EnumValueAt(const Node& key, DWORD index, EnumCursor* cursor, Value* out) {
    (void)cursor;
    return EnumValue(key, index, out);
  }
  virtual LSTATUS QueryInfo(const Node& key, KeyInfo* out) = 0;

  // Calls `changed` once, from any thread, after the next committed change of the kinds in
  // `filter` to `key` (or below it with `subtree`), made by any process. Returns a cookie for
  // Unwatch. A store that cannot watch returns ERROR_NOT_SUPPORTED.
  virtual LSTATUS Watch(const Node& key, bool subtree, DWORD filter, std::function<void()> changed,
                        std::uint64_t* cookie) = 0;
  // Cancels a watch that has not fired; its callback is not called.
  virtual void Unwatch(std::uint64_t cookie) = 0;
};

// A store shown below HKEY_LOCAL_MACHINE under `name` (for example "Cluster"). `open` is
// called at each open through HKEY_LOCAL_MACHINE and returns nullptr when the store is not
// available now; HKEY_LOCAL_MACHINE then has no such key. Call once per name, at start-up
// (a static initialiser of the room that provides the store).
void RegisterMount(const std::u16string& name, std::function<std::shared_ptr<Store>()> open);

}  // namespace reg
