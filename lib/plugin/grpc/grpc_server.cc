/*
 * Runs the plugin's end of the gRPC transport. Init has to come first: it fills a builder with
 * services, starts the broker loop as a task and starts the server, after which Serve blocks on a
 * listener. Output read from the two stream readers passes through one queue into whichever
 * StreamStdio call takes it. Handlers that wait for their host look at a stop signal, which Stop
 * and GracefulStop set before they stop the gRPC server. A Shutdown call reaches Stop through a
 * task, and the broker pointer is moved out under a mutex so that just one stop closes it.
 */
#include "lib/plugin/grpc/grpc_server.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "lib/base/gofmt.h"
#include "lib/plugin/grpc/grpc_broker.h"
#include "lib/plugin/grpc/grpc_conn.h"
#include "lib/plugin/grpc/grpc_internal.h"
#include "lib/plugin/grpc_mux.h"
#include "lib/plugin/unix_socket.h"
#include "proto/plugin/grpc/health/v1/health.grpc.pb.h"
#include "proto/plugin/grpc/reflection/v1/reflection.grpc.pb.h"
#include "proto/plugin/grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "proto/plugin/internal/plugin/grpc_controller.grpc.pb.h"
#include "proto/plugin/internal/plugin/grpc_stdio.grpc.pb.h"

namespace zvk::plugin {
namespace {

namespace pb = ::plugin;
namespace health = ::grpc::health::v1;

// How often a streaming handler that waits looks whether its call has ended.
constexpr std::chrono::milliseconds kPoll{100};

// ---- standard-stream relay (plugin side) ----

struct StdioChunk {
  pb::StdioData::Channel channel = pb::StdioData::INVALID;
  std::string data;
};

// Up to two copy tasks feed one queue and StreamStdio calls drain it. A chunk taken by one call is
// gone from the queue, so two calls open at once would share the output between them instead of
// each getting all of it.
class grpcStdioServer final : public pb::GRPCStdio::Service {
 public:
  grpcStdioServer(mvlog::LoggerPtr logger, std::shared_ptr<runner::Reader> out,
                  std::shared_ptr<runner::Reader> err)
      : logger_(std::move(logger)), out_(std::move(out)), err_(std::move(err)) {
    // callsStop_ is a child of stop_: cancelling the child ends the calls alone, cancelling the
    // parent ends the copies too. Both must exist before the tasks below start, since copyChan
    // uses stop_.
    std::tie(stop_, cancel_) = WithCancel(Background());
    std::tie(callsStop_, cancelCalls_) = WithCancel(stop_);
    // An absent reader gets no task, so its stream stays silent and the other one works as usual.
    if (out_) tasks_.Go([this] { copyChan(out_.get(), pb::StdioData::STDOUT); });
    if (err_) tasks_.Go([this] { copyChan(err_.get(), pb::StdioData::STDERR); });
  }
  ~grpcStdioServer() override {
    // A copy blocked in Send leaves only when a call takes its chunk or stop_ is cancelled, so the
    // cancel has to come before Wait, which returns once both copies have.
    cancel_();
    if (out_) out_->Close();
    if (err_) err_->Close();
    tasks_.Wait();
  }

  // Ends the relay calls; the copies go on until the server is destroyed.
  void Stop() { cancelCalls_(); }

  grpc::Status StreamStdio(grpc::ServerContext* ctx, const google::protobuf::Empty*,
                           grpc::ServerWriter<pb::StdioData>* writer) override {
    pb::StdioData msg;
    for (;;) {
      // Both ways of ending give OK, so a host that cancels and a server that stops are not
      // reported as errors.
      if (ctx->IsCancelled() || callsStop_.Done()) return grpc::Status::OK;
      // A stopping server ends the wait at once; the host's cancelling is seen at the next poll.
      auto [wait, cancel] = WithTimeout(callsStop_, kPoll);
      auto chunk = chunks_.Receive(wait);
      cancel();
      // Nothing received means that the poll time ran out or the calls were stopped; the check at
      // the top of the loop tells which.
      if (!chunk) continue;
      if (chunk->data.empty()) continue;
      msg.set_channel(chunk->channel);
      msg.set_data(std::move(chunk->data));
      // A failed Write means that the stream to the host is broken, so no later chunk could get
      // through on this call.
      if (!writer->Write(msg)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "EOF");
    }
  }

