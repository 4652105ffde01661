// Standard streams for code under test that writes to and reads from std::FILE*: output and
// error go to memory and are read back as text; input comes from a given text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

class CapturedStreams {
 public:
  explicit CapturedStreams(std::string input = "") : input_(std::move(input)) {
    out_ = open_memstream(&outText_, &outSize_);
    err_ = open_memstream(&errText_, &errSize_);
    // fmemopen refuses an empty buffer; an empty input is /dev/null's.
    in_ = input_.empty() ? std::fopen("/dev/null", "r") : fmemopen(input_.data(), input_.size(), "r");
    if (out_ == nullptr || err_ == nullptr || in_ == nullptr) throw std::runtime_error("streams in memory");
  }
  ~CapturedStreams() {
    std::fclose(out_);
    std::fclose(err_);
    std::fclose(in_);
    std::free(outText_);
    std::free(errText_);
  }
  CapturedStreams(const CapturedStreams&) = delete;
  CapturedStreams& operator=(const CapturedStreams&) = delete;

  std::FILE* out() { return out_; }
  std::FILE* err() { return err_; }
  std::FILE* in() { return in_; }

  // What was written so far.
  std::string Out() { return Text(out_, outText_, outSize_); }
  std::string Err() { return Text(err_, errText_, errSize_); }

 private:
  // The stream sets `text` and `size` when flushed.
  static std::string Text(std::FILE* stream, char* const& text, const std::size_t& size) {
    std::fflush(stream);
    return text == nullptr ? std::string() : std::string(text, size);
  }

  std::string input_;
  char* outText_ = nullptr;
  char* errText_ = nullptr;
  std::size_t outSize_ = 0, errSize_ = 0;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  std::FILE* in_ = nullptr;
};
