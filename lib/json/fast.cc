#include "lib/json/fast.h"

#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/rules.h"

namespace zvk::json {
namespace {

using nlohmann::json;
namespace dom = simdjson::dom;

// One open array or object of a walk: where its members are, and the value built for it.
struct Open {
  bool object = false;
  dom::array::iterator element, elements_end;
  dom::object::iterator member, members_end;
  std::string key;  // the member whose value is being built, in an object
  json built;
};

// Walks `root` in document order on a stack of its own (the depth is the sender's, the thread's
// stack is not), calling `scalar(e)` for each value that is no array or object and `open(level)`
// for each array and object (the outermost at level 1). Either gives false to stop the walk,
// which then gives false. With `build`, the walk also makes the nlohmann value that ParseBounded
// builds for the same text into `*out`: a non-negative integer is unsigned, a negative one signed,
// and a repeated key keeps its last value.
template <class Scalar, class OpenFn>
bool Walk(dom::element root, json* out, Scalar scalar, OpenFn open) {
  std::vector<Open> stack;
  // Gives a container's frame, or the scalar's value (null when not building) in `value`.
  auto enter = [&](dom::element e, json& value) -> bool {
    switch (e.type()) {
      case dom::element_type::ARRAY: {
        if (!open(stack.size() + 1)) return false;
        const dom::array a(e);
        Open f;
        f.element = a.begin();
        f.elements_end = a.end();
        if (out != nullptr) {
          f.built = json::array();
          f.built.get_ref<json::array_t&>().reserve(a.size());
        }
        stack.push_back(std::move(f));
        return true;
      }
      case dom::element_type::OBJECT: {
        if (!open(stack.size() + 1)) return false;
        const dom::object o(e);
        Open f;
        f.object = true;
        f.member = o.begin();
        f.members_end = o.end();
        if (out != nullptr) f.built = json::object();
        stack.push_back(std::move(f));
        return true;
      }
      default:
        break;
    }
    if (!scalar(e)) return false;
    if (out == nullptr) return true;
    switch (e.type()) {
      case dom::element_type::INT64: {
        const int64_t v = e.get_int64().value_unsafe();
        value = v < 0 ? json(v) : json(static_cast<uint64_t>(v));
        break;
      }
      case dom::element_type::UINT64:
        value = e.get_uint64().value_unsafe();
        break;
      case dom::element_type::DOUBLE:
        value = e.get_double().value_unsafe();
        break;
      case dom::element_type::STRING:
        value = std::string(e.get_string().value_unsafe());
        break;
      case dom::element_type::BOOL:
        value = e.get_bool().value_unsafe();
        break;
      default:
        value = nullptr;
        break;
    }
    return true;
  };
  // Places a finished value into the innermost open container, or as the result.
  auto place = [&](json&& value) {
    if (out == nullptr) return;
    if (stack.empty()) {
      *out = std::move(value);
      return;
    }
    Open& top = stack.back();
    if (top.object) {
      top.built.get_ref<json::object_t&>().insert_or_assign(std::move(top.key), std::move(value));
    } else {
      top.built.get_ref<json::array_t&>().push_back(std::move(value));
    }
  };

  json value;
  const size_t before = stack.size();
  if (!enter(root, value)) return false;
  if (stack.size() == before) {
    place(std::move(value));
    return true;
  }
  while (!stack.empty()) {
    Open& top = stack.back();
    dom::element next;
    if (top.object) {
      if (top.member == top.members_end) {
        json done = std::move(top.built);
        stack.pop_back();
        place(std::move(done));
        continue;
      }
      if (out != nullptr) top.key = std::string(top.member.key());
      next = top.member.value();
      ++top.member;
    } else {
      if (top.element == top.elements_end) {
        json done = std::move(top.built);
        stack.pop_back();
        place(std::move(done));
        continue;
      }
      next = *top.element;
      ++top.element;
    }
    const size_t depth = stack.size();
    value = nullptr;
    if (!enter(next, value)) return false;
    if (stack.size() == depth) place(std::move(value));
  }
  return true;
}

}  // namespace

bool ParseFast(std::string& text, nlohmann::json& out, ParseOptions opts) {
  // A byte order mark is for the tolerant reader to judge.
  if (std::string_view(text).starts_with(kByteOrderMark)) return false;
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
  // No container deeper than the bound, counted as ParseBounded counts. The parser reads a number
  // too small for a double (1e-400) as zero without a word, where the tolerant reader names it: a
  // zero read here is checked against the text, which tells 0.0 from 1e-400.
  bool zero = false;
  const bool checked = Walk(
      root.value_unsafe(), nullptr,
      [&](dom::element e) {
        if (e.type() == dom::element_type::DOUBLE && e.get_double().value_unsafe() == 0) {
          zero = true;
        }
        return true;
      },
      [&](size_t level) { return level <= opts.max_depth; });
  if (!checked) return false;
  if (zero && FirstNumberBelowRange(text)) return false;
  // The parser holds the decoded strings: the text is no longer needed.
  std::string().swap(text);
  json built;
  Walk(
      root.value_unsafe(), &built, [](dom::element) { return true; },
      [](size_t) { return true; });
  out = std::move(built);
  return true;
}

}  // namespace zvk::json
