// The small piece of JSON the etcd gateway speaks: a parser for its replies (requests carry
// only base64 text and numbers, and are written by hand). Not a general JSON library: numbers
// are kept as their literal text, and nesting deeper than 64 levels is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cluster::json {

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's content, or a number's literal
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // Defined where Value is complete: clang checks the members' destructors for the implicit
  // constructor inside the class, where std::pair<std::string, Value> cannot be made yet.
  Value();

  // The member `name` of an object; nullptr when absent or when this is no object.
  const Value* Find(std::string_view name) const;
  // A number or a string of decimal digits (the gateway writes 64-bit numbers as strings);
  // 0 for anything else, as the gateway omits members that are 0.
  std::int64_t AsInt() const;
  // True for `true`; false for anything else, including absence.
  bool AsBool() const { return kind == Kind::kBool && boolean; }
};

// Parses one JSON document (surrounding white space allowed). Returns false on any syntax
// error, leaving *out unspecified.
bool Parse(std::string_view text, Value* out);

}  // namespace cluster::json
