/*
 * Converts the library's types and values to JSON text and back. Reading takes two steps: the text
 * is first parsed whole into a tree of JNodes, and the tree is then walked either against a type
 * the caller gives or to work out a type from the data itself. Writing has no tree: it walks the
 * value or type and appends to one string, so a failure partway leaves a partial text, which the
 * Marshal functions drop. Two written forms exist, one steered by a target type that records the
 * concrete type wherever the target is dynamic, and a plain one that keeps no types.
 */
#include "lib/dynval/json.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include "lib/base/gofmt.h"
#include "lib/dynval/internal.h"
#include "lib/json/rules.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"

namespace zvk::dynval {
namespace {

// Named ahead because each of the two structs contains the other: JNode holds a vector of members,
// and a member holds a JNode by value. Since C++17 std::vector may be declared with an element
// type that is still incomplete.
struct JMember;

// A parsed JSON document that keeps the text of numbers.
struct JNode {
  enum class K : std::uint8_t { kNull, kBool, kNum, kStr, kArr, kObj };
  K k = K::kNull;
  bool b = false;
  // Number text is kept exactly as written, so 1.50 stays "1.50" and 1e400 is no infinity at this
  // stage.
  std::string s;  // number text or string
  std::vector<JNode> arr;
  // Members stay in document order with repeated names kept; the functions that walk the tree
  // decide what a repeated name means.
  std::vector<JMember> obj;
};

// One member of an object (not a std::pair, whose members must be complete types where JNode is
// declared).
struct JMember {
  std::string first;
  JNode second;
};

// Reads a JSON document (RFC 8259) into JNodes by the agent's JSON rules (lib/json/rules.h).
// Numbers keep their text, so that magnitudes and precisions beyond a double's survive; in
// strings, each byte that begins no valid UTF-8 sequence and each \u escape of a surrogate that is
// not half of a pair read as U+FFFD; nesting is bounded. Errors carry json::ParseError.
class Reader {
 public:
  // Only a view of the text is held, so the text must outlive the Reader. The JNodes copy what
  // they need and do not depend on it.
  explicit Reader(std::string_view in, int max_depth = kMaxJSONDepth)
      : in_(in), max_depth_(max_depth) {}

  // Good for one call per Reader, since the position is not reset and the error is moved out. The
  // text must be exactly one value with optional white space around it: "1 2" fails at byte 2.
  Result<JNode> Document() {
    JNode root;
    SkipSpace();
    if (!Value(root, 0)) return Fail(std::move(error_));
    SkipSpace();
    if (pos_ != in_.size()) {
      Bad("unexpected data after the value");
      return Fail(std::move(error_));
    }
    return root;
  }

 private:
  // Records what is wrong at the current byte; false, for the parsing functions to return.
  bool Bad(std::string_view what, json::ParseError::Kind kind = json::ParseError::Kind::kSyntax) {
    // A fault past the last byte: the text ended inside a token.
    if (kind == json::ParseError::Kind::kSyntax && pos_ >= in_.size()) {
      // This tells a cut-off text from a wrong one: "[1" ends inside the array and becomes
      // kEndOfInput, while "[1 x" stays a syntax error at byte 3. Other kinds, such as kTooDeep,
      // pass through unchanged.
      kind = json::ParseError::Kind::kEndOfInput;
    }
    error_ = Error::Typed(json::ParseError{kind, pos_},
                          fmt::format("invalid JSON at byte {}: {}", pos_, what));
    return false;
  }
  bool Ended(std::string_view what) { return Bad(what, json::ParseError::Kind::kEndOfInput); }

  void SkipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Literal(std::string_view word) {
    // Wrong at the first byte that differs from the word.
    for (const char c : word) {
      // Stops right after the word without looking further, so in "truex" the x is left for the
      // caller, which finds neither a separator nor the end of the text there.
      if (pos_ >= in_.size() || in_[pos_] != c) return Bad("invalid literal");
      ++pos_;
    }
    return true;
  }

  // Expects white space to be skipped already and leaves pos_ just past the value. The depth is
  // the number of containers open around this value, 0 at the top; an object or array counts
  // itself by adding one.
  bool Value(JNode& n, int depth) {
    if (pos_ >= in_.size()) return Ended("unexpected end of input");
    switch (in_[pos_]) {
      case '{':
        return Object(n, depth + 1);
      case '[':
        return Array(n, depth + 1);
      case '"':
        n.k = JNode::K::kStr;
        return String(n.s);
      case 't':
      case 'f':
        n.k = JNode::K::kBool;
        n.b = in_[pos_] == 't';
        return Literal(n.b ? "true" : "false");
      case 'n':
        n.k = JNode::K::kNull;
        return Literal("null");
      default:
        // Every byte that starts no other kind of value lands here, so a stray letter or a closing
        // bracket in the wrong place is reported by Number as an invalid value.
        n.k = JNode::K::kNum;
        return Number(n.s);
    }
  }

