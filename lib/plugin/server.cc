#include "lib/plugin/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/plugin/grpc_mux.h"
#include "lib/plugin/grpc_transport.h"
#include "lib/plugin/handshake.h"
#include "lib/plugin/internal/cmdrunner/cmdrunner.h"
#include "lib/plugin/netrpc.h"
#include "lib/plugin/stdio.h"
#include "lib/plugin/tls_conn.h"
#include "lib/plugin/unix_socket.h"

namespace zvk::plugin {
namespace {

// The accepted boolean texts (as in the handshake line); anything else is no answer.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

void WriteFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Copies what is read to a descriptor as well (test mode).
class TeeReader : public runner::Reader {
 public:
  TeeReader(std::shared_ptr<runner::Reader> r, int fd) : r_(std::move(r)), fd_(fd) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = r_->Read(buf);
    if (n && *n > 0) WriteFd(fd_, std::string_view(buf.data(), *n));
    return n;
  }
  void Close() override { r_->Close(); }

 private:
  std::shared_ptr<runner::Reader> r_;
  int fd_;
};

// Keeps SIGINT, SIGTERM, SIGQUIT and SIGHUP from ending a served plugin: the host shuts it down
// over the connection. The handler only writes to a pipe; a task logs what arrived. Children
// started later get the default handling back (a caught signal is reset by exec, unlike an ignored
// one).
//
// The host starts the plugin with SIGTERM as its parent-death signal. A SIGTERM that arrives once
// the parent has changed means the host is gone: the watcher set by Watch is told.
class SignalIgnorer {
 public:
  static SignalIgnorer& Install(mvlog::LoggerPtr logger) {
    static SignalIgnorer instance(std::move(logger));
    return instance;
  }

  // Calls `gone` (once) on a signal that finds the parent no longer `parent`.
  void Watch(pid_t parent, std::function<void()> gone) {
    {
      std::lock_guard lock(mu_);
      parent_ = parent;
      gone_ = std::move(gone);
    }
    // The host may have died before the watch was set.
    if (::getppid() != parent) Handler(SIGTERM);
  }
  void Unwatch() {
    std::lock_guard lock(mu_);
    gone_ = nullptr;
  }

 private:
  explicit SignalIgnorer(mvlog::LoggerPtr logger) : logger_(std::move(logger)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_ = p[0];
    write_fd_ = p[1];
    // The reader blocks; only the handler's end stays non-blocking.
    ::fcntl(read_, F_SETFL, 0);
    task_ = std::jthread([this] { Run(); });
    struct sigaction sa {};
    sa.sa_handler = &Handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) ::sigaction(s, &sa, nullptr);
    // Once the host is gone its ends of standard output and error are closed: a write there must
    // fail, not end the process. Caught (not ignored), so that children get SIGPIPE back.
    struct sigaction pipe {};
    pipe.sa_handler = [](int) {};
    sigemptyset(&pipe.sa_mask);
    ::sigaction(SIGPIPE, &pipe, nullptr);
  }
  ~SignalIgnorer() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) ::sigaction(s, &sa, nullptr);
    const char stop = 0;
    WriteFd(write_fd_.load(), std::string_view(&stop, 1));
    if (task_.joinable()) task_.join();
    ::close(write_fd_.exchange(-1));
    ::close(read_);
  }

  static void Handler(int sig) {
    const int saved = errno;
    const char c = static_cast<char>(sig);
    const int fd = write_fd_.load();
    if (fd >= 0) [[maybe_unused]]
      ssize_t n = ::write(fd, &c, 1);
    errno = saved;
  }

  void Run() {
    std::map<int, int64_t> counts;
    for (;;) {
      char c;
      ssize_t n = ::read(read_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 0) return;
      std::function<void()> gone;
      pid_t parent = 0;
      {
        std::lock_guard lock(mu_);
        parent = parent_;
        if (gone_ && ::getppid() != parent_) gone = std::exchange(gone_, nullptr);
      }
      if (gone) {
        logger_->Warn("plugin host process is gone, ending serving", "host_pid",
                      static_cast<int64_t>(parent));
        gone();
        continue;
      }
      const int64_t count = ++counts[c];
      if (c == SIGINT) {
        logger_->Trace("plugin received interrupt signal, ignoring", "count", count);
      } else {
        logger_->Trace("plugin received termination signal, ignoring", "signal",
                       c == SIGTERM  ? "SIGTERM"
                       : c == SIGHUP ? "SIGHUP"
                                     : "SIGQUIT",
                       "count", count);
      }
    }
  }

  mvlog::LoggerPtr logger_;
  int read_ = -1;
  static inline std::atomic<int> write_fd_{-1};
  std::jthread task_;
  std::mutex mu_;  // guards parent_ and gone_
  pid_t parent_ = 0;
  std::function<void()> gone_;
};

}  // namespace

