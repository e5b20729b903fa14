/*
 * Drives the registry client over HTTP against a fake registry with three listeners and checks the
 * answers, the exact error texts and the requests that arrived. The fixture starts the fake,
 * builds discovery and client on one transport, and registers discovery documents. A test then
 * registers replies by path, calls the client and compares results, so a reply must be in place
 * before the call that asks for it. Two plain tests need no fake: one for the rule on which
 * requests carry a token, one for parsing the service address. The last test passes the client to
 * a source bundle builder to check the two work together.
 */
#include "internal/registry/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/slug/sourceaddrs/sourceaddrs.h"
#include "lib/svchost/disco/disco.h"
#include "test/fakes/fake_registry.h"
#include "test/fakes/scoped_env.h"

namespace zvk::registry {
namespace {

using fakes::FakeRegistry;
using fakes::RegistryReply;
using svchost::Hostname;
using ::testing::HasSubstr;

constexpr char kDiscoPath[] = "/.well-known/zorvane.json";

// Dereferences the parse result unchecked, so pass only text that is a valid version.
semver::Version V(std::string_view s) { return *semver::ParseVersion(s); }

// The fake registry, a job's ZVXService for its service listener, and a Client over both whose
// transports trust the fake's certificate.
class RegistryTest : public ::testing::Test {
 protected:
  // The order matters: the fake must run before its URL and certificate can be used, and
  // ParseConfig must succeed before GetServiceDiscovery returns anything but null.
  void SetUp() override {
    auto reg = FakeRegistry::Start();
    ASSERT_TRUE(reg.has_value()) << reg.error().Message();
    reg_ = std::move(*reg);
    // The token is stored for the service listener's host only; the other two listeners have none,
    // which the header checks rely on.
    ASSERT_TRUE(svc_.ParseConfig(reg_->URL(FakeRegistry::kService), "job-token"));
    auto t = std::make_shared<retryhttp::Transport>();
    t->CAFile = reg_->CertFile();
    // Discovery and the registry client share the transport t, so both accept the fake's
    // certificate. It has to be set before the first lookup, which already goes to the fake.
    svc_.GetServiceDiscovery()->SetTransport(
        std::make_shared<disco::userAgentRoundTripper>(t, "zorvane-svchost/1.0"));
    auto http = retryhttp::NewClient();
    http->HttpClient = std::make_shared<retryhttp::HTTPClient>(t);
    http->Logger = std::monostate{};
    // One retry after a millisecond keeps a failing request from slowing the tests down.
    http->RetryMax = 1;
    http->RetryWaitMin = http->RetryWaitMax = std::chrono::milliseconds(1);
    client_ = std::make_shared<Client>(svc_.GetServiceDiscovery(), http);

    // Relative service paths are resolved against the host that served the document, so this
    // listener is both the package host and the registry.
    reg_->Reply(FakeRegistry::kService, kDiscoPath,
                {.body = R"({"modules.v1": "/api/registry/v1/modules/",
                             "components.v3": "/api/registry/v3/components/"})"});
    // Absolute URLs let the registry live elsewhere: modules stay on this listener, while
    // components move to the plain one. A package host and the host really asked can therefore
    // differ.
    reg_->Reply(
        FakeRegistry::kOther, kDiscoPath,
        {.body = R"({"modules.v1": ")" + reg_->URL(FakeRegistry::kOther, "/m/") +
                 R"(", "components.v3": ")" + reg_->URL(FakeRegistry::kPlain, "/c/") + R"("})"});
  }

  zvaddr::ModulePackage Module(FakeRegistry::Listener l, std::string ns = "ns") const {
    return {Hostname(reg_->Host(l)), std::move(ns), "net", "aws"};
  }
  zvaddr::ComponentPackage Component(FakeRegistry::Listener l) const {
    return {Hostname(reg_->Host(l)), "ns", "db"};
  }
  // Adds one for each recorded request where both host and target match; the target must be
  // written as sent, with its escapes and query.
  int CountTargets(const std::string& host, const std::string& target) const {
    int n = 0;
    for (const auto& r : reg_->Requests()) n += r.Host == host && r.Target == target;
    return n;
  }

