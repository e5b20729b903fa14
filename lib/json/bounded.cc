#include "lib/json/bounded.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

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

}  // namespace

Result<void> ParseBounded(std::string_view text, nlohmann::json& out, ParseOptions opts) {
  json v;
  BoundedSax sax(v, opts.max_depth);
  bool ok = false;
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
