#include "core/components/zorvane/registry_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "buildsettings/buildsettings.h"
#include "core/components/zorvane/cli_test_util.h"
#include "core/components/zorvane/operation.h"
#include "core/components/zorvane/transfer_test_util.h"
#include "internal/registry/client.h"
#include "lib/svchost/disco/disco.h"
#include "test/fakes/fake_registry.h"
#include "test/fakes/fake_service.h"

namespace zvk::zorvane {
namespace {

using fakes::FakeRegistry;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Entry;
using testutil::WithVersion;

// Each path serves twice, in the URL given to the step and as the key for queued answers and
// recorded requests, so both sides must use the same constant.
constexpr char kRevokedPath[] = "/api/v2/runs/run-1/revoked-modules";
constexpr char kModulesPath[] = "/api/v2/runs/run-1/modules";
constexpr char kApprovalPath[] = "/api/v2/runs/run-1/registry-artifact-approval";

// A failed start is recorded with EXPECT, since the ASSERT macros return without a value and
// cannot be used in a function that returns one.
std::unique_ptr<fakes::FakeService> StartService() {
  auto s = fakes::FakeService::Start();
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// ---- module end-of-life ----

// The service's private registry (a TLS listener of the fake registry, reached through service
// discovery), the service's revoked-modules endpoint and a stand-in CLI that lists the modules.
struct EOLFixture {
  // Declared first and so destroyed last: the log outlives the fakes and clients below it.
  telemetry::MemoryScope scope{false};
  std::unique_ptr<FakeRegistry> reg;
  std::unique_ptr<fakes::FakeService> svc = StartService();
  // Shared by the registry client, through its service discovery, and by the step, so both work
  // from the same configured host.
  std::shared_ptr<registry::ZVXService> zvx = std::make_shared<registry::ZVXService>();
  std::shared_ptr<registry::Client> client;
  testutil::StandInCLI cli;
  std::shared_ptr<retryhttp::StringWriter> out = std::make_shared<retryhttp::StringWriter>();
  std::string host;  // the service's host and port

  EOLFixture() {
    auto r = FakeRegistry::Start();
    EXPECT_TRUE(r);
    reg = std::move(*r);
    host = reg->Host(FakeRegistry::kService);
    // Makes the fake registry's host the service's own. Modules from that host count as private
    // ones, while those of another host, such as the public registry, are not looked up.
    EXPECT_TRUE(zvx->ParseConfig(reg->URL(FakeRegistry::kService), "run-token"));
    // The fake registry listens with its own certificate, so discovery and module lookups both
    // need a transport that accepts it. This one transport is given to each of them.
    auto t = std::make_shared<retryhttp::Transport>();
    t->CAFile = reg->CertFile();
    zvx->GetServiceDiscovery()->SetTransport(
        std::make_shared<disco::userAgentRoundTripper>(t, "zorvane-svchost/1.0"));
    auto http = testutil::FastClient(1);
    // Replaces the inner HTTP client so that module lookups use the transport with the fake's
    // certificate too; setting it on discovery alone would not reach them.
    http->HttpClient = std::make_shared<retryhttp::HTTPClient>(t);
    client = std::make_shared<registry::Client>(zvx->GetServiceDiscovery(), http);
    // The discovery document maps module lookups to a base path, and Version() registers its
    // answers below that same path. Change the two together.
    reg->Reply(FakeRegistry::kService, "/.well-known/zorvane.json",
               {.body = R"({"modules.v1": "/api/registry/v1/modules/"})"});
  }

  // The registry's answer for one module version, deprecated when `reason` or `link` is set.
  void Version(const std::string& pkg, const std::string& v, const std::string& reason = "",
               const std::string& link = "") {
    // JSON null stands for a version that is not deprecated.
    std::string dep = "null";
    // Either text is enough, so a deprecation with a link and an empty reason can be arranged.
    // Both are pasted in unescaped, so pass only text that needs no JSON escaping.
    if (!reason.empty() || !link.empty()) {
      dep = R"({"reason": ")" + reason + R"(", "link": ")" + link + R"("})";
    }
    // For example, "acme/net/aws" and "1.0.0" answer at
    // /api/registry/v1/modules/acme/net/aws/1.0.0.
    reg->Reply(FakeRegistry::kService, "/api/registry/v1/modules/" + pkg + "/" + v,
               {.body = R"({"id": ")" + pkg + "/" + v + R"(", "version": ")" + v +
                        R"(", "deprecation": )" + dep + "}"});
  }

  // The CLI lists these modules (key, source, version).
  void Modules(const std::vector<std::array<std::string, 3>>& mods) {
    // The writer appends to this string, which must therefore outlive it and is complete only
    // after the last EndObject.
    std::string listing;
    json::Writer w(listing);
    w.BeginObject().Key("format_version").String("1.0").Key("modules").BeginArray();
    for (const auto& m : mods) {
      w.BeginObject().Key("key").String(m[0]).Key("source").String(m[1]);
      w.Key("version").String(m[2]).EndObject();
    }
    w.EndArray().EndObject();
    // Sets the whole scenario, so a test that calls Scenario() after Modules() replaces this
    // listing.
    cli.Scenario(R"({"commands":{"modules -json":[)" + Entry(listing) + "]}}");
  }

  // The step shares the fixture's output, log and clients, so the fixture must outlive it. Fields
  // such as the time-outs keep their defaults unless the test changes them.
  captureEOLStep Step(bool json = false) {
    captureEOLStep s;
    s.cmd = cli.Cmd();
    s.workingDir = cli.WorkingDir();
    s.output = out;
    s.telemetry = scope.tel;
    s.registryClient = client;
    s.zvxService = zvx;
    s.jsonFlag = json;
    // The revoked-modules endpoint is on the fake service, a different server from the fake
    // registry, and so the step gets a separate client for it below.
    s.revokedModuleUrl = svc->URL() + kRevokedPath;
    s.runToken = "run-token";
    s.zvvarsFile = cli.VarsFile();
    s.httpClient = testutil::FastClient(0);
    return s;
  }
};

// One run covers a blocking revocation (net), a revocation that does not block (db) and a plain
// deprecation (old), next to modules that must not be reported.
TEST(CaptureEOL, ReportsTheThreeGroupsAndFailsOnlyForABlockingRevocation) {
  EOLFixture f;
  const std::string h = f.host;
  // The deprecations come in three shapes: reason only, reason with link, and link only. The last
  // version is not deprecated at all.
  f.Version("acme/net/aws", "1.0.0", "insecure");
  f.Version("acme/db/aws", "2.0.0", "old", "https://docs.example/db");
  f.Version("acme/old/aws", "3.0.0", "", "https://docs.example/old");
  f.Version("acme/fine/aws", "1.0.0");
  // db_a and db_b are sub-paths of one module package: they must share one lookup entry in the
  // request, yet both appear in the output. The public module has another host and the local one
  // has no version.
  f.Modules({{"net", h + "/acme/net/aws", "1.0.0"},
             {"db_a", h + "/acme/db/aws//modules/a", "2.0.0"},
             {"db_b", h + "/acme/db/aws//modules/b", "2.0.0"},
             {"old", h + "/acme/old/aws", "3.0.0"},
             {"fine", h + "/acme/fine/aws", "1.0.0"},
             {"public", "registry.zorvane.io/x/y/z", "1.0.0"},
             {"local", "./local", ""}});
  f.svc->QueueResponse("POST", kRevokedPath, {.Status = 200, .Body = R"({"revoked_versions": [
         {"source": ")" + h + R"(/acme/net/aws", "version": "1.0.0", "message": "do not use",
          "link": "https://l.example/[red]x", "blocked": true},
         {"source": ")" + h + R"(/acme/db/aws", "version": "2.0.0", "message": "re\u001b[2Jvoked",
          "link": "", "blocked": false}]})"});
  auto data = WithVersion("1.15.0");
  auto r = f.Step().Execute(data);
  ASSERT_FALSE(r);
  // The blocking entry for net alone decides this; the checks below show that the full report is
  // written all the same.
  EXPECT_TRUE(r.error().Is(moduleRevocationBlockedRunError));

