// Runs with customer-held-key state encryption through the real zvk-agent-core: the stand-in
// CLI's remote backend reads and writes state through the run's local API proxy, which keeps the
// state in storage encrypted, and the key service is the loopback stand-in of the AWS services.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "internal/hyok/kms.h"
#include "lib/remotekeyencryption/blob.h"
#include "lib/zvjson/testing.h"
#include "test/core/run_env.h"
#include "test/fakes/hyok/key_services.h"
#include "test/fakes/scoped_env.h"

namespace zvk::coretest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The same 32 bytes are used twice: SetUp has the key service wrap them for the job, and OpenBlob
// decrypts with them directly. A stored blob therefore opens here only if the core encrypted it
// under the key it got by unwrapping the job's copy.
const std::string kDataKey(32, 'd');
// This text and kJSONState both contain the word "marker", which the encrypted run looks for in
// the stored blobs. Keep the word in both, or that check passes without proving anything.
const std::string kState = R"({"version":4,"serial":1,"marker":"plain-state-marker"})";
const std::string kJSONState =
    R"({"format_version":"1.0","values":{"root_module":{"resources":[]}},"marker":"json-marker"})";

std::string FixtureLine(const std::string& rel) {
  std::string s = zvjson::testing::ReadSourceFile(rel);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The run environment with state versions served by the fake service over a gzipping storage,
// and the AWS key services stand-in that wraps the run's data key.
struct HyokEnv {
  // Must stay declared before `aws`, whose initializer calls keys.URL(); members are built in
  // declaration order.
  fakes::KeyServices keys;
  fakes::ScopedEnv aws{"AWS_ENDPOINT_URL", keys.URL()};
  fakes::ScopedEnv aws_sts{"AWS_ENDPOINT_URL_STS", std::nullopt};
  fakes::ScopedEnv aws_kms{"AWS_ENDPOINT_URL_KMS", std::nullopt};
  RunEnv env;
  std::unique_ptr<fakes::BlobStore> storage;
  nlohmann::json hyok_config;

  // An ASSERT leaves only the function it stands in, so callers wrap this in
  // ASSERT_NO_FATAL_FAILURE. env.SetUp comes first because env.svc is used further down.
  void SetUp(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(env.SetUp(name, {}));
    auto st = fakes::BlobStore::Start({.Gzip = true});
    ASSERT_TRUE(st) << st.error().Message();
    storage = std::move(*st);
    env.svc->ServeStateVersions(storage.get(), "run-token");
    const fakes::KeyServiceExpect& x = keys.Expect();
    // The key is wrapped with the same token, region, role and key ARN that hyok_config gives the
    // core, so both sides address the same key.
    auto kms = hyok::NewAWSKMS(Background(), x.JWT, {x.Region, x.RoleArn, x.KeyArn});
    ASSERT_TRUE(kms) << kms.error().Message();
    auto wrapped = (*kms)->Encrypt(Background(), kDataKey);
    ASSERT_TRUE(wrapped) << wrapped.error().Message();
    // Only the wrapped key goes into the job, never kDataKey itself. The ciphertext is raw bytes,
    // and dumping a JSON string that is not valid UTF-8 throws, hence the base64.
    hyok_config = {
        {"identity_token", x.JWT},
        {"encrypted_data_key",
         {{"id", "dek-1"}, {"encrypted_dek", hyok::EncodeBase64(wrapped->Ciphertext)}}},
        {"aws_kms_key", {{"region", x.Region}, {"role_arn", x.RoleArn}, {"key_arn", x.KeyArn}}}};
  }

  // A plan or apply job with the feature on whose stand-in CLI plays `cli` for the operation.
  structs::Job Job(const std::string& id, const std::string& op, const nlohmann::json& cli,
                   const nlohmann::json& hyok, const std::string& plan_run) {
    const std::string scenario = (env.dir / ("scenario-" + id + ".json")).string();
    auto out = [](const std::string& text) {
      return nlohmann::json{{"output", {{{"stdout", text}}}}};
    };
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any run can read it.
    std::ofstream(scenario)
        << nlohmann::json{{"version", "1.15.0"},
                          {"commands",
                           {{"init", {nlohmann::json::object()}},
                            {"modules -json", {out(R"({"format_version":"1.0","modules":[]})")}},
                            {op, {cli}},
                            {"show -json",
                             {out(FixtureLine("core/components/zorvane/testdata/plan.json"))}},
                            {"providers schema -json",
                             {out(FixtureLine("core/components/zorvane/testdata/schemas.json"))}},
                            {"show -no-color", {out("Readable plan text")}}}}}
               .dump();
    auto url = [&](const std::string& name, const std::string& run) {
      return env.store->URL("/" + name + "/" + run + "?s=1");
    };
    nlohmann::json data{{"run_id", id},
                        {"operation", op},
                        {"zorvane_url", env.store->URL("/cli.zip?sig=s")},
                        {"zorvane_checksum", env.cli_sum},
                        {"zorvane_log_url", url("logs", id)},
                        {"configuration_version_url", env.store->URL("/cv?sig=s")},
                        {"filesystem_url", url("fs", plan_run)},
                        {"json_plan_url", url("plan", id)},
                        {"json_provider_schemas_url", url("schemas", id)},
                        {"sanitized_plan_url", url("sanitized", id)},
                        {"json_redacted_plan_url", url("redacted", id)},
                        {"zorvane_show_output_url", url("text", id)},
                        {"plan_id", "plan-" + plan_run},
                        {"organization_name", "org"},
                        {"workspace_name", "ws"},
                        {"token", "run-token"},
                        {"timeout", "10m"},
                        {"hyok_config", hyok},
                        {"environment",
                         {{std::string(fakes::kFakeCLIScenarioEnv), scenario},
                          {std::string(fakes::kFakeCLILogEnv), env.CliLog()}}}};
    structs::Job job{
        .Version = 1, .Type = op, .Features = {}, .Data = *structs::JSONMap::Parse(data.dump())};
    // Set for every job, including the plain run, so there the absent identity token alone decides
    // that state is not encrypted.
    job.Features.Set("hyok-state-encryption", true);
    return job;
  }

  // The state service URL the stand-in CLI used in run `id`.
  std::string StateService(const std::string& id) const {
    std::smatch m;
    // Has to be a named string: the match holds iterators into it until m[1] is copied out.
    const std::string log = env.RunLog(id);
    if (!std::regex_search(log, m, std::regex("remote backend: (\\S+)"))) return "";
    return m[1];
  }
};

// Without `write` the key is left out altogether, and the scenario only reads state.
nlohmann::json RemoteBackend(const nlohmann::json& write = nullptr) {
  nlohmann::json rb = {{"workspace", "ws"}, {"read", true}};
  if (!write.is_null()) rb["write"] = write;
  return rb;
}

// True when nothing listens on the loopback port of `url` ("http://127.0.0.1:N/...").
bool PortIsFree(const std::string& url) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("127\\.0\\.0\\.1:(\\d+)/"))) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(m[1])));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
  ::close(fd);
  return refused;
}

