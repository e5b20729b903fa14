/*
 * Checks the aggregation job both as a whole and in its parts. The fixture runs two loopback
 * servers that answer from the maps in aggServed and record the headers and uploads they receive.
 * A test serves a bundle, fills the maps, builds job data and runs it through the real component,
 * then checks the statuses and the recorded traffic. The tests outside the fixture need no server
 * and call the decoders and the comparison directly.
 */
#include "core/components/stacks/aggregate_outputs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/components/stacks/signal_test_util.h"
#include "core/components/stacks/stacks.h"
#include "test/fakes/http_server.h"

namespace zvk::stacks {
namespace {

namespace fs = std::filesystem;

// What the loopback servers saw and what they serve, by path.
struct aggServed {
  // Held for a whole request, since the HTTP library may handle requests on several threads at
  // once.
  std::mutex mu;
  std::map<std::string, std::string> bodies;
  std::map<std::string, std::string> auth;       // path -> Authorization header ("-" when none)
  std::map<std::string, std::string> puts;       // path -> uploaded body
  std::map<std::string, std::string> redirects;  // path -> Location of a 302
};

// The handler keeps a reference, so `s` must outlive the server. It tries upload, redirect and
// body in that order, which means that a redirect hides a body under the same path.
fakes::HttpServer::Handler AggHandler(aggServed& s) {
  return [&s](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(s.mu);
    // Recorded before the request is answered, so redirects and 404s leave a trace too. A path
    // without an entry was never requested, and a repeated request overwrites the earlier one.
    s.auth[req.path] =
        req.has_header("Authorization") ? req.get_header_value("Authorization") : std::string("-");
    if (req.method == "PUT") {
      s.puts[req.path] = req.body;
      return;
    }
    if (auto r = s.redirects.find(req.path); r != s.redirects.end()) {
      res.status = 302;
      res.set_header("Location", r->second);
      return;
    }
    auto it = s.bodies.find(req.path);
    // Only a path that was never set gives 404. A path set to "" is found and served as a
    // successful response of size 0, which the empty download case needs.
    if (it == s.bodies.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/json");
  };
}

std::string ReadAggFile(const fs::path& p) {
  // Binary mode keeps the bytes of the gzip archive unchanged.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AggregateOutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs in parallel processes out of each other's
    // directories.
    root_ = fs::temp_directory_path() /
            ("aggout-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that ended before TearDown may have left under the same name.
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Serves a bundle whose deployments configuration is `deploy_src` (none: no such directory).
  void ServeBundle(const std::string& deploy_src) {
    const fs::path b = root_ / "bundle";
    // The manifest maps the repository to the local directory pkg, so the sources ending in
    // //stack and //deploy in JobData lead to pkg/stack and pkg/deploy.
    fs::create_directories(b / "pkg" / "stack");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // tar reads it.
    std::ofstream(b / "zorvane-sources.json") << R"({"zorvane_source_bundle": 1, "packages": [
             {"source": "git::https://host.test/a.git", "local": "pkg", "meta": {}}]})";
    if (!deploy_src.empty()) {
      fs::create_directories(b / "pkg" / "deploy");
      std::ofstream(b / "pkg" / "deploy" / "main.zvdeploy.vsk") << deploy_src;
    }
    const fs::path archive = root_ / "bundle.tar.gz";
    // -C makes the archived names relative to the bundle directory, which puts the manifest at the
    // root of the archive.
    const std::string cmd =
        "tar -C " + b.string() + " -czf " + archive.string() + " zorvane-sources.json pkg";
    // A fatal assertion in a helper only leaves the helper; the calling test goes on, now without
    // a served archive.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    main_.bodies["/bundle.tar.gz"] = ReadAggFile(archive);
  }

  // With `previous` left true, the test has to serve /prev, or the run ends with a 404.
  // DownloadFailuresEndTheRunWithTheirError uses exactly that.
  nlohmann::json JobData(const nlohmann::json& urls, const std::string& mode = "normal",
                         bool previous = true) {
    nlohmann::json inputs = {{"deployment_output_download_urls", urls}};
    if (previous) inputs["previous_stack_output_summary_download_url"] = srv_.URL("/prev");
    return {{"stack_plan_operation_id", "agg-1"},
            {"stack_id", "st-1"},
            {"plan_mode", mode},
            {"job_api_token", "tok"},
            {"config",
             {{"source_bundle_url", srv_.URL("/bundle.tar.gz")},
              {"raw_config_url", srv_.URL("/raw")},
              {"stack_config", {{"source", "git::https://host.test/a.git//stack"}}},
              {"deploy_config", {{"source", "git::https://host.test/a.git//deploy"}}}}},
            {"outputs", {{"stack_output_summary_upload_url", srv_.URL("/summary")}}},
            {"inputs", inputs}};
  }