 private:
  // Reads at most 1024 bytes at a time, each chunk a fresh buffer, and waits until the relay
  // takes it, so a plugin that writes faster than the host drains is held back by its pipe.
  void copyChan(runner::Reader* r, pb::StdioData::Channel channel) {
    for (;;) {
      std::string buf(1024, '\0');
      auto n = r->Read(buf);
      // An error or end of input stops the copy of this stream only; the other stream has its own
      // task.
      if (!n) {
        logger_->Warn("error copying stdio data, stopping copy", "err", n.error());
        return;
      }
      if (*n == 0) {
        logger_->Debug("stdio EOF, exiting copy loop");
        return;
      }
      // Cuts the buffer to what was read: 10 bytes read into the 1024 leave a chunk of 10, without
      // the zero bytes behind them.
      buf.resize(*n);
      // Send gives up only for stop_, not for callsStop_, so a chunk can still wait here after the
      // relay calls have ended.
      if (!chunks_.Send(stop_, StdioChunk{channel, std::move(buf)})) return;
    }
  }

  mvlog::LoggerPtr logger_;
  std::shared_ptr<runner::Reader> out_, err_;
  Context stop_, callsStop_;
  CancelFunc cancel_, cancelCalls_;
  // One queue for both streams keeps each stream's order; either may come first.
  Chan<StdioChunk> chunks_{0};
  TaskGroup tasks_;
};

// ---- controller ----

class grpcControllerServer final : public pb::GRPCController::Service {
 public:
  explicit grpcControllerServer(std::function<void()> stop) : stop_(std::move(stop)) {}
  grpc::Status Shutdown(grpc::ServerContext*, const pb::Empty*, pb::Empty*) override {
    // The OK says that the stop was asked for, not that it is finished: the callback given by Init
    // only starts a task.
    stop_();
    return grpc::Status::OK;
  }

 private:
  std::function<void()> stop_;
};

// ---- health ----

class HealthServer final : public health::Health::Service {
 public:
  // The table is filled here and not written again, which is why both handlers read it without a
  // lock.
  HealthServer() {
    statuses_[""] = health::HealthCheckResponse::SERVING;
    statuses_["plugin"] = health::HealthCheckResponse::SERVING;
  }
  grpc::Status Check(grpc::ServerContext*, const health::HealthCheckRequest* req,
                     health::HealthCheckResponse* resp) override {
    auto it = statuses_.find(req->service());
    // An unknown name fails the call here, while Watch reports it as a SERVICE_UNKNOWN message and
    // keeps the call open.
    if (it == statuses_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    resp->set_status(it->second);
    return grpc::Status::OK;
  }
  grpc::Status Watch(grpc::ServerContext* ctx, const health::HealthCheckRequest* req,
                     grpc::ServerWriter<health::HealthCheckResponse>* writer) override {
    // The table never changes: one answer, then the call stays open until it ends.
    health::HealthCheckResponse resp;
    auto it = statuses_.find(req->service());
    resp.set_status(it == statuses_.end() ? health::HealthCheckResponse::SERVICE_UNKNOWN
                                          : it->second);
    if (!writer->Write(resp)) return grpc::Status::OK;
    while (!ctx->IsCancelled() && !stopping_.load()) std::this_thread::sleep_for(kPoll);
    return grpc::Status::OK;
  }
  // Ends the watch calls.
  void Stop() { stopping_.store(true); }

 private:
  // Atomic because handler threads read it while another thread calls Stop; a watch sees the
  // change after at most one kPoll sleep.
  std::atomic<bool> stopping_{false};
  std::map<std::string, health::HealthCheckResponse::ServingStatus> statuses_;
};

// ---- server reflection (v1 and v1alpha share one implementation) ----

namespace gp = google::protobuf;

// The body is compiled once for each protocol version, so a message field or oneof case used here
// must exist under the same name in both.
template <class Service, class Req, class Resp>
class ReflectionServer final : public Service {
 public:
  // Reached through ServiceListOption while the server is being built; the lock keeps the list
  // whole for requests that read it.
  void SetServiceList(std::vector<std::string> services) {
    std::lock_guard lock(mu_);
    services_ = std::move(services);
  }

