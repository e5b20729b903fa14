#include "lib/plugin/tls_conn.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/plugin/openssl_util.h"

namespace zvk::plugin {
namespace {

using internal::Bio;
using internal::Cert;
using internal::PKey;
using internal::Ssl;
using internal::SslCtx;
using internal::SslError;

const Error kErrTLSClosed("use of closed network connection");

Result<void> AddTrust(SSL_CTX* ctx, const std::vector<std::string>& ders) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const std::string& der : ders) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Cert c(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!c || X509_STORE_add_cert(store, c.get()) != 1) {
      return Fail(SslError("tls: loading trusted certificate"));
    }
  }
  return {};
}

// The socket under a TLS connection and what moved through it. OpenSSL uses it only under the
// connection's lock, which also guards `moved`.
struct SocketState {
  int fd = -1;
  uint64_t moved = 0;  // bytes sent or received, so that a call can tell it made progress
};

// The socket under a TLS connection: like OpenSSL's own, but a write to a peer that has gone
// fails with EPIPE instead of raising SIGPIPE in the process, and every byte moved is counted.
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "plugin socket");
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    BIO_meth_set_write(m, [](BIO* b, const char* data, int n) -> int {
      BIO_clear_retry_flags(b);
      auto* s = static_cast<SocketState*>(BIO_get_data(b));
      const ssize_t w = ::send(s->fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
      if (w > 0) s->moved += static_cast<uint64_t>(w);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(b);
      return static_cast<int>(w);
    });
    BIO_meth_set_read(m, [](BIO* b, char* data, int n) -> int {
      BIO_clear_retry_flags(b);
      auto* s = static_cast<SocketState*>(BIO_get_data(b));
      const ssize_t r = ::recv(s->fd, data, static_cast<size_t>(n), 0);
      if (r > 0) s->moved += static_cast<uint64_t>(r);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(b);
      return static_cast<int>(r);
    });
    BIO_meth_set_ctrl(
        m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    return m;
  }();
  return method;
}

