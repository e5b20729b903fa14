// Implementation details shared by the package's .cc files; not part of the package surface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/stack.h"
#include "lib/dynval/value.h"

namespace zvk::dynval {
namespace internal {

enum class State : std::uint8_t { kKnown, kUnknown, kNull };

// What is known about an unknown value.
struct Refinement {
  bool not_null = false;
  std::optional<std::string> prefix;
  std::optional<std::pair<Number, bool>> lower, upper;
  std::optional<std::int64_t> len_lo, len_hi;
  bool Empty() const { return !not_null && !prefix && !lower && !upper && !len_lo && !len_hi; }
  bool operator==(const Refinement& o) const;
};

using Elements = std::vector<Value>;                         // list, set, tuple, object
using Entries = std::vector<std::pair<std::string, Value>>;  // map, sorted by key

// The payload of an unknown value is its refinement, held apart: refinements are rare and large.
struct ValueCore {
  dynval::Type type;
  State state = State::kKnown;
  std::variant<std::monostate, bool, Number, std::string, Elements, Entries,
               std::shared_ptr<const void>, std::shared_ptr<const Refinement>>
      payload;
};

[[noreturn]] void Abort(const std::string& msg);

// "<path>: <msg>", or just the message at the root.
inline std::string AtPath(const std::string& path, const std::string& msg) {
  return path.empty() ? msg : path + ": " + msg;
}

// The deepest nesting of arrays and objects (JSON) and of arrays and maps (MessagePack) that the
// readers and writers follow, and their errors beyond it and when the thread's stack runs low.
inline constexpr int kMaxValueDepth = 512;
inline const std::string kNestedTooDeeply = "value nested deeper than 512 levels";
inline const std::string kReadStackError =
    "value nested too deeply for the stack space left to read it";
inline const std::string kWriteStackError =
    "value nested too deeply for the stack space left to write it";

// NFC with invalid UTF-8 bytes kept unchanged in place.
std::string NormalizeNFC(std::string_view s);
// NFC, then cut back so that the text ends on a whole grapheme cluster.
std::string NormalizePrefix(std::string_view s);

// Total order of values used for sets (marks ignored).
int CompareValues(const Value& a, const Value& b);

}  // namespace internal

// Private construction of values for the package's own code.
struct ValueAccess {
  static const internal::ValueCore* Core(const Value& v) { return v.core_.get(); }
  static Value Make(internal::ValueCore core) {
    return Value(std::make_shared<const internal::ValueCore>(std::move(core)), nullptr);
  }
  static Value Make(std::shared_ptr<const internal::ValueCore> core,
                    std::shared_ptr<const MarkSet> marks) {
    return Value(std::move(core), std::move(marks));
  }
  static const std::shared_ptr<const internal::ValueCore>& CoreShared(const Value& v) {
    return v.core_;
  }
  static const std::shared_ptr<const MarkSet>& MarksShared(const Value& v) { return v.marks_; }
  // A string value of text already in NFC.
  static Value RawString(std::string s);
  // A known value of `type` with new children (same layout as `like`).
  static Value WithElements(const Value& like, internal::Elements elems);
  static Value WithEntries(const Value& like, internal::Entries entries);
  // The refinement of an unknown value, or null.
  static const internal::Refinement* RefinementOf(const Value& v);
  static Value RefinedUnknown(const Type& t, internal::Refinement r);
};

}  // namespace zvk::dynval