  // Members are destroyed in reverse order, so the client and the discovery go away before the
  // fake they talk to.
  std::unique_ptr<FakeRegistry> reg_;
  ZVXService svc_;
  std::shared_ptr<Client> client_;
};

// Follows the successful path of each lookup across all three listeners, then goes through the
// recorded requests to see which of them carried the token.
TEST_F(RegistryTest, AnswersThroughDiscoveryAndSendsTheTokenOnlyToTheServiceHost) {
  const std::string mods = "/api/registry/v1/modules/ns/net/aws";
  reg_->Reply(FakeRegistry::kService, mods + "/versions", {.body = R"({"modules": [{"versions": [
                  {"version": "1.0.0", "deprecation": null},
                  {"version": "1.1.0", "deprecation": {"reason": "old", "link": "https://l.example"}}
              ]}]})"});
  // A relative location is resolved against the download URL: "./pkg.tar.gz" seen from
  // ".../1.1.0/download" becomes ".../1.1.0/pkg.tar.gz".
  reg_->Reply(FakeRegistry::kService, mods + "/1.1.0/download",
              {.status = 204, .headers = {{"X-Zorvane-Get", "./pkg.tar.gz"}}});
  reg_->Reply(FakeRegistry::kService, mods + "/1.1.0",
              {.body = R"({"id": "ns/net/aws/1.1.0", "version": "1.1.0", "downloads": 7,
                           "verified": true, "published_at": "2024-05-06T07:08:09.5+02:00",
                           "deprecation": {"reason": "old", "link": ""}})"});
  // The header name is in lower case here because HTTP header names are matched without regard to
  // case. The location is a full source address and must come back unchanged.
  reg_->Reply(FakeRegistry::kOther, "/m/ns/net/aws/2.0.0/download",
              {.headers = {{"x-zorvane-get", "git::https://code.example/net.git?ref=v2.0.0"}}});
  // Three pages with one version each: pages 1 and 2 name the next page, and page 3 gives null,
  // which ends the listing. The key "Pagination" is capitalised on purpose to the test's effect:
  // if it were not matched regardless of case, only page 1 would be read.
  for (int page : {1, 2, 3}) {
    const std::string next = page < 3 ? std::to_string(page + 1) : "null";
    reg_->Reply(
        FakeRegistry::kPlain,
        "/c/ns/db/versions?page%5Bnumber%5D=" + std::to_string(page) + "&page%5Bsize%5D=100",
        {.body = R"({"data": [{"type": "component-versions", "id": ")" + std::to_string(page) +
                 R"(", "attributes": {"version": "0.)" + std::to_string(page) + R"(.0"}}],
                   "meta": {"Pagination": {"current-page": )" +
                 std::to_string(page) + R"(, "next-page": )" + next + "}}}"});
  }

  Context ctx;
  auto versions = client_->ModulePackageVersions(ctx, Module(FakeRegistry::kService));
  ASSERT_TRUE(versions.has_value()) << versions.error().Message();
  ASSERT_EQ(versions->Versions.size(), 2u);
  EXPECT_EQ(versions->Versions[0].Version, V("1.0.0"));
  // A null deprecation must read as none, not as a deprecation with empty texts.
  EXPECT_EQ(versions->Versions[0].Deprecation, nullptr);
  ASSERT_NE(versions->Versions[1].Deprecation, nullptr);
  EXPECT_EQ(versions->Versions[1].Deprecation->Reason, "old");
  EXPECT_EQ(versions->Versions[1].Deprecation->Link, "https://l.example");

  auto rel = client_->ModulePackageSourceAddr(ctx, Module(FakeRegistry::kService), V("1.1.0"));
  ASSERT_TRUE(rel.has_value()) << rel.error().Message();
  EXPECT_EQ(rel->SourceAddr.String(),
            reg_->URL(FakeRegistry::kService, mods + "/1.1.0/pkg.tar.gz"));

  auto detail = client_->ModulePackageVersion(ctx, Module(FakeRegistry::kService), "1.1.0");
  ASSERT_TRUE(detail.has_value()) << detail.error().Message();
  EXPECT_EQ(detail->ID, "ns/net/aws/1.1.0");
  EXPECT_EQ(detail->Downloads, 7);
  EXPECT_TRUE(detail->Verified);
  // The offset and the fraction both count: 07:08:09.5 at +02:00 is 05:08:09.5 UTC, which is
  // 1714972089 seconds and 500 milliseconds after the epoch.
  EXPECT_EQ(detail->PublishedAt.time.time_since_epoch(),
            std::chrono::seconds(1714972089) + std::chrono::milliseconds(500));
  ASSERT_TRUE(detail->Deprecation.has_value());
  EXPECT_EQ(detail->Deprecation->Reason, "old");

  auto abs = client_->ModulePackageSourceAddr(ctx, Module(FakeRegistry::kOther), V("2.0.0"));
  ASSERT_TRUE(abs.has_value()) << abs.error().Message();
  EXPECT_EQ(abs->SourceAddr.String(), "git::https://code.example/net.git?ref=v2.0.0");

  auto comps = client_->ComponentPackageVersions(ctx, Component(FakeRegistry::kOther));
  ASSERT_TRUE(comps.has_value()) << comps.error().Message();
  ASSERT_EQ(comps->Versions.size(), 3u);
  // The third entry comes from page 3, so versions keep the order in which the pages gave them.
  EXPECT_EQ(comps->Versions[2].Version, V("0.3.0"));

  const std::string service = reg_->Host(FakeRegistry::kService);
  // The service host was used for three calls and the other host for two, yet each served its
  // document once: the discovery result is kept and reused.
  EXPECT_EQ(CountTargets(service, kDiscoPath), 1);
  EXPECT_EQ(CountTargets(reg_->Host(FakeRegistry::kOther), kDiscoPath), 1);
  int with_token = 0;
  for (const auto& r : reg_->Requests()) {
    SCOPED_TRACE(r.Scheme + "://" + r.Host + r.Target);
    auto auth = r.Headers.find("Authorization");
    // Both the scheme and the host must match; a request to another listener falls into the branch
    // that demands no Authorization header at all.
    const bool to_service = r.Scheme == "https" && r.Host == service;
    if (to_service) {
      ASSERT_NE(auth, r.Headers.end());
      EXPECT_EQ(auth->second, "Bearer job-token");
      ++with_token;
    } else {
      EXPECT_EQ(auth, r.Headers.end());
    }
  }
  // The four are the discovery document, the version list, the download and the version details.
  EXPECT_EQ(with_token, 4);
  // Four requests to the service host, two to the other listener (discovery and download) and
  // three component pages make nine. A retry or a repeated lookup would raise the number.
  EXPECT_EQ(reg_->Requests().size(), 9u);
}

