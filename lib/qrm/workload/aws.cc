/*
 * Produces a signed STS GetCallerIdentity request and returns its method, URL and headers without
 * sending it. The region and the keys come from the environment where set, and otherwise from the
 * instance metadata service, each independently of the other. The metadata calls run in a fixed
 * order, since a session token must exist before the later calls can carry it and the role name is
 * part of the credentials path. The first failure ends the work with an error naming the step.
 */
#include <strings.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "lib/awssig/sign.h"
#include "lib/json/bounded.h"
#include "lib/qrm/workload/workload.h"
#include "lib/retryhttp/client.h"

namespace zvk::qrm::workload {

namespace {

// One metadata request with the shared deadline; the body up to kMaxRead.
struct MetadataAnswer {
  // Passed on as received: an HTTP error status is still a successful call here, and judging it is
  // left to the caller.
  int status = 0;
  std::string body;
};

// A request that cannot be built or sent is reported under `send_error`, and a body that cannot be
// read under `read_error`.
Result<MetadataAnswer> MetadataCall(retryhttp::HTTPClient& client, const Context& ctx,
                                    const std::string& method, const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view send_error, std::string_view read_error) {
  auto req = retryhttp::NewHttpRequest(ctx, method, url);
  if (!req) return Fail(Errorf("{}: {}", send_error, req.error()));
  for (const auto& [k, v] : headers) (*req)->Header.Set(k, v);
  auto resp = client.Do(*req);
  if (!resp) return Fail(Errorf("{}: {}", send_error, resp.error()));
  // The result is tested only after the body is closed, so a failed read releases it too.
  auto body = oauth2::ReadLimited(*(*resp)->Body, kMaxRead);
  (void)(*resp)->Body->Close();
  if (!body) return Fail(Errorf("{}: {}", read_error, body.error()));
  return MetadataAnswer{(*resp)->StatusCode, std::move(*body)};
}

// The value of the first member whose name matches `key` without regard to letter case.
std::optional<std::string> MemberNoCase(const nlohmann::json& j, const char* key) {
  for (const auto& [k, v] : j.items()) {
    // A matching name whose value is not a string is passed over and the search goes on.
    if (::strcasecmp(k.c_str(), key) == 0 && v.is_string()) return v.get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// Environment values take precedence, and metadata fills in only what they leave open. With a
// region and a key pair both set, no network call is made at all.
Result<CallerIdentityRequest> AWSCredentialSource::GetCallerIdentityReq(
    const std::string& resource_name) const {
  std::string region;
  // AWS_DEFAULT_REGION is consulted only when AWS_REGION is unset. If AWS_REGION is set but empty,
  // the region stays empty and is asked from metadata.
  if (const char* r = std::getenv("AWS_REGION")) {
    region = r;
  } else if (const char* d = std::getenv("AWS_DEFAULT_REGION")) {
    region = d;
  }
  awssig::Credentials creds;
  const char* key_id = std::getenv("AWS_ACCESS_KEY_ID");
  const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  // The id and the secret count only as a pair; with one of them missing, both come from metadata.
  bool have_key = key_id && secret;
  if (have_key) {
    creds.AccessKeyID = key_id;
    creds.SecretAccessKey = secret;
    // Read only along with the environment's key pair, so a session token from here never joins
    // keys from metadata.
    if (const char* t = std::getenv("AWS_SESSION_TOKEN")) creds.SessionToken = t;
  }

  retryhttp::HTTPClient client(retryhttp::DefaultPooledTransport());
  // One deadline covers up to four calls: session token, region, role name and credentials. If the
  // first takes 2 seconds, 1 is left for the rest.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(3));
  // Runs the cancel function on every way out of the method, the early error returns included.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } release{cancel};
  const std::string base = "http://" + MetadataAddress;
  // Stays empty without IMDSv2, so the calls below can pass it in either mode and then send no
  // extra header.
  std::vector<std::pair<std::string, std::string>> session;

  // The session step is skipped when the environment already supplied everything and nothing will
  // be asked.
  if (IMDSv2 && (region.empty() || !have_key)) {
    auto a = MetadataCall(client, ctx, "PUT", base + "/latest/api/token",
                          {{"X-aws-ec2-metadata-token-ttl-seconds", "300"}},
                          "failed retrieving AWS session token from metadata endpoint",
                          "failed reading AWS session token response from metadata endpoint");
    if (!a) return std::unexpected(a.error());
    if (a->status != 200) {
      return Fail(fmt::format("AWS session token endpoint returned status code {}: {}", a->status,
                              a->body));
    }
    session.emplace_back("X-aws-ec2-metadata-token", a->body);
  }
  if (region.empty()) {
    auto a = MetadataCall(client, ctx, "GET", base + "/latest/meta-data/placement/region", session,
                          "failed retrieving AWS region from metadata endpoint",
                          "failed reading AWS region response from metadata endpoint");
    if (!a) return std::unexpected(a.error());
    if (a->status != 200) {
      return Fail(
          fmt::format("metadata region endpoint returned status {}: {}", a->status, a->body));
    }
    // Taken as it came: the same text goes into the STS host name and the signature, which must
    // agree.
    region = a->body;
  }
  if (!have_key) {
    const std::string creds_path = base + "/latest/meta-data/iam/security-credentials";
    auto role = MetadataCall(client, ctx, "GET", creds_path, session,
                             "failed retrieving role name from metadata endpoint",
                             "failed retrieving role name from metadata endpoint");
    if (!role) return std::unexpected(role.error());
    // The role answer is the last path segment, so "agent-role" leads to
    // ".../security-credentials/agent-role".
    auto a = MetadataCall(client, ctx, "GET", creds_path + "/" + role->body, session,
                          "failed retrieving security credentials from metadata endpoint",
                          "failed reading AWS security credential response from metadata endpoint");
    if (!a) return std::unexpected(a.error());
    if (a->status != 200) {
      return Fail(fmt::format("metadata security credential endpoint returned status {}: {}",
                              a->status, a->body));
    }
    nlohmann::json j;
    if (!zvk::json::ParseBounded(a->body, j) || !j.is_object()) {
      return Fail("failed to unmarshall security credential response: invalid JSON object");
    }
    // The service spells this member "AccessKeyId", which an exact lookup of "AccessKeyID" would
    // miss. A member that is absent becomes an empty string.
    creds.AccessKeyID = MemberNoCase(j, "AccessKeyID").value_or("");
    creds.SecretAccessKey = MemberNoCase(j, "SecretAccessKey").value_or("");
    creds.SessionToken = MemberNoCase(j, "Token").value_or("");
  }

  // The regional STS endpoint, as AWS documents it.
  std::string sts =
      "https://sts." + region + ".amazonaws.com?Action=GetCallerIdentity&Version=2011-06-15";
  // Uses the background context because the request is only signed here, so the metadata deadline
  // has no bearing on it.
  auto req = retryhttp::NewHttpRequest(Background(), "POST", sts);
  if (!req) return Fail(Errorf("failed to sign GetCallerIdentity request: {}", req.error()));
  (*req)->Header.Set("x-qrm-workload-identity-provider", resource_name);
  // A caller can supply `Now` to fix the time, which makes the signature repeatable.
  auto now = Now ? Now() : std::chrono::system_clock::now();
  // Signing comes after the provider header is set, so the signature covers it. Changing a signed
  // header or the URL afterwards would invalidate the signature.
  if (auto s = awssig::SignRequest(**req, "", creds, region, "sts", now); !s) {
    return Fail(Errorf("failed to sign GetCallerIdentity request: {}", s.error()));
  }
  CallerIdentityRequest out;
  out.Method = "POST";
  out.URL = (*req)->URL.String();
  // Copied after signing so that the headers added by the signer are included. A name with several
  // values keeps just the first.
  for (const auto& [name, values] : (*req)->Header.Fields()) {
    if (!values.empty()) out.Headers[name] = values.front();
  }
  return out;
}

}  // namespace zvk::qrm::workload
