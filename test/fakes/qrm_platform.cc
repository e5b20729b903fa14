/*
 * Runs three loopback listeners inside the test process: two over TLS that share one request
 * handler, and a plain one for instance metadata. Each handler takes the one mutex, records the
 * request and then picks an answer by method and path. Access tokens handed out by the exchange
 * and token routes are remembered, and the open-secret route accepts only those, so a test has to
 * obtain a token before it can read a secret. Setters change the answers under the same mutex and
 * can be called while the listeners run.
 */
#include "test/fakes/qrm_platform.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "test/fakes/http_server.h"
#include "test/fakes/test_cert.h"

namespace zvk::fakes {

namespace {

// EVP_EncodeBlock writes four characters for every three input bytes, rounded up, plus a
// terminating NUL, and returns the length without the NUL. For the 19 bytes of
// "sp-client:sp-secret" the buffer is 4 * 7 + 1 = 29 bytes and the result is cut to 28.
std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void Json(httplib::Response& res, int status, const nlohmann::json& j) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

}  // namespace

// Handle and Metadata take mu once per request; Record, Issue, Open and Token run with it already
// held. The mutex is not recursive, so none of these helpers may lock it again.
struct QRMPlatform::Impl {
  std::string cert_dir;
  TestCert cert;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<HttpServer> metadata;
  std::unique_ptr<HttpServer> other;

  mutable std::mutex mu;
  std::vector<QRMRequest> requests;
  // Once set, it answers every later exchange; nothing clears it.
  std::optional<std::pair<int, std::string>> exchange_answer;
  int expires_in = 3600;
  std::string client_id = "sp-client", client_secret = "sp-secret";
  std::optional<std::string> callback_state;
  std::map<std::string, std::string> codes;  // code -> redirect URL it was issued for
  std::vector<std::string> access, refresh;
  // Shared by authorization codes, issued tokens and seeded refresh tokens, so no number is used
  // twice. A login on a new platform gets code-1, then at-2 and rt-2.
  int counter = 0;
  std::string md_region = "us-east-1", md_role = "role", md_key = "AKIDMETA",
              md_secret = "metasecret", md_token = "metatoken", md_session = "imds-session";
  bool md_require_session = false;
  std::map<std::string, std::string> secrets;  // resource name -> open answer body
  struct Answer {
    int status;
    std::string body, content_type;
  };
  std::optional<Answer> open_answer;
  std::optional<std::string> open_redirect;

  // Called before routing, so requests that end in 401 or 404 are recorded too. The initializer
  // follows the field order of QRMRequest; reordering that struct would misplace values here.
  void Record(const httplib::Request& req) {
    QRMRequest r{req.method, req.path, req.target, {}, req.local_port, {}, req.body};
    auto q = req.target.find('?');
    if (q != std::string::npos) r.Query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.Headers.emplace(k, v);
    requests.push_back(std::move(r));
  }

  // A fresh token answer; with `with_refresh` a refresh token as well.
  nlohmann::json Issue(bool with_refresh) {
    ++counter;
    std::string at = fmt::format("at-{}", counter);
    // Open checks a bearer token by looking it up in this list. The lifetime is only reported to
    // the client: a token stays accepted after expires_in has passed.
    access.push_back(at);
    nlohmann::json j{{"access_token", at}, {"token_type", "Bearer"}, {"expires_in", expires_in}};
    if (with_refresh) {
      std::string rt = fmt::format("rt-{}", counter);
      refresh.push_back(rt);
      j["refresh_token"] = rt;
    }
    return j;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    Record(req);
    if (req.method == "POST" && req.path.starts_with("/2019-12-10/") &&
        req.path.ends_with("/exchange-token")) {
      // A fixed answer skips Issue, so no access token is added and the counter does not move.
      if (exchange_answer) {
        res.status = exchange_answer->first;
        res.set_content(exchange_answer->second, "text/plain");
        return;
      }
      auto j = Issue(false);
      // The exchange answer carries just access_token and expires_in, unlike the token endpoint's.
      j.erase("token_type");
      return Json(res, 200, j);
    }
    if (req.method == "POST" && req.path == "/oauth2/token") return Token(req, res);
    if (req.method == "GET" && req.path.starts_with("/2023-11-28/") &&
        req.path.ends_with(":open")) {
      return Open(req, res);
    }
    if (req.method == "GET" && req.path == "/oauth2/auth") {
      std::string code = fmt::format("code-{}", ++counter);
      std::string redirect = req.get_param_value("redirect_uri");
      // Token later compares this with the redirect_uri sent along with the code, so both must
      // match exactly.
      codes[code] = redirect;
      std::string state = callback_state ? *callback_state : req.get_param_value("state");
      res.status = 302;
      // The query is appended with "?", so the redirect URL must not have one of its own. The
      // state was decoded when the parameter was read and has to be escaped again here.
      res.set_header("Location", redirect + "?code=" + code +
                                     "&state=" + httplib::detail::encode_query_param(state));
      return;
    }
    res.status = 404;
  }

