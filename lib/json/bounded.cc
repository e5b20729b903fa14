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
#include "lib/json/events.h"
#include "lib/json/writer.h"

namespace zvk::json {
namespace {

using nlohmann::json;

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

}  // namespace

std::optional<std::string> TolerantText(std::string_view text) {
  std::optional<Tolerated> copy = tolerantCopy(text);
  if (!copy) return std::nullopt;
  return std::move(copy->text);
}

namespace internal {

size_t OriginalOffset(std::string_view original, size_t offset) {
  const std::optional<Tolerated> copy = tolerantCopy(original);
  return copy ? copy->OriginalOffset(offset) : offset;
}

}  // namespace internal

Result<void> ParseBounded(std::string_view text, nlohmann::json& out, ParseOptions opts) {
  json v;
  nlohmann::detail::json_sax_dom_parser<json> dom(v, /*allow_exceptions_=*/false);
  if (auto r = ReadEvents(text, dom, opts); !r) return r;
  out = std::move(v);
  return {};
}

}  // namespace zvk::json
