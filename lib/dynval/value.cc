/*
 * Builds, inspects, compares and prints dynamic values. Constructors normalise and check their
 * input and store it in a shared const core; marks sit beside the core, so marking a value leaves
 * its data shared. Operations attach the marks of their operands to the result, which is how a
 * mark on a container reaches what is taken out of it. An unknown value holds a type and perhaps a
 * refinement, which RefinementBuilder narrows and Range reads back. Reading the content of an
 * unknown, null or absent value aborts the process, so callers have to test first.
 */
#include "lib/dynval/value.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lib/base/gofmt.h"
#include "lib/dynval/internal.h"

namespace zvk::dynval {

using internal::Elements;
using internal::Entries;
using internal::Refinement;
using internal::State;
using internal::ValueCore;

namespace internal {

// Does not return, and callers count on it: AsString dereferences its pointer right after the
// check, and LengthInt ends in a call to this without a return.
void Abort(const std::string& msg) {
  std::fprintf(stderr, "dynval: %s\n", msg.c_str());
  std::abort();
}

bool Refinement::operator==(const Refinement& o) const {
  // Two bounds agree when both are missing, or when both the number and the inclusive flag match;
  // "at least 1" and "more than 1" differ.
  auto bound_eq = [](const std::optional<std::pair<Number, bool>>& a,
                     const std::optional<std::pair<Number, bool>>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->first == b->first && a->second == b->second);
  };
  return not_null == o.not_null && prefix == o.prefix && bound_eq(lower, o.lower) &&
         bound_eq(upper, o.upper) && len_lo == o.len_lo && len_hi == o.len_hi;
}

namespace {

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The input must be valid UTF-8. utf8proc allocates the output buffer, so it is freed on both
// paths; freeing a null pointer does nothing. If the library reports an error, the text comes back
// as it was.
std::string NFCValid(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) {
    std::free(out);
    return std::string(s);
  }
  std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return r;
}

}  // namespace

std::string NormalizeNFC(std::string_view s) {
  // ASCII text is already in NFC, so utf8proc can be skipped.
  if (IsAscii(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  // seg is where the current valid run starts and i is the reading position. Runs are normalised
  // whole, because composing needs neighbouring characters together: "e" plus a combining acute
  // accent, bytes 65 CC 81, becomes C3 A9.
  std::size_t seg = 0, i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    // An invalid byte: normalise the valid run before it, keep the byte as it is.
    out += NFCValid(s.substr(seg, i - seg));
    out.push_back(s[i]);
    // The next run starts after the bad byte, so composition does not reach across it and the byte
    // itself is kept.
    seg = ++i;
  }
  out += NFCValid(s.substr(seg));
  return out;
}

// Cuts an incomplete final character, normalises the rest, and then removes the last cluster if it
// ends in a joiner. The order matters: the cut has to come before normalising, which would
// otherwise keep the partial bytes as invalid ones.
std::string NormalizePrefix(std::string_view s) {
  // Drop a trailing partial UTF-8 sequence (a cut in the middle of a character).
  std::size_t end = s.size();
  // Steps back over at most three bytes to find the last lead byte. For a text ending in E2 82,
  // back = 1 is a continuation byte; back = 2 finds E2, which needs 3 bytes but has 2, so end
  // moves to before it.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > back) end = s.size() - back;
    break;
  }
  std::string out = NormalizeNFC(s.substr(0, end));
  // Find the start of the last grapheme cluster; drop it when it ends in a zero-width joiner
  // (the cluster is plainly unfinished).
  std::size_t i = 0, last_start = 0;
  // A prev of -1 means there is no code point to compare with, either at the start or after an
  // invalid byte, so the next one opens a new cluster. state carries utf8proc's memory for break
  // rules that look back further than one code point.
  utf8proc_int32_t prev = -1, last_cp = -1;
  utf8proc_int32_t state = 0;
  while (i < out.size()) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(out.data() + i),
                                          static_cast<utf8proc_ssize_t>(out.size() - i), &cp);
    if (n <= 0) {
      prev = -1;
      last_start = ++i;
      continue;
    }
    if (prev < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state)) last_start = i;
    prev = cp;
    last_cp = cp;
    i += static_cast<std::size_t>(n);
  }
  // An emoji followed by U+200D is a single cluster, so both are removed, not just the joiner.
  if (last_cp == 0x200D) out.resize(last_start);
  return out;
}