  // One request entry per root address and version, with the run token.
  auto reqs = f.svc->Requests("POST", kRevokedPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer run-token");
  // The entries are ordered by source (db, net, old) and not as the CLI listed them, with Key and
  // Dir left empty. The version of fine is missing because only deprecated ones are sent.
  EXPECT_EQ(reqs[0].Body, R"({"Modules":[{"Key":"","Source":")" + h +
                              R"(/acme/db/aws","Version":"2.0.0","Dir":""},)"
                              R"({"Key":"","Source":")" +
                              h +
                              R"(/acme/net/aws","Version":"1.0.0","Dir":""},)"
                              R"({"Key":"","Source":")" +
                              h + R"(/acme/old/aws","Version":"3.0.0","Dir":""}]})");
  // The public module is never looked up.
  for (const auto& q : f.reg->Requests()) EXPECT_THAT(q.Path, Not(HasSubstr("x/y/z")));

  // Blocking first, then not blocking (both sub-paths), then the deprecation left.
  const std::string& o = f.out->out;
  // These three offsets cut the output into its sections, so the later checks can tell in which
  // section a module was reported.
  const size_t alert = o.find("Alert: Revoked modules found");
  const size_t cont = o.find("This run will continue");
  const size_t dep = o.find("Warning: Deprecated modules found");
  // Must be asserted before the substr calls below, which throw when a marker was not found and
  // the offset is npos.
  ASSERT_NE(alert, std::string::npos);
  ASSERT_NE(cont, std::string::npos);
  ASSERT_NE(dep, std::string::npos);
  EXPECT_LT(alert, cont);
  EXPECT_LT(cont, dep);
  EXPECT_THAT(o.substr(cont, dep - cont), HasSubstr("/acme/db/aws//modules/a"));
  EXPECT_THAT(o.substr(cont, dep - cont), HasSubstr("/acme/db/aws//modules/b"));
  EXPECT_THAT(o.substr(dep), HasSubstr("Version 3.0.0 of " + h + "/acme/old/aws"));
  // db is both deprecated and revoked; the revocation takes precedence and the module is not
  // listed a second time.
  EXPECT_THAT(o.substr(dep), Not(HasSubstr("acme/db")));
  // Service text: no escape sequence of its own, colour words still rendered.
  EXPECT_THAT(o, HasSubstr("revoked"));
  EXPECT_THAT(o, Not(HasSubstr("\x1b[2J")));
  // The "[red]" of the service's link becomes the terminal code for red, while the raw escape
  // character sent by the service does not get through as a sequence.
  EXPECT_THAT(o, HasSubstr("https://l.example/\x1b[31mx"));
  EXPECT_THAT(o, Not(HasSubstr("fine")));

  // The CLI listed the modules with the variables file.
  auto calls = f.cli.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Args,
            (std::vector<std::string>{"modules", "-json", "-var-file=" + f.cli.VarsFile()}));
}

