#include "lib/json/fast.h"

#include <simdjson.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace zvk::json {
namespace {

using nlohmann::json;
namespace dom = simdjson::dom;

// Whether no array or object of `e` (itself at `level` when it is one) lies deeper than
// `max_depth`, counted as ParseBounded counts (the outermost container is at level 1), and no
// number reads as a zero double. The parser reads a number too small for a double (1e-400) as
// zero without a word, where the tolerant reader names it: a document holding a zero written
// as a float is left to that reader, which tells 0.0 from 1e-400.
bool Checked(dom::element e, size_t level, size_t max_depth) {
  if (e.is_array()) {
    if (level > max_depth) return false;
    for (dom::element x : dom::array(e)) {
      if (!Checked(x, level + 1, max_depth)) return false;
    }
  } else if (e.is_object()) {
    if (level > max_depth) return false;
    for (dom::key_value_pair m : dom::object(e)) {
      if (!Checked(m.value, level + 1, max_depth)) return false;
    }
  } else if (e.type() == dom::element_type::DOUBLE && e.get_double().value_unsafe() == 0) {
    return false;
  }
  return true;
}

// `e` as the nlohmann value that ParseBounded builds for the same text: a non-negative integer
// is unsigned, a negative one signed, and a repeated key keeps its last value.
json Build(dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      json out = json::array();
      auto& a = out.get_ref<json::array_t&>();
      const dom::array elements(e);
      a.reserve(elements.size());
      for (dom::element x : elements) a.push_back(Build(x));
      return out;
    }
    case dom::element_type::OBJECT: {
      json out = json::object();
      auto& o = out.get_ref<json::object_t&>();
      for (dom::key_value_pair m : dom::object(e)) {
        o.insert_or_assign(std::string(m.key), Build(m.value));
      }
      return out;
    }
    case dom::element_type::INT64: {
      const int64_t v = e.get_int64().value_unsafe();
      return v < 0 ? json(v) : json(static_cast<uint64_t>(v));
    }
    case dom::element_type::UINT64:
      return json(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
      return json(e.get_double().value_unsafe());
    case dom::element_type::STRING:
      return json(std::string(e.get_string().value_unsafe()));
    case dom::element_type::BOOL:
      return json(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE:
      break;
  }
  return json(nullptr);
}

}  // namespace

bool ParseFast(std::string& text, nlohmann::json& out, ParseOptions opts) {
  // A byte order mark is for the tolerant reader to judge.
  if (std::string_view(text).starts_with("\xEF\xBB\xBF")) return false;
  // The reader looks past the end of the text by up to its padding; the capacity holds it.
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  dom::parser parser;
  // One more level than the bound, so that the bound itself is judged below, as ParseBounded
  // judges it.
  if (parser.allocate(text.size(), opts.max_depth + 1) != simdjson::SUCCESS) return false;
  // Refused here: invalid UTF-8, unescaped control characters, lone surrogate escapes, numbers
  // beyond 64-bit integers and doubles, and anything but white space after the value.
  auto root = parser.parse(text.data(), text.size(), /*realloc_if_needed=*/false);
  if (root.error() != simdjson::SUCCESS) return false;
  if (!Checked(root.value_unsafe(), 1, opts.max_depth)) return false;
  // The parser holds the decoded strings: the text is no longer needed.
  std::string().swap(text);
  out = Build(root.value_unsafe());
  return true;
}

}  // namespace zvk::json
