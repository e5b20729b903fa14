/*
 * Carries a request through its redirects to a final answer, on top of a small header store, Basic
 * credentials coding and a bounded body drain. HTTPClient::Do sends one hop at a time through a
 * RoundTripper and builds a fresh request for the next hop out of the first request's headers and
 * the current hop's context, timeouts and download. Header keeps its fields in order in one
 * vector, with an index from canonical name to position, and the two must change together.
 * Failures come back as Result values, and those of Do are wrapped with the operation and a URL
 * passed through StripForLog.
 */
#include "lib/retryhttp/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "lib/base/gofmt.h"
#include "lib/retryhttp/client.h"
#include "lib/retryhttp/download.h"

namespace zvk::retryhttp {
namespace {

// The size test must come first: std::equal is given no end for `b` and would read past a shorter
// one. The casts keep bytes above 0x7f from reaching std::tolower as negative values, which is
// undefined.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, which would wrap round for inputs shorter
  // than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes are left, and the output is padded to four characters: "A" (0x41) gives the
  // sextets 16 and 16, hence "QQ==".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Stops at the first '=' and gives nullopt for any character outside the alphabet, line breaks
// included. Empty input decodes to an empty string.
std::optional<std::string> Unbase64(std::string_view in) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      return std::nullopt;
    // Old bits are never cleared: they shift off the top of the unsigned value, and the mask below
    // keeps just the newest byte. For "QQ==", two sextets of 16 make 1040 with 12 bits; 1040 >> 4
    // is 65, 'A', and the 4 bits left over are dropped.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// "host:port" with the scheme's default port, lower-cased, for comparing hosts.
std::string CanonicalAddr(const url::URL& u) {
  std::string host = u.Hostname();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme == "https" ? "443" : "80";
  return host + ":" + port;
}

// "GET" -> "Get", as URL errors name the operation.
std::string URLErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

}  // namespace

// Upper-cases the first letter and each one after a '-', and lower-cases the rest: "content-TYPE"
// becomes "Content-Type". Header passes every key through here, which is what makes its lookups
// ignore case.
std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == ' ' || u >= 0x7f) return std::string(key);  // not a token: left as given
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  const auto* v = Values(key);
  return v != nullptr && !v->empty() ? v->front() : std::string();
}

// The pointer reaches into fields_, so it must not be kept across a Set, Add or Del, which can
// move or erase the entry. Null means the name is absent.
const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = index_.find(CanonicalHeaderKey(key));
  return it == index_.end() ? nullptr : &fields_[it->second].second;
}

// Replaces all values of the name, and moves the field to the end of the order, since it is
// deleted and appended.
void Header::Set(std::string_view key, std::string value) {
  std::string k = CanonicalHeaderKey(key);
  Del(k);
  // Taken before the append, so that the size is the position the new field is about to get.
  index_.emplace(k, fields_.size());
  fields_.emplace_back(std::move(k), std::vector<std::string>{std::move(value)});
}

void Header::Add(std::string_view key, std::string value) {
  std::string k = CanonicalHeaderKey(key);
  auto [it, added] = index_.try_emplace(k, fields_.size());
  if (!added) {
    fields_[it->second].second.push_back(std::move(value));
    return;
  }
  fields_.emplace_back(std::move(k), std::vector<std::string>{std::move(value)});
}

void Header::Del(std::string_view key) {
  auto it = index_.find(CanonicalHeaderKey(key));
  if (it == index_.end()) return;
  const size_t pos = it->second;
  index_.erase(it);
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(pos));
  // Erasing closes the gap in the vector, so later positions drop by one: with A, B, C at 0, 1, 2,
  // deleting B moves C to 1. Without this the index would point at the wrong fields.
  for (auto& [name, i] : index_) {
    if (i > pos) --i;
  }
}

std::shared_ptr<HttpRequest> HttpRequest::WithContext(zvk::Context ctx) const {
  auto r = std::make_shared<HttpRequest>(*this);
  r->Ctx = std::move(ctx);
  return r;
}

void HttpRequest::SetBasicAuth(std::string_view user, std::string_view password) {
  Header.Set("Authorization", "Basic " + Base64(std::string(user) + ":" + std::string(password)));
}

