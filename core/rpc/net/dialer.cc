// Dialling the broker: direct or through an HTTP CONNECT proxy, then TLS for "tls" addresses.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "core/rpc/net/internal.h"
#include "core/rpc/net/net.h"
#include "lib/base/gofmt.h"
#include "lib/retryhttp/http.h"

namespace zvk::rpc::net {
namespace internal {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto missing = [&](std::string_view why) {
    return Fail(Error(fmt::format("address {}: {}", hostport, why)));
  };
  std::string host, port;
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return missing("missing ']' in address");
    host = hostport.substr(1, end - 1);
    std::string_view rest = hostport.substr(end + 1);
    if (rest.empty()) return missing("missing port in address");
    if (rest.front() != ':') return missing("unexpected characters after ']'");
    port = rest.substr(1);
  } else {
    const size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return missing("missing port in address");
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string::npos) return missing("too many colons in address");
    port = hostport.substr(colon + 1);
  }
  return std::pair{host, port};
}

}  // namespace internal

namespace {

// A proxy setting as logs may show it: never with user information, even when it is not a URL.
std::string WithoutUserinfo(std::string_view setting) {
  const size_t at = setting.rfind('@');
  if (at == std::string_view::npos) return std::string(setting);
  const size_t scheme = setting.find("://");
  std::string out;
  if (scheme != std::string_view::npos && scheme < at) out = setting.substr(0, scheme + 3);
  out += setting.substr(at + 1);
  return out;
}

constexpr size_t kMaxReplyHead = 16 * 1024;

// The status code of an HTTP/1.x status line.
Result<int> ParseStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/1.")) {
    return Fail(Error(fmt::format("malformed HTTP response {}", Quote(line))));
  }
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) {
    return Fail(Error(fmt::format("malformed HTTP response {}", Quote(line))));
  }
  int code = 0;
  for (char c : line.substr(sp + 1, 3)) {
    if (c < '0' || c > '9') {
      return Fail(Error(fmt::format("malformed HTTP status code {}", Quote(line.substr(sp + 1)))));
    }
    code = code * 10 + (c - '0');
  }
  if (line.size() > sp + 4 && line[sp + 4] != ' ') {
    return Fail(Error(fmt::format("malformed HTTP status code {}", Quote(line.substr(sp + 1)))));
  }
  return code;
}

