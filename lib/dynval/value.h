// Dynamic values: typed, possibly null, possibly not yet known (unknown, with optional
// refinements), possibly carrying marks. A Value is immutable and cheap to copy (two shared
// pointers); copies share their payload and may be used from several threads at once.
//
// Accessors that need a known, non-null value of a certain kind (AsString, Index, GetAttr, ...)
// treat a violation as a programming error and abort with a message; callers check first
// (IsKnown, IsNull, HasIndex, Type). Accessors read through marks; marks travel to the results of
// Index, GetAttr, Length, HasIndex and element iteration.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/dynval/number.h"
#include "lib/dynval/type.h"

namespace zvk::dynval {

// A mark: an arbitrary text attached to a value. Two have a meaning in the system: kSensitive
// ("Sensitive") and kEphemeral ("Ephemeral").
class Mark {
 public:
  explicit Mark(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  auto operator<=>(const Mark&) const = default;
  bool operator==(const Mark&) const = default;

 private:
  std::string text_;
};

inline const Mark kSensitive{"Sensitive"};
inline const Mark kEphemeral{"Ephemeral"};

// A set of marks, kept sorted and without duplicates.
class MarkSet {
 public:
  MarkSet() = default;
  MarkSet(std::initializer_list<Mark> marks);
  bool empty() const { return marks_.empty(); }
  std::size_t size() const { return marks_.size(); }
  bool Has(const Mark& m) const;
  void Add(const Mark& m);
  void AddAll(const MarkSet& o);
  void Remove(const Mark& m);
  const std::vector<Mark>& Marks() const { return marks_; }
  bool operator==(const MarkSet&) const = default;
  auto begin() const { return marks_.begin(); }
  auto end() const { return marks_.end(); }

 private:
  std::vector<Mark> marks_;
};

class Value;

// One step of a path into a value: an attribute of an object, or an index (a number for a list
// or tuple, a string for a map, the element itself for a set).
struct PathStep {
  enum class Kind : std::uint8_t { kGetAttr, kIndex };
  Kind kind = Kind::kGetAttr;
  std::string name;                 // kGetAttr
  std::shared_ptr<const Value> key;  // kIndex
  static PathStep Attr(std::string name);
  static PathStep Index(Value key);
  bool operator==(const PathStep& o) const;
};
using Path = std::vector<PathStep>;

// Marks found at (or to put on) the value at a path.
struct PathValueMarks {
  Path path;
  MarkSet marks;
  bool operator==(const PathValueMarks&) const = default;
};

namespace internal {
struct ValueCore;
}  // namespace internal

class RefinementBuilder;
class ValueRange;

class Value {
 public:
  // The absent value: no type, neither null nor unknown.
  Value() = default;

  // --- Kind and state ---
  // The value's type (the absent type for the absent value).
  const dynval::Type& Type() const;
  bool IsAbsent() const { return core_ == nullptr; }
  bool IsKnown() const;
  bool IsNull() const;
  // Known, and every nested value known too (marks ignored).
  bool IsWhollyKnown() const;

  // --- Primitive payloads (known, non-null values of the right type) ---
  const std::string& AsString() const;
  const Number& AsNumber() const;
  bool AsBool() const;
  // True for the known bool true; false for false and for a null bool. Unknown aborts.
  bool True() const;
  // The payload of a known capsule value.
  const void* CapsulePayload() const;
  std::shared_ptr<const void> CapsulePayloadShared() const;

  // --- Collections and structures ---
  // Element count of a known list, set, map, tuple or object.
  std::int64_t LengthInt() const;
  // The length as a number value carrying this value's marks; unknown (refined by what is known)
  // when the length is not known.
  Value Length() const;
  // Whether a list, tuple or map has an element under `key`: a bool value (unknown when either is
  // unknown), carrying the marks of both.
  Value HasIndex(const Value& key) const;
  // The element under `key` of a list, tuple or map (HasIndex must hold), carrying the marks of
  // the collection and the key. An unknown collection or key gives an unknown element.
  Value Index(const Value& key) const;
  // The attribute of an object (the type must have it), carrying the object's marks.
  Value GetAttr(std::string_view name) const;
  // Whether a known set holds `element` (a bool value; unknown when not decidable).
  Value HasElement(const Value& element) const;

