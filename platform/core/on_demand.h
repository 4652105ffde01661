// Libraries loaded on first use.
//
// A library that only a few operations need is not linked into libplat: every program would
// load it, with its own dependencies, at each start for work that few runs do. The room that
// needs it opens it here on the first such operation, once per process, and keeps it for the
// life of the process.
#pragma once

#include <string>

// One library opened with dlopen, and its functions found by name. Not thread-safe: build it
// inside a function-local static initialiser, which runs once and makes later callers wait.
class OnDemandLibrary {
 public:
  // Opens `soname` ("libcap.so.2"); `neededFor` ("privileges") completes the failure text.
  OnDemandLibrary(const char* soname, const char* neededFor);
  OnDemandLibrary(const OnDemandLibrary&) = delete;
  OnDemandLibrary& operator=(const OnDemandLibrary&) = delete;

  // Sets *function to the library's `symbol`; to nullptr, recording why, when the library did
  // not open or lacks it.
  template <typename F>
  void Resolve(const char* symbol, F* function) {
    *function = reinterpret_cast<F>(Find(symbol));
  }

  // Empty while the library opened and every function resolved so far was found; otherwise
  // the first failure, in English, naming the library.
  const std::string& failure() const { return failure_; }

 private:
  void* Find(const char* symbol);

  const char* soname_;
  void* handle_ = nullptr;
  std::string failure_;
};
