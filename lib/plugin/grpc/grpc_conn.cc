/*
 * Makes gRPC client channels and runs gRPC servers over connections that gRPC did not open itself.
 * Both sides use the same device: gRPC gets a private Unix socket, and Splice copies bytes between
 * each connection there and one made by a dial function or accepted from a listener. dialGRPCConn
 * needs this only when given a function; an address becomes a target string instead. A
 * BridgedServer is used in the order Prepare, Start, Serve, then Stop or GracefulStop, and its
 * mutex and stopped flag settle races between accepting and stopping.
 */
#include "lib/plugin/grpc/grpc_conn.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <filesystem>
#include <thread>

#include "lib/plugin/stdio.h"
#include "lib/plugin/unix_socket.h"

namespace zvk::plugin {
namespace {

// "unix:/path", "ipv4:1.2.3.4:5" or "ipv6:[::1]:5": targets gRPC connects to without a resolver
// of its own.
Result<std::string> TargetOf(const runner::NetAddr& addr) {
  if (addr.network == "unix") return "unix:" + addr.address;
  if (addr.network != "tcp") return Fail(Error("unknown network " + addr.network));
  // The last colon splits host from port, so "[::1]:5" gives "[::1]" and "5"; the brackets then
  // come off for the lookup.
  const size_t colon = addr.address.rfind(':');
  if (colon == std::string::npos) {
    return Fail(Error(fmt::format("address {}: missing port in address", addr.address)));
  }
  std::string host = addr.address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = addr.address.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host is passed as null, which getaddrinfo resolves to the loopback address. Only the
  // first result is used.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return Fail(Error(fmt::format("lookup {}: {}", addr.address, gai_strerror(rc))));
  }
  char buf[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (res->ai_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    ::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    out = fmt::format("ipv4:{}:{}", buf, ntohs(sa->sin_port));
  } else {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(res->ai_addr);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
    out = fmt::format("ipv6:[{}]:{}", buf, ntohs(sa->sin6_port));
  }
  ::freeaddrinfo(res);
  return out;
}

// Accepts gRPC's connections on a private socket and splices each to a connection made by the
// dial function.
class ClientBridge {
 public:
  static Result<std::unique_ptr<ClientBridge>> Make(
      std::function<Result<std::shared_ptr<braidline::Conn>>()> dial) {
    auto l = serverListener_unix(UnixSocketConfig{});
    if (!l) return Fail(l.error());
    std::unique_ptr<ClientBridge> b(new ClientBridge(*l, std::move(dial)));
    b->tasks_.Go([p = b.get()] { p->acceptLoop(); });
    return b;
  }
  // Closing the listener ends a waiting Accept, and closing the connections ends their splices, so
  // that Wait can return. The lock is released before Wait because acceptLoop takes it to check
  // closed_.
  ~ClientBridge() {
    (void)listener_->Close();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& w : conns_) {
        if (auto c = w.lock()) (void)c->Close();
      }
    }
    tasks_.Wait();
  }
  std::string Address() const { return listener_->Address(); }

 private:
  ClientBridge(std::shared_ptr<Listener> l,
               std::function<Result<std::shared_ptr<braidline::Conn>>()> dial)
      : listener_(std::move(l)), dial_(std::move(dial)) {}

  void acceptLoop() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      auto peer = dial_();
      if (!peer) {
        internal::Logf(fmt::format("[ERR] plugin: grpc dial: {}", peer.error().Message()));
        (void)(*c)->Close();
        continue;
      }
      // The check and the registration share one lock: a connection is either listed before the
      // destructor walks the list, or sees closed_ here and is closed at once.
      std::lock_guard lock(mu_);
      if (closed_) {
        (void)(*c)->Close();
        (void)(*peer)->Close();
        return;
      }
      conns_.push_back(*c);
      conns_.push_back(*peer);
      tasks_.Go([a = *c, b = *peer] { Splice(a, b); });
    }
  }

  std::shared_ptr<Listener> listener_;
  std::function<Result<std::shared_ptr<braidline::Conn>>()> dial_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<braidline::Conn>> conns_;
  TaskGroup tasks_;
};

