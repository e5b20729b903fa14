// Non-blocking TCP and TLS connections, the wait that ends with a context, and the pump.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "core/rpc/net/internal.h"
#include "core/rpc/net/net.h"
#include "lib/base/gofmt.h"
#include "lib/plugin/openssl_util.h"

namespace zvk::rpc::net {
namespace internal {

// Turns the end of a context into something poll can see: when ctx ends, the callback makes the
// eventfd readable. Nothing here reads the counter back, so the descriptor stays readable and
// later waits with the same Waker wake at once too.
Waker::Waker(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ >= 0) {
    const int fd = fd_;
    cb_ = AfterFunc(ctx, [fd] {
      const uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
}

Waker::~Waker() {
  // The callback is stopped before the descriptor is closed, since it writes to that descriptor by
  // number.
  cb_.Stop();
  if (fd_ >= 0) ::close(fd_);
}

// Success means poll reported something for fd, which may be an error or hang-up rather than the
// event asked for; the caller learns which from its next call on the socket. There is no timeout,
// so a wait is bounded by ctx alone.
Result<void> WaitFd(const Context& ctx, const Waker& waker, int fd, short events) {
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    pollfd p[2] = {{fd, events, 0}, {waker.Fd(), POLLIN, 0}};
    const int n = ::poll(p, waker.Fd() >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("poll"));
    }
    // Checked ahead of the socket's events, so when both happen together the ended context wins.
    if (auto err = ctx.Err()) return Fail(*err);
    if (p[0].revents != 0) return {};
  }
}

// Reads errno when called, so it has to come straight after the failing call, before anything else
// can overwrite it.
Error Errno(std::string_view what) {
  return Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace internal

namespace {

using internal::Errno;
using Want = IoStep::Want;

// Owns a socket descriptor and serves any prefix bytes ahead of it. Read and Write never block:
// they report bytes moved, end of stream, or which readiness to wait for. After Close the
// descriptor is -1, which is how the other calls recognise a closed connection.
class TCPConn final : public Conn {
 public:
  TCPConn(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {
    // Set here whatever state the descriptor arrives in, since Read and Write count on EAGAIN
    // instead of blocking.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
  ~TCPConn() override { (void)Close(); }

  int Fd() const override { return fd_; }

  void Unread(std::string bytes) {
    prefix_ = std::move(bytes) + prefix_.substr(prefix_pos_);
    prefix_pos_ = 0;
  }

  Result<IoStep> Read(std::span<char> buf) override {
    if (fd_ < 0) return Fail(kErrNetClosing);
    if (buf.empty()) return IoStep{};
    // Prefix bytes go out first and are not mixed with socket bytes in one call. With a 10-byte
    // prefix and a 4-byte buffer, three reads return 4, 4 and 2, and the next one goes to the
    // socket.
    if (!prefix_.empty()) {
      const size_t n = std::min(buf.size(), prefix_.size() - prefix_pos_);
      std::memcpy(buf.data(), prefix_.data() + prefix_pos_, n);
      prefix_pos_ += n;
      if (prefix_pos_ == prefix_.size()) prefix_.clear();
      return IoStep{.N = n};
    }
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return IoStep{.N = static_cast<size_t>(n)};
      if (n == 0) return IoStep{.Eof = true};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStep{.Wants = Want::kRead};
      return Fail(Errno("read"));
    }
  }

  Result<IoStep> Write(std::string_view bytes) override {
    if (fd_ < 0) return Fail(kErrNetClosing);
    if (bytes.empty()) return IoStep{};
    for (;;) {
      // MSG_NOSIGNAL makes a write to a closed peer return EPIPE; without it the process would
      // receive SIGPIPE. The count may be less than was offered, and the caller has to send the
      // rest.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) return IoStep{.N = static_cast<size_t>(n)};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStep{.Wants = Want::kWrite};
      return Fail(Errno("write"));
    }
  }

  Result<void> Close() override {
    if (fd_ < 0) return Fail(kErrNetClosing);
    ::close(fd_);
    // Forgetting the number keeps a second Close, or the destructor, from closing a descriptor the
    // system has since given to someone else.
    fd_ = -1;
    return {};
  }

 private:
  int fd_;
  std::string prefix_;
  size_t prefix_pos_ = 0;
};

// TLS over a raw connection through memory buffers: OpenSSL never touches the socket, so the
// raw connection's prefix (bytes that came with a proxy's reply) reaches the handshake first, and
// the connection stays non-blocking throughout.
class TLSConn final : public Conn {
 public:
  // Takes ownership of ssl, which the destructor frees. Ciphertext from the socket enters through
  // in_, and what OpenSSL wants sent comes out of out_.
  TLSConn(std::shared_ptr<Conn> raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // An empty memory buffer normally reads as end of stream. Returning -1 makes it a retry, so
    // OpenSSL answers SSL_ERROR_WANT_READ and the loops below know to fetch more bytes.
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);  // the SSL owns both now
  }
  ~TLSConn() override {
    (void)Close();
    // Frees in_ and out_ as well, so they must not be freed separately.
    SSL_free(ssl_);
  }

  int Fd() const override { return raw_->Fd(); }

  // Drives the handshake until it is done or `ctx` ends.
  Result<void> Handshake(const Context& ctx) {
    // One Waker serves every wait of the handshake, including those inside flushAll.
    internal::Waker waker(ctx);
    for (;;) {
      // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
      // could make a plain retry look like a failure.
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl_);
      // Sent before the result is examined: a finished handshake may still have its last message
      // queued, and a failed one an alert that tells the peer why.
      if (auto ok = flushAll(ctx, waker); !ok) return ok;
      if (r == 1) return {};
      const int err = SSL_get_error(ssl_, r);
      // Writing to a growing memory buffer does not have to wait, so needing more input is the one
      // result that continues the loop.
      if (err != SSL_ERROR_WANT_READ) {
        if (err == SSL_ERROR_SSL) {
          // A rejected certificate gets its own message with the verification reason, which is
          // more use than the general OpenSSL error.
          const long verify = SSL_get_verify_result(ssl_);
          if (verify != X509_V_OK) {
            ERR_clear_error();
            return Fail(Error(fmt::format("tls: failed to verify certificate: {}",
                                          X509_verify_cert_error_string(verify))));
          }
        }
        return Fail(plugin::internal::SslError("tls handshake"));
      }
      auto got = fill();
      if (!got) return Fail(got.error());
      if (got->Eof) return Fail(Error("tls handshake: connection closed by peer"));
      // Waits only when the socket had nothing. If bytes arrived, the handshake is tried again at
      // once.
      if (got->Wants == Want::kRead) {
        if (auto ok = internal::WaitFd(ctx, waker, raw_->Fd(), POLLIN); !ok) return ok;
      }
    }
  }

  // Decrypts from what OpenSSL already holds and goes to the socket only when that is not enough
  // for a record. A record split over several arrivals can therefore take several turns, or end in
  // a request to wait for reading.
  Result<IoStep> Read(std::span<char> buf) override {
    if (closed_) return Fail(kErrNetClosing);
    if (buf.empty()) return IoStep{};
    for (;;) {
      ERR_clear_error();
      size_t n = 0;
      const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      // Reading can make OpenSSL produce output of its own, such as a key update answer. It is
      // only queued here; Pending then turns true and a later Flush or Write sends it.
      drainOut();
      if (r == 1) return IoStep{.N = n};
      const int err = SSL_get_error(ssl_, r);
      // The peer's close_notify is the one clean end of stream. A socket that ends without it
      // gives kErrUnexpectedEOF below, so a cut connection is not taken for complete data.
      if (err == SSL_ERROR_ZERO_RETURN) return IoStep{.Eof = true};
      if (err != SSL_ERROR_WANT_READ) return Fail(plugin::internal::SslError("tls read"));
      if (raw_eof_) return Fail(kErrUnexpectedEOF);
      auto got = fill();
      if (!got) return got;
      if (got->Eof) {
        raw_eof_ = true;
        return Fail(kErrUnexpectedEOF);
      }
      // Returned only when the socket had no bytes. After a successful fill the loop tries to
      // decrypt again.
      if (got->Wants != Want::kNone) return got;
    }
  }

  // The returned count is plaintext accepted, not bytes on the wire. Encrypted bytes the socket
  // would not take stay in pending_, so a caller must keep calling Flush while Pending is true.
  Result<IoStep> Write(std::string_view bytes) override {
    if (closed_) return Fail(kErrNetClosing);
    if (bytes.empty()) return IoStep{};
    // Bounds the backlog when the peer reads slowly. At 262,144 unsent bytes a flush is tried, and
    // if that does not bring the backlog below the limit, nothing is encrypted and the caller is
    // told to wait. The limit is tested before encrypting, so one write may go past it.
    if (pending_.size() - pending_pos_ >= kMaxPending) {
      auto f = Flush();
      if (!f) return f;
      if (pending_.size() - pending_pos_ >= kMaxPending) return IoStep{.Wants = Want::kWrite};
    }
    ERR_clear_error();
    size_t n = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1) {
      return Fail(plugin::internal::SslError("tls write"));
    }
    drainOut();
    if (auto f = Flush(); !f) return f;
    return IoStep{.N = n};
  }

  bool Pending() const override { return pending_pos_ < pending_.size(); }

  // Sends until the backlog is empty or the socket is full, keeping its place. With 100 bytes
  // pending and 60 taken, pending_pos_ becomes 60 and the next attempt starts there. An empty step
  // means everything has gone out.
  Result<IoStep> Flush() override {
    while (Pending()) {
      auto w = raw_->Write(std::string_view(pending_).substr(pending_pos_));
      if (!w) return w;
      if (w->Wants != Want::kNone) return w;
      pending_pos_ += w->N;
    }
    pending_.clear();
    pending_pos_ = 0;
    return IoStep{};
  }

  Result<void> Close() override {
    if (closed_) return Fail(kErrNetClosing);
    closed_ = true;
    return raw_->Close();
  }

 private:
  static constexpr size_t kMaxPending = 256 * 1024;

  // Moves what OpenSSL wrote into the pending bytes.
  void drainOut() {
    char buf[16384];
    int n;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0) pending_.append(buf, static_cast<size_t>(n));
  }