void Serve(const ServeConfig& config) {
  const bool test = config.Test != nullptr;
  int exit_code = -1;
  struct OnReturn {
    const ServeConfig& config;
    int& code;
    ~OnReturn() {
      if (!config.Test && code >= 0) std::exit(code);
      if (config.Test && config.Test->CloseCh) config.Test->CloseCh->Raise();
    }
  } on_return{config, exit_code};

  if (!test) {
    const HandshakeConfig& hs = config.HandshakeConfig;
    if (hs.MagicCookieKey.empty() || hs.MagicCookieValue.empty()) {
      WriteFd(2,
              "Misconfigured ServeConfig given to serve this plugin: no magic cookie\nkey or value "
              "was set. Please notify the plugin author and report\nthis as a bug.\n");
      exit_code = 1;
      return;
    }
    if (Getenv(hs.MagicCookieKey) != hs.MagicCookieValue) {
      WriteFd(2,
              "This binary is a plugin. These are not meant to be executed directly.\nPlease "
              "execute the program that consumes these plugins, which will\nload any plugins "
              "automatically\n");
      exit_code = 1;
      return;
    }
  }

  Negotiated neg = NegotiateVersion(
      Getenv(kEnvProtocolVersions), config.HandshakeConfig.ProtocolVersion, config.Plugins,
      config.VersionedPlugins, [](std::string_view notice) { WriteFd(2, notice); });

  // With a gRPC server constructor, a set of gRPC plugins is served over gRPC.
  if (config.GRPCServer) {
    for (const auto& [name, p] : neg.Plugins) {
      if (dynamic_cast<GRPCPlugin*>(p.get())) {
        neg.Proto = std::string(kProtocolGRPC);
        break;
      }
    }
  }

  mvlog::LoggerPtr logger = config.Logger;
  if (!logger) {
    logger =
        mvlog::New({.Level = mvlog::Level::kTrace, .Output = mvlog::Stderr(), .JSONFormat = true});
  }

  // Outside tests the host is this process's parent, and over netrpc it connects once: a second
  // connection (another process of the same user, say) must never reach the plugin. (A gRPC
  // host may open further connections of its own, brokered ones included.)
  const pid_t host_pid = test ? 0 : ::getppid();
  PeerPolicy peers;
  if (!test && neg.Proto == kProtocolNetRPC) {
    peers.Pid = host_pid;
    peers.Single = true;
    peers.Refused = [logger](const std::string& reason, uid_t uid, pid_t pid) {
      logger->Warn("plugin refused a connection", "reason", reason, "uid",
                   static_cast<int64_t>(uid), "pid", static_cast<int64_t>(pid));
    };
  }
  const UnixSocketConfig socket_config = unixSocketConfigFromEnv();
  auto listener = serverListener_unix(socket_config, std::move(peers));
  if (!listener) {
    logger->Error("plugin init error", "error", listener.error());
    return;
  }
  struct CloseListener {
    std::shared_ptr<Listener> l;
    ~CloseListener() { (void)l->Close(); }
  } close_listener{*listener};

  std::shared_ptr<TLSConfig> tls;
  if (config.TLSProvider) {
    auto t = config.TLSProvider();
    if (!t) {
      logger->Error("plugin tls init", "error", t.error());
      return;
    }
    tls = *t;
  }
  std::string cert_b64;
  if (const std::string client_cert = Getenv(kEnvClientCert); !tls && !client_cert.empty()) {
    logger->Debug("configuring server automatic mTLS");
    std::vector<std::string> pool = CertsFromPEM(client_cert);
    if (pool.empty())
      logger->Error("client cert provided but failed to parse", "cert", client_cert);
    auto cert = generateCert();
    if (!cert) {
      logger->Error("failed to generate server certificate", "error", cert.error());
      std::_Exit(1);
    }
    tls = std::make_shared<TLSConfig>(TLSConfig{.CertPEM = cert->CertPEM,
                                                .KeyPEM = cert->KeyPEM,
                                                .RootCAs = pool,
                                                .ClientCAs = pool,
                                                .RequireClientCert = true,
                                                .ServerName = "localhost"});
    cert_b64 = EncodeBase64Raw(cert->CertDER);
  }

  auto done = std::make_shared<Event>();
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    WriteFd(2, fmt::format("Error preparing plugin: {}\n", std::strerror(errno)));
    exit_code = 1;
    return;
  }
  if (!test) {
    // Writers may still hold the pipes when serving ends: an extra read end each, kept for the
    // process's life, means such a late write never raises SIGPIPE.
    [[maybe_unused]] int keep_out = ::dup(out[0]);
    [[maybe_unused]] int keep_err = ::dup(err[0]);
  }
  std::shared_ptr<runner::Reader> out_r = std::make_shared<cmdrunner::PipeReader>(out[0]);
  std::shared_ptr<runner::Reader> err_r = std::make_shared<cmdrunner::PipeReader>(err[0]);
  if (test) {
    out_r = std::make_shared<TeeReader>(out_r, 1);
    err_r = std::make_shared<TeeReader>(err_r, 2);
  }

  std::unique_ptr<ServerProtocol> server;
  std::function<void()> stop_grpc;
  RPCServer* rpc_server = nullptr;
  std::shared_ptr<Listener> serve_listener = *listener;
  if (neg.Proto == kProtocolGRPC) {
    std::shared_ptr<GRPCMuxer> muxer;
    if (ParseBool(Getenv(kEnvMultiplexGRPC)).value_or(false)) {
      auto m = NewGRPCServerMuxer(logger, *listener);
      serve_listener = m->MainListener();
      muxer = m;
    }
    // gRPC is negotiated only for a set holding a GRPCPlugin, whose making installed the
    // transport.
    const internal::GRPCTransport* grpc = internal::InstalledGRPCTransport();
    if (!grpc) {
      logger->Error("protocol init", "error", internal::kErrNoGRPCTransport);
      return;
    }
    auto serving =
        grpc->NewServer(neg.Plugins, config.GRPCServer, tls, out_r, err_r, done, logger, muxer);
    stop_grpc = std::move(serving.stop);
    server = std::move(serving.server);
  } else {
    if (tls) serve_listener = TLSListener(serve_listener, tls);
    auto r = std::make_unique<RPCServer>(neg.Plugins, out_r, err_r, done, !test);
    rpc_server = r.get();
    server = std::move(r);
  }
  if (auto i = server->Init(); !i) {
    logger->Error("protocol init", "error", i.error());
    return;
  }

  const runner::NetAddr addr{(*listener)->Network(), (*listener)->Address()};
  logger->Debug("plugin address", "network", addr.network, "address", addr.address);
  if (test && config.Test->ReattachConfigCh) {
    (void)config.Test->ReattachConfigCh->Send(ReattachConfig{.Proto = neg.Proto,
                                                             .ProtocolVersion = neg.Version,
                                                             .Addr = addr,
                                                             .Pid = ::getpid(),
                                                             .ReattachFunc = nullptr,
                                                             .Test = true});
  } else if (!test) {
    // Signals are caught before the host can read the handshake: once it has, the host thread
    // that started the plugin may end, and that sends the parent-death SIGTERM at once.
    SignalIgnorer::Install(logger);
    WriteFd(1, FormatHandshakeLine(neg.Version, addr, neg.Proto, cert_b64,
                                   !Getenv(kEnvMultiplexGRPC).empty()) +
                   "\n");
  }

  std::optional<std::pair<int, int>> saved;
  std::atomic<bool> parent_gone{false};
  if (!test) {
    SignalIgnorer::Install(logger).Watch(host_pid, [done, &parent_gone] {
      parent_gone.store(true);
      done->Raise();
    });
    internal::SetStdio(out[1], err[1]);
  } else if (config.Test->SyncStdio) {
    saved = internal::SetStdio(out[1], err[1]);
  }

  std::jthread serving([&server, l = serve_listener] { server->Serve(l); });

  if (test) {
    auto stop = AfterFunc(config.Test->Context, [done] { done->Raise(); });
    done->Wait();
  } else {
    done->Wait();
  }

  if (!test) SignalIgnorer::Install(logger).Unwatch();
  if (stop_grpc) stop_grpc();
  (void)serve_listener->Close();
  (void)(*listener)->Close();
  serving.join();
  // The host went away without asking this plugin to quit: nobody else removes the socket
  // directory it made, and the program may still have to wind down what it was doing.
  const bool host_lost = parent_gone.load() || (rpc_server && !test && !rpc_server->Quit());
  if (host_lost) {
    if (!socket_config.socketDir.empty()) ::rmdir(socket_config.socketDir.c_str());
    if (config.HostLost) config.HostLost();
  }
  server.reset();
  if (saved) internal::SetStdio(saved->first, saved->second);
  // Nobody copies the pipes any more: what the program writes from now on goes to the real
  // standard output and error, where the host still reads.
  if (!test) internal::SetStdio(1, 2);
  if (test) {
    ::close(out[1]);
    ::close(err[1]);
  }
}

}  // namespace zvk::plugin