  void Open(const httplib::Request& req, httplib::Response& res) {
    // Comes before the token check and applies to the first listener only. A client that follows
    // the redirect to the second listener reaches this same function but goes on to the checks
    // below instead of being redirected again.
    if (open_redirect && req.local_port == server->port()) {
      res.status = 307;
      res.set_header("Location", *open_redirect);
      return;
    }
    const std::string auth = req.get_header_value("Authorization");
    // The prefix test must come first: substr(7), which skips "Bearer ", throws when the header is
    // shorter than that.
    if (!auth.starts_with("Bearer ") ||
        std::find(access.begin(), access.end(), auth.substr(7)) == access.end()) {
      return Json(res, 401, {{"code", 16}, {"message", "unauthenticated"}});
    }
    // Sits after the token check, so even a fixed answer needs an issued bearer token.
    if (open_answer) {
      res.status = open_answer->status;
      res.body = open_answer->body;
      res.set_header("Content-Type", open_answer->content_type);
      return;
    }
    // The escaped name between the version and ":open".
    std::string_view target(req.target);
    // Works on the target as sent and decodes only the name: "/2023-11-28/a%2Fb:open?x=1" is cut
    // to "a%2Fb" and looked up as "a/b". The false argument keeps a "+" as it is.
    target = target.substr(0, target.find('?'));
    target.remove_prefix(std::string_view("/2023-11-28/").size());
    target.remove_suffix(std::string_view(":open").size());
    auto it = secrets.find(httplib::detail::decode_url(std::string(target), false));
    if (it == secrets.end()) {
      return Json(
          res, 404,
          {{"code", 5}, {"message", "secret not found"}, {"details", nlohmann::json::array()}});
    }
    res.status = 200;
    res.set_content(it->second, "application/json");
  }

  void Token(const httplib::Request& req, httplib::Response& res) {
    std::string grant = req.get_param_value("grant_type");
    if (grant == "client_credentials") {
      // Builds the whole expected header and compares strings, so the client must join id and
      // secret with a colon exactly as they are, without escaping them first.
      if (req.get_header_value("Authorization") !=
          "Basic " + Base64(client_id + ":" + client_secret)) {
        return Json(res, 401, {{"error", "invalid_client"}});
      }
      return Json(res, 200, Issue(false));
    }
    if (grant == "authorization_code") {
      auto it = codes.find(req.get_param_value("code"));
      if (it == codes.end() || it->second != req.get_param_value("redirect_uri")) {
        return Json(res, 400, {{"error", "invalid_grant"}});
      }
      // A code works once; a second try gets invalid_grant. A wrong redirect_uri returns earlier
      // and leaves the code usable.
      codes.erase(it);
      return Json(res, 200, Issue(true));
    }
    if (grant == "refresh_token") {
      std::string rt = req.get_param_value("refresh_token");
      if (std::find(refresh.begin(), refresh.end(), rt) == refresh.end()) {
        return Json(res, 400, {{"error", "invalid_grant"}});
      }
      // The presented refresh token stays in the list, so it remains valid next to the new one.
      return Json(res, 200, Issue(true));
    }
    return Json(res, 400, {{"error", "unsupported_grant_type"}});
  }

  void Metadata(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    Record(req);
    // Answered before the session check below, because a client asking for its session token
    // cannot present one yet.
    if (req.method == "PUT" && req.path == "/latest/api/token") {
      if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
        res.status = 400;
        return;
      }
      res.set_content(md_session, "text/plain");
      return;
    }
    // Without md_require_session the header is not looked at, so clients with no session or a
    // wrong one are served.
    if (md_require_session && req.get_header_value("X-aws-ec2-metadata-token") != md_session) {
      res.status = 401;
      return;
    }
    const std::string creds = "/latest/meta-data/iam/security-credentials";
    if (req.path == "/latest/meta-data/placement/region") {
      res.set_content(md_region, "text/plain");
    } else if (req.path == creds) {
      // The client reads the role name here and appends it to the same path to get the
      // credentials; any other name gets 404.
      res.set_content(md_role, "text/plain");
    } else if (req.path == creds + "/" + md_role) {
      Json(res, 200,
           {{"Code", "Success"},
            {"AccessKeyId", md_key},
            {"SecretAccessKey", md_secret},
            {"Token", md_token}});
    } else {
      res.status = 404;
    }
  }
};