  grpc::Status ServerReflectionInfo(grpc::ServerContext*,
                                    grpc::ServerReaderWriter<Resp, Req>* stream) override {
    Req req;
    // Gives one response for each request, in order, until the client ends its side or a write
    // fails. A failed lookup is answered inside the stream and does not end it.
    while (stream->Read(&req)) {
      Resp resp;
      resp.set_valid_host(req.host());
      *resp.mutable_original_request() = req;
      // The generated pool knows the .proto files whose generated code is linked into this
      // process, and lookups of other files or symbols return null.
      const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
      switch (req.message_request_case()) {
        case Req::kFileByFilename:
          fileResponse(pool->FindFileByName(req.file_by_filename()), &resp);
          break;
        case Req::kFileContainingSymbol:
          fileResponse(pool->FindFileContainingSymbol(req.file_containing_symbol()), &resp);
          break;
        case Req::kFileContainingExtension: {
          const gp::Descriptor* type =
              pool->FindMessageTypeByName(req.file_containing_extension().containing_type());
          // An unknown type and an unknown extension number both end as null here, so fileResponse
          // answers NOT_FOUND for either.
          const gp::FieldDescriptor* ext =
              type ? pool->FindExtensionByNumber(type,
                                                 req.file_containing_extension().extension_number())
                   : nullptr;
          fileResponse(ext ? ext->file() : nullptr, &resp);
          break;
        }
        case Req::kAllExtensionNumbersOfType: {
          const gp::Descriptor* type =
              pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
          if (!type) {
            errorResponse(grpc::StatusCode::NOT_FOUND, "type not found", &resp);
            break;
          }
          // A known type without extensions gets a normal response with an empty list; only an
          // unknown type is an error.
          std::vector<const gp::FieldDescriptor*> exts;
          pool->FindAllExtensions(type, &exts);
          auto* out = resp.mutable_all_extension_numbers_response();
          out->set_base_type_name(type->full_name());
          for (const auto* e : exts) out->add_extension_number(e->number());
          break;
        }
        case Req::kListServices: {
          std::lock_guard lock(mu_);
          auto* out = resp.mutable_list_services_response();
          for (const std::string& s : services_) out->add_service()->set_name(s);
          break;
        }
        default:
          // Also the answer to a message in which no request field is set.
          errorResponse(grpc::StatusCode::UNIMPLEMENTED, "unknown reflection request", &resp);
      }
      if (!stream->Write(resp)) break;
    }
    return grpc::Status::OK;
  }

 private:
  static void errorResponse(grpc::StatusCode code, std::string_view text, Resp* resp) {
    resp->mutable_error_response()->set_error_code(static_cast<int>(code));
    resp->mutable_error_response()->set_error_message(std::string(text));
  }
  // The file and every file it imports, each once.
  static void fileResponse(const gp::FileDescriptor* file, Resp* resp) {
    if (!file) {
      errorResponse(grpc::StatusCode::NOT_FOUND, "not found", resp);
      return;
    }
    // Walks the imports with a stack, the requested file first. If A imports B and C and both
    // import D, the output is A, C, D, B: D is pushed a second time by B, but the failed insert
    // into seen skips it.
    std::set<std::string> seen;
    std::vector<const gp::FileDescriptor*> todo{file};
    auto* out = resp->mutable_file_descriptor_response();
    while (!todo.empty()) {
      const gp::FileDescriptor* f = todo.back();
      todo.pop_back();
      if (!seen.insert(f->name()).second) continue;
      gp::FileDescriptorProto proto;
      f->CopyTo(&proto);
      out->add_file_descriptor_proto(proto.SerializeAsString());
      for (int i = 0; i < f->dependency_count(); ++i) todo.push_back(f->dependency(i));
    }
  }

