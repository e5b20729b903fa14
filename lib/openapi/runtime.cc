/*
 * Runs API operations over HTTP. Submit lets the operation write its parameters and then its
 * credentials into a ClientRequest, builds the HTTP request from that, and sends it. It then picks
 * a Consumer by the reply's media type and hands both to the operation's response reader, which
 * produces the result. The body passes through CappedReader on the way, so the size limit holds
 * whichever consumer reads it.
 */
#include "lib/openapi/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <span>

#include "lib/base/gofmt.h"
#include "lib/retryhttp/client.h"
#include "lib/retryhttp/io.h"
#include "lib/url/url.h"

namespace zvk::openapi {

namespace {

// Nesting of reply documents beyond which decoding fails.
constexpr size_t kMaxJSONDepth = 128;

// Hands out at most `limit` bytes of a body; a body with more fails the read that passes the
// limit, so an oversized reply never grows memory without bound.
class CappedReader final : public retryhttp::Reader {
 public:
  // Keeps a reference, so the wrapped reader must outlive this one.
  CappedReader(retryhttp::Reader& r, size_t limit) : r_(r), limit_(limit) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Once the limit is passed, each later read fails too without touching the body. The check
    // also keeps the subtraction below from wrapping around.
    if (read_ > limit_) return Fail(TooLarge());
    // Asks for up to one byte more than is allowed, to tell a body of exactly the limit from a
    // longer one. With a limit of 10 and 10 bytes read, it asks for 1: getting none means the end,
    // getting one makes the count 11 and fails.
    size_t want = std::min(buf.size(), limit_ - read_ + 1);
    auto n = r_.Read(buf.first(want));
    if (!n) return n;
    read_ += *n;
    if (read_ > limit_) return Fail(TooLarge());
    return n;
  }

 private:
  Error TooLarge() const {
    return Error(fmt::format("response body is larger than {} bytes", limit_));
  }
  retryhttp::Reader& r_;
  size_t limit_;
  size_t read_ = 0;
};

class JSONBodyConsumer final : public Consumer {
 public:
  Result<void> Consume(retryhttp::Reader& body, const BodyTarget& target) const override {
    auto text = retryhttp::ReadAll(body);
    if (!text) return Fail(text.error());
    // A body that is empty or only whitespace gives kErrEOF, which callers can tell apart from
    // malformed JSON. This comes before the target check, so it applies even to a target that
    // takes no JSON.
    if (std::all_of(text->begin(), text->end(),
                    [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; })) {
      return Fail(kErrEOF);
    }
    if (!target.JSON) {
      return Fail(Error(fmt::format("cannot decode a JSON body into {}", target.TypeName)));
    }
    auto doc = json::Document::ParseView(*text, {.max_depth = kMaxJSONDepth});
    if (!doc) return Fail(doc.error());
    return target.JSON(doc->root());
  }
};

class TextBodyConsumer final : public Consumer {
 public:
  explicit TextBodyConsumer(std::string media_type) : media_type_(std::move(media_type)) {}
  Result<void> Consume(retryhttp::Reader& body, const BodyTarget& target) const override {
    // Checked before reading, so a target that cannot take text leaves the body unread.
    if (!target.Text) {
      return Fail(
          Error(fmt::format("cannot decode a {} body into {}", media_type_, target.TypeName)));
    }
    auto text = retryhttp::ReadAll(body);
    if (!text) return Fail(text.error());
    *target.Text = std::move(*text);
    return {};
  }

