/*
 * Acts as a scripted core process that a host starts and talks to over gRPC. ServeRPCAPI records
 * how it was started, reads the JSON script, plays any early failure it asks for, and otherwise
 * hands a CorePlugin with the gRPC services to plugin::Serve. The services answer from their part
 * of the script and append many of their requests to a file, while an interceptor logs calls with
 * their metadata. Handlers run on several threads, so what they share is behind a mutex, atomic,
 * or set before serving: the stop signal, the crash script and the schema counters.
 */
#include "test/fakes/corerpc/corerpc.h"

#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "buildsettings/buildsettings.h"
#include "lib/plugin/grpc/grpc_conn.h"
#include "lib/plugin/server.h"
#include "proto/zvcorerpc/dependencies/dependencies.grpc.pb.h"
#include "proto/zvcorerpc/packages/packages.grpc.pb.h"
#include "proto/zvcorerpc/setup/setup.grpc.pb.h"
#include "proto/zvcorerpc/stacks/stacks.grpc.pb.h"

extern char** environ;

namespace zvk::fakes::corerpc {
namespace {

using nlohmann::json;
namespace deps = ::zorvane1::dependencies;
namespace packages = ::zorvane1::packages;
namespace setup = ::zorvane1::setup;
namespace stacks = ::zorvane1::stacks;
using grpc::experimental::InterceptionHookPoints;

// Writes a line to standard output or error at once, before the server takes them over.
void Line(std::FILE* f, const std::string& text) {
  std::fputs((text + "\n").c_str(), f);
  // Standard output is fully buffered when it is a pipe. Without the flush, the line printed for
  // the "protocol" mode would sit in the buffer while the process sleeps for good.
  std::fflush(f);
}

// Handlers on different threads call this at the same time; the one static mutex, shared by all
// target files, keeps their lines whole. The temporary stream closes at the end of the statement,
// so the line has left the process's buffers before the caller goes on, even if it then exits
// without cleanup.
void AppendLine(const char* file, const json& j) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::ofstream(file, std::ios::app) << j.dump() << "\n";
}

// Writes a file whole before it appears under its name, so that a reader never sees a part.
void WriteFileAtomically(const char* name, const std::string& content) {
  const std::string tmp = std::string(name) + ".tmp";
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before the rename. The temporary name lies in the same directory, which keeps the rename
  // within one file system, where it replaces the target in one step.
  std::ofstream(tmp) << content;
  std::error_code ec;
  std::filesystem::rename(tmp, name, ec);
}

[[noreturn]] void SleepForever() {
  // pause returns after a signal handler has run, hence the loop.
  for (;;) ::pause();
}

// Set by Stop; a plan waiting for it ends then.
struct StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  // Latches: nothing sets it back to false. A Stop that arrives before the operation starts to
  // wait is therefore not lost, and a later wait in the same process returns at once. It also
  // guards the wait against spurious wakeups.
  bool stopped = false;
  void Set() {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return stopped; });
  }
};
// One signal for the whole process, because the Stop call arrives at SetupService while the
// operation that waits for it runs in StacksService on another thread.
StopSignal& Stops() {
  static StopSignal s;
  return s;
}

// The script's "stacks" object, set once before serving (see the header).
json& StacksScript() {
  static json script = json::object();
  return script;
}

// Whether nothing written to standard error waits in its pipe; true when it is no pipe.
bool StderrPipeEmpty() {
  int queued = 0;
  // FIONREAD gives the number of unread bytes. A failing ioctl counts as empty, so that a caller
  // polling this doesn't wait on a descriptor that can't report.
  return ::ioctl(2, FIONREAD, &queued) != 0 || queued == 0;
}

