/*
 * Exercises the decoding, redaction, signal, status data, raw blob, version and execution code of
 * the prepare job on data built in memory. Most job data tests start from prepareJobData, which
 * decodes as it stands, and change one thing in it; decodeData then sends it through
 * decodePrepareJob as a job would arrive. Error texts are compared in full, so rewording a message
 * or reordering the checks in the decoders shows up here.
 */
#include "core/components/stacks/prepare_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "core/components/stacks/diagnostics/kinds.h"
#include "core/components/stacks/diagnostics/records.h"
#include "core/components/stacks/raw_config_blob.h"
#include "lib/slug/slug_test_util.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"

namespace zvk::stacks {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The smallest data the tests need to decode. The token and the two "sig" values differ from each
// other, so the redaction test can tell which one leaked.
nlohmann::json prepareJobData() {
  return nlohmann::json{{"stack_configuration_id", "sc-1"},
                        {"job_api_token", "job-secret"},
                        {"config",
                         {{"stack_config", {{"source", "git::https://h.test/r.git//stack"}}},
                          {"deploy_config", {{"source", "git::https://h.test/r.git//deploy"}}},
                          {"source_bundle_download_url", "https://blobs.test/b.tgz?sig=abc"}}},
                        {"zorvane_cli", {{"versions", nlohmann::json::array()}}},
                        {"outputs", {{"raw_config_url", "https://blobs.test/raw?sig=def"}}}};
}

// The address is set because decoding hands it, with the job token, to the registry configuration.
// The working directory is only stored during decoding, so it need not exist.
Result<std::shared_ptr<prepareJob>> decodeData(const nlohmann::json& data) {
  config::Config cfg;
  cfg.Address = "https://app.test";
  return decodePrepareJob(structs::Job{.Version = 1,
                                       .Type = "stack_prepare",
                                       .Features = {},
                                       .Data = *structs::JSONMap::FromJSON(data)},
                          workingDir("/nonexistent"), cfg);
}

TEST(PrepareJobData, DecodesAndRefusesKeyByKey) {
  auto job = decodeData(prepareJobData());
  // Stops the test on failure, since the lines below dereference the job.
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ((*job)->configID, "sc-1");
  EXPECT_EQ((*job)->internalAPIToken, "job-secret");
  // The data names no timeout, so this is the "30m" fallback.
  EXPECT_EQ((*job)->timeout, std::chrono::minutes(30));
  EXPECT_EQ((*job)->outputs.rawConfigURL->String(), "https://blobs.test/raw?sig=def");
  // An output that the data does not name stays unset and is no error.
  EXPECT_FALSE((*job)->outputs.jsonSchemasURL);

  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    std::string error;  // empty: decodes
  };
  // The cases fix where decoding is lenient and where it is strict. A numeric timeout and an empty
  // bundle URL pass, while a numeric raw_config_url fails, because optional config URLs ignore
  // wrong types and outputs do not. The nested texts also check that each level adds its prefix
  // exactly once.
  for (const Case& c : std::vector<Case>{
           {"no outputs", [](nlohmann::json& d) { d.erase("outputs"); },
            "invalid \"outputs\" object: must be a JSON object"},
           {"timeout not a string", [](nlohmann::json& d) { d["timeout"] = 5; }, ""},
           {"timeout not a duration", [](nlohmann::json& d) { d["timeout"] = "soon"; },
            "failed parsing timeout: time: invalid duration \"soon\""},
           {"empty id", [](nlohmann::json& d) { d["stack_configuration_id"] = ""; },
            "stack_configuration_id must not be empty"},
           {"null id", [](nlohmann::json& d) { d["stack_configuration_id"] = nullptr; },
            "stack_configuration_id must be a string"},
           {"relative bundle url",
            [](nlohmann::json& d) { d["config"]["source_bundle_download_url"] = "/b.tgz"; },
            "invalid \"config\" object: invalid source_bundle_download_url: must be absolute"},
           {"empty bundle url",
            [](nlohmann::json& d) { d["config"]["source_bundle_download_url"] = ""; }, ""},
           {"numeric raw url", [](nlohmann::json& d) { d["outputs"]["raw_config_url"] = 3; },
            "invalid \"outputs\" object: invalid raw_config_url: must be a JSON string"},
           {"no cli catalogue", [](nlohmann::json& d) { d.erase("zorvane_cli"); },
            "zorvane_cli is required and must be a JSON object"},
           {"config not an object", [](nlohmann::json& d) { d["config"] = "x"; },
            "invalid \"config\" object: must be a JSON object"},
       }) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one change does not carry over into the next.
    nlohmann::json data = prepareJobData();
    c.change(data);
    auto got = decodeData(data);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      // The error may only be read once the decoding is known to have failed.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(PrepareJobData, TraceFormHidesSecretsAndSignatures) {
  nlohmann::json data = prepareJobData();
  // This secret is not a URL, so it can only disappear if the whole member is erased by key.
  data["config"]["source_credentials_preauth"] =
      nlohmann::json::array({{{"token", "lease-secret"}}});
  // Puts a URL with user info and a query below several objects and an array, which the stripping
  // reaches only by recursion.
  data["zorvane_cli"]["versions"] = nlohmann::json::array(
      {{{"version", "1.13.0"},
        {"packages", {{"linux_amd64", {{"url", "https://u:p@cli.test/z.zip?X-Sig=zz"}}}}}}});
  const std::string shown = redactPrepareJobData(data);
  // Covers each way of hiding: two members erased by key, three queries cut off and one user info
  // removed.
  for (const char* secret : {"job-secret", "lease-secret", "sig=abc", "sig=def", "X-Sig", "u:p@"}) {
    EXPECT_THAT(shown, Not(HasSubstr(secret))) << secret;
  }
  // The rest of the URL has to survive; without these two checks, a function that returned nothing
  // useful would pass.
  EXPECT_THAT(shown, HasSubstr("https://blobs.test/b.tgz"));
  EXPECT_THAT(shown, HasSubstr("https://cli.test/z.zip"));
}

