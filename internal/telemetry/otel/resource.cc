/*
 * Builds resources from environment variables and merges two of them. Faulty input does not
 * discard the rest: the result carries the usable attributes together with an optional error, so
 * callers should look at both. Duplicate keys are settled by order, as attributes are appended
 * with the preferred source last and then passed through Canonical, where the later value wins.
 */
#include "internal/telemetry/otel/resource.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/base/gofmt.h"

namespace zvk::otel {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; nullopt on a malformed escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: "%4" fails here with i + 2 equal to the size, while "%41" passes.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2C" this is 2 * 16 + 12 = 44, a comma.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

ResourceResult ParseResourceAttributes(std::string_view text) {
  ResourceResult r;
  std::vector<std::string> bad;
  Attributes attrs;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // Without the npos check, npos + 1 would wrap to 0 and the loop would read the same text
    // forever.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Blank items, as in "a=1,,b=2", are skipped without an error.
    if (Trim(item).empty()) continue;
    // The first "=" splits, so "k=a=b" gives the value "a=b".
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      bad.push_back(Quote(item) + ": missing value");
      continue;
    }
    std::string_view key = Trim(item.substr(0, eq));
    // Trimmed before decoding, so an encoded space at either end of the value survives.
    std::optional<std::string> value = Unescape(Trim(item.substr(eq + 1)));
    if (key.empty()) {
      bad.push_back(Quote(item) + ": missing key");
      continue;
    }
    if (!value) {
      bad.push_back(Quote(item) + ": invalid percent-encoding");
      continue;
    }
    attrs.push_back({std::string(key), std::move(*value)});
  }
  r.resource.attributes = Canonical(std::move(attrs));
  if (!bad.empty()) {
    std::string msg = "partial resource: invalid OTEL_RESOURCE_ATTRIBUTES entries:";
    for (const auto& b : bad) msg += " " + b;
    r.error = Error(msg);
  }
  return r;
}

ResourceResult ResourceFromEnvironment() {
  const char* list = std::getenv("OTEL_RESOURCE_ATTRIBUTES");
  ResourceResult r = ParseResourceAttributes(list ? list : "");
  const char* service = std::getenv("OTEL_SERVICE_NAME");
  // A variable that is set but empty counts as unset.
  if (service && *service) {
    Attributes attrs = std::move(r.resource.attributes);
    // Appended after the list's attributes, so it overrides a service.name given there.
    attrs.push_back({"service.name", std::string(service)});
    r.resource.attributes = Canonical(std::move(attrs));
  }
  return r;
}

ResourceResult Merge(const Resource& a, const Resource& b) {
  ResourceResult r;
  Attributes attrs = a.attributes;
  attrs.insert(attrs.end(), b.attributes.begin(), b.attributes.end());
  r.resource.attributes = Canonical(std::move(attrs));
  if (a.schema_url.empty()) {
    r.resource.schema_url = b.schema_url;
  } else if (b.schema_url.empty() || a.schema_url == b.schema_url) {
    r.resource.schema_url = a.schema_url;
  } else {
    // The schema URL stays empty here, but the merged attributes are still returned.
    r.error = Error("conflicting Schema URL: " + a.schema_url + " and " + b.schema_url);
  }
  return r;
}

}  // namespace zvk::otel