Result<SslCtx> MakeContext(const TLSConfig& cfg, bool server) {
  SslCtx ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return Fail(SslError("tls: creating context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A peer that goes away without a close_notify ends the stream like a plain socket does.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!cfg.CertPEM.empty() || !cfg.KeyPEM.empty()) {
    Bio cb(BIO_new_mem_buf(cfg.CertPEM.data(), static_cast<int>(cfg.CertPEM.size())));
    Cert cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
    Bio kb(BIO_new_mem_buf(cfg.KeyPEM.data(), static_cast<int>(cfg.KeyPEM.size())));
    PKey key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert || !key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      return Fail(SslError("tls: loading key pair"));
    }
  }
  if (server) {
    if (cfg.RequireClientCert) {
      if (auto ok = AddTrust(ctx.get(), cfg.ClientCAs); !ok) return Fail(ok.error());
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  } else {
    if (cfg.RootCAs.empty()) {
      if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        return Fail(SslError("tls: loading system roots"));
      }
    } else if (auto ok = AddTrust(ctx.get(), cfg.RootCAs); !ok) {
      return Fail(ok.error());
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

// How long a new connection may take to complete its handshake.
constexpr std::chrono::seconds kHandshakeTimeout(10);

// Reads and writes may come from two tasks at once (one reader, one writer). Every OpenSSL call
// on the connection is made under one lock; waits happen outside it, on the non-blocking socket
// and on the waiting side's eventfd. A call that moved bytes through the socket or returned data
// signals the other side's eventfd: it may have consumed input the other side waits for (the
// peer's handshake flight, say), which the socket alone would never report again. Close shuts
// the socket down and signals both sides, which wakes every wait.
class TLSConn : public braidline::Conn {
 public:
  TLSConn(std::shared_ptr<braidline::Conn> inner, int fd, SslCtx ctx, Ssl ssl)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {
    sock_.fd = fd;
  }
  ~TLSConn() override {
    for (int w : {reader_.wake, writer_.wake}) {
      if (w >= 0) ::close(w);
    }
  }
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // Makes the wake-ups and attaches the socket.
  Result<void> Init() {
    for (Side* side : {&reader_, &writer_}) {
      side->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (side->wake < 0) return Fail(Error(fmt::format("tls: eventfd: {}", std::strerror(errno))));
    }
    BIO* bio = BIO_new(SocketMethod());
    if (!bio) return Fail(SslError("tls: attaching socket"));
    BIO_set_data(bio, &sock_);
    SSL_set_bio(ssl_.get(), bio, bio);
    return {};
  }

  // Completes the handshake before anyone else uses the connection, within its bound.
  Result<void> Handshake() {
    const auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
    for (;;) {
      const Outcome o = Call(writer_, [this] { return SSL_do_handshake(ssl_.get()); });
      if (o.n == 1) return {};
      if (o.err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (closed_) return Fail(kErrTLSClosed);
        return Fail(Errorf("tls: handshake: {}", braidline::kErrEOF));
      }
      if (auto w = Await(o.err, writer_, "tls: handshake", deadline); w) return Fail(*w);
    }
  }

  braidline::IOResult Read(std::span<char> buf) override {
    std::lock_guard serial(reader_.serial);
    for (;;) {
      const Outcome o = Call(
          reader_, [&] { return SSL_read(ssl_.get(), buf.data(), static_cast<int>(buf.size())); });
      if (o.n > 0) return {static_cast<size_t>(o.n), std::nullopt};
      if (o.err == SSL_ERROR_ZERO_RETURN) return {0, braidline::kErrEOF};
      if (o.err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return {0, closed_.load() ? kErrTLSClosed : braidline::kErrEOF};
      }
      if (auto w = Await(o.err, reader_, "tls"); w) return {0, *w};
    }
  }

  braidline::IOResult Write(std::span<const char> data) override {
    std::lock_guard serial(writer_.serial);
    size_t done = 0;
    while (done < data.size()) {
      const Outcome o = Call(writer_, [&] {
        return SSL_write(ssl_.get(), data.data() + done, static_cast<int>(data.size() - done));
      });
      if (o.n > 0) {
        done += static_cast<size_t>(o.n);
        continue;
      }
      if (auto w = Await(o.err, writer_, "tls"); w) return {done, *w};
    }
    return {done, std::nullopt};
  }

  Result<void> Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_.exchange(true)) return {};
      // close_notify, best effort: the socket is non-blocking
      if (SSL_is_init_finished(ssl_.get())) (void)SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    auto closed = inner_->Close();
    Signal(reader_);
    Signal(writer_);
    return closed;
  }

  std::optional<braidline::Addr> LocalAddr() const override { return inner_->LocalAddr(); }
  std::optional<braidline::Addr> RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  // The reading or the writing side of the connection.
  struct Side {
    int wake = -1;      // eventfd: the other side made progress since this side's last call
    std::mutex serial;  // one Read (or Write) at a time; never taken under mu_
  };
  struct Outcome {
    int n;
    int err;  // SSL_ERROR_NONE when n > 0
  };

  Side& Other(Side& self) { return &self == &reader_ ? writer_ : reader_; }

  static void Signal(Side& side) {
    const uint64_t one = 1;
    (void)!::write(side.wake, &one, sizeof one);
  }

  // Makes one OpenSSL call for `self` under the lock. Progress made before it is seen by the call
  // itself, so the side's pending wake-up is cleared first; progress it makes wakes the other side.
  template <class F>
  Outcome Call(Side& self, F&& call) {
    std::lock_guard lock(mu_);
    if (closed_) return {-1, SSL_ERROR_SSL};
    uint64_t pending;
    (void)!::read(self.wake, &pending, sizeof pending);
    ERR_clear_error();
    const uint64_t moved = sock_.moved;
    const int n = call();
    const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n);
    if (n > 0 || sock_.moved != moved) Signal(Other(self));
    return {n, err};
  }

  // Waits for what OpenSSL asked for, or for progress of the other side; an error when the
  // connection cannot go on (or the deadline, when given, has passed).
  std::optional<Error> Await(int err, Side& self, std::string_view what,
                             std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
    short events;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      if (closed_) return kErrTLSClosed;
      return SslError(what);
    }
    pollfd p[2] = {{sock_.fd, events, 0}, {self.wake, POLLIN, 0}};
    for (;;) {
      int timeout = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Error(fmt::format("{}: timed out", what));
        timeout = static_cast<int>(left.count());
      }
      const int r = ::poll(p, 2, timeout);
      if (r > 0) break;
      if (r < 0 && errno != EINTR) {
        return Error(fmt::format("tls: poll: {}", std::strerror(errno)));
      }
    }
    if (closed_) return kErrTLSClosed;
    return std::nullopt;
  }

  std::shared_ptr<braidline::Conn> inner_;
  SslCtx ctx_;
  std::mutex mu_;  // guards every use of ssl_ and sock_
  Ssl ssl_;
  SocketState sock_;
  Side reader_, writer_;
  std::atomic<bool> closed_{false};
};