  std::mutex mu_;
  std::vector<std::string> services_;
};

using ReflectionV1 = ReflectionServer<::grpc::reflection::v1::ServerReflection::Service,
                                      ::grpc::reflection::v1::ServerReflectionRequest,
                                      ::grpc::reflection::v1::ServerReflectionResponse>;
using ReflectionV1Alpha = ReflectionServer<::grpc::reflection::v1alpha::ServerReflection::Service,
                                           ::grpc::reflection::v1alpha::ServerReflectionRequest,
                                           ::grpc::reflection::v1alpha::ServerReflectionResponse>;

// Learns the names of every service of the server once it is built and hands them to the
// reflection services.
class ServiceListPlugin final : public grpc::ServerBuilderPlugin {
 public:
  explicit ServiceListPlugin(std::function<void(std::vector<std::string>)> set)
      : set_(std::move(set)) {}
  std::string name() override { return "zvk_service_list"; }
  void InitServer(grpc::ServerInitializer*) override {}
  // gRPC calls Finish after the builder's services have been registered with the server, so the
  // list is complete here, whatever the order of the RegisterService calls in Init.
  void Finish(grpc::ServerInitializer* si) override {
    if (const auto* list = si->GetServiceList()) set_(*list);
  }
  void ChangeArguments(const std::string&, void*) override {}

 private:
  std::function<void(std::vector<std::string>)> set_;
};

// An option reaches just the builder it is set on, so the plugin it adds does not affect other
// servers built in this process, such as brokered ones.
class ServiceListOption final : public grpc::ServerBuilderOption {
 public:
  explicit ServiceListOption(std::function<void(std::vector<std::string>)> set)
      : set_(std::move(set)) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ServiceListPlugin>(set_));
  }

 private:
  std::function<void(std::vector<std::string>)> set_;
};

}  // namespace

// Declared in order of destruction: the gRPC server goes first, then the services it used.
struct GRPCServer::Impl {
  // Members are destroyed from the last one up. The server holds plain pointers to the services,
  // so a new service member has to be declared above server.
  std::shared_ptr<runner::Reader> stdoutR, stderrR;
  HealthServer health;
  ReflectionV1 reflectionV1;
  ReflectionV1Alpha reflectionV1Alpha;
  std::shared_ptr<internal::GRPCBrokerServer> brokerServer;
  std::unique_ptr<grpcControllerServer> controller;
  std::unique_ptr<grpcStdioServer> stdioServer;
  std::mutex brokerMu;  // guards broker
  // Null before Init and again once a stop has taken it.
  std::shared_ptr<GRPCBroker> broker;
  std::unique_ptr<BridgedServer> server;
  TaskGroup tasks;  // the broker's dispatch loop and stops asked for by the controller
};

// Only stores its arguments. The services come with Init, so Stop has to check server and
// stdioServer for null.
GRPCServer::GRPCServer(PluginSet plugins, GRPCServerFunc server, std::shared_ptr<TLSConfig> tls,
                       std::shared_ptr<runner::Reader> stdout_r,
                       std::shared_ptr<runner::Reader> stderr_r, std::shared_ptr<Event> done,
                       mvlog::LoggerPtr logger, std::shared_ptr<GRPCMuxer> muxer)
    : plugins_(std::move(plugins)),
      server_(std::move(server)),
      tls_(std::move(tls)),
      doneCh_(std::move(done)),
      logger_(std::move(logger)),
      muxer_(std::move(muxer)),
      impl_(std::make_unique<Impl>()) {
  impl_->stdoutR = std::move(stdout_r);
  impl_->stderrR = std::move(stderr_r);
}

GRPCServer::~GRPCServer() {
  // Stop closes the broker, whose Run loop is one of the tasks waited for next. The server then
  // goes while the services it points to still exist.
  Stop();
  impl_->tasks.Wait();
  impl_->server.reset();
}

std::string GRPCServer::Config() {
  // The ordered type keeps the keys as inserted; the plain json type would sort stderr_addr before
  // stdout_addr.
  nlohmann::ordered_json j;
  j["stdout_addr"] = config_.StdoutAddr;
  j["stderr_addr"] = config_.StderrAddr;
  return j.dump() + "\n";
}