  // Dereferences the conversion without a check, so `data` has to be something that JSONMap
  // accepts.
  static structs::Job RawJob(const nlohmann::json& data,
                             const std::string& type = "stack_aggregate_outputs") {
    structs::Job j;
    j.Type = type;
    j.Data = *structs::JSONMap::FromJSON(data);
    return j;
  }

  config::Config AgentConfig() {
    config::Config c;
    c.DataDir = (root_ / "data").string();
    // Makes srv_ the agent's own service, so requests to it carry the token and those to
    // elsewhere_ do not.
    c.Address = srv_.URL("");
    return c;
  }

  struct seenStatus {
    std::string type, status, error;
    nlohmann::json data;
  };
  // Runs the job through the component and gives its statuses.
  std::vector<seenStatus> Run(const structs::Job& job) {
    auto component = NewOutputAggregation(AgentConfig(), {});
    EXPECT_TRUE(component.has_value());
    // Execute returns before the statuses are read, so the channel must have room for all of them;
    // the runs here send two.
    components::JobStatusChan statuses{8};
    EXPECT_TRUE((*component)->Execute(job, statuses, telemetry::Telemetry()).has_value());
    std::vector<seenStatus> out;
    // Does not wait: whatever the run sent is already in the channel, and an empty channel ends
    // the loop.
    while (auto s = statuses.TryReceive()) {
      // A status without data is given as JSON null, so that tests can compare it without a
      // separate check.
      out.push_back({(*s)->Type, (*s)->Status, (*s)->Error,
                     (*s)->Data.present() ? (*s)->Data.JSON() : nlohmann::json()});
    }
    return out;
  }

  fs::path root_;
  // Declared before the servers, so that they are constructed first and destroyed last; the
  // handlers refer to them the whole time.
  aggServed main_, other_;
  fakes::HttpServer srv_{AggHandler(main_)};
  // A second loopback address gives a different host, which is what the token rule looks at.
  fakes::HttpServer elsewhere_{AggHandler(other_), "", "", "127.0.0.2"};
};

// "sum" needs two deployments and "name" one, while "same" and "nested" are constants that need no
// download.
const char* const kAggPublishConfig = R"(
publish_output "sum" {
  value = deployment.a.x + deployment.b.y
}
publish_output "name" {
  value = deployment.a.name
}
publish_output "same" {
  value = 1
}
publish_output "nested" {
  value = { k = [1, 2] }
}
)";

