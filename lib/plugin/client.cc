/*
 * Runs a plugin process for a host, from launch to cleanup. start() prepares the environment, an
 * optional client certificate and a private socket directory, launches the runner and turns the
 * first line of standard output into the stored address and protocol; reattach() joins a running
 * process instead. GetClient builds the protocol client on that address once and keeps it.
 * Background tasks relay output and record the exit; they share the client's state under l_, so
 * Kill and the destructor wait for them. Kill first asks the plugin to quit and forces the end
 * once the grace time is over.
 */
#include "lib/plugin/client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "lib/plugin/grpc_transport.h"
#include "lib/plugin/internal/cmdrunner/cmdrunner.h"
#include "lib/plugin/log_relay.h"
#include "lib/plugin/netrpc.h"
#include "lib/plugin/tls_conn.h"

extern char** environ;

namespace zvk::plugin {

const Error& kErrProcessNotFound = cmdrunner::kErrProcessNotFound;

namespace {

// Used for outputs the caller left unset. It reports the full length as written, so a relay sees
// neither a short write nor an error.
class Discard : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

// Callers hold managedClientsLock. The list shares ownership, so a managed client is not destroyed
// when its creator drops the pointer.
std::vector<std::shared_ptr<Client>>& managedClients() {
  static std::vector<std::shared_ptr<Client>> clients = [] {
    std::vector<std::shared_ptr<Client>> v;
    v.reserve(5);
    return v;
  }();
  return clients;
}
std::mutex managedClientsLock;

constexpr size_t kMaxStdoutLine = 64 * 1024;

// How long Kill waits for a plugin to answer the quit request and exit before killing it.
constexpr auto kKillGrace = std::chrono::seconds(2);

}  // namespace

// Digests the file in 64 KiB blocks and compares the raw digest bytes with Checksum. A mismatch is
// the value false, while a missing checksum, a missing hash or an unreadable file is an error, and
// start() reports the two differently. Hash is not reset here, so it must come in without earlier
// input.
Result<bool> SecureConfig::Check(const std::string& path) const {
  if (Checksum.empty()) return Fail(kErrSecureConfigNoChecksum);
  if (!Hash) return Fail(kErrSecureConfigNoHash);
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(Error(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::vector<char> buf(64 * 1024);
  // The last read comes up short and sets the stream's end flags, yet still delivers bytes, so
  // gcount decides what is hashed. A file of 100000 bytes gives one block of 65536 and one of
  // 34464.
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (f.gcount() > 0) Hash->Write(std::string_view(buf.data(), static_cast<size_t>(f.gcount())));
  }
  if (f.bad()) return Fail(Error(fmt::format("read {}: I/O error", path)));
  const std::string sum = Hash->Sum();
  // The loop below indexes both strings by one length, so unequal lengths must leave first. It
  // gathers the differing bits of the whole digest instead of stopping at the first mismatch.
  if (sum.size() != Checksum.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < sum.size(); ++i) diff |= static_cast<unsigned char>(sum[i] ^ Checksum[i]);
  return diff == 0;
}

// Treats zero, null and empty settings as not given, fills them in and launches nothing. The ports
// get their defaults as a pair: with MinPort 0 and MaxPort 9000 both values stay as they are.
std::shared_ptr<Client> NewClient(ClientConfig config) {
  if (config.MinPort == 0 && config.MaxPort == 0) {
    config.MinPort = 10000;
    config.MaxPort = 25000;
  }
  if (config.StartTimeout == std::chrono::nanoseconds::zero()) {
    config.StartTimeout = std::chrono::minutes(1);
  }
  if (config.KillGrace == std::chrono::nanoseconds::zero()) config.KillGrace = kKillGrace;
  if (!config.Stderr) config.Stderr = std::make_shared<Discard>();
  if (!config.SyncStdout) config.SyncStdout = std::make_shared<Discard>();
  if (!config.SyncStderr) config.SyncStderr = std::make_shared<Discard>();
  if (config.AllowedProtocols.empty()) config.AllowedProtocols = {std::string(kProtocolNetRPC)};
  if (!config.Logger) {
    config.Logger =
        mvlog::New({.Name = "plugin", .Level = mvlog::Level::kTrace, .Output = mvlog::Stderr()});
  }
  if (config.PluginLogBufferSize == 0) config.PluginLogBufferSize = 64 * 1024;
  const bool managed = config.Managed;
  std::shared_ptr<Client> c(new Client(std::make_shared<ClientConfig>(std::move(config))));
  if (managed) {
    std::lock_guard lock(managedClientsLock);
    managedClients().push_back(c);
  }
  return c;
}

Client::Client(std::shared_ptr<ClientConfig> config)
    : config_(std::move(config)), logger_(config_->Logger) {}

// The lock is dropped before Kill, which takes it again; std::mutex is not recursive. The tasks
// capture this, so they must have ended before the members go away, even when no kill was needed.
Client::~Client() {
  bool running;
  {
    std::lock_guard lock(l_);
    running = runner_ && !exited_;
  }
  if (running) Kill();
  tasks_.Wait();
}

// Holds l_ for the whole launch and handshake. A second caller waits here and then finds address_
// set, so it does not launch another process. After a failure address_ is still empty and the next
// call tries again.
Result<runner::NetAddr> Client::Start() {
  std::lock_guard lock(l_);
  if (address_) return *address_;
  return start();
}

Result<runner::NetAddr> Client::start() {
  ClientConfig& cfg = *config_;
  const int given = (cfg.Cmd ? 1 : 0) + (cfg.Reattach ? 1 : 0) + (cfg.RunnerFunc ? 1 : 0);
  if (given != 1) return Fail("exactly one of Cmd, or Reattach, or RunnerFunc must be set");
  if (cfg.SecureConfig && cfg.Reattach) return Fail(kErrSecureConfigAndReattach);
  if (cfg.Reattach) {
    if (cfg.GRPCBrokerMultiplex) {
      return Fail("gRPC broker multiplexing is not supported with Reattach config");
    }
    return reattach();
  }

  // Version negotiation: the versions on offer.
  const int own_version = static_cast<int>(cfg.HandshakeConfig.ProtocolVersion);
  // Plugins fills the slot of the host's own version when VersionedPlugins has no entry for it; an
  // existing entry wins. The keys are then offered as a list such as "1,2".
  if (!cfg.VersionedPlugins.contains(own_version) && !cfg.Plugins.empty()) {
    cfg.VersionedPlugins[own_version] = cfg.Plugins;
  }
  std::vector<int> versions;
  std::vector<std::string> version_texts;
  for (const auto& [v, set] : cfg.VersionedPlugins) {
    versions.push_back(v);
    version_texts.push_back(std::to_string(v));
  }
  std::string joined;
  for (const std::string& v : version_texts) joined += (joined.empty() ? "" : ",") + v;

  std::vector<std::string> extra = {
      fmt::format("{}={}", cfg.HandshakeConfig.MagicCookieKey,
                  cfg.HandshakeConfig.MagicCookieValue),
      fmt::format("{}={}", kEnvMinPort, cfg.MinPort),
      fmt::format("{}={}", kEnvMaxPort, cfg.MaxPort),
      fmt::format("{}={}", kEnvProtocolVersions, joined),
  };
  if (cfg.GRPCBrokerMultiplex) extra.push_back(fmt::format("{}=true", kEnvMultiplexGRPC));

  runner::Cmd cmd = cfg.Cmd ? *cfg.Cmd : runner::Cmd{};
  std::vector<std::string> env = cmd.Env;
  if (!cfg.SkipHostEnv) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  cmd.Stdin = STDIN_FILENO;

  if (cfg.SecureConfig) {
    auto ok = cfg.SecureConfig->Check(cmd.Path);
    if (!ok) return Fail(Errorf("error verifying checksum: {}", ok.error()));
    if (!*ok) return Fail(kErrChecksumsDoNotMatch);
  }

  if (cfg.AutoMTLS) {
    logger_->Debug("configuring client automatic mTLS");
    auto cert = generateCert();
    if (!cert) {
      logger_->Error("failed to generate client certificate", "error", cert.error());
      return Fail(cert.error());
    }
    extra.push_back(fmt::format("{}={}", kEnvClientCert, cert->CertPEM));
    // RootCAs stays empty until the handshake line brings the plugin's certificate. The host's
    // certificate travels in the environment, while its private key stays in this configuration.
    cfg.TLSConfig = std::make_shared<TLSConfig>(TLSConfig{
        .CertPEM = cert->CertPEM,
        .KeyPEM = cert->KeyPEM,
        .RootCAs = {},
        .ClientCAs = {},
        .RequireClientCert = true,
        .ServerName = "localhost",
    });
  }

  unixSocketCfg_ = cfg.UnixSocketConfig ? *cfg.UnixSocketConfig : plugin::UnixSocketConfig{};
  if (!unixSocketCfg_.Group.empty()) {
    extra.push_back(fmt::format("{}={}", kEnvUnixSocketGroup, unixSocketCfg_.Group));
  }

  // The plugin's socket goes into a fresh private directory of the host's, whichever runner.
  auto dir = MakePrivateDir(unixSocketCfg_.TempDir, "plugin-dir");
  if (!dir) return Fail(dir.error());
  unixSocketCfg_.socketDir = *dir;
  auto remove_dir = [this] {
    if (unixSocketCfg_.socketDir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(unixSocketCfg_.socketDir, ec);
    unixSocketCfg_.socketDir.clear();
  };
  if (!unixSocketCfg_.Group.empty()) {
    if (auto r = setGroupWritable(*dir, unixSocketCfg_.Group, 0770); !r) {
      remove_dir();
      return Fail(r.error());
    }
  }
  extra.push_back(fmt::format("{}={}", kEnvUnixSocketDir, *dir));
  logger_->Trace("created temporary directory for unix sockets", "dir", *dir);
  for (std::string& e : extra) env.push_back(std::move(e));
  cmd.Env = std::move(env);

  std::shared_ptr<runner::Runner> r;
  if (cfg.RunnerFunc) {
    auto made = cfg.RunnerFunc(logger_, cmd, *dir);
    if (!made) {
      remove_dir();
      return Fail(made.error());
    }
    r = *made;
  } else {
    auto made = cmdrunner::NewCmdRunner(logger_, cmd);
    if (!made) {
      remove_dir();
      return Fail(made.error());
    }
    r = *made;
  }
  runner_ = r;
  auto [start_ctx, cancel] = WithTimeout(Context(), cfg.StartTimeout);
  // No task is running and Finally does not exist yet, so this path undoes runner_ and the
  // directory by hand.
  if (auto s = r->Start(start_ctx); !s) {
    cancel();
    runner_.reset();
    remove_dir();
    return Fail(s.error());
  }
  cancel();
  pidKnown_ = true;

  // From here on a failed start kills the process.
  bool ok = false;
  Chan<std::string> lines(0);
  // Its destructor runs on every return below, after success or failure. It must be declared after
  // ok, lines and r, which it uses by reference and which therefore outlive it.
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } finally{[&] {
    // Lines after the first are read and dropped.
    tasks_.Go([lines] {
      while (lines.Receive()) {
      }
    });
    if (!ok) {
      (void)r->Kill(Context());
    }
  }};

  done_ = std::make_shared<Event>();
  std::tie(doneCtx_, doneCancel_) = WithCancel(Background());
  pipesWaitGroup_ = std::make_shared<WaitGroup>();
  // Counts the stderr relay and the stdout scanner. Adding before the tasks start matters: the
  // exit watcher could otherwise find a count of zero and go on while output is still being read.
  pipesWaitGroup_->Add(2);
  tasks_.Go([this, r, pipes = pipesWaitGroup_] {
    logStderr(r->Name(), *r->Stderr(), logger_, *config_->Stderr, config_->PluginLogBufferSize);
    pipes->Done();
  });
  tasks_.Go([this, r] { exitWatcher(r); });
  tasks_.Go([this, r, lines, pipes = pipesWaitGroup_] {
    std::shared_ptr<runner::Reader> out = r->Stdout();
    std::string pending;
    bool too_long = false;
    std::vector<char> buf(32 * 1024);
    for (;;) {
      auto n = out->Read(buf);
      if (!n) {
        logger_->Error("error encountered while scanning stdout", "error", n.error());
        break;
      }
      if (*n == 0) break;
      if (too_long) continue;  // keep the pipe drained so the plugin never blocks on it
      pending.append(buf.data(), *n);
      size_t start = 0;
      // Cuts complete lines out of pending and strips one carriage return. With "a\r\nbc" nl is 2
      // and end becomes 1, so "a" is sent, start moves to 3 and the erase leaves "bc" for the next
      // read.
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        size_t end = nl;
        if (end > start && pending[end - 1] == '\r') --end;
        (void)lines.Send(pending.substr(start, end - start));
      }
      pending.erase(0, start);
      // Tested after complete lines were taken out, so many short lines arriving together do not
      // count against the limit. If start() is still waiting, the close wakes it and it goes on as
      // if no line had come.
      if (pending.size() > kMaxStdoutLine) {
        logger_->Error("error encountered while scanning stdout", "error",
                       "bufio.Scanner: token too long");
        too_long = true;
        lines.Close();
      }
    }
    if (!too_long && !pending.empty()) (void)lines.Send(std::move(pending));
    lines.Close();
    pipes->Done();
  });

  logger_->Debug("waiting for RPC address", "plugin", r->Name());
  // The timeout starts afresh here, after the one that bounded r->Start. With the default of one
  // minute a launch can thus take about two.
  auto line = lines.ReceiveFor(cfg.StartTimeout);
  HandshakeCheck check{.Versions = versions,
                       .AllowedProtocols = cfg.AllowedProtocols,
                       .GRPCBrokerMultiplex = cfg.GRPCBrokerMultiplex,
                       .Translator = r.get(),
                       .NoLines = false,
                       .Diagnose = [r] { return r->Diagnose(Context()); }};
  std::string text;
  if (!line) {
    if (line.error().Is(kDeadlineExceeded)) {
      remove_dir();
      return Fail("timeout while waiting for plugin to start");
    }
    check.NoLines = true;
  } else {
    text = std::move(*line);
  }
  auto parsed = ParseHandshakeLine(text, check);
  if (!parsed) {
    remove_dir();
    return Fail(parsed.error());
  }
  if (cfg.AutoMTLS && parsed->ServerCertDER.empty()) {
    // Never fall back to a connection that cannot verify the plugin.
    remove_dir();
    return Fail("plugin did not announce a server certificate for automatic mTLS");
  }
  if (cfg.TLSConfig && !parsed->ServerCertDER.empty()) {
    // Trust exactly the certificate this plugin announced.
    cfg.TLSConfig->RootCAs = {parsed->ServerCertDER};
    cfg.TLSConfig->ClientCAs = {parsed->ServerCertDER};
  }
  negotiatedVersion_.store(parsed->Version);
  cfg.Plugins = cfg.VersionedPlugins[parsed->Version];
  logger_->Debug("using plugin", "version", parsed->Version);
  address_ = parsed->Addr;
  protocol_ = parsed->Proto;
  ok = true;
  return *address_;
}

// Waits for both output readers first and for the process second, so the last output has been
// relayed before the exit is announced. exited_ is set under the lock before done_ is raised, so a
// caller released by WaitExited finds Exited() true. The raise happens outside the lock because
// woken threads may want l_.
void Client::exitWatcher(std::shared_ptr<runner::Runner> r) {
  pipesWaitGroup_->Wait();
  auto err = r->Wait(Context());
  if (!err) {
    logger_->Error("plugin process exited", "plugin", r->Name(), "id", r->ID(), "error",
                   err.error().Message());
  } else {
    logger_->Info("plugin process exited", "plugin", r->Name(), "id", r->ID());
  }
  // Whatever the plugin's last lines were, they are out before anyone learns of the exit.
  std::fflush(stderr);
  if (auto* f = dynamic_cast<mvlog::Flushable*>(config_->Stderr.get())) (void)f->Flush();
  std::shared_ptr<Event> done;
  CancelFunc cancel;
  {
    std::lock_guard lock(l_);
    exited_ = true;
    done = done_;
    cancel = doneCancel_;
  }
  done->Raise();
  cancel();
}

// Attaches to a process this client did not launch, so there is no handshake: address and protocol
// come from the configuration, and an empty protocol means netrpc. Without a ReattachFunc the
// process counts as found when its pid is alive and its address accepts a connection.
Result<runner::NetAddr> Client::reattach() {
  const ReattachConfig& ra = *config_->Reattach;
  std::shared_ptr<runner::AttachedRunner> r;
  if (ra.ReattachFunc) {
    auto made = ra.ReattachFunc();
    if (!made) return Fail(made.error());
    r = *made;
  } else {
    if (!cmdrunner::pidAlive(ra.Pid)) return Fail(kErrProcessNotFound);
    auto conn = Dial(ra.Addr);
    if (!conn) return Fail(kErrProcessNotFound);
    (void)(*conn)->Close();
    r = std::make_shared<cmdrunner::CmdAttachedRunner>(ra.Pid);
  }
  done_ = std::make_shared<Event>();
  std::tie(doneCtx_, doneCancel_) = WithCancel(Background());
  tasks_.Go([this, r, done = done_, cancel = doneCancel_] {
    (void)r->Wait(Context());
    logger_->Debug("reattached plugin process exited");
    {
      std::lock_guard lock(l_);
      exited_ = true;
    }
    done->Raise();
    cancel();
  });
  address_ = ra.Addr;
  protocol_ = ra.Proto.empty() ? std::string(kProtocolNetRPC) : ra.Proto;
  // In test mode runner_ stays empty, so Kill returns at once and leaves the process running.
  if (ra.Test) {
    negotiatedVersion_.store(ra.ProtocolVersion);
  } else {
    runner_ = r;
  }
  return *address_;
}

// Start takes and releases l_ itself, so the lock is taken again afterwards. The client is stored
// once it is fully set up; a failed attempt leaves client_ empty and the next call tries again.
Result<std::shared_ptr<ClientProtocol>> Client::GetClient() {
  if (auto s = Start(); !s) return Fail(s.error());
  std::lock_guard lock(l_);
  if (client_) return client_;
  if (protocol_ == kProtocolNetRPC) {
    auto conn = dialer();
    if (!conn) return Fail(conn.error());
    auto c = NewRPCClient(*conn, config_->Plugins);
    if (!c) return Fail(c.error());
    if (auto s = (*c)->SyncStreams(config_->SyncStdout, config_->SyncStderr); !s) {
      (void)(*c)->Close();
      return Fail(s.error());
    }
    client_ = *c;
    return client_;
  }
  if (protocol_ == kProtocolGRPC) {
    const internal::GRPCTransport* grpc = internal::InstalledGRPCTransport();
    if (!grpc) return Fail(internal::kErrNoGRPCTransport);
    auto c = grpc->NewClient(doneCtx_, *this);
    if (!c) return Fail(c.error());
    client_ = *c;
    return client_;
  }
  return Fail(Error(fmt::format("unknown server protocol: {}", protocol_)));
}

Result<std::shared_ptr<braidline::Conn>> Client::dialer() {
  runner::NetAddr addr;
  {
    // Called from GetClient under the lock, or by a transport after Start.
    addr = address_.value_or(runner::NetAddr{});
  }
  auto conn = Dial(addr);
  if (!conn || protocol_ != kProtocolNetRPC || !config_->TLSConfig) return conn;
  return TLSClient(*conn, *config_->TLSConfig);
}

// Copies the shared state under l_ and works on without the lock, since GetClient and the exit
// watcher need it. A client without a runner, whether not started or already killed, returns at
// once. After a failed handshake there is no address, so the process is killed without a quit
// request.
void Client::Kill() {
  std::shared_ptr<runner::AttachedRunner> r;
  bool have_addr;
  std::shared_ptr<Event> done;
  {
    std::lock_guard lock(l_);
    r = runner_;
    have_addr = address_.has_value();
    done = done_;
  }
  if (!r || r->ID().empty()) return;

  // The quit request and the wait for the exit share one bound: a plugin that takes the call
  // but never answers must not hold the host. Past it the plugin is killed, which also ends
  // the call.
  const auto deadline = std::chrono::steady_clock::now() + config_->KillGrace;
  // Declared outside the lambda: a jthread joins when destroyed, and inside it that join would
  // block on an unanswered call before the process could be killed.
  std::jthread closing;
  auto graceful = [&]() -> bool {
    if (!have_addr) return false;
    auto c = GetClient();
    if (!c) {
      logger_->Error("client", "error", c.error());
      return false;
    }
    auto result = std::make_shared<std::optional<Result<void>>>();
    auto answered = std::make_shared<Event>();
    closing = std::jthread([proto = *c, result, answered] {
      *result = proto->Close();
      answered->Raise();
    });
    if (!answered->WaitFor(deadline - std::chrono::steady_clock::now())) {
      logger_->Warn("plugin did not answer the request to quit in time");
      return false;
    }
    if (const Result<void>& closed = **result; !closed) {
      logger_->Warn("error closing client during Kill", "err", closed.error());
      return false;
    }
    // Gets what is left of the same bound: with 2 seconds and an answer after 1.5, the exit has
    // 0.5 seconds.
    if (done && done->WaitFor(deadline - std::chrono::steady_clock::now())) {
      logger_->Debug("plugin exited");
      return true;
    }
    return false;
  };
  if (!graceful()) {
    logger_->Warn("plugin failed to exit gracefully");
    if (auto k = r->Kill(Context()); !k) logger_->Debug("error killing plugin", "error", k.error());
  }
  if (closing.joinable()) closing.join();  // the call ends with the plugin's connection

  // Must come before the lock, because the exit watcher takes l_ to record the exit.
  tasks_.Wait();
  std::lock_guard lock(l_);
  if (!unixSocketCfg_.socketDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(unixSocketCfg_.socketDir, ec);
    unixSocketCfg_.socketDir.clear();
  }
  // Makes a repeated Kill a no-op and ID() empty. address_ stays, so a later Start returns the old
  // address and launches nothing.
  runner_.reset();
}

bool Client::Exited() {
  std::lock_guard lock(l_);
  return exited_;
}

bool Client::WaitExited(std::chrono::nanoseconds timeout) {
  std::shared_ptr<Event> done;
  {
    std::lock_guard lock(l_);
    done = done_;
  }
  return done && done->WaitFor(timeout);
}

std::string Client::ID() {
  std::lock_guard lock(l_);
  return runner_ ? runner_->ID() : "";
}

Protocol Client::GetProtocol() {
  if (!Start()) return "";
  std::lock_guard lock(l_);
  return protocol_;
}

// Gives nothing until an address is known. A reattached client passes its own configuration on.
// Pid is filled for a Cmd launch whose ID reads as a number; with a RunnerFunc, or after Kill, it
// stays 0.
std::shared_ptr<ReattachConfig> Client::GetReattachConfig() {
  std::lock_guard lock(l_);
  if (!address_) return nullptr;
  if (config_->Cmd && !pidKnown_) return nullptr;
  if (config_->Reattach) return config_->Reattach;
  auto out = std::make_shared<ReattachConfig>();
  out->Proto = protocol_;
  out->Addr = *address_;
  if (config_->Cmd && runner_) {
    if (auto pid = Atoi(runner_->ID())) out->Pid = *pid;
  }
  return out;
}

}  // namespace zvk::plugin
