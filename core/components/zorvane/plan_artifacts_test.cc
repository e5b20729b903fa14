#include "core/components/zorvane/plan_artifacts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/components/zorvane/cli_test_util.h"
#include "core/components/zorvane/transfer_test_util.h"
#include "internal/errors/errors.h"
#include "lib/zvjson/testing.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Entry;
using testutil::WithVersion;

// A plan run whose stand-in CLI shows the fixture plan and schemas, and a loopback store for
// the pre-signed URLs.
struct PlanArtifactsFixture {
  telemetry::MemoryScope scope{false};
  std::unique_ptr<fakes::BlobStore> store = testutil::StartStore();
  testutil::StandInCLI cli;
  std::shared_ptr<retryhttp::StringWriter> out = std::make_shared<retryhttp::StringWriter>();
  // Declared before the constructor body runs, so the constructor can already cut the fixture
  // texts into scripted answers.
  const std::string plan =
      zvjson::testing::ReadSourceFile("core/components/zorvane/testdata/plan.json");
  const std::string schemas =
      zvjson::testing::ReadSourceFile("core/components/zorvane/testdata/schemas.json");
  std::string planFile;

  // Sets up a run in which everything succeeds. ZV_LOG and OTHER go into the run's environment as
  // a pair: the first must be filtered out before the CLI starts and the second must get through.
  PlanArtifactsFixture() {
    planFile = cli.tmp.Write("run/config/zorvane.zvplan", "saved plan");
    (*cli.record.environment)["ZV_LOG"] = "trace";
    (*cli.record.environment)["OTHER"] = "1";
    // The fixtures end with a line break, as the stand-in adds one.
    Script(Entry(plan.substr(0, plan.size() - 1)), Entry(schemas.substr(0, schemas.size() - 1)),
           Entry("Plan: 1 to add."));
  }

  // Joins ready-made JSON entries into one scenario keyed by the start of the command line. The
  // order is show -json, providers schema, show -no-color. Calling it again after the constructor
  // replaces the successful answers, which is how the failure tests work.
  void Script(const std::string& show, const std::string& schema, const std::string& text) {
    cli.Scenario(R"({"commands":{"show -json":[)" + show + R"(],"providers schema -json":[)" +
                 schema + R"(],"show -no-color":[)" + text + "]}}");
  }

  // Returns a new step by value with every URL filled in, so a test can blank or change one field
  // without touching the next step. The plan ID "plan-1" is the one the encryption test needs
  // again to decrypt the blob.
  jsonArtifactsStep Artifacts() {
    jsonArtifactsStep s;
    s.blobUploader = {testutil::FastClient()};
    s.planFile = planFile;
    s.planURL = store->URL("/plan?sig=1");
    s.schemasURL = store->URL("/schemas?sig=1");
    s.sanitizedPlanURL = store->URL("/sanitized?sig=1");
    s.redactedPlanURL = store->URL("/redacted?sig=1");
    s.planCmd = cli.Cmd();
    s.schemasCmd = cli.Cmd();
    s.planID = "plan-1";
    s.output = out;
    s.telemetry = scope.tel;
    s.zvvarsFile = cli.VarsFile();
    s.tempDir = cli.tmp.path();
    return s;
  }

  // The plain text counterpart, with the same plan file, variables file and output buffer but its
  // own URL and HTTP client.
  zvShowPlainTextStep PlainText() {
    zvShowPlainTextStep s;
    s.planFile = planFile;
    s.showURL = store->URL("/text?sig=1");
    s.showCmd = cli.Cmd();
    s.http = testutil::FastClient();
    s.output = out;
    s.telemetry = scope.tel;
    s.zvvarsFile = cli.VarsFile();
    return s;
  }

  // Counts PUT requests that reached the store, not objects it kept, so zero proves that no upload
  // was even tried. The comparison adds 1 for a PUT and 0 for another method.
  size_t Puts() const {
    size_t n = 0;
    for (const auto& r : store->Requests()) n += r.Method == "PUT";
    return n;
  }
};