// Returns once the host's relay of standard error has handled every line written so far, so that
// crash lines are on record before the connection drops. The relay hands out each whole line it
// has read before it reads again: once the pipe is empty it has read the lines, and once a fence
// line written after that has been read too, it has handled them. The fence is a trace entry,
// which the host never records as crash output. Without a pipe there is no relay to wait for; a
// host that stops reading is given up on after a minute.
void AwaitStderrHandled() {
  struct stat st {};
  if (::fstat(2, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // Both drains share this one deadline, so the whole wait is bounded by about a minute, not a
  // minute for each.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto drained = [&] {
    while (!StderrPipeEmpty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  drained();
  Line(stderr, json{{"@level", "trace"}, {"@message", "crash output written"}}.dump());
  drained();
}

// The crash mode: when the script's "crash" names `method`, its lines go to standard error as
// debug log entries and the process exits, as a core that panics during that call does.
void CrashIfScripted(const std::string& method) {
  const json crash = StacksScript().value("crash", json::object());
  // Without a "crash" object the method reads as "", which equals none of the names the handlers
  // pass, so the call goes on normally.
  if (crash.value("method", "") != method) return;
  for (const json& line : crash.value("lines", json::array())) {
    Line(stderr, json{{"@level", "debug"}, {"@message", line}}.dump());
  }
  AwaitStderrHandled();
  // Leaves without running static destructors or exit handlers, so the gRPC server gets no orderly
  // shutdown and the client sees its connection drop in the middle of the call.
  std::_Exit(2);
}

// Records the method and initial metadata of every call.
class RecordingInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit RecordingInterceptor(std::string method) : method_(std::move(method)) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // Intercept runs at several points of a call; the metadata is there to read at this one, so
    // the other points pass straight through.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      json md = json::object();
      for (const auto& [k, v] : *methods->GetRecvInitialMetadata()) {
        // Keys and values are string_refs without a promised terminator, so they are copied by
        // length. The metadata is a multimap but md is an object: for a repeated key, the last
        // value visited stays.
        md[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
      }
      AppendLine(kCallsFile, json{{"method", method_}, {"metadata", md}});
    }
    // Needed at every hook point, recorded or not: a synchronous interceptor that doesn't proceed
    // leaves the call hanging.
    methods->Proceed();
  }

 private:
  std::string method_;
};

class RecordingFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // gRPC asks for one interceptor per call and takes ownership of the returned pointer, so the
    // plain new is not released here.
    return new RecordingInterceptor(info->method());
  }
};

class SetupService final : public setup::Setup::Service {
 public:
  explicit SetupService(json credentials) : credentials_(std::move(credentials)) {}
  grpc::Status Handshake(grpc::ServerContext*, const setup::Handshake::Request* req,
                         setup::Handshake::Response* resp) override {
    // Credentials that are not an object, such as the null used when the script has none, switch
    // the check off. An object demands an exact match: the loop finds missing hosts and wrong
    // tokens, the size comparison finds extra ones. With one scripted host, a request that names
    // it and a second fails on 2 != 1. An empty object accepts only a request without credentials.
    if (credentials_.is_object()) {
      const auto& got = req->config().credentials();
      bool ok = got.size() == credentials_.size();
      for (const auto& [host, token] : credentials_.items()) {
        auto it = got.find(host);
        ok = ok && it != got.end() && it->second.token() == token.get<std::string>();
      }
      if (!ok) return {grpc::StatusCode::UNAUTHENTICATED, "credentials do not match"};
    }
    // Touching the submessage marks it as present though it stays empty, so the client can tell it
    // from an absent one.
    resp->mutable_capabilities();
    return grpc::Status::OK;
  }
  grpc::Status Stop(grpc::ServerContext*, const setup::Stop::Request*,
                    setup::Stop::Response*) override {
    // Only raises the signal and answers at once; the waiting operation ends its own stream later,
    // after whatever delay and events its script gives.
    Stops().Set();
    return grpc::Status::OK;
  }

 private:
  json credentials_;
};

// Fills `msg` from its protobuf JSON form; a scenario that does not fit is the test's mistake.
template <class M>
M FromJSON(const json& j) {
  M msg;
  // The default parse options reject unknown fields, so a misspelt field name in a script ends up
  // here too. Aborting with the offending JSON on standard error makes the mistake visible,
  // instead of a half-filled message reaching the client.
  if (!google::protobuf::util::JsonStringToMessage(j.dump(), &msg).ok()) {
    Line(stderr, "zvk-fake-cli: rpcapi script: bad message " + j.dump());
    std::abort();
  }
  return msg;
}

// Handlers call this before they answer, so a request is on record even when the call then fails
// or crashes the process. The default print options omit plain fields at their default value: a
// handle of 0 doesn't appear in the recorded request.
template <class M>
void RecordRequest(const std::string& method, const M& req) {
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(req, &text);
  AppendLine(kRequestsFile, json{{"method", method}, {"request", json::parse(text)}});
}

