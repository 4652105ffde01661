// A program with the platform layer linked in (plat_static) runs no code module: such a module
// links libplat.so and would run on a second platform layer. Data files still load.
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/resources/resources.h"

namespace {

bool LibplatMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libplat.so") != std::string::npos) return true;
  return false;
}

TEST(LinkedIn, CodeModulesAreRefusedAndDataFilesLoad) {
  const std::u16string library = ToUtf16(LIBPLAT);
  ASSERT_FALSE(LibplatMapped());

  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(library.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(LibplatMapped()) << "the refused module was loaded all the same";

  const HMODULE data = LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(GetProcAddress(data, "LoadStringW"), nullptr);
  EXPECT_TRUE(FreeLibrary(data));
  EXPECT_FALSE(LibplatMapped());
}

}  // namespace