// Runs one step of a dial under its own bound. A step that its bound ends (not the dial's
// context) fails with a text that names the bound; the deadline error stays its cause.
template <typename Step>
auto Bounded(const Context& ctx, std::chrono::nanoseconds bound, std::string_view what, Step step)
    -> decltype(step(ctx)) {
  auto [step_ctx, cancel] = WithTimeout(ctx, bound);
  auto r = step(step_ctx);
  cancel();
  if (!r && !ctx.Done() && r.error().Is(kDeadlineExceeded)) {
    return Fail(Errorf("{} did not finish within {}: {}", what, bound, r.error()));
  }
  return r;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<Conn>> HTTPConnect(const Context& ctx, std::shared_ptr<Conn> conn,
                                          std::string_view target, std::string_view proxy_auth) {
  if (HasControl(target) || HasControl(proxy_auth)) {
    return Fail(Error("writing request to conn: invalid characters in CONNECT request"));
  }
  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
  if (!proxy_auth.empty()) req += fmt::format("Proxy-Authorization: {}\r\n", proxy_auth);
  req += "\r\n";
  internal::Waker waker(ctx);
  for (size_t off = 0; off < req.size();) {
    auto w = conn->Write(std::string_view(req).substr(off));
    if (!w) return Fail(Errorf("writing request to conn: {}", w.error()));
    off += w->N;
    if (w->Wants != IoStep::Want::kNone) {
      if (auto ok = internal::WaitFd(ctx, waker, conn->Fd(), POLLOUT); !ok) {
        return Fail(Errorf("writing request to conn: {}", ok.error()));
      }
    }
  }
  // The reply head, bounded; what follows it belongs to the tunnel.
  std::string head;
  size_t end = std::string::npos;
  char buf[4096];
  while (end == std::string::npos) {
    auto r = conn->Read(buf);
    if (!r) return Fail(Errorf("reading request from conn: {}", r.error()));
    if (r->Eof) return Fail(Errorf("reading request from conn: {}", kErrUnexpectedEOF));
    if (r->Wants != IoStep::Want::kNone) {
      if (auto ok = internal::WaitFd(ctx, waker, conn->Fd(), POLLIN); !ok) {
        return Fail(Errorf("reading request from conn: {}", ok.error()));
      }
      continue;
    }
    const size_t from = head.size() >= 3 ? head.size() - 3 : 0;
    head.append(buf, r->N);
    end = head.find("\r\n\r\n", from);
    if (end == std::string::npos && head.size() > kMaxReplyHead) {
      return Fail(Error(fmt::format(
          "reading request from conn: proxy reply header exceeds {} bytes", kMaxReplyHead)));
    }
  }
  if (end + 4 > kMaxReplyHead) {
    return Fail(Error(fmt::format("reading request from conn: proxy reply header exceeds {} bytes",
                                  kMaxReplyHead)));
  }
  auto code = ParseStatusLine(std::string_view(head).substr(0, head.find("\r\n")));
  if (!code) return Fail(Errorf("reading request from conn: {}", code.error()));
  if (*code != 200) {
    return Fail(Error(fmt::format("unexpected status code during HTTP CONNECT: {}", *code)));
  }
  std::string rest = head.substr(end + 4);
  // The proxy's next bytes came in the same read: they go into the tunnel first.
  if (auto ok = internal::Unread(*conn, std::move(rest)); !ok) return Fail(ok.error());
  return conn;
}

ProxyDialer::ProxyDialer(std::string proxy, loggerFn logger, std::string roots_file,
                         DialerOptions options)
    : logger_(std::move(logger)), roots_(std::move(roots_file)), options_(options) {
  if (proxy.empty()) return;
  auto u = url::Parse(proxy);
  if (u && !u->Host.empty()) {
    proxyAddr_ = u->Host;
    proxyLog_ = u->Host;
    if (u->User) {
      // The header value of Basic authentication, as the HTTP client makes it.
      retryhttp::HttpRequest basic;
      basic.SetBasicAuth(u->User->Username, u->User->Password);
      proxyAuth_ = basic.Header.Get("Authorization");
    }
    return;
  }
  proxyAddr_ = proxy;
  proxyLog_ = WithoutUserinfo(proxy);
}

ProxyDialer NewDialer(std::string proxy, loggerFn logger, std::string roots_file,
                      DialerOptions options) {
  return ProxyDialer(std::move(proxy), std::move(logger), std::move(roots_file), options);
}

ProxyDialer NewDialerFromEnvironment(loggerFn logger) {
  const char* v = std::getenv("HTTPS_PROXY");
  return NewDialer(v != nullptr ? v : "", std::move(logger));
}

Result<std::shared_ptr<Conn>> ProxyDialer::Dial(const Context& ctx, const url::URL& u) const {
  if (u.Scheme != "tls" && u.Scheme != "tcp") {
    return Fail(Error(fmt::format("invalid scheme {} for dialing: {}", u.Scheme, u.String())));
  }
  const std::string& broker = u.Host;
  std::string addr = broker;
  if (!proxyAddr_.empty()) {
    log("Connecting to broker via proxy", {"host", broker, "proxy", proxyLog_});
    addr = proxyAddr_;
  } else {
    log("Connecting to broker", {"host", broker});
  }
  auto conn = Bounded(ctx, options_.ConnectTimeout, fmt::format("dial tcp {}", addr),
                      [&](const Context& c) { return DialTCP(c, addr); });
  if (!conn) return Fail(Errorf("error creating tcp connection: {}", conn.error()));
  const int on = 1;
  if (::setsockopt((*conn)->Fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    Error err = internal::Errno("setsockopt");
    (void)(*conn)->Close();
    return Fail(Errorf("failed to set keep alive: {}", err));
  }
  log("Keep alive is enabled", {"host", addr});
  if (!proxyAddr_.empty()) {
    auto tunnel = Bounded(ctx, options_.TunnelTimeout, "proxy CONNECT", [&](const Context& c) {
      return HTTPConnect(c, *conn, broker, proxyAuth_);
    });
    if (!tunnel) {
      (void)(*conn)->Close();
      return Fail(Errorf("http connect failed: {}", tunnel.error()));
    }
    conn = std::move(tunnel);
  }
  if (u.Scheme == "tcp") return conn;
  auto hp = internal::SplitHostPort(broker);
  if (!hp) {
    (void)(*conn)->Close();
    return Fail(Errorf("upgrade to tls failed: {}", Errorf("invalid host format: {}", hp.error())));
  }
  auto tls = Bounded(ctx, options_.HandshakeTimeout, "tls handshake",
                     [&](const Context& c) { return ClientTLS(c, *conn, hp->first, roots_); });
  if (!tls) {
    return Fail(Errorf("upgrade to tls failed: {}",
                       Errorf("failed to perform tls handshake: {}", tls.error())));
  }
  return tls;
}

}  // namespace zvk::rpc::net
