// Run against the stand-in core RPC server (the stand-in CLI's "rpcapi" mode), a real child
// process speaking gRPC with automatic mutual TLS.
#include "core/components/stacks/zvcorerpc/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/components/stacks/zvcorerpc/panics.h"
#include "core/components/stacks/zvcorerpc/process_test_util.h"
#include "internal/telemetry/otel/propagation.h"
#include "internal/telemetry/tracing/tracing.h"
#include "test/fakes/corerpc/corerpc.h"
#include "test/fakes/fake_cli.h"
#include "test/fakes/scoped_env.h"

namespace zvk::zvcorerpc {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testutil::Gone;
using testutil::WaitGone;
namespace corerpc = fakes::corerpc;

// Collects what the child wrote on its standard error.
class BufferWriter : public mvlog::Writer {
 public:
  // Takes the lock because bytes can arrive on another thread than the one that calls Data(). The
  // full size is returned each time, so the caller sees no short write.
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    data_.append(bytes);
    return bytes.size();
  }
  // Returns a copy made under the lock, so later writes cannot change what a test is looking at.
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::string data_;
};

// The error of a child that ends without a handshake line: its standard output ends first.
std::string NoHandshakeLine() {
  // The last line is the text that processGroupCmdRunner::Diagnose builds from the quoted path.
  // The tests compare the whole message, so a change of wording there has to be made here too.
  return "Corvix client: Unrecognized remote plugin message: \nFailed to read any lines from "
         "plugin's stdout\nfailed to start plugin process \"" +
         fakes::FakeCLIPath() + "\"";
}

// The panic record kept under `name`, or none.
std::optional<std::string> RecordedUnder(const std::string& name) {
  // The first record with the name wins. None means that no record exists, which is different from
  // a record with an empty trace.
  for (const Panic& p : Panics()) {
    if (p.Name == name) return p.StackTrace;
  }
  return std::nullopt;
}

::zorvane1::setup::Config Credentials() {
  ::zorvane1::setup::Config c;
  (*c.mutable_credentials())["app.example.test"].set_token("secret");
  // The fake server compares this host and token with the "credentials" of its script. The refused
  // handshake case lists "other" for the same host to make the two differ.
  return c;
}