  // Feeds bytes from the socket to OpenSSL.
  Result<IoStep> fill() {
    char buf[16384];
    auto got = raw_->Read(buf);
    if (!got) return got;
    // The memory buffer grows as needed, so the bytes just read are kept until OpenSSL consumes
    // them.
    if (got->N > 0) BIO_write(in_, buf, static_cast<int>(got->N));
    return got;
  }

  // Sends every pending byte, waiting for the socket (handshake only).
  Result<void> flushAll(const Context& ctx, const internal::Waker& waker) {
    drainOut();
    for (;;) {
      auto f = Flush();
      if (!f) return Fail(f.error());
      if (f->Wants == Want::kNone) return {};
      if (auto ok = internal::WaitFd(ctx, waker, raw_->Fd(), POLLOUT); !ok) return ok;
    }
  }

  std::shared_ptr<Conn> raw_;
  SSL* ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string pending_;
  size_t pending_pos_ = 0;
  bool raw_eof_ = false;
  bool closed_ = false;
};

using plugin::internal::SslCtx;

// Accepts a bare address and no port or brackets. The copy is there because inet_pton needs a
// terminated string, which a string_view does not promise.
bool IsIP(std::string_view host) {
  std::string h(host);
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// On failure the raw connection is closed as well, even if the caller still holds a share of it,
// because its stream has been partly consumed by the handshake.
Result<std::shared_ptr<Conn>> Handshake(const Context& ctx, std::shared_ptr<Conn> raw, SSL* ssl) {
  auto conn = std::make_shared<TLSConn>(std::move(raw), ssl);
  if (auto ok = conn->Handshake(ctx); !ok) {
    (void)conn->Close();
    return Fail(ok.error());
  }
  return std::shared_ptr<Conn>(conn);
}

}  // namespace

// Only the plain TCP connection has a prefix to put bytes in, so a TLS or observed connection is
// refused with an error.
Result<void> internal::Unread(Conn& conn, std::string bytes) {
  auto* tcp = dynamic_cast<TCPConn*>(&conn);
  if (tcp == nullptr) return Fail("cannot put bytes back into this connection");
  tcp->Unread(std::move(bytes));
  return {};
}

std::shared_ptr<Conn> NewTCPConn(int fd, std::string prefix) {
  return std::make_shared<TCPConn>(fd, std::move(prefix));
}

// Tries the resolved addresses in the order getaddrinfo lists them and returns the first that
// connects. If none does, the error is that of the last attempt; an ended context stops the search
// at once.
Result<std::shared_ptr<Conn>> DialTCP(const Context& ctx, std::string_view host_port) {
  auto split = internal::SplitHostPort(host_port);
  if (!split) return Fail(split.error());
  const auto& [host, port] = *split;
  const std::string addr_text(host_port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(Error(fmt::format("dial tcp: lookup {}: {}", host, gai_strerror(rc))));
  }
  // Frees the address list on every return below, including those from inside the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);
  internal::Waker waker(ctx);
  Error last(fmt::format("dial tcp {}: no address", addr_text));
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (auto err = ctx.Err()) return Fail(*err);
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Errno("socket");
      continue;
    }
    // Wrapped before connecting, so the descriptor is closed when this attempt fails or the
    // context ends during the wait.
    auto conn = NewTCPConn(fd);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (auto ok = internal::WaitFd(ctx, waker, fd, POLLOUT); !ok) return Fail(ok.error());
      // Writability only says that the attempt is over. SO_ERROR holds its outcome, 0 for
      // connected; it is copied into errno so that the message below works for immediate and
      // delayed failures alike.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      errno = soerr;
      rc = soerr == 0 ? 0 : -1;
    }
    if (rc == 0) return conn;
    last = Error(fmt::format("dial tcp {}: connect: {}", addr_text, std::strerror(errno)));
  }
  return Fail(last);
}