// net is deprecated and also revoked, with different texts, so the output shows which of the two
// is used.
TEST(CaptureEOL, JSONLinesAndNonBlockingRevocations) {
  EOLFixture f;
  const std::string h = f.host;
  f.Version("acme/net/aws", "1.0.0", "insecure", "https://l.example");
  f.Version("acme/old/aws", "3.0.0", "stale");
  f.Modules({{"net", h + "/acme/net/aws", "1.0.0"}, {"old", h + "/acme/old/aws", "3.0.0"}});
  // A 404 with a document is used like a 200.
  f.svc->QueueResponse("POST", kRevokedPath,
                       {.Status = 404,
                        .Body = R"({"revoked_versions": [{"source": ")" + h +
                                R"(/acme/net/aws", "version": "1.0.0", "message": "gone",
                                "link": "https://l.example/n", "blocked": false}]})"});
  // New enough for `modules -json`, but older than the release from which the variables file is
  // passed.
  auto data = WithVersion("1.10.0");
  ASSERT_TRUE(f.Step(true).Execute(data));
  std::vector<std::string> lines;
  // Splits the output at its newlines. Moving to nl + 1 after the final newline reaches the end of
  // the text, so no empty last element is added.
  for (size_t at = 0; at < f.out->out.size();) {
    const size_t nl = f.out->out.find('\n', at);
    lines.push_back(f.out->out.substr(at, nl - at));
    at = nl + 1;
  }
  // One line for each module: net gets only its revocation line although it is deprecated as well.
  ASSERT_EQ(lines.size(), 2u) << f.out->out;
  EXPECT_THAT(lines[0], HasSubstr(R"("@level":"warn","@message":"Module version 1.0.0 of )" + h +
                                  R"(/acme/net/aws is revoked","@module":"zorvane.ui")"));
  // Message and link are joined by a blank line, which stays escaped as \n\n inside the JSON.
  // Without a link, as for old below, the detail is the reason alone.
  EXPECT_THAT(lines[0], HasSubstr(R"("detail":"gone\n\nhttps://l.example/n")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("summary":"Module version 3.0.0 of )" + h +
                                  R"(/acme/old/aws is deprecated","detail":"stale")"));
  // Before 1.15.0-beta2 no variables file is passed.
  EXPECT_EQ(f.cli.Calls().at(0).Args, (std::vector<std::string>{"modules", "-json"}));
}

