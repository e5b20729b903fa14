#include "core/components/ingress/cloner/gitcloner/transport.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <git2.h>
#include <git2/sys/transport.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/text.h"
#include "core/components/ingress/cloner/gitcloner/gitbinutil/gitbinutil.h"
#include "lib/base/gofmt.h"
#include "lib/gitlib/gitlib.h"
#include "lib/pgwatch/pgwatch.h"
#include "lib/retryhttp/client.h"
#include "lib/retryhttp/http.h"

extern char** environ;

namespace zvk::gitcloner {
namespace {

thread_local Session* current = nullptr;

// Hands a failure to the library as its error and keeps it whole for the cloner.
int Failed(Session* s, const Error& err) {
  git_error_set_str(GIT_ERROR_NET, err.Message().c_str());
  if (s) s->transport_error = err;
  return -1;
}

Result<Session*> CurrentSession() {
  if (!current) return Fail("git transport used outside of a clone");
  if (auto err = current->ctx.Err()) return Fail(*err);
  return current;
}

using gitbin::text::Lower;

Error noProgress(const Session& s) {
  return Error(fmt::format("the repository made no progress for {} while receiving the answer",
                           progresswatch::Seconds(s.progress->rule().Deadline)));
}

// ---- smart HTTP ----------------------------------------------------------------------------

constexpr std::string_view kListSuffix = "/info/refs?service=git-upload-pack";
constexpr int kMaxRedirects = 5;

struct HttpSubtransport {
  git_smart_subtransport parent{};  // first member: the library passes this pointer back
  // The repository's address after a redirect of the reference listing; later requests go there.
  std::optional<std::string> base;
  std::shared_ptr<retryhttp::Transport> transport;
  std::unique_ptr<retryhttp::HTTPClient> client;
};

struct HttpStream {
  git_smart_subtransport_stream parent{};
  HttpSubtransport* sub = nullptr;
  bool post = false;
  std::string url;   // the request URL
  std::string body;  // what the library wrote, sent with the first read
  retryhttp::ResponsePtr resp;
  url::URL answered_by;  // the URL whose answer resp is, after redirects
  // The wait for the answer under the clone's deadline; its context is the requests'.
  std::unique_ptr<cloner::PeerWait> wait;
};

Result<retryhttp::ResponsePtr> SendOnce(HttpSubtransport& sub, Session& s, const HttpStream& st,
                                        const std::string& target) {
  auto req =
      retryhttp::NewHttpRequest(st.wait ? st.wait->ctx() : s.ctx, st.post ? "POST" : "GET", target);
  if (!req) return Fail(req.error());
  auto& r = **req;
  r.Header.Set("User-Agent", "git/2.0 (zvk-agent)");
  r.Header.Set("Pragma", "no-cache");
  if (st.post) {
    r.Header.Set("Content-Type", "application/x-git-upload-pack-request");
    r.Header.Set("Accept", "application/x-git-upload-pack-result");
    r.Body = std::make_shared<retryhttp::BytesReader>(st.body);
    r.ContentLength = static_cast<int64_t>(st.body.size());
  } else {
    r.Header.Set("Accept", "*/*");
  }
  if (s.http_auth) s.http_auth->SetAuth(r);
  return sub.client->Do(*req);
}

// The request of a stream, following redirects of the reference listing to http or https
// addresses (never from https down to http); the credentials follow only to their own host.
Result<retryhttp::ResponsePtr> Send(HttpSubtransport& sub, Session& s, HttpStream& st) {
  std::string target = st.url;
  for (int redirects = 0;; ++redirects) {
    auto resp = SendOnce(sub, s, st, target);
    if (!resp) return resp;
    const int code = (*resp)->StatusCode;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (!redirect) {
      if (auto u = url::Parse(target)) st.answered_by = *u;
      return resp;
    }
    if (redirects >= kMaxRedirects) {
      return Fail(fmt::format("unexpected http status code: {}", code));
    }
    auto from = url::Parse(target);
    auto loc = url::Parse((*resp)->Header.Get("Location"));
    if (!from || !loc) return Fail("invalid redirect location");
    const url::URL next = from->ResolveReference(*loc);
    // Only the reference listing may move the repository; its pack request alone may not.
    if (st.post) return Fail(cloner::PackRedirected(next));
    const std::string scheme = Lower(next.Scheme);
    if ((scheme != "http" && scheme != "https") ||
        (Lower(from->Scheme) == "https" && scheme == "http")) {
      return Fail(fmt::format("refusing redirect to {}", Quote(url::StripForLog(next))));
    }
    target = next.String();
    if (!target.ends_with(kListSuffix)) return Fail("invalid redirect location");
    sub.base = target.substr(0, target.size() - kListSuffix.size());
  }
}

Result<void> CheckResponse(const Session& s, const HttpStream& st,
                           const retryhttp::HttpResponse& resp) {
  // A refusal by a host the repository redirected to, which got no credentials, says so.
  auto refused = [&](std::string_view text) -> Error {
    if (s.http_auth && s.http_auth->WithheldFrom(st.answered_by)) {
      // No redirect led there: the repository asked for lives on another host (a submodule's).
      auto asked = url::Parse(st.url);
      const bool redirected =
          st.sub->base.has_value() || !asked || !cloner::SameOrigin(*asked, st.answered_by);
      return Error(fmt::format(
          "{}: {}", text,
          redirected ? cloner::RedirectedElsewhere(st.answered_by, s.http_auth->Origin())
                     : cloner::SubmoduleElsewhere(st.answered_by, s.http_auth->Origin())));
    }
    return Error(std::string(text));
  };
  switch (resp.StatusCode) {
    case 200:
      break;
    case 401:
      return Fail(refused("authentication required"));
    case 403:
      return Fail(refused("authorization failed"));
    case 404:
      return Fail("repository not found");
    default:
      return Fail(fmt::format("unexpected http status code: {}", resp.StatusCode));
  }
  const std::string want = st.post ? "application/x-git-upload-pack-result"
                                   : "application/x-git-upload-pack-advertisement";
  if (resp.Header.Get("Content-Type") != want) {
    return Fail(fmt::format("invalid content-type: {}", Quote(resp.Header.Get("Content-Type"))));
  }
  return {};
}

int HttpRead(git_smart_subtransport_stream* stream, char* buffer, size_t size, size_t* n) {
  auto* st = reinterpret_cast<HttpStream*>(stream);
  *n = 0;
  auto s = CurrentSession();
  if (!s) return Failed(current, s.error());
  if (!st->resp) {
    if ((*s)->deadline) st->wait = std::make_unique<cloner::PeerWait>((*s)->ctx, *(*s)->deadline);
    auto resp = Send(*st->sub, **s, *st);
    if (!resp) {
      if (st->wait && st->wait->Expired()) {
        return Failed(*s, Errorf("{}: {}", (*s)->deadline->Err(), resp.error()));
      }
      return Failed(*s, resp.error());
    }
    // The answer came: the transfer that follows is bounded by the transport's stall bound.
    if (st->wait) st->wait->Answered();
    st->resp = std::move(*resp);
    st->body.clear();
    if (auto ok = CheckResponse(**s, *st, *st->resp); !ok) return Failed(*s, ok.error());
  }
  auto got = st->resp->Body->Read(std::span<char>(buffer, size));
  if (!got) {
    if (auto err = (*s)->ctx.Err()) return Failed(*s, *err);
    return Failed(*s, got.error());
  }
  if (auto ok = Received(**s, *got); !ok) return Failed(*s, ok.error());
  *n = *got;
  return 0;
}

int HttpWrite(git_smart_subtransport_stream* stream, const char* buffer, size_t len) {
  auto* st = reinterpret_cast<HttpStream*>(stream);
  if (!st->post || st->resp) {
    return Failed(current, Error("unexpected write to a git http stream"));
  }
  st->body.append(buffer, len);
  return 0;
}

void HttpStreamFree(git_smart_subtransport_stream* stream) {
  delete reinterpret_cast<HttpStream*>(stream);
}

int HttpAction(git_smart_subtransport_stream** out, git_smart_subtransport* subtransport,
               const char* address, git_smart_service_t action) {
  auto* sub = reinterpret_cast<HttpSubtransport*>(subtransport);
  auto s = CurrentSession();
  if (!s) return Failed(current, s.error());
  if (action != GIT_SERVICE_UPLOADPACK_LS && action != GIT_SERVICE_UPLOADPACK) {
    return Failed(*s, Error("pushing is not supported"));
  }
  if (!sub->client) {
    // The process's bounds on connect, TLS handshake, the wait for the response head and a body
    // that stalls: a server that never answers, or stops in the middle of a pack, fails the
    // clone. A healthy server answers at once and sends keep-alive packets while it builds the
    // pack, so the bound on a stall never cuts a slow but live transfer.
    sub->transport = retryhttp::DefaultPooledTransport();
    sub->transport->ResponseHeaderTimeout = (*s)->network_bound;
    sub->transport->ResponseStallTimeout = (*s)->network_bound;
    // The cloner picked the proxy (or none) for this repository; the environment is not read
    // again here.
    sub->transport->Proxy = nullptr;
    if (const auto& proxy = (*s)->proxy) sub->transport->Proxy = retryhttp::FixedProxy(*proxy);
    // Without roots of its own the transport trusts the operator's roots named by SSL_CERT_FILE
    // or SSL_CERT_DIR, the same roots the git executable of the agent is given.
    sub->client = std::make_unique<retryhttp::HTTPClient>(sub->transport);
    sub->client->FollowRedirects = false;
  }
  std::string base = sub->base.value_or(address);
  while (base.ends_with('/')) base.pop_back();
  auto st = std::make_unique<HttpStream>();
  st->parent.subtransport = subtransport;
  st->parent.read = HttpRead;
  st->parent.write = HttpWrite;
  st->parent.free = HttpStreamFree;
  st->sub = sub;
  st->post = action == GIT_SERVICE_UPLOADPACK;
  st->url = base + (st->post ? std::string("/git-upload-pack") : std::string(kListSuffix));
  *out = &st.release()->parent;
  return 0;
}

int HttpClose(git_smart_subtransport*) { return 0; }

void HttpFree(git_smart_subtransport* subtransport) {
  delete reinterpret_cast<HttpSubtransport*>(subtransport);
}

int NewHttpSubtransport(git_smart_subtransport** out, git_transport*, void*) {
  auto* sub = new HttpSubtransport;
  sub->parent.action = HttpAction;
  sub->parent.close = HttpClose;
  sub->parent.free = HttpFree;
  *out = &sub->parent;
  return 0;
}

// ---- ssh --------------------------------------------------------------------------------------

struct SshStream {
  git_smart_subtransport_stream parent{};
  pid_t pid = -1;
  int to_child = -1;    // the child's standard input
  int from_child = -1;  // its standard output
  int errors = -1;      // its standard error
  int wake = -1;        // eventfd written when the context ends
  std::string host;
  std::string stderr_text;
  ContextCallback stop;
  SshStream** owner = nullptr;  // the subtransport's pointer to this stream
  // Until ssh's first bytes, the clone's deadline (renewed by progress) ends the connection too.
  bool answered = false;  // ssh's first bytes came: the progress rule bounds the waits after
  // What arrives is what ssh's process group reads (its socket's bytes, the handshake's
  // included), not only what it hands on: a handshake slowed by a busy machine or a slow link
  // is progress too. The counters are read at most once a sample period, not on every read.
  // `payload` is what ssh handed on, the floor of the figure where its counters cannot be read;
  // `counted` is what the session was told of.
  progresswatch::GroupReceipts receipts;
  uint64_t read_by_ssh = 0;  // at the last sample
  std::chrono::steady_clock::time_point next_sample{};
  uint64_t payload = 0;
  uint64_t counted = 0;

