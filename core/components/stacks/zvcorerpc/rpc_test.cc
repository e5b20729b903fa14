// The generated clients against an in-process grpc++ server of our own: unary, client-streaming
// and server-streaming calls reach the method paths of the API, and LimitedUnaryCall bounds the
// size of a response.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/components/stacks/zvcorerpc/clients.h"
#include "core/components/stacks/zvcorerpc/limited_call.h"

namespace zvk::zvcorerpc {
namespace {

namespace deps = ::zorvane1::dependencies;
namespace setup = ::zorvane1::setup;
namespace stacks = ::zorvane1::stacks;
using grpc::experimental::ServerRpcInfo;

// Method paths and kinds of the calls that reached the server, in order.
class CallLog {
 public:
  void Add(std::string entry) {
    // Entries are added while the server handles calls and taken by the test body, which run on
    // different threads.
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(entry));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Taking also empties the log, so a later Take shows only the calls made since.
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class PassThrough : public grpc::experimental::Interceptor {
 public:
  // An interceptor has to let the batch proceed, or the call would hang. This one exists only
  // because the factory must return something for the call it has just logged.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    methods->Proceed();
  }
};

class Recorder : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit Recorder(CallLog* log) : log_(log) {}
  // grpc asks the factory for an interceptor when a call arrives, before the handler runs. That is
  // why a call whose handler merely answers "not implemented" is logged too.
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    const char* kind = "unary";
    if (info->type() == ServerRpcInfo::Type::CLIENT_STREAMING) kind = "client-streaming";
    if (info->type() == ServerRpcInfo::Type::SERVER_STREAMING) kind = "server-streaming";
    if (info->type() == ServerRpcInfo::Type::BIDI_STREAMING) kind = "bidi";
    log_->Add(std::string(info->method()) + " " + kind);
    // grpc takes ownership of the returned interceptor and deletes it with the call.
    return new PassThrough;
  }

 private:
  CallLog* log_;
};

class FakeSetup final : public setup::Setup::Service {
  grpc::Status Handshake(grpc::ServerContext*, const setup::Handshake::Request* req,
                         setup::Handshake::Response* resp) override {
    // The request is expected to carry the configuration only. A distinct code for this case keeps
    // it apart from a missing or wrong credential in a failing test.
    if (req->has_capabilities()) return {grpc::StatusCode::INVALID_ARGUMENT, "capabilities"};
    auto it = req->config().credentials().find("app.example.test");
    if (it == req->config().credentials().end() || it->second.token() != "secret") {
      return {grpc::StatusCode::UNAUTHENTICATED, "no credential"};
    }
    // Touching the submessage marks it as present although it stays empty, which is what
    // has_capabilities() on the client side reports.
    resp->mutable_capabilities();
    return grpc::Status::OK;
  }
  // Stop keeps the generated "not implemented" handler.
};

class FakeStacks final : public stacks::Stacks::Service {
 public:
  // Keys gather here over all OpenState calls of one fixture and are not reset between calls.
  // Tests read them after Finish has returned, when the handler is done appending.
  std::vector<std::string> state_keys;

 private:
  grpc::Status OpenState(grpc::ServerContext*,
                         grpc::ServerReader<stacks::OpenStackState::RequestItem>* reader,
                         stacks::OpenStackState::Response* resp) override {
    stacks::OpenStackState::RequestItem item;
    while (reader->Read(&item)) state_keys.push_back(item.raw().key());
    // The handle encodes how many keys have been received so far: 100 for a first call without
    // items, then 103 once "a", "b" and "c" have arrived.
    resp->set_state_handle(100 + static_cast<int64_t>(state_keys.size()));
    return grpc::Status::OK;
  }