// Tests and child talk through files in one directory. Script() leaves the instructions there,
// Start() runs the child with that directory as its working directory, and the readers below pick
// up what the child wrote. Script() therefore has to come before Start(), because settings such as
// "hang" already decide how the child begins.
class RunTest : public ::testing::Test {
 protected:
  void Script(const json& script) { dir_->Write(corerpc::kScriptFile, script.dump()); }
  json StartRecord() const { return ReadJSON(corerpc::kStartFile); }
  // Parsing runs with exceptions turned off, so a missing or malformed file gives a discarded
  // value here. The error then shows up when a test looks up a key in it.
  json ReadJSON(const std::string& name) const {
    std::ifstream in(dir_->path() + "/" + name);
    return json::parse(in, nullptr, false);
  }
  // The file holds one JSON object per line, and its order is kept. Tests index into the result,
  // where the first entry is the setup handshake that Start() itself causes.
  std::vector<json> Calls() const {
    std::vector<json> out;
    std::ifstream in(dir_->path() + "/" + corerpc::kCallsFile);
    for (std::string line; std::getline(in, line);) {
      // The plugin system's own services (broker, standard streams) are not of interest here.
      json call = json::parse(line);
      // The leading slash and the trailing dot limit the match to packages below zorvane1, as in
      // "/zorvane1.setup.Setup/Stop".
      if (call["method"].get<std::string>().starts_with("/zorvane1.")) out.push_back(call);
    }
    return out;
  }
  // Gives 0 when the file is missing or holds no number. Tests check for a value above 0 before
  // they use it, because 0 names no single process in calls such as kill.
  pid_t Grandchild() const {
    std::ifstream in(dir_->path() + "/" + corerpc::kGrandchildPidFile);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  // By default there is no debug writer and the context is the background one, so the child lives
  // until it is closed or ends by itself.
  Result<std::shared_ptr<Client>> Start(std::shared_ptr<mvlog::Writer> debug = nullptr,
                                        const Context& ctx = Background()) {
    return zvcorerpc::Run(ctx, fakes::FakeCLIPath(), dir_->path(), std::move(debug), Credentials());
  }

  // Gives each round of a loop its own script, start record and call log. Without it, a round
  // could read files left by the one before. Call it before Script().
  void Fresh() { dir_ = std::make_unique<fakes::TempDir>(); }

  std::unique_ptr<fakes::TempDir> dir_ = std::make_unique<fakes::TempDir>();
};

// Follows one client through its whole life: start, one call to each service, close, and a second
// close. It runs once with a debug writer and once without, since that choice changes the child's
// environment.
TEST_F(RunTest, ServesEveryServiceAndCloseEndsTheWholeGroup) {
  for (const bool with_debug_writer : {true, false}) {
    SCOPED_TRACE(with_debug_writer);
    Fresh();
    Script({{"credentials", {{"app.example.test", "secret"}}}, {"grandchild", true}});
    auto debug = with_debug_writer ? std::make_shared<BufferWriter>() : nullptr;
    auto client = Start(debug);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    EXPECT_TRUE((*client)->ServerCapabilities().has_value());

    const json start = StartRecord();
    EXPECT_EQ(start["args"], json({"rpcapi"}));
    EXPECT_EQ(start["dir"], dir_->path());
    // Equal ids show that the child leads its own group. A signal sent to that group then reaches
    // the grandchild but not the test process.
    EXPECT_EQ(start["pgid"], start["pid"]);
    const auto env = start["env"].get<std::vector<std::string>>();
    ASSERT_FALSE(env.empty());
    // With a writer the log setting has to be the very last entry, so nothing after it can
    // override it. Without a writer, no entry of that name may reach the child, not even one with
    // another value.
    if (with_debug_writer) {
      EXPECT_EQ(env.back(), "ZV_LOG=TRACE");
    } else {
      for (const std::string& e : env) EXPECT_FALSE(e.starts_with("ZV_LOG=")) << e;
    }

    {
      // Every call gets its own ClientContext, because gRPC does not allow one to be used for a
      // second call.
      grpc::ClientContext c;
      ::zorvane1::stacks::OpenStackConfiguration::Request req;
      ::zorvane1::stacks::OpenStackConfiguration::Response resp;
      EXPECT_TRUE((*client)->Stacks()->OpenStackConfiguration(&c, req, &resp).ok());
      EXPECT_EQ(resp.stack_config_handle(), 1);
    }
    {
      grpc::ClientContext c;
      ::zorvane1::dependencies::GetBuiltInProviders::Request req;
      ::zorvane1::dependencies::GetBuiltInProviders::Response resp;
      EXPECT_TRUE((*client)->Dependencies()->GetBuiltInProviders(&c, req, &resp).ok());
      EXPECT_EQ(resp.available_providers_size(), 1);
    }
    {
      grpc::ClientContext c;
      ::zorvane1::packages::ProviderPackageVersions::Request req;
      ::zorvane1::packages::ProviderPackageVersions::Response resp;
      EXPECT_TRUE((*client)->Packages()->ProviderPackageVersions(&c, req, &resp).ok());
      EXPECT_EQ(resp.versions_size(), 1);
    }
    {
      grpc::ClientContext c;
      ::zorvane1::setup::Stop::Request req;
      ::zorvane1::setup::Stop::Response resp;
      EXPECT_TRUE((*client)->Setup()->Stop(&c, req, &resp).ok());
    }
    // The list is compared as a whole, so an additional, missing or reordered call fails.
    // Handshake comes first although the test never calls it: it is sent while the client starts.
    std::vector<std::string> methods;
    for (const json& call : Calls()) methods.push_back(call["method"]);
    EXPECT_EQ(
        methods,
        (std::vector<std::string>{
            "/zorvane1.setup.Setup/Handshake", "/zorvane1.stacks.Stacks/OpenStackConfiguration",
            "/zorvane1.dependencies.Dependencies/GetBuiltInProviders",
            "/zorvane1.packages.Packages/ProviderPackageVersions", "/zorvane1.setup.Setup/Stop"}));

    // Both ids are read while the processes run, and the grandchild is seen alive first. Otherwise
    // its absence after Close would prove nothing about Close.
    const pid_t child = start["pid"].get<pid_t>();
    const pid_t grandchild = Grandchild();
    ASSERT_GT(grandchild, 0);
    EXPECT_FALSE(Gone(grandchild));
    EXPECT_TRUE((*client)->Close().has_value());
    // The grandchild is not a child of this process and is reaped elsewhere, so it can still be
    // visible for a moment after the kill.
    EXPECT_TRUE(WaitGone(child));
    EXPECT_TRUE(WaitGone(grandchild));
    // Only the first Close succeeds, and the second gives a fixed error. The capabilities stay
    // readable after closing, so they cannot depend on a live connection.
    auto again = (*client)->Close();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Message(), "client was already closed");
    EXPECT_TRUE((*client)->ServerCapabilities().has_value());
  }
}