TEST(PrepareJobSignal, AcceptsOnlyCancelsForPrepareJobs) {
  struct Case {
    std::string type, data, error;
  };
  // The job type is compared before the data is looked at. A type that is not a string is quoted
  // as text in the error, so 5 shows as "5". A "force-cancel" is accepted and becomes the same
  // cancel signal, so the difference is lost after decoding.
  for (const Case& c : std::vector<Case>{
           {"stack_plan", R"({"stack_configuration_id":"sc"})",
            "incorrect job type \"stack_plan\""},
           {"stack_prepare", R"({"type":"cancel"})", "missing required stack_configuration_id"},
           {"stack_prepare", R"({"stack_configuration_id":"sc"})", "missing \"type\" property"},
           {"stack_prepare", R"({"stack_configuration_id":"sc","type":"pause"})",
            "unsupported signal type \"pause\""},
           {"stack_prepare", R"({"stack_configuration_id":"sc","type":5})",
            "unsupported signal type \"5\""},
           {"stack_prepare", R"({"stack_configuration_id":"sc","type":"force-cancel"})", ""},
       }) {
    SCOPED_TRACE(c.data);
    auto got = decodePrepareJobSignal(
        structs::JobSignal{.JobType = c.type, .Data = *structs::JSONMap::Parse(c.data)});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->configId, "sc");
      // Goes through the enum's own text, which also shows that the signal type was filled in.
      EXPECT_EQ(String(got->signalType), "cancel");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // The enum has a fixed underlying type, so a value without an enumerator may be cast to it and
  // must still print.
  EXPECT_EQ(String(static_cast<prepareJobSignalType>('Q')), "unknown(Q)");
}

TEST(PrepareJobResult, StatusDataHasOnlyWhatWasReached) {
  prepareJobResult r;
  r.configID = "sc-1";
  r.workDir = workingDir("/nonexistent/job");
  auto data = r.forAgentResponse();
  ASSERT_TRUE(data) << data.error().Message();
  // Compares the whole object, so any extra key fails. Without diagnostics there is no "diags" key
  // either, even though the bundle cannot be opened.
  EXPECT_EQ(data->JSON(),
            nlohmann::json({{"stack_configuration_id", "sc-1"}, {"plannable", false}}));

  // Fills the later steps while realZVCLIVersion stays unset, so "zorvane_cli" below holds the
  // configured version alone.
  r.zvCLIVersion = "1.13.0";
  r.stackConfig = stackConfigAnalysis{};
  // A default output value is enough: its two flags are written as false and not left out.
  r.stackConfig->contents.OutputValues["o"] = {};
  r.deployConfig = zvdeploycfg::DeployConfigAnalysis{};
  r.diags.push_back(std::make_shared<const diagnostics::sourcelessDiagnostic>(
      sourcebundle::DiagWarning, "Careful", "a <detail>"));
  data = r.forAgentResponse();
  ASSERT_TRUE(data) << data.error().Message();
  const nlohmann::json& j = data->JSON();
  EXPECT_EQ(j["zorvane_cli"], nlohmann::json({{"configured_version", "1.13.0"}}));
  EXPECT_EQ(
      j["stack_config"]["main_stack"],
      nlohmann::json::parse(R"({"output_values":{"o":{"ephemeral":false,"sensitive":false}}})"));
  // A default analysis still writes its five members, so its presence depends on the optional
  // alone.
  EXPECT_EQ(j["deploy_config"].size(), 5u);
  // The bundle was never extracted: the records end with the reason they carry no snippets.
  ASSERT_EQ(j["diags"].size(), 2u);
  // Read from parsed JSON, so it does not matter whether the writer escapes the angle brackets.
  EXPECT_EQ(j["diags"][0]["detail"], "a <detail>");
  EXPECT_EQ(j["diags"][1]["summary"], "Error preparing response");
  // Only the fixed start is compared; the reason after the colon is left open.
  EXPECT_THAT(j["diags"][1]["detail"].get<std::string>(),
              ::testing::StartsWith("Opening source bundle failed: "));

  // The same result is asked again after one more field is set. forAgentResponse builds its
  // document from the fields on each call, so the second answer shows both versions.
  r.realZVCLIVersion = *semver::ParseVersion("1.13.2");
  EXPECT_EQ(r.forAgentResponse()->JSON()["zorvane_cli"],
            nlohmann::json({{"configured_version", "1.13.0"}, {"version", "1.13.2"}}));
}