// The end-of-life check is informative, so when one of its own parts breaks the step logs the
// problem, writes nothing for the user and still succeeds.
TEST(CaptureEOL, ItsOwnFailuresNeverFailTheRun) {
  struct Case {
    std::string name;
    std::function<void(EOLFixture&)> arrange;
    std::string log;
  };
  // The hung registry holds its answer until the step has given up on it.
  auto hung = std::make_shared<std::atomic<bool>>(false);
  for (const Case& c : std::vector<Case>{
           {"revoked-modules request refused",
            [](EOLFixture& f) {
              // A 500 is a failure even though its body is valid JSON, unlike a 404, whose
              // document is used.
              f.svc->QueueResponse("POST", kRevokedPath, {.Status = 500, .Body = "{}"});
            },
            "Failed to capture eol module versions"},
           {"404 without a document",
            [](EOLFixture& f) {
              // A 404 body goes through the decoder like that of a 200, so text that is not JSON
              // shows up as a decoding error.
              f.svc->QueueResponse("POST", kRevokedPath, {.Status = 404, .Body = "not json"});
            },
            "failed decoding response body"},
           {"registry hangs",
            [hung](EOLFixture& f) {
              // Returning nullopt leaves the request to the registered replies. Discovery must
              // still be answered, or the step would never get as far as the module lookup.
              f.reg->SetScript(
                  [hung](const fakes::RegistryRequest& r) -> std::optional<fakes::RegistryReply> {
                    // Matches the version lookups but not /.well-known/zorvane.json.
                    if (r.Path.find("/modules/") != std::string::npos) {
                      // An upper bound, so that the handler ends even if the flag is never set.
                      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                      while (!*hung && std::chrono::steady_clock::now() < until) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                      }
                    }
                    return std::nullopt;
                  });
            },
            "Failed to get module version"},
           {"CLI writes to standard error",
            [](EOLFixture& f) {
              // Standard output holds a valid empty listing; the text on standard error alone
              // makes the step reject it.
              f.cli.Scenario(R"({"commands":{"modules -json":[)" +
                             Entry(R"({"modules":[]})", 0, "log line") + "]}}");
            },
            "Unexpected error reading existing modules manifest"}}) {
    SCOPED_TRACE(c.name);
    *hung = false;
    // A new fixture for each case keeps answers, output and log apart. It is destroyed at the end
    // of the iteration, after the flag has released a waiting registry handler.
    EOLFixture f;
    f.Version("acme/net/aws", "1.0.0", "insecure");
    f.Modules({{"net", f.host + "/acme/net/aws", "1.0.0"}});
    // Runs after the working defaults are in place, so each case breaks just one part of a run
    // that would otherwise report net.
    c.arrange(f);
    auto step = f.Step();
    // Shortens the default of 15 seconds, so that the lookup gives up quickly while the handler is
    // still waiting.
    if (c.name == "registry hangs") step.lookupTimeout = std::chrono::milliseconds(200);
    auto data = WithVersion("1.15.0");
    EXPECT_TRUE(step.Execute(data));
    *hung = true;
    EXPECT_EQ(f.out->out, "");
    EXPECT_THAT(f.scope.out->Text(), HasSubstr(c.log));
  }

  // An old CLI without a manifest: silent success.
  EOLFixture f;
  // For this version the step does not call the CLI, as the empty call list shows, and a manifest
  // that does not exist is not an error.
  auto old = WithVersion("1.9.0");
  EXPECT_TRUE(f.Step().Execute(old));
  EXPECT_TRUE(f.cli.Calls().empty());
  EXPECT_THAT(f.scope.out->Text(), Not(HasSubstr("Unexpected error")));
  // A hung `modules -json` is killed at its time-out and the run goes on.
  f.cli.Scenario(R"({"commands":{"modules -json":[)" + Entry("", 0, "", 30000) + "]}}");
  auto step = f.Step();
  step.modulesCmdTimeout = std::chrono::milliseconds(200);
  auto current = WithVersion("1.15.0");
  EXPECT_TRUE(step.Execute(current));
  // The killed command has no exit code of its own and is reported as -1.
  EXPECT_THAT(f.scope.out->Text(), HasSubstr("failed running zorvane modules -json (exit -1)"));
}