TEST(JsonArtifacts, UploadsEveryArtifactFromOnePlanJSON) {
  PlanArtifactsFixture f;
  auto data = WithVersion("1.15.0-beta2");
  ASSERT_TRUE(f.Artifacts().Execute(data)) << f.scope.out->Text();

  EXPECT_EQ(f.store->Object("/plan"), f.plan);
  EXPECT_EQ(f.store->Object("/schemas"), f.schemas);
  const std::string sanitized = f.store->Object("/sanitized").value_or("");
  EXPECT_THAT(sanitized, HasSubstr(R"("password":"[REDACTED]")"));
  const std::string redacted = f.store->Object("/redacted").value_or("");
  // Also pins the key order: the address comes first inside a resource change.
  EXPECT_THAT(redacted, HasSubstr(R"("resource_changes":[{"address":"db.main")"));
  for (const std::string& s : {sanitized, redacted}) {
    // The plain value must be gone from both derived documents, not merely have a marker beside
    // it.
    EXPECT_THAT(s, Not(HasSubstr("secret-value-1")));
    // At most one line break may end the document; the one from the CLI's output must not be
    // doubled.
    EXPECT_FALSE(s.ends_with("\n\n"));
  }
  for (const auto& r : f.store->Requests()) {
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream") << r.Path;
  }

  // Each command ran once, with the variables file and without the run's CLI settings.
  auto calls = f.cli.Calls();
  // Two commands serve four uploads: the sanitized and redacted plans are derived from output
  // already captured, without another CLI run.
  ASSERT_EQ(calls.size(), 2u);
  const std::string varFile = "-var-file=" + f.cli.VarsFile();
  // The comparison is exact, so it fixes the argument order too: the variables file comes before
  // the positional plan file.
  EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"show", "-json", varFile, f.planFile}));
  EXPECT_EQ(calls[1].Args, (std::vector<std::string>{"providers", "schema", "-json", varFile}));
  for (const auto& c : calls) {
    EXPECT_FALSE(c.Env.contains("ZV_LOG"));
    EXPECT_FALSE(c.Env.contains("ZV_INPUT"));
    EXPECT_FALSE(c.Env.contains("ZV_FORCE_LOCAL_BACKEND"));
    // Shows that the filter is selective and does not simply start the CLI with an empty
    // environment.
    EXPECT_EQ(c.Env.at("OTHER"), "1");
  }
}