TEST_F(AggregateOutputsTest, PublishesComparesAndUploadsTheSummary) {
  ServeBundle(kAggPublishConfig);
  main_.bodies["/deploy/a"] = R"({"deployment_name": "a", "values": {"x": 1, "name": "old"}})";
  // A later document of the same deployment replaces the earlier one.
  main_.redirects["/redirect"] = "/deploy/a2";
  main_.bodies["/deploy/a2"] = R"({"deployment_name": "a", "values": {"x": 2, "name": "web"}})";
  other_.bodies["/deploy/b"] = R"({"deployment_name": "b", "values": {"y": 40}})";
  // Set up to give each kind of outcome: "sum" goes from 41 to 42, "name" is new, "gone"
  // disappears, and "same" and "nested" differ only in how the number 1 is written, which is no
  // change.
  main_.bodies["/prev"] = R"({"published_outputs": {
      "sum": {"name": "sum", "value": 41}, "same": {"value": 1.0},
      "nested": {"value": {"k": [1.0, 2]}}, "gone": {"value": "bye"}}})";
  // Sent under the alternative job type, while the statuses are expected to carry the main one.
  // Deployment a comes first and again last, through the redirect, so x is 2 and the sum is 2 +
  // 40.
  auto statuses = Run(
      RawJob(JobData({srv_.URL("/deploy/a"), elsewhere_.URL("/deploy/b"), srv_.URL("/redirect")}),
             "stack_output_aggregation"));

  // One status for the start with only the id, and one for the end with the full response.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].type, "stack_aggregate_outputs");
  EXPECT_EQ(statuses[0].data, nlohmann::json({{"stack_aggregate_outputs_id", "agg-1"}}));
  EXPECT_EQ(statuses[1].type, "stack_aggregate_outputs");
  EXPECT_EQ(statuses[1].status, "finished") << statuses[1].error;
  // The count of 4 covers the current outputs, the two unchanged ones included; "gone" appears in
  // the diff but is not counted.
  EXPECT_EQ(statuses[1].data, nlohmann::json::parse(R"({
      "stack_aggregate_outputs_id": "agg-1", "published_output_count": 4,
      "published_output_diff": {
        "sum": {"Action": "update", "Before": 41.0, "After": 42.0},
        "name": {"Action": "create", "Before": null, "After": "web"},
        "gone": {"Action": "delete", "Before": "bye", "After": null}}})"));

  // The token goes to the service host only, never to another loopback address.
  EXPECT_EQ(main_.auth["/deploy/a"], "Bearer tok");
  EXPECT_EQ(main_.auth["/prev"], "Bearer tok");
  // "-" proves two things: the request arrived, and it had no Authorization header. A path never
  // asked for would give an empty string here.
  EXPECT_EQ(other_.auth["/deploy/b"], "-");
  // Nor across a redirect, even one to the same host.
  EXPECT_EQ(main_.auth["/redirect"], "Bearer tok");
  EXPECT_EQ(main_.auth["/deploy/a2"], "-");

  ASSERT_TRUE(main_.puts.contains("/summary"));
  const nlohmann::json summary = nlohmann::json::parse(main_.puts["/summary"]);
  EXPECT_EQ(summary["version"], "v1");
  EXPECT_EQ(summary["type"], "stack_outputs");
  EXPECT_EQ(summary["stack_id"], "st-1");
  const nlohmann::json& outs = summary["published_outputs"];
  std::vector<std::string> names;
  for (const auto& [k, v] : outs.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "nested", "same", "sum"}));
  EXPECT_EQ(outs["sum"]["name"], "sum");
  // The JSON library compares integers and floating numbers by value, so this holds for 42 as well
  // as for 42.0.
  EXPECT_EQ(outs["sum"]["value"], 42.0);
  EXPECT_EQ(outs["nested"]["value"], nlohmann::json::parse(R"({"k": [1.0, 2.0]})"));
  EXPECT_EQ(outs["sum"]["source_range"]["Start"]["Line"], 3);
  EXPECT_TRUE(
      outs["sum"]["source_range"]["Filename"].get<std::string>().ends_with("main.zvdeploy.vsk"));
}

// Each deployment output is read on its own, as deep as the JSON rules let a value nest: one that
// a reader of doubles refuses (a number beyond a double) is named, and the published outputs that
// do not use it are published; a value 511 levels deep passes the whole chain.
TEST_F(AggregateOutputsTest, ReadsEachDeploymentOutputOnItsOwn) {
  ServeBundle(R"(
publish_output "deep" {
  value = deployment.a.deep
}
publish_output "good" {
  value = deployment.a.good
}
)");
  // The deployment document adds two levels around this value, 513 in all, and the previous
  // summary three, 514 in all.
  const std::string deep = std::string(511, '[') + "1" + std::string(511, ']');
  // "big" is a 1 with 400 zeros, beyond the largest double of about 1.8e308. No published output
  // refers to it, so it may only cause a warning.
  main_.bodies["/deploy/a"] = R"({"deployment_name": "a", "values": {"deep": )" + deep +
                              R"(, "big": 1)" + std::string(400, '0') + R"(, "good": "yes"}})";
  // The previous summary holds a value as deep, around its three levels of document.
  main_.bodies["/prev"] = R"({"published_outputs": {"deep": {"value": )" + deep + "}}}";
  auto statuses = Run(RawJob(JobData({srv_.URL("/deploy/a")})));

  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].status, "finished") << statuses[1].error;
  // "deep" and "good"; the unreadable "big" is an output of the deployment and not a published
  // one.
  EXPECT_EQ(statuses[1].data["published_output_count"], 2);
  // The previous summary holds the same value, so there is no change to report, however deep it
  // is.
  EXPECT_FALSE(statuses[1].data["published_output_diff"].contains("deep"));
  // Searched as dumped text, in which quotes inside strings are escaped; this is why the expected
  // message below contains backslashes.
  const std::string diags = statuses[1].data["diags"].dump();
  EXPECT_NE(diags.find("Unreadable deployment output"), std::string::npos) << diags;
  EXPECT_NE(diags.find(R"(The output \"big\" of deployment \"a\" cannot be read: number out)"),
            std::string::npos)
      << diags;
  EXPECT_NE(diags.find("is too large: numbers are at most about 1.8e308"), std::string::npos)
      << diags;

  ASSERT_TRUE(main_.puts.contains("/summary"));
  const std::string& summary = main_.puts["/summary"];
  EXPECT_NE(summary.find(R"("good":{"name":"good","value":"yes")"), std::string::npos) << summary;
  // Looks for the brackets in the raw upload, which shows that the value came through with its
  // full depth.
  EXPECT_NE(summary.find(R"("value":)" + deep), std::string::npos);
}

