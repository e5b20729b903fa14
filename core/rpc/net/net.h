// The broker link's transport. The agent dials the broker (plain TCP or TLS, directly or through an
// HTTP CONNECT proxy), but on that connection it is the gRPC server: each established connection
// is handed to the server through a listener that never listens on a port, and a redial loop
// dials again when the connection ends, with a back-off the broker can steer.
//
// Connections are used non-blocking: one pump task per connection copies bytes between it and the
// gRPC server's end of a socket pair, so a TLS connection is never read and written from two
// threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/telemetry/telemetry.h"
#include "lib/backoff/backoff.h"
#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/mvlog/value.h"
#include "lib/url/url.h"

namespace zvk::rpc::net {

// The error of an operation on a closed connection or listener.
inline const Error kErrNetClosing("use of closed network connection");
// A connection the gRPC server did not take in time.
inline const Error ErrFailedToAccept("listener failed to accept new connection");
// The end of a connection's stream in the middle of a record.
inline const Error kErrUnexpectedEOF("unexpected EOF");

// What one non-blocking read or write did: N bytes moved, the end of the stream, or nothing until
// the socket is readable (kRead) or writable (kWrite).
struct IoStep {
  enum class Want { kNone, kRead, kWrite };
  size_t N = 0;
  bool Eof = false;
  Want Wants = Want::kNone;
};

// A non-blocking byte stream over one socket.
class Conn {
 public:
  virtual ~Conn() = default;
  // The socket to poll.
  virtual int Fd() const = 0;
  [[nodiscard]] virtual Result<IoStep> Read(std::span<char> buf) = 0;
  // Takes some or all of `bytes` (N), or none until the socket is writable.
  [[nodiscard]] virtual Result<IoStep> Write(std::string_view bytes) = 0;
  // Whether bytes taken by Write are still on their way to the socket; Flush sends what it can.
  virtual bool Pending() const { return false; }
  [[nodiscard]] virtual Result<IoStep> Flush() { return IoStep{}; }
  // Closes the socket; later calls return kErrNetClosing.
  virtual Result<void> Close() = 0;
};

// A TCP connection over the connected socket `fd` (made non-blocking here, owned from now on).
// `prefix` is read before anything from the socket: bytes that arrived with a proxy's reply.
std::shared_ptr<Conn> NewTCPConn(int fd, std::string prefix = {});

// Opens a TCP connection to `host_port`, bounded by `ctx` (and the system's connect time-out);
// ProxyDialer::Dial gives it the bound of its options.
[[nodiscard]] Result<std::shared_ptr<Conn>> DialTCP(const Context& ctx, std::string_view host_port);

// Runs a TLS client handshake on `raw`: server name `host`, the host name or IP address verified,
// TLS 1.2 or later, roots from the PEM file `roots_file` (empty: the system's roots). Ends when
// `ctx` does.
[[nodiscard]] Result<std::shared_ptr<Conn>> ClientTLS(const Context& ctx, std::shared_ptr<Conn> raw,
                                                      std::string_view host,
                                                      const std::string& roots_file);
// The server side, with a PEM certificate chain and key (for stand-ins of the broker).
[[nodiscard]] Result<std::shared_ptr<Conn>> ServerTLS(const Context& ctx, std::shared_ptr<Conn> raw,
                                                      const std::string& cert_file,
                                                      const std::string& key_file);

// How long a pump whose local end has closed still tries to pass on the bytes it holds for the
// connection.
inline constexpr std::chrono::seconds kPumpLinger{10};

// Copies bytes both ways between `conn` and the local stream socket `local` until either side
// ends, a copy fails or `stop` is done. Once the local end is closed, what is still on its way to
// the connection gets at most `linger`: a peer that has stopped reading cannot hold the pump.
// Closes neither.
void Pump(Conn& conn, int local, const Context& stop,
          std::chrono::nanoseconds linger = kPumpLinger);

// A connection that reports its own end: NotifyChannel is done once a read or write has seen the
// connection closed or its stream end, or once Close has been called.
class ObservedConnection final : public Conn {
 public:
  explicit ObservedConnection(std::shared_ptr<Conn> wrap);
  int Fd() const override { return wrap_->Fd(); }
  Result<IoStep> Read(std::span<char> buf) override;
  Result<IoStep> Write(std::string_view bytes) override;
  bool Pending() const override { return wrap_->Pending(); }
  Result<IoStep> Flush() override;
  Result<void> Close() override;
  const Context& NotifyChannel() const { return done_; }

 private:
  Result<IoStep> observe(Result<IoStep> r);
  std::shared_ptr<Conn> wrap_;
  Context done_;
  CancelFunc finish_;
};

// Opens a connection to the broker; the URL's scheme is "tcp" or "tls".
using DialFn = std::function<Result<std::shared_ptr<Conn>>(const Context&, const url::URL&)>;
// Hands a connection to the gRPC server and returns when it is finished.
using RelayFn = std::function<Result<void>(std::shared_ptr<Conn>)>;
// Logs a message with alternating keys and values.
using loggerFn = std::function<void(std::string_view msg, mvlog::Args pairs)>;

// The bounds of one dial. Each step ends within its own bound, so that an address that never
// answers the connect, a proxy that never answers CONNECT or a broker that never speaks TLS fails
// the dial, and the redial loop's back-off takes over.
struct DialerOptions {
  // The TCP connect (to the proxy when there is one), every address of the name included.
  std::chrono::nanoseconds ConnectTimeout = std::chrono::seconds(30);
  // The CONNECT request and the proxy's reply head.
  std::chrono::nanoseconds TunnelTimeout = std::chrono::seconds(30);
  // The TLS handshake with the broker.
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(30);
};

class ProxyDialer {
 public:
  // `proxy` is an HTTP proxy URL ("http://user:pass@host:port") or a bare host:port; empty: no
  // proxy. `roots_file` is a PEM file of trusted roots for the broker (empty: the system's).
  ProxyDialer(std::string proxy, loggerFn logger, std::string roots_file = {},
              DialerOptions options = {});