  // Why the stream must end now, if it must: the clone's end or the deadline's passing.
  std::optional<Error> Ended(const Session& s) const {
    if (auto err = s.ctx.Err()) return err;
    if (!answered && s.deadline && s.deadline->Passed()) return s.deadline->Err();
    return std::nullopt;
  }

  // Tells the session what arrived since the last call; the failure of a broken rule once ssh
  // answered (before, the deadline ends the connection).
  Result<void> Count(Session& s) {
    if (!s.progress) return {};
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_sample) {
      read_by_ssh = receipts.Sample();
      next_sample = now + progresswatch::SamplePeriod(s.progress->rule());
    }
    const uint64_t seen = std::max(payload, read_by_ssh);
    const size_t more = seen > counted ? static_cast<size_t>(seen - counted) : 0;
    counted = std::max(counted, seen);
    if (!answered) {
      Progressed(s, more);
      return {};
    }
    return Received(s, more);
  }

  ~SshStream() {
    if (owner && *owner == this) *owner = nullptr;
    stop.Stop();
    for (int fd : {to_child, from_child, errors, wake}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      pgwatch::Remove(pid);  // before the reap frees the group id
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  void DrainErrors() {
    char buf[4096];
    while (errors >= 0) {
      const ssize_t n = ::read(errors, buf, sizeof buf);
      if (n > 0) {
        if (stderr_text.size() < 64 * 1024) stderr_text.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EINTR)) {
        if (n == 0) {
          ::close(errors);
          errors = -1;
        }
        return;
      }
    }
  }

  // Why the child ended: its standard error, naming the host for a host key it would not accept.
  Error ChildError() {
    int status = 0;
    if (pid > 0) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
    }
    std::string text = stderr_text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.find("Host key verification failed") != std::string::npos ||
        text.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos) {
      return Error(fmt::format("ssh: host key verification failed for {}: {}", host, text));
    }
    if (text.find("Permission denied") != std::string::npos) {
      return Error(fmt::format("ssh: unable to authenticate: {}", text));
    }
    if (text.empty()) text = fmt::format("exit status {}", WEXITSTATUS(status));
    return Error(fmt::format("ssh: {}", text));
  }