  // Reads an object or array from its opening bracket up to `close`; `member` reads one member
  // or element and what follows it up to the separator.
  template <class Member>
  bool Container(char close, std::string_view separator_expected, int depth, Member member) {
    // The depth already includes this container, so exactly max_depth_ levels are accepted: with a
    // limit of 2, "[[[" fails at byte 2, with pos_ still on the third bracket.
    if (depth > max_depth_) {
      return Bad(fmt::format("JSON nested deeper than {} levels", max_depth_),
                 json::ParseError::Kind::kTooDeep);
    }
    // The level limit alone does not bound stack use, because the caller may already be deep in
    // its own stack or run on a small one.
    if (StackNearlyExhausted()) return Bad("JSON nested too deeply for the stack space left");
    ++pos_;
    SkipSpace();
    // The closing bracket is accepted without a member only here, before the loop. After a comma
    // the loop demands another member, so "[]" is read but "[1,]" fails at byte 3.
    if (pos_ < in_.size() && in_[pos_] == close) {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (!member()) return false;
      SkipSpace();
      if (pos_ < in_.size() && in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < in_.size() && in_[pos_] == close) {
        ++pos_;
        return true;
      }
      return Bad(separator_expected);
    }
  }

  bool Object(JNode& n, int depth) {
    n.k = JNode::K::kObj;
    // The depth goes to Value unchanged, since Value adds one itself if the member turns out to be
    // a container.
    return Container('}', "',' or '}' expected", depth, [&] {
      if (pos_ >= in_.size() || in_[pos_] != '"') return Bad("object key expected");
      std::string key;
      if (!String(key)) return false;
      SkipSpace();
      if (pos_ >= in_.size() || in_[pos_] != ':') return Bad("':' expected");
      ++pos_;
      SkipSpace();
      // The member is appended first and its value is parsed in place. The reference stays good
      // during the recursion, because parsing the value grows only the vectors inside that value,
      // never n.obj.
      n.obj.emplace_back(std::move(key), JNode{});
      return Value(n.obj.back().second, depth);
    });
  }

  bool Array(JNode& n, int depth) {
    n.k = JNode::K::kArr;
    return Container(']', "',' or ']' expected", depth, [&] {
      n.arr.emplace_back();
      return Value(n.arr.back(), depth);
    });
  }

  bool Digits() {
    // At least one digit is needed; on false pos_ has not moved, and the caller words the error
    // for the place where the digits were missing.
    std::size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  bool Number(std::string& out) {
    std::size_t start = pos_;
    // Reading in_[pos_] needs no bounds check here, as Value has already seen a byte at this
    // position.
    if (in_[pos_] == '-') ++pos_;
    // A leading zero stands alone. For "01" the number ends after the 0, and the 1 is then refused
    // by the caller as unexpected data.
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return Bad("invalid value");
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return Bad("invalid number: digits expected after '.'");
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!Digits()) return Bad("invalid number: digits expected in the exponent");
    }
    // The token is copied, not converted. Whether it becomes a number or a string depends on the
    // type it is later read under.
    out.assign(in_.substr(start, pos_ - start));
    return true;
  }

  bool Hex4(std::uint32_t& v) {
    v = 0;
    // Each digit shifts the earlier ones up by four bits: "00e9" goes through 0, 0, 0xE and ends
    // as 0xE9. The '\0' used at the end of the text is no hexadecimal digit, so it fails like any
    // wrong byte.
    for (int i = 0; i < 4; ++i) {
      // Wrong at the first byte that is no hexadecimal digit (or where the text ends).
      const char c = pos_ < in_.size() ? in_[pos_] : '\0';
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return Bad("invalid string: \\u needs four hexadecimal digits");
      ++pos_;
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
  }
  bool Escape(std::string& out) {
    if (pos_ >= in_.size()) return Ended("invalid string: missing closing quote");
    char c = in_[pos_++];
    // The two strings run in parallel: the position of the escape letter in the first picks its
    // character in the second, so 'n' at index 5 gives the line feed at index 5. A change to one
    // must be matched in the other.
    static constexpr std::string_view kEscaped = "\"\\/bfnrt", kMeant = "\"\\/\b\f\n\r\t";
    if (std::size_t k = kEscaped.find(c); k != std::string_view::npos) {
      out.push_back(kMeant[k]);
      return true;
    }
    if (c != 'u') {
      // Steps back so that the error names the byte after the backslash and not the one following
      // it.
      --pos_;
      return Bad("invalid string: forbidden character after backslash");
    }
    std::uint32_t cp = 0;
    if (!Hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone low surrogate has no character
    } else if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate pairs with an escaped low surrogate that follows at once; alone, it has
      // no character, and what follows it is read on its own.
      std::uint32_t low = 0;
      const std::size_t at = pos_;
      if (in_.substr(pos_, 2) == "\\u") {
        pos_ += 2;
        if (!Hex4(low)) return false;
      }
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else {
        cp = 0xFFFD;
        pos_ = at;
      }
    }
    // Four bytes always suffice, since the largest value a surrogate pair can give is 0x10FFFF.
    // Lone surrogates have been replaced by now, so none reaches the encoder.
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    return true;
  }
  // Must be called with pos_ on the opening quote, which both callers have checked. It appends to
  // `out`, so that string has to start empty.
  bool String(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      std::size_t run = pos_;
      // Plain ASCII is passed over here and copied in one piece. The run stops at a quote, a
      // backslash, a control character or a non-ASCII byte, each of which is dealt with below.
      while (pos_ < in_.size() && in_[pos_] != '"' && in_[pos_] != '\\' &&
             static_cast<unsigned char>(in_[pos_]) >= 0x20 &&
             static_cast<unsigned char>(in_[pos_]) < 0x80) {
        ++pos_;
      }
      out.append(in_.substr(run, pos_ - run));
      if (pos_ >= in_.size()) return Ended("invalid string: missing closing quote");
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!Escape(out)) return false;
        continue;
      }
      if (c < 0x20) return Bad("invalid string: control character must be escaped");
      // A byte that begins no valid sequence reads as U+FFFD.
      const std::size_t n = json::ValidUTF8Sequence(in_, pos_);
      if (n == 0) {
        out.append("\xEF\xBF\xBD");
        ++pos_;
        continue;
      }
      out.append(in_.substr(pos_, n));
      pos_ += n;
    }
  }

  std::string_view in_;
  int max_depth_;
  std::size_t pos_ = 0;
  // A placeholder until Bad fills it in; Document reads it only after a parsing function has
  // returned false.
  Error error_{""};
};

