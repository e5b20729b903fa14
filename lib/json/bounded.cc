#include "lib/json/bounded.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/number_text.h"
#include "lib/json/hex.h"
#include "lib/json/writer.h"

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
  // A number that is not zero but reads as zero lies below a double's range: refused as the
  // reader refuses one beyond it (which it reports as a parse error).
  bool number_float(double val, const std::string& text) {
    if (val == 0 && DecimalTextNamesNonZero(text)) {
      tiny_number = text;
      return false;
    }
    return json_sax_dom_parser::number_float(val, text);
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
    return json_sax_dom_parser::parse_error(pos, token, ex);
  }

  std::optional<ParseError> failure;
  bool too_deep = false;
  std::string range_token;                 // the number of a kRange failure
  std::optional<std::string> tiny_number;  // a number below a double's range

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

// A copy of a text in which what nlohmann-json refuses but the agent reads tolerantly has been
// replaced, with the places of the replacements that changed the length.
struct Tolerated {
  std::string text;
  // Offsets in `text` of each U+FFFD (3 bytes) that stands for one invalid byte, ascending.
  std::vector<size_t> replaced_bytes;

  // The offset in the original text of the byte at `offset` in `text`: a replacement character
  // maps to the invalid byte it stands for.
  size_t OriginalOffset(size_t offset) const {
    const auto after = std::upper_bound(replaced_bytes.begin(), replaced_bytes.end(), offset);
    const auto k = static_cast<size_t>(after - replaced_bytes.begin());
    if (k == 0) return offset;
    if (offset < replaced_bytes[k - 1] + 3) return replaced_bytes[k - 1] - 2 * (k - 1);
    return offset - 2 * k;
  }
};

// nlohmann-json refuses two things that the agent reads as U+FFFD (the replacement character):
// a \u escape of a surrogate that is not half of a pair (the JSON grammar allows any \u escape),
// and a byte that does not begin a valid UTF-8 sequence (each such byte is one U+FFFD, as the
// shared writer writes it). Gives a copy of `text` with both replaced, or nothing when there is
// neither. A replaced escape keeps its length (it reads \ufffd); a replaced byte grows by two, and
// the copy records where. Escapes are found by pairing backslashes from the left, as in a string:
// an escaped backslash before "u" starts no escape. Outside strings both stay syntax errors.
std::optional<Tolerated> tolerantCopy(std::string_view text) {
  std::optional<Tolerated> out;
  size_t copied = 0;  // text[0, copied) is in out->text
  auto flush = [&](size_t upto) {
    if (!out) {
      out.emplace();
      out->text.reserve(text.size() + 16);
    }
    out->text.append(text.substr(copied, upto - copied));
    copied = upto;
  };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t len = ValidUTF8Sequence(text, i);
      if (len != 0) {
        i += len;
        continue;
      }
      flush(i);
      out->replaced_bytes.push_back(out->text.size());
      out->text += "\xEF\xBF\xBD";
      copied = ++i;
      continue;
    }
    if (i + 1 == n) break;
    size_t next = i + 2;
    const int cp = text[i + 1] == 'u' ? Hex4(text, i + 2) : -1;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      next = i + 6;
      const int lo = cp <= 0xDBFF && text.substr(next, 2) == "\\u" ? Hex4(text, next + 2) : -1;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        next += 6;  // a pair
      } else {
        flush(i + 2);
        out->text += "fffd";
        copied = i + 6;
      }
    }
    i = next;
  }
  if (out) flush(n);
  return out;
}

// The offset of the opening quote of a string that the text leaves open at its end, or none.
std::optional<size_t> unterminatedStringStart(std::string_view text) {
  std::optional<size_t> open;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!open) {
      if (text[i] == '"') open = i;
    } else if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      open.reset();
    }
  }
  return open;
}

std::string rangeError(const ParseError& pe, std::string_view number, bool too_large) {
  return fmt::format("number out of range in JSON at offset {}: {}", pe.offset,
                     NumberOutOfRangeText(number, too_large, too_large ? "1.8e308" : "4.9e-324"));
}

}  // namespace

std::optional<std::string> TolerantText(std::string_view text) {
  std::optional<Tolerated> copy = tolerantCopy(text);
  if (!copy) return std::nullopt;
  return std::move(copy->text);
}

Result<void> ParseBounded(std::string_view text, nlohmann::json& out, ParseOptions opts) {
  // A byte order mark is no JSON white space: refused as the exact-number reader refuses it
  // (nlohmann-json would skip it).
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail(Error::Typed(ParseError{ParseError::Kind::kSyntax, 0},
                             "invalid character in JSON at offset 0"));
  }
  json v;
  BoundedSax sax(v, opts.max_depth);
  bool ok = false;
  const std::optional<Tolerated> tolerant = tolerantCopy(text);
  const std::string_view original = text;
  if (tolerant) text = tolerant->text;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, opts.strict);
  } catch (const std::exception&) {
    // The library's own exception texts are not the agent's words.
    return Fail(Error::Typed(ParseError{}, "invalid JSON"));
  }
  if (sax.too_deep) {
    return Fail(Error::Typed(ParseError{ParseError::Kind::kTooDeep, 0},
                             fmt::format("JSON nested deeper than {} levels", opts.max_depth)));
  }
  if (sax.tiny_number) {
    // The reader gives no place for a value its handler refused: the number's first occurrence.
    ParseError pe{ParseError::Kind::kRange, original.find(*sax.tiny_number)};
    if (pe.offset == std::string_view::npos) pe.offset = 0;
    return Fail(Error::Typed(pe, rangeError(pe, *sax.tiny_number, false)));
  }
  if (!ok) {
    ParseError pe = sax.failure.value_or(ParseError{});
    if (tolerant) pe.offset = tolerant->OriginalOffset(pe.offset);
    // nlohmann-json takes a NUL byte for the end of the input: the NUL is what is wrong.
    if (const size_t nul = original.find('\0');
        pe.kind == ParseError::Kind::kEndOfInput && nul != std::string_view::npos) {
      pe = ParseError{ParseError::Kind::kSyntax, nul};
    }
    if (pe.kind == ParseError::Kind::kEndOfInput) {
      return Fail(Error::Typed(pe, "unexpected end of JSON input"));
    }
    if (pe.kind == ParseError::Kind::kRange) {
      return Fail(Error::Typed(pe, rangeError(pe, sax.range_token, true)));
    }
    // A string left open is reported where it opens, inside the input.
    if (pe.offset >= original.size()) {
      if (auto open = unterminatedStringStart(original)) {
        pe.offset = *open;
        return Fail(
            Error::Typed(pe, fmt::format("unterminated string in JSON at offset {}", pe.offset)));
      }
      pe.offset = original.empty() ? 0 : original.size() - 1;
    }
    return Fail(Error::Typed(pe, fmt::format("invalid character in JSON at offset {}", pe.offset)));
  }
  // A strict read refuses anything after the value, a NUL byte included.
  if (opts.strict) {
    if (const size_t nul = original.find('\0'); nul != std::string_view::npos) {
      return Fail(Error::Typed(ParseError{ParseError::Kind::kSyntax, nul},
                               fmt::format("invalid character in JSON at offset {}", nul)));
    }
  }
  out = std::move(v);
  return {};
}

}  // namespace zvk::json
