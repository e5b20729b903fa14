#include "core/components/ingress/cloner/httpcloner/httpcloner.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "core/components/files.h"
#include "internal/errors/errors.h"
#include "internal/http/http.h"
#include "lib/base/gofmt.h"
#include "lib/retryhttp/client.h"
#include "lib/retryhttp/download.h"
#include "lib/slug/slug.h"
#include "lib/url/url.h"

namespace zvk::httpcloner {
namespace {

// Reads at most `limit` bytes of `body`; a read error ends the prefix where it happened.
Result<std::string> ReadPrefix(retryhttp::Reader& body, size_t limit) {
  std::string out;
  char buf[32 * 1024];
  while (out.size() < limit) {
    const size_t want = std::min(sizeof buf, limit - out.size());
    auto n = body.Read(std::span<char>(buf, want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The text of a gzip-encoded error answer, at most `limit` bytes of it; what cannot be inflated
// is kept as it came.
std::string Inflate(const std::string& in, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return in;
  std::string out(limit, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_SYNC_FLUSH);
  const size_t produced = out.size() - zs.avail_out;
  inflateEnd(&zs);
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return in;
  out.resize(produced);
  return out;
}

// The unpacker's refusal of unsafe archive content is the job's own fault.
Error UnpackError(const Error& err) {
  return err.As<slug::IllegalSlugError>() ? errors::NewUserError(err) : err;
}

}  // namespace

Result<std::unique_ptr<HttpCloner>> New(telemetry::Telemetry telemetry,
                                        const cloner::Settings& settings) {
  auto c = std::make_unique<HttpCloner>();
  if (auto ok = cloner::DecodeSettings(settings, *c); !ok) {
    return Fail(Errorf("failed to decode http config: {}", ok.error()));
  }
  if (c->URL.empty()) return Fail(kErrMissingURL);
  c->telemetry_ = std::move(telemetry);
  return c;
}

Result<void> HttpCloner::Clone(const Context& ctx, const std::string& dir) {
  // The URL may be pre-signed or carry a password: only scheme, host and path are logged.
  telemetry_.LogInfo("cloning URL", "clone_url", url::StripForLog(URL));

  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    return Fail(Errorf("failed to find info for {}: {}", dir,
                       Error(fmt::format("stat {}: {}", dir, components::ErrnoText(err)))));
  }

  const auto timer = telemetry_.StartTimer("duration");
  telemetry_.IncrementCounter("fetch", 1);
  auto result = telemetry_.Trace("Cloning via http", [&]() -> Result<void> {
    auto parsed = url::Parse(URL);
    if (!parsed) {
      telemetry_.LogError("failed to setup request", "error", parsed.error());
      return Fail(parsed.error());
    }
    // The URL's user information becomes the Authorization header of the requests to the URL's
    // own scheme, host and port, those after a redirect within them included; no other host
    // ever gets it, nor the bearer token.
    const url::URL origin = [&] {
      url::URL u = *parsed;
      u.User.reset();
      return u;
    }();
    // Credentials that could not be told apart from the text around them, or a user name that a
    // program would read as an option, are the job's mistake: refused before anything is sent.
    const auto breaks = [](std::string_view v) {
      return v.find_first_of("\r\n") != std::string_view::npos;
    };
    if ((parsed->User && (breaks(parsed->User->Username) || breaks(parsed->User->Password))) ||
        breaks(BearerToken)) {
      return Fail(errors::NewUserError(Error("the archive URL's credentials hold a line break")));
    }
    if (parsed->User && parsed->User->Username.starts_with("-")) {
      return Fail(errors::NewUserError(Error("the archive URL's user name starts with \"-\"")));
    }
    const bool credentials = parsed->User.has_value() || !BearerToken.empty();
    auto authorize = [&](retryhttp::HttpRequest& req) {
      if (!cloner::SameOrigin(req.URL, origin)) return;
      if (!BearerToken.empty()) {
        req.Header.Set("Authorization", fmt::format("Bearer {}", BearerToken));
      } else if (parsed->User) {
        req.SetBasicAuth(parsed->User->Username, parsed->User->Password);
      }
    };

    auto client = http::NewClient(
        telemetry_.logger(), {http::WithProxyConfig(retryhttp::ProxyConfig::FromEnvironment())});
    // Redirects are followed here, one at a time, so that the credentials go only where they
    // belong.
    if (!client->HttpClient) client->HttpClient = std::make_shared<retryhttp::HTTPClient>();
    client->HttpClient->FollowRedirects = false;

    // One download under the progress rule: every attempt, wait and redirect without progress
    // shares its deadline, and the body is bounded by its floor rate while it is unpacked.
    retryhttp::ProgressRule rule = retryhttp::kDownloadProgress;
    rule.Head = NetworkBound;
    rule.Window = NetworkBound;
    rule.Deadline = DownloadDeadline;
    const auto download = retryhttp::Download::Start(ctx, rule);
    url::URL target = origin;
    retryhttp::ResponsePtr resp;
    for (int redirects = 0;; ++redirects) {
      auto req = retryhttp::NewRequestWithContext(download->ctx(), "GET", target.String());
      if (!req) {
        telemetry_.LogError("failed to setup request", "error", req.error());
        return Fail(req.error());
      }
      download->Bind(req->http());
      // With the encoding asked for explicitly, the body arrives exactly as sent.
      req->http().Header.Set("Accept-Encoding", "gzip");
      authorize(req->http());
      auto sent = client->Do(*req);
      if (!sent) {
        telemetry_.LogError("Failed to download file", "error", sent.error());
        if (auto err = ctx.Err()) return Fail(*err);
        return Fail(Errorf("failed to download archive: {}", download->Failure(sent.error())));
      }
      resp = std::move(*sent);
      const int code = resp->StatusCode;
      const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
      const std::string location = resp->Header.Get("Location");
      if (!redirect || location.empty()) break;
      if (resp->Body) (void)retryhttp::DrainAndClose(*resp, 2048);
      if (redirects >= kMaxRedirects) {
        return Fail(
            fmt::format("failed to download archive: stopped after {} redirects", kMaxRedirects));
      }
      auto ref = url::Parse(location);
      if (!ref) return Fail("failed to download archive: invalid redirect location");
      url::URL next = target.ResolveReference(*ref);
      if (next.Scheme != "http" && next.Scheme != "https") {
        return Fail(fmt::format("failed to download archive: refusing redirect to {}",
                                Quote(url::StripForLog(next))));
      }
      target = std::move(next);
    }

    retryhttp::HttpResponse& r = *resp;
    telemetry_.LogTrace("Clone response received", "status", r.Status, "content-length",
                        r.ContentLength);
    struct CloseBody {
      retryhttp::HttpResponse& r;
      ~CloseBody() {
        if (r.Body) (void)r.Body->Close();
      }
    } close_body{r};
    if (!r.Body) return Fail(fmt::format("empty response: {}", r.Status));

    if (r.StatusCode < 200 || r.StatusCode >= 300) {
      // An answer other than 2xx is never a clone, whatever its body holds. Only a bounded
      // prefix is read: enough to log what the server said.
      auto prefix = ReadPrefix(*r.Body, kMaxErrorBody);
      if (!prefix) telemetry_.LogError("Failed to read response body", "error", prefix.error());
      std::string body = prefix ? std::move(*prefix) : std::string();
      // Servers compress error pages when asked for gzip: log the page itself.
      if (r.Header.Get("Content-Encoding") == "gzip") body = Inflate(body, kMaxErrorBody);
      telemetry_.LogTrace("Clone response body first 100 bytes", "data",
                          std::string_view(body).substr(0, 100));
      std::string text = fmt::format("failed to download archive: unexpected status {}", r.Status);
      if ((r.StatusCode == 401 || r.StatusCode == 403) && credentials &&
          !cloner::SameOrigin(target, origin)) {
        text += ": " + cloner::RedirectedElsewhere(target, origin);
      }
      Error err(text);
      telemetry_.LogError("Failed to download file", "error", err);
      return Fail(err);
    }

    slug::ReaderOf in(*r.Body);
    if (auto ok = slug::Unpack(in, dir); !ok) {
      telemetry_.LogError("Failed to unpack file", "error", ok.error());
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(UnpackError(download->Failure(ok.error())));
    }
    return {};
  });
  timer.Record();
  return result;
}

}  // namespace zvk::httpcloner