// The tree owns copies of its strings and numbers, so the text may be freed once this returns.
Result<JNode> ParseDoc(std::string_view json, int max_depth = kMaxJSONDepth) {
  return Reader(json, max_depth).Document();
}

using internal::AtPath;
using internal::kNestedTooDeeply;
using internal::kReadStackError;
using internal::kWriteStackError;
// Ties the limits together: changing one constant alone stops the build, so the parser and the
// value code cannot come to differ on how deep a document may nest.
static_assert(kMaxJSONDepth == internal::kMaxValueDepth);
static_assert(kMaxJSONDepth == json::kMaxNestingDepth);

// --- Types ---

Result<Type> TypeFromNode(const JNode& n, int depth) {
  // A type is either a primitive name or an array that starts with a kind name. The depth counts
  // levels of the type, not JSON brackets: in ["list",["set","string"]] the string is at depth 2.
  if (depth > kMaxJSONDepth) return Fail("type description nested deeper than 512 levels");
  if (StackNearlyExhausted()) return Fail(kReadStackError);
  if (n.k == JNode::K::kStr) {
    if (n.s == "string") return Type::String();
    if (n.s == "number") return Type::Number();
    if (n.s == "bool") return Type::Bool();
    if (n.s == "dynamic") return Type::Dynamic();
    return Fail(fmt::format("invalid primitive type name {}", Quote(n.s)));
  }
  // The order of the tests matters, since arr[0] exists only once the array is known not to be
  // empty.
  if (n.k != JNode::K::kArr || n.arr.empty() || n.arr[0].k != JNode::K::kStr) {
    return Fail("invalid type description: must be a string or an array with a kind name first");
  }
  const std::string& kind = n.arr[0].s;
  // These three share one form, the kind name followed by a single element type. A map names no
  // key type.
  if (kind == "list" || kind == "set" || kind == "map") {
    if (n.arr.size() != 2)
      return Fail(fmt::format("invalid {} type description: need exactly one element type", kind));
    auto et = TypeFromNode(n.arr[1], depth + 1);
    if (!et) return et;
    if (kind == "list") return Type::List(*et);
    if (kind == "set") return Type::Set(*et);
    return Type::Map(*et);
  }
  if (kind == "object") {
    if (n.arr.size() != 2 && n.arr.size() != 3) {
      return Fail(
          "invalid object type description: need attribute types and optional attribute names");
    }
    if (n.arr[1].k != JNode::K::kObj)
      return Fail("invalid object type description: attribute types must be an object");
    std::vector<std::pair<std::string, Type>> attrs;
    for (const auto& [name, at] : n.arr[1].obj) {
      // The parser keeps repeated names, so they have to be caught here, before the attribute's
      // own type is read.
      for (const auto& a : attrs) {
        if (a.first == name)
          return Fail(fmt::format("duplicate attribute {} in object type", Quote(name)));
      }
      auto t = TypeFromNode(at, depth + 1);
      if (!t) return t;
      attrs.emplace_back(name, *t);
    }
    std::vector<std::string> optional;
    if (n.arr.size() == 3) {
      if (n.arr[2].k != JNode::K::kArr)
        return Fail("invalid object type description: optional attributes must be an array");
      for (const JNode& o : n.arr[2].arr) {
        if (o.k != JNode::K::kStr)
          return Fail("invalid object type description: optional attribute names must be strings");
        bool found = false;
        // An optional name must be one of the attributes just read:
        // ["object",{"a":"string"},["b"]] is refused because of b.
        for (const auto& a : attrs) found = found || a.first == o.s;
        if (!found)
          return Fail(fmt::format("optional attribute {} is not an attribute of the object type",
                                  Quote(o.s)));
        optional.push_back(o.s);
      }
    }
    return Type::ObjectWithOptionalAttrs(std::move(attrs), std::move(optional));
  }
  if (kind == "tuple") {
    if (n.arr.size() != 2 || n.arr[1].k != JNode::K::kArr) {
      return Fail("invalid tuple type description: need an array of element types");
    }
    std::vector<Type> elems;
    for (const JNode& e : n.arr[1].arr) {
      auto t = TypeFromNode(e, depth + 1);
      if (!t) return t;
      elems.push_back(*t);
    }
    // An empty element array is valid: ["tuple",[]] is the type of the tuple with no elements.
    return Type::Tuple(std::move(elems));
  }
  return Fail(fmt::format("invalid complex type kind {}", Quote(kind)));
}

