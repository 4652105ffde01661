// Command-line defaults for the benchmarks whose rivals share a busy machine (mail_bench,
// alert_bench): each benchmark repeated, the repetitions of all benchmarks run in random
// order, and only their aggregates shown. A benchmark run after a burst of other work would
// otherwise lose to one run before it; interleaved, every benchmark meets the same load on
// average and the medians compare fairly.
#pragma once

#include <string>
#include <vector>

// argv with the defaults put before the caller's own arguments, so that a flag the caller
// gives (--benchmark_repetitions=1 for a quick look) overrides its default. The result's
// strings live as long as the process; pass its size and data to benchmark::Initialize.
inline std::vector<char*> InterleavedByDefault(int argc, char** argv) {
  static std::string defaults[] = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                                   "--benchmark_display_aggregates_only=true"};
  std::vector<char*> out;
  out.push_back(argv[0]);
  for (auto& flag : defaults) out.push_back(flag.data());
  for (int i = 1; i < argc; ++i) out.push_back(argv[i]);
  out.push_back(nullptr);
  return out;
}
