// Command-line helpers of the storage-sim subcommands: numbers and --options checked whole.
#pragma once

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>

// Prints "usage: storage-sim USAGE" and returns 2.
int StorageSimUsage(const char* usage);

// A decimal number, nothing else, within [min, max].
bool ParseNumber(std::string_view text, long long min, long long max, long long* value);

struct Options {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  bool Has(const std::string& name) const { return values.count(name) > 0 || flags.count(name) > 0; }
  std::string Value(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

// argv[start..argc) as options: each of `valued` takes the next argument, each of `flags`
// none; each at most once. False for anything else (an unknown option, a missing value, a
// repeat, a stray argument).
bool ParseOptions(int argc, char** argv, int start, std::initializer_list<const char*> valued,
                  std::initializer_list<const char*> flags, Options* options);
