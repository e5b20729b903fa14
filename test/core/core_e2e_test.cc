// Drives the real zvk-agent-core program through the plugin host, as the launcher does, against
// the fake service, and checks what the service heard.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/plugin/plugin.h"
#include "lib/plugin/client.h"
#include "test/core/scripted_component.h"
#include "test/fakes/broker/broker.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/http_server.h"
#include "test/fakes/hyok/key_services.h"
#include "test/fakes/scoped_env.h"
#include "test/fakes/test_cert.h"
#include "version/version.h"

namespace zvk::coretest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class Capture : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return bytes.size();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

structs::Job PlanJob(const std::string& run_id, const std::string& script_json) {
  auto data = structs::JSONMap::Parse(
      nlohmann::json{{"run_id", run_id}, {"script", nlohmann::json::parse(script_json)}}.dump());
  return structs::Job{.Version = 1, .Type = "plan", .Features = {}, .Data = *data};
}

// The status pushes from index `from` on, each as "agent" or "agent/job status".
std::vector<std::string> PushesFrom(const fakes::FakeService& svc, size_t from) {
  std::vector<std::string> out;
  auto statuses = svc.Statuses();
  for (size_t i = from; i < statuses.size(); ++i) {
    const auto& s = statuses[i];
    out.push_back(s.Job ? s.Status + "/" + s.Job->Status : s.Status);
  }
  return out;
}

// The core program started through the plugin host, as the launcher starts it.
struct CoreProcess {
  void Start() {
    host = plugin::NewClient(plugin::ClientConfig{
        .HandshakeConfig = coreplugin::kHandshakeConfig,
        .Plugins = {{std::string(coreplugin::kPluginName), std::make_shared<coreplugin::Plugin>()}},
        .Cmd = plugin::runner::Cmd{.Path = ZVK_AGENT_CORE,
                                   .Env = {std::string(kComponentsSetting) + "=scripted"}},
        .StartTimeout = 30s,
        .Stderr = err,
        .SyncStdout = out,
        .SyncStderr = err,
        .Logger = mvlog::New({.Name = "plugin", .Level = mvlog::Level::kTrace, .Output = err}),
    });
    auto rpc = host->GetClient();
    ASSERT_TRUE(rpc) << rpc.error().Message();
    auto dispensed = (*rpc)->Dispense(std::string(coreplugin::kPluginName));
    ASSERT_TRUE(dispensed) << dispensed.error().Message();
    core = std::any_cast<std::shared_ptr<coreplugin::Interface>>(*dispensed);
  }

  // Starts the core and initializes it against the service at `address` (token "secret") with
  // request forwarding on, so that it dials the broker the service names.
  void StartForwarding(const std::string& address, const std::string& data_dir) {
    ASSERT_NO_FATAL_FAILURE(Start());
    config::Config cfg;
    cfg.Address = address;
    cfg.Token = "secret";
    cfg.DataDir = data_dir;
    cfg.LogLevel = "debug";
    cfg.RequestForwarding = true;
    auto init = core->Initialize(cfg);
    ASSERT_TRUE(init) << init.error().Message();
  }

  std::shared_ptr<Capture> out = std::make_shared<Capture>();
  std::shared_ptr<Capture> err = std::make_shared<Capture>();
  std::shared_ptr<plugin::Client> host;
  std::shared_ptr<coreplugin::Interface> core;
};