// Serves the Dependencies calls from the script's "dependencies" object (see the header).
class DependenciesService final : public deps::Dependencies::Service {
 public:
  explicit DependenciesService(json script) : script_(std::move(script)) {}

  grpc::Status OpenSourceBundle(grpc::ServerContext*, const deps::OpenSourceBundle::Request* req,
                                deps::OpenSourceBundle::Response* resp) override {
    RecordRequest("OpenSourceBundle", *req);
    // The default of 3 differs from the 1 that locks, cache and configuration handles default to,
    // and from the fixed 5 and 9 of state and plan. A bundle handle passed in place of one of
    // those can thus be told apart in the recorded requests.
    resp->set_source_bundle_handle(script_.value("bundle_handle", 3));
    return grpc::Status::OK;
  }
  grpc::Status CloseSourceBundle(grpc::ServerContext*, const deps::CloseSourceBundle::Request* req,
                                 deps::CloseSourceBundle::Response*) override {
    RecordRequest("CloseSourceBundle", *req);
    return grpc::Status::OK;
  }
  grpc::Status OpenDependencyLockFile(grpc::ServerContext*,
                                      const deps::OpenDependencyLockFile::Request* req,
                                      deps::OpenDependencyLockFile::Response* resp) override {
    RecordRequest("OpenDependencyLockFile", *req);
    resp->set_dependency_locks_handle(script_.value("locks_handle", 1));
    for (const json& d : script_.value("lock_file_diagnostics", json::array())) {
      *resp->add_diagnostics() = FromJSON<::zorvane1::Diagnostic>(d);
    }
    return grpc::Status::OK;
  }
  grpc::Status CreateDependencyLocks(grpc::ServerContext*,
                                     const deps::CreateDependencyLocks::Request* req,
                                     deps::CreateDependencyLocks::Response* resp) override {
    RecordRequest("CreateDependencyLocks", *req);
    resp->set_dependency_locks_handle(script_.value("locks_handle", 1));
    return grpc::Status::OK;
  }
  grpc::Status CloseDependencyLocks(grpc::ServerContext*,
                                    const deps::CloseDependencyLocks::Request* req,
                                    deps::CloseDependencyLocks::Response*) override {
    RecordRequest("CloseDependencyLocks", *req);
    return grpc::Status::OK;
  }
  grpc::Status GetLockedProviderDependencies(
      grpc::ServerContext*, const deps::GetLockedProviderDependencies::Request* req,
      deps::GetLockedProviderDependencies::Response* resp) override {
    RecordRequest("GetLockedProviderDependencies", *req);
    for (const json& p : script_.value("locked_providers", json::array())) {
      *resp->add_selected_providers() = FromJSON<::zorvane1::ProviderPackage>(p);
    }
    return grpc::Status::OK;
  }
  grpc::Status BuildProviderPluginCache(
      grpc::ServerContext* ctx, const deps::BuildProviderPluginCache::Request* req,
      grpc::ServerWriter<deps::BuildProviderPluginCache::Event>* out) override {
    RecordRequest("BuildProviderPluginCache", *req);
    // The events go out before the delay starts, so the client can read progress while the build
    // still appears to run.
    for (const json& e : script_.value("build_events", json::array())) {
      out->Write(FromJSON<deps::BuildProviderPluginCache::Event>(e));
    }
    // A slow build, ended early when the client cancels the call.
    const auto build_until = std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(script_.value("build_delay_ms", 0));
    // Polls in steps of 10 ms, so a cancelled call gives up its thread soon rather than after the
    // full delay. With "build_delay_ms" absent the loop is skipped, as the deadline has already
    // passed.
    while (std::chrono::steady_clock::now() < build_until && !ctx->IsCancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (const std::string err = script_.value("build_error", ""); !err.empty()) {
      return {grpc::StatusCode::INTERNAL, err};
    }
    return grpc::Status::OK;
  }
  grpc::Status OpenProviderPluginCache(grpc::ServerContext*,
                                       const deps::OpenProviderPluginCache::Request* req,
                                       deps::OpenProviderPluginCache::Response* resp) override {
    RecordRequest("OpenProviderPluginCache", *req);
    resp->set_provider_cache_handle(script_.value("cache_handle", 1));
    return grpc::Status::OK;
  }
  grpc::Status CloseProviderPluginCache(grpc::ServerContext*,
                                        const deps::CloseProviderPluginCache::Request* req,
                                        deps::CloseProviderPluginCache::Response*) override {
    RecordRequest("CloseProviderPluginCache", *req);
    return grpc::Status::OK;
  }
  grpc::Status GetCachedProviders(grpc::ServerContext*,
                                  const deps::GetCachedProviders::Request* req,
                                  deps::GetCachedProviders::Response* resp) override {
    RecordRequest("GetCachedProviders", *req);
    for (const json& p : script_.value("cached_providers", json::array())) {
      *resp->add_available_providers() = FromJSON<::zorvane1::ProviderPackage>(p);
    }
    return grpc::Status::OK;
  }
  grpc::Status GetBuiltInProviders(grpc::ServerContext*, const deps::GetBuiltInProviders::Request*,
                                   deps::GetBuiltInProviders::Response* resp) override {
    // Tests for the key, not for content: a script without it gets the one default provider, while
    // an empty array means no built-in providers.
    if (!script_.contains("builtin_providers")) {
      resp->add_available_providers()->set_source_addr("zorvane.io/builtin/zorvane");
    }
    for (const json& p : script_.value("builtin_providers", json::array())) {
      *resp->add_available_providers() = FromJSON<::zorvane1::ProviderPackage>(p);
    }
    return grpc::Status::OK;
  }
  grpc::Status GetProviderSchema(grpc::ServerContext*, const deps::GetProviderSchema::Request* req,
                                 deps::GetProviderSchema::Response* resp) override {
    // The number of schema calls running at once, the highest so far kept in a file.
    const int now = ++running_;
    int seen = max_running_.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends once
    // now is no longer above it. On success seen keeps the old value, so the test below holds just
    // for the call that raised the maximum. With a maximum of 2 and now at 3, the exchange stores
    // 3, seen stays 2 and "3" is written; had another call stored 4 first, seen would become 4 and
    // nothing is written.
    while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
    }
    if (now > seen) WriteFileAtomically(kSchemaConcurrencyFile, std::to_string(now) + "\n");
    // Slept while this call is still counted in running_, so that parallel calls overlap and show
    // up in the count. Calls that end in an error below are delayed and counted as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(script_.value("schema_delay_ms", 0)));
    --running_;

    const json schemas = script_.value("schemas", json::object());
    // A provider missing from "schemas" reads as null and gives NOT_FOUND. A present one with
    // "error" gives INTERNAL, and one without "schema" gives an empty schema, not an error.
    const json p = schemas.value(req->provider_addr(), json());
    if (p.is_null()) return {grpc::StatusCode::NOT_FOUND, "no schema for " + req->provider_addr()};
    if (p.contains("error")) return {grpc::StatusCode::INTERNAL, p["error"].get<std::string>()};
    *resp->mutable_schema() = FromJSON<deps::ProviderSchema>(p.value("schema", json::object()));
    // Has to follow the assignment above, which replaces the whole schema and would drop the
    // padding. The mutable_ calls create the nested messages where the script left them out, and a
    // scripted description text at this place is overwritten.
    if (const size_t pad = p.value("padding", size_t{0}); pad > 0) {
      // Bulk for the size bound, in a description that gathering removes.
      resp->mutable_schema()
          ->mutable_provider_config()
          ->mutable_block()
          ->mutable_description()
          ->set_description(std::string(pad, 'x'));
    }
    return grpc::Status::OK;
  }