TEST(JsonArtifacts, EncryptsOnlyThePlanJSONUnderAnEnabledKeyManager) {
  PlanArtifactsFixture f;
  testutil::EnabledManager km(f.scope.tel);
  auto data = km.Data();
  data->WithData("zorvane-version", *version::NewVersion("1.14.0"));
  ASSERT_TRUE(f.Artifacts().Execute(*data)) << f.scope.out->Text();
  const std::string blob = f.store->Object("/plan").value_or("");
  EXPECT_THAT(blob, Not(HasSubstr("resource_changes")));
  // Decrypting needs the same plan ID the step was given, as the blob is bound to it.
  EXPECT_EQ(km.Decrypt(blob, "plan-1"), f.plan);
  // The other artifacts come from the plain plan JSON and stay plain.
  EXPECT_EQ(f.store->Object("/schemas"), f.schemas);
  EXPECT_THAT(f.store->Object("/sanitized").value_or(""), HasSubstr(R"("password":"[REDACTED]")"));
  EXPECT_THAT(f.store->Object("/redacted").value_or(""), HasSubstr(R"("address":"db.main")"));
  // Before 1.15.0-beta2 no variables file is passed.
  for (const auto& c : f.cli.Calls()) EXPECT_THAT(c.Args, Not(Contains(HasSubstr("-var-file="))));

  // Without a plan to bind the blob to, nothing goes up.
  PlanArtifactsFixture g;
  // A second fixture gives a store with no requests yet, so the count below belongs to this run
  // alone.
  auto step = g.Artifacts();
  step.planID = "";
  auto r = step.Execute(*data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed uploading plan JSON: plan ID is required for HYOK");
  // The check for the plan ID comes before the first PUT, so the plain JSON does not go up in
  // place of the encrypted one.
  EXPECT_EQ(g.Puts(), 0u);

  // A manager that is present but not enabled leaves the plan JSON plain.
  PlanArtifactsFixture h;
  auto plain = WithVersion("1.14.0");
  plain.WithData("hyok-manager", hyok::InitManager(h.scope.tel, false));
  ASSERT_TRUE(h.Artifacts().Execute(plain));
  EXPECT_EQ(h.store->Object("/plan"), h.plan);
}

TEST(JsonArtifacts, RunsAfterThePlanCommandAndSkipsWhatItCannotUse) {
  // Always executed exactly when the plan command ran.
  struct Opt {
    std::optional<bool> finished;
    bool always;
  };
  // The third case leaves the optional empty, so the key is not stored at all; a missing result
  // must count like false.
  for (const Opt& o : std::initializer_list<Opt>{{true, true}, {false, false}, {{}, false}}) {
    step::ProcessData d;
    if (o.finished) d.WithData("plan-command-finished", *o.finished);
    EXPECT_EQ(jsonArtifactsStep().Options(d).AlwaysExecute, o.always);
  }

  // An empty error means the step succeeds without doing anything. The URLs act as flags: "u"
  // keeps the store's URL from the fixture, and an empty string clears it.
  struct Case {
    std::string version;
    bool planFile;
    std::string planURL, schemasURL, error;
  };
  // In order: a CLI older than 0.12.0, an unknown version, a plan file that does not exist, and
  // the two required URLs missing. The first and third are quiet successes, the others errors.
  for (const Case& c : std::initializer_list<Case>{
           {"0.11.9", true, "u", "u", ""},
           {"", true, "u", "u",
            "failed to check Zorvane version constraint: zorvane version could not be determined"},
           {"1.15.0", false, "u", "u", ""},
           {"1.15.0", true, "", "u", "json_plan_url is required for Zorvane version >= 0.12.0"},
           {"1.15.0", true, "u", "",
            "json_provider_schemas_url is required for Zorvane version >= 0.12.0"}}) {
    SCOPED_TRACE(c.version + " " + c.error);
    PlanArtifactsFixture f;
    if (!c.planFile) fs::remove(f.planFile);
    auto step = f.Artifacts();
    if (c.planURL.empty()) step.planURL.clear();
    if (c.schemasURL.empty()) step.schemasURL.clear();
    auto data = WithVersion(c.version);
    auto r = step.Execute(data);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    // Holds for the error cases as well: the checks must come before the first command, not just
    // before the first upload.
    EXPECT_TRUE(f.cli.Calls().empty());
    EXPECT_EQ(f.Puts(), 0u);
  }

  // Without the optional URLs only the plan JSON and the schemas go up.
  PlanArtifactsFixture f;
  auto step = f.Artifacts();
  step.sanitizedPlanURL.clear();
  step.redactedPlanURL.clear();
  auto data = WithVersion("1.15.0");
  ASSERT_TRUE(step.Execute(data));
  // The fixture's plan and schemas are still scripted, so the two missing uploads are due to the
  // cleared URLs alone.
  EXPECT_EQ(f.Puts(), 2u);
  EXPECT_THAT(f.scope.out->Text(), HasSubstr("Skipping plan redaction, no upload URL found."));
}

TEST(JsonArtifacts, Failures) {
  // The CLI's failure is the customer's: its error output is shown and nothing goes up.
  {
    PlanArtifactsFixture f;
    // An entry gives standard output, exit code and error output. Here the plan command prints
    // nothing and exits with 1.
    f.Script(Entry("", 1, "Error: plan file is corrupt"), Entry("{}"), Entry(""));
    auto data = WithVersion("1.15.0");
    auto r = f.Artifacts().Execute(data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "failed generating plan JSON: failed running command (exit 1)");
    // The user error must still be found through the wrapping that adds "failed generating plan
    // JSON".
    EXPECT_TRUE(r.error().As<errors::UserError>());
    // An exact match on the whole buffer: heading, exit code, a blank line, the error output and a
    // closing blank line.
    EXPECT_EQ(f.out->out,
              "Failed generating plan JSON\nExit code: 1\n\nError: plan file is corrupt\n\n");
    EXPECT_EQ(f.Puts(), 0u);
  }
  // The schemas command failing after the plan JSON went up.
  {
    PlanArtifactsFixture f;
    // A bare object is enough as the plan, because the run ends at the schemas command, before
    // anything reads the plan's content.
    f.Script(Entry("{}"), Entry("", 3, "boom"), Entry(""));
    auto data = WithVersion("1.15.0");
    auto r = f.Artifacts().Execute(data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "failed generating provider schemas JSON: failed running command (exit 3)");
    EXPECT_EQ(f.out->out, "Failed generating provider schemas JSON\nExit code: 3\n\nboom\n\n");
    // The one PUT is the plan JSON: it is uploaded before the schemas command starts and is not
    // taken back when that fails.
    EXPECT_EQ(f.Puts(), 1u);
  }
  // Storage must answer 200, for every artifact.
  for (const std::string path : {"/plan", "/schemas", "/sanitized", "/redacted"}) {
    SCOPED_TRACE(path);
    PlanArtifactsFixture f;
    // 201 is a success in HTTP terms, which makes it a sharper test than a server error: a check
    // for any 2xx status would let it pass.
    f.store->Script("PUT", path, fakes::BlobAnswer{.Status = 201}, 0);
    auto data = WithVersion("1.15.0");
    auto r = f.Artifacts().Execute(data);
    ASSERT_FALSE(r);
    // The prefix tells which of the four uploads failed, since the cause after it is the same for
    // all of them.
    const std::string wrapper = path == "/plan"        ? "failed uploading plan JSON: "
                                : path == "/schemas"   ? "failed uploading provider schemas JSON: "
                                : path == "/sanitized" ? "failed uploading sanitized plan JSON: "
                                                       : "failed uploading redacted plan JSON: ";
    EXPECT_EQ(r.error().Message(), wrapper + "unexpected status code: 201");
  }
  // A plan JSON that the renderer cannot read.
  {
    PlanArtifactsFixture f;
    // The plan is a bare object and the schemas output is not JSON. Both commands exit with 0, so
    // the trouble shows up only when the redacted plan is made.
    f.Script(Entry("{}"), Entry("not json"), Entry(""));
    auto step = f.Artifacts();
    // Skips the sanitized plan, so that the error can come only from the redacted one.
    step.sanitizedPlanURL.clear();
    auto data = WithVersion("1.15.0");
    auto r = step.Execute(data);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("failed generating redacted plan: "));
  }
}