// ---- registry artifact approval ----

struct ApprovalFixture {
  telemetry::MemoryScope scope{false};
  std::unique_ptr<fakes::FakeService> svc = StartService();
  testutil::StandInCLI cli;
  std::shared_ptr<retryhttp::StringWriter> out = std::make_shared<retryhttp::StringWriter>();

  ApprovalFixture() {
    // The lock file is the source of the providers, the module manifest below that of the modules.
    // Together they give the one provider and two modules that the expected texts count.
    cli.tmp.Write("run/config/.zorvane.lock.vsk",
                  "provider \"registry.zorvane.io/acme/db\" {\n  version = \"1.2.0\"\n}\n");
    // The local module has no Version; it is still sent for approval, with an empty one.
    cli.tmp.Write("run/config/.zorvane/modules/modules.json",
                  R"({"Modules": [{"Key": "net", "Source": "app.example/acme/net/aws",)"
                  R"( "Version": "1.0.0", "Dir": ".zorvane/modules/net"},)"
                  R"({"Key": "local", "Source": "./local", "Dir": "local"}]})");
  }

  registryArtifactApprovalStep Step(bool json = false) {
    registryArtifactApprovalStep s;
    s.output = out;
    s.telemetry = scope.tel;
    s.workingDir = cli.WorkingDir();
    s.dataDir = cli.WorkingDir() + "/.zorvane";
    s.registryApprovalURL = svc->URL() + kApprovalPath;
    s.runToken = "run-token";
    s.jsonFlag = json;
    s.httpClient = testutil::FastClient(0);
    // The check runs only when this flag holds a boolean true; without it the step succeeds and
    // writes nothing.
    s.features.Set("registry-asset-usage-control", true);
    s.cmd = cli.Cmd();
    // Has to match the host and port of registryApprovalURL, otherwise the step refuses to send
    // the run token.
    s.serviceHost = "127.0.0.1:" + std::to_string(svc->Port());
    return s;
  }
};