 private:
  std::string media_type_;
};

bool IsTokenChar(char c) {
  // Bytes above 0x7f are refused whether char is signed or not: as negative values they fail the
  // first test, as large ones the second.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) == std::string_view::npos;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Consumes a token at the start of `s`; empty when there is none.
std::string_view TakeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// Consumes a quoted string at the start of `s`; false when it is not closed.
bool TakeQuoted(std::string_view& s) {
  // Starts at 1 because the caller has already seen the opening quote. A backslash skips the
  // character after it, so an escaped quote does not end the string. When no closing quote is
  // found, s is left as it was.
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

// Prefers https wherever it stands: "http", "https" gives "https", while a list without it gives
// its first entry. The list must not be empty, which Submit checks before calling.
const std::string& PickScheme(const std::vector<std::string>& schemes) {
  static const std::string kHTTPS = "https";
  for (const auto& s : schemes) {
    if (s == kHTTPS) return s;
  }
  return schemes.front();
}

}  // namespace

Result<void> ClientRequest::SetTimeout(std::chrono::nanoseconds d) {
  timeout_ = d;
  return {};
}

Result<void> ClientRequest::SetPathParam(std::string_view name, std::string value) {
  // A later value for the same name replaces the earlier one, so credentials, written after the
  // parameters, can override them.
  path_.insert_or_assign(std::string(name), std::move(value));
  return {};
}

Result<void> ClientRequest::SetHeaderParam(std::string_view name, std::string value) {
  header_.Set(name, std::move(value));
  return {};
}

std::shared_ptr<Consumer> JSONConsumer() { return std::make_shared<JSONBodyConsumer>(); }

std::shared_ptr<Consumer> TextConsumer(std::string media_type) {
  return std::make_shared<TextBodyConsumer>(std::move(media_type));
}

Error NewAPIError(std::string operation, std::any response, int code,
                  std::string_view response_text) {
  std::string quoted;
  // Escapes backslashes and single quotes, since the message puts the text between single quotes:
  // it's becomes it\'s.
  for (char c : response_text) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  // Built before the next line moves the operation name into the APIError.
  std::string msg = fmt::format("{} (status {}): '{}'", operation, code, quoted);
  return Error::Typed(APIError{std::move(operation), std::move(response), code}, std::move(msg));
}

// With id set to 7, "/pets/{id}/tags" becomes "/pets/7/tags". A placeholder without a parameter
// stays as written, braces included. Only the pattern is scanned, so braces in an inserted value
// are not expanded again.
std::string ExpandPath(std::string_view pattern,
                       const std::map<std::string, std::string, std::less<>>& params) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    size_t open = pattern.find('{', i);
    size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
    // No complete placeholder is left; the rest of the pattern, including an unclosed brace, is
    // copied after the loop.
    if (close == std::string_view::npos) break;
    out.append(pattern.substr(i, open - i));
    auto it = params.find(pattern.substr(open + 1, close - open - 1));
    if (it != params.end()) {
      out += url::PathEscape(it->second);
    } else {
      out.append(pattern.substr(open, close - open + 1));
    }
    i = close + 1;
  }
  if (i < pattern.size()) out.append(pattern.substr(i));
  return out;
}

// Returns the lower-case type without its parameters, so "Text/HTML; charset=utf-8" gives
// "text/html". The parameters are still checked, and a malformed one fails the whole value:
// "text/plain; charset" is refused for want of an '='.
Result<std::string> ParseMediaType(std::string_view content_type) {
  std::string_view s = content_type;
  size_t semi = s.find(';');
  std::string_view base = TrimSpace(s.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : s.substr(semi);
  if (base.empty()) return Fail(Error("mime: no media type"));
  std::string_view b = base;
  std::string_view type = TakeToken(b);
  if (type.empty() || b.empty() || b.front() != '/') {
    return Fail(Error("mime: expected slash after first token"));
  }
  b.remove_prefix(1);
  std::string_view sub = TakeToken(b);
  if (sub.empty()) return Fail(Error("mime: expected token after slash"));
  if (!b.empty()) return Fail(Error("mime: unexpected content after media subtype"));
  // Each round starts with rest at a semicolon: the first because the split kept it, later ones
  // because the check at the end of the loop demands it.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // ';'
    rest = TrimSpace(rest);
    if (rest.empty()) break;  // a trailing semicolon
    std::string_view key = TakeToken(rest);
    if (key.empty() || rest.empty() || rest.front() != '=') {
      return Fail(Error("mime: invalid media parameter"));
    }
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '"') {
      if (!TakeQuoted(rest)) return Fail(Error("mime: invalid media parameter"));
    } else if (TakeToken(rest).empty()) {
      return Fail(Error("mime: invalid media parameter"));
    }
    rest = TrimSpace(rest);
    if (!rest.empty() && rest.front() != ';') return Fail(Error("mime: invalid media parameter"));
  }
  std::string out(base);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Client is built from the Transport member, as the parameter may have been moved from by then.
