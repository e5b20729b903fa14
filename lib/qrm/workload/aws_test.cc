/*
 * Checks the signed caller-identity request against a signature worked out separately by a Python
 * script, with a fake platform serving the metadata. The first test fixes the clock, compares URL,
 * headers and signature, inspects the metadata calls, and then sends the same source through a
 * provider to see the request arrive in the token exchange. The second covers a metadata service
 * that insists on a session the source did not open. Running the first needs python3 on the path.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "lib/qrm/workload/workload.h"
#include "test/fakes/qrm_platform.h"
#include "test/fakes/scoped_env.h"

namespace zvk::qrm::workload {
namespace {

// Signature Version 4 of the caller-identity request, computed independently.
constexpr const char* kPythonSigner = R"PY(
import hashlib, hmac, sys
region, key_id, secret, token, resource, amz_date = sys.argv[1:7]
date = amz_date[:8]
host = "sts." + region + ".amazonaws.com"
headers = {"host": host, "x-amz-date": amz_date, "x-amz-security-token": token,
           "x-qrm-workload-identity-provider": resource}
names = sorted(headers)
canonical = "\n".join(["POST", "/", "Action=GetCallerIdentity&Version=2011-06-15",
                       "".join(n + ":" + headers[n] + "\n" for n in names),
                       ";".join(names), hashlib.sha256(b"").hexdigest()])
scope = "/".join([date, region, "sts", "aws4_request"])
to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                     hashlib.sha256(canonical.encode()).hexdigest()])
k = ("AWS4" + secret).encode()
for part in (date, region, "sts", "aws4_request"):
    k = hmac.new(k, part.encode(), hashlib.sha256).digest()
sig = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
print("AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s"
      % (key_id, scope, ";".join(names), sig), end="")
)PY";

// The command goes through the shell, so callers must quote their arguments. Just standard output
// is collected; a command that cannot start or prints nothing gives an empty string.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(AWSCredentialSource, SignsWithMetadataCredentialsLikeAnIndependentSigner) {
  auto platform = fakes::QRMPlatform::Start();
  ASSERT_TRUE(platform);
  (*platform)->SetMetadata("eu-west-2", "agent-role", "AKIDTEST", "s3cr3t/key+x", "sess-token",
                           /*require_session=*/true);
  // Holds the overrides until the test ends. A region or a key pair set on the machine would make
  // the source skip metadata calls, and the count of four below would fail.
  std::vector<std::unique_ptr<fakes::ScopedEnv>> env;
  for (const char* v : {"AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ACCESS_KEY_ID",
                        "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) {
    env.push_back(std::make_unique<fakes::ScopedEnv>(v, std::nullopt));
  }
  AWSCredentialSource src;
  // Needed because the fake is set to demand a session token.
  src.IMDSv2 = true;
  src.MetadataAddress = (*platform)->MetadataAddress();
  // 2026-12-14T09:08:07Z
  src.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797239287)); };
  const std::string resource = "projects/p/providers/aws-1";
  auto req = src.GetCallerIdentityReq(resource);
  ASSERT_TRUE(req) << req.error().Message();

  EXPECT_EQ(req->Method, "POST");
  EXPECT_EQ(req->URL,
            "https://sts.eu-west-2.amazonaws.com?Action=GetCallerIdentity&Version=2011-06-15");
  // The fixed clock written in the compact form that the signature uses; the script gets the same
  // text, as any difference in time would change the signature.
  EXPECT_EQ(req->Headers.at("X-Amz-Date"), "20261214T090807Z");
  EXPECT_EQ(req->Headers.at("X-Amz-Security-Token"), "sess-token");
  EXPECT_EQ(req->Headers.at("X-Qrm-Workload-Identity-Provider"), resource);
  // The arguments follow the script's order: region, key id, secret, session token, resource,
  // date. The script sits inside single quotes for the shell, so it must not contain one itself.
  std::string want =
      RunCommand(std::string("python3 -c '") + kPythonSigner +
          "' eu-west-2 AKIDTEST 's3cr3t/key+x' sess-token " + resource + " 20261214T090807Z");
  // Stops here if the script printed nothing, for instance without python3, so that a missing tool
  // is not mistaken for a wrong signature.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(req->Headers.at("Authorization"), want);

  // The version-2 session step came first and its token went with every later request.
  auto md = (*platform)->Requests("/latest/");
  // Four requests: the session token, the region, the role name and the role's credentials.
  ASSERT_EQ(md.size(), 4u);
  EXPECT_EQ(md[0].Method, "PUT");
  EXPECT_EQ(md[0].Path, "/latest/api/token");
  // Starts at 1 because the first request is the one that obtains the token.
  for (size_t i = 1; i < md.size(); ++i) {
    EXPECT_EQ(md[i].Headers.find("X-aws-ec2-metadata-token")->second, "imds-session");
  }

  // The provider sends the signed request inside the exchange.
  IdentityProviderConfig cfg;
  // Must be the resource signed above, since the provider header is part of the signature.
  cfg.ProviderResourceName = resource;
  // The source brings its fixed clock along, so signing again gives the same Authorization value
  // and `want` still applies below.
  cfg.AWS = src;
  auto p = New(cfg);
  ASSERT_TRUE(p);
  // Points the provider at the fake platform and makes it accept the fake's certificate.
  struct API final : APIInfo {
    std::string addr, ca;
    std::string APIAddress() const override { return addr; }
    std::optional<oauth2::TLSConfig> APITLSConfig() const override { return oauth2::TLSConfig{ca}; }
  };
  auto api = std::make_shared<API>();
  api->addr = (*platform)->Address();
  api->ca = (*platform)->CertFile();
  (*p)->SetAPI(api);
  ASSERT_TRUE((*p)->Token());
  auto ex = (*platform)->Requests("/2019-12-10/");
  // One Token call makes a single exchange request, whose body carries the signed request as
  // nested JSON.
  ASSERT_EQ(ex.size(), 1u);
  auto body = nlohmann::json::parse(ex[0].Body);
  EXPECT_EQ(body["aws_get_caller_id_token"]["method"], "POST");
  EXPECT_EQ(body["aws_get_caller_id_token"]["headers"]["Authorization"], want);
}

TEST(AWSCredentialSource, MetadataFailure) {
  auto platform = fakes::QRMPlatform::Start();
  ASSERT_TRUE(platform);
  (*platform)->SetMetadata("r", "role", "k", "s", "t", /*require_session=*/true);
  fakes::ScopedEnv region("AWS_REGION", std::nullopt), def("AWS_DEFAULT_REGION", std::nullopt);
  // IMDSv2 is left at its default, so no session is opened although the fake requires one.
  AWSCredentialSource src;
  src.MetadataAddress = (*platform)->MetadataAddress();
  auto req = src.GetCallerIdentityReq("r");
  ASSERT_FALSE(req);
  // The region is asked for before the credentials, so its refusal is the one reported. The text
  // ends after the colon and space because the 401 answer has an empty body.
  EXPECT_EQ(req.error().Message(), "metadata region endpoint returned status 401: ");
}

}  // namespace
}  // namespace zvk::qrm::workload