// A failed start hands back an error and no client, so the caller has nothing to close. Whatever
// the child started must therefore be ended by the start itself. The cases fail at successive
// stages: before the handshake line, on its protocol, and in the setup call that follows.
TEST_F(RunTest, FailuresKillTheChildAndItsGroup) {
  struct Case {
    const char* name;
    json script;
    std::string error;
  };
  // In the first case the child leaves with status 3 before printing a line. The expected text
  // does not mention the status, only that standard output ended.
  for (const Case& c : std::initializer_list<Case>{
           {"early exit", {{"exit_before_handshake", 3}}, NoHandshakeLine()},
           {"wrong protocol",
            {{"protocol", "netrpc"}, {"grandchild", true}},
            "Corvix client: unsupported plugin protocol \"netrpc\". Supported: [grpc]"},
           {"refused handshake",
            {{"credentials", {{"app.example.test", "other"}}}, {"grandchild", true}},
            "Corvix client: rpcapi setup handshake failed: rpc error: code = Unauthenticated "
            "desc = credentials do not match"},
       }) {
    SCOPED_TRACE(c.name);
    Fresh();
    Script(c.script);
    auto client = Start();
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Message(), c.error);
    EXPECT_TRUE(WaitGone(StartRecord()["pid"].get<pid_t>()));
    // The early exit case starts no grandchild, so there is no pid file to read and only the child
    // is checked.
    if (c.script.contains("grandchild")) {
      ASSERT_GT(Grandchild(), 0);
      EXPECT_TRUE(WaitGone(Grandchild()));
    }
  }
}

// The context stays in force after the start has returned: its end takes down a server that is
// already running, together with what that server started.
TEST_F(RunTest, EndOfContextKillsTheGroup) {
  Script({{"grandchild", true}});
  auto [ctx, cancel] = WithCancel(Background());
  auto client = Start(nullptr, ctx);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  const pid_t child = StartRecord()["pid"].get<pid_t>();
  const pid_t grandchild = Grandchild();
  ASSERT_GT(grandchild, 0);

  cancel();
  EXPECT_TRUE(WaitGone(child));
  EXPECT_TRUE(WaitGone(grandchild));
  // Close still succeeds when the context has already killed the child. It is the first Close on
  // this client, so the "already closed" error does not apply.
  EXPECT_TRUE((*client)->Close().has_value());
}

