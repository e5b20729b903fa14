// Encoding functions: csvdecode, jsondecode, jsonencode, yamldecode, yamlencode.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <regex>
#include <set>
#include <tuple>

#include "lib/base/gofmt.h"
#include "lib/dynval/json.h"
#include "lib/dynval/stdlib/stdlib.h"
#include "lib/dynval/stdlib/util.h"

namespace zvk::dynval::stdlib {
namespace {

using internal::ArgFail;
using internal::MakeFunction;
using internal::Param;

// --- CSV (RFC 4180: "," separators, CRLF or LF line ends, quoted fields with "" escapes) ---
using Records = std::vector<std::vector<std::string>>;

// Consumes the text from the front, one record per outer pass and one field per inner pass. On
// success there is at least a header, its names are unique, and every record has as many fields as
// the header. CSVDecodeFunc relies on all three when it indexes the rows.
Result<Records> ParseCSV(std::string_view s) {
  Records out;
  std::size_t line = 1;
  while (!s.empty()) {
    if (s[0] == '\n' || s.starts_with("\r\n")) {  // blank lines are skipped
      s.remove_prefix(s[0] == '\n' ? 1 : 2);
      ++line;
      continue;
    }
    // Quoted fields may span lines, so the starting line is remembered for errors that concern the
    // record as a whole.
    const std::size_t record_line = line;
    std::vector<std::string> rec;
    for (;;) {
      std::string field;
      if (!s.empty() && s[0] == '"') {
        s.remove_prefix(1);
        for (;;) {
          if (s.empty()) {
            return ArgFail(0, fmt::format("parse error on line {}: extraneous or missing \" in "
                                          "quoted-field",
                                          record_line));
          }
          if (s[0] == '"') {
            // A doubled quote stands for one and the field continues: "a""b" yields a"b. Commas
            // and line ends inside the quotes are ordinary text.
            if (s.size() > 1 && s[1] == '"') {
              field += '"';
              s.remove_prefix(2);
              continue;
            }
            s.remove_prefix(1);
            break;
          }
          if (s[0] == '\n') ++line;
          field += s[0];
          s.remove_prefix(1);
        }
        // After the closing quote, only a separator, a line end or the end of the text may follow.
        if (!s.empty() && s[0] != ',' && s[0] != '\n' && !s.starts_with("\r\n")) {
          return ArgFail(0, fmt::format("parse error on line {}: extraneous or missing \" in "
                                        "quoted-field",
                                        line));
        }
      } else {
        std::size_t end = 0;
        while (end < s.size() && s[end] != ',' && s[end] != '\n' &&
               !s.substr(end).starts_with("\r\n")) {
          if (s[end] == '"') {
            return ArgFail(
                0, fmt::format("parse error on line {}: bare \" in non-quoted-field", line));
          }
          ++end;
        }
        field = s.substr(0, end);
        s.remove_prefix(end);
      }
      rec.push_back(std::move(field));
      // A comma always promises another field, so "a," gives two fields, the second one empty,
      // even at the end of the text.
      if (!s.empty() && s[0] == ',') {
        s.remove_prefix(1);
        continue;
      }
      break;
    }
    // Both field branches stop only at a comma, a line end or the end of the text, and commas were
    // handled above. Whatever is left here starts with LF or CRLF.
    if (!s.empty()) {
      s.remove_prefix(s[0] == '\n' ? 1 : 2);
      ++line;
    }
    if (!out.empty() && rec.size() != out[0].size()) {
      return ArgFail(0, fmt::format("record on line {}: wrong number of fields", record_line));
    }
    out.push_back(std::move(rec));
  }
  if (out.empty()) return ArgFail(0, "missing header line");
  std::set<std::string> seen;
  for (const std::string& name : out[0]) {
    // Column names become the attribute names of each row object, so a repeated one would be
    // ambiguous.
    if (!seen.insert(name).second) {
      return ArgFail(0, fmt::format("duplicate column name {}", Quote(name)));
    }
  }
  return out;
}

// Each column is typed as a string, since no cell is converted. The type depends on the header
// alone, so it can be worked out without looking at the rows.
Type CSVRowType(const std::vector<std::string>& header) {
  std::vector<std::pair<std::string, Type>> attrs;
  for (const std::string& name : header) attrs.emplace_back(name, Type::String());
  return Type::Object(std::move(attrs));
}

// --- YAML ---
// Plain scalars resolve like the core schema: null, booleans, integers (decimal, 0o, 0x),
// floats (with .inf), everything else is a string.
const std::regex kYAMLInt(R"([-+]?[0-9]+)");
// The fraction and the exponent are both optional, so "1.", ".5" and "1e3" match. It is used with
// regex_match, which must cover the whole text: "1.2.3" stays a string.
const std::regex kYAMLFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");

bool IsYAMLNull(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> YAMLBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Turns scalar text into a value. An explicit tag decides the type and fails if the text does not
// fit; only untagged plain text is resolved by its looks. NeedsQuotes also calls this to learn how
// a plain text would be read back.
Result<Value> ResolveScalar(const std::string& s, const std::string& tag) {
  auto number = [&](std::string_view text) -> Result<Value> {
    if (text.starts_with("0x") || text.starts_with("0o")) {
      const int base = text[1] == 'x' ? 16 : 8;
      std::uint64_t v = 0;
      for (char c : text.substr(2)) {
        int d = std::isdigit(static_cast<unsigned char>(c))    ? c - '0'
                : std::isxdigit(static_cast<unsigned char>(c)) ? (std::tolower(c) - 'a' + 10)
                                                               : 99;
        // The 99 given to a non-digit fails this test for either base. The bound is checked before
        // multiplying: with v at most 2^60 - 1, v * 16 + 15 still fits in 64 bits. "0x1f" goes
        // from 1 to 1 * 16 + 15 = 31.
        if (d >= base || v > (UINT64_MAX >> 4))
          return Fail(fmt::format("cannot parse {} as a number", Quote(s)));
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      }
      return NumberUIntVal(v);
    }
    std::string t(text);
    if (t == ".inf" || t == "+.inf" || t == ".Inf" || t == "+.Inf" || t == ".INF")
      return PositiveInfinity();
    if (t == "-.inf" || t == "-.Inf" || t == "-.INF") return NegativeInfinity();
    auto n = Number::Parse(t);
    if (!n) return Fail(fmt::format("cannot parse {} as a number", Quote(s)));
    if (auto err = NumberRangeError(t, *n)) return Fail(*err);
    return NumberVal(*n);
  };
  // yaml-cpp gives quoted scalars the tag "!" and plain ones "?", so a quoted "12" or "true" stays
  // a string.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return StringVal(s);
  if (tag == "tag:yaml.org,2002:null") return NullVal(Type::Dynamic());
  if (tag == "tag:yaml.org,2002:bool") {
    if (auto b = YAMLBool(s)) return BoolVal(*b);
    return Fail(fmt::format("cannot parse {} as a bool", Quote(s)));
  }
  if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float") return number(s);
  if (tag != "?" && !tag.empty()) return Fail(fmt::format("unsupported tag {}", Quote(tag)));
  if (IsYAMLNull(s)) return NullVal(Type::Dynamic());
  if (auto b = YAMLBool(s)) return BoolVal(*b);
  if (std::regex_match(s, kYAMLInt) || std::regex_match(s, kYAMLFloat) || s.starts_with("0x") ||
      s.starts_with("0o") || s == ".inf" || s == "+.inf" || s == "-.inf" || s == ".Inf" ||
      s == "-.Inf") {
    return number(s);
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Fail("NaN cannot be represented");
  return StringVal(s);
}

// The number of nodes a YAML node stands for once aliases are expanded, and its nesting depth.
// Aliased collections are shared nodes, so counts are remembered per collection (keyed by where
// it starts in the text) and a document of nested aliases is measured without expanding it.
struct YAMLSize {
  std::int64_t nodes = 1;
  int depth = 0;
};

using YAMLSizes = std::map<std::tuple<int, int, std::size_t>, YAMLSize>;

// Returns the totals for the subtree at n, where depth is the distance from the root. A scalar
// counts as 1 node of depth 0. For [a, [b, c]], the inner list has 3 nodes and depth 1, and the
// outer one has 5 nodes and depth 2.
Result<YAMLSize> MeasureYAML(const YAML::Node& n, int depth, YAMLSizes& memo) {
  if (depth > kMaxYAMLDepth) {
    return Fail(fmt::format("nesting deeper than {} levels", kMaxYAMLDepth));
  }
  if (!n.IsSequence() && !n.IsMap()) return YAMLSize{};
  const auto key = std::tuple{n.Mark().pos, static_cast<int>(n.Type()), n.size()};
  if (auto it = memo.find(key); it != memo.end()) {
    // The remembered depth is relative to the collection itself. An alias may sit deeper than the
    // place first measured, so the limit is tested again from here.
    if (depth + it->second.depth > kMaxYAMLDepth) {
      return Fail(fmt::format("nesting deeper than {} levels", kMaxYAMLDepth));
    }
    return it->second;
  }
  YAMLSize size;
  auto add = [&](const YAML::Node& c) -> Result<void> {
    auto cs = MeasureYAML(c, depth + 1, memo);
    if (!cs) return std::unexpected(cs.error());
    size.nodes += cs->nodes;
    size.depth = std::max(size.depth, cs->depth + 1);
    // Checked after each child, so the sum stops growing soon after it passes the limit.
    if (size.nodes > kMaxYAMLNodes) {
      return Fail(fmt::format("the document expands to more than {} nodes", kMaxYAMLNodes));
    }
    return {};
  };
  for (const auto& c : n) {
    // Keys are left out of the count; FromYAML accepts only scalars as keys.
    auto r = n.IsMap() ? add(c.second) : add(c);
    if (!r) return std::unexpected(r.error());
  }
  // Stored only once all children are done. A collection reached again from inside itself is not
  // found in the memo and runs into the depth limit instead of looping.
  memo[key] = size;
  return size;
}

// Converts a YAML node (already measured, so that its expansion is bounded).
Result<Value> FromYAML(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return NullVal(Type::Dynamic());
    case YAML::NodeType::Scalar:
      return ResolveScalar(n.Scalar(), n.Tag());
    case YAML::NodeType::Sequence: {
      std::vector<Value> elems;
      for (const YAML::Node& c : n) {
        auto v = FromYAML(c);
        if (!v) return v;
        elems.push_back(std::move(*v));
      }
      return TupleVal(std::move(elems));
    }
    case YAML::NodeType::Map: {
      std::vector<std::pair<std::string, Value>> attrs;
      std::set<std::string> seen;
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) return Fail("only scalar mapping keys are supported");
        std::string key = kv.first.Scalar();
        // Keys are compared by their text, without resolving them, so 1 and "1" count as
        // duplicates.
        if (!seen.insert(key).second) {
          return Fail(fmt::format("duplicate mapping key {}", Quote(key)));
        }
        auto v = FromYAML(kv.second);
        if (!v) return v;
        attrs.emplace_back(std::move(key), std::move(*v));
      }
      return ObjectVal(std::move(attrs));
    }
  }
  return NullVal(Type::Dynamic());
}

// Rejects flow or block nesting deeper than the bound before the parser recurses into it.
Result<void> CheckYAMLDepth(std::string_view s) {
  int depth = 0;
  for (char c : s) {
    if (c == '[' || c == '{') {
      if (++depth > kMaxYAMLDepth) break;
    } else if (c == ']' || c == '}') {
      // Held at zero so that stray closing brackets cannot offset later opening ones.
      depth = std::max(0, depth - 1);
    }
  }
  if (depth > kMaxYAMLDepth)
    return Fail(fmt::format("nesting deeper than {} levels", kMaxYAMLDepth));
  return {};
}

// The order matters: brackets are counted before the parser runs, and the parsed tree is measured
// before it is converted. Failures from the helpers are wrapped again so that they name the
// argument.
Result<Value> YAMLDecode(const std::string& src) {
  if (auto d = CheckYAMLDepth(src); !d) return ArgFail(0, d.error().Message());
  YAML::Node root;
  try {
    // Loads all documents, so that a second one is reported and not silently dropped. Text with no
    // document at all decodes to null.
    std::vector<YAML::Node> docs = YAML::LoadAll(src);
    if (docs.size() > 1) return ArgFail(0, "the text holds more than one YAML document");
    if (docs.empty()) return NullVal(Type::Dynamic());
    root = docs[0];
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines and columns from 0, hence the added ones.
    return ArgFail(
        0, fmt::format("on line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  YAMLSizes memo;
  if (auto size = MeasureYAML(root, 0, memo); !size) return ArgFail(0, size.error().Message());
  auto v = FromYAML(root);
  if (!v) return ArgFail(0, v.error().Message());
  return *v;
}

// Plain texts that readers of the older YAML 1.1 types take for something other than a string:
// yes/no/on/off and y/n, numbers with underscores, base-60 numbers, binary and leading-zero
// octal integers, dates and times, and the merge and value keys. yamlencode quotes them, so that
// its output reads back as the same strings under either version's rules. Compiled on first use,
// not at every program's start.
const std::regex& YAML11NotString() {
  // The adjacent raw strings join into one pattern, and each piece but the last ends in "|" to
  // keep the alternatives apart. A match must cover the whole text, so "no" is caught but "no way"
  // is not.
  static const std::regex re(
      R"(y|Y|yes|Yes|YES|n|N|no|No|NO|on|On|ON|off|Off|OFF|<<|=|)"
      R"([-+]?0b[01_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|)"
      R"([-+]?[1-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?|)"
      R"([-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?|[-+]?\.[0-9_]+([eE][-+][0-9]+)?|)"
      R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN)|)"
      R"([0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt \t].*)?)");
  return re;
}

bool NeedsQuotes(const std::string& s) {
  // Asks how the text would be read if written plain. Anything but a string, or an error, calls
  // for quotes: "true", "12" and the empty string resolve to other types, and ".nan" fails. "no"
  // passes this test and is caught by the YAML 1.1 pattern.
  auto r = ResolveScalar(s, "?");
  return !r || !r->Type().IsString() || s.find_first_of("\n") != std::string::npos ||
         std::regex_match(s, YAML11NotString());
}

// Writes v into the emitter depth first. Null is tested before the type, because a null value can
// carry any type and has no content to read.
Result<void> EmitYAML(YAML::Emitter& e, const Value& v) {
  const Type& t = v.Type();
  if (v.IsNull()) {
    e << YAML::Null;
  } else if (t.IsString()) {
    const std::string& s = v.AsString();
    if (NeedsQuotes(s)) {
      e << YAML::DoubleQuoted << s;
    } else {
      e << s;
    }
  } else if (t.IsNumber()) {
    const Number& n = v.AsNumber();
    e << (n.IsInf() ? (n.IsNegative() ? "-.inf" : ".inf") : n.String());
  } else if (t.IsBool()) {
    e << (v.AsBool() ? "true" : "false");
  } else if (t.IsList() || t.IsSet() || t.IsTuple()) {
    std::vector<Value> elems = v.AsValueSlice();
    // Block style has no way to write an empty collection, so empty ones switch to flow style and
    // come out as [] or, for maps, {}.
    if (elems.empty()) e << YAML::Flow;
    e << YAML::BeginSeq;
    for (const Value& el : elems) {
      if (auto r = EmitYAML(e, el); !r) return r;
    }
    e << YAML::EndSeq;
  } else if (t.IsMap() || t.IsObject()) {
    auto entries = v.AsValueMap();
    if (entries.empty()) e << YAML::Flow;
    e << YAML::BeginMap;
    for (const auto& [k, el] : entries) {
      e << YAML::Key;
      // Keys get the same treatment as string values; a key such as "on" would otherwise be read
      // as a boolean under YAML 1.1.
      if (NeedsQuotes(k)) {
        e << YAML::DoubleQuoted << k;
      } else {
        e << k;
      }
      e << YAML::Value;
      if (auto r = EmitYAML(e, el); !r) return r;
    }
    e << YAML::EndMap;
  } else {
    return Fail(fmt::format("values of type {} cannot be written as YAML", t.FriendlyName()));
  }
  return {};
}

}  // namespace

const Function& CSVDecodeFunc() {
  static const Function f = MakeFunction(
      {Param("str", Type::String())}, std::nullopt,
      [](std::span<const Value> args) -> Result<Type> {
        // The columns come from the text itself, so while it is unknown the result type has to
        // stay dynamic.
        if (!args[0].IsKnown()) return Type::Dynamic();
        auto recs = ParseCSV(args[0].AsString());
        if (!recs) return std::unexpected(recs.error());
        return Type::List(CSVRowType((*recs)[0]));
      },
      [](std::span<const Value> args, const Type& ret) -> Result<Value> {
        auto recs = ParseCSV(args[0].AsString());
        if (!recs) return std::unexpected(recs.error());
        const auto& header = (*recs)[0];
        std::vector<Value> rows;
        for (std::size_t r = 1; r < recs->size(); ++r) {
          std::vector<std::pair<std::string, Value>> attrs;
          for (std::size_t i = 0; i < header.size(); ++i) {
            attrs.emplace_back(header[i], StringVal((*recs)[r][i]));
          }
          rows.push_back(ObjectVal(std::move(attrs)));
        }
        // An empty row list has nothing to show its element type, so a header-only text takes the
        // type worked out in the first phase.
        if (rows.empty()) return ListValEmpty(ret.ElementType());
        return ListVal(std::move(rows));
      });
  return f;
}

// Works in two passes over the same text: the first derives a type from the JSON, and the second
// decodes the JSON against that type.
const Function& JSONDecodeFunc() {
  static const Function f = MakeFunction(
      {Param("str", Type::String())}, std::nullopt,
      [](std::span<const Value> args) -> Result<Type> {
        if (!args[0].IsKnown()) return Type::Dynamic();
        auto t = ImpliedTypeJSON(args[0].AsString());
        if (!t) return ArgFail(0, t.error().Message());
        return *t;
      },
      [](std::span<const Value> args, const Type& ret) -> Result<Value> {
        auto v = UnmarshalJSON(args[0].AsString(), ret);
        if (!v) return ArgFail(0, v.error().Message());
        return *v;
      });
  return f;
}

const Function& JSONEncodeFunc() {
  static const Function f =
      MakeFunction({Param("val", Type::Dynamic(), {.null = true})}, std::nullopt,
                   StaticReturnType(Type::String()),
                   [](std::span<const Value> args, const Type&) -> Result<Value> {
                     std::string out;
                     if (auto r = AppendPlainJSON(out, args[0]); !r) {
                       return ArgFail(0, r.error().Message());
                     }
                     return StringVal(out);
                   });
  return f;
}

const Function& YAMLDecodeFunc() {
  static const Function f = MakeFunction(
      {Param("src", Type::String())}, std::nullopt,
      [](std::span<const Value> args) -> Result<Type> {
        if (!args[0].IsKnown()) return Type::Dynamic();
        // The type depends on every value in the document, so this phase decodes the whole text
        // and keeps only the type. The second lambda decodes it again for the value.
        auto v = YAMLDecode(args[0].AsString());
        if (!v) return std::unexpected(v.error());
        return v->Type();
      },
      [](std::span<const Value> args, const Type&) { return YAMLDecode(args[0].AsString()); });
  return f;
}

const Function& YAMLEncodeFunc() {
  static const Function f =
      MakeFunction({Param("value", Type::Dynamic(), {.null = true})}, std::nullopt,
                   StaticReturnType(Type::String()),
                   [](std::span<const Value> args, const Type&) -> Result<Value> {
                     YAML::Emitter e;
                     // Writes nulls as "null", where the emitter's default is "~".
                     e.SetNullFormat(YAML::LowerNull);
                     if (auto r = EmitYAML(e, args[0]); !r) return ArgFail(0, r.error().Message());
                     // The emitter records a misuse in its state and does not throw, so it has to
                     // be asked before its text is used.
                     if (!e.good()) return ArgFail(0, e.GetLastError());
                     // The emitter does not end the document with a line break, so one is added.
                     return StringVal(std::string(e.c_str()) + "\n");
                   });
  return f;
}

}  // namespace zvk::dynval::stdlib