// Decrypts a stored blob as the object `id`.
Result<std::string> OpenBlob(const std::string& blob, const std::string& id) {
  retryhttp::BytesReader src(blob);
  auto r = remotekeyencryption::NewStreamReader(kDataKey, id, src);
  if (!r) return Fail(r.error());
  return retryhttp::ReadAll(**r);
}

// The three runs share one service and storage, and their order matters: the first plan finds no
// state, the apply writes sv-1, and the last plan reads it back.
TEST(HyokStateRun, PlanApplyAndPlanKeepTheStateEncryptedInStorage) {
  HyokEnv h;
  ASSERT_NO_FATAL_FAILURE(h.SetUp("hyok_state_e2e_"));
  // The apply's workspace module entries are accepted.
  h.env.svc->QueueResponse("POST", "/api/v2/runs/run-a/modules", {.Status = 201});
  nlohmann::json plan = {{"remote_backend", RemoteBackend()},
                         {"files", {{"zorvane.zvplan", "saved plan"}}},
                         {"output", {{{"stdout", "Plan: 1 to add, 0 to change, 0 to destroy."}}}}};
  nlohmann::json apply = {
      {"remote_backend",
       RemoteBackend(
           {{"form", "upload"}, {"serial", 1}, {"state", kState}, {"json_state", kJSONState}})}};

  ASSERT_NO_FATAL_FAILURE(h.env.Run(h.Job("run-p1", "plan", plan, h.hyok_config, "run-p1")));
  EXPECT_EQ(h.env.JobStatuses("run-p1").back(), "finished");
  EXPECT_THAT(h.env.RunLog("run-p1"), HasSubstr("remote state: none\n"));
  const std::string first = h.StateService("run-p1");
  EXPECT_THAT(first, Not(HasSubstr(h.env.svc->URL())));  // the proxy, not the service
  // Checked once the run has ended: the proxy must not keep listening after its job.
  EXPECT_TRUE(PortIsFree(first)) << first;

  ASSERT_NO_FATAL_FAILURE(h.env.Run(h.Job("run-a", "apply", apply, h.hyok_config, "run-p1")));
  EXPECT_EQ(h.env.JobStatuses("run-a").back(), "finished") << h.env.RunLog("run-a");
  EXPECT_THAT(h.env.RunLog("run-a"), HasSubstr("remote state written: sv-1\n"));
  EXPECT_TRUE(PortIsFree(h.StateService("run-a")));

  // State and JSON state are stored only as blobs bound to the state version; the sanitized
  // JSON state is the one plain copy.
  for (const auto& [path, plain] :
       {std::pair<std::string, std::string>{"state", kState}, {"json-state", kJSONState}}) {
    SCOPED_TRACE(path);
    const auto blob = h.storage->Object("/state-versions/sv-1/" + path);
    ASSERT_TRUE(blob);
    EXPECT_THAT(*blob, Not(HasSubstr("marker")));
    auto opened = OpenBlob(*blob, "sv-1");
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, plain);
    // The same key with another state version's id must fail, which shows that the blob is bound
    // to sv-1 and cannot be swapped between versions.
    EXPECT_FALSE(OpenBlob(*blob, "sv-2"));
  }
  const auto sanitized = h.storage->Object("/state-versions/sv-1/sanitized-state");
  ASSERT_TRUE(sanitized);
  EXPECT_TRUE(nlohmann::json::accept(*sanitized)) << *sanitized;
  // The storage URLs have to work without a token, so neither the core nor the proxy may pass the
  // run's credentials on to storage.
  for (const auto& r : h.storage->Requests()) EXPECT_FALSE(r.HasHeader("Authorization")) << r.Path;
  const auto created = h.env.svc->Requests("POST", "/api/v2/workspaces/ws/state-versions");
  // One creation after a plan and an apply: the plan wrote nothing. The ASSERT also guards
  // created[0].
  ASSERT_EQ(created.size(), 1u);
  EXPECT_THAT(created[0].Body, HasSubstr(R"("hyok-encrypted-data-key")"));

  ASSERT_NO_FATAL_FAILURE(h.env.Run(h.Job("run-p2", "plan", plan, h.hyok_config, "run-p2")));
  EXPECT_EQ(h.env.JobStatuses("run-p2").back(), "finished");
  // The round trip: the CLI sees the exact plain text although storage holds only the encrypted
  // blob.
  EXPECT_THAT(h.env.RunLog("run-p2"), HasSubstr("remote state: " + kState + "\n"));
  EXPECT_TRUE(PortIsFree(h.StateService("run-p2")));
}