  // Waits until `fd` is ready for `events`; false when the context ended first.
  Result<void> Wait(Session& s, int fd, short events) {
    while (true) {
      if (auto err = Ended(s)) return Fail(*err);
      pollfd fds[3] = {{fd, events, 0}, {wake, POLLIN, 0}, {errors, POLLIN, 0}};
      // A connection that goes silent ends once the clone has made no progress for its deadline
      // (before ssh answered, once the deadline passed). ssh's counters are read several times a
      // window meanwhile.
      int timeout = -1;
      std::optional<std::chrono::nanoseconds> left;
      if (answered) {
        left = UntilStall(s);
      } else if (s.deadline) {
        left = s.deadline->Remaining();
      }
      if (left) {
        if (answered && *left <= std::chrono::nanoseconds::zero()) return Fail(noProgress(s));
        if (s.progress) left = std::min(*left, progresswatch::SamplePeriod(s.progress->rule()));
        timeout = static_cast<int>(
            std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*left).count(), 60000));
      }
      const int n = ::poll(fds, errors >= 0 ? 3 : 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fmt::format("poll: {}", std::strerror(errno)));
      }
      if (auto ok = Count(s); !ok) return ok;
      if (fds[1].revents) {
        if (auto err = Ended(s)) return Fail(*err);
      }
      if (errors >= 0 && fds[2].revents) DrainErrors();
      if (fds[0].revents) return {};
    }
  }
};

