// The fuzz targets' driver in the normal build, where libFuzzer is not linked: it runs the
// target once on each file it is given, and on each file of each directory it is given, in
// name order. A target that crashes on an input fails the run, so CTest replays every seed
// and every saved crash input on each test run and a target that no longer builds or no
// longer holds breaks the tests, not a later fuzzing session.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using Callback = int (*)(const std::uint8_t*, std::size_t);

extern "C" int LLVMFuzzerInitialize(int*, char***) __attribute__((weak));

namespace {

// The files a path names: itself, or a directory's regular files in name order.
bool Inputs(const std::string& path, std::vector<std::string>* files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return true;
  }
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') names.push_back(path + "/" + e->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  files->insert(files->end(), names.begin(), names.end());
  return true;
}

}  // namespace

// libFuzzer's entry for targets that have a main of their own: here it replays the arguments.
// Options ("-name=value") are libFuzzer's and are ignored.
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv, Callback callback) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(argc, argv);
  std::vector<std::string> files;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = (*argv)[i];
    if (arg.starts_with("-")) continue;
    if (!Inputs(arg, &files)) {
      std::fprintf(stderr, "replay: cannot read %s\n", arg.c_str());
      return 2;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs (usage: %s FILE|DIR...)\n", (*argv)[0]);
    return 2;
  }
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.eof() && in.fail()) {
      std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
      return 2;
    }
    // A heap copy of exactly the input's size (never null, as libFuzzer's), so that a read
    // past its end is caught.
    const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[data.size()]);
    std::copy(data.begin(), data.end(), exact.get());
    callback(exact.get(), data.size());
  }
  std::printf("replay: %zu inputs\n", files.size());
  return 0;
}
