/*
 * Signs an in-memory request with AWS Signature Version 4, changing the request in place.
 * SignRequest first adds the headers that must be covered, then reduces method, path, query,
 * headers and body hash to one canonical text, and signs the hash of that text with a key derived
 * from the secret. The order matters: a header set after the canonical text is built is not
 * covered by the signature. No state is kept between calls.
 */
#include "lib/awssig/sign.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include "lib/url/url.h"

namespace zvk::awssig {

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Returns the 32 raw bytes rather than hex, because SignRequest feeds each result in as the key of
// the next call.
std::string HMAC256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// RFC 3986 encoding: unreserved characters stay, everything else is %XX.
std::string URIEncode(std::string_view s) {
  std::string out;
  // The bytes are taken as unsigned so that values above 127 are valid for isalnum and print as
  // two digits. A space becomes %20 and a slash %2F.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string HexSHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return Hex(md, sizeof md);
}

Result<void> SignRequest(retryhttp::HttpRequest& req, std::string_view body,
                         const Credentials& creds, std::string_view region,
                         std::string_view service, std::chrono::system_clock::time_point now) {
  // Checked before any header is set, so a request that fails here is left unchanged.
  if (creds.AccessKeyID.empty() || creds.SecretAccessKey.empty()) {
    return Fail("missing AWS access key id or secret access key");
  }
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // The formatted time takes 16 characters plus the terminating null, and its first eight are the
  // day used in the scope and the key.
  char amz_date[20];
  std::strftime(amz_date, sizeof amz_date, "%Y%m%dT%H%M%SZ", &tm);
  std::string date(amz_date, 8);

  req.Header.Set("Host", req.URL.Host);
  req.Header.Set("X-Amz-Date", amz_date);
  if (!creds.SessionToken.empty()) req.Header.Set("X-Amz-Security-Token", creds.SessionToken);

  // The map keeps the names sorted, and both texts below are built from the same walk, so the
  // header lines and the list of signed names agree in order.
  std::map<std::string, std::string> headers;  // lower-case name -> values joined by ","
  for (const auto& [name, values] : req.Header.Fields()) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::string joined;
    for (const auto& v : values) {
      if (!joined.empty()) joined += ',';
      joined += Trim(v);
    }
    headers[lower] = joined;
  }
  std::string canonical_headers, signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }

  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [k, vs] : req.URL.Query()) {
    std::vector<std::string> sorted = vs;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& v : sorted) query.emplace_back(URIEncode(k), URIEncode(v));
  }
  // Sorting again after encoding orders the pairs by their encoded form, which is what the
  // signature needs. For b=2, a=3, a=1 the text becomes a=1&a=3&b=2.
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [k, v] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += k + "=" + v;
  }
  std::string path = req.URL.EscapedPath();
  if (path.empty()) path = "/";

  // Each header line already ends in a newline, so the extra one after them makes the blank line
  // the format requires before the signed names.
  std::string canonical_request = req.Method + "\n" + path + "\n" + canonical_query + "\n" +
                                  canonical_headers + "\n" + signed_headers + "\n" +
                                  HexSHA256(body);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, HexSHA256(canonical_request));
  // Each step's output is the key of the next, which ties the final key to one day, region and
  // service. These must be the same values that went into the scope.
  std::string key = HMAC256("AWS4" + creds.SecretAccessKey, date);
  key = HMAC256(key, region);
  key = HMAC256(key, service);
  key = HMAC256(key, "aws4_request");
  std::string sig = HMAC256(key, to_sign);
  // Written last, because the value contains the signature itself.
  req.Header.Set("Authorization",
                 fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}",
                             "AWS4-HMAC-SHA256", creds.AccessKeyID, scope, signed_headers,
                             Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size())));
  return {};
}

}  // namespace zvk::awssig