int SshRead(git_smart_subtransport_stream* stream, char* buffer, size_t size, size_t* n) {
  auto* st = reinterpret_cast<SshStream*>(stream);
  *n = 0;
  auto s = CurrentSession();
  if (!s) return Failed(current, s.error());
  while (true) {
    if (auto ok = st->Wait(**s, st->from_child, POLLIN); !ok) return Failed(*s, ok.error());
    const ssize_t got = ::read(st->from_child, buffer, size);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return Failed(*s, Error(fmt::format("read: {}", std::strerror(errno))));
    if (got == 0) {
      // The child closed its output: whatever it said on standard error explains why.
      while (st->errors >= 0) {
        if (auto ok = st->Wait(**s, st->errors, POLLIN); !ok) return Failed(*s, ok.error());
        st->DrainErrors();
      }
      if (auto err = st->Ended(**s)) return Failed(*s, *err);
      return Failed(*s, st->ChildError());
    }
    // ssh answered: the deadline no longer ends the connection.
    st->answered = true;
    st->payload += static_cast<uint64_t>(got);
    if (auto ok = st->Count(**s); !ok) return Failed(*s, ok.error());
    *n = static_cast<size_t>(got);
    return 0;
  }
}

// Writes to the pipe into ssh, whose reading end goes away when ssh exits: the write then fails
// with EPIPE instead of raising SIGPIPE, which would end the whole process wherever SIGPIPE keeps
// its default action. The signal the write raised on this thread is consumed before the mask is
// restored.
ssize_t WriteToChild(int fd, const char* buffer, size_t len) {
  sigset_t pipe_set;
  sigset_t old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t put = ::write(fd, buffer, len);
  const int saved = errno;
  if (put < 0 && saved == EPIPE && !sigismember(&old, SIGPIPE)) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return put;
}

int SshWrite(git_smart_subtransport_stream* stream, const char* buffer, size_t len) {
  auto* st = reinterpret_cast<SshStream*>(stream);
  auto s = CurrentSession();
  if (!s) return Failed(current, s.error());
  while (len > 0) {
    if (auto ok = st->Wait(**s, st->to_child, POLLOUT); !ok) return Failed(*s, ok.error());
    const ssize_t put = WriteToChild(st->to_child, buffer, len);
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put < 0) return Failed(*s, st->ChildError());
    buffer += put;
    len -= static_cast<size_t>(put);
  }
  return 0;
}