TEST(CoreProgram, ServesTheLauncherAgainstTheService) {
  const fs::path dir = fs::temp_directory_path() / ("core_e2e_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  // Requests are watched as they arrive: the test scripts answers from here.
  std::mutex hook_mu;
  std::function<void(const fakes::RecordedRequest&)> hook;
  auto svc = fakes::FakeService::Start(
      {.Token = "secret", .RetryAfter = "1", .OnRequest = [&](const fakes::RecordedRequest& r) {
         std::function<void(const fakes::RecordedRequest&)> f;
         {
           std::lock_guard lock(hook_mu);
           f = hook;
         }
         if (f) f(r);
       }});
  ASSERT_TRUE(svc) << svc.error().Message();
  fakes::FakeService& fake = **svc;
  auto set_hook = [&](std::function<void(const fakes::RecordedRequest&)> f) {
    std::lock_guard lock(hook_mu);
    hook = std::move(f);
  };

  CoreProcess proc;
  ASSERT_NO_FATAL_FAILURE(proc.Start());
  auto& core = proc.core;
  auto& host = proc.host;
  auto& out = proc.out;

  auto version = core->Version();
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, agentversion::Version().String());

  config::Config cfg;
  cfg.Address = fake.URL();
  cfg.Token = "secret";
  cfg.DataDir = (dir / "data").string();
  cfg.LogLevel = "debug";
  auto init = core->Initialize(cfg);
  ASSERT_TRUE(init) << init.error().Message();

  // Registration first, without the agent identifier; everything after it carries it.
  ASSERT_TRUE(fake.WaitFor([](const auto& reqs) { return reqs.size() >= 2; }, 10s));
  {
    auto reqs = fake.Requests();
    EXPECT_EQ(reqs[0].Method + " " + reqs[0].Path, "POST /api/agent/register");
    EXPECT_FALSE(reqs[0].HasHeader("Zvk-Agent-Id"));
    EXPECT_EQ(reqs[1].Header("Zvk-Agent-Id"), "agent-fake");
  }

  // Job 1: no job at the first fetch (Retry-After 1), the job at the second.
  set_hook([&](const fakes::RecordedRequest& r) {
    if (r.Path == "/api/agent/jobs" && fake.Requests("GET", "/api/agent/jobs").size() == 2) {
      fake.QueueJob(PlanJob("run-1", R"({"statuses":["running","planned"],"final":"finished"})"));
    }
  });
  auto handled = core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message();
  {
    auto fetches = fake.Requests("GET", "/api/agent/jobs");
    ASSERT_EQ(fetches.size(), 2u);
    const auto wait = fetches[1].Time - fetches[0].Time;
    EXPECT_GE(wait, 1s);  // Retry-After
    EXPECT_LT(wait, 5s);  // plus jitter below 3 s, with room for a slow machine

    auto pushes = fake.Requests("PUT", "/api/agent/status");
    ASSERT_GE(pushes.size(), 3u);
    EXPECT_EQ(pushes[0].Header("Zvk-Agent-Message-Index"), "0");
    EXPECT_EQ(pushes[1].Header("Zvk-Agent-Message-Index"), "1");  // from the first answer
    EXPECT_EQ(fake.MessageIndexMismatches(), 0);

    auto got = PushesFrom(fake, 0);
    EXPECT_EQ(got[0], "idle");
    EXPECT_THAT(got[1], ::testing::StartsWith("busy"));
    std::vector<std::string> job_statuses;
    for (size_t i = 1; i < got.size(); ++i) {
      const auto slash = got[i].find('/');
      if (slash != std::string::npos) job_statuses.push_back(got[i].substr(slash + 1));
    }
    EXPECT_THAT(job_statuses, ::testing::ElementsAre("running", "planned", "finished"));
    // "idle" (with whatever statuses were left) came before HandleNextJob returned.
    EXPECT_THAT(got.back(), ::testing::StartsWith("idle"));
  }

  // Job 2: a cancel signal in the answer to the push that reports "running".
  const size_t before_job2 = fake.Statuses().size();
  std::atomic<bool> signalled{false};
  set_hook([&](const fakes::RecordedRequest& r) {
    if (r.Path == "/api/agent/status" && r.Body.find("\"running\"") != std::string::npos &&
        !signalled.exchange(true)) {
      auto sig = std::make_shared<structs::JobSignal>();
      sig->JobType = "plan";
      sig->Data = *structs::JSONMap::Parse(R"({"signal":"cancel","run_id":"run-2"})");
      fake.QueueSignal(structs::Signal{.JobSignal = sig, .FlashMessages = {}});
    }
  });
  fake.QueueJob(PlanJob("run-2", R"({"statuses":["running"],"await_signal":true})"));
  handled = core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message();
  {
    EXPECT_TRUE(signalled);
    auto statuses = fake.Statuses();
    std::string canceled_with;
    for (size_t i = before_job2; i < statuses.size(); ++i) {
      if (statuses[i].Job && statuses[i].Job->Status == "canceled") {
        canceled_with = statuses[i].Job->Data.String("signal").value_or("");
      }
    }
    EXPECT_EQ(canceled_with, "cancel");
    EXPECT_THAT(PushesFrom(fake, before_job2).back(), ::testing::StartsWith("idle"));
  }

  // The service stops accepting the agent: the job fetch answers 401.
  set_hook(nullptr);
  fake.QueueResponse("GET", "/api/agent/jobs", {401, R"({"error":"agent token revoked"})", {}});
  handled = core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message();
  auto fatal = core->Error();
  ASSERT_TRUE(fatal);
  EXPECT_EQ(*fatal, "GET " + fake.URL() +
                        "/api/agent/jobs: unexpected status code (401 Unauthorized): agent token "
                        "revoked");

  // Shutdown: exactly one "exited", the last push, after the last job's "idle".
  const size_t before_shutdown = fake.Statuses().size();
  ASSERT_TRUE(core->Shutdown());
  auto tail = PushesFrom(fake, before_shutdown);
  EXPECT_EQ(tail, std::vector<std::string>{"exited"});
  auto all = PushesFrom(fake, 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "exited"), 1);

  host->Kill();
  EXPECT_TRUE(host->Exited());

  // The core's log lines travelled on its standard output stream.
  const std::string log = out->Text();
  EXPECT_THAT(log, HasSubstr("Agent registered successfully with QRM Zorvane"));
  EXPECT_THAT(log, HasSubstr("Received signal: job_type=plan run_id=run-2"));
  EXPECT_THAT(log, HasSubstr("Shutdown complete"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("secret")));
  fs::remove_all(dir);
}

