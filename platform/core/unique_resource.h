// The one shape of an owner of something a call closes (a descriptor, a handle, a key): it
// moves and never copies, and closes what it holds when it ends or is reset.
#pragma once

#include <utility>

// Traits: `Value` (the held type), `kNone` (what holds nothing), `Valid(value)` and
// `Close(value)`, called only for a valid value.
template <typename Traits>
class UniqueResource {
 public:
  using Value = typename Traits::Value;

  UniqueResource() = default;
  explicit UniqueResource(Value value) : value_(value) {}
  ~UniqueResource() { reset(); }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& o) noexcept : value_(o.release()) {}
  UniqueResource& operator=(UniqueResource&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }

  Value get() const { return value_; }
  explicit operator bool() const { return Traits::Valid(value_); }
  void reset(Value value = Traits::kNone) {
    if (Traits::Valid(value_)) Traits::Close(value_);
    value_ = value;
  }
  Value release() { return std::exchange(value_, Traits::kNone); }

 protected:
  Value value_ = Traits::kNone;
};