  // Opens a connection to the broker at `u`, through the CONNECT tunnel of the proxy if there is
  // one, and upgrades it to TLS for the scheme "tls".
  [[nodiscard]] Result<std::shared_ptr<Conn>> Dial(const Context& ctx, const url::URL& u) const;

  // The proxy address dialled (empty without a proxy), and as logs show it.
  const std::string& ProxyAddr() const { return proxyAddr_; }
  const std::string& ProxyForLog() const { return proxyLog_; }
  // The Proxy-Authorization value sent with CONNECT (empty without credentials).
  const std::string& ProxyAuth() const { return proxyAuth_; }

 private:
  void log(std::string_view msg, mvlog::Args pairs) const {
    if (logger_) logger_(msg, pairs);
  }
  std::string proxyAddr_;
  std::string proxyLog_;
  std::string proxyAuth_;
  loggerFn logger_;
  std::string roots_;
  DialerOptions options_;
};

ProxyDialer NewDialer(std::string proxy, loggerFn logger, std::string roots_file = {},
                      DialerOptions options = {});
// NewDialer with the environment variable HTTPS_PROXY (upper case only), the system's roots and
// the default dial bounds.
ProxyDialer NewDialerFromEnvironment(loggerFn logger);

// Opens the HTTP CONNECT tunnel to `target` (host:port) on `conn`, with `proxy_auth` as the
// Proxy-Authorization value when it is not empty. The proxy's reply head may take at most
// 16 KiB; bytes after it are the tunnel's first bytes. Ends when `ctx` does.
[[nodiscard]] Result<std::shared_ptr<Conn>> HTTPConnect(const Context& ctx,
                                                        std::shared_ptr<Conn> conn,
                                                        std::string_view target,
                                                        std::string_view proxy_auth);

// Hands pre-dialled connections to the gRPC server: a listener that never listens on a port.
class RelayListener {
 public:
  RelayListener();
  RelayListener(const RelayListener&) = delete;
  RelayListener& operator=(const RelayListener&) = delete;

  // Offers `conn` to the server and waits until the connection is finished. Fails with
  // ErrFailedToAccept when the server does not take it within AcceptWait, and with
  // kErrNetClosing when the listener is or becomes closed first.
  [[nodiscard]] Result<void> RelayConnection(std::shared_ptr<Conn> conn);
  // The next offered connection; kErrNetClosing once the listener is closed.
  [[nodiscard]] Result<std::shared_ptr<ObservedConnection>> Accept();
  // The first call closes the listener; later calls return kErrNetClosing.
  Result<void> Close();

  std::string Network() const { return "pre-dialed"; }
  std::string String() const;

  // How long a hand-over waits for the server.
  std::chrono::nanoseconds AcceptWait = std::chrono::milliseconds(100);

 private:
  std::mutex mu_;
  bool closed_ = false;
  Chan<std::shared_ptr<ObservedConnection>> ch_{0};
  Context closed_ctx_;
  CancelFunc close_;
};

// What the redial loop does once the current connection ends.
enum class ReconnecterAction : int { kBackoff = 0, kRetry = 1, kExit = 2 };
// "backoff", "retry", "exit", or "ReconnecterAction(n)".
std::string String(ReconnecterAction a);

// The longest wait between dials.
inline constexpr std::chrono::seconds maxReconnectBackoff{128};

struct ReconnecterOptions {
  // Waits between dials; absent: waits on the context.
  backoff::Sleeper Sleep = nullptr;
  // Uniform numbers in [0, 1) for the jitter; absent: a private generator.
  std::function<double()> Random = nullptr;
};

// The redial loop: dials the broker, relays the connection, and decides what to do when it ends.
// A connection the relay fails to hand over is closed and redialled with the back-off; any other
// relay failure (a closed listener) ends the loop.
class Reconnecter {
 public:
  Reconnecter(url::URL u, DialFn dial, RelayFn relay, ReconnecterAction action,
              std::chrono::nanoseconds sleep, telemetry::Telemetry telemetry,
              ReconnecterOptions options = {});

  // Redials until the action is kExit or `ctx` is cancelled.
  void Run(const Context& ctx);
  // What Run does after the current connection ends; the last call wins.
  void OnNextDisconnect(ReconnecterAction action);

 private:
  ReconnecterAction action() const;
  void setAction(ReconnecterAction a);
  bool retry(const Context& ctx);

  url::URL url_;
  DialFn dial_;
  RelayFn relay_;
  mutable std::mutex mu_;  // guards action_ only
  ReconnecterAction action_;
  backoff::Exponential sleep_;  // the current delay, touched only by Run
  telemetry::Telemetry telemetry_;
  ReconnecterOptions options_;
};

}  // namespace zvk::rpc::net