// Wraps raw as a TLS client and returns once the handshake is done. The peer must present a chain
// leading to the chosen roots and a certificate that matches host.
Result<std::shared_ptr<Conn>> ClientTLS(const Context& ctx, std::shared_ptr<Conn> raw,
                                        std::string_view host, const std::string& roots_file) {
  SslCtx c(SSL_CTX_new(TLS_client_method()));
  if (!c) return Fail(plugin::internal::SslError("tls context"));
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  // An empty roots_file selects OpenSSL's default locations; a named file is used instead of
  // those, not in addition.
  const int loaded = roots_file.empty()
                         ? SSL_CTX_set_default_verify_paths(c.get())
                         : SSL_CTX_load_verify_locations(c.get(), roots_file.c_str(), nullptr);
  if (loaded != 1) return Fail(plugin::internal::SslError("loading root certificates"));
  // The session keeps its own reference to the context, so c may be released when this function
  // returns.
  SSL* ssl = SSL_new(c.get());
  if (ssl == nullptr) return Fail(plugin::internal::SslError("tls session"));
  const std::string name(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is matched against the certificate's IP entries and sent without server name
  // indication, which is defined for host names only. A name is both announced to the server and
  // matched, with partial wildcards such as "w*.example.com" refused.
  if (IsIP(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, name.c_str());
  }
  SSL_set_connect_state(ssl);
  return Handshake(ctx, std::move(raw), ssl);
}

// The accepting side: presents the certificate chain and key read from PEM files, and asks the
// client for no certificate.
Result<std::shared_ptr<Conn>> ServerTLS(const Context& ctx, std::shared_ptr<Conn> raw,
                                        const std::string& cert_file, const std::string& key_file) {
  SslCtx c(SSL_CTX_new(TLS_server_method()));
  if (!c) return Fail(plugin::internal::SslError("tls context"));
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(c.get(), cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(c.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(plugin::internal::SslError("loading certificate"));
  }
  SSL* ssl = SSL_new(c.get());
  if (ssl == nullptr) return Fail(plugin::internal::SslError("tls session"));
  SSL_set_accept_state(ssl);
  return Handshake(ctx, std::move(raw), ssl);
}

// Passes every call to the wrapped connection and ends done_ when the connection is seen to be
// over, so others can wait for that without reading from it themselves.
ObservedConnection::ObservedConnection(std::shared_ptr<Conn> wrap) : wrap_(std::move(wrap)) {
  std::tie(done_, finish_) = WithCancel(Background());
}

// End of stream, a closed connection and an unexpected end count as over. The result is handed
// back unchanged, and finish_ may run more than once, as a repeated cancel does nothing.
Result<IoStep> ObservedConnection::observe(Result<IoStep> r) {
  const bool closed = r ? r->Eof : r.error().Is(kErrNetClosing) || r.error().Is(kErrUnexpectedEOF);
  if (closed) finish_();
  return r;
}

Result<IoStep> ObservedConnection::Read(std::span<char> buf) { return observe(wrap_->Read(buf)); }
Result<IoStep> ObservedConnection::Write(std::string_view bytes) {
  return observe(wrap_->Write(bytes));
}
Result<IoStep> ObservedConnection::Flush() { return observe(wrap_->Flush()); }

Result<void> ObservedConnection::Close() {
  auto r = wrap_->Close();
  // Runs whatever Close returned, so waiters are released even when the connection had already
  // been closed.
  finish_();
  return r;
}

// Copies both ways between conn and the local socket on one thread, until either side ends or
// fails, stop ends, or the linger time runs out. It closes neither end; that is left to the
// caller.
void Pump(Conn& conn, int local, const Context& stop, std::chrono::nanoseconds linger) {
  constexpr size_t kBuf = 64 * 1024;
  {
    const int flags = ::fcntl(local, F_GETFL);
    if (flags >= 0) (void)::fcntl(local, F_SETFL, flags | O_NONBLOCK);
  }
  internal::Waker waker(stop);
  std::string down;  // from the connection to the local end
  std::string up;    // from the local end to the connection
  size_t down_pos = 0;
  std::vector<char> buf(kBuf);
  bool conn_eof = false, local_eof = false;
  // Set once the local end has closed (its end of stream read, or its hang-up seen while the
  // connection could take nothing more): from then on the rest has until then to go out.
  std::optional<SteadyClock::time_point> give_up;
  for (;;) {
    if (stop.Done()) return;
    bool conn_wants_read = false, conn_wants_write = false;
    bool local_wants_read = false, local_wants_write = false;
    bool progress = true;
    // Repeats until a pass moves nothing. Poll sees only the sockets, so bytes already held in a
    // prefix or inside OpenSSL would otherwise sit unnoticed while the loop sleeps. The wait flags
    // are reset on each pass and describe the last one.
    while (progress) {
      progress = false;
      conn_wants_read = conn_wants_write = local_wants_read = local_wants_write = false;
      // Connection -> local.
      if (!conn_eof && down.size() - down_pos < kBuf) {
        // Skipped while 64 KiB or more waits for the local end, which slows the sender down. The
        // test precedes the read, so with 65,535 bytes waiting another 65,536 may be added,
        // 131,071 at most.
        auto r = conn.Read(buf);
        if (!r) return;
        if (r->Eof) {
          conn_eof = true;
        } else if (r->N > 0) {
          down.append(buf.data(), r->N);
          progress = true;
        } else {
          conn_wants_read = r->Wants == IoStep::Want::kRead;
          conn_wants_write = r->Wants == IoStep::Want::kWrite;
        }
      }
      if (down_pos < down.size()) {
        const ssize_t n =
            ::send(local, down.data() + down_pos, down.size() - down_pos, MSG_NOSIGNAL);
        if (n > 0) {
          down_pos += static_cast<size_t>(n);
          if (down_pos == down.size()) {
            down.clear();
            down_pos = 0;
          }
          progress = true;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return;
        } else {
          local_wants_write = true;
        }
      }
      // The connection has ended and its last bytes are delivered. Anything still in up is
      // dropped, as this direction's end finishes the pump.
      if (conn_eof && down_pos >= down.size()) return;
      // Local -> connection.
      if (!local_eof && up.size() < kBuf) {
        const ssize_t n = ::read(local, buf.data(), buf.size());
        if (n > 0) {
          up.append(buf.data(), static_cast<size_t>(n));
          progress = true;
        } else if (n == 0) {
          local_eof = true;
          // Set once and not moved, so a hang-up seen earlier keeps its earlier deadline.
          if (!give_up) give_up = SteadyClock::now() + linger;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return;
        } else {
          local_wants_read = true;
        }
      }
      if (!up.empty()) {
        auto w = conn.Write(up);
        if (!w) return;
        if (w->N > 0) {
          // Removes only what the connection accepted. For TLS those bytes may still be queued
          // inside it, which is why Pending is consulted below.
          up.erase(0, w->N);
          progress = true;
        } else if (w->Wants == IoStep::Want::kWrite) {
          conn_wants_write = true;
        }
      } else if (conn.Pending()) {
        // With no new data to write, a TLS backlog still needs pushing, including output that came
        // from reading.
        auto f = conn.Flush();
        if (!f) return;
        if (f->Wants == IoStep::Want::kWrite) conn_wants_write = true;
      }
      if (conn.Pending()) conn_wants_write = true;
      // The local end has sent its last byte and the connection has passed everything on, so the
      // pump ends without waiting for further replies.
      if (local_eof && up.empty() && !conn.Pending()) return;
    }
    short conn_events = 0;
    if (conn_wants_read) conn_events |= POLLIN;
    if (conn_wants_write) conn_events |= POLLOUT;
    short local_events = 0;
    if (local_wants_read) local_events |= POLLIN;
    if (local_wants_write) local_events |= POLLOUT;
    int timeout_ms = -1;
    if (give_up) {
      // Rounded up so that a short remainder is still waited for: 0.4 ms becomes 1 ms, whereas
      // rounding down would give 0 and end the pump early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up - SteadyClock::now());
      if (left.count() <= 0) return;
      // Keeps the value within an int. With 90 s left, poll sleeps for at most 60 s and the next
      // turn works out the remaining 30 s.
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }
    // A closed local end reports its hang-up whatever is asked for; it is polled no longer then,
    // which leaves the rest to the linger bound (the copy loop above still reads what it holds).
    pollfd p[3] = {{conn.Fd(), conn_events, 0},
                   {give_up ? -1 : local, local_events, 0},
                   {waker.Fd(), POLLIN, 0}};
    if (::poll(p, 3, timeout_ms) < 0 && errno != EINTR) return;
    // Poll reports these two even when no events were requested, so a local end that has gone is
    // noticed while the connection is blocked.
    if ((p[1].revents & (POLLHUP | POLLERR)) != 0 && !give_up) {
      give_up = SteadyClock::now() + linger;
    }
  }
}

}  // namespace zvk::rpc::net