Result<void> GRPCServer::Init() {
  grpc::ServerBuilder builder;
  auto bridged = BridgedServer::Prepare(builder, serverCredentials(tls_.get()));
  if (!bridged) return Fail(bridged.error());
  // Stored before the steps that can fail, so that the destructor finds it after a failed Init as
  // well.
  impl_->server = std::move(*bridged);
  if (server_) server_(builder);

  builder.RegisterService(&impl_->health);
  builder.RegisterService(&impl_->reflectionV1);
  builder.RegisterService(&impl_->reflectionV1Alpha);
  // Captures the Impl pointer, whose address stays the same for the server's life. The first call
  // copies the list because the second one still needs it.
  builder.SetOption(std::make_unique<ServiceListOption>([impl = impl_.get()](auto list) {
    impl->reflectionV1.SetServiceList(list);
    impl->reflectionV1Alpha.SetServiceList(std::move(list));
  }));

  impl_->brokerServer = std::make_shared<internal::GRPCBrokerServer>();
  builder.RegisterService(impl_->brokerServer.get());
  UnixSocketConfig unix_cfg = unixSocketConfigFromEnv();
  auto broker = std::make_shared<GRPCBroker>(impl_->brokerServer, tls_, unix_cfg, nullptr, muxer_);
  {
    std::lock_guard lock(impl_->brokerMu);
    impl_->broker = broker;
  }
  // The task holds a reference of its own, so the broker lives until Run returns even after a stop
  // has taken the member.
  impl_->tasks.Go([broker] { broker->Run(); });

  // The controller's stop runs in a task of its own: a handler cannot wait for the server it
  // runs in to stop.
  impl_->controller =
      std::make_unique<grpcControllerServer>([this] { impl_->tasks.Go([this] { Stop(); }); });
  builder.RegisterService(impl_->controller.get());

  // Copying starts with this construction, before any host is connected; the first chunk of each
  // stream then waits in the queue until a StreamStdio call takes it.
  impl_->stdioServer = std::make_unique<grpcStdioServer>(logger_, impl_->stdoutR, impl_->stderrR);
  builder.RegisterService(impl_->stdioServer.get());

  for (const auto& [name, p] : plugins_) {
    // The cast goes sideways from Plugin to GRPCPlugin, so a definition has to derive from both. A
    // null entry gives null too and gets the same error.
    auto* g = dynamic_cast<GRPCPlugin*>(p.get());
    if (!g) return Fail(Error(fmt::format("{} is not a GRPC-compatible plugin", Quote(name))));
    // After a failure here the broker loop and the copies are already running; they end when this
    // object is destroyed.
    if (auto r = g->GRPCServer(broker, builder); !r) {
      return Fail(Error(fmt::format("error registering {}: {}", Quote(name), r.error().Message())));
    }
  }
  // Comes last because a service registered after the build would not be part of the server.
  return impl_->server->Start(builder);
}

void GRPCServer::Serve(std::shared_ptr<Listener> listener) {
  // Raises the event from a destructor so that each return below does it, including the early one
  // when Init has not produced a running server.
  struct RaiseDone {
    std::shared_ptr<Event> done;
    ~RaiseDone() {
      if (done) done->Raise();
    }
  } raise{doneCh_};
  if (!impl_->server || !impl_->server->server()) return;
  if (auto r = impl_->server->Serve(std::move(listener)); !r) {
    logger_->Error("grpc server", "error", r.error());
  }
}

void GRPCServer::Stop() {
  // The relay and health watches wait for their calls' end: end them first so the stop does not
  // wait for their next look.
  if (impl_->stdioServer) impl_->stdioServer->Stop();
  impl_->health.Stop();
  if (impl_->server) impl_->server->Stop();
  std::shared_ptr<GRPCBroker> broker;
  {
    std::lock_guard lock(impl_->brokerMu);
    // The move leaves null behind, so a second or simultaneous stop closes nothing. Close runs
    // after the lock is released and cannot hold up another stop.
    broker = std::move(impl_->broker);
  }
  if (broker) (void)broker->Close();
}

void GRPCServer::GracefulStop() {
  // The broker stream lasts as long as the host keeps it: close it first, or the graceful stop
  // would wait for it.
  std::shared_ptr<GRPCBroker> broker;
  {
    std::lock_guard lock(impl_->brokerMu);
    broker = std::move(impl_->broker);
  }
  if (broker) (void)broker->Close();
  // Likewise the relay and health watches, which wait for their host.
  if (impl_->stdioServer) impl_->stdioServer->Stop();
  impl_->health.Stop();
  // What is left to wait for is calls that no signal above ends, such as those of the plugins'
  // services or an open reflection stream.
  if (impl_->server) impl_->server->GracefulStop();
}

}  // namespace zvk::plugin