// Registers one reply after another for the same paths, each taking the place of the one before,
// and checks how the client reports it.
TEST_F(RegistryTest, RegistryAnswersAndTheirErrors) {
  const std::string base = "/api/registry/v1/modules/ns/net/aws";
  const std::string host = reg_->Host(FakeRegistry::kService);
  Context ctx;
  const auto pkg = Module(FakeRegistry::kService);

  // An empty error means the call must succeed with count versions; otherwise error is the start
  // of the expected message and count is not looked at.
  struct VersionsCase {
    std::string body, error;
    size_t count;
  };
  // No module entry at all is an error, but an entry with an empty version list is a valid answer
  // with no versions. One unreadable version fails the whole answer, even though "1.0.0" beside it
  // is fine.
  for (const VersionsCase& c : std::vector<VersionsCase>{
           {R"({"modules": []})", "invalid registry response: no module packages", 0},
           {R"({"modules": [{"versions": []}]})", "", 0},
           {R"({"modules": [{"versions": [{"version": "1.0.0"}, {"version": "not-a-version"}]}]})",
            R"(invalid registry response: invalid version "not-a-version": )", 0},
           {R"({"modules": 5})", "invalid registry response: ", 0},
       }) {
    SCOPED_TRACE(c.body);
    reg_->Reply(FakeRegistry::kService, base + "/versions", {.body = c.body});
    auto got = client_->ModulePackageVersions(ctx, pkg);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Versions.size(), c.count);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the start is compared, since the message goes on with the parser's own text.
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error));
    }
  }

  // This reply names no location, so there is nothing to download from and the call must fail
  // instead of returning an empty address.
  reg_->Reply(FakeRegistry::kService, base + "/1.0.0/download", {});
  auto missing = client_->ModulePackageSourceAddr(ctx, pkg, V("1.0.0"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "failed to get download URL for " + host + "/ns/net/aws 1.0.0");

  reg_->Reply(FakeRegistry::kService, base + "/1.0.0/download", {.status = 403});
  auto forbidden = client_->ModulePackageSourceAddr(ctx, pkg, V("1.0.0"));
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_EQ(forbidden.error().Message(),
            "registry " + host + " returned unexpected status code: 403 Forbidden");

  // The location is present but cannot be parsed as a source; the error must quote it and name the
  // package.
  reg_->Reply(FakeRegistry::kService, base + "/1.0.0/download",
              {.headers = {{"X-Zorvane-Get", "not a source"}}});
  auto bad = client_->ModulePackageSourceAddr(ctx, pkg, V("1.0.0"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(),
              HasSubstr(R"(invalid source address "not a source" for )" + host + "/ns/net/aws: "));

  // A namespace holding "/" stays one escaped path segment.
  reg_->Reply(FakeRegistry::kService, "/api/registry/v1/modules/a%2Fb/net/aws/versions",
              {.body = R"({"modules": [{"versions": [{"version": "3.0.0"}]}]})"});
  auto slash = client_->ModulePackageVersions(ctx, Module(FakeRegistry::kService, "a/b"));
  ASSERT_TRUE(slash.has_value()) << slash.error().Message();

  // A component registry that answers 404 with an empty document has no versions.
  reg_->Reply(FakeRegistry::kService,
              "/api/registry/v3/components/ns/db/versions?page%5Bnumber%5D=1&page%5Bsize%5D=100",
              {.status = 404, .body = "{}"});
  auto none = client_->ComponentPackageVersions(ctx, Component(FakeRegistry::kService));
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->Versions.empty());

  // A host without a discovery document provides no registry.
  const zvaddr::ModulePackage nodoc{Hostname(reg_->Host(FakeRegistry::kPlain)), "ns", "n", "s"};
  // SetUp registers no document for the plain listener, so the lookup itself has to fail, before
  // any module path is asked for.
  auto disc = client_->ModulePackageVersions(ctx, nodoc);
  ASSERT_FALSE(disc.has_value());
  EXPECT_THAT(disc.error().Message(),
              HasSubstr("service discovery failed for " + reg_->Host(FakeRegistry::kPlain) + ": "));
}

