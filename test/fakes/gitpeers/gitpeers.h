// Git servers for tests, all on loopback ports chosen by the kernel: git's smart HTTP backend
// behind a CGI bridge with switches for misbehaving, sshd with a throw-away host key, and a plain
// listener that only counts who connects (a git daemon that must never be reached).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test/fakes/scoped_env.h"

namespace zvk::fakes {

class HttpServer;

// Runs `git` with `args` in `dir` and returns its standard output; aborts the test program when
// git fails, since a broken fixture makes every later expectation meaningless.
std::string Git(const std::string& dir, const std::vector<std::string>& args);

// A "git" first on PATH (for this process and the programs it starts) that appends the
// arguments of every call as one line to `log`, then runs /usr/bin/git.
struct LoggingGit {
  TempDir dir;
  std::string log = dir.path() + "/git.log";
  std::optional<ScopedEnv> path;
  LoggingGit() {
    const std::string git =
        dir.Write("bin/git", "#!/bin/sh\necho \"$*\" >> '" + log + "'\nexec /usr/bin/git \"$@\"\n");
    std::filesystem::permissions(git, std::filesystem::perms::owner_all);
    path.emplace("PATH", dir.path() + "/bin:/usr/bin:/bin");
  }
};

// Serves the bare repositories under `root` as http://127.0.0.1:<port>/<name>.
class GitHttpBackend {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query
    std::multimap<std::string, std::string> headers;
  };

  explicit GitHttpBackend(std::string root);
  // The same over HTTPS with the given certificate and key files.
  GitHttpBackend(std::string root, const std::string& cert, const std::string& key);
  ~GitHttpBackend();
  GitHttpBackend(const GitHttpBackend&) = delete;
  GitHttpBackend& operator=(const GitHttpBackend&) = delete;

  std::string URL(const std::string& repo) const;
  int port() const;

  // Every request must then carry Basic credentials `user`:`password`.
  void RequireBasicAuth(std::string user, std::string password);
  // Requests whose path starts with `prefix` are answered "302 Found" to `base` followed by the
  // rest of their target, before any credentials are checked (recorded like any request).
  void Redirect(std::string prefix, std::string base);
  // The same, answered only once the request's credentials passed (RequireBasicAuth): a client
  // meets the request for credentials first and the redirect after it.
  void RedirectAuthenticated(std::string prefix, std::string base);
  // Requests wait until the switch is off again (or the server stops).
  void SetStall(bool stall);
  // Speaks only the original protocol, whose server refuses objects that no ref advertises.
  void RefuseFetchByObjectId(bool refuse);
  // Runs once, right after the first reference listing has been produced.
  void OnFirstListing(std::function<void()> fn);
  // While on, every request waits, once recorded, until the test has taken it with NextHeld()
  // and let it go with ReleaseHeld(), so that the test can look at the client while a request
  // of its is provably in progress. Switching it off lets every waiting request go on.
  void HoldRequests(bool hold);
  // Waits for the next held request that was not taken yet and takes it; none once holding is
  // off (or the server stops) with no request waiting.
  std::optional<Request> NextHeld();
  // Lets the request last taken with NextHeld() go on.
  void ReleaseHeld();
  std::vector<Request> Requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

// sshd on 127.0.0.1 that lets `authorized_key` (an OpenSSH public key line) log in as the
// current user; its host key is generated in `dir`.
class SshServer {
 public:
  SshServer(std::string dir, const std::string& authorized_key);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  int port() const { return port_; }
  bool Ready() const { return ready_; }
  // Restarts the server with a newly generated host key on the same port.
  void ChangeHostKey();
  std::string Log() const;

 private:
  void Start();
  void Stop();
  std::string dir_;
  int port_ = 0;
  int generation_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A new ed25519 key pair in `dir`: the private key text and the public key line.
std::pair<std::string, std::string> NewSSHKey(const std::string& dir, const std::string& name);

// A TCP listener on 127.0.0.1 that accepts and counts connections.
class ConnectionCounter {
 public:
  ConnectionCounter();
  ~ConnectionCounter();
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;
  int port() const { return port_; }
  int Connections() const { return count_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> count_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TCP relay on 127.0.0.1 in front of a git server (HTTP or sshd): what a client sends goes on
// at once; what the server answers reaches the client at most `Chunk` bytes at a time, at the
// rate of one chunk every `Interval` (a slow link whose every step of a large answer carries a
// whole window of a progress rule; a short message waits a share of the interval). `Silent`:
// connections are accepted, and nothing is ever forwarded or answered (a peer gone silent).
class ThrottledRelay {
 public:
  struct Options {
    int UpstreamPort = 0;
    size_t Chunk = 4096;
    std::chrono::milliseconds Interval{250};
    bool Silent = false;
  };
  explicit ThrottledRelay(Options opts);
  ~ThrottledRelay();
  ThrottledRelay(const ThrottledRelay&) = delete;
  ThrottledRelay& operator=(const ThrottledRelay&) = delete;
  int port() const { return port_; }
  int Connections() const { return count_.load(); }

 private:
  void Pump(int client);
  Options opts_;
  int fd_ = -1;
  int wake_ = -1;  // an eventfd that ends every wait once the relay stops
  int port_ = 0;
  std::atomic<int> count_{0};
  std::mutex mu_;
  std::vector<int> held_;            // guarded by mu_: silent connections, closed at the end
  std::vector<std::jthread> pumps_;  // only the accepting thread adds to it
  std::jthread accept_;
};

}  // namespace zvk::fakes
