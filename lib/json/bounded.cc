#include "lib/json/bounded.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "lib/json/hex.h"

namespace zvk::json {
namespace {

using nlohmann::json;

// The library's own DOM builder with a depth count in front of it.
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  BoundedSax(json& out, size_t max_depth)
      : json_sax_dom_parser(out, /*allow_exceptions_=*/false), max_depth_(max_depth) {}

  bool start_object(std::size_t n) {
    if (!Enter()) return false;
    return json_sax_dom_parser::start_object(n);
  }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t n) {
    if (!Enter()) return false;
    return json_sax_dom_parser::start_array(n);
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    failure = ParseError{
        std::string_view(ex.what()).find("unexpected end of input") != std::string_view::npos
            ? ParseError::Kind::kEndOfInput
            : ParseError::Kind::kSyntax,
        pos == 0 ? 0 : pos - 1};
    return json_sax_dom_parser::parse_error(pos, token, ex);
  }

  std::optional<ParseError> failure;
  bool too_deep = false;

 private:
  bool Enter() {
    if (++depth_ > max_depth_) {
      too_deep = true;
      return false;
    }
    return true;
  }

  size_t max_depth_;
  size_t depth_ = 0;
};

using internal::Hex4;

// The JSON grammar allows any \u escape, but nlohmann-json refuses one of a surrogate that is not
// half of a pair. Gives a copy of `text` in which each such escape reads \ufffd (U+FFFD, the
// replacement character), or nothing when there is none. The replacement has the escape's length,
// so that error offsets stay those of `text`. Escapes are found by pairing backslashes from the
// left, as in a string: an escaped backslash before "u" starts no escape. Outside strings a
// backslash is a syntax error at its own offset, whatever follows it.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    size_t next = i + 2;
    const int cp = text[i + 1] == 'u' ? Hex4(text, i + 2) : -1;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      next = i + 6;
      const int lo = cp <= 0xDBFF && text.substr(next, 2) == "\\u" ? Hex4(text, next + 2) : -1;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        next += 6;  // a pair
      } else {
        if (!out) out.emplace(text);
        out->replace(i + 2, 4, "fffd");
      }
    }
    i = text.find('\\', next);
  }
  return out;
}

}  // namespace

Result<void> ParseBounded(std::string_view text, nlohmann::json& out, ParseOptions opts) {
  json v;
  BoundedSax sax(v, opts.max_depth);
  bool ok = false;
  const std::optional<std::string> replaced = replaceLoneSurrogates(text);
  if (replaced) text = *replaced;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, opts.strict);
  } catch (const std::exception& e) {
    return Fail(Error::Typed(ParseError{}, fmt::format("invalid JSON: {}", e.what())));
  }
  if (sax.too_deep) {
    return Fail(Error::Typed(ParseError{ParseError::Kind::kTooDeep, 0},
                             fmt::format("JSON nested deeper than {} levels", opts.max_depth)));
  }
  if (!ok) {
    const ParseError pe = sax.failure.value_or(ParseError{});
    if (pe.kind == ParseError::Kind::kEndOfInput) {
      return Fail(Error::Typed(pe, "unexpected end of JSON input"));
    }
    return Fail(Error::Typed(pe, fmt::format("invalid character in JSON at offset {}", pe.offset)));
  }
  out = std::move(v);
  return {};
}

}  // namespace zvk::json