  grpc::Status PlanStackChanges(
      grpc::ServerContext*, const stacks::PlanStackChanges::Request* req,
      grpc::ServerWriter<stacks::PlanStackChanges::Event>* writer) override {
    // 103 is the handle that OpenState gives after three keys. The tests pass it directly, without
    // opening a state first, and a default request (handle 0) takes the error path.
    if (req->previous_state_handle() != 103) return {grpc::StatusCode::NOT_FOUND, "no state"};
    stacks::PlanStackChanges::Event event;
    event.mutable_planned_change()->add_raw()->set_type_url("t/a");
    writer->Write(event);
    // The event's payload is a oneof, so setting the diagnostic drops the planned change set
    // above. One message object can therefore carry three different kinds in turn.
    event.mutable_diagnostic()->set_summary("careful");
    writer->Write(event);
    event.mutable_progress()->mutable_component_instances()->set_component_addr("c");
    writer->Write(event);
    return grpc::Status::OK;
  }
};

class FakeDependencies final : public deps::Dependencies::Service {
  grpc::Status GetProviderSchema(grpc::ServerContext*, const deps::GetProviderSchema::Request* req,
                                 deps::GetProviderSchema::Response* resp) override {
    // Handle 0, the proto default, stands for an unknown cache and lets a test provoke a
    // server-side error.
    if (req->provider_cache_handle() == 0) return {grpc::StatusCode::NOT_FOUND, "no cache"};
    // The version says how large a description to send.
    auto* attr =
        resp->mutable_schema()->mutable_provider_config()->mutable_block()->add_attributes();
    attr->set_name(req->provider_addr());
    // A version of "1000" yields a description of 1000 'x' characters. The caller thus steers the
    // response size through an ordinary request field; the text must be a number, since std::stoul
    // throws otherwise.
    attr->mutable_description()->set_description(
        std::string(std::stoul(req->provider_version()), 'x'));
    return grpc::Status::OK;
  }
};

class RpcTest : public ::testing::Test {
 protected:
  // Starts a server with no listening port; calls reach it through the in-process channel alone.
  // The services and the log are members declared before server_, so they are destroyed after it
  // and outlive the calls that use them.
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.RegisterService(&setup_);
    builder.RegisterService(&stacks_);
    builder.RegisterService(&deps_);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    creators.push_back(std::make_unique<Recorder>(&log_));
    builder.experimental().SetInterceptorCreators(std::move(creators));
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    grpc::ChannelArguments args;
    // -1 lifts the channel's own receive limit, so a refusal for size in these tests comes from
    // the limit given to LimitedUnaryCall.
    args.SetMaxReceiveMessageSize(-1);
    channel_ = server_->InProcessChannel(args);
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp failed, and server_ is null then.
    if (server_) server_->Shutdown();
  }

  CallLog log_;
  FakeSetup setup_;
  FakeStacks stacks_;
  FakeDependencies deps_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(RpcTest, UnaryHandshakeAndFrameworkErrors) {
  auto client = NewSetupClient(channel_);
  setup::Handshake::Request req;
  (*req.mutable_config()->mutable_credentials())["app.example.test"].set_token("secret");
  setup::Handshake::Response resp;
  grpc::ClientContext ctx;
  grpc::Status status = client->Handshake(&ctx, req, &resp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Presence is what counts: the fake sends an empty capabilities message, which still differs
  // from sending none.
  EXPECT_TRUE(resp.has_capabilities());

  // A service method the server does not implement fails with the framework's status.
  grpc::ClientContext stop_ctx;
  setup::Stop::Response stop;
  EXPECT_EQ(client->Stop(&stop_ctx, setup::Stop::Request(), &stop).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  // Both calls are listed, the unimplemented one included, so the client used the right path and
  // the status came from the server rather than from a failed lookup on the client.
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"/zorvane1.setup.Setup/Handshake unary",
                                                   "/zorvane1.setup.Setup/Stop unary"}));
}