TEST(RawConfigBlob, RoundTripsAndRefusesOtherFormatVersions) {
  prepareJobResult r;
  ::zorvane1::ProviderPackage p;
  p.set_source_addr("registry.test/acme/cloud");
  p.set_version("1.2.3");
  r.selectedProviders = {p};
  // Indexing creates the schema entry under the provider's address, and the chain then adds one
  // attribute to its configuration block.
  r.providerSchemas["registry.test/acme/cloud"]
      .mutable_provider_config()
      ->mutable_block()
      ->add_attributes()
      ->set_name("region");
  auto blob = r.forRawConfigBlob();
  ASSERT_TRUE(blob);
  // Reads the blob with the loader, so both ends of the format are tested against each other.
  auto back = loadRawConfigBlob(*blob);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ((*back)->format_version(), 1);
  ASSERT_EQ((*back)->provider_plugins_size(), 1);
  EXPECT_EQ((*back)->provider_plugins(0).version(), "1.2.3");
  EXPECT_EQ((*back)->provider_schemas().size(), 1u);

  // Built by hand, because forRawConfigBlob writes only its own format version.
  zvstacksagent1::StackConfig v2;
  v2.set_format_version(2);
  EXPECT_EQ(loadRawConfigBlob(v2.SerializeAsString()).error().Message(),
            "unsupported raw config format version 2");
  // In protobuf a number that the message does not carry reads as 0, so the version check also
  // refuses a blob that has no version.
  EXPECT_EQ(loadRawConfigBlob("").error().Message(), "unsupported raw config format version 0");
}

TEST(StacksZorvaneVersion, NeedsOneThirteenOrLater) {
  // By semver order 1.13.0-rc1 comes before 1.13.0, so a plain comparison with 1.13.0 would refuse
  // it; release candidates of the minimum version must pass.
  for (const char* ok : {"1.13.0", "1.13.0-rc1", "2.0.0", "1.14.3"}) {
    EXPECT_EQ(validateStacksZorvaneVersion(*semver::ParseVersion(ok), "f"), nullptr) << ok;
  }
  // The highest minor version below the limit, with a patch number that must not lift it over.
  auto d = validateStacksZorvaneVersion(*semver::ParseVersion("1.12.9"), "git::https://h/r//.v");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Description().Summary, "Unsupported Zorvane version");
  EXPECT_EQ(d->Description().Detail,
            "Stacks requires Zorvane version 1.13.x or later, but version 1.12.9 was selected. "
            "Please update your .zorvane-version file to specify a supported version.");
  // A version chosen in the configuration counts as an external cause, unlike the "internal"
  // origin that ReportPanic gives a crash.
  EXPECT_EQ(diagnostics::DiagnosticCausedByOrigin(*d), "external");
}

TEST(PrepareJobExecution, NeedsTheBundleURLBeforeAnythingRuns) {
  nlohmann::json data = prepareJobData();
  // Decoding accepts the missing URL, so the refusal has to come from executePrepareJob.
  data["config"].erase("source_bundle_download_url");
  auto job = decodeData(data);
  ASSERT_TRUE(job) << job.error().Message();
  auto sender = NewDiscardSender();
  auto [result, err] = executePrepareJob(Background(), {}, **job, *sender);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(),
            "expected Stack Prepare Config Source Bundle URL to not be empty, but it is");
  // The result is present even with an error, so it can be read here. Its fields still hold their
  // initial values, which shows that no step has filled them.
  EXPECT_FALSE(result->plannable);
  EXPECT_TRUE(result->zvCLIVersion.empty());
}

}  // namespace
}  // namespace zvk::stacks
