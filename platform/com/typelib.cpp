/*
 * Loads type libraries from module resources and serves them as ITypeLib objects over a shared,
 * immutable parsed description. LoadTypeLibEx has ReadLibrary open the module as a data file and
 * parse its resource TYPELIB 1, or reuse an earlier parse from a process-wide cache keyed by file
 * identity. It then wraps the description in a TypeLibImpl and registers it when asked to, or when
 * it was given a bare file name. Type information objects are made on demand through MakeTypeInfo,
 * each referring back to this library object, and ViewOf lets the rest of the platform recover the
 * parsed description.
 */
#include "platform/com/typelib.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <new>
#include <tuple>

#include "platform/com/comptr.h"
#include "platform/com/type_view.h"
#include "platform/com/unknown_impl.h"
#include "platform/core/text.h"
#include "platform/resources/resources.h"

namespace com {
namespace {

// Private: answers QueryInterface on library objects made here, so that ViewOf can tell them.
constexpr IID kIidTypeLibImpl = {0xF7626C59, 0xB9C5, 0x4B7A, {0xA2, 0x54, 0x7F, 0x4C, 0xB9, 0x8E, 0xAD, 0xCB}};

BSTR NewBstr(std::u16string_view text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

class TypeLibImpl final : public UnknownImpl<TypeLibImpl, Answers<ITypeLib, IID_ITypeLib, kIidTypeLibImpl>> {
 public:
  // The same description is shared by every type information object made from this library.
  explicit TypeLibImpl(std::shared_ptr<const tlb::Library> library) : library_(std::move(library)) {}

  UINT GetTypeInfoCount() override { return static_cast<UINT>(library_->types.size()); }

  HRESULT GetTypeInfo(UINT index, ITypeInfo** info) override {
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    if (index >= library_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
    // Each call makes a new object, so two calls for one index return different pointers over the
    // same description.
    return MakeTypeInfo(this, library_, static_cast<int>(index), info);
  }

  HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) override {
    if (kind == nullptr) return E_INVALIDARG;
    if (index >= library_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
    const tlb::Kind k = library_->types[index].kind;
    *kind = k == tlb::Kind::kInterface ? TKIND_INTERFACE : k == tlb::Kind::kRecord ? TKIND_RECORD : TKIND_COCLASS;
    return S_OK;
  }

  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    const int index = library_->Find(guid);
    return index < 0 ? TYPE_E_ELEMENTNOTFOUND : MakeTypeInfo(this, library_, index, info);
  }

  // The flags field is always 0; the block must be freed with ReleaseTLibAttr, which deletes it.
  HRESULT GetLibAttr(TLIBATTR** attr) override {
    if (attr == nullptr) return E_INVALIDARG;
    *attr = new (std::nothrow) TLIBATTR{library_->guid,  library_->lcid,  static_cast<SYSKIND>(library_->syskind),
                                        library_->major, library_->minor, 0};
    return *attr != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) override {
    // Accepts -1 for the library itself and 0 to count - 1 for a type; with 3 types, both 3 and -2
    // give TYPE_E_ELEMENTNOTFOUND.
    if (index < -1 || index >= static_cast<INT>(library_->types.size())) return TYPE_E_ELEMENTNOTFOUND;
    // std::tie yields a tuple of references, so n and help alias strings inside the description
    // without copying them.
    const auto& [n, help] = index < 0 ? std::tie(library_->name, library_->help)
                                      : std::tie(library_->types[static_cast<std::size_t>(index)].name,
                                                 library_->types[static_cast<std::size_t>(index)].help);
    if (name != nullptr) *name = NewBstr(n);
    if (doc != nullptr) *doc = help.empty() ? nullptr : NewBstr(help);
    if (helpContext != nullptr) *helpContext = 0;
    if (helpFile != nullptr) *helpFile = nullptr;
    return S_OK;
  }

  void ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }

  const std::shared_ptr<const tlb::Library>& library() const { return library_; }

 private:
  std::shared_ptr<const tlb::Library> library_;
};

// Parsed libraries by file identity, so that a server creating many objects (each loading the
// registered library) parses its description once; a rebuilt file is parsed again.
class LibraryCache {
 public:
  using Key = std::tuple<std::string, dev_t, ino_t, off_t, std::int64_t>;

  // A stat failure makes the file uncacheable, but loading still goes ahead.
  static bool KeyOf(const std::string& path, Key* key) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    *key = {path, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec};
    return true;
  }
  // The mutex is needed because loads may run on several threads at once.
  std::shared_ptr<const tlb::Library> Find(const Key& key) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }
  void Put(const Key& key, std::shared_ptr<const tlb::Library> library) {
    std::lock_guard lock(mutex_);
    // Overwrites: when two threads parse the same file at the same time, the later parse replaces
    // the earlier one in the map, and each caller keeps its own.
    entries_[key] = std::move(library);
  }

