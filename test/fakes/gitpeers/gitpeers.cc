/*
 * Local servers for tests of git over HTTP and SSH, plus the helpers that build their repositories
 * and keys. The HTTP backend hands each request to a "git http-backend" child process as a CGI
 * call, after steps a test can switch on: stalling, holding, redirecting and asking for
 * credentials. Those settings live in one State, shared under a mutex by the server's handlers and
 * the test, with a condition variable to wake whoever waits. The SSH server is a real sshd child
 * process that can be restarted on the same port with a new host key. Two plain TCP peers complete
 * the set: one counts connections and closes them, the other relays them to an upstream port at a
 * limited rate.
 */
#include "test/fakes/gitpeers/gitpeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/commands/commands.h"
#include "test/fakes/http_server.h"
#include "test/fakes/loopback.h"

namespace zvk::fakes {
namespace {

// Appends to a string it holds by reference, so that string must outlive the writer.
class StringWriter final : public retryhttp::Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Result<size_t> Write(std::string_view b) override {
    out_.append(b);
    return b.size();
  }

 private:
  std::string& out_;
};

// Each read consumes the front of the view; 0 means it is used up. The viewed bytes are not copied
// and must stay alive while the program runs.
class StringReader final : public retryhttp::Reader {
 public:
  explicit StringReader(std::string_view in) : in_(in) {}
  Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), in_.size());
    std::copy_n(in_.data(), n, buf.data());
    in_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view in_;
};

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes become four characters, and a short tail is padded: "Ma" gives v = 0x4D6100, whose
  // 6-bit groups 19, 22 and 4 are "TWE", then "=" for the absent third byte.
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Runs a program to its end with the given environment; standard output is returned, and the
// exit code is stored in `code`.
std::string Run(const std::string& path, const std::vector<std::string>& args,
                const std::string& dir, std::optional<std::vector<std::string>> env,
                std::string_view input, int& code) {
  std::string out;
  commands::Command cmd;
  cmd.Path = path;
  cmd.Args = args;
  cmd.Dir = dir;
  cmd.Env = std::move(env);
  cmd.Stdout = std::make_shared<StringWriter>(out);
  cmd.Stdin = std::make_shared<StringReader>(input);
  auto rc = commands::Run(cmd, {});
  // An error from commands::Run becomes -1, so callers need only compare the code with 0.
  code = rc ? *rc : -1;
  return out;
}

// A listening TCP socket on 127.0.0.1 at a port the kernel chose (set in `port`).
int ListenOnLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 16);
  socklen_t len = sizeof a;
  // The port was left at zero for bind, so the one the kernel picked has to be read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Writes all of `data` to the socket `fd`; false once the peer is gone.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the whole
    // test process. A send may take only part of the data, hence the loop.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// The identity and default branch are passed with -c ahead of the subcommand, so commits and new
// repositories do not depend on the machine's git settings. A nonzero exit aborts the test
// program, since nothing built on a broken fixture would mean anything.
std::string Git(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {
      "-c", "user.name=test", "-c", "user.email=test@example.com", "-c", "init.defaultBranch=main"};
  all.insert(all.end(), args.begin(), args.end());
  int code = 0;
  std::string out = Run("git", all, dir, std::nullopt, "", code);
  if (code != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    fmt::print(stderr, "fixture git{} failed in {} with {}\n", line, dir, code);
    std::abort();
  }
  return out;
}

struct GitHttpBackend::State {
  // Set before the server is created and not changed later, which is why Handle reads it without
  // the lock.
  std::string root;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string auth;  // expected Authorization header, "" for none
  std::vector<std::pair<std::string, std::string>> redirects;  // path prefix, target base
  std::vector<std::pair<std::string, std::string>> authed_redirects;  // after the credentials
  bool stall = false;
  bool stopping = false;
  bool refuse = false;
  std::function<void()> on_listing;
  std::vector<Request> requests;
  bool holding = false;
  std::deque<std::pair<uint64_t, Request>> held;  // waiting, not yet taken by the test
  uint64_t taken = 0;                             // id of the request the test took last
  // Ids let go by ReleaseHeld; each handler erases its own id when it wakes.
  std::set<uint64_t> released;
  uint64_t next_id = 0;