std::optional<std::pair<std::string, std::string>> HttpRequest::BasicAuth() const {
  const std::string auth = Header.Get("Authorization");
  if (auth.size() < 6 || !EqualFold(std::string_view(auth).substr(0, 6), "Basic ")) {
    return std::nullopt;
  }
  auto decoded = Unbase64(std::string_view(auth).substr(6));
  if (!decoded) return std::nullopt;
  // Splits at the first colon, so a password may hold colons: "u:p:q" gives "u" and "p:q".
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

Result<std::shared_ptr<HttpRequest>> NewHttpRequest(zvk::Context ctx, std::string_view method,
                                                    std::string_view raw_url) {
  if (method.empty()) method = "GET";
  auto u = url::Parse(raw_url);
  if (!u) return Fail(u.error());
  auto r = std::make_shared<HttpRequest>();
  r->Method = std::string(method);
  r->URL = std::move(*u);
  r->Ctx = std::move(ctx);
  return r;
}

// Reads at most `limit` bytes, so a long body cannot hold the caller. The body is closed even when
// a read failed; that read error is returned, while the outcome of the close is ignored.
Result<void> DrainAndClose(HttpResponse& resp, size_t limit) {
  if (!resp.Body) return {};
  std::optional<Error> err;
  char buf[4096];
  size_t left = limit;
  while (left > 0) {
    auto n = resp.Body->Read(std::span<char>(buf, std::min(left, sizeof buf)));
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    left -= *n;
  }
  (void)resp.Body->Close();
  if (err) return Fail(*err);
  return {};
}

Result<ResponsePtr> HTTPClient::Do(std::shared_ptr<HttpRequest> req) {
  std::shared_ptr<RoundTripper> transport = Transport;
  if (!transport) {
    // A client without a transport of its own shares one with the process's bounds: no request
    // waits for ever on a peer that stops answering.
    static const std::shared_ptr<retryhttp::Transport> kDefault = DefaultPooledTransport();
    transport = kDefault;
  }
  // Fixed from the first request: errors keep naming "Post" even after a redirect has turned the
  // request into a GET.
  const std::string op = URLErrorOp(req->Method);
  const std::string first_addr = CanonicalAddr(req->URL);
  const std::shared_ptr<const HttpRequest> initial = req;
  auto wrap = [&](const url::URL& u, const Error& cause) {
    return url::MakeError(op, url::StripForLog(u), cause);
  };
  int redirects = 0;
  for (;;) {
    // Noted before the send, so the 307/308 test below does not depend on what the transport
    // leaves in Body.
    const bool had_body = req->Body != nullptr;
    auto sent = transport->RoundTrip(*req);
    if (!sent) return Fail(wrap(req->URL, sent.error()));
    ResponsePtr resp = std::move(*sent);
    resp->Request = req;
    const int code = resp->StatusCode;
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) {
      // A download's body survives a cut: the rest is asked for again.
      if (req->Progress) req->Progress->Resumable(*resp, transport);
      return resp;
    }
    if (!FollowRedirects) return resp;
    const std::string loc = resp->Header.Get("Location");
    if (loc.empty()) return resp;
    auto ref = url::Parse(loc);
    if (!ref) {
      (void)DrainAndClose(*resp, 2048);
      return Fail(wrap(req->URL, Errorf("failed to parse Location header {}: {}",
                                        Quote(url::StripForLog(loc)), ref.error())));
    }
    // A relative Location is resolved against the hop that sent it, not against the first URL.
    const url::URL target = req->URL.ResolveReference(*ref);
    std::string method = req->Method;
    bool include_body = false;
    // 307 and 308 repeat the method and body. 301, 302 and 303 drop the body and turn every method
    // but GET and HEAD into GET.
    if (code == 307 || code == 308) {
      include_body = true;
      if (had_body && !req->GetBody) return resp;  // the body cannot be sent again
    } else if (method != "GET" && method != "HEAD") {
      method = "GET";
    }
    // With MaxRedirects at 3, the third redirect is followed and the fourth fails.
    if (++redirects > MaxRedirects) {
      (void)DrainAndClose(*resp, 2048);
      return Fail(wrap(target, Error(fmt::format("stopped after {} redirects", MaxRedirects))));
    }
    (void)DrainAndClose(*resp, 2048);

    auto next = std::make_shared<HttpRequest>();
    next->Method = method;
    next->URL = target;
    next->Ctx = req->Ctx;
    next->ResponseHeaderTimeout = req->ResponseHeaderTimeout;
    next->ResponseStallTimeout = req->ResponseStallTimeout;
    next->Progress = req->Progress;
    // Copied from the first request, not the previous hop: credentials removed for a foreign host
    // are present again if a later hop returns to the first one.
    next->Header = initial->Header;
    if (CanonicalAddr(target) != first_addr ||
        (initial->URL.Scheme == "https" && target.Scheme != "https")) {
      // Credentials belong to the host they were given for, and never leave TLS for a plain
      // connection, even to the same host and port.
      for (const char* k : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
        next->Header.Del(k);
      }
    }
    if (include_body && req->GetBody) {
      auto body = req->GetBody();
      if (!body) return Fail(wrap(req->URL, body.error()));
      next->Body = std::move(*body);
      next->GetBody = req->GetBody;
      next->ContentLength = req->ContentLength;
    } else if (!include_body) {
      next->Header.Del("Content-Type");
      next->Header.Del("Content-Length");
    }
    // Runs once the next request is complete, with its credentials already filtered, and is told
    // how many redirects were followed before this one: 0 for the first.
    if (CheckRedirect) {
      if (auto ok = CheckRedirect(*next, redirects - 1); !ok) {
        return Fail(wrap(target, ok.error()));
      }
    }
    req = std::move(next);
  }
}

void HTTPClient::CloseIdleConnections() {
  // Does nothing when Transport is null or of another type; the shared default used by Do is not
  // touched.
  if (auto* t = dynamic_cast<retryhttp::Transport*>(Transport.get())) t->CloseIdleConnections();
}

}  // namespace zvk::retryhttp