TEST_F(RegistryTest, HostWithoutDiscoveryDocumentProvidesNoModules) {
  // The other listener stands in for a registry host whose document is missing.
  reg_->Reply(FakeRegistry::kOther, kDiscoPath, {.status = 404});
  // A 404 for the document, which replaces the one from SetUp, counts as a host that offers no
  // services, so the message speaks of a missing service and not of a failed request.
  auto got = client_->ModulePackageVersions(Context(), Module(FakeRegistry::kOther));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "service discovery failed for " +
                                       reg_->Host(FakeRegistry::kOther) +
                                       ": host does not provide a modules service");
  // The typed error must stay reachable under the added prefix, so callers can tell this case
  // apart without reading the text.
  EXPECT_NE(got.error().As<disco::ErrServiceNotProvided>(), nullptr);
}

TEST_F(RegistryTest, MisbehavingRegistriesEndWithErrors) {
  Context ctx;
  const std::string host = reg_->Host(FakeRegistry::kService);
  // One byte over the limit of 16 << 20 = 16777216. The error must be about the size, not about
  // the blanks being invalid JSON.
  reg_->Reply(FakeRegistry::kService, "/api/registry/v1/modules/ns/net/aws/versions",
              {.body = std::string(kMaxRegistryBodyBytes + 1, ' ')});
  auto big = client_->ModulePackageVersions(ctx, Module(FakeRegistry::kService));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(),
            "registry " + host + " response is too large (more than 16777216 bytes)");

  // A pager that names the page it is on as the next one.
  std::atomic<int> pages{0};
  reg_->SetScript([&](const fakes::RegistryRequest& r) -> std::optional<RegistryReply> {
    // Returning nullopt declines a request, so the script answers the component listing alone.
    if (r.Path != "/api/registry/v3/components/ns/db/versions") return std::nullopt;
    ++pages;
    return RegistryReply{.body = R"({"data": [], "meta": {"pagination": {"next-page": 1}}})"};
  });
  auto stuck = client_->ComponentPackageVersions(ctx, Component(FakeRegistry::kService));
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().Message(),
            "registry " + host + " named page 1 as the next page after page 1");
  // The loop is noticed from the first answer, without asking for page 1 a second time.
  EXPECT_EQ(pages.load(), 1);

  // A pager that never ends.
  pages = 0;
  reg_->SetScript([&](const fakes::RegistryRequest& r) -> std::optional<RegistryReply> {
    if (r.Path != "/api/registry/v3/components/ns/db/versions") return std::nullopt;
    // Each answer names the page after it, so the check for a repeated page does not trigger and
    // only the page limit can stop the listing.
    const int n = ++pages;
    return RegistryReply{.body = R"({"data": [], "meta": {"pagination": {"next-page": )" +
                                 std::to_string(n + 1) + "}}}"};
  });
  auto endless = client_->ComponentPackageVersions(ctx, Component(FakeRegistry::kService));
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().Message(),
            "registry " + host + " returned more than 1000 pages of component versions");
  // Exactly kMaxComponentVersionPages requests are made: the answer to the thousandth names page
  // 1001, which is refused without being fetched.
  EXPECT_EQ(pages.load(), 1000);
}