  // The order of the steps decides what a client sees: record, stall, hold, plain redirects,
  // credentials, redirects after credentials, and only then git.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::string auth_header, protocol;
    std::vector<std::pair<std::string, std::string>> after_auth;
    bool refusing = false;
    {
      // Settings are copied out under the lock and git runs without it, so a slow git process
      // blocks neither other requests nor the test's calls.
      std::unique_lock lock(mu);
      Request r{req.method, req.target, {}};
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      // Recorded before any waiting, so Requests() already shows a request that is stalled or
      // held.
      requests.push_back(r);
      cv.wait(lock, [&] { return !stall || stopping; });
      if (holding) {
        const uint64_t id = ++next_id;
        held.emplace_back(id, std::move(r));
        cv.notify_all();
        cv.wait(lock, [&] { return released.count(id) > 0 || !holding || stopping; });
        released.erase(id);
      }
      if (stopping) {
        res.status = 503;
        return;
      }
      // The first matching prefix in order of registration wins, and the rest of the target is
      // kept, query included: with prefix "/a" and base "/b", "/a/info/refs?x=1" is sent to
      // "/b/info/refs?x=1".
      for (const auto& [prefix, base] : redirects) {
        if (!req.target.starts_with(prefix)) continue;
        res.status = 302;
        res.set_header("Location", base + req.target.substr(prefix.size()));
        return;
      }
      auth_header = auth;
      after_auth = authed_redirects;
      refusing = refuse;
      // Protocol v2 serves wanted object ids whatever the uploadpack.allow settings say. Dropping
      // the header makes git fall back to the older protocol, where the settings added below take
      // effect.
      if (!refuse) protocol = req.get_header_value("Git-Protocol");
    }
    if (!auth_header.empty() && req.get_header_value("Authorization") != auth_header) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
      res.set_content("authentication required\n", "text/plain");
      return;
    }
    for (const auto& [prefix, base] : after_auth) {
      if (!req.target.starts_with(prefix)) continue;
      res.status = 302;
      res.set_header("Location", base + req.target.substr(prefix.size()));
      return;
    }
    const size_t q = req.target.find('?');
    // http-backend reads the request from these CGI variables. GIT_HTTP_EXPORT_ALL serves
    // repositories that have no git-daemon-export-ok file, REMOTE_USER marks the client as
    // authenticated, which enables pushes by default, and the two config variables keep the
    // machine's git settings out.
    std::vector<std::string> env = {
        "GIT_PROJECT_ROOT=" + root,
        "GIT_HTTP_EXPORT_ALL=1",
        "GIT_CONFIG_NOSYSTEM=1",
        "GIT_CONFIG_GLOBAL=/dev/null",
        "PATH=/usr/bin:/bin",
        "REQUEST_METHOD=" + req.method,
        "PATH_INFO=" + req.path,
        "QUERY_STRING=" + (q == std::string::npos ? "" : req.target.substr(q + 1)),
        "CONTENT_TYPE=" + req.get_header_value("Content-Type"),
        "REMOTE_ADDR=127.0.0.1",
        "REMOTE_USER=test",
    };
    if (!protocol.empty()) env.push_back("HTTP_GIT_PROTOCOL=" + protocol);
    if (refusing) {
      // Whatever the repository allows: only advertised tips may be asked for.
      for (const char* e :
           {"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=uploadpack.allowAnySHA1InWant",
            "GIT_CONFIG_VALUE_0=false", "GIT_CONFIG_KEY_1=uploadpack.allowReachableSHA1InWant",
            "GIT_CONFIG_VALUE_1=false"}) {
        env.emplace_back(e);
      }
    }
    // Judged by the gzip magic bytes, so that the encoding declared to git matches the body
    // actually handed to it.
    if (req.body.size() >= 2 && req.body[0] == '\x1f' && req.body[1] == '\x8b') {
      env.push_back("HTTP_CONTENT_ENCODING=gzip");
    }
    int code = 0;
    const std::string out = Run("git", {"http-backend"}, root, env, req.body, code);
    // CGI output is headers, a blank line, then the body. The blank line may end in CRLF or a bare
    // LF, so `skip` is 4 or 2. Output without one, such as none at all, is answered with 500.
    size_t end = out.find("\r\n\r\n");
    size_t skip = 4;
    if (end == std::string::npos) {
      end = out.find("\n\n");
      skip = 2;
    }
    if (end == std::string::npos) {
      res.status = 500;
      return;
    }
    std::istringstream headers(out.substr(0, end));
    std::string content_type = "application/octet-stream";
    for (std::string line; std::getline(headers, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = line.substr(0, colon);
      const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
      // CGI passes the HTTP status as a header: from "404 Not Found" atoi takes 404. Content-Type
      // is kept aside because set_content sets it along with the body.
      if (key == "Status") {
        res.status = std::atoi(value.c_str());
      } else if (key == "Content-Type") {
        content_type = value;
      } else {
        res.set_header(key, value);
      }
    }
    res.set_content(out.data() + end + skip, out.size() - end - skip, content_type);
    // Without a protocol header the GET of info/refs lists the refs itself. With version 2 it only
    // gives capabilities, and the refs come from a later POST with command=ls-refs.
    const bool listing =
        (req.method == "GET" && req.path.ends_with("/info/refs") && protocol.empty()) ||
        (req.method == "POST" && req.body.find("command=ls-refs") != std::string::npos);
    if (listing) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        // Taking the callback out under the lock makes it run once even with parallel listings. It
        // is called after unlocking, so it may use this backend's methods, and after git has
        // produced the listing, so a ref it changes is not in this answer.
        fn = std::exchange(on_listing, nullptr);
      }
      if (fn) fn();
    }
  }
};

