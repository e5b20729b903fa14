// Drives the real zvk-agent-core program with request forwarding or customer-held keys on
// against the fake service and the fake broker, and checks what the broker and the service heard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test/core/core_process.h"
#include "test/fakes/broker/broker.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/http_server.h"
#include "test/fakes/hyok/key_services.h"
#include "test/fakes/scoped_env.h"
#include "test/fakes/test_cert.h"
#include "test/fakes/tinyproxy.h"
#include "version/version.h"

namespace zvk::coretest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Starts the core and initializes it against the service at `address` (token "secret") with
// request forwarding on, so that it dials the broker the service names.
void StartForwarding(CoreProcess& proc, const std::string& address, const std::string& data_dir) {
  ASSERT_NO_FATAL_FAILURE(proc.Start());
  config::Config cfg;
  cfg.Address = address;
  cfg.Token = "secret";
  cfg.DataDir = data_dir;
  cfg.LogLevel = "debug";
  cfg.RequestForwarding = true;
  auto init = proc.core->Initialize(cfg);
  ASSERT_TRUE(init) << init.error().Message();
}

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
  fakes::Tinyproxy proxy(dir.path(), "proxyuser", "pr0xy-pw");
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
  ASSERT_NO_FATAL_FAILURE(StartForwarding(proc, fake.URL(), dir.path() + "/data"));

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
  for (int i = 0; i < 1200 && !proc.out->Text().contains("agent grpc server exited"); ++i) {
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
  ASSERT_NO_FATAL_FAILURE(StartForwarding(proc, (*svc)->URL(), dir.path() + "/data"));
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