// Covers refusals with and without a reason, one without a version, and a null entry.
TEST(RegistryArtifactApproval, ListsRefusalsAndStopsTheRun) {
  ApprovalFixture f;
  // Four refusals in all: db, net and local are refused outright, and the null entry gone counts
  // as refused too.
  f.svc->QueueResponse("POST", kApprovalPath, {.Status = 200, .Body = R"({
    "providers": {"registry.zorvane.io/acme/db": {"source": "registry.zorvane.io/acme/db",
                  "version": "1.2.0", "allowed": false}},
    "modules": {"net": {"source": "app.example/acme/net/aws", "version": "1.0.0",
                        "allowed": false, "reason": "not\u001b[31m approved"},
                "local": {"source": "./local", "version": "", "allowed": false, "reason": "r"},
                "gone": null}})"});
  step::ProcessData data;
  auto r = f.Step().Execute(data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "one or more registry artifacts failed usage control approval");

  auto reqs = f.svc->Requests("POST", kApprovalPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer run-token");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_THAT(reqs[0].Header("User-Agent"), ::testing::StartsWith("zvk-agent/"));
  // Providers and modules are std::map, so the entries are sorted by key and local comes before
  // net whatever the order in the manifest.
  EXPECT_EQ(
      reqs[0].Body,
      R"({"providers":{"registry.zorvane.io/acme/db":{"source":"registry.zorvane.io/acme/db",)"
      R"("version":"1.2.0"}},"modules":{"local":{"source":"./local","version":""},)"
      R"("net":{"source":"app.example/acme/net/aws","version":"1.0.0"}}})");
  // With no reason the line ends after the colon and space, and an empty version is shown as
  // "(any)". Only the escape character is removed from the reason, so "[31m" remains as plain
  // text. The total is 4 although three lines are listed, because the null entry has nothing to
  // print.
  EXPECT_EQ(f.out->out,
            "\nChecking registry artifact usage control rules...\n"
            "Found 1 provider(s) and 2 module(s) to check.\n"
            "❌ Provider registry.zorvane.io/acme/db@1.2.0: \n"
            "❌ Module ./local@(any): r\n"
            "❌ Module app.example/acme/net/aws@1.0.0: not[31m approved\n"
            "\nError: 4 registry artifact(s) failed usage control approval.\n");
  // The null entry is visible by name only in the log.
  EXPECT_THAT(f.scope.out->Text(), HasSubstr("Received nil approval entry for module"));
}

TEST(RegistryArtifactApproval, JSONFormAndProgressText) {
  // With the JSON flag and no trace level only the JSON lines are written.
  ApprovalFixture f;
  f.svc->QueueResponse("POST", kApprovalPath, {.Status = 200, .Body = R"({"providers": {},
    "modules": {"local": {"source": "./local", "version": "", "allowed": false, "reason": "<r>"}}})"});
  step::ProcessData data;
  ASSERT_FALSE(f.Step(true).Execute(data));
  const std::string& o = f.out->out;
  EXPECT_EQ(o.find("Checking"), std::string::npos);
  // Unlike the text form, the JSON form leaves an empty version as it is: './local@' and not
  // './local@(any)'.
  EXPECT_THAT(
      o,
      ::testing::StartsWith(
          R"({"@level":"error","@message":"Module './local@' is not allowed","@module":"zorvane.ui","@timestamp":")"));
  EXPECT_THAT(
      o,
      HasSubstr(
          R"("diagnostic":{"severity":"error","summary":"Module './local@' is not allowed","detail":"Module './local@' is not allowed: \u003cr\u003e"},"type":"diagnostic"})"
          "\n"));
  // The closing total is a diagnostic line too, and its detail is kept as an empty string.
  EXPECT_THAT(o, HasSubstr(R"("@message":"1 registry artifact(s) failed usage control approval")"));
  EXPECT_THAT(o, HasSubstr(R"("detail":""},"type":"diagnostic"})"
                           "\n"));

  // With ZV_LOG=trace the progress text stands beside the JSON lines; all approved.
  ApprovalFixture g;
  (*g.cli.record.environment)["ZV_LOG"] = " TRACE ";
  // The value " TRACE " set above has spaces and capitals, and still counts as the trace level. It
  // has to be in the environment before Step() copies the command.
  g.svc->QueueResponse("POST", kApprovalPath, {.Status = 200, .Body = R"({"providers": {},
    "modules": {"net": {"source": "s", "version": "1", "allowed": true}}})"});
  ASSERT_TRUE(g.Step(true).Execute(data));
  EXPECT_THAT(g.out->out,
              ::testing::StartsWith("\nChecking registry artifact usage control rules...\n"));
  // The counts come from the service's answer, not from the files: the fixture has one provider
  // and two modules, but the answer holds none and one.
  EXPECT_THAT(
      g.out->out,
      HasSubstr(R"x({"@level":"info","@message":"All registry artifacts approved )x"
                R"x((0 provider(s), 1 module(s))","@module":"zorvane.ui","@timestamp":")x"));
  // An info line has no diagnostic object, so "type" directly follows the timestamp.
  EXPECT_THAT(g.out->out, HasSubstr(R"(","type":"info"})"
                                    "\n"));
}

