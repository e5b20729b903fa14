/*
 * Runs both ends of a plugin connection over one multiplexed session. The host opens three
 * streams, control, stdout and stderr, and the plugin side accepts them in that same order, which
 * is all that tells them apart here. A dispense call on the control stream answers with a broker
 * identifier; the plugin side then waits for the host to dial it and serves the plugin on that
 * stream. Tasks on both sides block on the session, so each teardown closes the session before it
 * waits for them.
 */
#include "lib/plugin/netrpc.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "lib/braidline/const.h"
#include "lib/plugin/stdio.h"

namespace zvk::plugin {
namespace {

void Abort(std::string_view msg) {
  // The length is passed as a precision because a string_view need not end in a NUL.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  std::abort();
}

}  // namespace

void copyStream(std::string_view name, braidline::Conn* dst, runner::Reader* src) {
  // A null end stops the whole process here instead of being logged like a failed read or write.
  if (!src) Abort(fmt::format("{}: src is nil", name));
  if (!dst) Abort(fmt::format("{}: dst is nil", name));
  std::array<char, 32 * 1024> buf;
  for (;;) {
    auto n = src->Read(buf);
    if (!n) {
      internal::Logf(fmt::format("[ERR] plugin: stream copy '{}' error: {}", name, n.error()));
      return;
    }
    // This reader signals its end with a count of zero, not with an error, so nothing is logged.
    if (*n == 0) return;
    braidline::IOResult w = dst->Write(std::span<const char>(buf.data(), *n));
    if (w.err) {
      internal::Logf(fmt::format("[ERR] plugin: stream copy '{}' error: {}", name, *w.err));
      return;
    }
  }
}

void copyStream(std::string_view name, mvlog::Writer* dst, braidline::Conn* src) {
  if (!src) Abort(fmt::format("{}: src is nil", name));
  if (!dst) Abort(fmt::format("{}: dst is nil", name));
  std::array<char, 32 * 1024> buf;
  for (;;) {
    braidline::IOResult r = src->Read(buf);
    // A read can bring bytes and an error together. The bytes are written before the error is
    // looked at, or the last piece of output would be lost.
    if (r.n > 0) {
      if (auto w = dst->Write(std::string_view(buf.data(), r.n)); !w) {
        internal::Logf(fmt::format("[ERR] plugin: stream copy '{}' error: {}", name, w.error()));
        return;
      }
    }
    if (r.err) {
      if (!r.err->Is(braidline::kErrEOF)) {
        internal::Logf(fmt::format("[ERR] plugin: stream copy '{}' error: {}", name, *r.err));
      }
      return;
    }
  }
}

// ---- host side ----

Result<std::shared_ptr<RPCClient>> NewRPCClient(std::shared_ptr<braidline::Conn> conn,
                                                PluginSet plugins) {
  auto session = braidline::Client(conn);
  if (!session) {
    (void)conn->Close();
    return Fail(session.error());
  }
  // The constructor is private and this function is a friend, so plain new works where make_shared
  // would not.
  std::shared_ptr<RPCClient> c(new RPCClient());
  c->session_ = *session;
  c->plugins_ = std::move(plugins);
  std::array<std::shared_ptr<braidline::Stream>, 3> streams;
  // Index 0 becomes control, 1 stdout and 2 stderr. ServeConn accepts by position, so changing the
  // order here would send output into the control service.
  for (auto& s : streams) {
    auto opened = c->session_->OpenStream();
    if (!opened) {
      (void)c->session_->Close();
      return Fail(opened.error());
    }
    s = *opened;
  }
  c->stdout_ = streams[1];
  c->stderr_ = streams[2];
  c->broker_ = std::make_unique<MuxBroker>(c->session_);
  // The task holds a bare pointer to the broker, so the broker has to outlive it; the destructor
  // sees to that.
  c->tasks_.Go([b = c->broker_.get()] { b->Run(); });
  c->control_ = std::make_shared<rpc::Client>(streams[0]);
  return c;
}

RPCClient::~RPCClient() {
  // Closing the session comes first because Run and the output copies end only when their streams
  // do; waiting before it would hang. The broker goes last, after the task that uses it has been
  // joined.
  if (session_) (void)session_->Close();
  tasks_.Wait();
  control_.reset();
  broker_.reset();
}

Result<void> RPCClient::SyncStreams(std::shared_ptr<mvlog::Writer> stdout_w,
                                    std::shared_ptr<mvlog::Writer> stderr_w) {
  // Returns at once while the copies run on. Each task shares ownership of its writer and stream;
  // a null writer aborts the process in copyStream.
  tasks_.Go([w = std::move(stdout_w), s = stdout_] { copyStream("stdout", w.get(), s.get()); });
  tasks_.Go([w = std::move(stderr_w), s = stderr_] { copyStream("stderr", w.get(), s.get()); });
  return {};
}

Result<void> RPCClient::Close() {
  rpc::Empty reply;
  // The result is kept, not returned, so a plugin that fails to answer still gets its streams and
  // session closed.
  Result<void> quit = control_->Call("Control.Quit", true, &reply);
  // On a second Close the client is already closing and reports kErrShutdown. That is passed over
  // so the remaining closes still run; the quit call has failed too, so the caller still gets an
  // error.
  if (auto r = control_->Close(); !r && !r.error().Is(rpc::kErrShutdown)) return r;
  if (auto r = stdout_->Close(); !r) return r;
  if (auto r = stderr_->Close(); !r) return r;
  if (auto r = session_->Close(); !r) return r;
  return quit;
}

Result<std::any> RPCClient::Dispense(const std::string& name) {
  auto it = plugins_.find(name);
  // An unknown name is refused here, without a round trip to the plugin.
  if (it == plugins_.end()) return Fail(Error("unknown plugin type: " + name));
  uint32_t id = 0;
  if (auto r = control_->Call("Dispenser.Dispense", name, &id); !r) return Fail(r.error());
  // The plugin side is already set to accept this identifier but gives up after
  // MuxBroker::kTimeout, so the dial follows the answer directly.
  auto stream = broker_->Dial(id);
  if (!stream) return Fail(stream.error());
  return it->second->Client(*broker_, std::make_shared<rpc::Client>(*stream));
}

Result<void> RPCClient::Ping() {
  rpc::Empty reply;
  return control_->Call("Control.Ping", true, &reply);
}

// ---- plugin side ----

RPCServer::RPCServer(PluginSet plugins, std::shared_ptr<runner::Reader> stdout_r,
                     std::shared_ptr<runner::Reader> stderr_r, std::shared_ptr<Event> done,
                     bool one_host)
    : plugins_(std::move(plugins)),
      stdout_(std::move(stdout_r)),
      stderr_(std::move(stderr_r)),
      doneCh_(std::move(done)),
      oneHost_(one_host) {}

RPCServer::~RPCServer() {
  std::vector<std::weak_ptr<braidline::Session>> sessions;
  {
    std::lock_guard lock(lock_);
    // The list is taken out so that the waits below run without lock_, which connection tasks
    // still need for done().
    sessions.swap(sessions_);
  }
  // After a quit the host closes the connection itself once it has the answer; give it the time
  // the host gives this process before it kills it.
  if (quit_.load()) {
    // One deadline covers all sessions: three that stay open cost 2 s together, not 6 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (auto& w : sessions) {
      if (auto s = w.lock()) s->WaitClosed(deadline);
    }
  }
  // Unblock the copies of the output pipes and every connection still served.
  stdout_->Close();
  stderr_->Close();
  for (auto& w : sessions) {
    if (auto s = w.lock()) (void)s->Close();
  }
  conns_.Wait();
}