// Calls addHeadersToRequest directly, with no request sent, which is why the client can be built
// with a null HTTP client.
TEST(AddHeadersToRequest, TokenOnlyOverHttpsOrLoopbackToItsHost) {
  auth::StaticCredentials creds;
  creds[Hostname("reg.example")] = std::map<std::string, std::any>{{"token", std::string("t")}};
  creds[Hostname("127.0.0.1:9")] = std::map<std::string, std::any>{{"token", std::string("t")}};
  Client c(std::make_shared<disco::Disco>(auth::StaticCredentialsSource(creds)), nullptr);
  struct Case {
    const char* req;
    const char* auth;
    bool token;
  };
  // In order: https to the token's host; plain http to a host that is not loopback; plain http to
  // loopback, where the port is part of the stored host; a request to a different host than the
  // token's; and a host with no stored token. Only the first and third may carry it.
  for (const Case& k : {Case{"https://reg.example/m/ns/x", "https://reg.example/m/ns", true},
                        Case{"http://reg.example/m/ns/x", "http://reg.example/m/ns", false},
                        Case{"http://127.0.0.1:9/m/ns/x", "http://127.0.0.1:9/m/ns", true},
                        Case{"https://other.example/x", "https://reg.example/m/ns", false},
                        Case{"https://nobody.example/x", "https://nobody.example/m", false}}) {
    SCOPED_TRACE(k.req);
    retryhttp::HttpRequest req;
    req.URL = *url::Parse(k.req);
    c.addHeadersToRequest(req, *url::Parse(k.auth));
    EXPECT_EQ(req.Header.Get("Authorization"), k.token ? "Bearer t" : "");
  }
}

TEST(ZVXService, KeepsTheAddressAndTheDiscovery) {
  ZVXService s;
  EXPECT_EQ(s.GetServiceDiscovery(), nullptr);
  // The unclosed IPv6 bracket makes the address invalid. The same object is then configured
  // successfully, so a failed attempt does not spoil a later one.
  EXPECT_FALSE(s.ParseConfig("http://[::1", "t").has_value());
  ASSERT_TRUE(s.ParseConfig("https://zv.example:8443", "tok"));
  EXPECT_EQ(s.GetZVXAddress()->String(), "https://zv.example:8443");
  // The credentials are looked up by host and port together, "zv.example:8443".
  EXPECT_EQ((*s.GetServiceDiscovery()->CredentialsForHost(Hostname("zv.example:8443")))->Token(),
            "tok");
}

// Writes a small module tree for every package URL it is asked for.
class TreeFetcher : public sourcebundle::PackageFetcher {
 public:
  Result<sourcebundle::FetchSourcePackageResponse> FetchSourcePackage(
      const Context&, std::string_view type, url::URL u, const std::string& target) override {
    fetched.push_back(std::string(type) + " " + u.String());
    std::ofstream(target + "/main.zv") << "# " << u.String() << "\n";
    return sourcebundle::FetchSourcePackageResponse{};
  }
  std::vector<std::string> fetched;
};