TEST_F(AggregateOutputsTest, DestroyModeDeletesEveryPreviousOutput) {
  // Destroy mode still loads the configuration, so a bundle has to be served although none of its
  // outputs is evaluated.
  ServeBundle(kAggPublishConfig);
  main_.bodies["/prev"] = R"({"published_outputs": {"a": {"value": 1}, "b": {"value": [true]}}})";
  // Nothing is downloaded from the deployment URLs in destroy mode.
  auto statuses = Run(RawJob(JobData({srv_.URL("/missing")}, "destroy")));
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].status, "finished") << statuses[1].error;
  EXPECT_EQ(statuses[1].data, nlohmann::json::parse(R"({
      "stack_aggregate_outputs_id": "agg-1", "published_output_count": 0,
      "published_output_diff": {
        "a": {"Action": "delete", "Before": 1.0, "After": null},
        "b": {"Action": "delete", "Before": [true], "After": null}}})"));
  // Uses contains because indexing the map would add the entry that must not be there. The path is
  // not served either, so a request to it would have failed the run.
  EXPECT_FALSE(main_.auth.contains("/missing"));
  // The upload takes place in this mode too, and its empty object is what the next run would find
  // as the previous summary.
  EXPECT_EQ(nlohmann::json::parse(main_.puts["/summary"])["published_outputs"],
            nlohmann::json::object());

  // Without a previous summary the change map is empty but present.
  main_.puts.clear();
  auto none = Run(RawJob(JobData(nlohmann::json::array(), "destroy", false)));
  ASSERT_EQ(none.size(), 2u);
  // Tells an empty comparison from a missing one: indexing an absent member would give null, which
  // is not equal to {}.
  EXPECT_EQ(none[1].data["published_output_diff"], nlohmann::json::object());
  EXPECT_TRUE(main_.puts.contains("/summary"));
}

TEST_F(AggregateOutputsTest, ErrorDiagnosticsUploadNothing) {
  struct Case {
    std::string name, deploy_src;
    std::string summary;  // of the first error diagnostic
  };
  for (const Case& c : {
           // A deployment whose download has no content is not declared to the expressions.
           Case{"empty download", kAggPublishConfig, "Reference to undeclared deployment output"},
           Case{"no configuration", "", "Missing deployments configuration"},
       }) {
    SCOPED_TRACE(c.name);
    // The first case leaves a deploy directory behind, and the second one needs a bundle without
    // it.
    fs::remove_all(root_ / "bundle");
    ServeBundle(c.deploy_src);
    // Present but empty, so the download succeeds with size 0 instead of failing with a 404.
    main_.bodies["/empty"] = "";
    main_.puts.clear();
    // The previous summary is left out, so that the missing /prev cannot end the run before the
    // case under test does.
    auto statuses = Run(RawJob(JobData({srv_.URL("/empty")}, "normal", false)));
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].status, "errored");
    // The run fails with the bare diagnostics error, which leaves the error text empty; the reason
    // is in "diags".
    EXPECT_EQ(statuses[1].error, "");
    EXPECT_EQ(statuses[1].data["published_output_count"], 0);
    // Both cases fail before the comparison, so the member is missing and not an empty object.
    EXPECT_FALSE(statuses[1].data.contains("published_output_diff"));
    ASSERT_TRUE(statuses[1].data["diags"].is_array());
    EXPECT_EQ(statuses[1].data["diags"][0]["summary"], c.summary) << statuses[1].data.dump();
    EXPECT_TRUE(main_.puts.empty());
  }
}

