#include "lib/qrm/auth/browser_login.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "buildsettings/buildsettings.h"
#include "lib/base/gofmt.h"
#include "lib/httpserver/httpserver.h"
#include "lib/url/url.h"

extern char** environ;

namespace zvk::qrm::auth {

namespace {

// Write end of the pipe the SIGINT handler reports to while a login waits; -1 otherwise.
std::atomic<int> g_interrupt_fd{-1};

void OnInterrupt(int) {
  int fd = g_interrupt_fd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return fds[0] >= 0; }
};

// Catches SIGINT into a pipe for as long as it lives; the previous disposition comes back after.
class InterruptCatcher {
 public:
  InterruptCatcher() {
    g_interrupt_fd.store(pipe_.fds[1]);
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    installed_ = ::sigaction(SIGINT, &sa, &old_) == 0;
  }
  ~InterruptCatcher() {
    if (installed_) ::sigaction(SIGINT, &old_, nullptr);
    g_interrupt_fd.store(-1);
  }
  int fd() const { return pipe_.fds[0]; }

 private:
  Pipe pipe_;
  struct sigaction old_ {};
  bool installed_ = false;
};

// Reaps the openers that logins start, each when it ends, so that none stays behind as a zombie.
// A login does not wait for its opener, which may run as long as the browser it started; the
// reaper's task runs while some opener is left, and one that is still running when the program
// ends is left to the system.
class OpenerReaper {
 public:
  static OpenerReaper& Instance() {
    static OpenerReaper reaper;
    return reaper;
  }

  // Takes `pid`, a child of this process that nothing else waits for.
  void Watch(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
      // No such process any more (reaped elsewhere), or no pidfds on this system: reap it if it
      // has ended already.
      ::waitpid(pid, nullptr, WNOHANG);
      return;
    }
    std::lock_guard lock(mu_);
    children_.push_back({pid, fd});
    if (!running_) {
      if (task_.joinable()) task_.join();  // the previous run has ended
      running_ = true;
      task_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    } else {
      Wake();
    }
  }

  ~OpenerReaper() {
    if (task_.joinable()) {
      task_.request_stop();
      Wake();
      task_.join();
    }
    for (const Child& c : children_) ::close(c.pidfd);
    if (wake_ >= 0) ::close(wake_);
  }

 private:
  struct Child {
    pid_t pid;
    int pidfd;  // readable once the child has ended
  };

  OpenerReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  void Run(const std::stop_token& stop) {
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (children_.empty() || stop.stop_requested()) {
          running_ = false;
          return;
        }
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        for (const Child& c : children_) fds.push_back({c.pidfd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        std::lock_guard lock(mu_);
        running_ = false;
        return;
      }
      if (fds[0].revents != 0) {
        std::uint64_t drained = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_, &drained, sizeof drained);
      }
      std::lock_guard lock(mu_);
      std::erase_if(children_, [](const Child& c) {
        if (::waitpid(c.pid, nullptr, WNOHANG) == 0) return false;  // still running
        ::close(c.pidfd);
        return true;
      });
    }
  }

  std::mutex mu_;
  std::vector<Child> children_;  // guarded by mu_
  bool running_ = false;         // guarded by mu_: the task is in its loop
  const int wake_;
  std::jthread task_;
};

// 32 random bytes, base64url without padding; fails when no random bytes can be had.
Result<std::string> GenerateRandomString(const LoginOptions& opts) {
  unsigned char raw[32];
  const bool got = opts.RandomBytes ? opts.RandomBytes(std::span<unsigned char>(raw))
                                    : RAND_bytes(raw, sizeof raw) == 1;
  if (!got) return Fail("no random bytes are available");
  std::string b64(64, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), raw, sizeof raw);
  b64.resize(static_cast<size_t>(n));
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// The address to listen on for the redirect URL's host: loopback addresses only.
Result<std::string> LoopbackHost(const std::string& host) {
  if (host == "localhost") return std::string("127.0.0.1");
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127) return host;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6)) return host;
  return Fail("redirect host " + Quote(host) + " is not a loopback address");
}

// The callback listener and the hand-over of its outcome to the waiting login.
struct CallbackEndpoint {
  std::string state;
  std::string code;  // guarded by `mu`
  std::mutex mu;
  std::atomic<bool> claimed{false};
  Pipe outcome;

  // Takes the callback's query and returns the page to answer with; `decides` is set for the
  // first callback, whose outcome the login takes once its page has gone out.
  std::string ServeHTTP(const url::Values& query, bool& decides) {
    auto param = [&](const char* k) {
      auto it = query.find(k);
      return it == query.end() || it->second.empty() ? std::string() : it->second.front();
    };
    const std::string code_param = param("code");
    const std::string state_param = param("state");
    bool ok = !code_param.empty() && state_param.size() == state.size() &&
              CRYPTO_memcmp(state_param.data(), state.data(), state.size()) == 0;
    decides = !claimed.exchange(true);
    std::string page;
    if (ok) {
      if (decides) {
        std::lock_guard lock(mu);
        code = code_param;
      }
      page =
          "Login is successful. You may close the browser and return to the command "
          "line.\n";
      std::fputs("\x1b[1;32mSuccess!\x1b[0m\n", stdout);
      std::fflush(stdout);
    } else {
      page = "Login is not successful. You may close the browser and try again.\n";
    }
    return page;
  }

  // Wakes the waiting login.
  void Hand() {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(outcome.fds[1], &b, 1);
  }
};