Result<std::shared_ptr<braidline::Conn>> Wrap(std::shared_ptr<braidline::Conn> conn,
                                              const TLSConfig& cfg, bool server) {
  auto* fd_conn = dynamic_cast<braidline::FdConn*>(conn.get());
  if (!fd_conn) return Fail("tls: not a descriptor connection");
  auto ctx = MakeContext(cfg, server);
  if (!ctx) return Fail(ctx.error());
  Ssl ssl(SSL_new(ctx->get()));
  if (!ssl) return Fail(SslError("tls: creating connection"));
  if (server) {
    SSL_set_accept_state(ssl.get());
  } else {
    SSL_set_connect_state(ssl.get());
    if (!cfg.ServerName.empty() &&
        (SSL_set1_host(ssl.get(), cfg.ServerName.c_str()) != 1 ||
         SSL_set_tlsext_host_name(ssl.get(), cfg.ServerName.c_str()) != 1)) {
      return Fail(SslError("tls: setting server name"));
    }
  }
  const int fd = fd_conn->fd();
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    return Fail(Error(fmt::format("tls: fcntl: {}", std::strerror(errno))));
  }
  auto tls = std::make_shared<TLSConn>(std::move(conn), fd, std::move(*ctx), std::move(ssl));
  if (auto ok = tls->Init(); !ok) return Fail(ok.error());
  if (auto ok = tls->Handshake(); !ok) {
    (void)tls->Close();
    return Fail(ok.error());
  }
  return std::shared_ptr<braidline::Conn>(std::move(tls));
}

// Completes each connection's handshake before handing it out, dropping those whose handshake
// fails; Close also ends a handshake in progress.
class TLSListenerImpl : public Listener {
 public:
  TLSListenerImpl(std::shared_ptr<Listener> inner, std::shared_ptr<TLSConfig> cfg)
      : inner_(std::move(inner)), cfg_(std::move(cfg)) {}
  // A peer whose handshake fails (a stranger without the expected certificate, or one that goes
  // silent) costs only its own connection: the listener goes on to the next one.
  Result<std::shared_ptr<braidline::Conn>> Accept() override {
    for (;;) {
      auto c = inner_->Accept();
      if (!c) return c;
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          (void)(*c)->Close();
          return Fail(kErrListenerClosed);
        }
        handshaking_ = *c;
      }
      auto tls = TLSServer(*c, *cfg_);
      std::lock_guard lock(mu_);
      handshaking_.reset();
      if (tls) return tls;
      if (closed_) return Fail(kErrListenerClosed);
    }
  }
  Result<void> Close() override {
    std::shared_ptr<braidline::Conn> pending;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      pending = handshaking_;
    }
    if (pending) (void)pending->Close();
    return inner_->Close();
  }
  std::string Network() const override { return inner_->Network(); }
  std::string Address() const override { return inner_->Address(); }

 private:
  std::shared_ptr<Listener> inner_;
  std::shared_ptr<TLSConfig> cfg_;
  std::mutex mu_;  // guards closed_ and handshaking_
  bool closed_ = false;
  std::shared_ptr<braidline::Conn> handshaking_;  // the connection in Accept's handshake
};

}  // namespace

Result<std::shared_ptr<braidline::Conn>> TLSClient(std::shared_ptr<braidline::Conn> conn,
                                                   const TLSConfig& config) {
  return Wrap(std::move(conn), config, false);
}

Result<std::shared_ptr<braidline::Conn>> TLSServer(std::shared_ptr<braidline::Conn> conn,
                                                   const TLSConfig& config) {
  return Wrap(std::move(conn), config, true);
}

std::shared_ptr<Listener> TLSListener(std::shared_ptr<Listener> inner,
                                      std::shared_ptr<TLSConfig> config) {
  return std::make_shared<TLSListenerImpl>(std::move(inner), std::move(config));
}

}  // namespace zvk::plugin
