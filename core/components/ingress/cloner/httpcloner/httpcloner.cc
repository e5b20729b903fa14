#include "core/components/ingress/cloner/httpcloner/httpcloner.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "core/components/files.h"
#include "internal/errors/errors.h"
#include "internal/http/http.h"
#include "lib/retryhttp/client.h"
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
    auto client = http::NewClient(
        telemetry_.logger(), {http::WithProxyConfig(retryhttp::ProxyConfig::FromEnvironment())});
    auto req = retryhttp::NewRequestWithContext(ctx, "GET", URL);
    if (!req) {
      telemetry_.LogError("failed to setup request", "error", req.error());
      return Fail(req.error());
    }
    // With the encoding asked for explicitly, the body arrives exactly as sent.
    req->http().Header.Set("Accept-Encoding", "gzip");
    if (!BearerToken.empty()) {
      req->http().Header.Set("Authorization", fmt::format("Bearer {}", BearerToken));
    }
    auto resp = client->Do(*req);
    if (!resp) {
      telemetry_.LogError("Failed to download file", "error", resp.error());
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(resp.error());
    }
    retryhttp::HttpResponse& r = **resp;
    telemetry_.LogTrace("Clone response received", "status", r.Status, "content-length",
                        r.ContentLength);
    struct CloseBody {
      retryhttp::HttpResponse& r;
      ~CloseBody() {
        if (r.Body) (void)r.Body->Close();
      }
    } close_body{r};
    if (!r.Body) return Fail(fmt::format("empty response: {}", r.Status));

    if (r.StatusCode >= 300) {
      // An error answer is never a clone, even when it happens to be an archive. Only a bounded
      // prefix is read: enough to show what the server said.
      auto prefix = ReadPrefix(*r.Body, kMaxErrorBody);
      if (!prefix) telemetry_.LogError("Failed to read response body", "error", prefix.error());
      std::string body = prefix ? std::move(*prefix) : std::string();
      // Servers compress error pages when asked for gzip: show and judge the page itself.
      if (r.Header.Get("Content-Encoding") == "gzip") body = Inflate(body, kMaxErrorBody);
      telemetry_.LogTrace("Clone response body first 100 bytes", "data",
                          std::string_view(body).substr(0, 100));
      const bool gzip = body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
                        static_cast<unsigned char>(body[1]) == 0x8b;
      if (!gzip) {
        // Not an archive: the unpacker says so without writing anything.
        slug::StringReader in(body);
        if (auto ok = slug::Unpack(in, dir); !ok) {
          telemetry_.LogError("Failed to unpack file", "error", ok.error());
          return Fail(ok.error());
        }
      }
      Error err(fmt::format("failed to download archive: unexpected status {}", r.Status));
      telemetry_.LogError("Failed to download file", "error", err);
      return Fail(err);
    }

    slug::ReaderOf in(*r.Body);
    if (auto ok = slug::Unpack(in, dir); !ok) {
      telemetry_.LogError("Failed to unpack file", "error", ok.error());
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(UnpackError(ok.error()));
    }
    return {};
  });
  timer.Record();
  return result;
}

}  // namespace zvk::httpcloner