// Writes the notation that TypeFromNode reads, so a list of strings becomes ["list","string"]. On
// failure `out` keeps what was written up to then, and the caller has to discard it.
Result<void> WriteType(std::string& out, const Type& t) {
  switch (t.kind()) {
    case Kind::kString:
      out += "\"string\"";
      return {};
    case Kind::kNumber:
      out += "\"number\"";
      return {};
    case Kind::kBool:
      out += "\"bool\"";
      return {};
    case Kind::kDynamic:
      out += "\"dynamic\"";
      return {};
    case Kind::kList:
    case Kind::kSet:
    case Kind::kMap: {
      out += t.IsList() ? "[\"list\"," : t.IsSet() ? "[\"set\"," : "[\"map\",";
      auto r = WriteType(out, t.ElementType());
      if (!r) return r;
      out += "]";
      return {};
    }
    case Kind::kObject: {
      out += "[\"object\",{";
      bool first = true;
      for (const auto& [name, at] : t.AttributeTypes()) {
        if (!first) out += ",";
        first = false;
        AppendJSONString(out, name);
        out += ":";
        auto r = WriteType(out, at);
        if (!r) return r;
      }
      out += "}";
      // The third array element appears only when there are optional attributes, matching the two
      // lengths that TypeFromNode accepts for an object.
      if (!t.OptionalAttributes().empty()) {
        out += ",[";
        for (std::size_t i = 0; i < t.OptionalAttributes().size(); ++i) {
          if (i) out += ",";
          AppendJSONString(out, t.OptionalAttributes()[i]);
        }
        out += "]";
      }
      out += "]";
      return {};
    }
    case Kind::kTuple: {
      out += "[\"tuple\",[";
      for (std::size_t i = 0; i < t.TupleElementTypes().size(); ++i) {
        if (i) out += ",";
        auto r = WriteType(out, t.TupleElementTypes()[i]);
        if (!r) return r;
      }
      out += "]]";
      return {};
    }
    // TypeFromNode knows no name for a capsule, so one anywhere inside the type makes the whole
    // write fail.
    case Kind::kCapsule:
      return Fail(fmt::format("type not allowed: {}", t.FriendlyName()));
    case Kind::kNone:
      return Fail("type not allowed: no type");
  }
  return Fail("type not allowed");
}

// --- Values ---

std::string StepText(const std::string& path, const std::string& step) { return path + step; }

// Where the value being written sits: a chain of steps up to the top value, turned into text
// only when an error names it, so writing builds no path strings.
struct WritePath {
  enum class Step { kTop, kIndex, kMapKey, kAttr };
  // Plain pointers into the frames of the callers: a step is valid only while the call that made
  // it is still running, and must not be stored.
  const WritePath* parent = nullptr;
  Step step = Step::kTop;
  // Used by kIndex steps alone, as `key` is by kMapKey and kAttr steps.
  std::size_t index = 0;
  const std::string* key = nullptr;
};

// Works from the top down by building the parent's text first. For the first element of attribute
// a the result is ".a[0]".
std::string PathText(const WritePath& p) {
  switch (p.step) {
    case WritePath::Step::kTop:
      return "";
    case WritePath::Step::kIndex:
      return PathText(*p.parent) + fmt::format("[{}]", p.index);
    case WritePath::Step::kMapKey:
      return PathText(*p.parent) + "[" + Quote(*p.key) + "]";
    case WritePath::Step::kAttr:
      return PathText(*p.parent) + "." + *p.key;
  }
  return "";
}

std::string AtPath(const WritePath& path, const std::string& msg) {
  return AtPath(PathText(path), msg);
}