Result<std::unique_ptr<QRMPlatform>> QRMPlatform::Start() {
  auto impl = std::make_unique<Impl>();
  auto cert = MakeTempTestCert("zvk-qrm");
  if (!cert) return Fail(cert.error());
  impl->cert = *cert;
  impl->cert_dir = cert->Dir;
  // The handlers keep this raw pointer. Impl lives on the heap, so its address stays the same when
  // the unique_ptr is moved into the QRMPlatform.
  Impl* raw = impl.get();
  impl->server = std::make_unique<HttpServer>(
      [raw](const httplib::Request& req, httplib::Response& res) { raw->Handle(req, res); },
      impl->cert.CertFile, impl->cert.KeyFile);
  impl->other = std::make_unique<HttpServer>(
      [raw](const httplib::Request& req, httplib::Response& res) { raw->Handle(req, res); },
      impl->cert.CertFile, impl->cert.KeyFile);
  impl->metadata = std::make_unique<HttpServer>(
      [raw](const httplib::Request& req, httplib::Response& res) { raw->Metadata(req, res); });
  return std::unique_ptr<QRMPlatform>(new QRMPlatform(std::move(impl)));
}

QRMPlatform::QRMPlatform(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The listeners must go first because their handlers use the rest of Impl. Default destruction
// runs in reverse order of declaration and would destroy the mutex and the lists before them. The
// error_code overload reports a failed removal in ec, which is ignored, instead of throwing.
QRMPlatform::~QRMPlatform() {
  impl_->server.reset();
  impl_->other.reset();
  impl_->metadata.reset();
  std::error_code ec;
  std::filesystem::remove_all(impl_->cert_dir, ec);
}

std::string QRMPlatform::CertFile() const { return impl_->cert.CertFile; }
std::string QRMPlatform::Address() const {
  return fmt::format("127.0.0.1:{}", impl_->server->port());
}
std::string QRMPlatform::URL() const { return "https://" + Address(); }
std::string QRMPlatform::OtherAddress() const {
  return fmt::format("127.0.0.1:{}", impl_->other->port());
}
std::string QRMPlatform::MetadataAddress() const {
  return fmt::format("127.0.0.1:{}", impl_->metadata->port());
}

// Returns copies made under the lock, so requests arriving later do not change the result. The
// prefix is compared with the decoded path, without the query.
std::vector<QRMRequest> QRMPlatform::Requests(const std::string& prefix) const {
  std::lock_guard lock(impl_->mu);
  std::vector<QRMRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.Path.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

void QRMPlatform::SetExchangeAnswer(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->exchange_answer.emplace(status, std::move(body));
}
// Affects tokens issued from now on.
void QRMPlatform::SetExpiresIn(int seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->expires_in = seconds;
}
void QRMPlatform::SetClient(std::string id, std::string secret) {
  std::lock_guard lock(impl_->mu);
  impl_->client_id = std::move(id);
  impl_->client_secret = std::move(secret);
}
// nullopt goes back to echoing the client's state, while an empty string is sent back as an empty
// state.
void QRMPlatform::SetCallbackState(std::optional<std::string> state) {
  std::lock_guard lock(impl_->mu);
  impl_->callback_state = std::move(state);
}
void QRMPlatform::SetMetadata(std::string region, std::string role, std::string key_id,
                              std::string secret, std::string token, bool require_session) {
  std::lock_guard lock(impl_->mu);
  impl_->md_region = std::move(region);
  impl_->md_role = std::move(role);
  impl_->md_key = std::move(key_id);
  impl_->md_secret = std::move(secret);
  impl_->md_token = std::move(token);
  impl_->md_require_session = require_session;
}
// The name is given unescaped, since Open decodes it before the lookup. Setting the same name
// again replaces the body.
void QRMPlatform::SetAppSecret(std::string resource_name, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->secrets[std::move(resource_name)] = std::move(body);
}
void QRMPlatform::SetOpenAnswer(int status, std::string body, std::string content_type) {
  std::lock_guard lock(impl_->mu);
  impl_->open_answer = Impl::Answer{status, std::move(body), std::move(content_type)};
}
void QRMPlatform::SetOpenRedirect(std::string location) {
  std::lock_guard lock(impl_->mu);
  impl_->open_redirect = std::move(location);
}
// The "rt-seed-" prefix tells these apart from tokens made by Issue. They join the same list, so
// IssuedRefreshTokens returns them as well.
std::string QRMPlatform::IssueRefreshToken() {
  std::lock_guard lock(impl_->mu);
  std::string rt = fmt::format("rt-seed-{}", ++impl_->counter);
  impl_->refresh.push_back(rt);
  return rt;
}

std::vector<std::string> QRMPlatform::IssuedAccessTokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->access;
}
std::vector<std::string> QRMPlatform::IssuedRefreshTokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refresh;
}

}  // namespace zvk::fakes