TEST(JsonArtifacts, AHungCommandIsKilledAtItsTimeOut) {
  PlanArtifactsFixture f;
  // The scripted exit code is 0, so the -1 expected below can come only from the kill, not from
  // the command.
  f.Script(Entry("", 0, "", 30000), Entry("{}"), Entry(""));
  auto step = f.Artifacts();
  step.hardTimeout = std::chrono::milliseconds(200);
  auto data = WithVersion("1.15.0");
  auto r = step.Execute(data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed generating plan JSON: failed running command (exit -1)");
  EXPECT_THAT(f.out->out, HasSubstr("Exit code: -1\n\n"));
  EXPECT_THAT(f.scope.out->Text(), HasSubstr("Timed out generating plan JSON artifact"));
}

TEST(PlainTextPlan, UploadsTheTextAndShowsOnlyStandardOutputOnFailure) {
  PlanArtifactsFixture f;
  auto data = WithVersion("1.15.0");
  ASSERT_TRUE(f.PlainText().Execute(data));
  EXPECT_EQ(f.store->Object("/text"), "Plan: 1 to add.\n");
  auto calls = f.cli.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"show", "-no-color",
                                                     "-var-file=" + f.cli.VarsFile(), f.planFile}));
  EXPECT_FALSE(calls[0].Env.contains("ZV_LOG"));

  // 1.15.0-beta1 passes no variables file; an old CLI makes no text at all.
  auto beta1 = WithVersion("1.15.0-beta1");
  ASSERT_TRUE(f.PlainText().Execute(beta1));
  // The call log keeps growing across runs of one fixture, so the newest call is the last element.
  EXPECT_EQ(f.cli.Calls().back().Args, (std::vector<std::string>{"show", "-no-color", f.planFile}));
  auto old = WithVersion("0.11.0");
  ASSERT_TRUE(f.PlainText().Execute(old));
  // Still two, one from each of the earlier runs: the old CLI succeeded without a command.
  EXPECT_EQ(f.cli.Calls().size(), 2u);

  f.Script(Entry("{}"), Entry("{}"), Entry("partial text", 1, "hidden error"));
  auto r = f.PlainText().Execute(data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed generating plan plaintext: failed running command (exit 1)");
  EXPECT_TRUE(r.error().As<errors::UserError>());
  // An exact match on the shared buffer, so it also proves that the earlier successful runs wrote
  // nothing to it. The error output "hidden error" must not appear.
  EXPECT_EQ(f.out->out, "Failed generating plan plain text \nExit code: 1\n\npartial text\n");

  // A new fixture is needed because the first one's script now fails the command before any
  // upload.
  PlanArtifactsFixture g;
  g.store->Script("PUT", "/text", fakes::BlobAnswer{.Status = 201}, 0);
  r = g.PlainText().Execute(data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed uploading plan plain text: unexpected status code: 201");
  auto step = g.PlainText();
  step.showURL.clear();
  EXPECT_EQ(step.Execute(data).error().Message(), "plain text plan URL is missing");
}

}  // namespace
}  // namespace zvk::zorvane