// The expected output shows how far the step got: nothing when it is switched off, the opening
// line when loading fails or finds nothing, and the counts as well once a request is due.
TEST(RegistryArtifactApproval, SkipsAndFailures) {
  step::ProcessData data;
  struct Case {
    std::string name;
    std::function<void(ApprovalFixture&, registryArtifactApprovalStep&)> arrange;
    std::string error;  // empty: success
    std::string output;
  };
  const std::string opening = "\nChecking registry artifact usage control rules...\n";
  const std::string found = opening + "Found 1 provider(s) and 2 module(s) to check.\n";
  for (const Case& c : std::vector<Case>{
           {"flag as text",
            [](ApprovalFixture&, registryArtifactApprovalStep&s) {
              // Clears the boolean set by the fixture first. The raw value is a JSON string, and
              // the text "true" does not switch the check on.
              s.features = {};
              s.features.SetRaw("registry-asset-usage-control", "\"true\"");
            },
            "", ""},
           {"no URL",
            [](ApprovalFixture&, registryArtifactApprovalStep&s) { s.registryApprovalURL.clear(); },
            "", ""},
           {"nothing initialised",
            [](ApprovalFixture&f, registryArtifactApprovalStep&) {
              // Both sources have to go, as a provider or a module alone would still lead to a
              // request.
              std::filesystem::remove_all(f.cli.WorkingDir() + "/.zorvane");
              std::filesystem::remove(f.cli.WorkingDir() + "/.zorvane.lock.vsk");
            },
            "", opening + "No providers or modules found, skipping artifact approval check.\n"},
           {"404", [](ApprovalFixture&, registryArtifactApprovalStep&) {}, "",
            found + "Registry artifact approval not enabled, skipping check.\n"},
           {"400",
            [](ApprovalFixture&f, registryArtifactApprovalStep&) {
              // A 400 stops the run, whereas the 404 of the case before means that the check is
              // not enabled.
              f.svc->QueueResponse("POST", kApprovalPath, {.Status = 400});
            },
            "failed to get artifact approval: invalid approval request: pellam returned 400",
            found},
           {"bad body",
            [](ApprovalFixture&f, registryArtifactApprovalStep&) {
              // Valid JSON of the wrong kind: an array where an object is expected.
              f.svc->QueueResponse("POST", kApprovalPath, {.Status = 200, .Body = "[1]"});
            },
            "failed to get artifact approval: failed to decode response: ", found},
           {"broken manifest",
            [](ApprovalFixture&f, registryArtifactApprovalStep&) {
              // The manifest exists but cannot be parsed, which is an error, while a manifest that
              // is absent just yields no modules.
              f.cli.tmp.Write("run/config/.zorvane/modules/modules.json", "{");
            },
            "failed to load post-init artifact data: ", opening},
           {"unreachable service",
            [](ApprovalFixture&f, registryArtifactApprovalStep&s) {
              // Read before Stop(). The URL keeps the host and port in serviceHost, so the host
              // check passes and the failure comes from the connection itself.
              const int port = f.svc->Port();
              f.svc->Stop();
              s.registryApprovalURL = "http://127.0.0.1:" + std::to_string(port) + kApprovalPath;
            },
            "failed to get artifact approval: failed to call approval API: ", found},
           {"another host",
            [](ApprovalFixture&, registryArtifactApprovalStep&s) {
              // Only the URL changes, not serviceHost, so the host check refuses before the token
              // is sent.
              s.registryApprovalURL = "https://elsewhere.example/approve";
            },
            "failed to get artifact approval: refusing to send the run token to "
            "\"https://elsewhere.example/approve\": the approval URL is not on the service host ",
            found},
           {"redirect to another host",
            [](ApprovalFixture&f, registryArtifactApprovalStep&) {
              f.svc->QueueResponse(
                  "POST", kApprovalPath,
                  {.Status = 307, .Headers = {{"Location", "http://localhost:1/steal"}}});
            },
            "failed to get artifact approval: failed to call approval API: ", found}}) {
    SCOPED_TRACE(c.name);
    ApprovalFixture f;
    auto step = f.Step();
    c.arrange(f, step);
    auto r = step.Execute(data);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, because some messages go on with text from the decoder or the
      // network.
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.error));
    }
    // Compared in full, which also shows that these errors do not print the refusal summary.
    EXPECT_EQ(f.out->out, c.output);
  }
}