void RPCServer::done() {
  std::lock_guard lock(lock_);
  // Several paths can get here for one shutdown, such as a quit followed by the end of the
  // connection. Dropping the pointer makes the later calls do nothing.
  if (doneCh_) {
    doneCh_->Raise();
    doneCh_.reset();
  }
}

void RPCServer::Serve(std::shared_ptr<Listener> listener) {
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) {
      const bool closed = conn.error().Is(kErrListenerClosed);
      internal::Logf(
          fmt::format("[{}] plugin: plugin server: {}", closed ? "DEBUG" : "ERR", conn.error()));
      done();
      return;
    }
    conns_.Go([this, c = *conn] { ServeConn(c); });
  }
}

namespace {

// The services of the control stream.
std::shared_ptr<rpc::Service> ControlService(std::function<void()> quit) {
  auto s = std::make_shared<rpc::Service>();
  s->Method<bool, rpc::Empty>("Ping", [](const bool&, rpc::Empty*) -> Result<void> { return {}; });
  s->Method<bool, rpc::Empty>("Quit",
                              [quit = std::move(quit)](const bool&, rpc::Empty*) -> Result<void> {
                                // Runs before the reply is written, so the done signal can be up
                                // while the host still waits for its answer. The wait in the
                                // destructor leaves time for that reply.
                                quit();
                                return {};
                              });
  return s;
}

}  // namespace