GitHttpBackend::GitHttpBackend(std::string root) : GitHttpBackend(std::move(root), "", "") {}

GitHttpBackend::GitHttpBackend(std::string root, const std::string& cert, const std::string& key)
    : state_(std::make_shared<State>()) {
  state_->root = std::move(root);
  // The handler holds its own share of State, and root is set by now because requests may arrive
  // as soon as the server exists.
  server_ = std::make_unique<HttpServer>(
      [s = state_](const httplib::Request& req, httplib::Response& res) { s->Handle(req, res); },
      cert, key);
}

// Stalled and held handlers wait without a timeout, so they are woken first, to answer 503, before
// the server is torn down. A test blocked in NextHeld is woken too.
GitHttpBackend::~GitHttpBackend() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  server_.reset();
}

std::string GitHttpBackend::URL(const std::string& repo) const { return server_->URL("/" + repo); }
int GitHttpBackend::port() const { return server_->port(); }

void GitHttpBackend::RequireBasicAuth(std::string user, std::string password) {
  std::lock_guard lock(state_->mu);
  // Handle compares the whole header value: user "a" and password "b" must arrive as "Basic YTpi".
  state_->auth = "Basic " + Base64(user + ":" + password);
}

void GitHttpBackend::Redirect(std::string prefix, std::string base) {
  std::lock_guard lock(state_->mu);
  state_->redirects.emplace_back(std::move(prefix), std::move(base));
}

void GitHttpBackend::RedirectAuthenticated(std::string prefix, std::string base) {
  std::lock_guard lock(state_->mu);
  state_->authed_redirects.emplace_back(std::move(prefix), std::move(base));
}

void GitHttpBackend::SetStall(bool stall) {
  {
    std::lock_guard lock(state_->mu);
    state_->stall = stall;
  }
  state_->cv.notify_all();
}

void GitHttpBackend::RefuseFetchByObjectId(bool refuse) {
  std::lock_guard lock(state_->mu);
  state_->refuse = refuse;
}