TEST_F(AggregateOutputsTest, DownloadFailuresEndTheRunWithTheirError) {
  ServeBundle(kAggPublishConfig);
  main_.bodies["/bad"] = "{not json";
  struct Case {
    nlohmann::json urls;
    bool previous;
    std::string error;
  };
  // The first two cases fail while deployment documents are fetched and carry that prefix. The
  // third has no deployment URLs, so only the previous summary can fail, and its error comes
  // without a prefix.
  for (const Case& c : {
           Case{nlohmann::json::array({srv_.URL("/nope")}), false,
                "fetching deployment outputs: request failed: 404 Not Found"},
           Case{nlohmann::json::array({srv_.URL("/bad")}), false,
                "fetching deployment outputs: failed to decode deployment outputs: "},
           Case{nlohmann::json::array(), true, "request failed: 404 Not Found"},
       }) {
    auto statuses = Run(RawJob(JobData(c.urls, "normal", c.previous)));
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].status, "errored");
    // Only the start is compared, because the malformed document's message goes on with the
    // parser's own words.
    EXPECT_TRUE(statuses[1].error.starts_with(c.error)) << statuses[1].error;
    EXPECT_TRUE(main_.puts.empty());
  }
}

// Each case changes one member of otherwise valid data, so the expected error can only come from
// that member.
TEST(AggregateOutputsDecode, RefusesBadJobData) {
  const nlohmann::json good = {
      {"stack_plan_operation_id", "op"},
      {"stack_id", "st"},
      {"plan_mode", "normal"},
      {"config",
       {{"source_bundle_url", "https://h/b"},
        {"raw_config_url", "https://h/r"},
        {"stack_config", {{"source", "git::https://h/r.git//s"}}},
        {"deploy_config", {{"source", "git::https://h/r.git//d"}}}}},
      {"outputs", {{"stack_output_summary_upload_url", "https://h/up"}}},
      {"inputs", {{"deployment_output_download_urls", {"https://h/d1", "https://h/d2"}}}}};
  struct Case {
    std::string path;      // JSON pointer of the changed member
    nlohmann::json value;  // null with remove: the member is removed
    bool remove;
    std::string error;
  };
  // The null list entry is the second one, which shows that the check goes past the first. The
  // same null is refused for the upload URL, while the previous summary URL fails only on a wrong
  // kind such as 7.
  for (const Case& c : std::vector<Case>{
           {"/stack_plan_operation_id", nullptr, true, "missing required stack_plan_operation_id"},
           {"/stack_id", 3, false, "stack_id must be a string"},
           {"/plan_mode", "", false, "plan_mode must not be empty"},
           {"/config/source_bundle_url", nullptr, true,
            "invalid 'config' value: source_bundle_url is required and must be a JSON string"},
           {"/outputs", nlohmann::json::array(), false, "outputs must be a JSON object"},
           {"/outputs/stack_output_summary_upload_url", nullptr, false,
            "stack_output_summary_upload_url is required"},
           {"/inputs", nlohmann::json::array(), false, "must be a JSON object"},
           {"/inputs/deployment_output_download_urls", nullptr, true,
            "missing required deployment_output_download_urls"},
           {"/inputs/deployment_output_download_urls", "https://h/d", false,
            "deployment_output_download_urls should be a list of strings"},
           {"/inputs/deployment_output_download_urls/1", nullptr, false,
            "deployment_output_download_urls contains invalid url: "},
           {"/inputs/previous_stack_output_summary_download_url", 7, false,
            "invalid previous_stack_output_summary_download_url: "},
           {"/timeout", "soon", false, "failed parsing timeout: "},
       }) {
    SCOPED_TRACE(c.path);
    nlohmann::json data = good;
    const nlohmann::json::json_pointer ptr(c.path);
    if (c.remove) {
      // Removal goes through the parent, since erase needs a key there; the cases that remove
      // something all name object members.
      data[ptr.parent_pointer()].erase(ptr.back());
    } else {
      // Assigning through a pointer creates the member when it is missing, as "timeout" and the
      // previous summary URL are in the valid data.
      data[ptr] = c.value;
    }
    auto j = decodeOutputAggregationJob(
        [&] {
          structs::Job job;
          job.Type = "stack_aggregate_outputs";
          job.Data = *structs::JSONMap::FromJSON(data);
          return job;
        }(),
        workingDir(), config::Config());
    ASSERT_FALSE(j.has_value());
    // Compares the start only, as several messages end with details from the URL or duration
    // parser.
    EXPECT_TRUE(j.error().Message().starts_with(c.error)) << j.error().Message();
  }

  // The data is valid here, so the job type is the only thing left to refuse.
  structs::Job job;
  job.Type = "stack_plan";
  job.Data = *structs::JSONMap::FromJSON(good);
  auto wrong = decodeOutputAggregationJob(job, workingDir(), config::Config());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "unsupported job type \"stack_plan\"");

  // Absent or non-text timeouts run under 24 hours; an empty URL list is accepted.
  nlohmann::json data = good;
  // A number is not text, so it is passed over for the default, whereas the text "soon" above is
  // an error.
  data["timeout"] = 5;
  data["inputs"]["deployment_output_download_urls"] = nlohmann::json::array();
  job.Type = "stack_output_aggregation";
  job.Data = *structs::JSONMap::FromJSON(data);
  auto ok = decodeOutputAggregationJob(job, workingDir(), config::Config());
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ((*ok)->timeout, std::chrono::hours(24));
  EXPECT_TRUE((*ok)->inputs.DeploymentOutputDownloadUrls.empty());
  // The valid data has no previous summary URL, and this is accepted as an empty optional.
  EXPECT_FALSE((*ok)->inputs.PreviousStackOutputURL.has_value());
  EXPECT_EQ((*ok)->jobTypeName(), "stack_aggregate_outputs");
}

