#include "lib/svchost/svchost.h"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstdint>
#include <optional>

#include "lib/base/gofmt.h"

namespace zvk::svchost {
namespace {

// IDNA lookup processing shared by both directions. ICU's UTS #46 object is immutable once made
// and may be used by many threads at once.
const UIDNA* Idna() {
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    const UIDNA* p =
        uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &err);
    if (U_FAILURE(err) || p == nullptr) {
      fmt::print(stderr, "svchost: cannot open the IDNA processor: {}\n", u_errorName(err));
      std::abort();
    }
    return p;
  }();
  return idna;
}

// Errors that come only from DNS length checks, which host names of services do not apply:
// empty labels are refused by our own label walk, and lengths are not limited.
constexpr uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// The failed checks, in the order they are reported when several fail at once.
struct IdnaCheck {
  uint32_t bit;
  std::string_view name;
};
constexpr IdnaCheck kIdnaChecks[] = {
    {UIDNA_ERROR_DISALLOWED, "disallowed character"},
    {UIDNA_ERROR_LEADING_HYPHEN, "leading hyphen"},
    {UIDNA_ERROR_TRAILING_HYPHEN, "trailing hyphen"},
    {UIDNA_ERROR_HYPHEN_3_4, "hyphens in third and fourth positions"},
    {UIDNA_ERROR_LEADING_COMBINING_MARK, "leading combining mark"},
    {UIDNA_ERROR_PUNYCODE, "punycode"},
    {UIDNA_ERROR_LABEL_HAS_DOT, "dot in label"},
    {UIDNA_ERROR_INVALID_ACE_LABEL, "A-label"},
    {UIDNA_ERROR_BIDI, "bidi"},
    {UIDNA_ERROR_CONTEXTJ, "joiner"},
    {UIDNA_ERROR_CONTEXTO_PUNCTUATION, "context punctuation"},
    {UIDNA_ERROR_CONTEXTO_DIGITS, "context digits"},
};

using IdnaFn = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*,
                           UErrorCode*);

// Runs one IDNA conversion of UTF-8 text; the error names the first check that failed.
Result<std::string> Convert(IdnaFn fn, std::string_view host) {
  if (host.size() > INT32_MAX)
    return Fail(fmt::format("hostname of {} bytes is too long", host.size()));
  std::string out(host.size() + 16, '\0');
  for (int attempt = 0;; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = fn(Idna(), host.data(), static_cast<int32_t>(host.size()), out.data(),
                   static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) {
      return Fail(
          fmt::format("hostname {} could not be converted: {}", Quote(host), u_errorName(err)));
    }
    uint32_t errors = info.errors & ~kIgnoredIdnaErrors;
    if (errors != 0) {
      std::string_view check = "IDNA";
      for (const IdnaCheck& c : kIdnaChecks) {
        if ((errors & c.bit) != 0) {
          check = c.name;
          break;
        }
      }
      return Fail(fmt::format("hostname {} fails the IDNA {} check", Quote(host), check));
    }
    out.resize(static_cast<size_t>(n));
    return out;
  }
}

// Walks the period-separated labels of a host text. One period after the last label ends the walk
// without an empty label.
class labelIter {
 public:
  explicit labelIter(std::string_view orig) : orig_(orig) {}
  bool done() const { return cur_start_ >= orig_.size(); }
  std::string_view label() {
    size_t dot = orig_.find('.', cur_start_);
    cur_end_ = dot == std::string_view::npos ? orig_.size() : dot;
    return orig_.substr(cur_start_, cur_end_ - cur_start_);
  }
  void next() {
    cur_start_ = cur_end_ + 1;
    if (cur_start_ == orig_.size() - 1 && orig_[cur_start_] == '.') cur_start_ = orig_.size();
  }

 private:
  std::string_view orig_;
  size_t cur_start_ = 0;
  size_t cur_end_ = 0;
};

// The refusal of a host text whose labels break our own rules, or nothing. Punycode labels are
// refused in what a user wrote, not in the converted form that holds them by design.
std::optional<Error> CheckLabels(std::string_view host, bool refuse_punycode) {
  for (labelIter it(host); !it.done(); it.next()) {
    std::string_view label = it.label();
    if (label.empty()) return Error("hostname contains empty label (two consecutive periods)");
    if (refuse_punycode && label.starts_with("xn--")) {
      return Error(fmt::format(
          "hostname label {} specified in punycode format; service hostnames must be given in "
          "unicode",
          Quote(label)));
    }
  }
  return std::nullopt;
}

Result<std::string> normalizePortPortion(std::string_view port) {
  if (port.empty()) return std::string();
  if (port.front() != ':') return Fail("port portion is missing its initial colon");
  std::string_view digits = port.substr(1);
  if (digits.empty()) return Fail("port portion contains non-digit characters");
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail("port portion contains non-digit characters");
  }
  uint32_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return Fail("port number is greater than 65535");
  }
  if (value == 443) return std::string();
  return fmt::format(":{}", value);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<Hostname> ForComparison(std::string_view given) {
  size_t colon = given.find(':');
  std::string_view host = given.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? "" : given.substr(colon);

  Result<std::string> norm_port = normalizePortPortion(port);
  if (!norm_port) {
    std::string lower = AsciiLower(host);
    if (lower == "https" || lower == "http") {
      return Fail("need just a hostname and optional port number, not a full URL");
    }
    return Fail(norm_port.error());
  }
  if (host.empty()) return Fail("empty string is not a valid hostname");
  if (std::optional<Error> bad = CheckLabels(host, true)) return Fail(*bad);

  Result<std::string> ascii = Convert(uidna_nameToASCII_UTF8, host);
  if (!ascii) return Fail(ascii.error());
  // The mapping may turn other characters into periods (the ideographic full stop, say), so the
  // converted name goes through the label rules once more: the result must be a host name that
  // this function accepts again.
  if (ascii->empty()) return Fail("empty string is not a valid hostname");
  if (std::optional<Error> bad = CheckLabels(*ascii, false)) return Fail(*bad);
  return Hostname(*ascii + *norm_port);
}

std::string Hostname::ForDisplay() const {
  size_t colon = text_.find(':');
  std::string_view host = std::string_view(text_).substr(0, colon);
  std::string_view port = colon == std::string::npos ? "" : std::string_view(text_).substr(colon);
  Result<std::string> unicode = Convert(uidna_nameToUnicodeUTF8, host);
  if (!unicode) return text_;
  return *unicode + std::string(port);
}

std::string Hostname::GoString() const { return fmt::format("svchost.Hostname({})", Quote(text_)); }

}  // namespace zvk::svchost
