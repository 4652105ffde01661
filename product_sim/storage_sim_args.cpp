#include "product_sim/storage_sim_args.h"

#include <cstdio>

int StorageSimUsage(const char* usage) {
  std::fprintf(stderr, "usage: storage-sim %s\n", usage);
  return 2;
}

bool ParseNumber(std::string_view text, long long min, long long max, long long* value) {
  if (text.empty() || text.size() > 12) return false;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < min || n > max) return false;
  *value = n;
  return true;
}

bool ParseOptions(int argc, char** argv, int start, std::initializer_list<const char*> valued,
                  std::initializer_list<const char*> flags, Options* options) {
  for (int i = start; i < argc; ++i) {
    const std::string name = argv[i];
    if (options->Has(name)) return false;
    bool known = false;
    for (const char* v : valued)
      if (name == v) {
        if (i + 1 >= argc) return false;
        options->values[name] = argv[++i];
        known = true;
      }
    for (const char* f : flags)
      if (name == f) {
        options->flags.insert(name);
        known = true;
      }
    if (!known) return false;
  }
  return true;
}
