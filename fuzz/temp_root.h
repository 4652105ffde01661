// A platform root of the fuzz target's own, below $TMPDIR (or /tmp), removed when the target
// ends normally: targets that need a root (hives, pipes) never touch a real installation.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

inline std::string& TempRootPath() {
  static std::string path;
  return path;
}

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

inline void RemoveTempRoot() {
  if (!TempRootPath().empty()) nftw(TempRootPath().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Makes the root and points PLAT_ROOT at it; aborts when it cannot (nothing could be fuzzed).
inline void UseTempRoot() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/plat-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  TempRootPath() = pattern;
  setenv("PLAT_ROOT", pattern.c_str(), 1);
  std::atexit(RemoveTempRoot);
}

}  // namespace fuzz