void SshStreamFree(git_smart_subtransport_stream* stream) {
  delete reinterpret_cast<SshStream*>(stream);
}

struct SshAddress {
  std::string user, host, port, path;
};

Result<SshAddress> ParseSshAddress(std::string_view address) {
  SshAddress a;
  if (Lower(address.substr(0, 6)) == "ssh://") {
    auto u = url::Parse(address);
    if (!u) return Fail(Errorf("invalid ssh address: {}", u.error()));
    if (u->User) a.user = u->User->Username;
    a.host = u->Hostname();
    a.port = u->Port();
    a.path = u->Path;
    // "ssh://host/~user/repo" names a path relative to that user's home, as git reads it.
    if (a.path.starts_with("/~")) a.path.erase(0, 1);
  } else {
    const size_t colon = address.find(':');
    if (colon == std::string_view::npos) return Fail("invalid ssh address");
    std::string_view host = address.substr(0, colon);
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) {
      a.user = std::string(host.substr(0, at));
      host.remove_prefix(at + 1);
    }
    a.host = std::string(host);
    a.path = std::string(address.substr(colon + 1));
  }
  if (a.host.empty() || a.host.starts_with('-')) {
    return Fail(fmt::format("ssh: refusing host name {}", Quote(a.host)));
  }
  if (a.user.starts_with('-')) return Fail(fmt::format("ssh: refusing user {}", Quote(a.user)));
  if (a.path.empty()) return Fail("ssh: the address names no repository path");
  if (a.user.empty()) a.user = "git";
  return a;
}

Result<std::unique_ptr<SshStream>> StartSsh(Session& s, const char* address) {
  if (s.ssh_key_file.empty()) {
    return Fail("attempted to connect to SSH endpoint but no ssh keys were provided");
  }
  auto a = ParseSshAddress(address);
  if (!a) return Fail(a.error());
  // Batch mode: ssh never asks anyone for a password or pass phrase.
  std::vector<std::string> args = {"ssh", "-o", "BatchMode=yes"};
  for (auto& o : gitbinutil::SSHOptions(s.ssh_key_file, s.network_bound))
    args.push_back(std::move(o));
  args.insert(args.end(), {"-l", a->user});
  if (!a->port.empty()) args.insert(args.end(), {"-p", a->port});
  args.insert(args.end(), {"--", a->host, "git-upload-pack " + QuoteRemotePath(a->path)});

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto st = std::make_unique<SshStream>();
  st->host = a->host;
  auto close_all = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    return Fail(fmt::format("pipe: {}", std::strerror(e)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // Nothing of the agent's environment but the search path and home directory.
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* v = std::getenv(name); v && *v) env.push_back(fmt::format("{}={}", name, v));
  }
  std::vector<char*> argv, envp;
  for (auto& x : args) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : env) envp.push_back(x.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "ssh", &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return Fail(fmt::format("failed starting ssh: {}", std::strerror(rc)));
  }
  // The group dies with the core, however the core ends.
  pgwatch::Add(pid);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  st->pid = pid;
  st->receipts.SetGroup(pid);
  st->to_child = in[1];
  st->from_child = out[0];
  st->errors = err[0];
  for (int fd : {st->to_child, st->from_child, st->errors}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  st->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wake < 0) return Fail(fmt::format("eventfd: {}", std::strerror(errno)));
  // The context's end kills ssh's whole process group and wakes the waiting read or write; the
  // waits end at the deadline themselves, and the stream's end kills the group.
  st->stop = AfterFunc(s.ctx, [pid, wake = st->wake] {
    ::kill(-pid, SIGKILL);
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  return st;
}

struct SshSubtransport {
  git_smart_subtransport parent{};
  SshStream* stream = nullptr;  // owned by the library once handed out
};

int SshAction(git_smart_subtransport_stream** out, git_smart_subtransport* subtransport,
              const char* address, git_smart_service_t action) {
  auto* sub = reinterpret_cast<SshSubtransport*>(subtransport);
  auto s = CurrentSession();
  if (!s) return Failed(current, s.error());
  if (action != GIT_SERVICE_UPLOADPACK_LS && action != GIT_SERVICE_UPLOADPACK) {
    return Failed(*s, Error("pushing is not supported"));
  }
  // One ssh connection carries the listing and the negotiation that follows it.
  if (action == GIT_SERVICE_UPLOADPACK && sub->stream) {
    *out = &sub->stream->parent;
    return 0;
  }
  auto st = StartSsh(**s, address);
  if (!st) return Failed(*s, st.error());
  (*st)->parent.subtransport = subtransport;
  (*st)->parent.read = SshRead;
  (*st)->parent.write = SshWrite;
  (*st)->parent.free = SshStreamFree;
  sub->stream = st->release();
  sub->stream->owner = &sub->stream;
  *out = &sub->stream->parent;
  return 0;
}

int SshClose(git_smart_subtransport* subtransport) {
  reinterpret_cast<SshSubtransport*>(subtransport)->stream = nullptr;
  return 0;
}

void SshFree(git_smart_subtransport* subtransport) {
  delete reinterpret_cast<SshSubtransport*>(subtransport);
}

int NewSshSubtransport(git_smart_subtransport** out, git_transport*, void*) {
  auto* sub = new SshSubtransport;
  sub->parent.action = SshAction;
  sub->parent.close = SshClose;
  sub->parent.free = SshFree;
  *out = &sub->parent;
  return 0;
}

git_smart_subtransport_definition http_definition{NewHttpSubtransport, 1, nullptr};
git_smart_subtransport_definition ssh_definition{NewSshSubtransport, 0, nullptr};

}  // namespace