// The callback listener on the shared HTTP server: request heads of at most 1 MiB, each whole
// head within the head deadline, at most 16 connections (of those that wait for their client,
// sending or reading, the one that has gone longest without progress gives way), only GET of the
// callback path without a body served; answers are written without a worker.
Result<std::unique_ptr<httpserver::Server>> StartCallbackServer(const std::string& host, int port,
                                                                const std::string& path,
                                                                CallbackEndpoint& endpoint,
                                                                const LoginOptions& opts) {
  httpserver::Options o{.Host = host,
                        .Port = port,
                        // A port left in TIME_WAIT by an earlier login is taken again; one that
                        // another listener holds fails the bind.
                        .ReuseAddress = true,
                        .HeadLimit = size_t{1} << 20,
                        .HeadDeadline = opts.CallbackHeadDeadline,
                        .BodyStall = opts.CallbackHeadDeadline,
                        .WriteDeadline = std::chrono::seconds(10),
                        .MaxConnections = 16,
                        .Workers = 2};
  o.OnRequest = [path, &endpoint](httpserver::Request& req, httpserver::Response& res) {
    res.SetHeader("Content-Type", "text/plain");
    if (req.Method() != "GET" || req.Path() != path) {
      res.Status = 404;
      return;
    }
    const size_t q = req.Target().find('?');
    const url::ParsedQuery query =
        url::ParseQuery(q == std::string::npos ? "" : std::string_view(req.Target()).substr(q + 1));
    bool decides = false;
    res.Body = endpoint.ServeHTTP(query.values, decides);
    // The login ends (and the listener with it) once the page has gone out.
    if (decides) res.AfterSent = [&endpoint] { endpoint.Hand(); };
  };
  // Decided from the head, so that no body is ever read: another path or method is answered
  // 404 as above, and the callback, which carries no body, refuses one with 413 (the connection
  // then ends).
  o.Admit = [path](const httpserver::Request& req) {
    httpserver::Admission verdict;
    if (req.Method() != "GET" || req.Path() != path) {
      verdict.Refusal.emplace().Status = 404;
    } else if (req.HasBody()) {
      verdict.Refusal.emplace().Status = 413;
    }
    if (verdict.Refusal) verdict.Refusal->SetHeader("Content-Type", "text/plain");
    return verdict;
  };
  return httpserver::Server::Start(std::move(o));
}

class BrowserLogin final : public oauth2::TokenSource {
 public:
  BrowserLogin(std::shared_ptr<const oauth2::Config> cfg, LoginOptions opts)
      : cfg_(std::move(cfg)), opts_(std::move(opts)) {}
  Result<oauth2::Token> Token() override { return GetTokenFromBrowser(Background(), *cfg_, opts_); }

 private:
  std::shared_ptr<const oauth2::Config> cfg_;
  LoginOptions opts_;
};

}  // namespace

Result<oauth2::Token> GetTokenFromBrowser(const Context& ctx, const oauth2::Config& cfg,
                                          const LoginOptions& opts) {
  CallbackEndpoint endpoint;
  auto state = GenerateRandomString(opts);
  if (!state) return Fail(Errorf("failed to make the login state: {}", state.error()));
  endpoint.state = std::move(*state);
  if (!endpoint.outcome.ok()) return Fail("failed to start callback server: cannot make a pipe");
  url::Values extra;
  extra.Set("access_type", "offline");
  extra.Set("audience", std::string(buildsettings::kQRMAPIAudience));
  std::string auth_url = cfg.AuthCodeURL(endpoint.state, extra);

  InterruptCatcher interrupts;

  // The listener is bound before the browser opens, so an immediate callback finds it.
  auto redirect = url::Parse(cfg.RedirectURL);
  if (!redirect) return Fail(Errorf("failed to start callback server: {}", redirect.error()));
  auto host = LoopbackHost(redirect->Hostname());
  if (!host) return Fail(Errorf("failed to start callback server: {}", host.error()));
  int port = redirect->Port().empty() ? 80 : std::atoi(redirect->Port().c_str());
  std::string path = redirect->Path.empty() ? "/" : redirect->Path;
  auto server = StartCallbackServer(*host, port, path, endpoint, opts);
  if (!server) return Fail(Errorf("failed to start callback server: {}", server.error()));

  std::fprintf(stdout,
               "\x1b[1;33mThe default web browser has been opened at %s. Please continue the "
               "login in the web browser.\n\x1b[0m",
               auth_url.c_str());
  std::fflush(stdout);
  std::vector<std::string> args = opts.Opener;
  args.push_back(auth_url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
    return Fail(Errorf("failed to open browser at URL {}: {}", Quote(auth_url),
                       Error(fmt::format("exec: {}: {}", Quote(args[0]), std::strerror(rc)))));
  }
  // Reaped when it ends, whether the login is still waiting then or not.
  OpenerReaper::Instance().Watch(pid);

  pollfd fds[2] = {{endpoint.outcome.fds[0], POLLIN, 0}, {interrupts.fd(), POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + opts.Wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("timed out waiting for response from provider");
    int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR)
      return Fail(fmt::format("failed waiting for login: {}", std::strerror(errno)));
    if (n <= 0) continue;
    if (fds[1].revents) return Fail("interrupted");
    if (fds[0].revents) break;
  }
  (*server)->Stop();

  std::string code;
  {
    std::lock_guard lock(endpoint.mu);
    code = endpoint.code;
  }
  auto tok = cfg.Exchange(ctx, code);
  if (!tok) return Fail(Errorf("failed to exchange code for token: {}", tok.error()));
  return tok;
}

std::shared_ptr<oauth2::TokenSource> NewBrowserLogin(std::shared_ptr<const oauth2::Config> cfg,
                                                     LoginOptions opts) {
  return std::make_shared<BrowserLogin>(std::move(cfg), std::move(opts));
}

}  // namespace zvk::qrm::auth