TEST_F(RunTest, EndOfContextDuringStartEndsTheChild) {
  // The child runs but prints no handshake line, so Start() would keep waiting. The cancel has to
  // come from a second thread.
  Script({{"hang", true}});
  auto [ctx, cancel] = WithCancel(Background());
  // Cancels once the child runs (it has written its start record).
  std::jthread canceller([&cancel, start = dir_->path() + "/" + corerpc::kStartFile] {
    // The wait is bounded: if no start record appears within 30 seconds, the cancel comes anyway
    // and the test fails instead of hanging. The thread is declared after `cancel` and so is
    // joined before `cancel` goes away.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(start) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto client = Start(nullptr, ctx);
  ASSERT_FALSE(client.has_value());
  // A cancelled start gives the same text as a child that ended by itself, because in both cases
  // its standard output ends without a line.
  EXPECT_EQ(client.error().Message(), NoHandshakeLine());
  EXPECT_TRUE(WaitGone(StartRecord()["pid"].get<pid_t>()));
}

// The test makes calls inside and outside a span and then checks the metadata that the server
// logged for each of them.
TEST_F(RunTest, CallsCarryTheCurrentSpanAndBaggage) {
  // Drops all spans. The test looks only at the metadata of the calls, but the provider needs an
  // exporter to be built.
  class Discard : public otel::SpanExporter {
    Result<void> Export(const otel::Resource&, const std::vector<otel::SpanData>&,
                        std::chrono::steady_clock::time_point) override {
      return {};
    }
    Result<void> Shutdown(std::chrono::steady_clock::time_point) override { return {}; }
  };
  auto provider = otel::SdkTracerProvider::Create(
      otel::Resource{}, std::make_shared<otel::BatchSpanProcessor>(
                            std::make_shared<Discard>(), otel::BatchSpanProcessor::Options{}));
  // The space in "run 1" is there on purpose: it has to arrive percent-encoded, as "job=run%201".
  auto stack = tracing::Stack::NewStack(provider, "test",
                                        otel::ContextWithBaggage(Background(), {{"job", "run 1"}}));

  auto client = Start();
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  std::string trace_id;
  ASSERT_TRUE(
      stack
          ->Trace("plan",
                  [&]() -> Result<void> {
                    // Despite its name, this holds the complete traceparent text. The comparison
                    // below therefore covers the span id too: both calls must carry the span
                    // opened by Trace itself, not one made per call.
                    trace_id = otel::FormatTraceparent(stack->Span()->GetContext());
                    grpc::ClientContext unary;
                    ::zorvane1::stacks::OpenStackConfiguration::Request req;
                    ::zorvane1::stacks::OpenStackConfiguration::Response resp;
                    EXPECT_TRUE(
                        (*client)->Stacks()->OpenStackConfiguration(&unary, req, &resp).ok());
                    grpc::ClientContext streaming;
                    ::zorvane1::stacks::PlanStackChanges::Request plan;
                    auto events = (*client)->Stacks()->PlanStackChanges(&streaming, plan);
                    ::zorvane1::stacks::PlanStackChanges::Event ev;
                    // The stream is read to its end first, since Finish is meant to be called once
                    // no more messages are left to read.
                    while (events->Read(&ev)) {
                    }
                    EXPECT_TRUE(events->Finish().ok());
                    return {};
                  })
          .has_value());
  // Outside the span a call carries nothing.
  {
    grpc::ClientContext c;
    ::zorvane1::setup::Stop::Request req;
    ::zorvane1::setup::Stop::Response resp;
    EXPECT_TRUE((*client)->Setup()->Stop(&c, req, &resp).ok());
  }
  EXPECT_TRUE((*client)->Close().has_value());

  const std::vector<json> calls = Calls();
  // The order is 0 handshake, 1 OpenStackConfiguration, 2 PlanStackChanges, 3 Stop. Calls 1 and 2
  // were made inside the span, 0 and 3 outside it. The size is asserted because the loops below
  // index without a check.
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(calls[i].dump());
    // value() falls back to an empty string, so a missing header shows up as a plain mismatch and
    // not as an exception.
    EXPECT_EQ(calls[i]["metadata"].value("traceparent", ""), trace_id);
    EXPECT_EQ(calls[i]["metadata"].value("baggage", ""), "job=run%201");
  }
  EXPECT_EQ(calls[2]["method"], "/zorvane1.stacks.Stacks/PlanStackChanges");
  for (size_t i : {0u, 3u}) {
    EXPECT_FALSE(calls[i]["metadata"].contains("traceparent")) << calls[i].dump();
  }
}

TEST_F(RunTest, RecordsStructuredPanicsButNotPlainOnes) {
  // The relay passes debug entries on only when the logger's level lets them through.
  const mvlog::LoggerPtr previous = mvlog::Default();
  // The logger's own output goes to a separate writer that nobody reads, so it cannot mix with
  // what `debug` collects.
  mvlog::SetDefault(mvlog::New(
      {.Name = "test", .Level = mvlog::Level::kDebug, .Output = std::make_shared<BufferWriter>()}));
  // "starting" comes before the panic and must not be in the record, which has to begin at the
  // "panic: " line.
  Script({{"debug_log", {"starting", "panic: boom", "goroutine 1 [running]:"}}});
  auto debug = std::make_shared<BufferWriter>();
  auto client = Start(debug);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_TRUE((*client)->Close().has_value());
  // The writer gets the child's structured lines in their JSON form, so the message is looked for
  // together with its key.
  EXPECT_THAT(debug->Data(), HasSubstr("\"@message\":\"panic: boom\""));

  // Records are kept under the file name of the executable, without its directories.
  const std::string name = std::filesystem::path(fakes::FakeCLIPath()).filename();
  // Every later debug message of the child is recorded too (here the server's own log).
  EXPECT_THAT(RecordedUnder(name),
              ::testing::Optional(::testing::StartsWith("panic: boom\ngoroutine 1 [running]:")));

  // A new child of the same executable empties the record; its plain-text panic is not recorded.
  Script({{"stderr", {"panic: plain", "goroutine 1 [running]:"}}});
  client = Start();
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_TRUE((*client)->Close().has_value());
  // One check covers two rules: the record of the first child has been cleared, and the panic
  // written as plain text has not made a new one.
  EXPECT_EQ(RecordedUnder(name), std::nullopt);
  // The default logger is shared by the whole process, so the earlier one is put back for tests
  // that run later.
  mvlog::SetDefault(previous);
}

}  // namespace
}  // namespace zvk::zvcorerpc