TEST_F(RpcTest, ClientStreamingWithNoAndSeveralItems) {
  auto client = NewStacksClient(channel_);
  {
    grpc::ClientContext ctx;
    stacks::OpenStackState::Response resp;
    auto writer = client->OpenState(&ctx, &resp);
    // Closing the sending side ends the server's Read loop. Without it Finish would wait for a
    // handler that is itself waiting for more items.
    ASSERT_TRUE(writer->WritesDone());
    grpc::Status status = writer->Finish();
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(resp.state_handle(), 100);
  }
  {
    grpc::ClientContext ctx;
    stacks::OpenStackState::Response resp;
    auto writer = client->OpenState(&ctx, &resp);
    for (const char* key : {"a", "b", "c"}) {
      stacks::OpenStackState::RequestItem item;
      item.mutable_raw()->set_key(key);
      item.mutable_raw()->mutable_value()->set_type_url("t/x");
      ASSERT_TRUE(writer->Write(item));
    }
    ASSERT_TRUE(writer->WritesDone());
    ASSERT_TRUE(writer->Finish().ok());
    // The first call added no keys, so the total is 3 and the handle 100 + 3.
    EXPECT_EQ(resp.state_handle(), 103);
  }
  EXPECT_EQ(stacks_.state_keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(log_.Take(),
            (std::vector<std::string>{"/zorvane1.stacks.Stacks/OpenState client-streaming",
                                      "/zorvane1.stacks.Stacks/OpenState client-streaming"}));
}

TEST_F(RpcTest, ServerStreamingReadsEventsToTheEnd) {
  auto client = NewStacksClient(channel_);
  stacks::PlanStackChanges::Request req;
  req.set_previous_state_handle(103);
  grpc::ClientContext ctx;
  auto reader = client->PlanStackChanges(&ctx, req);
  std::vector<stacks::PlanStackChanges::Event::EventCase> kinds;
  stacks::PlanStackChanges::Event event;
  while (reader->Read(&event)) kinds.push_back(event.event_case());
  // Read returning false says only that no more events come; Finish tells a normal end from an
  // error.
  grpc::Status status = reader->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(kinds, (std::vector<stacks::PlanStackChanges::Event::EventCase>{
                       event.kPlannedChange, event.kDiagnostic, event.kProgress}));

  // An error of the server ends the stream with the framework's status.
  grpc::ClientContext bad_ctx;
  auto bad = client->PlanStackChanges(&bad_ctx, stacks::PlanStackChanges::Request());
  // The default request has handle 0, so the handler returns before writing any event and the very
  // first Read fails.
  EXPECT_FALSE(bad->Read(&event));
  EXPECT_EQ(bad->Finish().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{
                             "/zorvane1.stacks.Stacks/PlanStackChanges server-streaming",
                             "/zorvane1.stacks.Stacks/PlanStackChanges server-streaming"}));
}