void BasicAuth::SetAuth(retryhttp::HttpRequest& req) const {
  if (!HasCredentials || WithheldFrom(req.URL)) return;
  req.SetBasicAuth(Username, Password);
}

bool BasicAuth::WithheldFrom(const url::URL& u) const {
  return HasCredentials && (u.Host != Hostname || Lower(u.Scheme) != Scheme);
}

url::URL BasicAuth::Origin() const {
  url::URL u;
  u.Scheme = Scheme;
  u.Host = Hostname;
  return u;
}

std::string BasicAuth::String() const {
  return fmt::format("{} ({}) - {}:{}", Name(), Hostname, Username.empty() ? "<empty>" : "*******",
                     Password.empty() ? "<empty>" : "*******");
}

SessionScope::SessionScope(Session& s) : previous_(current) { current = &s; }
SessionScope::~SessionScope() { current = previous_; }

void StartDeadline(Session& s, const progresswatch::Rule& rule) {
  s.deadline.emplace(rule.Deadline);
  s.progress.emplace(rule);
  s.received = 0;
}

void Progressed(Session& s, size_t n) {
  if (!s.progress) return;
  s.received += n;
  if (s.progress->Observe(s.received, progresswatch::Tracker::Clock::now()) && s.deadline) {
    s.deadline->Renew();
  }
}

Result<void> Received(Session& s, size_t n) {
  if (!s.progress) return {};
  Progressed(s, n);
  if (s.progress->Stalled(progresswatch::Tracker::Clock::now())) return Fail(noProgress(s));
  return {};
}

std::optional<std::chrono::nanoseconds> UntilStall(const Session& s) {
  if (!s.progress) return std::nullopt;
  return s.progress->rule().Deadline - s.progress->Idle(progresswatch::Tracker::Clock::now());
}

void RegisterTransports() {
  static const bool once = [] {
    gitlib::Init();
    // No configuration of the agent's user or machine (address rewriting, helpers) applies.
    for (const int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                            GIT_CONFIG_LEVEL_PROGRAMDATA}) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
    }
    // The library reads pack files through mapped windows of 1 GiB, and keeps up to 8 GiB of
    // them mapped: what it read of a pack stays resident beside the objects it inflated, which
    // doubles the memory of a clone with a large file. Small windows under a small limit keep
    // the mapped part to a few tens of megabytes.
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, static_cast<size_t>(32) << 20);
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, static_cast<size_t>(64) << 20);
    for (const char* scheme : {"http", "https"}) {
      git_transport_register(scheme, git_transport_smart, &http_definition);
    }
    git_transport_register("ssh", git_transport_smart, &ssh_definition);
    return true;
  }();
  (void)once;
}

bool AllowedRemote(std::string_view address, bool allow_scp) {
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view before = address.substr(0, colon);
  if (address.substr(colon).starts_with("://")) {
    const std::string scheme = Lower(before);
    return scheme == "http" || scheme == "https" || scheme == "ssh";
  }
  // The scp form: a host (with an optional user) before the first colon, with no slash or blank
  // in it; "<helper>::<address>" names a remote helper, never a host.
  return allow_scp && before.find_first_of("/ \t") == std::string_view::npos &&
         !before.starts_with('-') && !address.substr(colon).starts_with("::");
}

std::string QuoteRemotePath(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'' || c == '!') {
      out += "'\\";
      out += c;
      out += '\'';
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace zvk::gitcloner