// `t` is the type the reader will use, and it may be less exact than the value's own where it is
// dynamic. The value must carry no marks, which MarshalJSON checks once for the whole tree.
Result<void> WriteValue(std::string& out, const Value& v, const Type& t, const WritePath& path) {
  if (StackNearlyExhausted()) return Fail(AtPath(path, kWriteStackError));
  if (t.IsDynamic()) {
    // Has to come before the test of the value's type: an unknown value of the dynamic type would
    // otherwise be written as null below.
    if (!v.IsKnown()) return Fail(AtPath(path, "value is not known"));
    // A null of the dynamic type itself has no more concrete type to name: it is plain null, which
    // reads back under the dynamic type as that same null.
    if (v.Type().IsDynamic()) {
      out += "null";
      return {};
    }
    out += "{\"value\":";
    // The same value is written again under its own type, which is not dynamic here, so this
    // recurses only once per wrapper. A string x gives {"value":"x","type":"string"}. The path
    // stays the same because the wrapper is no step within the value.
    if (auto r = WriteValue(out, v, v.Type(), path); !r) return r;
    out += ",\"type\":";
    auto r = WriteType(out, v.Type());
    if (!r) return Fail(AtPath(path, r.error().Message()));
    out += "}";
    return {};
  }
  if (!v.IsKnown()) return Fail(AtPath(path, "value is not known"));
  if (v.IsNull()) {
    out += "null";
    return {};
  }
  const Type& vt = v.Type();
  // The text from the capsule's hook is inserted as it stands, so the hook must return one
  // complete JSON value. ReadValue has no counterpart: under a capsule type it accepts nothing but
  // null.
  if (t.IsCapsule() && vt.Equals(t) && t.GetCapsuleOps()->marshal_json) {
    auto text = t.GetCapsuleOps()->marshal_json(v.CapsulePayload());
    if (!text) return Fail(AtPath(path, text.error().Message()));
    out += *text;
    return {};
  }
  // Nothing is converted on writing, so a list under a set type is an error. Only the outer kinds
  // are compared; element types are settled as the recursion reaches them. The payload reads below
  // also rely on the kinds being equal.
  if (vt.kind() != t.kind()) {
    return Fail(AtPath(
        path, fmt::format("{} value where {} is required", vt.FriendlyName(), t.FriendlyName())));
  }
  switch (t.kind()) {
    case Kind::kString:
      AppendJSONString(out, v.AsString());
      return {};
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return {};
    case Kind::kNumber:
      if (v.AsNumber().IsInf()) return Fail(AtPath(path, "cannot serialize infinity as JSON"));
      out += v.AsNumber().String();
      return {};
    case Kind::kList:
    case Kind::kSet:
    case Kind::kTuple: {
      out += "[";
      // Written values carry no marks, so their children are read in place rather than copied
      // with the parent's marks.
      const auto& elems = std::get<internal::Elements>(ValueAccess::Core(v)->payload);
      // Two tuple types can be of the same kind with different lengths; without this test the
      // lookup in TupleElementTypes below could run past its end.
      if (t.IsTuple() && elems.size() != t.TupleElementTypes().size()) {
        return Fail(AtPath(path, "tuple value does not match its type"));
      }
      for (std::size_t i = 0; i < elems.size(); ++i) {
        if (i) out += ",";
        const Type& et = t.IsTuple() ? t.TupleElementTypes()[i] : t.ElementType();
        auto r = WriteValue(out, elems[i], et, WritePath{&path, WritePath::Step::kIndex, i});
        if (!r) return r;
      }
      out += "]";
      return {};
    }
    case Kind::kMap:
    case Kind::kObject: {
      out += "{";
      bool first = true;
      // Objects hold their attribute values in the order of their type's names, maps their
      // entries sorted by key.
      const internal::ValueCore& core = *ValueAccess::Core(v);
      // Exactly one of the two pointers is set, depending on the value's kind, and it lets one
      // loop serve both ways of storing members.
      const internal::Elements* attrs =
          vt.IsObject() ? &std::get<internal::Elements>(core.payload) : nullptr;
      const internal::Entries* entries =
          attrs ? nullptr : &std::get<internal::Entries>(core.payload);
      const std::size_t n = attrs ? attrs->size() : entries->size();
      for (std::size_t i = 0; i < n; ++i) {
        const std::string& k = attrs ? vt.AttributeTypes()[i].first : (*entries)[i].first;
        const Value& e = attrs ? (*attrs)[i] : (*entries)[i].second;
        // The name is looked up in the target type, not in the value's. An attribute the target
        // lacks is an error; one that only the target has is simply not written, and ReadValue
        // would fill it in as null.
        const Type* et = t.IsMap() ? &t.ElementType() : t.AttributeType(k);
        if (!et) return Fail(AtPath(path, fmt::format("unsupported attribute {}", Quote(k))));
        if (!first) out += ",";
        first = false;
        AppendJSONString(out, k);
        out += ":";
        const WritePath step{&path, t.IsMap() ? WritePath::Step::kMapKey : WritePath::Step::kAttr,
                             0, &k};
        auto r = WriteValue(out, e, *et, step);
        if (!r) return r;
      }
      out += "}";
      return {};
    }
    // Capsules end up here when they have no hook or when their type differs from the target.
    default:
      return Fail(AtPath(
          path, fmt::format("values of type {} cannot be serialized as JSON", t.FriendlyName())));
  }
}

Result<Value> ReadValue(const JNode& n, const Type& t, const std::string& path, int depth);

