#include "lib/plugin/tls_conn.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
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

// The socket under a TLS connection: like OpenSSL's own, but a write to a peer that has gone
// fails with EPIPE instead of raising SIGPIPE in the process.
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "plugin socket");
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    BIO_meth_set_write(m, [](BIO* b, const char* data, int n) -> int {
      BIO_clear_retry_flags(b);
      const auto fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
      const ssize_t w = ::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(b);
      return static_cast<int>(w);
    });
    BIO_meth_set_read(m, [](BIO* b, char* data, int n) -> int {
      BIO_clear_retry_flags(b);
      const auto fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
      const ssize_t r = ::recv(fd, data, static_cast<size_t>(n), 0);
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

// Reads and writes may come from two tasks at once: every OpenSSL call on the connection is
// made under one lock, and waiting for the socket happens outside it on a non-blocking
// descriptor. Close shuts the socket down, which wakes every wait.
class TLSConn : public braidline::Conn {
 public:
  TLSConn(std::shared_ptr<braidline::Conn> inner, int fd, SslCtx ctx, Ssl ssl)
      : inner_(std::move(inner)), fd_(fd), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  braidline::IOResult Read(std::span<char> buf) override {
    for (;;) {
      int n, err;
      {
        std::lock_guard lock(mu_);
        if (closed_) return {0, kErrTLSClosed};
        ERR_clear_error();
        n = SSL_read(ssl_.get(), buf.data(), static_cast<int>(buf.size()));
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n);
      }
      if (n > 0) return {static_cast<size_t>(n), std::nullopt};
      if (err == SSL_ERROR_ZERO_RETURN) return {0, braidline::kErrEOF};
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return {0, closed_.load() ? kErrTLSClosed : braidline::kErrEOF};
      }
      if (auto w = Await(err); w) return {0, *w};
    }
  }

  braidline::IOResult Write(std::span<const char> data) override {
    size_t done = 0;
    while (done < data.size()) {
      int n, err;
      {
        std::lock_guard lock(mu_);
        if (closed_) return {done, kErrTLSClosed};
        ERR_clear_error();
        n = SSL_write(ssl_.get(), data.data() + done, static_cast<int>(data.size() - done));
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n);
      }
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (auto w = Await(err); w) return {done, *w};
    }
    return {done, std::nullopt};
  }

  Result<void> Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_.exchange(true)) return {};
      (void)SSL_shutdown(ssl_.get());  // close_notify, best effort: the socket is non-blocking
    }
    return inner_->Close();
  }

  std::optional<braidline::Addr> LocalAddr() const override { return inner_->LocalAddr(); }
  std::optional<braidline::Addr> RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  // Waits for what OpenSSL asked for; an error when the connection cannot go on.
  std::optional<Error> Await(int err) {
    short events;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      std::lock_guard lock(mu_);
      if (closed_) return kErrTLSClosed;
      return SslError("tls");
    }
    pollfd p{fd_, events, 0};
    while (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) return Error(fmt::format("tls: poll: {}", std::strerror(errno)));
    }
    if (closed_) return kErrTLSClosed;
    return std::nullopt;
  }

  std::shared_ptr<braidline::Conn> inner_;
  int fd_;
  SslCtx ctx_;
  std::mutex mu_;  // guards every use of ssl_
  Ssl ssl_;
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
  const int fd = fd_conn->fd();
  BIO* bio = BIO_new(SocketMethod());
  if (!bio) return Fail(SslError("tls: attaching socket"));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(ssl.get(), bio, bio);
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
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    return Fail(Error(fmt::format("tls: fcntl: {}", std::strerror(errno))));
  }
  return std::shared_ptr<braidline::Conn>(
      std::make_shared<TLSConn>(std::move(conn), fd, std::move(*ctx), std::move(ssl)));
}

class TLSListenerImpl : public Listener {
 public:
  TLSListenerImpl(std::shared_ptr<Listener> inner, std::shared_ptr<TLSConfig> cfg)
      : inner_(std::move(inner)), cfg_(std::move(cfg)) {}
  Result<std::shared_ptr<braidline::Conn>> Accept() override {
    auto c = inner_->Accept();
    if (!c) return c;
    return TLSServer(*c, *cfg_);
  }
  Result<void> Close() override { return inner_->Close(); }
  std::string Network() const override { return inner_->Network(); }
  std::string Address() const override { return inner_->Address(); }

 private:
  std::shared_ptr<Listener> inner_;
  std::shared_ptr<TLSConfig> cfg_;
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