 private:
  json script_;
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
};

// Serves the Stacks calls from the script's "stacks" object (see the header).
class StacksService final : public stacks::Stacks::Service {
 public:
  explicit StacksService(json script) : script_(std::move(script)) {}
  grpc::Status OpenStackConfiguration(grpc::ServerContext*,
                                      const stacks::OpenStackConfiguration::Request* req,
                                      stacks::OpenStackConfiguration::Response* resp) override {
    RecordRequest("OpenStackConfiguration", *req);
    // Comes after RecordRequest, so the request that set off the crash is already in the file when
    // the process exits.
    CrashIfScripted("OpenStackConfiguration");
    resp->set_stack_config_handle(script_.value("config_handle", 1));
    for (const json& d : script_.value("open_diagnostics", json::array())) {
      *resp->add_diagnostics() = FromJSON<::zorvane1::Diagnostic>(d);
    }
    return grpc::Status::OK;
  }
  grpc::Status ValidateStackConfiguration(
      grpc::ServerContext*, const stacks::ValidateStackConfiguration::Request* req,
      stacks::ValidateStackConfiguration::Response* resp) override {
    RecordRequest("ValidateStackConfiguration", *req);
    CrashIfScripted("ValidateStackConfiguration");
    for (const json& d : script_.value("validate_diagnostics", json::array())) {
      *resp->add_diagnostics() = FromJSON<::zorvane1::Diagnostic>(d);
    }
    return grpc::Status::OK;
  }
  grpc::Status CloseStackConfiguration(grpc::ServerContext*,
                                       const stacks::CloseStackConfiguration::Request* req,
                                       stacks::CloseStackConfiguration::Response*) override {
    RecordRequest("CloseStackConfiguration", *req);
    return grpc::Status::OK;
  }
  grpc::Status FindStackConfigurationComponents(
      grpc::ServerContext*, const stacks::FindStackConfigurationComponents::Request* req,
      stacks::FindStackConfigurationComponents::Response* resp) override {
    RecordRequest("FindStackConfigurationComponents", *req);
    CrashIfScripted("FindStackConfigurationComponents");
    // An error takes the place of the components: the response stays empty and "components" isn't
    // even parsed.
    if (const std::string err = script_.value("components_error", ""); !err.empty()) {
      return {grpc::StatusCode::INTERNAL, err};
    }
    *resp->mutable_config() = FromJSON<stacks::FindStackConfigurationComponents::StackConfig>(
        script_.value("components", json::object()));
    return grpc::Status::OK;
  }
  grpc::Status OpenState(grpc::ServerContext*,
                         grpc::ServerReader<stacks::OpenStackState::RequestItem>* in,
                         stacks::OpenStackState::Response* resp) override {
    // The request is a client stream: Read refills the same item for each message and returns
    // false once the client has finished sending. Each message becomes its own "OpenState" line,
    // so one call can leave several lines, or none for an empty stream.
    stacks::OpenStackState::RequestItem item;
    while (in->Read(&item)) RecordRequest("OpenState", item);
    resp->set_state_handle(5);
    return grpc::Status::OK;
  }
  grpc::Status CloseState(grpc::ServerContext*, const stacks::CloseStackState::Request* req,
                          stacks::CloseStackState::Response*) override {
    RecordRequest("CloseState", *req);
    return grpc::Status::OK;
  }
  grpc::Status PlanStackChanges(grpc::ServerContext*, const stacks::PlanStackChanges::Request* req,
                                grpc::ServerWriter<stacks::PlanStackChanges::Event>* out) override {
    RecordRequest("PlanStackChanges", *req);
    return PlayOperation("plan", out);
  }
  grpc::Status OpenPlan(grpc::ServerContext*,
                        grpc::ServerReader<stacks::OpenStackPlan::RequestItem>* in,
                        stacks::OpenStackPlan::Response* resp) override {
    stacks::OpenStackPlan::RequestItem item;
    while (in->Read(&item)) RecordRequest("OpenPlan", item);
    resp->set_plan_handle(9);
    return grpc::Status::OK;
  }
  grpc::Status ApplyStackChanges(
      grpc::ServerContext*, const stacks::ApplyStackChanges::Request* req,
      grpc::ServerWriter<stacks::ApplyStackChanges::Event>* out) override {
    RecordRequest("ApplyStackChanges", *req);
    return PlayOperation("apply", out);
  }