// Primitives are read with some leniency between kinds. The caller has handled null already and
// passes only string, number or bool types, so what is neither string nor number is treated as
// bool.
Result<Value> ReadPrimitive(const JNode& n, const Type& t, const std::string& path) {
  if (t.IsString()) {
    // A number read as a string keeps its spelling: 1.50 gives "1.50", not "1.5".
    if (n.k == JNode::K::kStr || n.k == JNode::K::kNum) return StringVal(n.s);
    if (n.k == JNode::K::kBool) return StringVal(n.b ? "true" : "false");
    return Fail(AtPath(path, "string required"));
  }
  if (t.IsNumber()) {
    if (n.k == JNode::K::kNum || n.k == JNode::K::kStr) {
      auto num = Number::Parse(n.s);
      // A string whose text parses to an infinity is refused here. A number token that does so
      // goes on to the range check below, which gives the more exact message.
      if (!num || (n.k == JNode::K::kStr && num->IsInf())) {
        return Fail(AtPath(path, "number required"));
      }
      // A JSON number beyond the exponent range of numbers would read as an infinity, which JSON
      // cannot hold; one below it as zero, which it does not name.
      if (auto err = NumberRangeError(n.s, *num)) return Fail(AtPath(path, *err));
      return NumberVal(*num);
    }
    return Fail(AtPath(path, "number required"));
  }
  // bool
  if (n.k == JNode::K::kBool) return BoolVal(n.b);
  // Only these two exact spellings count, so "True", "1" and the number 1 are all refused.
  if (n.k == JNode::K::kStr && (n.s == "true" || n.s == "false")) return BoolVal(n.s == "true");
  return Fail(AtPath(path, "bool required"));
}

Result<Value> ReadValue(const JNode& n, const Type& t, const std::string& path, int depth) {
  // This depth also counts the wrappers of dynamic values and the types inside them, so it can run
  // ahead of the nesting of the resulting value.
  if (depth > kMaxJSONDepth) return Fail(AtPath(path, kNestedTooDeeply));
  if (StackNearlyExhausted()) return Fail(AtPath(path, kReadStackError));
  // Null is accepted under every type and takes that type. Coming before the switch, this also
  // lets a bare null through for the dynamic type, which otherwise demands a wrapper object.
  if (n.k == JNode::K::kNull) return NullVal(t);
  switch (t.kind()) {
    case Kind::kString:
    case Kind::kNumber:
    case Kind::kBool:
      return ReadPrimitive(n, t, path);
    case Kind::kDynamic: {
      if (n.k != JNode::K::kObj)
        return Fail(AtPath(path, "dynamic value must be an object with \"value\" and \"type\""));
      // The two keys may come in either order, and the value cannot be read until its type is
      // known, so both nodes are found first.
      const JNode* val = nullptr;
      const JNode* typ = nullptr;
      for (const auto& [k, c] : n.obj) {
        if (k == "value") {
          val = &c;
        } else if (k == "type") {
          typ = &c;
        } else {
          return Fail(
              AtPath(path, fmt::format("invalid key {} in dynamically-typed value", Quote(k))));
        }
      }
      if (!val || !typ) return Fail(AtPath(path, "dynamic value must have \"value\" and \"type\""));
      auto vt = TypeFromNode(*typ, depth + 1);
      if (!vt) return Fail(AtPath(path, vt.error().Message()));
      // Errors inside the wrapped value name the same path as the wrapper. The type may itself be
      // dynamic, in which case the value must be another wrapper, one level deeper.
      return ReadValue(*val, *vt, path, depth + 1);
    }
    case Kind::kList:
    case Kind::kSet:
    case Kind::kTuple: {
      if (n.k != JNode::K::kArr)
        return Fail(AtPath(path, fmt::format("{} required", t.FriendlyName())));
      // The lengths must match exactly, and the lookup of element types below depends on it.
      if (t.IsTuple() && n.arr.size() != t.TupleElementTypes().size()) {
        return Fail(AtPath(
            path, fmt::format("tuple of {} elements required", t.TupleElementTypes().size())));
      }
      std::vector<Value> elems;
      elems.reserve(n.arr.size());
      for (std::size_t i = 0; i < n.arr.size(); ++i) {
        const Type& et = t.IsTuple() ? t.TupleElementTypes()[i] : t.ElementType();
        auto e = ReadValue(n.arr[i], et, StepText(path, fmt::format("[{}]", i)), depth + 1);
        if (!e) return e;
        elems.push_back(std::move(*e));
      }
      // Each tuple element has its own type, so tuples leave before the checks that a list or set
      // needs.
      if (t.IsTuple()) return TupleVal(std::move(elems));
      // Without elements there is nothing to take the element type from, so it is passed
      // explicitly.
      if (elems.empty())
        return t.IsList() ? ListValEmpty(t.ElementType()) : SetValEmpty(t.ElementType());
      if (t.ElementType().IsDynamic()) {
        // Elements of a list of dynamic values must share one type.
        for (const Value& e : elems) {
          // Everything is compared with the first element:
          // [{"value":1,"type":"number"},{"value":"a","type":"string"}] under a list of dynamic
          // fails here.
          if (!e.Type().Equals(elems.front().Type()))
            return Fail(AtPath(path, "inconsistent element types"));
        }
      }
      return t.IsList() ? ListVal(std::move(elems)) : SetVal(std::move(elems));
    }
    case Kind::kMap:
    case Kind::kObject: {
      if (n.k != JNode::K::kObj)
        return Fail(AtPath(path, fmt::format("{} required", t.FriendlyName())));
      std::vector<std::pair<std::string, Value>> entries;
      for (const auto& [k, c] : n.obj) {
        for (const auto& e : entries) {
          if (e.first == k) return Fail(AtPath(path, fmt::format("duplicate key {}", Quote(k))));
        }
        const Type* et = t.IsMap() ? &t.ElementType() : t.AttributeType(k);
        // Only object types can fail this test; a map takes any key and has one element type for
        // all.
        if (!et) return Fail(AtPath(path, fmt::format("unsupported attribute {}", Quote(k))));
        std::string step = t.IsMap() ? "[" + Quote(k) + "]" : "." + k;
        auto e = ReadValue(c, *et, StepText(path, step), depth + 1);
        if (!e) return e;
        entries.emplace_back(k, std::move(*e));
      }
      if (t.IsObject()) {
        // Attributes missing from the text become nulls of their declared type, whether or not the
        // type lists them as optional.
        for (const auto& [name, at] : t.AttributeTypes()) {
          bool found = false;
          for (const auto& e : entries) found = found || e.first == name;
          if (!found) entries.emplace_back(name, NullVal(at));
        }
        return ObjectVal(std::move(entries));
      }
      if (entries.empty()) return MapValEmpty(t.ElementType());
      // A dynamic element type, or one with dynamic parts, can give entries of different types,
      // and a map must have a single one.
      for (const auto& e : entries) {
        if (!e.second.Type().Equals(entries.front().second.Type())) {
          return Fail(AtPath(path, "inconsistent element types"));
        }
      }
      return MapVal(std::move(entries));
    }
    default:
      return Fail(AtPath(
          path, fmt::format("values of type {} cannot be read from JSON", t.FriendlyName())));
  }
}