  // Element iteration in a fixed order: lists and tuples by index, maps by key and objects by
  // attribute name in ascending byte order, sets in their defined order. `fn` receives the key
  // (index number, key or name string, or the element itself for sets) and the element, both
  // carrying this value's marks; returning false stops. The value must be known and not null.
  void ForEachElement(const std::function<bool(const Value& key, const Value& elem)>& fn) const;
  // The elements of a known list, set or tuple (or object attribute values), in order, carrying
  // this value's marks.
  std::vector<Value> AsValueSlice() const;
  // The entries of a known map or object in key order, carrying this value's marks.
  std::vector<std::pair<std::string, Value>> AsValueMap() const;

  // --- Marks ---
  bool IsMarked() const { return marks_ != nullptr; }
  bool HasMark(const Mark& m) const;
  // The top-level marks.
  MarkSet Marks() const;
  // A copy carrying `m` in addition.
  Value WithMark(const Mark& m) const;
  Value WithMarks(const MarkSet& marks) const;
  // The value without top-level marks, and those marks.
  std::pair<Value, MarkSet> Unmark() const;
  // The value without any marks at any depth, and all marks found.
  std::pair<Value, MarkSet> UnmarkDeep() const;
  // The value without any marks, and where each mark set stood (paths in iteration order,
  // outer values before inner ones).
  std::pair<Value, std::vector<PathValueMarks>> UnmarkDeepWithPaths() const;
  // A copy with each entry's marks added to the value at its path; paths that do not exist in
  // the value are ignored.
  Value MarkWithPaths(const std::vector<PathValueMarks>& pvm) const;
  // True when this value or any nested value carries `m`.
  bool HasMarkDeep(const Mark& m) const;
  // True when this value or any nested value carries a mark.
  bool ContainsMarked() const;

  // --- Refinements and ranges ---
  // What the value can be; for a known value, the value itself.
  ValueRange Range() const;
  // A builder of refinements; only unknown values of the dynamic type's concrete types change.
  RefinementBuilder Refine() const;
  // Shorthand for Refine().NotNull().NewValue().
  Value RefineNotNull() const;

  // --- Comparison and text ---
  // Deep identity: same type, state, payload, refinements and marks (numbers by value).
  bool RawEquals(const Value& o) const;
  // Constructor-like text for messages: dynval.StringVal("a"), dynval.UnknownVal(dynval.Number).
  std::string GoString() const;

 private:
  friend struct ValueAccess;
  Value(std::shared_ptr<const internal::ValueCore> core, std::shared_ptr<const MarkSet> marks)
      : core_(std::move(core)), marks_(std::move(marks)) {}