// Replaces a callback that has not fired yet; one that has fired must be set again to run again.
void GitHttpBackend::OnFirstListing(std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  state_->on_listing = std::move(fn);
}

// Switching it off lets waiting handlers go on without ReleaseHeld and forgets the requests not
// yet taken.
void GitHttpBackend::HoldRequests(bool hold) {
  {
    std::lock_guard lock(state_->mu);
    state_->holding = hold;
    if (!hold) state_->held.clear();
  }
  state_->cv.notify_all();
}

// Blocks without a timeout until a request is held. Returns nullopt when the queue is empty and
// holding is off or the backend is stopping.
std::optional<GitHttpBackend::Request> GitHttpBackend::NextHeld() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock,
                  [&] { return !state_->held.empty() || !state_->holding || state_->stopping; });
  if (state_->held.empty()) return std::nullopt;
  auto [id, request] = std::move(state_->held.front());
  state_->held.pop_front();
  state_->taken = id;
  return std::move(request);
}

// Lets go only the request NextHeld returned last. Call the two in turn: after taking ids 1 and 2
// in a row, this releases 2 and leaves 1 waiting.
void GitHttpBackend::ReleaseHeld() {
  {
    std::lock_guard lock(state_->mu);
    state_->released.insert(state_->taken);
  }
  state_->cv.notify_all();
}

std::vector<GitHttpBackend::Request> GitHttpBackend::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// Returns the private key, then the public one, and leaves both files in `dir`. The name must be
// new there, because ssh-keygen asks before overwriting and gets no input here.
std::pair<std::string, std::string> NewSSHKey(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  int code = 0;
  Run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path}, dir,
      std::nullopt, "", code);
  if (code != 0) std::abort();
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  return {read(path), read(path + ".pub")};
}

SshServer::SshServer(std::string dir, const std::string& authorized_key) : dir_(std::move(dir)) {
  std::ofstream(dir_ + "/authorized_keys") << authorized_key;
  ::chmod((dir_ + "/authorized_keys").c_str(), 0600);
  // sshd started by root insists on its privilege-separation directory.
  if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");
  // Chosen once and kept across restarts, so after ChangeHostKey a client meets a different key at
  // the same address.
  port_ = FreeLoopbackPort();
  Start();
}

SshServer::~SshServer() { Stop(); }

void SshServer::Start() {
  // A new file name for each start: host_key_0, then host_key_1, and so on.
  const std::string key = fmt::format("host_key_{}", generation_++);
  NewSSHKey(dir_, key);
  const std::string conf = dir_ + "/sshd_config";
  // StrictModes is off because sshd would otherwise reject authorized_keys when a directory above
  // it is writable by others, as test directories can be.
  std::ofstream(conf) << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir_ << "/"
                      << key << "\nAuthorizedKeysFile " << dir_
                      << "/authorized_keys\nPidFile none\nUsePAM no\nStrictModes no\n"
                      << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                      << "PermitRootLogin prohibit-password\nLogLevel VERBOSE\n";
  const std::string log = dir_ + "/sshd.log";
  pid_ = fork();
  if (pid_ == 0) {
    // Appending keeps the log of earlier starts. With -e sshd logs to standard error, which is
    // this file, and with -D it stays in the foreground, so pid_ is the server that Stop signals.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 2);
    execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(), nullptr);
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  // Start returns even if sshd never accepts: after 3000 tries 20 ms apart, about a minute, ready_
  // is still false.
  ready_ = false;
  // Generous: sshd may take seconds to start on a loaded machine.
  for (int i = 0; i < 3000 && !(ready_ = LoopbackAccepts(port_)); ++i) usleep(20000);
}

void SshServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the child, so it has ended before Start can run again on the same port; pid_ = -1 then
    // makes a second Stop do nothing.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

void SshServer::ChangeHostKey() {
  Stop();
  Start();
}

std::string SshServer::Log() const {
  std::ifstream in(dir_ + "/sshd.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ConnectionCounter::ConnectionCounter() {
  fd_ = ListenOnLoopback(port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long the destructor waits for the loop to notice stop_.
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        ++count_;
        close(c);
      }
    }
  });
}