// JSON from the service nested 150,000 levels deep (300 KB) is refused while it is parsed: the
// job fetch and the status push fail with a clear error, and the core lives on to run the next
// job.
TEST(CoreProgram, RefusesDeeplyNestedJSONFromTheService) {
  const fs::path dir = fs::temp_directory_path() / ("core_e2e_deep_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto svc = fakes::FakeService::Start({.Token = "secret"});
  ASSERT_TRUE(svc) << svc.error().Message();
  fakes::FakeService& fake = **svc;

  const std::string deep = std::string(150000, '[') + std::string(150000, ']');
  // The answer to the first status push carries a job signal with that data.
  fake.QueueResponse("PUT", "/api/agent/status",
                     {200,
                      R"({"job":{"type":"plan","data":{"x":)" + deep + "}}}",
                      {{"Zvk-Agent-Message-Index", "1"}}});
  fake.QueueRawJob(R"({"version":1,"type":"plan","data":{"run_id":"run-deep","x":)" + deep + "}}");
  fake.QueueJob(PlanJob("run-ok", R"({"statuses":["running"],"final":"finished"})"));

  CoreProcess proc;
  ASSERT_NO_FATAL_FAILURE(proc.Start());
  config::Config cfg;
  cfg.Address = fake.URL();
  cfg.Token = "secret";
  cfg.DataDir = (dir / "data").string();
  cfg.LogLevel = "debug";
  auto init = proc.core->Initialize(cfg);
  ASSERT_TRUE(init) << init.error().Message();

  auto handled = proc.core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message();
  EXPECT_EQ(fake.Requests("GET", "/api/agent/jobs").size(), 2u);
  // Only the second job ran.
  int finished = 0;
  for (const auto& s : fake.Statuses()) finished += s.Job && s.Job->Status == "finished";
  EXPECT_EQ(finished, 1);
  ASSERT_TRUE(proc.core->Shutdown());
  EXPECT_FALSE(proc.host->Exited());  // the core did not crash

  const std::string log = proc.out->Text();
  EXPECT_THAT(log, HasSubstr("failed decoding job: JSON nested deeper than 512 levels"));
  EXPECT_THAT(log, HasSubstr("failed decoding response body: JSON nested deeper than 512 levels"));
  proc.host->Kill();
  fs::remove_all(dir);
}

// A port the kernel had free a moment ago (for a program that wants its port in its
// configuration).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// tinyproxy on loopback with one Basic-auth user, in the foreground; stopped by its process id.
class Tinyproxy {
 public:
  Tinyproxy(const fakes::TempDir& dir, const std::string& user, const std::string& password)
      : port_(FreePort()) {
    const std::string conf = dir.Write(
        "tinyproxy.conf", "Port " + std::to_string(port_) +
                              "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nBasicAuth " + user +
                              " " + password + "\nLogLevel Critical\n");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
    if (posix_spawnp(&pid_, "tinyproxy", &fa, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    // Until it listens.
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return ready_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// With request forwarding on, the real core dials the fake broker over TLS through tinyproxy
// (with credentials), answers the challenge, forwards a request to a loopback target, and keeps
// polling jobs after the broker has denied permission and dropped the link. No log line shows the
// proxy's credentials or the forwarded URL's user information, path or query.
TEST(CoreProgram, ServesTheBrokerLinkThroughAnAuthenticatingProxy) {
  fakes::TempDir dir;
  auto cert = fakes::MakeTestCert(dir.path());
  ASSERT_TRUE(cert) << cert.error().Message();
  auto broker = fakes::FakeBroker::Start({.CertFile = cert->CertFile, .KeyFile = cert->KeyFile});
  ASSERT_TRUE(broker) << broker.error().Message();
  Tinyproxy proxy(dir, "proxyuser", "pr0xy-pw");
  ASSERT_TRUE(proxy.Ready());
  // The core inherits these: the proxy of the broker dial, and the roots that trust the broker.
  fakes::ScopedEnv https_proxy("HTTPS_PROXY", "http://proxyuser:pr0xy-pw@" + proxy.Addr());
  fakes::ScopedEnv roots("SSL_CERT_FILE", cert->CertFile);

  std::mutex mu;
  std::string target_saw;
  fakes::HttpServer target([&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      target_saw = req.path + "?" + req.get_param_value("q");
    }
    res.set_header("X-Target", "yes");
    res.set_content("forwarded body", "text/plain");
  });

  auto svc = fakes::FakeService::Start(
      {.Token = "secret", .BrokerAddress = "tls://" + (*broker)->Address(), .RetryAfter = "1"});
  ASSERT_TRUE(svc) << svc.error().Message();
  fakes::FakeService& fake = **svc;

  CoreProcess proc;
  ASSERT_NO_FATAL_FAILURE(proc.StartForwarding(fake.URL(), dir.path() + "/data"));

  auto session = (*broker)->NextSession(30s);
  ASSERT_TRUE(session) << session.error().Message();
  auto& stub = (*session)->Stub();
  {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 20s);
    agent::v1::GetInfoResponse info;
    auto st = stub.GetInfo(&cc, {}, &info);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(info.token().value(), "secret");
    EXPECT_EQ(info.agent().id(), "agent-fake");
    EXPECT_EQ(info.agent().version().raw(), agentversion::Version().String());
  }
  {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 20s);
    agent::v1::ForwardRequest req;
    req.mutable_tracer()->set_request_id("r-1");
    req.mutable_http_request()->set_method("GET");
    req.mutable_http_request()->set_url(
        "http://fwd-user:fwd-pw@127.0.0.1:" + std::to_string(target.port()) +
        "/private/path?q=hidden-query");
    agent::v1::ForwardResponse resp;
    auto st = stub.Forward(&cc, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.http_response().status_code(), 200);
    EXPECT_EQ(resp.http_response().body(), "forwarded body");
    EXPECT_EQ(resp.http_response().header().headers().at("X-Target").values(0), "yes");
    std::lock_guard lock(mu);
    EXPECT_EQ(target_saw, "/private/path?hidden-query");
  }
  {
    grpc::ClientContext cc;
    agent::v1::SendStatusEventRequest ev;
    ev.set_event(agent::v1::STATUS_EVENT_PERMISSION_DENIED);
    google::protobuf::Empty empty;
    ASSERT_TRUE(stub.SendStatusEvent(&cc, ev, &empty).ok());
    (*session)->Drop();
  }
  // The link ends; the agent goes on taking jobs.
  for (int i = 0; i < 200 && !proc.out->Text().contains("agent grpc server exited"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(proc.out->Text(), HasSubstr("agent grpc server exited"));
  fake.QueueJob(PlanJob("run-1", R"({"statuses":["running"],"final":"finished"})"));
  auto handled = proc.core->HandleNextJob();
  ASSERT_TRUE(handled) << handled.error().Message();
  EXPECT_EQ((*broker)->Accepted(), 1);
  auto fatal = proc.core->Error();
  ASSERT_TRUE(fatal);
  EXPECT_EQ(*fatal, "");

  ASSERT_TRUE(proc.core->Shutdown());
  proc.host->Kill();

  const std::string log = proc.out->Text();
  EXPECT_THAT(log, HasSubstr("Connecting to broker via proxy: host=" + (*broker)->Address() +
                             " proxy=" + proxy.Addr()));
  EXPECT_THAT(
      log, HasSubstr("url=http://127.0.0.1:" + std::to_string(target.port()) + "/___REDACTED___"));
  for (const char* hidden :
       {"proxyuser", "pr0xy-pw", "fwd-user", "fwd-pw", "/private/path", "hidden-query", "secret"}) {
    EXPECT_THAT(log, ::testing::Not(HasSubstr(hidden))) << hidden;
  }
}

// With customer-held keys, the real core serves the broker's data-key calls: it tests a Cellarix
// transit configuration, wraps a new key with AWS (reached through the endpoint variable in its
// environment), moves it to the Cellarix key, and answers bad input in the reply. No log line
// holds the identity token or a key.
TEST(CoreProgram, ServesDataKeyOperationsOverTheBrokerLink) {
  fakes::TempDir dir;
  auto broker = fakes::FakeBroker::Start();
  ASSERT_TRUE(broker) << broker.error().Message();
  fakes::KeyServices aws;
  fakes::ScopedEnv aws_endpoint("AWS_ENDPOINT_URL", aws.URL());
  fakes::CellarixServer cellarix;
  fakes::InstallTransit(cellarix, {});

  auto svc = fakes::FakeService::Start(
      {.Token = "secret", .BrokerAddress = "tcp://" + (*broker)->Address(), .RetryAfter = "1"});
  ASSERT_TRUE(svc) << svc.error().Message();
  CoreProcess proc;
  ASSERT_NO_FATAL_FAILURE(proc.StartForwarding((*svc)->URL(), dir.path() + "/data"));
  auto session = (*broker)->NextSession(30s);
  ASSERT_TRUE(session) << session.error().Message();
  auto& stub = (*session)->Stub();

  auto option = [](agent::v1::KmsConfig& c, bool oidc, const std::string& k, const std::string& v) {
    ((oidc ? *c.mutable_oidc_options() : *c.mutable_kms_options())[k]).set_string_value(v);
  };
  agent::v1::KmsConfig transit;
  transit.set_kms(agent::v1::KMS_PROVIDER_CELLARIX);
  transit.set_jwt("header.payload.signature");
  transit.set_key_name("state");
  option(transit, true, "address", cellarix.URL());
  option(transit, true, "role", "agent-role");
  agent::v1::KmsConfig kms;
  kms.set_kms(agent::v1::KMS_PROVIDER_AWS);
  kms.set_jwt(aws.Expect().JWT);
  kms.set_key_name(aws.Expect().KeyArn);
  option(kms, true, "role_arn", aws.Expect().RoleArn);
  option(kms, false, "key_region", aws.Expect().Region);

  auto call = [](auto method) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 60s);
    grpc::Status st = method(&cc);
    EXPECT_TRUE(st.ok()) << st.error_message();
  };
  {
    agent::v1::TestHyokConfigurationRequest req;
    *req.mutable_kms_config() = transit;
    agent::v1::TestHyokConfigurationResponse resp;
    call([&](grpc::ClientContext* cc) { return stub.TestHyokConfiguration(cc, req, &resp); });
    EXPECT_TRUE(resp.success()) << resp.message();
  }
  agent::v1::GenerateDekResponse generated;
  {
    agent::v1::GenerateDekRequest req;
    *req.mutable_kms_config() = kms;
    call([&](grpc::ClientContext* cc) { return stub.GenerateDek(cc, req, &generated); });
    ASSERT_TRUE(generated.success()) << generated.message();
  }
  auto decrypt = [&](const agent::v1::KmsConfig& with, const std::string& wrapped) {
    agent::v1::DecryptDekRequest req;
    *req.mutable_kms_config() = with;
    req.set_data_encryption_key(wrapped);
    agent::v1::DecryptDekResponse resp;
    call([&](grpc::ClientContext* cc) { return stub.DecryptDek(cc, req, &resp); });
    return resp;
  };
  auto key = decrypt(kms, generated.ciphertext());
  ASSERT_TRUE(key.success()) << key.message();
  EXPECT_EQ(key.plaintext().size(), 44u);  // 32 bytes in Base64
  {
    agent::v1::ReEncryptDekRequest req;
    *req.mutable_kms_config() = kms;
    *req.mutable_replacement_kms_config() = transit;
    req.set_data_encryption_key(generated.ciphertext());
    agent::v1::ReEncryptDekResponse resp;
    call([&](grpc::ClientContext* cc) { return stub.ReEncryptDek(cc, req, &resp); });
    ASSERT_TRUE(resp.success()) << resp.message();
    EXPECT_EQ(resp.key_version(), "2");
    auto moved = decrypt(transit, resp.ciphertext());
    ASSERT_TRUE(moved.success()) << moved.message();
    EXPECT_EQ(moved.plaintext(), key.plaintext());
  }
  {
    auto bad = decrypt(kms, "not base64!");
    EXPECT_FALSE(bad.success());
    EXPECT_EQ(bad.message(),
              "error converting encrypted DEK from base64: illegal base64 data at input byte 3");
    agent::v1::ReEncryptDekRequest req;
    *req.mutable_kms_config() = kms;
    agent::v1::ReEncryptDekResponse resp;
    call([&](grpc::ClientContext* cc) { return stub.ReEncryptDek(cc, req, &resp); });
    EXPECT_FALSE(resp.success());
    EXPECT_EQ(resp.message(), "Replacement KMS config is required");
  }

  ASSERT_TRUE(proc.core->Shutdown());
  proc.host->Kill();
  const std::string log = proc.out->Text() + proc.err->Text();
  for (const std::string& hidden : {std::string("header.payload.signature"), key.plaintext(),
                                    generated.ciphertext(), std::string("c.transit-token")}) {
    EXPECT_THAT(log, ::testing::Not(HasSubstr(hidden))) << hidden;
  }
}

}  // namespace
}  // namespace zvk::coretest