 private:
  std::mutex mutex_;
  std::map<Key, std::shared_ptr<const tlb::Library>> entries_;
};

LibraryCache& Cache() {
  // Allocated once and never destroyed, so it is still usable from other objects' destructors at
  // exit.
  static auto* cache = new LibraryCache;
  return *cache;
}

// A module opened as a data file, freed on every path.
class DataModule {
 public:
  // Loaded as a data file, so its resources can be read without running any of its code.
  explicit DataModule(LPCOLESTR file) : h_(LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
  ~DataModule() {
    if (h_ != nullptr) FreeLibrary(h_);
  }
  DataModule(const DataModule&) = delete;
  DataModule& operator=(const DataModule&) = delete;
  HMODULE get() const { return h_; }

 private:
  HMODULE h_;
};

// Reads and parses type library 1 of the module file `file`; *path is the file's host path.
HRESULT ReadLibrary(LPCOLESTR file, std::string* path, std::shared_ptr<const tlb::Library>* library) {
  DataModule module(file);
  if (module.get() == nullptr) return TYPE_E_CANTLOADLIBRARY;
  *path = ModulePath(module.get());
  LibraryCache::Key key;
  const bool cacheable = LibraryCache::KeyOf(*path, &key);
  // On a cache hit the resource is never touched; the module is still freed when `module` goes out
  // of scope.
  if (cacheable && (*library = Cache().Find(key))) return S_OK;
  const HRSRC resource = FindResourceW(module.get(), MAKEINTRESOURCEW(1), u"TYPELIB");
  if (resource == nullptr) return TYPE_E_CANTLOADLIBRARY;
  // The text points into the loaded module, so parsing must finish before DataModule frees the
  // module at the end of the function.
  const auto* text = static_cast<const char*>(LockResource(LoadResource(module.get(), resource)));
  auto parsed = std::make_shared<tlb::Library>();
  std::string error;
  // A failed parse caches nothing and leaves *library unset.
  if (!tlb::ParseLibraryText(std::string_view(text, SizeofResource(module.get(), resource)), parsed.get(), &error))
    return TYPE_E_UNSUPFORMAT;
  *library = std::move(parsed);
  // Only successful parses are cached.
  if (cacheable) Cache().Put(key, *library);
  return S_OK;
}

bool IsBareName(std::u16string_view file) {
  // A bare name has no slash, no backslash and no drive prefix: a.exe is bare, while C:a.exe and
  // dir/a.exe are not.
  return file.find_first_of(u"\\/") == std::u16string_view::npos && !(file.size() >= 2 && file[1] == u':');
}

}  // namespace

bool ViewOf(ITypeLib* lib, std::shared_ptr<const tlb::Library>* library) {
  void* impl = nullptr;
  // Same technique as ViewOf for type information, using the library's private identifier.
  if (lib == nullptr || FAILED(lib->QueryInterface(kIidTypeLibImpl, &impl))) return false;
  auto* own = static_cast<TypeLibImpl*>(static_cast<ITypeLib*>(impl));
  *library = own->library();
  own->Release();
  return true;
}

}  // namespace com

HRESULT LoadTypeLibEx(LPCOLESTR file, REGKIND kind, ITypeLib** lib) {
  if (lib == nullptr) return E_INVALIDARG;
  *lib = nullptr;
  // Rejects kinds outside the three REGKIND values as well as empty names.
  if (file == nullptr || *file == 0 || kind < REGKIND_DEFAULT || kind > REGKIND_NONE) return E_INVALIDARG;
  std::string path;
  std::shared_ptr<const tlb::Library> library;
  if (const HRESULT hr = com::ReadLibrary(file, &path, &library); FAILED(hr)) return hr;
  // Attach adopts the initial reference; if registration fails, `made` releases it and *lib stays
  // nullptr.
  auto made = ComPtr<ITypeLib>::Attach(new (std::nothrow) com::TypeLibImpl(std::move(library)));
  if (!made) return E_OUTOFMEMORY;
  // Registration records the path the loader resolved, not the name that was passed in, so a bare
  // name is stored as a full path.
  if (kind == REGKIND_REGISTER || (kind == REGKIND_DEFAULT && com::IsBareName(WideView(file)))) {
    if (const HRESULT hr = RegisterTypeLib(made.get(), ToUtf16(path).c_str(), nullptr); FAILED(hr)) return hr;
  }
  *lib = made.release();
  return S_OK;
}

// With the default kind, a bare name is also registered.
HRESULT LoadTypeLib(LPCOLESTR file, ITypeLib** lib) { return LoadTypeLibEx(file, REGKIND_DEFAULT, lib); }
