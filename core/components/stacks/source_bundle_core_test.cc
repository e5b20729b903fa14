/*
 * Checks the open and close calls end to end against an in-process gRPC server whose two services
 * answer from the request alone and log each call as a line of text. The test goes through real
 * clients, checks handles, errors and diagnostics, then closes the configuration before the
 * bundle. The final comparison of the log pins both the order of the calls and the values that
 * reached the server.
 */
#include "core/components/stacks/source_bundle_core.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/components/stacks/framework.h"

namespace zvk::stacks {
namespace {

namespace deps = ::zorvane1::dependencies;
namespace stk = ::zorvane1::stacks;

// The core's two services as far as opening and closing go; every call is recorded.
struct FakeCore {
  // Handlers run on the server's threads, so appending takes the lock. The test reads `calls`
  // without it, after its blocking calls have returned.
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }

  class Deps final : public deps::Dependencies::Service {
   public:
    explicit Deps(FakeCore* c) : c_(c) {}
    grpc::Status OpenSourceBundle(grpc::ServerContext*, const deps::OpenSourceBundle::Request* req,
                                  deps::OpenSourceBundle::Response* resp) override {
      c_->Add("open bundle " + req->local_path());
      // The path picks the outcome: "/missing" fails, "/zero" succeeds with handle 0, and other
      // paths get handle 7.
      if (req->local_path() == "/missing") return {grpc::StatusCode::NOT_FOUND, "no bundle"};
      resp->set_source_bundle_handle(req->local_path() == "/zero" ? 0 : 7);
      return grpc::Status::OK;
    }
    grpc::Status CloseSourceBundle(grpc::ServerContext*,
                                   const deps::CloseSourceBundle::Request* req,
                                   deps::CloseSourceBundle::Response*) override {
      c_->Add("close bundle " + std::to_string(req->source_bundle_handle()));
      return grpc::Status::OK;
    }

   private:
    FakeCore* c_;
  };
  class Stacks final : public stk::Stacks::Service {
   public:
    explicit Stacks(FakeCore* c) : c_(c) {}
    grpc::Status OpenStackConfiguration(grpc::ServerContext*,
                                        const stk::OpenStackConfiguration::Request* req,
                                        stk::OpenStackConfiguration::Response* resp) override {
      c_->Add("open config " + std::to_string(req->source_bundle_handle()) + " " +
              req->source_address().source() + " " + req->source_address().versions());
      auto* d = resp->add_diagnostics();
      d->set_summary("from the core");
      // The version string picks the severity: an empty one gives a warning, "1.0.0" an error.
      // Handle 9 is set in both cases, so a missing configuration in the result comes from the
      // diagnostics and not from an absent handle.
      d->set_severity(req->source_address().versions().empty() ? ::zorvane1::Diagnostic::WARNING
                                                               : ::zorvane1::Diagnostic::ERROR);
      resp->set_stack_config_handle(9);
      return grpc::Status::OK;
    }
    grpc::Status CloseStackConfiguration(grpc::ServerContext*,
                                         const stk::CloseStackConfiguration::Request* req,
                                         stk::CloseStackConfiguration::Response*) override {
      c_->Add("close config " + std::to_string(req->stack_config_handle()));
      return grpc::Status::OK;
    }

   private:
    FakeCore* c_;
  };

  // The server keeps raw pointers to these services. They are declared before it so that they are
  // destroyed after it.
  Deps deps_{this};
  Stacks stacks_{this};
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  FakeCore() {
    grpc::ServerBuilder b;
    b.RegisterService(&deps_);
    b.RegisterService(&stacks_);
    // No listening port is added; the in-process channel is the way in.
    server = b.BuildAndStart();
    channel = server->InProcessChannel(grpc::ChannelArguments());
  }
  // Shutdown waits for running handlers while the services and the log still exist.
  ~FakeCore() { server->Shutdown(); }
};

TEST(SourceBundleInCore, OpensAndClosesBundlesAndConfigurations) {
  FakeCore core;
  auto deps_client = zvcorerpc::NewDependenciesClient(core.channel);
  auto stacks_client = zvcorerpc::NewStacksClient(core.channel);
  telemetry::Telemetry tel;

  auto bundle = openSourceBundleInZVCore(Background(), tel, "/bundle", *deps_client);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_EQ(bundle->hnd, 7);
  auto missing = openSourceBundleInZVCore(Background(), tel, "/missing", *deps_client);
  ASSERT_FALSE(missing);
  // Fixes the text StatusError gives a failed status: the code's name, then the server's message.
  EXPECT_EQ(missing.error().Message(), "rpc error: code = NotFound desc = no bundle");

  // With no "versions" key the constraints are sent as an empty string, which makes the fake
  // answer with a warning.
  const auto plain = nlohmann::json::parse(R"({"source":"git::https://h.example/r.git//s"})");
  auto opened = openStackConfigInZVCore(Background(), tel, *decodeFullyQualifiedSource(&plain),
                                        *bundle, *stacks_client);
  ASSERT_FALSE(opened.err) << opened.err->Message();
  ASSERT_TRUE(opened.config);
  EXPECT_EQ(opened.config->hnd, 9);
  ASSERT_EQ(opened.diags.size(), 1u);  // a warning only

  const auto pinned =
      nlohmann::json::parse(R"({"source":"h.example/ns/n/cloud","versions":"1.0.0"})");
  auto refused = openStackConfigInZVCore(Background(), tel, *decodeFullyQualifiedSource(&pinned),
                                         *bundle, *stacks_client);
  // The RPC itself succeeded here; the error stems from the diagnostics alone.
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(refused.err->SameAs(errDiagnostics));
  EXPECT_FALSE(refused.config);

  EXPECT_TRUE(opened.config->Close(Background(), tel));
  EXPECT_TRUE(bundle->Close(Background(), tel));
  // The first configuration line ends in a space because the empty version string follows the
  // separator. The refused configuration has an open entry but no close, as no handle was handed
  // out for it.
  EXPECT_EQ(core.calls, (std::vector<std::string>{"open bundle /bundle", "open bundle /missing",
                                                  "open config 7 git::https://h.example/r.git//s ",
                                                  "open config 7 h.example/ns/n/cloud 1.0.0",
                                                  "close config 9", "close bundle 7"}));
}

}  // namespace
}  // namespace zvk::stacks
