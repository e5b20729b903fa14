/*
 * Converts a Request into an HTTP request and makes errors out of HTTP responses.
 * toRetryingRequest assembles the URL, headers and body; ToHTTP builds on it and attaches a body
 * reader for a direct send. On the way back, Response::Error reads the body of a failed response,
 * puts a buffered copy in its place so it can still be read, and returns a typed ResponseError.
 * Bodies read through ReadBody are limited in size.
 */
#include "lib/cellarix/api/request.h"

#include <fmt/format.h>

#include "lib/base/gofmt.h"

namespace zvk::cellarix::api {
namespace {

// Header values may not hold line breaks or NUL: they would end the field or the header block.
bool SafeHeaderValue(std::string_view v) {
  // The explicit length 3 is needed: built from the literal alone, the view would end before the
  // NUL.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Gives only the header's name, as the value may be the client token.
zvk::Error HeaderError(std::string_view name) {
  return zvk::Error(fmt::format("invalid value in header {}", Quote(name)));
}

// A reader that does not close what it reads from.
class NoCloseReader final : public retryhttp::Reader {
 public:
  // Shares ownership, so the source lives as long as the wrapper. The read position is shared too:
  // what one wrapper has read is gone for the next.
  explicit NoCloseReader(std::shared_ptr<retryhttp::Reader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }

 private:
  std::shared_ptr<retryhttp::Reader> r_;
};

}  // namespace

// The parse result is dereferenced unchecked, since a decimal integer is valid JSON.
zvjson::FreeValue JSONInt(std::int64_t n) { return *zvjson::FreeValue::Parse(std::to_string(n)); }
zvjson::FreeValue JSONBool(bool b) { return zvjson::FreeValue::Bool(b); }
zvjson::FreeValue JSONString(std::string s) { return zvjson::FreeValue::String(std::move(s)); }

Result<void> Cookie::Valid() const {
  if (Name.empty()) return Fail("http: invalid Cookie.Name");
  for (unsigned char c : Name) {
    // Control characters, the space, non-ASCII bytes and separators are refused in a name.
    if (c <= ' ' || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return Fail(fmt::format("http: invalid byte {} in Cookie.Name", Quote(std::string(1, c))));
    }
  }
  for (unsigned char c : Value) {
    // Allows 0x21 to 0x7e except quote, semicolon, backslash and comma, so a space is refused too.
    // An empty value passes.
    if (c < 0x21 || c >= 0x7f || c == '"' || c == ';' || c == '\\' || c == ',') {
      return Fail(fmt::format("http: invalid byte {} in Cookie.Value", Quote(std::string(1, c))));
    }
  }
  return {};
}

// Encodes Obj again into BodyBytes before a resend. It does nothing unless both are set, and a
// failed encoding leaves the old bytes in place.
Result<void> Request::ResetJSONBody() {
  if (!BodyBytes || !Obj) return {};
  auto bytes = Obj();
  if (!bytes) return Fail(bytes.error());
  BodyBytes = std::move(*bytes);
  return {};
}

Result<retryhttp::Request> Request::toRetryingRequest() const {
  url::URL u = URL;
  // Works on a copy of the URL; the query is taken from Params.
  u.RawQuery = Params.Encode();
  retryhttp::Body body;
  // BodyBytes wins when both are set. A streamed body is wrapped so that sending it does not close
  // the caller's reader.
  if (BodyBytes) {
    body = *BodyBytes;
  } else if (Body) {
    body = std::shared_ptr<retryhttp::Reader>(std::make_shared<NoCloseReader>(Body));
  }
  // RequestURI holds only path and query, which is why user, scheme and host are filled in
  // afterwards.
  auto req =
      retryhttp::NewRequestWithContext(Background(), Method, u.RequestURI(), std::move(body));
  if (!req) return Fail(req.error());
  retryhttp::HttpRequest& h = req->http();
  h.URL.User = u.User;
  h.URL.Scheme = u.Scheme;
  h.URL.Host = u.Host;
  if (!Host.empty()) h.Header.Set("Host", Host);
  // These go in first, so that the Set calls below replace a token or wrap TTL header given here,
  // while MFA values and the cookie are added to what is present.
  for (const auto& [name, values] : Headers.Fields()) {
    for (const std::string& v : values) {
      if (!SafeHeaderValue(v)) return Fail(HeaderError(retryhttp::CanonicalHeaderKey(name)));
      h.Header.Add(name, v);
    }
  }
  // Applies the line-break check to values from the dedicated fields; `add` chooses between
  // another value and replacing.
  auto set = [&](std::string_view name, const std::string& v, bool add) -> Result<void> {
    if (!SafeHeaderValue(v)) return Fail(HeaderError(name));
    if (add) {
      h.Header.Add(name, v);
    } else {
      h.Header.Set(name, v);
    }
    return {};
  };
  if (!ClientToken.empty()) {
    if (auto r = set("X-Cellarix-Token", ClientToken, false); !r) return Fail(r.error());
  }
  if (!WrapTTL.empty()) {
    if (auto r = set("X-Cellarix-Wrap-TTL", WrapTTL, false); !r) return Fail(r.error());
  }
  // One header value per entry, hence add.
  for (const std::string& m : MFAHeaderVals) {
    if (auto r = set("X-Cellarix-MFA", m, true); !r) return Fail(r.error());
  }
  if (PolicyOverride) h.Header.Set("X-Cellarix-Policy-Override", "true");
  if (QRMCookie) {
    if (auto r = set("Cookie", QRMCookie->String(), true); !r) return Fail(r.error());
  }
  return req;
}

Result<std::shared_ptr<retryhttp::HttpRequest>> Request::ToHTTP() const {
  auto r = toRetryingRequest();
  if (!r) return Fail(r.error());
  auto h = std::make_shared<retryhttp::HttpRequest>(r->http());
  if (BodyBytes) {
    // A new reader on each call starts at the first byte, so the same Request can be converted and
    // sent again in full.
    h->Body = std::make_shared<retryhttp::BytesReader>(*BodyBytes);
    h->ContentLength = static_cast<std::int64_t>(BodyBytes->size());
  } else if (Body) {
    h->Body = std::make_shared<NoCloseReader>(Body);
    // The reader does not tell its size. Client::httpRequestWithContext sets the length itself for
    // streamed bodies.
    h->ContentLength = 0;
  }
  return h;
}

std::string ResponseError::Error() const {
  std::string out = "Error making API request.\n\n";
  if (!NamespacePath.empty() && NamespacePath != "root/") {
    out += "Namespace: " + NamespacePath + "\n";
  }
  out += fmt::format("URL: {} {}\n", HTTPMethod, URL);
  out += fmt::format("Code: {}. {}:\n\n", StatusCode, RawError ? "Raw Message" : "Errors");
  // A single raw body is printed unchanged, whereas a decoded error "a" is printed as "* a".
  if (RawError && Errors.size() == 1) {
    out += Errors.front();
  } else {
    for (const std::string& e : Errors) out += "* " + e;
  }
  return out;
}

zvk::Error MakeResponseError(ResponseError e) {
  // Must be built before `e` is moved from; inside one call the order of evaluating the arguments
  // is not fixed.
  std::string text = e.Error();
  return zvk::Error::Typed(std::move(e), std::move(text));
}

Result<std::string> ReadAllLimited(retryhttp::Reader& r, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so `out` never exceeds the limit. With limit 10 and 8 bytes held,
    // reading 3 more fails, while reading 2 passes. Too long a body is an error, not cut short.
    if (out.size() + *n > limit) {
      return Fail(fmt::format("response body larger than {} bytes", limit));
    }
    out.append(buf, *n);
  }
}

void Response::CloseBody() {
  if (resp_ && resp_->Body) (void)resp_->Body->Close();
}

Result<std::string> Response::ReadBody() {
  if (!resp_->Body) return std::string();
  return ReadAllLimited(*resp_->Body, kMaxBodyBytes);
}

namespace {
// A buffered body put back in place of the one read.
class BufferBody final : public retryhttp::ReadCloser {
 public:
  explicit BufferBody(std::string b) : r_(std::move(b)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  // There is nothing to release, as the text is held in memory.
  Result<void> Close() override { return {}; }

 private:
  retryhttp::BytesReader r_;
};
}  // namespace

// No error for 200 to 399, so redirects count as success here. If the body cannot be read, that
// failure is returned in place of the server's error.
std::optional<zvk::Error> Response::Error() {
  const int code = resp_->StatusCode;
  if (code >= 200 && code < 400) return std::nullopt;
  const retryhttp::HttpRequest* req = resp_->Request.get();
  // For the health path 429 is treated as a regular answer, and the caller gets the response with
  // its body unread.
  if (code == 429 && req != nullptr && req->URL.Path == "/v1/sys/health") return std::nullopt;
  auto body = ReadBody();
  if (!body) return body.error();
  // The original body is closed before it is replaced, as nothing refers to it afterwards.
  CloseBody();
  resp_->Body = std::make_unique<BufferBody>(*body);

  ResponseError e;
  if (req != nullptr) {
    e.HTTPMethod = req->Method;
    url::URL shown = req->URL;
    // Drops user name and password so that they do not end up in the error text.
    shown.User.reset();
    e.URL = shown.String();
  }
  e.StatusCode = code;
  e.NamespacePath = resp_->Header.Get("X-Cellarix-Namespace");
  ErrorResponse parsed;
  // A body that does not decode is kept whole as the only entry, which is the case
  // ResponseError::Error prints as a raw message.
  if (auto r = DecodeJSONText(*body, parsed); !r) {
    e.RawError = true;
    e.Errors = {*body};
  } else {
    e.Errors = std::move(parsed.Errors);
  }
  return MakeResponseError(std::move(e));
}

Result<url::URL> Response::Location() const {
  const std::string loc = resp_->Header.Get("Location");
  if (loc.empty()) return Fail("http: no Location header in response");
  auto ref = url::Parse(loc);
  if (!ref) return Fail(ref.error());
  if (resp_->Request) return resp_->Request->URL.ResolveReference(*ref);
  return *ref;
}

}  // namespace zvk::cellarix::api
