// HTTP exchanges of the key service clients.
#include "internal/hyok/rest.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/http/http.h"
#include "internal/hyok/kms.h"
#include "lib/base/gofmt.h"
#include "lib/json/bounded.h"
#include "lib/retryhttp/client.h"

namespace zvk::hyok::internal {
namespace {

constexpr size_t kMaxAnswer = 1 << 20;
constexpr size_t kMaxErrorText = 256;

bool LoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// One retrying client for every key service call; it logs nothing itself, so neither a URL's
// query nor a body ever reaches a log line from here.
const std::shared_ptr<retryhttp::Client>& RestClient() {
  // Built on the first call. The language makes this initialisation thread-safe, so concurrent
  // first requests share one client.
  static const auto client = http::NewClient(mvlog::LoggerPtr{});
  return client;
}

// Dropped characters do not use up the cap. A text with 256 kept bytes comes back whole; a 257th
// is replaced by "...", so the result has at most 259 bytes.
std::string Capped(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // drop all non-ASCII text.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    if (out.size() >= kMaxErrorText) {
      out += "...";
      break;
    }
    out += c;
  }
  return out;
}

}  // namespace

Result<url::URL> CheckEndpoint(std::string_view raw) {
  auto u = url::Parse(raw);
  if (!u || u->Host.empty()) {
    return Fail(fmt::format("invalid key service endpoint {}", Quote(url::StripForLog(raw))));
  }
  if (u->Scheme == "https" || (u->Scheme == "http" && LoopbackHost(u->Hostname()))) return *u;
  return Fail(fmt::format("key service endpoint {} must use https", Quote(url::StripForLog(raw))));
}

Result<RestAnswer> SendRequest(std::shared_ptr<retryhttp::HttpRequest> req, std::string body) {
  auto r = retryhttp::FromRequest(std::move(req));
  if (!r) return Fail(r.error());
  if (auto ok = r->SetBody(std::move(body)); !ok) return Fail(ok.error());
  // Key operations and token exchanges change nothing at the key service: one whose answer timed
  // out may be sent again, POST or not.
  r->SetResendAfterHeadTimeout(true);
  auto resp = RestClient()->Do(*r);
  if (!resp) return Fail(resp.error());
  RestAnswer out;
  // The status is not judged here: an answer with an error status still counts as a success, so
  // callers must check Status themselves.
  out.Status = (*resp)->StatusCode;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = (*resp)->Body->Read(std::span<char>(buf));
    if (!n) return Fail(Errorf("reading key service answer: {}", n.error()));
    if (*n == 0) break;
    out.Body.append(buf.data(), *n);
    // Tested after the append, so an answer of exactly 1 MiB passes. A larger one fails instead of
    // being cut, which would hand the caller incomplete JSON.
    if (out.Body.size() > kMaxAnswer) return Fail("key service answer is too large");
  }
  (void)(*resp)->Body->Close();
  return out;
}

Result<RestAnswer> Send(const Context& ctx, std::string_view method, std::string_view raw_url,
                        const std::vector<std::pair<std::string, std::string>>& hdrs,
                        std::string body) {
  // Checked before the request is built, so headers with credentials are never attached to a
  // refused address.
  auto u = CheckEndpoint(raw_url);
  if (!u) return Fail(u.error());
  auto req = retryhttp::NewHttpRequest(ctx, method, raw_url);
  if (!req) return Fail(req.error());
  for (const auto& [k, v] : hdrs) (*req)->Header.Set(k, v);
  return SendRequest(*req, std::move(body));
}

Error ServiceError(std::string_view what, int status, std::string_view code,
                   std::string_view message) {
  // Only code and message are capped below; what goes in unchanged and should be the caller's own
  // text.
  std::string text = fmt::format("{}: status {}", what, status);
  if (!code.empty()) text += ": " + Capped(code);
  if (!message.empty()) text += ": " + Capped(message);
  return Error(std::move(text));
}

struct JSONObject::Impl {
  nlohmann::json doc;
};

JSONObject::JSONObject(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because unique_ptr can delete an Impl only where its type
// is complete.
JSONObject::~JSONObject() = default;
JSONObject::JSONObject(JSONObject&&) noexcept = default;
JSONObject& JSONObject::operator=(JSONObject&&) noexcept = default;

Result<JSONObject> JSONObject::Parse(std::string_view what, std::string_view body) {
  auto impl = std::make_unique<Impl>();
  // The object check lets the accessors search doc by key without testing its type again.
  if (!zvk::json::ParseBounded(body, impl->doc) || !impl->doc.is_object()) {
    return Fail(fmt::format("{}: answer is not a JSON object", what));
  }
  return JSONObject(std::move(impl));
}

// A missing member and an empty string look the same to the caller.
std::string JSONObject::String(std::string_view key) const {
  auto it = impl_->doc.find(key);
  if (it == impl_->doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string JSONObject::Nested(std::string_view outer, std::string_view key) const {
  auto it = impl_->doc.find(outer);
  if (it == impl_->doc.end() || !it->is_object()) return "";
  auto in = it->find(key);
  if (in == it->end() || !in->is_string()) return "";
  return in->get<std::string>();
}

// For example, the single byte 0xff is "/w==" in standard Base64 and "_w" here.
std::string EncodeBase64URL(std::string_view bytes) {
  std::string s = EncodeBase64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

Result<std::string> DecodeBase64URL(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    // Refused before the translation below, after which the standard and URL-safe alphabets could
    // no longer be told apart.
    if (c == '+' || c == '/') return Fail("illegal base64url data");
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (s.size() % 4 != 0) s += '=';
  return DecodeBase64(s);
}

// A repeated name keeps its last value. Invalid UTF-8 becomes the replacement character; the
// default handler would throw.
std::string JSONStrings(const std::vector<std::pair<std::string, std::string>>& members) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zvk::hyok::internal