// Reports no dependencies and no diagnostics, so the builder fetches just the packages the test
// adds. All instances compare equal, as they hold no state.
class NoDeps : public sourcebundle::ComparableFinder<NoDeps> {
 public:
  sourcebundle::Diagnostics FindDependencies(const sourcebundle::FS&, std::string_view,
                                             sourcebundle::Dependencies&) const override {
    return {};
  }
  bool operator==(const NoDeps&) const { return true; }
};

// Lets the builder ask the client for versions and download locations, while TreeFetcher takes the
// place of real downloads.
TEST_F(RegistryTest, SourceBundleBuilderUsesTheClient) {
  reg_->Reply(
      FakeRegistry::kService, "/api/registry/v1/modules/ns/net/aws/versions",
      {.body = R"({"modules": [{"versions": [{"version": "1.0.0"}, {"version": "1.2.0"}]}]})"});
  reg_->Reply(
      FakeRegistry::kService, "/api/registry/v1/modules/ns/net/aws/1.2.0/download",
      {.status = 204, .headers = {{"X-Zorvane-Get", "https://code.example/net-1.2.0.tar.gz"}}});
  reg_->Reply(FakeRegistry::kService,
              "/api/registry/v3/components/ns/db/versions?page%5Bnumber%5D=1&page%5Bsize%5D=100",
              {.body = R"({"data": [{"type": "component-versions", "id": "1",
                                     "attributes": {"version": "0.4.0"}}]})"});
  // A location starting with "/" replaces the whole path of the download URL and keeps its scheme
  // and host.
  reg_->Reply(FakeRegistry::kService, "/api/registry/v3/components/ns/db/0.4.0/download",
              {.headers = {{"X-Zorvane-Get", "/archives/db-0.4.0.tar.gz"}}});

  fakes::TempDir dir;
  auto fetcher = std::make_shared<TreeFetcher>();
  std::filesystem::create_directory(dir.path() + "/bundle");
  auto b = sourcebundle::NewBuilder(dir.path() + "/bundle", fetcher, client_);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  Context ctx;
  auto mod = sourceaddrs::ParseRegistrySource(reg_->Host(FakeRegistry::kService) + "/ns/net/aws");
  ASSERT_TRUE(mod.has_value()) << mod.error().Message();
  auto finder = std::make_shared<NoDeps>();
  // Both 1.0.0 and 1.2.0 satisfy the constraint and the newer one must be chosen; it is the only
  // one with a download reply.
  auto diags = (*b)->AddRegistrySource(ctx, *mod, *semver::ParseConstraints(">= 1.0.0"), finder);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_FALSE(diags.HasErrors()) << diags.front()->Description().Summary << ": "
                                  << diags.front()->Description().Detail;
  auto comp = sourceaddrs::ParseComponentSource(reg_->Host(FakeRegistry::kService) + "/ns/db");
  ASSERT_TRUE(comp.has_value()) << comp.error().Message();
  diags = (*b)->AddComponentSource(ctx, *comp, *semver::ParseConstraints(">= 0.1.0"), finder);
  EXPECT_FALSE(diags.HasErrors()) << diags.front()->Description().Summary << ": "
                                  << diags.front()->Description().Detail;
  auto bundle = (*b)->Close();
  ASSERT_TRUE(bundle.has_value()) << bundle.error().Message();

  // One fetch per package, in the order they were added, with the component's location already
  // turned into a full URL.
  EXPECT_EQ(fetcher->fetched,
            (std::vector<std::string>{
                "https https://code.example/net-1.2.0.tar.gz",
                "https " + reg_->URL(FakeRegistry::kService, "/archives/db-0.4.0.tar.gz")}));
  // The finished bundle must map the registry source and its chosen version to the directory that
  // the fetcher filled.
  auto path = bundle->LocalPathForRegistrySource(*mod, V("1.2.0"));
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_TRUE(std::filesystem::exists(*path + "/main.zv"));
}

}  // namespace
}  // namespace zvk::registry