namespace {

// Sorts known values first, then nulls, then unknowns. CompareValues deals with absent values
// before it calls this.
int KindRank(const Value& v) {
  if (!v.IsKnown()) return 2;
  if (v.IsNull()) return 1;
  return 0;
}

// The first difference decides, and a sequence that is the start of another sorts before it: [1,
// 2], then [1, 2, 0], then [1, 3].
int CompareElems(const Elements& a, const Elements& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = CompareValues(a[i], b[i])) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

// Gives the order by which sets are sorted and searched. It compares absence, type, rank and then
// payload, and the order of these tests is needed: the std::get calls in the switch are valid only
// once both values are known, non-null and of the same type. Marks matter only where RawEquals is
// called, so MakeSet and HasElement remove them beforehand.
int CompareValues(const Value& a, const Value& b) {
  if (a.IsAbsent() || b.IsAbsent()) return a.IsAbsent() == b.IsAbsent() ? 0 : (a.IsAbsent() ? -1 : 1);
  const Type& ta = a.Type();
  const Type& tb = b.Type();
  if (!ta.Equals(tb)) {
    std::string ga = ta.GoString(), gb = tb.GoString();
    return ga < gb ? -1 : 1;
  }
  int ra = KindRank(a), rb = KindRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 1) return 0;
  if (ra == 2) {
    if (a.RawEquals(b)) return 0;
    std::string ga = a.GoString(), gb = b.GoString();
    return ga < gb ? -1 : (ga > gb ? 1 : 0);
  }
  const ValueCore* ca = ValueAccess::Core(a);
  const ValueCore* cb = ValueAccess::Core(b);
  switch (ta.kind()) {
    case Kind::kBool:
      return static_cast<int>(std::get<bool>(ca->payload)) - static_cast<int>(std::get<bool>(cb->payload));
    case Kind::kNumber: {
      auto c = std::get<Number>(ca->payload) <=> std::get<Number>(cb->payload);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Kind::kString: {
      // Compares bytes, not locale order. Strings built by StringVal are in NFC, so two spellings
      // of the same accented letter compare as equal.
      int c = std::get<std::string>(ca->payload).compare(std::get<std::string>(cb->payload));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Kind::kList:
    case Kind::kSet:
    case Kind::kTuple:
    case Kind::kObject:
      // An object's values are stored in the order of its sorted attribute names, so with equal
      // types the same position means the same attribute.
      return CompareElems(std::get<Elements>(ca->payload), std::get<Elements>(cb->payload));
    case Kind::kMap: {
      const auto& ea = std::get<Entries>(ca->payload);
      const auto& eb = std::get<Entries>(cb->payload);
      std::size_t n = std::min(ea.size(), eb.size());
      // Both sides are sorted by key, and at each position the key is compared before the value:
      // {a: 9} comes before {b: 0}, and {a: 1} before {a: 2}.
      for (std::size_t i = 0; i < n; ++i) {
        if (int c = ea[i].first.compare(eb[i].first)) return c < 0 ? -1 : 1;
        if (int c = CompareValues(ea[i].second, eb[i].second)) return c;
      }
      return ea.size() < eb.size() ? -1 : (ea.size() > eb.size() ? 1 : 0);
    }
    case Kind::kCapsule: {
      if (a.RawEquals(b)) return 0;
      const CapsuleOps* ops = ta.GetCapsuleOps();
      // A hash key gives an order that depends on content. Without one, or when the keys are
      // equal, the addresses decide, so the order of such elements in a set can change from run to
      // run. std::less is used because a plain < on unrelated pointers has no guaranteed order.
      if (ops && ops->hash_key) {
        std::string ka = ops->hash_key(a.CapsulePayload()), kb = ops->hash_key(b.CapsulePayload());
        if (ka != kb) return ka < kb ? -1 : 1;
      }
      return std::less<const void*>()(a.CapsulePayload(), b.CapsulePayload()) ? -1 : 1;
    }
    default:
      return 0;
  }
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Marks and paths

MarkSet::MarkSet(std::initializer_list<Mark> marks) {
  for (const Mark& m : marks) Add(m);
}

bool MarkSet::Has(const Mark& m) const { return std::binary_search(marks_.begin(), marks_.end(), m); }

// Keeps marks_ sorted and free of duplicates; Has and Remove search by halving and would miss
// marks otherwise.
void MarkSet::Add(const Mark& m) {
  auto it = std::lower_bound(marks_.begin(), marks_.end(), m);
  if (it == marks_.end() || !(*it == m)) marks_.insert(it, m);
}

void MarkSet::AddAll(const MarkSet& o) {
  for (const Mark& m : o.marks_) Add(m);
}

void MarkSet::Remove(const Mark& m) {
  auto it = std::lower_bound(marks_.begin(), marks_.end(), m);
  if (it != marks_.end() && *it == m) marks_.erase(it);
}

PathStep PathStep::Attr(std::string name) {
  PathStep s;
  s.kind = Kind::kGetAttr;
  s.name = std::move(name);
  return s;
}

PathStep PathStep::Index(Value key) {
  PathStep s;
  s.kind = Kind::kIndex;
  s.key = std::make_shared<const Value>(std::move(key));
  return s;
}

bool PathStep::operator==(const PathStep& o) const {
  if (kind != o.kind) return false;
  if (kind == Kind::kGetAttr) return name == o.name;
  // Keys are compared with RawEquals, so their marks count as well. A step without a key equals no
  // index step, not even another one without a key.
  return key && o.key && key->RawEquals(*o.key);
}

// ---------------------------------------------------------------------------------------------
// Construction

namespace {

using internal::Abort;

// A null pointer means no marks. One of the inputs is returned where possible, which saves a copy
// and lets later pointer comparisons see that nothing changed. The sets are shared and const, so a
// real merge works on a copy.
std::shared_ptr<const MarkSet> MergeMarks(const std::shared_ptr<const MarkSet>& a,
                                          const std::shared_ptr<const MarkSet>& b) {
  if (!a) return b;
  if (!b || a == b) return a;
  auto m = std::make_shared<MarkSet>(*a);
  m->AddAll(*b);
  return m;
}

// Turns an empty set into a null pointer, because Carry and MergeMarks test the pointer and not
// whether the set is empty.
std::shared_ptr<const MarkSet> SharedMarks(const MarkSet& m) {
  if (m.empty()) return nullptr;
  return std::make_shared<const MarkSet>(m);
}

// Does not check that the payload suits the type. A mismatch would show up later, when
// CompareValues or Index calls std::get for the alternative that the kind implies and it throws.
Value MakeKnown(const Type& t, decltype(ValueCore::payload) payload) {
  ValueCore c;
  c.type = t;
  c.state = State::kKnown;
  c.payload = std::move(payload);
  return ValueAccess::Make(std::move(c));
}

const Value& StaticBool(bool b) {
  static const Value t = MakeKnown(Type::Bool(), true);
  static const Value f = MakeKnown(Type::Bool(), false);
  return b ? t : f;
}

// Adds marks to those v already has. The core is shared, so this costs no copy of the data,
// however large the value is.
Value Carry(Value v, const std::shared_ptr<const MarkSet>& marks) {
  if (!marks) return v;
  return ValueAccess::Make(ValueAccess::CoreShared(v), MergeMarks(ValueAccess::MarksShared(v), marks));
}

}  // namespace

// Skips normalisation. ForEachElement uses it for map keys and attribute names, so the key handed
// out has the same bytes as the stored one; attribute names are not normalised when an object is
// built.
Value ValueAccess::RawString(std::string s) { return MakeKnown(Type::String(), std::move(s)); }

// Takes type and marks from like and the elements as they come, without sorting or checking. The
// caller must supply the right number, types and order, and for a set also distinct elements.
Value ValueAccess::WithElements(const Value& like, Elements elems) {
  ValueCore c;
  c.type = like.Type();
  c.state = State::kKnown;
  c.payload = std::move(elems);
  return Value(std::make_shared<const ValueCore>(std::move(c)), like.marks_);
}

Value ValueAccess::WithEntries(const Value& like, Entries entries) {
  ValueCore c;
  c.type = like.Type();
  c.state = State::kKnown;
  c.payload = std::move(entries);
  return Value(std::make_shared<const ValueCore>(std::move(c)), like.marks_);
}

// Gives null for absent, known and null values, and for an unknown without refinement, so callers
// need a single test.
const Refinement* ValueAccess::RefinementOf(const Value& v) {
  if (!v.core_ || v.core_->state != State::kUnknown) return nullptr;
  const auto* r = std::get_if<std::shared_ptr<const Refinement>>(&v.core_->payload);
  return r ? r->get() : nullptr;
}

Value ValueAccess::RefinedUnknown(const Type& t, Refinement r) {
  // An empty refinement is never stored. RawEquals treats a missing refinement and a present one
  // as different, so storing an empty one would make it unequal to a plain unknown.
  if (r.Empty()) return UnknownVal(t);
  ValueCore c;
  c.type = t;
  c.state = State::kUnknown;
  c.payload = std::make_shared<const Refinement>(std::move(r));
  return Make(std::move(c));
}

Value StringVal(std::string_view s) {
  // Equality, ordering and map lookup all work on bytes, so the text is brought to one form here.
  return MakeKnown(Type::String(), internal::NormalizeNFC(s));
}
Value NumberVal(Number n) { return MakeKnown(Type::Number(), std::move(n)); }
Value NumberIntVal(std::int64_t v) { return NumberVal(Number::FromInt64(v)); }
Value NumberUIntVal(std::uint64_t v) { return NumberVal(Number::FromUint64(v)); }
// Goes through decimal text so that 0.1 is read from "0.1" and not from the double's exact binary
// value, which is slightly larger. If writing or parsing fails, the double is converted directly.
Value NumberFloatVal(double v) {
  if (!std::isfinite(v) || v == 0) return NumberVal(Number::FromDouble(v));
  // The shortest text that reads back to v (at most 24 bytes: "-2.2250738585072014e-308").
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return NumberVal(Number::FromDouble(v));
  auto n = Number::Parse(std::string_view(buf, end));
  return NumberVal(n ? std::move(*n) : Number::FromDouble(v));
}
Value BoolVal(bool b) { return StaticBool(b); }
Value True() { return StaticBool(true); }
Value False() { return StaticBool(false); }
Value Zero() {
  static const Value z = NumberIntVal(0);
  return z;
}
Value PositiveInfinity() { return NumberVal(Number::Infinity(false)); }
Value NegativeInfinity() { return NumberVal(Number::Infinity(true)); }

namespace {

// The first element sets the type and nothing is converted, so a string followed by a number
// aborts. An empty vector has no first element to ask, which is why empty collections have
// constructors that take the type.
Type CommonElementType(const std::vector<Value>& elems, const char* what) {
  if (elems.empty()) Abort(fmt::format("must not call {} with empty slice", what));
  const Type& t = elems.front().Type();
  for (const Value& e : elems) {
    if (!e.Type().Equals(t)) {
      Abort(fmt::format("inconsistent {} element types ({} then {})", what, t.GoString(),
                        e.Type().GoString()));
    }
  }
  return t;
}

}  // namespace

Value ListVal(std::vector<Value> elems) {
  // The type has to be taken before elems is moved from.
  Type et = CommonElementType(elems, "list");
  return MakeKnown(Type::List(et), Elements(std::move(elems)));
}

Value ListValEmpty(Type element) { return MakeKnown(Type::List(std::move(element)), Elements{}); }

namespace {

// Moves the elements' marks up to the set, then sorts and removes duplicates. The elements 2, 1
// with mark m, and 1 become the set {1, 2} with mark m.
Value MakeSet(const Type& et, std::vector<Value> elems) {
  MarkSet hoisted;
  for (Value& e : elems) {
    // Marks come off before sorting because CompareValues uses RawEquals for unknowns and
    // capsules, where a mark would make equal elements differ.
    if (e.ContainsMarked()) {
      auto [u, m] = e.UnmarkDeep();
      hoisted.AddAll(m);
      e = std::move(u);
    }
  }
  std::stable_sort(elems.begin(), elems.end(), [](const Value& a, const Value& b) {
    return internal::CompareValues(a, b) < 0;
  });
  // unique compares only neighbours and so depends on the sort above.
  elems.erase(std::unique(elems.begin(), elems.end(),
                          [](const Value& a, const Value& b) { return internal::CompareValues(a, b) == 0; }),
              elems.end());
  Value s = MakeKnown(Type::Set(et), Elements(std::move(elems)));
  return hoisted.empty() ? s : s.WithMarks(hoisted);
}

}  // namespace

Value SetVal(std::vector<Value> elems) {
  Type et = CommonElementType(elems, "set");
  return MakeSet(et, std::move(elems));
}

Value SetValEmpty(Type element) { return MakeKnown(Type::Set(std::move(element)), Elements{}); }

namespace {

// Sorts entries by key and keeps the last of equal keys. nfc is true for maps and false for
// objects, whose attribute names keep their bytes.
Entries SortedEntries(std::vector<std::pair<std::string, Value>> in, bool nfc) {
  if (nfc) {
    // Must come before the sort, since two spellings can turn into the same key and then have to
    // meet as neighbours.
    for (auto& e : in) e.first = internal::NormalizeNFC(e.first);
  }
  // A stable sort keeps equal keys in input order, so a = 1, b = 2, a = 3 ends as a = 3, b = 2.
  std::stable_sort(in.begin(), in.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Entries out;
  out.reserve(in.size());
  for (auto& e : in) {
    if (!out.empty() && out.back().first == e.first) {
      out.back().second = std::move(e.second);
    } else {
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace

Value MapVal(std::vector<std::pair<std::string, Value>> entries) {
  if (entries.empty()) Abort("must not call MapVal with empty map");
  Entries sorted = SortedEntries(std::move(entries), true);
  const Type& t = sorted.front().second.Type();
  // Runs on the merged entries, so a value that a later duplicate replaced is not checked.
  for (const auto& e : sorted) {
    if (!e.second.Type().Equals(t)) {
      Abort(fmt::format("inconsistent map element types ({} then {})", t.GoString(),
                        e.second.Type().GoString()));
    }
  }
  Type mt = Type::Map(t);
  return MakeKnown(mt, std::move(sorted));
}

Value MapValEmpty(Type element) { return MakeKnown(Type::Map(std::move(element)), Entries{}); }

Value ObjectVal(std::vector<std::pair<std::string, Value>> attrs) {
  Entries sorted = SortedEntries(std::move(attrs), false);
  std::vector<std::pair<std::string, Type>> types;
  Elements vals;
  types.reserve(sorted.size());
  vals.reserve(sorted.size());
  // Types and values come from the same sorted list, so value i belongs to attribute i. GetAttr,
  // AsValueMap and ForEachElement use one index for both and would return the wrong attribute if
  // the orders differed.
  for (auto& e : sorted) {
    types.emplace_back(e.first, e.second.Type());
    vals.push_back(std::move(e.second));
  }
  return MakeKnown(Type::Object(std::move(types)), std::move(vals));
}

Value EmptyObjectVal() {
  static const Value v = MakeKnown(Type::EmptyObject(), Elements{});
  return v;
}

Value TupleVal(std::vector<Value> elems) {
  std::vector<Type> types;
  types.reserve(elems.size());
  // The types are read before elems is moved from.
  for (const Value& e : elems) types.push_back(e.Type());
  return MakeKnown(Type::Tuple(std::move(types)), Elements(std::move(elems)));
}

Value EmptyTupleVal() {
  static const Value v = MakeKnown(Type::EmptyTuple(), Elements{});
  return v;
}

// The payload is held as a pointer to void, so nothing here can check that it is the kind of
// object the type's hooks expect; that is up to the caller.
Value CapsuleVal(const Type& type, std::shared_ptr<const void> payload) {
  if (!type.IsCapsule()) Abort("CapsuleVal requires a capsule type");
  if (!payload) Abort("CapsuleVal requires a payload");
  return MakeKnown(type, std::move(payload));
}

Value NullVal(const Type& type) {
  ValueCore c;
  c.type = type;
  c.state = State::kNull;
  return ValueAccess::Make(std::move(c));
}

Value UnknownVal(const Type& type) {
  // Unknowns of dynamic type share one core, so comparing two of them ends at the pointer test in
  // RawEquals.
  if (type.IsDynamic()) return DynamicVal();
  ValueCore c;
  c.type = type;
  c.state = State::kUnknown;
  return ValueAccess::Make(std::move(c));
}

Value DynamicVal() {
  static const Value v = [] {
    ValueCore c;
    c.type = Type::Dynamic();
    c.state = State::kUnknown;
    return ValueAccess::Make(std::move(c));
  }();
  return v;
}

// ---------------------------------------------------------------------------------------------
// Queries

namespace {

// Value::Type returns a reference, so the absent value needs a type object with static lifetime.
const Type& NoneType() {
  static const Type t;
  return t;
}

}  // namespace

const Type& Value::Type() const { return core_ ? core_->type : NoneType(); }
// Null counts as known and the absent value does not, so a true result does not yet mean there is
// a payload; test IsNull as well.
bool Value::IsKnown() const { return core_ && core_->state != State::kUnknown; }
bool Value::IsNull() const { return core_ && core_->state == State::kNull; }

// Looks at each depth: the list [1, unknown] is known but not wholly known. A null has no
// children, so it counts as wholly known.
bool Value::IsWhollyKnown() const {
  if (!IsKnown()) return false;
  if (IsNull()) return true;
  if (const auto* e = std::get_if<Elements>(&core_->payload)) {
    for (const Value& v : *e) {
      if (!v.IsWhollyKnown()) return false;
    }
  } else if (const auto* m = std::get_if<Entries>(&core_->payload)) {
    for (const auto& kv : *m) {
      if (!kv.second.IsWhollyKnown()) return false;
    }
  }
  return true;
}

namespace {

// Absence is tested first because an absent value also reports that it is not known and would get
// the wrong message.
void RequireKnown(const Value& v, const char* what) {
  if (v.IsAbsent()) Abort(fmt::format("{} of the absent value", what));
  if (!v.IsKnown()) Abort(fmt::format("{} of an unknown value", what));
  if (v.IsNull()) Abort(fmt::format("{} of a null value", what));
}

}  // namespace

// The reference leads into the shared core and is valid only while some value still holds that
// core.
const std::string& Value::AsString() const {
  RequireKnown(*this, "AsString");
  const auto* s = std::get_if<std::string>(&core_->payload);
  if (!s) Abort("AsString of a " + Type().FriendlyName() + " value");
  return *s;
}

const Number& Value::AsNumber() const {
  RequireKnown(*this, "AsNumber");
  const auto* n = std::get_if<Number>(&core_->payload);
  if (!n) Abort("AsNumber of a " + Type().FriendlyName() + " value");
  return *n;
}

bool Value::AsBool() const {
  RequireKnown(*this, "AsBool");
  const auto* b = std::get_if<bool>(&core_->payload);
  if (!b) Abort("AsBool of a " + Type().FriendlyName() + " value");
  return *b;
}

bool Value::True() const {
  if (!Type().IsBool()) Abort("True of a " + Type().FriendlyName() + " value");
  if (!IsKnown()) Abort("True of an unknown value");
  // Null gives false here, whereas AsBool aborts on it.
  if (IsNull()) return false;
  return std::get<bool>(core_->payload);
}

// The temporary shared pointer ends here, but the core still holds the payload, so the raw pointer
// is good while a value with this core exists.
const void* Value::CapsulePayload() const { return CapsulePayloadShared().get(); }

std::shared_ptr<const void> Value::CapsulePayloadShared() const {
  RequireKnown(*this, "CapsulePayload");
  const auto* p = std::get_if<std::shared_ptr<const void>>(&core_->payload);
  if (!p) Abort("not a capsule-typed value");
  return *p;
}

std::int64_t Value::LengthInt() const {
  // A tuple's length is part of its type, so even an unknown tuple has one; the other kinds need a
  // known value. For an object the result is the number of attributes.
  if (Type().IsTuple() && !IsNull()) {
    return static_cast<std::int64_t>(Type().TupleElementTypes().size());
  }
  RequireKnown(*this, "LengthInt");
  if (const auto* e = std::get_if<Elements>(&core_->payload)) return static_cast<std::int64_t>(e->size());
  if (const auto* m = std::get_if<Entries>(&core_->payload)) return static_cast<std::int64_t>(m->size());
  Abort("LengthInt of a " + Type().FriendlyName() + " value");
}

// Returns a Value because the length may itself be unknown, and keeps this value's marks on it. A
// null aborts.
Value Value::Length() const {
  if (IsNull()) Abort("Length of a null value");
  if (Type().IsTuple()) return Carry(NumberIntVal(LengthInt()), marks_);
  if (!IsKnown()) {
    ValueRange r = Range();
    RefinementBuilder b(UnknownVal(Type::Number()));
    b.NotNull().NumberRangeLowerBound(Number::FromInt64(r.LengthLowerBound()), true);
    // INT64_MAX is treated as "no upper limit" and is not recorded as a bound. If both bounds are
    // equal, say 3 and 3, NewValue returns the known number 3.
    if (r.LengthUpperBound() != INT64_MAX) {
      b.NumberRangeUpperBound(Number::FromInt64(r.LengthUpperBound()), true);
    }
    return Carry(b.NewValue(), marks_);
  }
  if (Type().IsSet() && !IsWhollyKnown()) {
    const auto& e = std::get<Elements>(core_->payload);
    std::int64_t known = 0;
    for (const Value& v : e) known += v.IsWhollyKnown() ? 1 : 0;
    // An unknown element may turn out equal to another one. With two known elements and one
    // unknown, the length is between 2 and 3. A set with one unknown element gives 1 to 1, which
    // NewValue turns into the known number 1.
    std::int64_t lo = std::max<std::int64_t>(known, e.empty() ? 0 : 1);
    Value u = UnknownVal(Type::Number())
                  .Refine()
                  .NotNull()
                  .NumberRangeInclusive(Number::FromInt64(lo),
                                        Number::FromInt64(static_cast<std::int64_t>(e.size())))
                  .NewValue();
    return Carry(u, marks_);
  }
  return Carry(NumberIntVal(LengthInt()), marks_);
}

namespace {

// The element index a number key names in a sequence of `len` elements, if any.
std::optional<std::size_t> SequenceIndex(const Value& key, std::size_t len) {
  if (!key.Type().IsNumber() || !key.IsKnown() || key.IsNull()) return std::nullopt;
  auto i = key.AsNumber().ToInt64();
  // Negative numbers are refused before the cast, which would turn -1 into a huge index. An index
  // equal to len is refused too: with three elements, 3 gives nothing.
  if (!i || *i < 0 || static_cast<std::uint64_t>(*i) >= len) return std::nullopt;
  return static_cast<std::size_t>(*i);
}

// Halving works because the entries are sorted by key. k has to be in NFC like the stored keys,
// which holds for text built by StringVal. The pointer leads into entries.
const Value* MapLookup(const Entries& entries, std::string_view k) {
  auto it = std::lower_bound(entries.begin(), entries.end(), k,
                             [](const auto& e, std::string_view key) { return e.first < key; });
  if (it == entries.end() || it->first != k) return nullptr;
  return &it->second;
}

}  // namespace

// Answers false where Index would abort, for a key of the wrong type or out of range, and gives an
// unknown, non-null bool where the answer is not yet settled. The result carries the marks of both
// the container and the key.
Value Value::HasIndex(const Value& key) const {
  auto marks = MergeMarks(marks_, key.marks_);
  const dynval::Type& t = Type();
  if (IsNull() || key.IsNull() || IsAbsent() || key.IsAbsent()) return Carry(False(), marks);
  if (key.Type().IsDynamic() || t.IsDynamic()) return Carry(UnknownVal(Type::Bool()).RefineNotNull(), marks);
  if (t.IsList() || t.IsTuple()) {
    if (!key.Type().IsNumber()) return Carry(False(), marks);
    if (!key.IsKnown()) return Carry(UnknownVal(Type::Bool()).RefineNotNull(), marks);
    // An unknown tuple passes this line, because its type fixes the length and a known index can
    // be judged.
    if (!IsKnown() && !t.IsTuple()) return Carry(UnknownVal(Type::Bool()).RefineNotNull(), marks);
    std::size_t len = static_cast<std::size_t>(LengthInt());
    return Carry(BoolVal(SequenceIndex(key, len).has_value()), marks);
  }
  if (t.IsMap()) {
    if (!key.Type().IsString()) return Carry(False(), marks);
    if (!key.IsKnown() || !IsKnown()) return Carry(UnknownVal(Type::Bool()).RefineNotNull(), marks);
    return Carry(BoolVal(MapLookup(std::get<Entries>(core_->payload), key.AsString()) != nullptr),
                 marks);
  }
  // Objects and sets end up here: attributes are reached with GetAttr, and members of a set are
  // tested with HasElement.
  return Carry(False(), marks);
}

// Aborts when the key does not fit or is not there, so callers ask HasIndex first, as ApplyPath
// does. Where container or key is unknown, the result is an unknown of the best type available.
Value Value::Index(const Value& key) const {
  auto marks = MergeMarks(marks_, key.marks_);
  const dynval::Type& t = Type();
  if (IsNull() || IsAbsent()) Abort("Index of a null value");
  if (key.IsNull() || key.IsAbsent()) Abort("Index with a null key");
  if (t.IsList() || t.IsTuple()) {
    if (!key.Type().IsNumber() && !key.Type().IsDynamic()) Abort("Index of a sequence needs a number key");
    if (!key.IsKnown()) {
      // All elements of a list have one type, but those of a tuple may differ, so an unknown key
      // leaves even the type open.
      return Carry(t.IsList() ? UnknownVal(t.ElementType()) : DynamicVal(), marks);
    }
    // An unknown list has no length yet. SIZE_MAX lets the index through, and the result is an
    // unknown of the element type.
    std::size_t len = t.IsTuple() ? t.TupleElementTypes().size()
                                   : (IsKnown() ? std::get<Elements>(core_->payload).size() : SIZE_MAX);
    auto i = SequenceIndex(key, len);
    if (!i) Abort("value does not have given index key");
    if (!IsKnown()) {
      return Carry(UnknownVal(t.IsList() ? t.ElementType() : t.TupleElementTypes()[*i]), marks);
    }
    return Carry(std::get<Elements>(core_->payload)[*i], marks);
  }
  if (t.IsMap()) {
    if (!key.Type().IsString() && !key.Type().IsDynamic()) Abort("Index of a map needs a string key");
    if (!key.IsKnown() || !IsKnown()) return Carry(UnknownVal(t.ElementType()), marks);
    const Value* v = MapLookup(std::get<Entries>(core_->payload), key.AsString());
    if (!v) Abort("value does not have given index key");
    return Carry(*v, marks);
  }
  if (t.IsDynamic()) return Carry(DynamicVal(), marks);
  Abort("Index of a " + t.FriendlyName() + " value");
}

Value Value::GetAttr(std::string_view name) const {
  const dynval::Type& t = Type();
  if (t.IsDynamic()) return Carry(DynamicVal(), marks_);
  if (!t.IsObject()) Abort("GetAttr of a " + t.FriendlyName() + " value");
  if (IsNull()) Abort("GetAttr of a null value");
  const auto& attrs = t.AttributeTypes();
  auto it = std::lower_bound(attrs.begin(), attrs.end(), name,
                             [](const auto& a, std::string_view k) { return a.first < k; });
  if (it == attrs.end() || it->first != name) Abort(fmt::format("object has no attribute {}", Quote(name)));
  if (!IsKnown()) return Carry(UnknownVal(it->second), marks_);
  // The attribute's place in the type is also the place of its value, as ObjectVal arranges.
  auto idx = static_cast<std::size_t>(it - attrs.begin());
  return Carry(std::get<Elements>(core_->payload)[idx], marks_);
}

Value Value::HasElement(const Value& element) const {
  auto marks = MergeMarks(marks_, element.marks_);
  if (!Type().IsSet()) Abort("HasElement of a " + Type().FriendlyName() + " value");
  // An element with unknown parts could turn out to match or not, so it cannot be looked up yet.
  if (!IsKnown() || !element.IsWhollyKnown()) return Carry(UnknownVal(Type::Bool()).RefineNotNull(), marks);
  if (IsNull()) Abort("HasElement of a null value");
  auto [u, m] = element.UnmarkDeep();
  const auto& elems = std::get<Elements>(core_->payload);
  bool unknowns = false;
  for (const Value& e : elems) {
    // A match settles the answer at once. Without one, an element with unknown parts may still
    // turn out equal, so the answer is unknown and not false: in {1, unknown}, looking for 1 gives
    // true and looking for 2 gives unknown.
    if (internal::CompareValues(e, u) == 0) return Carry(dynval::True(), marks);
    if (!e.IsWhollyKnown()) unknowns = true;
  }
  if (unknowns) return Carry(UnknownVal(Type::Bool()).RefineNotNull(), marks);
  return Carry(False(), marks);
}

// fn stops the walk by returning false. Lists and tuples go by position, maps and objects by
// ascending name, and sets in their stored order, with the element passed as both key and value.
// Keys and elements both receive the container's marks.
void Value::ForEachElement(const std::function<bool(const Value& key, const Value& elem)>& fn) const {
  RequireKnown(*this, "ForEachElement");
  const dynval::Type& t = Type();
  if (t.IsList() || t.IsTuple()) {
    const auto& e = std::get<Elements>(core_->payload);
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (!fn(Carry(NumberIntVal(static_cast<std::int64_t>(i)), marks_), Carry(e[i], marks_))) return;
    }
  } else if (t.IsSet()) {
    for (const Value& v : std::get<Elements>(core_->payload)) {
      Value m = Carry(v, marks_);
      if (!fn(m, m)) return;
    }
  } else if (t.IsMap()) {
    for (const auto& kv : std::get<Entries>(core_->payload)) {
      if (!fn(Carry(ValueAccess::RawString(kv.first), marks_), Carry(kv.second, marks_))) return;
    }
  } else if (t.IsObject()) {
    const auto& attrs = t.AttributeTypes();
    const auto& e = std::get<Elements>(core_->payload);
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (!fn(Carry(ValueAccess::RawString(attrs[i].first), marks_), Carry(e[i], marks_))) return;
    }
  } else {
    Abort("ForEachElement of a " + t.FriendlyName() + " value");
  }
}

// For a map the keys are dropped and the values come in ascending key order. The container's marks
// are added to each value, so none are lost when the container is left behind.
std::vector<Value> Value::AsValueSlice() const {
  RequireKnown(*this, "AsValueSlice");
  std::vector<Value> out;
  if (const auto* e = std::get_if<Elements>(&core_->payload)) {
    out.reserve(e->size());
    for (const Value& v : *e) out.push_back(Carry(v, marks_));
  } else if (const auto* m = std::get_if<Entries>(&core_->payload)) {
    for (const auto& kv : *m) out.push_back(Carry(kv.second, marks_));
  } else {
    Abort("AsValueSlice of a " + Type().FriendlyName() + " value");
  }
  return out;
}

std::vector<std::pair<std::string, Value>> Value::AsValueMap() const {
  RequireKnown(*this, "AsValueMap");
  std::vector<std::pair<std::string, Value>> out;
  // An object keeps its names in the type and only values in the payload, so it needs its own
  // branch. Lists, sets and tuples have no names and abort.
  if (Type().IsObject()) {
    const auto& attrs = Type().AttributeTypes();
    const auto& e = std::get<Elements>(core_->payload);
    for (std::size_t i = 0; i < e.size(); ++i) out.emplace_back(attrs[i].first, Carry(e[i], marks_));
  } else if (const auto* m = std::get_if<Entries>(&core_->payload)) {
    for (const auto& kv : *m) out.emplace_back(kv.first, Carry(kv.second, marks_));
  } else {
    Abort("AsValueMap of a " + Type().FriendlyName() + " value");
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Marks

bool Value::HasMark(const Mark& m) const { return marks_ && marks_->Has(m); }
MarkSet Value::Marks() const { return marks_ ? *marks_ : MarkSet(); }

Value Value::WithMark(const Mark& m) const {
  // Returning the same value keeps its mark set shared. Otherwise the set is copied before the
  // mark is added, since other values may be using it.
  if (HasMark(m)) return *this;
  auto s = marks_ ? std::make_shared<MarkSet>(*marks_) : std::make_shared<MarkSet>();
  s->Add(m);
  return Value(core_, std::move(s));
}

Value Value::WithMarks(const MarkSet& marks) const {
  if (marks.empty()) return *this;
  return Value(core_, MergeMarks(marks_, SharedMarks(marks)));
}

// Only the outer marks come off; those on children stay until UnmarkDeep.
std::pair<Value, MarkSet> Value::Unmark() const { return {Value(core_, nullptr), Marks()}; }

namespace {

// Rebuilds `u` (unmarked at the top) with each child passed through `fn(child, step)`; returns
// `u` itself when no child changed.
Value MapChildren(const Value& u, const std::function<Value(const Value&, const PathStep&)>& fn,
                  bool want_steps) {
  // Unknown and null values have no children to visit.
  if (!u.IsKnown() || u.IsNull()) return u;
  const ValueCore* c = ValueAccess::Core(u);
  const dynval::Type& t = u.Type();
  if (const auto* e = std::get_if<Elements>(&c->payload)) {
    Elements out;
    bool changed = false;
    out.reserve(e->size());
    for (std::size_t i = 0; i < e->size(); ++i) {
      PathStep step;
      // Building an index step creates a key value, so steps are made only when paths are being
      // recorded; fn otherwise receives a default step.
      if (want_steps) {
        if (t.IsObject()) {
          step = PathStep::Attr(t.AttributeTypes()[i].first);
        } else if (t.IsSet()) {
          // A set has no positions, so the element itself serves as the key in a path.
          step = PathStep::Index((*e)[i]);
        } else {
          step = PathStep::Index(NumberIntVal(static_cast<std::int64_t>(i)));
        }
      }
      Value n = fn((*e)[i], step);
      // Compares pointers, not content. As long as fn returns children untouched, u itself is
      // returned, and no part of the tree is copied.
      changed = changed || ValueAccess::CoreShared(n) != ValueAccess::CoreShared((*e)[i]) ||
                ValueAccess::MarksShared(n) != ValueAccess::MarksShared((*e)[i]);
      out.push_back(std::move(n));
    }
    if (!changed) return u;
    return ValueAccess::WithElements(u, std::move(out));
  }
  if (const auto* m = std::get_if<Entries>(&c->payload)) {
    Entries out;
    bool changed = false;
    out.reserve(m->size());
    for (const auto& kv : *m) {
      PathStep step;
      if (want_steps) step = PathStep::Index(ValueAccess::RawString(kv.first));
      Value n = fn(kv.second, step);
      changed = changed || ValueAccess::CoreShared(n) != ValueAccess::CoreShared(kv.second) ||
                ValueAccess::MarksShared(n) != ValueAccess::MarksShared(kv.second);
      out.emplace_back(kv.first, std::move(n));
    }
    if (!changed) return u;
    return ValueAccess::WithEntries(u, std::move(out));
  }
  return u;
}

// Strips marks from the top down. One path object serves the whole recursion: a step is added
// before a child and removed after it, so the path names the current value when it is recorded.
// For {a: [1 with mark m]} the record is the path a[0] with m. Either output pointer may be null.
Value UnmarkRec(const Value& v, Path& path, std::vector<PathValueMarks>* paths, MarkSet* all) {
  auto [u, m] = v.Unmark();
  if (!m.empty()) {
    if (paths) paths->push_back({path, m});
    if (all) all->AddAll(m);
  }
  return MapChildren(
      u,
      [&](const Value& child, const PathStep& step) {
        if (paths) path.push_back(step);
        Value r = UnmarkRec(child, path, paths, all);
        if (paths) path.pop_back();
        return r;
      },
      paths != nullptr);
}

// Rebuilds the containers along the path and adds the marks at its end. A path that does not fit
// the value, for example through a missing attribute or an index out of range, returns v
// unchanged.
Value MarkAt(const Value& v, const Path& path, std::size_t idx, const MarkSet& marks) {
  if (idx == path.size()) return v.WithMarks(marks);
  auto [u, top] = v.Unmark();
  if (!u.IsKnown() || u.IsNull()) return v;
  const PathStep& step = path[idx];
  const dynval::Type& t = u.Type();
  const ValueCore* c = ValueAccess::Core(u);
  Value result = u;
  if (step.kind == PathStep::Kind::kGetAttr) {
    if (!t.IsObject() || !t.HasAttribute(step.name)) return v;
    const auto& attrs = t.AttributeTypes();
    Elements e = std::get<Elements>(c->payload);
    for (std::size_t i = 0; i < attrs.size(); ++i) {
      if (attrs[i].first == step.name) e[i] = MarkAt(e[i], path, idx + 1, marks);
    }
    result = ValueAccess::WithElements(u, std::move(e));
  } else if (t.IsList() || t.IsTuple()) {
    Elements e = std::get<Elements>(c->payload);
    // The key may carry marks of its own, which play no part in finding the element.
    auto i = SequenceIndex(step.key->Unmark().first, e.size());
    if (!i) return v;
    e[*i] = MarkAt(e[*i], path, idx + 1, marks);
    result = ValueAccess::WithElements(u, std::move(e));
  } else if (t.IsMap()) {
    const Value k = step.key->Unmark().first;
    if (!k.Type().IsString() || !k.IsKnown() || k.IsNull()) return v;
    Entries e = std::get<Entries>(c->payload);
    bool found = false;
    for (auto& kv : e) {
      if (kv.first == k.AsString()) {
        kv.second = MarkAt(kv.second, path, idx + 1, marks);
        found = true;
      }
    }
    if (!found) return v;
    result = ValueAccess::WithEntries(u, std::move(e));
  } else if (t.IsSet()) {
    // Set elements cannot carry marks: marks meant for (or inside) an element go onto the set.
    if (u.HasElement(step.key->Unmark().first).RawEquals(True())) result = u.WithMarks(marks);
    else return v;
  } else {
    return v;
  }
  // Puts back the marks taken off v at the start. The early returns give back v itself, which
  // still has them.
  return result.WithMarks(top);
}

// With m null any mark counts, otherwise only that one. The walk stops at the first hit.
bool AnyMark(const Value& v, const Mark* m) {
  if (m ? v.HasMark(*m) : v.IsMarked()) return true;
  if (!v.IsKnown() || v.IsNull()) return false;
  const ValueCore* c = ValueAccess::Core(v);
  if (const auto* e = std::get_if<Elements>(&c->payload)) {
    for (const Value& x : *e) {
      if (AnyMark(x, m)) return true;
    }
  } else if (const auto* es = std::get_if<Entries>(&c->payload)) {
    for (const auto& kv : *es) {
      if (AnyMark(kv.second, m)) return true;
    }
  }
  return false;
}

}  // namespace

std::pair<Value, MarkSet> Value::UnmarkDeep() const {
  MarkSet all;
  Path path;
  Value u = UnmarkRec(*this, path, nullptr, &all);
  return {u, all};
}

// A mark on the value itself is recorded under an empty path. MarkWithPaths accepts the list, so a
// caller can work on the plain value and then put the marks back.
std::pair<Value, std::vector<PathValueMarks>> Value::UnmarkDeepWithPaths() const {
  std::vector<PathValueMarks> paths;
  Path path;
  Value u = UnmarkRec(*this, path, &paths, nullptr);
  return {u, std::move(paths)};
}

Value Value::MarkWithPaths(const std::vector<PathValueMarks>& pvm) const {
  Value v = *this;
  for (const auto& p : pvm) {
    // Each round works on the result of the one before, so marks for different paths add up. Paths
    // that lead nowhere leave the value as it is.
    if (!p.marks.empty()) v = MarkAt(v, p.path, 0, p.marks);
  }
  return v;
}

bool Value::HasMarkDeep(const Mark& m) const { return AnyMark(*this, &m); }
bool Value::ContainsMarked() const { return AnyMark(*this, nullptr); }

// Returns nothing where Index or GetAttr would abort. An empty path gives v itself, and the marks
// of containers passed on the way collect on the result.
std::optional<Value> ApplyPath(const Value& v, const Path& path) {
  Value cur = v;
  for (const PathStep& s : path) {
    // Tested before each step only, so an unknown or null at the very end of the path is still
    // returned.
    if (!cur.IsKnown() || cur.IsNull()) return std::nullopt;
    const Type& t = cur.Type();
    if (s.kind == PathStep::Kind::kGetAttr) {
      if (!t.IsObject() || !t.HasAttribute(s.name)) return std::nullopt;
      cur = cur.GetAttr(s.name);
      continue;
    }
    if (t.IsSet()) {
      if (!cur.HasElement(*s.key).Unmark().first.RawEquals(True())) return std::nullopt;
      // The key is the element, so it becomes the current value and takes on the set's marks.
      cur = s.key->WithMarks(cur.Marks());
      continue;
    }
    Value has = cur.HasIndex(*s.key).Unmark().first;
    // The answer can be unknown, for instance with an unknown key, and True would abort on that.
    if (!has.IsKnown() || !has.True()) return std::nullopt;
    cur = cur.Index(*s.key);
  }
  return cur;
}

std::string PathString(const Path& path) {
  std::string out;
  for (const PathStep& s : path) {
    if (s.kind == PathStep::Kind::kGetAttr) {
      // A dot goes only between parts, not in front of the first; attribute a, index "k",
      // attribute b gives a["k"].b.
      if (!out.empty()) out.push_back('.');
      out += s.name;
      continue;
    }
    Value k = s.key->Unmark().first;
    if (k.IsKnown() && !k.IsNull() && k.Type().IsNumber()) {
      out += "[" + k.AsNumber().String() + "]";
    } else if (k.IsKnown() && !k.IsNull() && k.Type().IsString()) {
      out += "[" + Quote(k.AsString()) + "]";
    } else {
      out += "[" + k.GoString() + "]";
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Refinements and ranges

ValueRange Value::Range() const {
  ValueRange r;
  r.type_ = Type();
  if (IsAbsent()) return r;
  // A null keeps the default limits and adds nothing but its type.
  if (IsNull()) return r;
  if (IsKnown()) {
    // A known value is its own limit: the number 5 has 5 as both bounds, and a list of three
    // elements has length 3 to 3.
    r.could_be_null_ = false;
    const dynval::Type& t = Type();
    if (t.IsNumber()) {
      r.lower_ = r.upper_ = AsNumber();
    } else if (t.IsString()) {
      r.prefix_ = AsString();
    } else if (t.IsCollection() || t.IsTuple()) {
      r.len_lo_ = r.len_hi_ = LengthInt();
    }
    return r;
  }
  // The type of a tuple fixes its length even while the elements are unknown.
  if (Type().IsTuple()) r.len_lo_ = r.len_hi_ = LengthInt();
  if (const Refinement* ref = ValueAccess::RefinementOf(*this)) {
    r.could_be_null_ = !ref->not_null;
    if (ref->prefix) r.prefix_ = *ref->prefix;
    if (ref->lower) std::tie(r.lower_, r.lower_incl_) = *ref->lower;
    if (ref->upper) std::tie(r.upper_, r.upper_incl_) = *ref->upper;
    if (ref->len_lo) r.len_lo_ = *ref->len_lo;
    if (ref->len_hi) r.len_hi_ = *ref->len_hi;
  }
  return r;
}

RefinementBuilder Value::Refine() const { return RefinementBuilder(*this); }
Value Value::RefineNotNull() const { return Refine().NotNull().NewValue(); }

RefinementBuilder& RefinementBuilder::NotNull() {
  not_null_ = true;
  return *this;
}
RefinementBuilder& RefinementBuilder::StringPrefix(std::string_view prefix) {
  // The prefix is normalised like the strings it will be compared with. Of several prefixes given
  // to one builder, the longest is kept.
  std::string p = internal::NormalizePrefix(prefix);
  if (!prefix_ || p.size() > prefix_->size()) prefix_ = std::move(p);
  return *this;
}
RefinementBuilder& RefinementBuilder::NumberRangeLowerBound(const Number& min, bool inclusive) {
  // A second call on the same builder replaces the first, even with a looser bound. The comparison
  // with the bound the value already has happens in NewValue; the upper bound and the length
  // bounds work in the same way.
  lower_ = {min, inclusive};
  return *this;
}
RefinementBuilder& RefinementBuilder::NumberRangeUpperBound(const Number& max, bool inclusive) {
  upper_ = {max, inclusive};
  return *this;
}
RefinementBuilder& RefinementBuilder::NumberRangeInclusive(const Number& min, const Number& max) {
  return NumberRangeLowerBound(min, true).NumberRangeUpperBound(max, true);
}
RefinementBuilder& RefinementBuilder::CollectionLengthLowerBound(std::int64_t min) {
  len_lo_ = min;
  return *this;
}
RefinementBuilder& RefinementBuilder::CollectionLengthUpperBound(std::int64_t max) {
  len_hi_ = max;
  return *this;
}
RefinementBuilder& RefinementBuilder::CollectionLength(std::int64_t len) {
  return CollectionLengthLowerBound(len).CollectionLengthUpperBound(len);
}

// Combines what the builder collected with the refinement the value already has, taking each new
// fact only if it is tighter. Facts that do not suit the type, such as a prefix for a number, are
// ignored. Known values, absent values and unknowns of dynamic type come back unchanged. If only
// one value remains possible, that known value is returned.
Value RefinementBuilder::NewValue() const {
  if (v_.IsAbsent() || v_.IsKnown()) return v_;
  auto [u, marks] = v_.Unmark();
  const Type& t = u.Type();
  if (t.IsDynamic()) return v_;
  Refinement r;
  if (const Refinement* old = ValueAccess::RefinementOf(u)) r = *old;
  if (not_null_) r.not_null = true;
  if (prefix_ && t.IsString() && !prefix_->empty()) {
    // A new prefix replaces the old one only if it extends it: "ab" gives way to "abc" but not to
    // "xyz".
    if (!r.prefix || (prefix_->size() > r.prefix->size() && prefix_->starts_with(*r.prefix))) {
      r.prefix = *prefix_;
    }
  }
  if (t.IsNumber()) {
    if (lower_ && !lower_->first.IsInf()) {
      // With equal numbers the exclusive bound is the tighter one, so "more than 5" replaces "at
      // least 5" but not the other way round.
      bool tighter = !r.lower || lower_->first > r.lower->first ||
                     (lower_->first == r.lower->first && r.lower->second && !lower_->second);
      if (tighter) r.lower = lower_;
    }
    if (upper_ && !upper_->first.IsInf()) {
      bool tighter = !r.upper || upper_->first < r.upper->first ||
                     (upper_->first == r.upper->first && r.upper->second && !upper_->second);
      if (tighter) r.upper = upper_;
    }
    // At least 5 and at most 5 leaves only 5, but not_null is needed too, since the value could
    // otherwise still be null.
    if (r.not_null && r.lower && r.upper && r.lower->second && r.upper->second &&
        r.lower->first == r.upper->first) {
      return NumberVal(r.lower->first).WithMarks(marks);
    }
  }
  if (t.IsCollection()) {
    // A length is at least 0 anyway, so a lower bound of 0 or less adds nothing and is not stored.
    if (len_lo_ && *len_lo_ > 0 && (!r.len_lo || *len_lo_ > *r.len_lo)) r.len_lo = len_lo_;
    if (len_hi_ && *len_hi_ >= 0 && (!r.len_hi || *len_hi_ < *r.len_hi)) r.len_hi = len_hi_;
    // A non-null collection of length 0 can only be the empty one. A fixed length above 0 does not
    // settle the value, because the elements are still unknown.
    if (r.not_null && r.len_hi && *r.len_hi == 0) {
      Value empty = t.IsList() ? ListValEmpty(t.ElementType())
                    : t.IsSet() ? SetValEmpty(t.ElementType())
                                : MapValEmpty(t.ElementType());
      return empty.WithMarks(marks);
    }
  }
  return ValueAccess::RefinedUnknown(t, std::move(r)).WithMarks(marks);
}

// ---------------------------------------------------------------------------------------------
// Equality and text

bool Value::RawEquals(const Value& o) const {
  // With the same core only the outer marks can differ, so there is no need to walk the data. Two
  // absent values also meet here, since both cores are null.
  if (core_ == o.core_) {
    if (marks_ == o.marks_) return true;
    return Marks() == o.Marks();
  }
  if (!core_ || !o.core_) return false;
  if (!(Marks() == o.Marks())) return false;
  if (core_->state != o.core_->state || !core_->type.Equals(o.core_->type)) return false;
  if (core_->state == State::kNull) return true;
  // Two unknowns are equal here when type, marks and refinement match. This compares the
  // descriptions and says nothing about the values they may later become.
  if (core_->state == State::kUnknown) {
    const Refinement* a = ValueAccess::RefinementOf(*this);
    const Refinement* b = ValueAccess::RefinementOf(o);
    if (!a || !b) return a == b;
    return *a == *b;
  }
  const auto& pa = core_->payload;
  const auto& pb = o.core_->payload;
  // From here on both sides hold the same alternative, so the std::get calls below cannot throw.
  if (pa.index() != pb.index()) return false;
  if (const auto* b = std::get_if<bool>(&pa)) return *b == std::get<bool>(pb);
  if (const auto* n = std::get_if<Number>(&pa)) return *n == std::get<Number>(pb);
  if (const auto* s = std::get_if<std::string>(&pa)) return *s == std::get<std::string>(pb);
  if (const auto* e = std::get_if<Elements>(&pa)) {
    const auto& f = std::get<Elements>(pb);
    if (e->size() != f.size()) return false;
    // Position by position is enough for sets as well, because MakeSet puts elements in a fixed
    // order. The children are compared with RawEquals, so their marks count too.
    for (std::size_t i = 0; i < e->size(); ++i) {
      if (!(*e)[i].RawEquals(f[i])) return false;
    }
    return true;
  }
  if (const auto* m = std::get_if<Entries>(&pa)) {
    const auto& f = std::get<Entries>(pb);
    if (m->size() != f.size()) return false;
    for (std::size_t i = 0; i < m->size(); ++i) {
      if ((*m)[i].first != f[i].first || !(*m)[i].second.RawEquals(f[i].second)) return false;
    }
    return true;
  }
  if (const auto* p = std::get_if<std::shared_ptr<const void>>(&pa)) {
    const auto& q = std::get<std::shared_ptr<const void>>(pb);
    // The pointer test comes first, so the hook is asked only about two distinct objects.
    if (p->get() == q.get()) return true;
    const CapsuleOps* ops = core_->type.GetCapsuleOps();
    return ops && ops->raw_equals && ops->raw_equals(p->get(), q.get());
  }
  return true;
}

// Writes constructor-like text for messages. CompareValues also orders unequal unknowns by it and
// treats equal text as equal, so a new kind of refinement has to be printed here too, or a set
// would merge unknowns that differ only in that.
std::string Value::GoString() const {
  std::string out;
  if (!core_) return "dynval.NilVal";
  const dynval::Type& t = core_->type;
  if (core_->state == State::kNull) {
    out = "dynval.NullVal(" + t.GoString() + ")";
  } else if (core_->state == State::kUnknown) {
    out = t.IsDynamic() ? "dynval.DynamicVal" : "dynval.UnknownVal(" + t.GoString() + ")";
    if (const Refinement* r = ValueAccess::RefinementOf(*this)) {
      out += ".Refine()";
      if (r->not_null) out += ".NotNull()";
      if (r->prefix) out += ".StringPrefix(" + Quote(*r->prefix) + ")";
      if (r->lower) {
        out += fmt::format(".NumberRangeLowerBound(dynval.MustParseNumberVal({}), {})",
                           Quote(r->lower->first.String()), r->lower->second);
      }
      if (r->upper) {
        out += fmt::format(".NumberRangeUpperBound(dynval.MustParseNumberVal({}), {})",
                           Quote(r->upper->first.String()), r->upper->second);
      }
      if (r->len_lo) out += fmt::format(".CollectionLengthLowerBound({})", *r->len_lo);
      if (r->len_hi) out += fmt::format(".CollectionLengthUpperBound({})", *r->len_hi);
      out += ".NewValue()";
    }
  } else {
    switch (t.kind()) {
      case Kind::kBool:
        out = AsBool() ? "dynval.True" : "dynval.False";
        break;
      case Kind::kNumber: {
        const Number& n = AsNumber();
        // Whole numbers that fit in 64 bits are printed as plain digits, as in NumberIntVal(5);
        // fractions, larger numbers and infinities go in as quoted text.
        if (auto i = n.ToInt64()) {
          out = fmt::format("dynval.NumberIntVal({})", *i);
        } else {
          out = "dynval.MustParseNumberVal(" + Quote(n.String()) + ")";
        }
        break;
      }
      case Kind::kString:
        out = "dynval.StringVal(" + Quote(AsString()) + ")";
        break;
      case Kind::kList:
      case Kind::kSet:
      case Kind::kTuple: {
        const auto& e = std::get<Elements>(core_->payload);
        const char* name = t.IsList() ? "List" : t.IsSet() ? "Set" : "Tuple";
        if (e.empty()) {
          // With no element to show the type, an empty list or set has to name its element type.
          out = t.IsTuple() ? "dynval.EmptyTupleVal"
                            : fmt::format("dynval.{}ValEmpty({})", name, t.ElementType().GoString());
          break;
        }
        // The doubled brace is fmt's way to write a single one.
        out = fmt::format("dynval.{}Val([]dynval.Value{{", name);
        for (std::size_t i = 0; i < e.size(); ++i) {
          if (i) out += ", ";
          out += e[i].GoString();
        }
        out += "})";
        break;
      }
      case Kind::kMap:
      case Kind::kObject: {
        // Without Unmark, AsValueMap would copy the container's marks onto each child, and they
        // would be printed there as well as at the end.
        auto entries = Unmark().first.AsValueMap();
        if (entries.empty()) {
          out = t.IsObject() ? "dynval.EmptyObjectVal"
                             : "dynval.MapValEmpty(" + t.ElementType().GoString() + ")";
          break;
        }
        out = t.IsObject() ? "dynval.ObjectVal(map[string]dynval.Value{" : "dynval.MapVal(map[string]dynval.Value{";
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (i) out += ", ";
          out += Quote(entries[i].first) + ":" + entries[i].second.GoString();
        }
        out += "})";
        break;
      }
      case Kind::kCapsule: {
        const CapsuleOps* ops = t.GetCapsuleOps();
        const void* p = CapsulePayload();
        if (ops && ops->go_string) {
          out = ops->go_string(p);
        } else {
          // The address differs between runs, so this text is not stable unless the capsule type
          // has a go_string hook.
          out = fmt::format("dynval.CapsuleVal({}, {})", t.GoString(), fmt::ptr(p));
        }
        break;
      }
      default:
        out = "dynval.NilVal";
    }
  }
  // Only this value's own marks are added here; those of children were written by their own calls.
  if (marks_) {
    for (const Mark& m : *marks_) out += ".Mark(" + Quote(m.Text()) + ")";
  }
  return out;
}

}  // namespace zvk::dynval