// ---- workspace module entries ----

TEST(WorkspaceModules, PostsEachVersionedRegistryModuleOnce) {
  telemetry::MemoryScope scope{false};
  auto svc = StartService();
  fakes::TempDir wd;
  auto zvx = std::make_shared<registry::ZVXService>();
  // Sets the service host that the step writes in place of the CLI's alias host in module sources.
  ASSERT_TRUE(zvx->ParseConfig("https://app.example:8443", "t"));
  workspaceModulesStep s;
  s.runToken = "run-token";
  s.workingDir = wd.path();
  s.modulesURL = svc->URL() + kModulesPath;
  s.telemetry = scope.tel;
  s.zvxService = zvx;
  s.httpClient = testutil::FastClient(0);
  step::ProcessData data;

  // No manifest: an empty list.
  svc->QueueResponse("POST", kModulesPath, {.Status = 201});
  ASSERT_TRUE(s.Execute(data));
  const std::string alias(buildsettings::kCLIAliasHost);
  // The root entry has no source and the local one no version, so both are left out. Entries a and
  // b share source and version and only the first is kept; c differs in version and stays.
  wd.Write(".zorvane/modules/modules.json", R"({"Modules": [
    {"Key": "", "Source": "", "Dir": "."},
    {"Key": "a", "Source": ")" + alias + R"(/acme/net/aws", "Version": "1.0.0", "Dir": "x"},
    {"Key": "b", "Source": ")" + alias + R"(/acme/net/aws", "Version": "1.0.0", "Dir": "y"},
    {"Key": "c", "Source": ")" + alias + R"(/acme/net/aws", "Version": "2.0.0", "Dir": "z"},
    {"Key": "d", "Source": "./local", "Dir": "local"}]})");
  // 404: the service does not offer this.
  ASSERT_TRUE(s.Execute(data));
  auto reqs = svc->Requests("POST", kModulesPath);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Body, R"({"Modules":[]})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer run-token");
  // The alias host has become app.example:8443, and the surviving entry keeps the key and
  // directory of a, not b.
  EXPECT_EQ(
      reqs[1].Body,
      R"({"Modules":[{"Key":"a","Source":"app.example:8443/acme/net/aws","Version":"1.0.0","Dir":"x"},)"
      R"({"Key":"c","Source":"app.example:8443/acme/net/aws","Version":"2.0.0","Dir":"z"}]})");

  // The endpoint answers a success with 201, so even a 200 is reported as an error.
  svc->QueueResponse("POST", kModulesPath, {.Status = 200});
  auto r = s.Execute(data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected response status, got: 200");

  // A manifest that cannot be parsed fails the step before anything is posted.
  wd.Write(".zorvane/modules/modules.json", "{");
  r = s.Execute(data);
  ASSERT_FALSE(r);
  EXPECT_THAT(scope.out->Text(), HasSubstr("Unexpected error parsing existing modules manifest"));
  EXPECT_THAT(scope.out->Text(), HasSubstr("Failed to create workspace module entries"));
  // Still the three earlier posts (the empty list, the one answered 404 and the one answered 200);
  // the broken manifest added none.
  EXPECT_EQ(svc->Requests("POST", kModulesPath).size(), 3u);
}

}  // namespace
}  // namespace zvk::zorvane