void RPCServer::ServeConn(std::shared_ptr<braidline::Conn> conn) {
  // The one host's connection is the serving: when it ends, whichever way, so does the serving.
  struct EndServing {
    RPCServer* s;
    ~EndServing() {
      if (s->oneHost_) s->done();
    }
  } end_serving{this};
  auto session = braidline::Server(conn);
  if (!session) {
    (void)conn->Close();
    internal::Logf(
        fmt::format("[ERR] plugin: error creating braidline server: {}", session.error()));
    return;
  }
  auto sess = *session;
  {
    std::lock_guard lock(lock_);
    // Sessions are held weakly, and ended ones are dropped here so the list does not grow with
    // each past connection.
    std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
    sessions_.push_back(sess);
  }
  auto control = sess->AcceptStream();
  if (!control) {
    (void)sess->Close();
    // A host that leaves before opening its control stream is an ordinary end and is not logged.
    if (!control.error().Is(braidline::kErrEOF) &&
        !control.error().Is(braidline::kErrSessionShutdown)) {
      internal::Logf(
          fmt::format("[ERR] plugin: error accepting control connection: {}", control.error()));
    }
    return;
  }
  std::array<std::shared_ptr<braidline::Stream>, 2> outs;
  for (int i = 0; i < 2; ++i) {
    auto s = sess->AcceptStream();
    if (!s) {
      (void)sess->Close();
      internal::Logf(fmt::format("[ERR] plugin: accepting stream {}: {}", i, s.error()));
      return;
    }
    outs[i] = *s;
  }

  // The copies block on the pipes; they belong to the server, which ends them.
  conns_.Go([src = stdout_, dst = outs[0]] { copyStream("stdout", dst.get(), src.get()); });
  conns_.Go([src = stderr_, dst = outs[1]] { copyStream("stderr", dst.get(), src.get()); });

  // Holds the broker's Run and one task per dispensed plugin. They use the broker by reference, so
  // they must be waited for before this scope ends.
  TaskGroup tasks;

  MuxBroker broker(sess);
  tasks.Go([&broker] { broker.Run(); });

  auto dispenser = std::make_shared<rpc::Service>();
  dispenser->Method<std::string, uint32_t>(
      "Dispense", [this, &broker, &tasks](const std::string& name, uint32_t* id) -> Result<void> {
        auto it = plugins_.find(name);
        if (it == plugins_.end()) return Fail(Error("unknown plugin type: " + name));
        auto served = it->second->Server(broker);
        if (!served) return Fail(Error(served.error().Message()));
        *id = broker.NextId();
        // The host learns the identifier only from this handler's answer, so accepting inside the
        // handler would wait for a dial that cannot come yet.
        tasks.Go([&broker, id = *id, name, svc = *served] {
          auto stream = broker.Accept(id);
          if (!stream) {
            internal::Logf(
                fmt::format("[ERR] Corvix: plugin dispense error: {}: {}", name, stream.error()));
            return;
          }
          serve(*stream, "Plugin", svc);
        });
        return {};
      });

  rpc::Server server;
  (void)server.Register("Control", ControlService([this] {
                          quit_.store(true);
                          done();
                        }));
  (void)server.Register("Dispenser", dispenser);
  // Blocks until the control stream ends and its running handlers have returned. No Dispense can
  // therefore add a task once the wait below begins.
  server.ServeConn(*control);

  // The control stream ended: the host is gone or quit. The session and everything on it end
  // with it; for the one host, so does the serving (calls still under way end after that).
  (void)sess->Close();
  if (oneHost_) done();
  tasks.Wait();
}

void serve(std::shared_ptr<braidline::Conn> conn, const std::string& name,
           std::shared_ptr<rpc::Service> service) {
  // Each stream gets a server of its own, so many plugins can be served under the same name at
  // once.
  rpc::Server server;
  if (auto r = server.Register(name, std::move(service)); !r) {
    internal::Logf(fmt::format("[ERR] Corvix: plugin dispense error: {}", r.error()));
    return;
  }
  server.ServeConn(std::move(conn));
}

}  // namespace zvk::plugin
