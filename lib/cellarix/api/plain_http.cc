// The plain-HTTP send of snapshot transfers: one attempt, the body streamed, no retries.
#include <fmt/format.h>

#include "lib/base/gofmt.h"
#include "lib/cellarix/api/client.h"
#include "lib/cellarix/api/internal.h"

namespace zvk::cellarix::api {

// Copies the settings, checks token and path, then sends once and follows at most one redirect. It
// modifies `r`: the namespace header, and after a redirect the URL, host and body bytes. The
// result holds either a response or an error.
RawResponse Client::httpRequestWithContext(const Context& ctx, Request& r) {
  std::string token;
  std::shared_ptr<retryhttp::HTTPClient> http;
  std::shared_ptr<tokenbucket::Limiter> limiter;
  bool output_curl = false, output_policy = false, disable_redirects = false;
  std::string ns;
  {
    // Client lock first, then the config lock, both shared. They are released before the limiter
    // wait and the send, so a long transfer does not block changes to the settings.
    std::shared_lock lock(modifyLock_);
    std::shared_lock cfg(config_->modifyLock);
    token = token_;
    http = config_->HttpClient;
    limiter = config_->Limiter;
    output_curl = config_->OutputCurlString;
    output_policy = config_->OutputPolicy;
    disable_redirects = config_->DisableRedirects;
    ns = headers_.Get("X-Cellarix-Namespace");
  }
  if (output_curl)
    return {nullptr, zvk::Error("output-curl-string is not implemented for this request")};
  if (output_policy)
    return {nullptr, zvk::Error("output-policy is not implemented for this request")};
  // The client's namespace decides: it replaces one set on the request, and when it is empty the
  // request's own is removed.
  if (!ns.empty()) {
    r.Headers.Set("X-Cellarix-Namespace", ns);
  } else {
    r.Headers.Del("X-Cellarix-Namespace");
  }
  if (limiter) (void)limiter->Wait(ctx);
  if (auto v = validateToken(token); !v) return {nullptr, v.error()};
  if (auto p = CheckPath(r.URL.Path); !p) return {nullptr, p.error()};

  // Marks failures that belong to the redirect and keeps the original error as the cause.
  auto redirect_failed = [](const zvk::Error& e) {
    return zvk::Error(fmt::format("redirect failed: {}", e.Message()), {e});
  };
  std::unique_ptr<Response> result;
  // Pass 0 is the request itself, pass 1 its single redirect. A second redirect is not followed;
  // that response is final.
  for (int pass = 0; pass < 2; ++pass) {
    // The conversion without a streamed body (it would be read whole), which then goes as is.
    Request head = r;
    head.Body.reset();
    auto req = head.ToHTTP();
    if (!req) return {nullptr, pass == 0 ? req.error() : redirect_failed(req.error())};
    // BodyBytes takes precedence over Body, and ToHTTP has already put it in place.
    if (!r.BodyBytes && r.Body) {
      (*req)->Body = r.Body;
      (*req)->ContentLength = r.BodySize;
    }
    (*req)->Ctx = ctx;
    auto sent = http->Do(*req);
    if (!sent) {
      const zvk::Error err = internal::WithTLSHint(sent.error());
      return {nullptr, pass == 0 ? err : redirect_failed(err)};
    }
    result = std::make_unique<Response>(std::shared_ptr<retryhttp::HttpResponse>(std::move(*sent)));
    const int code = result->StatusCode();
    // Only 301, 302 and 307 are followed; any other status goes to the error check below.
    if (pass > 0 || disable_redirects || (code != 301 && code != 302 && code != 307)) break;
    auto loc = result->Location();
    if (!loc) return {nullptr, redirect_failed(loc.error())};
    // Credentials never travel to plain http after https: such a redirect is refused.
    if ((*req)->URL.Scheme == "https" && loc->Scheme != "https") {
      return {nullptr, zvk::Error("redirect would cause protocol downgrade")};
    }
    if (loc->Scheme != "http" && loc->Scheme != "https") {
      return {nullptr, redirect_failed(zvk::Error(
                           fmt::format("unsupported protocol scheme {}", Quote(loc->Scheme))))};
    }
    // The target's path must pass the same check as the original one.
    if (auto p = CheckPath(loc->Path); !p) return {nullptr, redirect_failed(p.error())};
    // A streamed body has been consumed by the first send and cannot go again.
    if (!r.BodyBytes && r.Body) {
      return {nullptr, redirect_failed(
                           zvk::Error("the request body was streamed and cannot be sent again"))};
    }
    // Encodes the JSON body afresh for the second pass; without an Obj or BodyBytes it does
    // nothing.
    if (auto b = r.ResetJSONBody(); !b) return {nullptr, redirect_failed(b.error())};
    (void)retryhttp::DrainAndClose(result->http(), retryhttp::kRespReadLimit);
    // The method is not touched, so a redirected POST goes out as POST again.
    r.URL = *loc;
    r.Host = loc->Host;
  }
  if (auto err = result->Error()) {
    result->CloseBody();
    return {nullptr, std::move(err)};
  }
  // The body is still open here, and the caller reads and closes it.
  return {std::move(result), std::nullopt};
}

}  // namespace zvk::cellarix::api