  std::shared_ptr<const internal::ValueCore> core_;
  std::shared_ptr<const MarkSet> marks_;  // null when unmarked; never empty
};

// --- Constructors ---
Value StringVal(std::string_view s);  // normalised to NFC; invalid UTF-8 kept unchanged
Value NumberVal(Number n);
Value NumberIntVal(std::int64_t v);
Value NumberUIntVal(std::uint64_t v);
// A double enters as the number its shortest round-trip decimal text names, read at full
// precision: NumberFloatVal(0.1) equals the literal 0.1, and 0.1 + 0.2 is 0.3. Infinities stay
// infinities; NaN is a programming error (aborts).
Value NumberFloatVal(double v);
Value BoolVal(bool b);
Value True();
Value False();
Value Zero();  // the number 0
Value PositiveInfinity();
Value NegativeInfinity();
// Non-empty lists and sets whose elements all have one type (a programming error otherwise).
// Set elements are deduplicated and put in the defined set order; their marks move to the set.
Value ListVal(std::vector<Value> elems);
Value ListValEmpty(Type element);
Value SetVal(std::vector<Value> elems);
Value SetValEmpty(Type element);
// Non-empty maps whose elements all have one type; keys are normalised to NFC, a later duplicate
// replaces an earlier one.
Value MapVal(std::vector<std::pair<std::string, Value>> entries);
Value MapValEmpty(Type element);
// Objects: the attribute types come from the values; a later duplicate name replaces an earlier.
Value ObjectVal(std::vector<std::pair<std::string, Value>> attrs);
Value EmptyObjectVal();
Value TupleVal(std::vector<Value> elems);
Value EmptyTupleVal();
// A known value of a capsule type.
Value CapsuleVal(const Type& type, std::shared_ptr<const void> payload);
Value NullVal(const Type& type);
Value UnknownVal(const Type& type);
// The unknown value of the dynamic pseudo-type.
Value DynamicVal();

// The value at `path` inside `v`, or none when the path does not lead anywhere (missing
// attribute, index out of range, a step into a null or unknown value).
std::optional<Value> ApplyPath(const Value& v, const Path& path);
// "a.b[0][\"k\"]"-style text of a path, for messages.
std::string PathString(const Path& path);

// What a value can be. For known values the range is the value itself.
class ValueRange {
 public:
  const dynval::Type& TypeConstraint() const { return type_; }
  bool CouldBeNull() const { return could_be_null_; }
  bool DefinitelyNotNull() const { return !could_be_null_; }
  // Number bounds (infinities when unbounded) with their inclusiveness.
  std::pair<Number, bool> NumberLowerBound() const { return {lower_, lower_incl_}; }
  std::pair<Number, bool> NumberUpperBound() const { return {upper_, upper_incl_}; }
  // Known prefix of a string ("" when none; the whole text for a known string).
  const std::string& StringPrefix() const { return prefix_; }
  std::int64_t LengthLowerBound() const { return len_lo_; }
  std::int64_t LengthUpperBound() const { return len_hi_; }  // INT64_MAX when unbounded

 private:
  friend class Value;
  dynval::Type type_;
  bool could_be_null_ = true;
  Number lower_ = Number::Infinity(true), upper_ = Number::Infinity(false);
  bool lower_incl_ = true, upper_incl_ = true;
  std::string prefix_;
  std::int64_t len_lo_ = 0, len_hi_ = INT64_MAX;
};

// Builds a refined unknown value. Refinements that do not apply to the value's type, that would
// loosen what is already known, or that are given for a known, null or dynamic-typed value are
// ignored. An unknown number refined to a single inclusive bound and not null becomes that known
// number; an unknown collection refined to length 0 and not null becomes the empty collection.
class RefinementBuilder {
 public:
  explicit RefinementBuilder(Value v) : v_(std::move(v)) {}
  RefinementBuilder& NotNull();
  // The prefix is normalised to NFC and cut back so that it ends on a whole grapheme cluster
  // (a trailing partial UTF-8 sequence or an unfinished joiner sequence is dropped).
  RefinementBuilder& StringPrefix(std::string_view prefix);
  RefinementBuilder& NumberRangeLowerBound(const Number& min, bool inclusive);
  RefinementBuilder& NumberRangeUpperBound(const Number& max, bool inclusive);
  RefinementBuilder& NumberRangeInclusive(const Number& min, const Number& max);
  RefinementBuilder& CollectionLengthLowerBound(std::int64_t min);
  RefinementBuilder& CollectionLengthUpperBound(std::int64_t max);
  RefinementBuilder& CollectionLength(std::int64_t len);
  Value NewValue() const;

 private:
  Value v_;
  bool not_null_ = false;
  std::optional<std::string> prefix_;
  std::optional<std::pair<Number, bool>> lower_, upper_;
  std::optional<std::int64_t> len_lo_, len_hi_;
};

}  // namespace zvk::dynval
