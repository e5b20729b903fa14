// Reading JSON through nlohmann-json's event (SAX) parser under the agent's JSON rules (rules.h),
// for readers that build their own values from the events (the tolerant reader, the JSON:API
// reader). Include it only from .cc files: it brings nlohmann-json's full header.
#pragma once

#include <cmath>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/bounded.h"
#include "lib/json/rules.h"

namespace zvk::json {

// What ReadEvents gives when the handler stopped the read (one of its events gave false): the
// handler holds the reason.
inline const Error kErrHandlerStopped("json: the reader's handler stopped");

namespace internal {

// The handler behind the rules: the depth bound, numbers out of a double's range and the parser's
// own errors turned into the rules' errors, everything else passed on.
template <class Handler>
class RulesSax {
 public:
  using json = nlohmann::json;
  RulesSax(Handler& h, size_t max_depth) : h_(h), max_depth_(max_depth) {}

  bool null() { return h_.null(); }
  bool boolean(bool b) { return h_.boolean(b); }
  bool number_integer(json::number_integer_t i) {
    ++numbers_;
    return h_.number_integer(i);
  }
  bool number_unsigned(json::number_unsigned_t u) {
    ++numbers_;
    return h_.number_unsigned(u);
  }
  bool number_float(json::number_float_t d, const std::string& text) {
    ++numbers_;
    // A number that is not zero but reads as zero lies below a double's range.
    if (d == 0 && RangeOfDouble(text) == DoubleRange::kTooSmall) {
      tiny = text;
      return false;
    }
    return h_.number_float(d, text);
  }
  bool string(std::string& s) { return h_.string(s); }
  bool binary(json::binary_t& b) { return h_.binary(b); }
  bool key(std::string& k) { return h_.key(k); }
  bool start_object(std::size_t n) { return Enter() && h_.start_object(n); }
  bool end_object() {
    --depth_;
    return h_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && h_.start_array(n); }
  bool end_array() {
    --depth_;
    return h_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    ParseError::Kind kind = ParseError::Kind::kSyntax;
    if (ex.id == 406) {
      kind = ParseError::Kind::kRange;  // a number overflowing a double
      range_token = token;
    } else if (std::string_view(ex.what()).find("unexpected end of input") !=
               std::string_view::npos) {
      kind = ParseError::Kind::kEndOfInput;
    }
    // A number out of range is reported where it starts, other errors at their last byte read.
    size_t offset = pos == 0 ? 0 : pos - 1;
    if (kind == ParseError::Kind::kRange && token.size() <= pos) offset = pos - token.size();
    failure = ParseError{kind, offset};
    return false;
  }

  std::optional<ParseError> failure;
  bool too_deep = false;
  size_t numbers_ = 0;              // numbers read so far
  std::string range_token;          // the number of a kRange failure
  std::optional<std::string> tiny;  // a number below a double's range, the last one read

 private:
  bool Enter() {
    if (++depth_ > max_depth_) {
      too_deep = true;
      return false;
    }
    return true;
  }

  Handler& h_;
  size_t max_depth_;
  size_t depth_ = 0;
};

// The offset in the original text of the byte at `offset` in its tolerant copy.
size_t OriginalOffset(std::string_view original, size_t offset);

}  // namespace internal

// Reads `text` under the rules, handing its values to `handler` (nlohmann-json's SAX interface).
// `opts.strict` false reads the first value and ignores what follows it. Errors carry a ParseError
// payload; kErrHandlerStopped when the handler stopped the read.
template <class Handler>
[[nodiscard]] Result<void> ReadEvents(std::string_view text, Handler& handler,
                                      ParseOptions opts = {}) {
  if (text.starts_with(kByteOrderMark)) return Fail(SyntaxError(0));
  internal::RulesSax<Handler> sax(handler, opts.max_depth);
  const std::optional<std::string> tolerant = TolerantText(text);
  const std::string_view original = text;
  if (tolerant) text = *tolerant;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                   nlohmann::json::input_format_t::json, opts.strict);
  } catch (const std::exception&) {
    // The library's own exception texts are not the agent's words.
    return Fail(SyntaxError(0));
  }
  if (sax.too_deep) {
    return Fail(TooDeepError(opts.max_depth, TooDeepOffset(original, opts.max_depth).value_or(0)));
  }
  if (sax.tiny) {
    // The parser gives no place for a value its handler refused: the number counted in the text.
    const size_t at = NumberOffset(original, sax.numbers_ - 1).value_or(0);
    return Fail(RangeError(at, *sax.tiny, false));
  }
  if (ok) {
    // A strict read refuses anything after the value, a NUL byte included.
    if (opts.strict) {
      if (const size_t nul = original.find('\0'); nul != std::string_view::npos) {
        return Fail(SyntaxError(nul));
      }
    }
    return {};
  }
  if (!sax.failure) return Fail(kErrHandlerStopped);
  ParseError pe = *sax.failure;
  if (tolerant) pe.offset = internal::OriginalOffset(original, pe.offset);
  // nlohmann-json takes a NUL byte for the end of the input: the NUL is what is wrong.
  if (const size_t nul = original.find('\0');
      pe.kind == ParseError::Kind::kEndOfInput && nul != std::string_view::npos) {
    pe = ParseError{ParseError::Kind::kSyntax, nul};
  }
  switch (pe.kind) {
    case ParseError::Kind::kRange:
      return Fail(RangeError(pe.offset, sax.range_token, true));
    case ParseError::Kind::kSyntax:
    case ParseError::Kind::kEndOfInput:
      // The parser reads a whole token before it judges it, and names the token's end: the
      // grammar's own fault is the first byte no JSON text continues with.
      if (const auto g = GrammarFault(original, !opts.strict)) {
        if (g->kind == ParseError::Kind::kEndOfInput) return Fail(EndOfInputError(original.size()));
        return Fail(SyntaxError(g->offset));
      }
      if (pe.kind == ParseError::Kind::kEndOfInput) return Fail(EndOfInputError(original.size()));
      break;
    default:
      break;
  }
  // A fault past the last byte is the text ending inside a token (a string, number or literal
  // left open): the text ended too early.
  if (pe.offset >= original.size()) return Fail(EndOfInputError(original.size()));
  return Fail(SyntaxError(pe.offset));
}

}  // namespace zvk::json
