/*
 * Runs two loopback servers, each with an accept thread that starts one thread per connection.
 * FakeBroker unwraps TLS if configured, bridges the connection to a gRPC channel through a socket
 * pair, and queues a session for NextSession. ScriptedProxy reads a CONNECT head, logs it, and
 * then refuses or relays bytes to the target. Both stop in a fixed order: cancel the context, join
 * the acceptor so no new tasks appear, then end and join the tasks before closing the listening
 * socket.
 */
#include "test/fakes/broker/broker.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/create_channel_posix.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/rpc/net/net.h"

namespace zvk::fakes {
namespace {

using namespace std::chrono_literals;

// Returns the listening socket and its port. The port in `a` is left at 0, so the kernel picks a
// free one, and getsockname overwrites `a` with the choice.
Result<std::pair<int, int>> ListenLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return Fail(Error(fmt::format("listen: {}", std::strerror(errno))));
  }
  return std::pair{fd, static_cast<int>(ntohs(a.sin_port))};
}

// Accepts one connection, polling so that `stop` ends the wait; -1 when stopped.
int AcceptUntil(int listen_fd, const Context& stop) {
  while (!stop.Done()) {
    pollfd p{listen_fd, POLLIN, 0};
    // Waits at most 50 ms at a time, so a cancelled `stop` is noticed soon. A timeout or an
    // interrupted poll just goes round again.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return -1;
}

// Takes a numeric IPv4 address and port, split at the last colon; a host name such as
// "localhost:80" fails in inet_pton and gives -1.
int DialLoopback(const std::string& host_port) {
  const size_t colon = host_port.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1))));
  if (inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &a.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
    // false return instead of a SIGPIPE that would kill the test program.
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies from one socket to another until either ends, then shuts both down.
void Copy(int from, int to) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    // The shutdowns after the loop also wake a Copy running the other way on the same two sockets,
    // so both directions end together.
    if (n <= 0 || !WriteAll(to, std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace

BrokerSession::BrokerSession(std::shared_ptr<grpc::Channel> channel, CancelFunc drop,
                             Context closed)
    : channel_(std::move(channel)),
      stub_(agent::v1::AgentService::NewStub(channel_)),
      drop_(std::move(drop)),
      closed_(std::move(closed)) {}

// Letting go of the last reference to a session ends its connection, so a test must hold on to it
// while making calls.
BrokerSession::~BrokerSession() { drop_(); }

Result<std::unique_ptr<FakeBroker>> FakeBroker::Start(BrokerOptions options) {
  auto l = ListenLoopback();
  if (!l) return Fail(l.error());
  std::unique_ptr<FakeBroker> b(new FakeBroker());
  b->options_ = std::move(options);
  std::tie(b->listen_fd_, b->port_) = *l;
  std::tie(b->stop_, b->cancel_) = WithCancel(Background());
  // Started last, since the new thread reads the listening socket, stop context and options at
  // once.
  b->acceptor_ = std::jthread([p = b.get()] { p->acceptLoop(); });
  return b;
}

// Cancelling `stop_` also cancels the handshake and drop contexts derived from it, which lets the
// serve threads finish. They never lock `mu_`, so joining them with it held cannot deadlock.
FakeBroker::~FakeBroker() {
  cancel_();
  if (acceptor_.joinable()) acceptor_.join();
  sessions_.Close();
  while (sessions_.TryReceive()) {
  }
  {
    std::lock_guard lock(mu_);
    tasks_.clear();  // joins
  }
  ::close(listen_fd_);
}

std::string FakeBroker::Address() const { return fmt::format("127.0.0.1:{}", port_); }

Result<std::shared_ptr<BrokerSession>> FakeBroker::NextSession(std::chrono::nanoseconds timeout) {
  auto [ctx, cancel] = WithTimeout(stop_, timeout);
  auto s = sessions_.Receive(ctx);
  cancel();
  if (!s) return Fail(Error("no agent connection arrived"));
  return *s;
}

void FakeBroker::acceptLoop() {
  for (;;) {
    const int fd = AcceptUntil(listen_fd_, stop_);
    if (fd < 0) return;
    ++accepted_;
    std::lock_guard lock(mu_);
    tasks_.emplace_back([this, fd] { serve(fd); });
  }
}

// Carries one connection from handshake to close on its own thread. gRPC gets one end of a socket
// pair, and Pump moves bytes between the other end and the connection, so the channel is insecure
// even under TLS: it sees only decrypted data.
void FakeBroker::serve(int fd) {
  std::shared_ptr<rpc::net::Conn> conn = rpc::net::NewTCPConn(fd);
  if (!options_.CertFile.empty()) {
    auto [hs, cancel] = WithTimeout(stop_, 10s);
    auto tls = rpc::net::ServerTLS(hs, conn, options_.CertFile, options_.KeyFile);
    cancel();
    if (!tls) {
      (void)conn->Close();
      return;
    }
    conn = *tls;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return;
  // Dropping derives from `stop_`, so stopping the broker drops each connection. `closed` does
  // not: it is marked only at the very end, after the pump has returned and the connection is
  // closed.
  auto [drop_ctx, drop] = WithCancel(stop_);
  auto [closed, mark_closed] = WithCancel(Background());
  grpc::ChannelArguments args;
  // gRPC refuses received messages above 4 MiB by default; -1 lifts that limit.
  args.SetMaxReceiveMessageSize(-1);  // forwarded replies may reach 10 MiB
  auto channel = grpc::CreateCustomInsecureChannelFromFd("broker", sv[0], args);
  // Queued before pumping starts, because the calls a test makes on the session need the pump
  // running.
  sessions_.TrySend(std::make_shared<BrokerSession>(channel, drop, closed));
  rpc::net::Pump(*conn, sv[1], drop_ctx);
  ::close(sv[1]);
  (void)conn->Close();
  mark_closed();
}

Result<std::unique_ptr<ScriptedProxy>> ScriptedProxy::Start(ProxyOptions options) {
  auto l = ListenLoopback();
  if (!l) return Fail(l.error());
  std::unique_ptr<ScriptedProxy> p(new ScriptedProxy());
  p->options_ = options;
  std::tie(p->listen_fd_, p->port_) = *l;
  std::tie(p->stop_, p->cancel_) = WithCancel(Background());
  p->acceptor_ = std::jthread([q = p.get()] { q->acceptLoop(); });
  return p;
}

ScriptedProxy::~ScriptedProxy() {
  cancel_();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    // Shut down but not yet closed: that wakes handlers blocked in a read, while the descriptor
    // numbers cannot be reused under them.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // handle locks `mu_` to log its request and register the target socket, so the threads are
    // moved out and joined without the lock.
    tasks.swap(tasks_);
  }
  tasks.clear();
  for (int fd : open_fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string ScriptedProxy::Address() const { return fmt::format("127.0.0.1:{}", port_); }

std::vector<std::string> ScriptedProxy::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedProxy::acceptLoop() {
  for (;;) {
    const int fd = AcceptUntil(listen_fd_, stop_);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    tasks_.emplace_back([this, fd] { handle(fd); });
  }
}

void ScriptedProxy::handle(int fd) {
  // Read byte by byte so that nothing past the blank line is consumed; later bytes belong to the
  // tunnel.
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head.push_back(c);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(head);
  }
  if (options_.RefuseWith != 0) {
    (void)WriteAll(
        fd, fmt::format("HTTP/1.1 {} Refused\r\nContent-Length: 0\r\n\r\n", options_.RefuseWith));
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  const size_t sp = head.find(' ');
  const std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
  const int up = DialLoopback(target);
  if (up < 0) {
    (void)WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  {
    std::lock_guard lock(mu_);
    open_fds_.push_back(up);
  }
  std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
  // This read blocks until the target sends something, so the option suits targets that speak
  // before the client does.
  if (options_.Coalesce) {
    char buf[16384];
    const ssize_t n = ::read(up, buf, sizeof buf);
    if (n > 0) reply.append(buf, static_cast<size_t>(n));
  }
  if (!WriteAll(fd, reply)) return;
  // One thread per direction. Whichever ends first shuts both sockets down, and `back` is joined
  // on return.
  std::jthread back([up, fd] { Copy(up, fd); });
  Copy(fd, up);
}

}  // namespace zvk::fakes