// Keeps a bridge alive as long as its channel.
struct BridgedChannel {
  std::unique_ptr<ClientBridge> bridge;
  std::shared_ptr<grpc::Channel> channel;
  ~BridgedChannel() {
    channel.reset();
    bridge.reset();
  }
};

}  // namespace

void DefaultGRPCServer(grpc::ServerBuilder&) {}

// The table is indexed by the numeric status code, so its order must match gRPC's. Code 14 gives
// "Unavailable"; a value outside 0 to 16, such as 17, gives "Code(17)".
Error StatusError(const grpc::Status& status) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int code = static_cast<int>(status.error_code());
  const std::string name = code >= 0 && code < static_cast<int>(std::size(kNames))
                               ? std::string(kNames[code])
                               : fmt::format("Code({})", code);
  return Error(fmt::format("rpc error: code = {} desc = {}", name, status.error_message()));
}

// Certificates that do not parse as DER are left out, so the result can hold fewer than were
// passed in, or be empty.
std::string certsToPEM(const std::vector<std::string>& ders) {
  std::string out;
  for (const std::string& der : ders) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) continue;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && PEM_write_bio_X509(bio, cert) == 1) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      if (n > 0) out.append(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    X509_free(cert);
  }
  return out;
}

// With RequireClientCert a client must present a certificate that verifies against ClientCAs;
// otherwise none is requested.
std::shared_ptr<grpc::ServerCredentials> serverCredentials(const TLSConfig* tls) {
  if (!tls) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions o(
      tls->RequireClientCert ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                             : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  o.pem_root_certs = certsToPEM(tls->ClientCAs);
  o.pem_key_cert_pairs.push_back({tls->KeyPEM, tls->CertPEM});
  return grpc::SslServerCredentials(o);
}

Result<std::shared_ptr<grpc::Channel>> dialGRPCConn(const std::shared_ptr<TLSConfig>& tls,
                                                    GRPCDialer dialer,
                                                    const std::vector<GRPCDialOption>& options) {
  GRPCDialSettings s;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = certsToPEM(tls->RootCAs);
    o.pem_private_key = tls->KeyPEM;
    o.pem_cert_chain = tls->CertPEM;
    creds = grpc::SslCredentials(o);
    // The target is a socket path or a numeric address, so the certificate is checked against this
    // name instead.
    if (!tls->ServerName.empty()) s.Args.SetSslTargetNameOverride(tls->ServerName);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  s.Args.SetMaxReceiveMessageSize(INT_MAX);
  s.Args.SetMaxSendMessageSize(INT_MAX);
  // Each connection is its own: never share a transport with another channel to the same address.
  s.Args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  for (const GRPCDialOption& opt : options) {
    if (opt) opt(s);
  }

  std::unique_ptr<ClientBridge> bridge;
  std::string target;
  // An address takes precedence over a dial function. Its lookup happens here, so a failed lookup
  // is returned now and not by the first call.
  if (dialer.Addr) {
    auto t = TargetOf(*dialer.Addr);
    if (!t) return Fail(t.error());
    target = *t;
  } else {
    if (!dialer.Dial) return Fail("no dialer for the gRPC connection");
    auto b = ClientBridge::Make(std::move(dialer.Dial));
    if (!b) return Fail(b.error());
    bridge = std::move(*b);
    target = "unix:" + bridge->Address();
  }
  auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(target, creds, s.Args,
                                                                         std::move(s.Interceptors));
  if (!channel) return Fail("failed to create the gRPC channel");
  if (!bridge) return channel;
  auto holder = std::make_shared<BridgedChannel>();
  holder->bridge = std::move(bridge);
  holder->channel = std::move(channel);
  grpc::Channel* raw = holder->channel.get();
  // The returned pointer aims at the channel but owns the holder: when the last copy goes,
  // BridgedChannel's destructor releases the channel and then the bridge.
  return std::shared_ptr<grpc::Channel>(holder, raw);
}

// Blocks until both directions are done: one runs on an extra thread, the other on the calling
// one. Whichever ends first closes both connections, so that the other's Read or Write ends too
// and join can return.
void Splice(std::shared_ptr<braidline::Conn> a, std::shared_ptr<braidline::Conn> b) {
  auto copy = [](braidline::Conn& from, braidline::Conn& to) {
    std::vector<char> buf(32 * 1024);
    for (;;) {
      braidline::IOResult r = from.Read(buf);
      // Bytes that come together with an error are written before the error ends the loop.
      if (r.n > 0 && to.Write(std::span<const char>(buf.data(), r.n)).err) return;
      if (r.err || r.n == 0) return;
    }
  };
  std::thread other([&] {
    copy(*a, *b);
    (void)a->Close();
    (void)b->Close();
  });
  copy(*b, *a);
  (void)a->Close();
  (void)b->Close();
  other.join();
}

Result<std::unique_ptr<BridgedServer>> BridgedServer::Prepare(
    grpc::ServerBuilder& builder, std::shared_ptr<grpc::ServerCredentials> creds) {
  auto dir = MakePrivateDir("", "plugin-grpc");
  if (!dir) return Fail(dir.error());
  std::unique_ptr<BridgedServer> s(new BridgedServer());
  s->dir_ = *dir;
  s->path_ = *dir + "/server.sock";
  builder.AddListeningPort("unix:" + s->path_, std::move(creds));
  return s;
}

Result<void> BridgedServer::Start(grpc::ServerBuilder& builder) {
  server_ = builder.BuildAndStart();
  if (!server_) return Fail("failed to start the gRPC server");
  return {};
}

// The second closeAll also covers a server that was never started. The splices end before the
// server is released, and the directory goes last because it holds the server's socket.
BridgedServer::~BridgedServer() {
  if (server_) Stop();
  closeAll();
  splices_.Wait();
  server_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Result<void> BridgedServer::Serve(std::shared_ptr<Listener> listener) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    listeners_.push_back(listener);
  }
  for (;;) {
    auto c = listener->Accept();
    // stopped_ tells a listener closed by Stop or GracefulStop from one that failed by itself;
    // only the second is returned as an error.
    if (!c) {
      std::lock_guard lock(mu_);
      if (stopped_) return {};
      return Fail(c.error());
    }
    auto up = Dial(runner::NetAddr{"unix", path_});
    if (!up) {
      internal::Logf(fmt::format("[ERR] plugin: grpc server: {}", up.error().Message()));
      (void)(*c)->Close();
      continue;
    }
    // As in ClientBridge, the flag is checked and the pair listed under one lock, so closeAll
    // either finds the connections or they are closed here.
    std::lock_guard lock(mu_);
    if (stopped_) {
      (void)(*c)->Close();
      (void)(*up)->Close();
      return {};
    }
    conns_.push_back(*c);
    conns_.push_back(*up);
    splices_.Go([a = *c, b = *up] { Splice(a, b); });
  }
}

// Copies the lists under the lock and closes outside it, so that Serve can take mu_ meanwhile.
// Stop and GracefulStop have already closed the listeners, so a listener's Close must bear a
// second call.
void BridgedServer::closeAll() {
  std::vector<std::shared_ptr<Listener>> ls;
  std::vector<std::shared_ptr<braidline::Conn>> cs;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ls = listeners_;
    for (auto& w : conns_) {
      if (auto c = w.lock()) cs.push_back(std::move(c));
    }
    conns_.clear();
  }
  for (auto& l : ls) (void)l->Close();
  for (auto& c : cs) (void)c->Close();
}

// stopped_ is set before the listeners close, so that Serve takes the failed Accept for a stop.
void BridgedServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // Listeners first, so that no new connection arrives while the server shuts down.
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard lock(mu_);
    ls = listeners_;
  }
  for (auto& l : ls) (void)l->Close();
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
  closeAll();
}

void BridgedServer::GracefulStop() {
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ls = listeners_;
  }
  for (auto& l : ls) (void)l->Close();
  // Without a deadline, Shutdown waits for the calls in flight. Their splices must run until then,
  // so closeAll comes after it.
  if (server_) server_->Shutdown();
  closeAll();
}

}  // namespace zvk::plugin