 private:
  // The stream of the operation `op` ("plan" or "apply"): the "<op>_events" steps; with
  // "<op>_wait_for_stop" a wait for a Stop, then "stop_delay_ms" (or "stop_never_ends") and the
  // "<op>_events_after_stop" steps; last "<op>_error" as the stream's status.
  template <class Event>
  grpc::Status PlayOperation(const std::string& op, grpc::ServerWriter<Event>* out) {
    // Sleeps before the event, so "sleep_ms" is the gap ahead of it. A step without "event" is a
    // pure pause, and a missing key plays nothing. With steps of 50 and 20 ms, the second event
    // goes out about 70 ms after the start.
    auto play = [&](const std::string& key) {
      for (const json& step : script_.value(key, json::array())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step.value("sleep_ms", 0)));
        if (step.contains("event")) out->Write(FromJSON<Event>(step["event"]));
      }
    };
    play(op + "_events");
    if (script_.value(op + "_wait_for_stop", false)) {
      // Holds this handler's thread until a Stop call comes in on another one; the events played
      // so far have already been written to the stream. Without a Stop the stream stays open.
      Stops().Wait();
      // From here the stream gets no status at all, so the host has to end the process itself to
      // get out of the call.
      if (script_.value("stop_never_ends", false)) SleepForever();
      std::this_thread::sleep_for(std::chrono::milliseconds(script_.value("stop_delay_ms", 0)));
      play(op + "_events_after_stop");
    }
    // Checked last, so the client receives the scripted events before the failing status. This
    // holds for a stopped operation too: the error then follows the events played after the stop.
    if (const std::string err = script_.value(op + "_error", ""); !err.empty()) {
      return {grpc::StatusCode::INTERNAL, err};
    }
    return grpc::Status::OK;
  }

  json script_;
};

