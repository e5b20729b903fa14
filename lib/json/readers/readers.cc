/*
 * Turns what several JSON parsers make of the same bytes into comparable text and finds the first
 * pair that differs in a way that is not allowed. ReadAll runs the parsers one after another and
 * stores an Outcome for each, with a value that was read rendered by the common overload for its
 * type. Those overloads share the small writers at the top, so comparing two readers comes down to
 * comparing strings. Disagreement looks outcomes up by reader name, holds them against a reference
 * reader, then compares fault offsets. The names given in ReadAll and those tested in Disagreement
 * must therefore stay the same.
 */
#include "lib/json/readers/readers.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "lib/dynval/json.h"
#include "lib/json/bounded.h"
#include "lib/json/fast.h"
#include "lib/json/value.h"
#include "lib/jsonapi/jsonapi.h"

namespace zvk::json::readers {
namespace {

using Verdict = Outcome::Verdict;

std::string number(double d) {
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return "0";  // -0 and 0 are one number
  // Seventeen significant digits tell any two different doubles apart, so equal text here means
  // the same double.
  return fmt::format("{:.17g}", d);
}

// Writes a number kept as text the way number() writes a double. The range is settled first
// because strtod gives 0 for 1e-400, which would then look like a real zero: 1e-400 becomes
// "tiny", while 0e5 becomes "0".
std::string numberText(std::string_view text) {
  switch (RangeOfDouble(text)) {
    case DoubleRange::kTooLarge:
      return text.starts_with('-') ? "-inf" : "inf";
    case DoubleRange::kTooSmall:
      return "tiny";
    case DoubleRange::kFits:
      break;
  }
  return number(std::strtod(std::string(text).c_str(), nullptr));
}

std::string string(std::string_view s) {
  // Strings as the dynamic values hold them.
  const std::string nfc = dynval::StringVal(s).AsString();
  std::string out = "\"";
  for (const char c : nfc) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // The cast matters where char is signed: the bytes of a UTF-8 sequence would be negative
      // there and be escaped as control characters.
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string array(const std::vector<std::string>& elems) {
  std::string out = "[";
  // A size of 1 means that only the bracket has been written, so the first element gets no comma
  // and an empty list gives "[]".
  for (const std::string& e : elems) out += (out.size() > 1 ? "," : "") + e;
  return out + "]";
}

// The map's order makes the text independent of the order in which a reader hands out its members.
// Keys arrive raw and are quoted here, while the values are already rendered.
std::string object(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) out += (out.size() > 1 ? "," : "") + string(k) + ":" + v;
  return out + "}";
}

// The common form of each reader's values (the depth is bounded by the readers).
std::string common(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      // Integers go through double so that they match readers that hold doubles:
      // 9223372036854775807 is written as 9.2233720368547758e+18 either way.
      return number(static_cast<double>(v.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return number(static_cast<double>(v.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return number(v.get<double>());
    case nlohmann::json::value_t::string:
      return string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::vector<std::string> elems;
      for (const auto& e : v) elems.push_back(common(e));
      return array(elems);
    }
    case nlohmann::json::value_t::object: {
      std::map<std::string, std::string> members;
      for (const auto& [k, e] : v.items()) members[k] = common(e);
      return object(members);
    }
    // The library's remaining types, binary and discarded, are no JSON values.
    default:
      return "?";
  }
}

std::string common(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Kind::kNumber:
      // This reader hands out a number's text, so the range check has to happen in numberText
      // rather than on a double.
      return numberText(v.NumberText());
    case Kind::kString:
      return string(v.AsString());
    case Kind::kArray: {
      std::vector<std::string> elems;
      for (Value e : v.elements()) elems.push_back(common(e));
      return array(elems);
    }
    case Kind::kObject: {
      std::map<std::string, std::string> members;
      // Assignment, not insertion: should a key come up twice, the later value replaces the
      // earlier one.
      for (const Value::Member m : v.members()) members[std::string(m.key)] = common(m.value);
      return object(members);
    }
  }
  return "?";
}

std::string common(const jsonapi::Value& v) {
  switch (v.kind()) {
    case jsonapi::Value::Kind::kNull:
      return "null";
    case jsonapi::Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case jsonapi::Value::Kind::kNumber:
      return number(v.AsNumber());
    case jsonapi::Value::Kind::kString:
      return string(v.AsString());
    case jsonapi::Value::Kind::kArray: {
      std::vector<std::string> elems;
      for (const auto& e : v.AsArray()) elems.push_back(common(e));
      return array(elems);
    }
    case jsonapi::Value::Kind::kObject: {
      std::map<std::string, std::string> members;
      for (const auto& [k, e] : v.AsObject()) members[k] = common(e);
      return object(members);
    }
  }
  return "?";
}

std::string common(const dynval::Value& v) {
  // Null is tested before the type, since the branches below go by type and then fetch a value of
  // it.
  if (v.IsNull()) return "null";
  const dynval::Type& t = v.Type();
  if (t.IsBool()) return v.AsBool() ? "true" : "false";
  if (t.IsString()) return string(v.AsString());
  if (t.IsNumber()) {
    const dynval::Number& n = v.AsNumber();
    const double d = n.ToDouble();
    // A zero double from a number that is not zero was lost in the conversion. It gets the same
    // word as in numberText, so that this reader and the document agree on 1e-400.
    if (d == 0 && !n.IsZero()) return "tiny";
    return number(d);
  }
  if (t.IsTuple()) {
    std::vector<std::string> elems;
    for (const dynval::Value& e : v.AsValueSlice()) elems.push_back(common(e));
    return array(elems);
  }
  if (t.IsObject()) {
    std::map<std::string, std::string> members;
    for (const auto& [k, e] : v.AsValueMap()) members[k] = common(e);
    return object(members);
  }
  return "?";
}

template <class T>
Outcome outcome(std::string reader, const Result<T>& r, auto value) {
  Outcome o;
  o.reader = std::move(reader);
  if (r) {
    o.verdict = Verdict::kRead;
    o.value = value();
    return o;
  }
  o.message = r.error().Message();
  if (const auto* pe = r.error().template As<ParseError>()) o.fault = *pe;
  return o;
}

// The pointer refers into `outcomes` and holds only as long as that vector is left unchanged.
const Outcome* find(const std::vector<Outcome>& outcomes, std::string_view reader) {
  for (const Outcome& o : outcomes) {
    if (o.reader == reader) return &o;
  }
  return nullptr;
}

std::string describe(const Outcome& o) {
  switch (o.verdict) {
    case Verdict::kRead:
      // The cut at 200 bytes affects the report alone; comparisons use the whole value.
      return fmt::format("{} read {}", o.reader,
                         o.value.size() > 200 ? o.value.substr(0, 200) + "..." : o.value);
    case Verdict::kLeft:
      return fmt::format("{} left it", o.reader);
    case Verdict::kRefused:
      break;
  }
  return fmt::format("{} refused it: {}", o.reader, o.message);
}

bool rangeFault(const Outcome& o) {
  return o.verdict == Verdict::kRefused && o.fault && o.fault->kind == ParseError::Kind::kRange;
}

bool holdsOutOfDoubleRange(const Outcome& o) {
  return o.verdict == Verdict::kRead &&
         (o.value.find("inf") != std::string::npos || o.value.find("tiny") != std::string::npos);
}

}  // namespace

std::vector<Outcome> ReadAll(std::string_view text) {
  std::vector<Outcome> out;
  {
    // ParseFast gets its own copy, so whatever it does with the buffer, the readers below still
    // see the caller's bytes.
    std::string owned(text);
    nlohmann::json v;
    Outcome o;
    o.reader = "fast";
    // Set before the call because the default verdict would report a refusal, which this reader
    // does not express.
    o.verdict = Verdict::kLeft;
    if (ParseFast(owned, v)) {
      o.verdict = Verdict::kRead;
      o.value = common(v);
    }
    out.push_back(std::move(o));
  }
  // The strict read comes first; the tests pick outcomes by position as well as by name.
  for (const bool strict : {true, false}) {
    nlohmann::json v;
    auto r = ParseBounded(text, v, {.strict = strict});
    out.push_back(
        outcome(strict ? "tolerant" : "tolerant, first value", r, [&] { return common(v); }));
  }
  {
    auto doc = Document::ParseView(text);
    out.push_back(outcome("document", doc, [&] { return common(doc->root()); }));
  }
  {
    auto v = jsonapi::ReadJSON(text);
    out.push_back(outcome("jsonapi", v, [&] { return common(*v); }));
  }
  {
    auto v = dynval::ParseImpliedJSON(text);
    out.push_back(outcome("dynamic value", v, [&] { return common(*v); }));
  }
  return out;
}

std::optional<std::string> Disagreement(const std::vector<Outcome>& outcomes) {
  const Outcome* tolerant = find(outcomes, "tolerant");
  const Outcome* first = find(outcomes, "tolerant, first value");
  const Outcome* document = find(outcomes, "document");
  // The three references are dereferenced below, so a missing one is reported as a disagreement.
  if (tolerant == nullptr || first == nullptr || document == nullptr) return "a reader is missing";
  auto differ = [](const Outcome& a, const Outcome& b) {
    return fmt::format("{}; {}", describe(a), describe(b));
  };
  // Two readers give one verdict and one value.
  auto same = [](const Outcome& a, const Outcome& b) {
    // Two refusals are the same here even if their messages or faults differ, as both values are
    // empty. The loops at the end compare the faults.
    return a.verdict == b.verdict && a.value == b.value;
  };
  for (const Outcome& o : outcomes) {
    if (o.reader == "fast") {
      if (o.verdict == Verdict::kRead && !same(o, *tolerant)) return differ(o, *tolerant);
    } else if (o.reader == "jsonapi") {
      // Both stop after the first value: on "[1] [2]" each can read [1] although the strict
      // tolerant read refuses the text.
      if (!same(o, *first)) return differ(o, *first);
    } else if (o.reader == "document") {
      // The exact reader keeps numbers that readers of doubles refuse.
      if (rangeFault(*tolerant) && holdsOutOfDoubleRange(o)) continue;
      if (!same(o, *tolerant)) return differ(o, *tolerant);
    } else if (o.reader == "dynamic value") {
      // The document is the reference because it too keeps numbers exactly. The permitted refusals
      // are recognised by words in the message, so rewording those errors in the dynamic-value
      // reader would turn them into disagreements. They count only when the document read the
      // text.
      if (o.verdict == Verdict::kRefused && document->verdict == Verdict::kRead &&
          (o.message.find("duplicate") != std::string::npos ||
           o.message.find("is too large") != std::string::npos ||
           o.message.find("is too close to zero") != std::string::npos)) {
        continue;
      }
      if (!same(o, *document)) return differ(o, *document);
    }
  }
  // A fault too deep or out of range has one place.
  for (const ParseError::Kind kind : {ParseError::Kind::kTooDeep, ParseError::Kind::kRange}) {
    // Starts afresh for each kind, so a depth fault is never held against a range fault. Comparing
    // each fault with the one before it is enough to show that all offsets are equal.
    const Outcome* seen = nullptr;
    for (const Outcome& o : outcomes) {
      if (o.verdict != Verdict::kRefused || !o.fault || o.fault->kind != kind) continue;
      if (seen != nullptr && seen->fault->offset != o.fault->offset) return differ(*seen, o);
      seen = &o;
    }
  }
  // So has a fault of the grammar, and so has its kind: a text that could still go on to be JSON
  // ends too early, any other is invalid at the first byte that no JSON text continues with.
  const Outcome* seen = nullptr;
  for (const Outcome& o : outcomes) {
    if (o.verdict != Verdict::kRefused || !o.fault) continue;
    // The two grammar kinds are compared together, so that one reader saying kSyntax and another
    // kEndOfInput for the same text is found even at equal offsets.
    if (o.fault->kind != ParseError::Kind::kSyntax &&
        o.fault->kind != ParseError::Kind::kEndOfInput) {
      continue;
    }
    if (seen != nullptr &&
        (seen->fault->kind != o.fault->kind || seen->fault->offset != o.fault->offset)) {
      return differ(*seen, o);
    }
    seen = &o;
  }
  return std::nullopt;
}

}  // namespace zvk::json::readers