ConnectionCounter::~ConnectionCounter() {
  stop_ = true;
  // Joined before closing, so the thread never polls a descriptor number that has been closed or
  // reused.
  thread_.join();
  close(fd_);
}

ThrottledRelay::ThrottledRelay(Options opts) : opts_(opts) {
  fd_ = ListenOnLoopback(port_);
  // Made before the accept thread starts, which polls it from its first pass.
  wake_ = eventfd(0, EFD_CLOEXEC);
  accept_ = std::jthread([this] {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++count_;
      // The client is connected but never hears anything; the socket stays open until the
      // destructor closes it.
      if (opts_.Silent) {
        std::lock_guard lock(mu_);
        held_.push_back(c);
        continue;
      }
      // Only this thread touches pumps_ until the destructor has joined it, so no lock is needed.
      pumps_.emplace_back([this, c] { Pump(c); });
    }
  });
}

ThrottledRelay::~ThrottledRelay() {
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  accept_.join();
  pumps_.clear();  // joins each
  for (const int c : held_) close(c);
  close(fd_);
  close(wake_);
}

// Runs on one thread per connection. Client bytes are passed on at once; server bytes go through
// `pending` and leave at the limited rate.
void ThrottledRelay::Pump(int client) {
  const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(opts_.UpstreamPort));
  if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(up);
    close(client);
    return;
  }
  using Clock = std::chrono::steady_clock;
  std::string pending;  // answered by the server, not yet passed on
  bool client_open = true, server_open = true;
  Clock::time_point next = Clock::now();
  char buf[64 * 1024];
  while (client_open || server_open || !pending.empty()) {
    int wait = -1;
    // With data waiting, sleep until the next send is due, rounded up so that poll does not return
    // just short of it and spin. With none, wait for a socket. Once the server has closed and all
    // is delivered, the relay ends even if the client is still open.
    if (!pending.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      wait = static_cast<int>(std::max<int64_t>(0, left));
    } else if (!server_open) {
      break;
    }
    // Reading from the server pauses once 1 MiB is pending, so its own sends back up as on a slow
    // link. One more read can take the buffer past that by less than 64 KiB.
    pollfd p[3] = {
        {wake_, POLLIN, 0},
        {client, static_cast<short>(client_open ? POLLIN : 0), 0},
        {up, static_cast<short>(server_open && pending.size() < (1u << 20) ? POLLIN : 0), 0}};
    if (poll(p, 3, wait) < 0) continue;
    if (p[0].revents != 0) break;
    if (p[1].revents != 0) {
      const ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) {
        client_open = false;
        // Passes on only the client's end of input; the server can still finish its answer.
        shutdown(up, SHUT_WR);
      } else if (!SendAll(up, std::string_view(buf, static_cast<size_t>(n)))) {
        break;
      }
    }
    if (p[2].revents != 0) {
      const ssize_t n = read(up, buf, sizeof buf);
      if (n <= 0) {
        server_open = false;
      } else {
        pending.append(buf, static_cast<size_t>(n));
      }
    }
    if (!pending.empty() && Clock::now() >= next) {
      // With a Chunk of 1000 and an Interval of 100 ms, 250 pending bytes go out whole and the
      // next send waits 25 ms, while a full 1000 makes it wait 100 ms. The first send is not
      // delayed, as `next` starts at the current time.
      const size_t step = std::min(pending.size(), opts_.Chunk);
      if (!SendAll(client, std::string_view(pending).substr(0, step))) break;
      pending.erase(0, step);
      // The link's rate: a short message (a handshake's) is on its way after a share of the
      // interval, a whole chunk after all of it.
      next = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                opts_.Interval * static_cast<double>(step) /
                                static_cast<double>(std::max<size_t>(opts_.Chunk, 1)));
    }
  }
  close(up);
  close(client);
}

}  // namespace zvk::fakes