// Takes nothing from the script: whichever provider is asked for, 1.0.0 is the one version. The
// request isn't recorded, though the interceptor still logs the call.
class PackagesService final : public packages::Packages::Service {
 public:
  grpc::Status ProviderPackageVersions(grpc::ServerContext*,
                                       const packages::ProviderPackageVersions::Request*,
                                       packages::ProviderPackageVersions::Response* resp) override {
    resp->add_versions("1.0.0");
    return grpc::Status::OK;
  }
};

// The "zorvane" plugin of the core RPC server: registers the services.
class CorePlugin final : public plugin::Plugin, public plugin::GRPCPlugin {
 public:
  // The three arguments share one type, so a swapped pair would still compile; note that the order
  // here is credentials, dependencies, stacks, while the members are declared with stacks before
  // dependencies.
  CorePlugin(json credentials, json dependencies, json stacks)
      : setup_(std::move(credentials)),
        stacks_(std::move(stacks)),
        deps_(std::move(dependencies)) {}
  Result<std::any> GRPCClient(const Context&, std::shared_ptr<plugin::GRPCBroker>,
                              std::shared_ptr<grpc::Channel>) override {
    return Fail("the stand-in core is a server only");
  }
  Result<void> GRPCServer(std::shared_ptr<plugin::GRPCBroker>,
                          grpc::ServerBuilder& builder) override {
    // The builder keeps plain pointers to the services, which are members of this object. The
    // plugin must therefore outlive the server, which the static core pointer in ServeRPCAPI sees
    // to.
    builder.RegisterService(&setup_);
    builder.RegisterService(&stacks_);
    builder.RegisterService(&deps_);
    builder.RegisterService(&packages_);
    return {};
  }
  Result<std::any> Client(plugin::MuxBroker&, std::shared_ptr<plugin::rpc::Client>) override {
    return Fail("the stand-in core serves gRPC only");
  }
  Result<std::shared_ptr<plugin::rpc::Service>> Server(plugin::MuxBroker&) override {
    return Fail("the stand-in core serves gRPC only");
  }

 private:
  SetupService setup_;
  StacksService stacks_;
  DependenciesService deps_;
  PackagesService packages_;
};

// A process that stays in this process group after this one ends, with its standard streams on
// /dev/null so that it holds none of the host's pipes.
void StartGrandchild() {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A reader sees the end of a pipe only when its last write end is closed. If the child inherited
  // these descriptors, the host would keep waiting for output after this process is gone.
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  char sleep_arg[] = "sleep";
  char secs[] = "600";
  char* argv[] = {sleep_arg, secs, nullptr};
  // The null attributes leave the child in the caller's process group. Its 600 second sleep limits
  // how long it can linger if nobody kills it. The pid file appears only after a successful spawn,
  // so a reader that finds it has a real pid.
  if (posix_spawn(&pid, "/bin/sleep", &fa, nullptr, argv, environ) == 0) {
    WriteFileAtomically(kGrandchildPidFile, std::to_string(pid) + "\n");
  }
  posix_spawn_file_actions_destroy(&fa);
}

}  // namespace