Result<Value> ImpliedFromDocument(json::Value v, const std::string& path, int depth);

// Works out a type under which ReadValue can read the same tree: {"a":[1,null]} gives an object
// whose a is a tuple of number and dynamic. It has no depth check of its own, because ParseDoc has
// already bounded the tree.
Result<Type> ImpliedFromNode(const JNode& n) {
  switch (n.k) {
    case JNode::K::kNull:
      return Type::Dynamic();
    case JNode::K::kBool:
      return Type::Bool();
    case JNode::K::kNum:
      return Type::Number();
    case JNode::K::kStr:
      return Type::String();
    case JNode::K::kArr: {
      std::vector<Type> elems;
      for (const JNode& e : n.arr) {
        auto t = ImpliedFromNode(e);
        if (!t) return t;
        elems.push_back(*t);
      }
      // An array becomes a tuple and not a list, since its elements may differ in type.
      return Type::Tuple(std::move(elems));
    }
    case JNode::K::kObj: {
      std::vector<std::pair<std::string, Type>> attrs;
      for (const auto& [k, c] : n.obj) {
        for (const auto& a : attrs) {
          if (a.first == k)
            return Fail(fmt::format("duplicate {} property in JSON object", Quote(k)));
        }
        auto t = ImpliedFromNode(c);
        if (!t) return t;
        attrs.emplace_back(k, *t);
      }
      return Type::Object(std::move(attrs));
    }
  }
  return Type::Dynamic();
}

Result<Value> ImpliedFromDocument(json::Value v, const std::string& path, int depth) {
  // The depth is checked during this walk because values arriving through ImpliedValue have not
  // passed through ParseDoc.
  if (depth > kMaxJSONDepth) return Fail(AtPath(path, kNestedTooDeeply));
  if (StackNearlyExhausted()) return Fail(AtPath(path, kReadStackError));
  switch (v.kind()) {
    case json::Kind::kNull:
      return NullVal(Type::Dynamic());
    case json::Kind::kBool:
      return BoolVal(v.AsBool());
    case json::Kind::kNumber: {
      auto n = ParseNumberInRange(v.NumberText());
      if (!n) return Fail(AtPath(path, n.error().Message()));
      return NumberVal(*n);
    }
    case json::Kind::kString:
      return StringVal(v.AsString());
    case json::Kind::kArray: {
      std::vector<Value> elems;
      for (json::Value e : v.elements()) {
        // An element is appended only after it has been read, so the current size is its index.
        auto ev =
            ImpliedFromDocument(e, StepText(path, fmt::format("[{}]", elems.size())), depth + 1);
        if (!ev) return ev;
        elems.push_back(std::move(*ev));
      }
      return elems.empty() ? EmptyTupleVal() : TupleVal(std::move(elems));
    }
    case json::Kind::kObject: {
      std::vector<std::pair<std::string, Value>> attrs;
      for (const json::Value::Member m : v.members()) {
        auto mv = ImpliedFromDocument(m.value, StepText(path, "." + std::string(m.key)), depth + 1);
        if (!mv) return mv;
        attrs.emplace_back(std::string(m.key), std::move(*mv));
      }
      return attrs.empty() ? EmptyObjectVal() : ObjectVal(std::move(attrs));
    }
  }
  return NullVal(Type::Dynamic());
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  // Each round uses up a run of plain bytes, one special ASCII byte, one valid UTF-8 sequence or
  // one invalid byte, so `i` moves forward every time.
  while (i < s.size()) {
    // Plain printable ASCII is copied a run at a time.
    std::size_t run = i;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
        break;
      }
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // No valid sequence starts here. Skipping a single byte lets a valid sequence right after it
    // still be found.
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
    }
    i += static_cast<std::size_t>(n);
  }
  out.push_back('"');
}

