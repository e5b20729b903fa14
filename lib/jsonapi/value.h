// Decoded JSON values: null, boolean, number (always a 64-bit floating-point value), text, array
// and object with text keys. Attributes, relationships and meta of JSON:API documents hold them.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zvk::jsonapi {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}    // NOLINT: a null converts implicitly like the other kinds
  Value(bool b) : v_(b) {}    // NOLINT
  Value(double d) : v_(d) {}  // NOLINT
  Value(int i) : v_(static_cast<double>(i)) {}       // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(Array a) : v_(std::move(a)) {}               // NOLINT
  Value(Object o) : v_(std::move(o)) {}              // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Accessors of the held kind; calling one for another kind is a programming error.
  bool AsBool() const { return std::get<bool>(v_); }
  double AsNumber() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }

  bool operator==(const Value& o) const = default;

 private:
  std::variant<std::monostate, bool, double, std::string, Array, Object> v_;
};

// The kind's name as the decoder's messages print it: "string", "bool", "float64", "slice",
// "map", or "invalid" for null.
std::string_view KindName(const Value& v);

// The value in its default text form: texts unchanged, numbers in the shortest form that reads
// back the same (exponent form from 1e+06 on and below 1e-04: "1.5e+06"), arrays as "[a b]",
// objects as "map[k:v]" with keys in byte order, null as "<nil>".
std::string FormatValue(const Value& v);

}  // namespace zvk::jsonapi