// The steps run in a fixed order, so a script that combines early modes gets the first that
// applies: "exit_before_handshake", then "hang", then "protocol". Scripted output and the
// grandchild come before these and so work together with each of them.
int ServeRPCAPI(int argc, char** argv) {
  std::error_code ec;
  // Read before the change of directory below, so the start record shows where the host launched
  // the process. Relative paths opened later resolve against the new directory.
  const std::filesystem::path start_dir = std::filesystem::current_path(ec);
  if (const char* dir = std::getenv(kRPCAPIDirEnv); dir != nullptr && *dir != '\0') {
    std::filesystem::current_path(dir, ec);
  }
  json env = json::array();
  for (char** e = environ; *e; ++e) env.push_back(*e);
  const json start = {{"pid", ::getpid()},
                      {"pgid", ::getpgrp()},
                      {"args", std::vector<std::string>(argv + 1, argv + argc)},
                      {"dir", start_dir.string()},
                      {"env", env}};
  // Written before the script is looked at, so that runs which then exit early or hang have left
  // their start record too.
  WriteFileAtomically(kStartFile, start.dump() + "\n");

  json script = json::object();
  // A missing script is no error: the object stays empty and the defaults apply. A file that isn't
  // valid JSON parses to a discarded value, which is no object and so ends in 126 like a script
  // that holds an array.
  if (std::ifstream in(kScriptFile); in) {
    script = json::parse(in, nullptr, false);
    if (!script.is_object()) {
      Line(stderr, "zvk-fake-cli: rpcapi script is not a JSON object");
      return 126;
    }
  }
  if (script.value("grandchild", false)) StartGrandchild();
  for (const json& line : script.value("debug_log", json::array())) {
    Line(stderr, json{{"@level", "debug"}, {"@message", line}}.dump());
  }
  // Unlike "debug_log", whose entries are wrapped as JSON log records, these go out raw and must
  // be strings, since get throws for another type.
  for (const json& line : script.value("stderr", json::array())) {
    Line(stderr, line.get<std::string>());
  }
  // Tests for the key rather than a nonzero value, so that 0 can be scripted as the exit status.
  if (script.contains("exit_before_handshake")) {
    return script["exit_before_handshake"].get<int>();
  }
  if (script.value("hang", false)) SleepForever();
  if (const std::string proto = script.value("protocol", ""); !proto.empty()) {
    // A plugin handshake line with the protocol field chosen by the script: "netrpc" gives
    // 1|1|unix|/nonexistent/rpcapi.sock|netrpc|. The process then stays alive, so the host reacts
    // to the line and not to an exit.
    Line(stdout, "1|1|unix|/nonexistent/rpcapi.sock|" + proto + "|");
    SleepForever();
  }

  StacksScript() = script.value("stacks", json::object());
  // Credentials default to null, not to an empty object, because the handshake treats null as no
  // check and {} as a demand for none. The "stacks" object is handed over a second time since the
  // service keeps its own copy.
  static auto core = std::make_shared<CorePlugin>(script.value("credentials", json()),
                                                  script.value("dependencies", json::object()),
                                                  script.value("stacks", json::object()));
  plugin::Serve(plugin::ServeConfig{
      .HandshakeConfig = {1, "ZORVANE_RPCAPI_COOKIE", std::string(buildsettings::kCoreRPCCookie)},
      .TLSProvider = nullptr,
      .Plugins = {},
      .VersionedPlugins = {{1, {{"zorvane", core}}}},
      .GRPCServer =
          [](grpc::ServerBuilder& builder) {
            std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> f;
            // Installed on the builder, not inside a service, so the log also covers calls whose
            // handlers record no request themselves, such as Handshake and Stop. The builder takes
            // over the vector and owns the factory.
            f.push_back(std::make_unique<RecordingFactory>());
            builder.experimental().SetInterceptorCreators(std::move(f));
          },
      .Logger = nullptr,
      .Test = nullptr,
      .HostLost = nullptr});
  return 0;
}

}  // namespace zvk::fakes::corerpc