TEST_F(RpcTest, LimitedUnaryCallBoundsTheResponseSize) {
  // Runs one GetProviderSchema call whose answer grows with `description` and is capped at
  // `limit`. The context is created inside because a grpc::ClientContext serves a single call.
  auto call = [&](std::size_t description, std::size_t limit, int64_t handle,
                  deps::GetProviderSchema::Response& resp) {
    deps::GetProviderSchema::Request req;
    req.set_provider_addr("registry.example.test/acme/thing");
    req.set_provider_version(std::to_string(description));
    req.set_provider_cache_handle(handle);
    grpc::ClientContext ctx;
    return LimitedUnaryCall(channel_, ctx, kGetProviderSchemaMethod, req, resp, limit);
  };

  // The exact size of the answer for a 1000-byte description.
  deps::GetProviderSchema::Response probe;
  ASSERT_TRUE(call(1000, kProviderSchemaMaxReceiveBytes, 1, probe).ok());
  // The serialized size covers the name and the message framing as well as the 1000 description
  // bytes. Measuring it lets the checks below sit exactly on the boundary instead of relying on an
  // estimate.
  const std::size_t size = probe.ByteSizeLong();
  EXPECT_EQ(probe.schema().provider_config().block().attributes(0).name(),
            "registry.example.test/acme/thing");

  deps::GetProviderSchema::Response at_limit;
  // The limit is inclusive: an answer of exactly `size` bytes passes, and the same answer is
  // refused once the limit is one byte lower.
  EXPECT_TRUE(call(1000, size, 1, at_limit).ok());
  EXPECT_EQ(at_limit.ByteSizeLong(), size);

  deps::GetProviderSchema::Response over;
  grpc::Status status = call(1000, size - 1, 1, over);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The message names the actual size first and the limit second.
  EXPECT_EQ(status.error_message(), "Received message larger than max (" + std::to_string(size) +
                                        " vs. " + std::to_string(size - 1) + ")");
  // A refused answer must not leave a partly filled response behind.
  EXPECT_FALSE(over.has_schema());

  // Errors of the server pass unchanged.
  deps::GetProviderSchema::Response missing;
  // Handle 0 makes the fake fail before it builds a schema, so the size limit plays no part and
  // the server's code and text come through.
  status = call(10, size, 0, missing);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no cache");

  // 64 * 1024 * 1024 bytes, that is 64 MiB.
  EXPECT_EQ(kProviderSchemaMaxReceiveBytes, 67108864u);

  auto calls = log_.Take();
  // Probe, at the limit, over the limit and missing cache make four. The refused call counts as
  // well, because the limit applies to the answer on the client side, after the server has done
  // its work.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "/zorvane1.dependencies.Dependencies/GetProviderSchema unary");
}

// Over a real connection, the channel's service configuration makes grpc itself refuse an
// oversized GetProviderSchema answer while it arrives; other methods keep the channel's limit.
TEST_F(RpcTest, ChannelServiceConfigRefusesOversizedAnswers) {
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port, which grpc stores in `port` when the server starts;
  // it is read only after BuildAndStart.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  FakeDependencies deps;
  FakeSetup setup;
  builder.RegisterService(&deps);
  builder.RegisterService(&setup);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  grpc::ChannelArguments args;
  // With the general limit lifted, the 1000 bytes set on the next line are the only bound that can
  // refuse the large answer.
  args.SetMaxReceiveMessageSize(-1);
  SetReceiveLimits(args, 1000);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::InsecureChannelCredentials(), args);
  auto client = NewDependenciesClient(channel);
  auto call = [&](std::size_t description, deps::GetProviderSchema::Response& resp) {
    deps::GetProviderSchema::Request req;
    req.set_provider_addr("p");
    req.set_provider_version(std::to_string(description));
    req.set_provider_cache_handle(1);
    grpc::ClientContext ctx;
    // This goes through the plain generated client, not LimitedUnaryCall, so a refusal can come
    // only from the channel's configuration.
    return client->GetProviderSchema(&ctx, req, &resp);
  };
  deps::GetProviderSchema::Response small;
  // 100 description bytes plus a short name and framing stay well under 1000, while 5000 exceed it
  // whatever the framing adds.
  grpc::Status status = call(100, small);
  ASSERT_TRUE(status.ok()) << status.error_message();
  deps::GetProviderSchema::Response big;
  status = call(5000, big);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The exact size is not measured here, so only the fixed start and the limit at the end are
  // compared.
  EXPECT_THAT(status.error_message(), ::testing::StartsWith("Received message larger than max ("));
  EXPECT_THAT(status.error_message(), ::testing::EndsWith(" vs. 1000)"));
  EXPECT_FALSE(big.has_schema());

  setup::Handshake::Response hs;
  grpc::ClientContext ctx;
  // The empty request has no credentials, so the handler itself rejects it. Getting that status
  // shows that the call reached the service and that its answer was delivered on the limited
  // channel.
  EXPECT_EQ(NewSetupClient(channel)->Handshake(&ctx, setup::Handshake::Request(), &hs).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);  // the server's own answer
  server->Shutdown();
}

}  // namespace
}  // namespace zvk::zvcorerpc