// Members are initialized in declaration order, so Transport must be declared before Client.
Runtime::Runtime(std::string host, std::string base_path, std::vector<std::string> schemes,
                 std::shared_ptr<retryhttp::RoundTripper> transport)
    : Host(std::move(host)),
      BasePath(std::move(base_path)),
      Schemes(std::move(schemes)),
      Transport(transport ? std::move(transport) : retryhttp::DefaultPooledTransport()),
      Client(std::make_shared<retryhttp::HTTPClient>(Transport)) {
  Consumers.emplace("application/json", JSONConsumer());
  for (const char* t : {"text/plain", "text/html", "text/csv", "application/octet-stream"}) {
    Consumers.emplace(t, TextConsumer(t));
  }
}

Result<std::any> Runtime::Submit(const ClientOperation& op) {
  const Registry& formats = Formats ? *Formats : DefaultRegistry();
  ClientRequest creq;
  if (op.Params) {
    // Parameters go first, so the credentials step works on a request that already holds them.
    if (auto r = op.Params->WriteToRequest(creq, formats); !r) return Fail(r.error());
  }
  if (op.AuthInfo) {
    if (auto r = op.AuthInfo(creq, formats); !r) return Fail(r.error());
  }

  // The call is bounded by the operation's context and, when one is set, by its timeout.
  zvk::Context ctx = op.Context ? *op.Context : Context;
  CancelFunc cancel;
  // A timeout of zero or less means none is added; cancel then stays empty and the guard below
  // does nothing.
  if (creq.Timeout() > std::chrono::nanoseconds::zero()) {
    std::tie(ctx, cancel) = WithTimeout(ctx, creq.Timeout());
  }
  // Runs on each return from here on, early failures included. On success that is after the
  // response reader has finished, so the context stays live while the body is read.
  struct CancelOnReturn {
    CancelFunc& f;
    ~CancelOnReturn() {
      if (f) f();
    }
  } cancel_on_return{cancel};

  auto req = std::make_shared<retryhttp::HttpRequest>();
  req->Method = op.Method;
  // The runtime's schemes take precedence over the operation's, and "http" is used when neither
  // names one.
  req->URL.Scheme = !Schemes.empty()      ? PickScheme(Schemes)
                    : !op.Schemes.empty() ? PickScheme(op.Schemes)
                                          : std::string("http");
  req->URL.Host = Host;
  if (auto r = req->URL.SetPath(BasePath + ExpandPath(op.PathPattern, creq.PathParams())); !r) {
    return Fail(r.error());
  }
  req->Header = creq.Header();
  // Only the first listed type is sent, and only when neither the parameters nor the credentials
  // set an Accept header.
  if (!op.ProducesMediaTypes.empty() && !req->Header.Has("Accept")) {
    req->Header.Set("Accept", op.ProducesMediaTypes.front());
  }
  req->Ctx = ctx;

  const auto& client = op.Client ? op.Client : Client;
  auto resp = client->Do(req);
  if (!resp) return Fail(resp.error());
  retryhttp::HttpResponse& r = **resp;

  std::string ct = r.Header.Get("Content-Type");
  if (ct.empty()) ct = kDefaultMediaType;
  auto media = ParseMediaType(ct);
  if (!media) return Fail(Error(fmt::format("parse content type: {}", media.error().Message())));
  // The lookup uses the bare type, so "application/json; charset=utf-8" finds the JSON consumer.
  // It happens for any status code, as judging the status is left to the response reader.
  auto cons = Consumers.find(*media);
  if (cons == Consumers.end()) cons = Consumers.find("*/*");
  if (cons == Consumers.end()) return Fail(Error(fmt::format("no consumer: {}", Quote(ct))));

  // Stands in for a missing body, so consumers can read without a null check and meet the end at
  // once.
  retryhttp::BytesReader empty("");
  retryhttp::Reader& raw = r.Body ? static_cast<retryhttp::Reader&>(*r.Body) : empty;
  // A limit of zero on the operation means the runtime's own limit applies.
  CappedReader body(raw, op.MaxResponseBytes ? op.MaxResponseBytes : MaxResponseBytes);
  // Points at the header of the reply and at the local body reader, so it is usable only during
  // the ReadResponse call.
  ClientResponse cresp{r.StatusCode, r.Status, &r.Header, &body};
  if (!op.Reader) return Fail(Error("operation has no response reader"));
  return op.Reader->ReadResponse(cresp, *cons->second);
}

}  // namespace zvk::openapi