TEST(HyokStateRun, WithoutAnIdentityTokenNoProxyStartsAndStateIsPlain) {
  HyokEnv h;
  ASSERT_NO_FATAL_FAILURE(h.SetUp("hyok_plain_e2e_"));
  // Everything else in the config stays, including the wrapped key and the AWS key settings.
  nlohmann::json no_token = h.hyok_config;
  no_token.erase("identity_token");
  nlohmann::json rb = RemoteBackend(
      {{"form", "inline"}, {"serial", 1}, {"state", kState}, {"json_state", kJSONState}});
  // Names the service directly; the later comparison with StateService shows that no proxy address
  // replaced it.
  rb["service_url"] = h.env.svc->URL() + "/api/v2/";
  nlohmann::json plan = {{"remote_backend", rb},
                         {"files", {{"zorvane.zvplan", "saved plan"}}},
                         {"output", {{{"stdout", "Plan: 1 to add, 0 to change, 0 to destroy."}}}}};

  ASSERT_NO_FATAL_FAILURE(h.env.Run(h.Job("run-n", "plan", plan, no_token, "run-n")));
  EXPECT_EQ(h.env.JobStatuses("run-n").back(), "finished") << h.env.RunLog("run-n");
  EXPECT_EQ(h.StateService("run-n"), h.env.svc->URL() + "/api/v2/");
  // A missing object also fails here, since an empty optional never equals a string.
  EXPECT_EQ(h.storage->Object("/state-versions/sv-1/state"), kState);
  EXPECT_EQ(h.storage->Object("/state-versions/sv-1/json-state"), kJSONState);
  const auto created = h.env.svc->Requests("POST", "/api/v2/workspaces/ws/state-versions");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_THAT(created[0].Body, Not(HasSubstr("hyok-encrypted-data-key")));
  // The run's own uploads are plain too.
  EXPECT_EQ(h.env.store->Object("/plan/run-n"),
            zvjson::testing::ReadSourceFile("core/components/zorvane/testdata/plan.json"));
  EXPECT_THAT(h.env.RunLog("run-n"), HasSubstr("remote state written: sv-1\n"));
}

}  // namespace
}  // namespace zvk::coretest