// Each row gives a job type, the signal data and the expected error, with "" for a signal that is
// accepted. Both job type names are accepted, and so are "cancel" and "force-cancel".
TEST(AggregateOutputsDecode, Signals) {
  testutil::ExpectSignalCases(
      decodeOutputAggregationJobSignal,
      {
          {"stack_output_aggregation", {{"stack_plan_operation_id", "op"}, {"type", "cancel"}}, ""},
          {"stack_aggregate_outputs",
           {{"stack_plan_operation_id", "op"}, {"type", "force-cancel"}},
           ""},
          {"stack_apply",
           {{"stack_plan_operation_id", "op"}, {"type", "cancel"}},
           "incorrect job type \"stack_apply\""},
          {"stack_aggregate_outputs",
           {{"type", "cancel"}},
           "missing required stack_plan_operation_id"},
          {"stack_aggregate_outputs",
           {{"stack_plan_operation_id", "op"}},
           "missing \"type\" property"},
          {"stack_aggregate_outputs",
           {{"stack_plan_operation_id", "op"}, {"type", "pause"}},
           "unsupported signal type \"pause\""},
      });
}

TEST(AggregateOutputsChanges, ComparesJSONKindsWithNumbersAsDoubles) {
  struct Case {
    const char* before;  // null: no previous output
    const char* after;   // null: no current output
    const char* action;  // empty: no entry
  };
  // The text "null" is an output whose value is JSON null, while nullptr means that there is no
  // such output. This is why "null" to "false" is an update and nullptr to "3" a creation.
  for (const Case& c : std::vector<Case>{
           {"1", "1.0", ""},
           {"1", "2", "update"},
           {"{\"a\":[1,{\"b\":null}]}", "{\"a\":[1.0,{\"b\":null}]}", ""},
           {"{\"a\":1}", "{\"a\":1,\"b\":1}", "update"},
           {"[1,2]", "[2,1]", "update"},
           {"\"1\"", "1", "update"},
           {"null", "false", "update"},
           {"{}", "[]", "update"},
           {nullptr, "3", "create"},
           {"3", nullptr, "delete"},
       }) {
    SCOPED_TRACE(std::string(c.before ? c.before : "-") + " -> " + (c.after ? c.after : "-"));
    // A side given as nullptr leaves its map empty, which is how a missing output looks to the
    // comparison.
    outputValueMap prev, cur;
    if (c.before) prev["o"] = nlohmann::json::parse(c.before);
    if (c.after) cur["o"] = nlohmann::json::parse(c.after);
    auto changes = publishedOutputChangeSummary(cur, prev);
    if (std::string(c.action).empty()) {
      EXPECT_TRUE(changes.empty());
      continue;
    }
    // Both maps hold at most the one name "o", so a difference gives exactly one entry. This must
    // hold before the lookups below, which would otherwise add a blank entry.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes["o"].Action, c.action);
    // A default JSON value is null, which is what the summary holds for the side that is absent.
    EXPECT_EQ(changes["o"].Before, c.before ? nlohmann::json::parse(c.before) : nlohmann::json());
    EXPECT_EQ(changes["o"].After, c.after ? nlohmann::json::parse(c.after) : nlohmann::json());
  }
}

}  // namespace
}  // namespace zvk::stacks