// Has no target type, so the types are lost: lists, sets and tuples all become arrays, maps and
// objects both become objects, and dynamic values get no wrapper. It does not look for marks, and
// its errors name no path.
Result<void> AppendPlainJSON(std::string& out, const Value& v) {
  if (StackNearlyExhausted()) return Fail(kWriteStackError);
  const Type& t = v.Type();
  if (v.IsNull()) {
    out += "null";
  } else if (!v.IsKnown()) {
    return Fail("value is not known");
  } else if (t.IsString()) {
    AppendJSONString(out, v.AsString());
  } else if (t.IsNumber()) {
    if (v.AsNumber().IsInf()) return Fail("an infinite number cannot be written as JSON");
    out += v.AsNumber().String();
  } else if (t.IsBool()) {
    out += v.AsBool() ? "true" : "false";
  } else if (t.IsList() || t.IsSet() || t.IsTuple()) {
    out += '[';
    bool first = true;
    for (const Value& el : v.AsValueSlice()) {
      if (!first) out += ',';
      first = false;
      if (auto r = AppendPlainJSON(out, el); !r) return r;
    }
    out += ']';
  } else if (t.IsMap() || t.IsObject()) {
    out += '{';
    bool first = true;
    for (const auto& [k, el] : v.AsValueMap()) {
      if (!first) out += ',';
      first = false;
      AppendJSONString(out, k);
      out += ':';
      if (auto r = AppendPlainJSON(out, el); !r) return r;
    }
    out += '}';
  } else {
    return Fail(fmt::format("values of type {} cannot be written as JSON", t.FriendlyName()));
  }
  return {};
}

Result<std::string> MarshalPlainJSON(const Value& v) {
  // One test covers the whole value, since the recursion below does not repeat it.
  if (v.ContainsMarked()) return Fail("value has marks, so it cannot be serialized as JSON");
  std::string out;
  if (auto r = AppendPlainJSON(out, v); !r) return Fail(r.error());
  return out;
}

Result<std::string> MarshalTypeJSON(const Type& t) {
  std::string out;
  auto r = WriteType(out, t);
  if (!r) return Fail(r.error());
  return out;
}

Result<Type> UnmarshalTypeJSON(std::string_view json) {
  // A type nests up to two JSON levels for each of its own (["tuple",[...]], ["object",{...}]);
  // the type's own levels are bounded as a value's are.
  auto doc = ParseDoc(json, 2 * kMaxJSONDepth + 1);
  if (!doc) return Fail(doc.error());
  // The count starts again at 0 here, as it now measures levels of the type and not of the JSON
  // text.
  return TypeFromNode(*doc, 0);
}

Result<std::string> MarshalJSON(const Value& v, const Type& t) {
  // WriteValue reads element payloads in place on the strength of this test, so it has to come
  // first.
  if (v.ContainsMarked()) return Fail("value has marks, so it cannot be serialized as JSON");
  std::string out;
  auto r = WriteValue(out, v, t, WritePath{});
  if (!r) return Fail(r.error());
  return out;
}

Result<Value> UnmarshalJSON(std::string_view json, const Type& t) {
  auto doc = ParseDoc(json);
  if (!doc) return Fail(doc.error());
  // The type decides how each token is read: the text 5 gives the string "5" under a string type
  // and a number under a number type.
  return ReadValue(*doc, t, "", 0);
}

Result<Type> ImpliedTypeJSON(std::string_view json) {
  auto doc = ParseDoc(json);
  if (!doc) return Fail(doc.error());
  return ImpliedFromNode(*doc);
}

Result<Value> ImpliedValue(json::Value v) { return ImpliedFromDocument(v, "", 0); }

Result<Value> ParseImpliedJSON(std::string_view json) {
  auto doc = ParseDoc(json);
  if (!doc) return Fail(doc.error());
  auto t = ImpliedFromNode(*doc);
  if (!t) return Fail(t.error());
  // The implied type is dynamic only where the node is null, and ReadValue returns for null before
  // it looks at the type, so no wrapper object is ever asked for on this path.
  return ReadValue(*doc, *t, "", 0);
}

}  // namespace zvk::dynval
