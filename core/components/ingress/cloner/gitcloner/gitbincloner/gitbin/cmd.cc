#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/cmd.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/env.h"
#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/text.h"
#include "core/components/ingress/cloner/gitcloner/gitbinutil/gitbinutil.h"
#include "internal/commands/commands.h"
#include "lib/base/chan.h"
#include "lib/progresswatch/progresswatch.h"
#include "lib/url/url.h"

namespace zvk::gitbin {
namespace {

using text::Lower;
using text::TrimSpace;

constexpr size_t kMaxListingLine = 64 * 1024;

class StringWriter final : public retryhttp::Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Result<size_t> Write(std::string_view bytes) override {
    out_.append(bytes);
    return bytes.size();
  }

 private:
  std::string& out_;
};

// How long a git that made no progress gets between SIGTERM and SIGKILL of its group.
constexpr std::chrono::milliseconds kStopGrace{2000};

// Runs the prepared command to its end, or kills its process group when `ctx` ends first. With a
// `watch`, a command that makes no progress by its rule is stopped too: SIGTERM to its group,
// SIGKILL after a grace. The output writers are only handed back once the process and its output
// copying have finished, so nothing writes them after this returns.
Result<void> runCommand(const Context& ctx, std::string_view name, commands::Command& cmd,
                        const telemetry::Telemetry& tel,
                        const std::function<std::unique_ptr<progresswatch::Watch>(
                            std::function<void(const progresswatch::Stall&)>)>& watch,
                        bool& stalled_out) {
  const auto timer = tel.StartTimer(fmt::format("exec.{}", name));
  struct RecordTimer {
    const metrics::Timer& t;
    ~RecordTimer() { t.Record(); }
  } record{timer};
  if (auto err = ctx.Err()) return Fail(*err);

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<progresswatch::Stall> stall;
  Result<int> code = 0;
  const Chan<int> signals(2);
  commands::Options opts{.Telemetry = tel, .SignalCh = signals};
  std::jthread waiter([&] {
    auto rc = commands::Run(cmd, opts);
    std::lock_guard lock(mu);
    code = std::move(rc);
    done = true;
    cv.notify_all();
  });
  auto wake = AfterFunc(ctx, [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_ptr<progresswatch::Watch> watcher;
  if (watch) {
    watcher = watch([&](const progresswatch::Stall& s) {
      std::lock_guard lock(mu);
      stall = s;
      cv.notify_all();
    });
  }
  bool cancelled = false;
  bool stalled = false;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done || ctx.Done() || stall.has_value(); });
    cancelled = !done && ctx.Done();
    stalled = !done && !cancelled;
  }
  wake.Stop();
  watcher.reset();
  stalled_out = stalled;
  if (stalled) {
    tel.LogError(fmt::format("stopping git operation that made no progress: {}", name), "phase",
                 stall->Phase);
    (void)signals.TrySend(SIGTERM);
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kStopGrace, [&] { return done; })) {
      lock.unlock();
      (void)signals.TrySend(SIGKILL);
    } else {
      lock.unlock();
    }
    waiter.join();
    std::string text =
        "the repository made no progress for " + progresswatch::Seconds(stall->Deadline);
    if (!stall->Phase.empty()) text += " " + stall->Phase;
    return Fail(Error(std::move(text), {ErrNoProgress}));
  }
  if (cancelled) {
    tel.LogError(fmt::format("killing git operation due to timeout: {}", name));
    (void)signals.TrySend(SIGKILL);
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
      tel.LogError("git operation still not exited 100ms after being SIGKILL'd");
    }
    lock.unlock();
    waiter.join();
    return Fail(Errorf("git operation '{}' cancelled {}", name, *ctx.Err()));
  }
  waiter.join();
  // The command line holds the repository's URL: its text is shown redacted.
  if (!code) return Fail(Error(Redact(code.error().Message())));
  if (*code == -1) return Fail("signal: killed");
  if (*code != 0) return Fail(fmt::format("exit status {}", *code));
  return {};
}

std::vector<std::string> Texts(const std::vector<secureArg>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(a.String());
  return out;
}

}  // namespace

Error NewCmdError(std::string stderr_text, const Error& cause) {
  return Error::Typed(CmdError{std::move(stderr_text)}, cause.Message(), {cause});
}

std::string ExtractStderr(const Error& err) {
  const CmdError* own = err.As<CmdError>();
  if (!own) return "";
  // As searches the causes too: the payload must belong to the error itself.
  for (const Error& c : err.Causes()) {
    if (c.As<CmdError>() == own) return "";
  }
  return own->stderr_text;
}

std::string Redact(std::string_view text) {
  static const RE2 kUserInfo("(https?://)([^/]+)(@[^/])");
  // A query (often a signature or token) or fragment of a URL, up to the end of its word; git
  // names a repository URL followed by its own path ("...?X-Sig=s/info/refs").
  static const RE2 kQuery("(?i)((?:https?|ssh)://[^\\s'\"?#]*)[?#][^\\s'\"]*");
  static const RE2 kBasic("(?i)(Authorization: Basic )([a-zA-Z0-9+/=]+)");
  std::string out(text);
  RE2::GlobalReplace(&out, kUserInfo, "\\1<REDACTED>\\3");
  RE2::GlobalReplace(&out, kQuery, "\\1");
  RE2::GlobalReplace(&out, kBasic, "\\1<REDACTED>");
  return out;
}

std::vector<Reference> ParseRemoteReferences(std::string_view out) {
  std::vector<Reference> refs;
  while (!out.empty()) {
    size_t end = out.find('\n');
    const bool last = end == std::string_view::npos;
    if (last) end = out.size();
    std::string_view line = out.substr(0, end);
    out.remove_prefix(last ? end : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxListingLine) break;
    if (line.empty()) continue;
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    auto hash = NewHash(TrimSpace(line.substr(0, tab)));
    if (!hash) continue;
    refs.push_back(NewHashReference(std::string(TrimSpace(line.substr(tab + 1))), *hash));
  }
  return refs;
}

Result<Cmd> NewCmd(std::string dir, std::vector<std::string> entries,
                   const telemetry::Telemetry& telemetry, std::chrono::milliseconds network_bound) {
  auto git = gitbinutil::GetProvidedGitPath();
  if (!git) return Fail(git.error());
  Cmd c;
  c.gitPath_ = std::move(*git);
  c.dir_ = std::move(dir);
  c.env_ = std::move(entries);
  c.networkBound_ = network_bound;
  c.telemetry_ = telemetry.NewChild("gitbin");
  return c;
}

namespace {

// The credentials of an http(s) URL as git's credential exchange can carry them.
Result<void> checkCredentials(const url::URL& u) {
  const url::Userinfo& user = *u.User;
  // A user name that looks like an option could be read as one by a program it is handed to.
  if (user.Username.starts_with('-')) {
    return Fail("the repository URL's user name starts with \"-\"");
  }
  // git's credential exchange is line based: a line break would let the value forge a field.
  for (const std::string* v : {&user.Username, &user.Password}) {
    if (v->find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
      return Fail("the repository URL's credentials hold a line break");
    }
  }
  if (u.Host.find_first_of("= \t") != std::string::npos) {
    return Fail("the repository URL's host is not valid");
  }
  return {};
}

bool hasHttpCredentials(const url::URL& u) {
  const std::string scheme = Lower(u.Scheme);
  return (scheme == "http" || scheme == "https") && u.User.has_value();
}

}  // namespace

Result<void> CheckCredentials(std::string_view repo_url) {
  // git decodes the parts of an ssh address before ssh gets them as its user and host: a line
  // break there, percent-encoded or not, is refused whatever part holds it.
  if (gitbinutil::IsSSHRemote(repo_url)) {
    const std::string lower = Lower(repo_url);
    if (lower.find_first_of("\r\n") != std::string::npos ||
        lower.find("%0a") != std::string::npos || lower.find("%0d") != std::string::npos) {
      return Fail("the repository URL holds a line break");
    }
  }
  auto u = url::Parse(repo_url);
  // An address that is no URL (the scp form) carries nothing to hand over.
  if (!u) return {};
  // ssh reads a user or host that starts with a dash as an option ("-oProxyCommand=...").
  if ((u->User && u->User->Username.starts_with('-')) || u->Hostname().starts_with('-')) {
    return Fail("the repository URL's user or host name starts with \"-\"");
  }
  if (!hasHttpCredentials(*u)) return {};
  return checkCredentials(*u);
}

Result<std::pair<Cmd, bool>> Cmd::WithCredentials(std::string_view repo_url) const {
  auto u = url::Parse(repo_url);
  if (!u) return Fail(u.error());
  if (!hasHttpCredentials(*u)) return std::pair{*this, false};
  if (auto ok = checkCredentials(*u); !ok) return Fail(ok.error());
  const std::string scheme = Lower(u->Scheme);
  const url::Userinfo& user = *u->User;
  // No Authorization header: git puts a configured header on every request of the process,
  // those to the host a redirect named included. The helper is asked per host instead, and only
  // the URL's host has one.
  Cmd c = *this;
  c.credentials_ =
      HostCredentials{fmt::format("{}://{}/", scheme, u->Host), user.Username, user.Password};
  return std::pair{std::move(c), true};
}

namespace {

// Answers git's "get" with the two variables; "store" and "erase" are ignored. printf and test
// are shell builtins, so the values reach no command line.
constexpr std::string_view kCredentialHelper =
    "!f() { test \"$1\" = get || return 0; printf 'username=%s\\npassword=%s\\n' "
    "\"$ZVK_GIT_USERNAME\" \"$ZVK_GIT_PASSWORD\"; }; f";

// The URLs git went on to after a redirect (`redirect`), and those it named when it gave up for
// want of credentials: from its standard error, and from curl's "Issue another request to this
// URL" lines of the trace in `trace`.
struct Target {
  std::string url;
  bool redirect;
};
std::vector<Target> redirectTargets(std::string_view stderr_text, std::string_view trace) {
  std::vector<Target> out;
  auto collect = [&](std::string_view text, std::string_view prefix, bool line_start,
                     bool redirect) {
    for (size_t at = text.find(prefix); at != std::string_view::npos;
         at = text.find(prefix, at + 1)) {
      if (line_start && at != 0 && text[at - 1] != '\n') continue;
      const size_t start = at + prefix.size();
      const size_t end = text.find_first_of("'\r\n", start);
      out.push_back(
          {std::string(text.substr(start, end == std::string_view::npos ? end : end - start)),
           redirect});
    }
  };
  collect(stderr_text, "warning: redirecting to ", true, true);
  for (const std::string_view prefix :
       {"fatal: Authentication failed for '", "fatal: could not read Username for '",
        "fatal: could not read Password for '"}) {
    collect(stderr_text, prefix, true, false);
  }
  // An origin that asked for credentials and then redirected elsewhere, where the request went
  // on without them, is named only here: git's own text names the origin.
  collect(trace, "Issue another request to this URL: '", false, true);
  return out;
}

// Where a pack request (a POST) was answered with a redirect, from curl's trace: git follows a
// redirect of the reference listing alone.
std::optional<url::URL> packRedirect(std::string_view trace) {
  bool post = false;
  bool redirected = false;
  std::optional<url::URL> from;
  while (!trace.empty()) {
    const size_t nl = trace.find('\n');
    const std::string_view line = trace.substr(0, nl);
    trace.remove_prefix(nl == std::string_view::npos ? trace.size() : nl + 1);
    auto after = [&](std::string_view marker) -> std::optional<std::string_view> {
      const size_t at = line.find(marker);
      if (at == std::string_view::npos) return std::nullopt;
      std::string_view rest = line.substr(at + marker.size());
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
      return rest;
    };
    if (auto req = after("=> Send header: ")) {
      // A request line ("POST /repo.git/git-upload-pack HTTP/1.1") starts a new exchange.
      const size_t sp = req->find(' ');
      if (sp != std::string_view::npos && sp + 1 < req->size() && (*req)[sp + 1] == '/') {
        post = req->starts_with("POST ");
        redirected = false;
      }
      if (auto host = after("=> Send header: Host: ")) {
        if (auto u = url::Parse("http://" + std::string(*host) + "/")) from = *u;
      }
    } else if (auto status = after("<= Recv header: HTTP/")) {
      const size_t sp = status->find(' ');
      const std::string_view code = sp == std::string_view::npos ? "" : status->substr(sp + 1, 3);
      redirected = post && code.size() == 3 && code[0] == '3';
    } else if (auto loc = after("<= Recv header: Location: ")) {
      if (!redirected) continue;
      auto target = url::Parse(*loc);
      if (!target) continue;
      if (target->Host.empty() && from) return from->ResolveReference(*target);
      return *target;
    }
  }
  return std::nullopt;
}

// Names, at the end of `stderr_text`, why git gave up where the text alone does not: a pack
// request redirected on its own, or a host other than `scope` ("<scheme>://<host>/", where the
// credentials go) that refused git: after a redirect, or (`submodules`) as a submodule's host.
void noteRedirect(std::string& stderr_text, std::string_view trace,
                  std::optional<std::string_view> scope, bool submodules) {
  auto note = [&](const std::string& text) {
    if (!stderr_text.empty() && stderr_text.back() != '\n') stderr_text += '\n';
    stderr_text += text + "\n";
  };
  if (auto to = packRedirect(trace)) {
    note(cloner::PackRedirected(*to));
    return;
  }
  if (!scope) return;
  auto from = url::Parse(*scope);
  if (!from) return;
  const std::vector<Target> targets = redirectTargets(stderr_text, trace);
  const bool any_redirect =
      std::any_of(targets.begin(), targets.end(), [](const Target& t) { return t.redirect; });
  for (const Target& t : targets) {
    auto target = url::Parse(t.url);
    if (!target || target->Host.empty() || cloner::SameOrigin(*target, *from)) continue;
    // During a submodule update, a host that asked for credentials without any redirect is
    // the host of a submodule.
    if (submodules && !any_redirect) {
      note(cloner::SubmoduleElsewhere(*target, *from));
    } else {
      note(cloner::RedirectedElsewhere(*target, *from));
    }
    return;
  }
}

// A private file (0600) in the agent's private directory for what one command traces (curl's
// headers, ssh's log), removed when this goes; empty path when none could be made. A file that a
// killed process left goes with the directory at the next start.
struct TraceFile {
  std::string path;
  explicit TraceFile(std::string_view prefix) : path(gitbinutil::NewPrivateFile(prefix)) {}
  ~TraceFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  // At most the last `limit` bytes.
  std::string Read(size_t limit) const {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return "";
    const auto size = static_cast<size_t>(in.tellg());
    const size_t skip = size > limit ? size - limit : 0;
    in.seekg(static_cast<std::streamoff>(skip));
    std::string out(size - skip, '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
  }
};

// git's standard error with its progress meters (--progress) taken out of the text kept: the
// lines a carriage return ends, and the lines a meter ends with (", done.").
class ProgressOutput final : public retryhttp::Writer {
 public:
  explicit ProgressOutput(std::string& kept) : kept_(kept) {}
  Result<size_t> Write(std::string_view bytes) override {
    for (const char c : bytes) {
      if (c != '\r' && c != '\n') {
        if (line_.size() < kMaxLine) line_ += c;
        continue;
      }
      take(c == '\n');
    }
    return bytes.size();
  }
  // Keeps what is left after the last line end; call once the command has ended.
  void Finish() {
    if (!line_.empty()) take(true);
  }

 private:
  static constexpr size_t kMaxLine = 64 * 1024;
  void take(bool line_end) {
    if (line_end && !line_.ends_with(", done.")) {
      kept_ += line_;
      kept_ += '\n';
    }
    line_.clear();
  }
  std::string& kept_;
  std::string line_;
};

// The phase of a command that reaches the remote, from what curl's trace and ssh's log say last:
// read from where the last call stopped.
class PhaseReader {
 public:
  // Without a trace of either, the phase is unknown ("").
  PhaseReader(const TraceFile* curl, const TraceFile* ssh, bool tls)
      : curl_(curl), ssh_(ssh), tls_(tls) {
    if ((curl_ && !curl_->path.empty()) || (ssh_ && !ssh_->path.empty())) {
      phase_ = "while connecting";
    }
  }
  std::string Sample() {
    // git puts a time and its source position before each of curl's lines.
    readNew(curl_, curl_offset_, [&](std::string_view line) {
      auto has = [&](std::string_view s) { return line.find(s) != std::string_view::npos; };
      if (has("== Info:") && has(" Trying ")) {
        phase_ = "while connecting";
      } else if (has("== Info: Connected to ")) {
        phase_ = tls_ ? "during the TLS handshake" : "while waiting for an answer";
      } else if (has("=> Send header")) {
        phase_ = "while waiting for an answer";
      } else if (has("<= Recv header")) {
        phase_ = "while receiving the answer";
      }
    });
    readNew(ssh_, ssh_offset_, [&](std::string_view line) {
      if (line.starts_with("debug1: Connecting to ")) {
        phase_ = "while connecting";
      } else if (line.starts_with("debug1: Connection established")) {
        phase_ = "during the ssh handshake";
      } else if (line.starts_with("debug1: Authentication succeeded") ||
                 line.starts_with("Authenticated to ")) {
        phase_ = "while receiving the answer";
      }
    });
    return phase_;
  }

 private:
  template <class F>
  void readNew(const TraceFile* file, uint64_t& offset, F&& on_line) {
    if (!file || file->path.empty()) return;
    std::ifstream in(file->path, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset));
    std::string chunk(64 * 1024, '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<size_t>(in.gcount()));
    // Only whole lines: the rest is read again next time.
    const size_t end = chunk.rfind('\n');
    if (end == std::string::npos) return;
    offset += end + 1;
    std::string_view rest(chunk.data(), end + 1);
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      on_line(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
  }
  const TraceFile* curl_;
  const TraceFile* ssh_;
  bool tls_;
  uint64_t curl_offset_ = 0;
  uint64_t ssh_offset_ = 0;
  std::string phase_;
};

// The lines of ssh's log (debug lines aside) that ssh would have written to standard error.
std::string sshMessages(const TraceFile& log) {
  std::string out;
  std::istringstream lines(log.Read(1 << 20));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with("debug")) continue;
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

std::vector<std::string> Cmd::credentialConfigs() const {
  if (!credentials_) return {};
  // After the fixed "credential.helper=", which empties the list of helpers collected before it.
  return {"-c", fmt::format("credential.{}.helper={}", credentials_->scope, kCredentialHelper)};
}

std::vector<std::string> Cmd::credentialEnvironment() const {
  if (!credentials_) return {};
  return {"ZVK_GIT_USERNAME=" + credentials_->username,
          "ZVK_GIT_PASSWORD=" + credentials_->password};
}

Cmd Cmd::WithDeadline(const cloner::Deadline& deadline, progresswatch::Rule rule) const {
  Cmd c = *this;
  c.deadline_ = deadline;
  c.rule_ = rule;
  return c;
}

Result<void> Cmd::run(const Context& ctx, std::string_view name,
                      const std::vector<std::string>& args, Output& out, bool remote) const {
  const bool bounded = remote && deadline_.has_value();
  if (bounded && deadline_->Passed()) return Fail(deadline_->Err());
  commands::Command cmd;
  cmd.Path = gitPath_;
  cmd.Args = gitSecurityConfigs();
  const std::vector<std::string> creds = credentialConfigs();
  cmd.Args.insert(cmd.Args.end(), creds.begin(), creds.end());
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  // The repository's URL may hold a signature or token in its query: logs see it without.
  cmd.Shown = Redact(cmd.String());
  cmd.Dir = dir_;
  // The credential entries are added after the filter: job entries cannot name them.
  cmd.Env = gitEnvironment(env_, dir_, ProcessEnv, networkBound_);
  for (auto& e : credentialEnvironment()) cmd.Env->push_back(std::move(e));
  // curl's trace (headers only, credentials redacted) and ssh's log show how far a command that
  // reaches the remote got (its phase), and a redirect elsewhere that git's own text does not
  // name. Both live in the agent's private directory while the command runs.
  std::optional<TraceFile> trace;
  std::optional<TraceFile> ssh_log;
  if (remote) {
    trace.emplace("git-trace-");
    if (!trace->path.empty()) {
      for (const char* e : {"GIT_TRACE_CURL_NO_DATA=1", "GIT_TRACE_REDACT=1"}) {
        cmd.Env->emplace_back(e);
      }
      cmd.Env->push_back("GIT_TRACE_CURL=" + trace->path);
    }
    // ssh's log only where ssh may run: a command for an ssh URL, or a submodule update (a
    // submodule may live behind ssh).
    const bool ssh = name == "cmd.clone.submodules" ||
                     std::any_of(args.begin(), args.end(), [](const std::string& a) {
                       return Lower(a).starts_with("ssh://");
                     });
    constexpr std::string_view kSsh = "GIT_SSH_COMMAND=ssh ";
    for (std::string& e : *cmd.Env) {
      if (!ssh) break;
      if (!e.starts_with(kSsh)) continue;
      ssh_log.emplace("ssh-log-");
      if (!ssh_log->path.empty()) {
        e.insert(kSsh.size(), "-v -E " + gitbinutil::ShellWord(ssh_log->path) + " ");
      }
      break;
    }
  }
  cmd.Stdout = std::make_shared<StringWriter>(out.Stdout);
  auto err = std::make_shared<ProgressOutput>(out.Stderr);
  cmd.Stderr = err;

  // A command that reaches the remote is stopped once it makes no progress for the download's
  // deadline (what is left of it until its first progress), whatever phase it is in. Its progress
  // is what its process group receives (git, its transport helper, ssh), whatever git prints: a
  // single large object streams in without a meter line.
  std::function<std::unique_ptr<progresswatch::Watch>(
      std::function<void(const progresswatch::Stall&)>)>
      watch;
  if (remote) {
    bool tls = false;
    for (const std::string& a : args) tls = tls || Lower(a).starts_with("https://");
    auto phases = std::make_shared<PhaseReader>(trace ? &*trace : nullptr,
                                                ssh_log ? &*ssh_log : nullptr, tls);
    auto receipts = std::make_shared<progresswatch::GroupReceipts>();
    // The command runs as the leader of its own process group.
    cmd.Started = [receipts](pid_t pid) { receipts->SetGroup(pid); };
    progresswatch::Rule rule = rule_;
    rule.Spent = std::chrono::nanoseconds::zero();
    if (bounded) {
      rule.Deadline = deadline_->Budget();
      rule.Spent = deadline_->Budget() - deadline_->Remaining();
    }
    watch = [&, rule, phases, receipts](std::function<void(const progresswatch::Stall&)> stalled) {
      return std::make_unique<progresswatch::Watch>(
          rule,
          [phases, receipts] {
            return progresswatch::Sample{.Bytes = receipts->Sample(), .Phase = phases->Sample()};
          },
          [this, bounded] {
            if (bounded) deadline_->Renew();
          },
          std::move(stalled));
    };
  }
  bool stalled = false;
  auto ok = runCommand(ctx, name, cmd, telemetry_, watch, stalled);
  err->Finish();
  // ssh writes its messages to its log: what it would have said goes before git's own text.
  if (!ok && ssh_log && !ssh_log->path.empty()) out.Stderr = sshMessages(*ssh_log) + out.Stderr;
  // Whatever git said may name a URL with its credentials: no text leaves the runner unredacted.
  out.Stderr = Redact(out.Stderr);
  if (!ok && remote) {
    std::optional<std::string_view> scope;
    if (credentials_) scope = credentials_->scope;
    noteRedirect(out.Stderr, trace && !trace->path.empty() ? trace->Read(1 << 20) : "", scope,
                 name == "cmd.clone.submodules");
  }
  if (!ok && !stalled && bounded && deadline_->Passed() && !ctx.Err()) {
    return Fail(Errorf("{}: {}", deadline_->Err(), ok.error()));
  }
  return ok;
}

Result<std::string> Cmd::simple(const Context& ctx, std::string_view name,
                                const std::vector<std::string>& args, bool remote) const {
  Output out;
  if (auto ok = run(ctx, name, args, out, remote); !ok) {
    return Fail(NewCmdError(std::move(out.Stderr), ok.error()));
  }
  return std::move(out.Stdout);
}

Result<std::vector<Reference>> Cmd::ListRemoteReferences(
    const Context& ctx, std::string_view url, const ListRemoteRefOptions& options) const {
  auto u = UrlArg(std::string(url))->Validate();
  if (!u) return Fail(u.error());
  std::vector<std::string> args = {"ls-remote"};
  if (options.RefsFlag) args.push_back(constantArg("--refs").String());
  args.push_back(constantArg("--").String());
  args.push_back(u->String());
  if (!options.Ref.empty()) {
    auto r = RefArg(options.Ref)->Validate();
    if (!r) return Fail(r.error());
    args.push_back(r->String());
  }
  Output out;
  if (auto ok = run(ctx, "cmd.ls-remote", args, out, true); !ok) {
    return Fail(NewCmdError(std::move(out.Stderr), ok.error()));
  }
  return ParseRemoteReferences(out.Stdout);
}

Result<std::string> Cmd::Init(const Context& ctx) const {
  return simple(ctx, "cmd.init", {"init"});
}

Result<std::string> Cmd::Fetch(const Context& ctx, std::string_view url, std::string_view ref,
                               bool shallow) const {
  auto a = ValidateArguments({UrlArg(std::string(url)), RefArg(std::string(ref))});
  if (!a) return Fail(a.error());
  std::vector<std::string> args = {"fetch", "--progress"};
  if (shallow) {
    args.push_back(constantArg("--depth").String());
    args.push_back(constantArg("1").String());
  }
  args.push_back(constantArg("--").String());
  for (auto& s : Texts(*a)) args.push_back(std::move(s));
  return simple(ctx, "cmd.fetch", args, true);
}

Result<std::string> Cmd::Clone(const Context& ctx, std::string_view url,
                               std::string_view target) const {
  auto a = ValidateArguments({UrlArg(std::string(url)), PathArg(std::string(target))});
  if (!a) return Fail(a.error());
  std::vector<std::string> args = {"clone", "--progress", "--"};
  for (auto& s : Texts(*a)) args.push_back(std::move(s));
  return simple(ctx, "cmd.clone", args, true);
}

Result<std::string> Cmd::Checkout(const Context& ctx, std::string_view ref) const {
  auto a = ValidateArguments({RefArg(std::string(ref))});
  if (!a) return Fail(a.error());
  // Files are written by several workers: a tree of many small files checks out in a fraction
  // of the time one process takes.
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  // No "--" here: after it git would read the ref as a path. A ref never begins with a dash.
  return simple(ctx, "cmd.checkout",
                {"-c", fmt::format("checkout.workers={}", workers), "checkout", (*a)[0].String()});
}

Result<std::string> Cmd::SubmoduleUpdate(const Context& ctx) const {
  Output out;
  if (auto ok = run(ctx, "cmd.clone.submodules",
                    {"submodule", "update", "--progress", "--init", "--recursive", "--depth=1"},
                    out, true);
      !ok) {
    // Stderr is redacted already; the joined text is redacted as a whole again so that a
    // credential split between the two streams cannot survive.
    return Fail(NewCmdError(Redact(out.Stderr + out.Stdout), ok.error()));
  }
  return std::move(out.Stdout);
}

Result<std::string> Cmd::Version(const Context& ctx) const {
  auto out = simple(ctx, "cmd.version", {"--version"});
  if (!out) return out;
  return std::string(TrimSpace(*out));
}

Result<std::string> Cmd::PartialClone(const Context& ctx, std::string_view url,
                                      std::string_view target) const {
  auto a = ValidateArguments({UrlArg(std::string(url)), PathArg(std::string(target))});
  if (!a) return Fail(a.error());
  std::vector<std::string> args = {"clone",     "--progress",      "--no-checkout",
                                   "--depth=1", "--filter=tree:0", "--"};
  for (auto& s : Texts(*a)) args.push_back(std::move(s));
  return simple(ctx, "cmd.partial-clone", args, true);
}

Result<std::string> Cmd::SparseCheckoutSet(const Context& ctx,
                                           const std::vector<std::string>& patterns) const {
  std::vector<std::string> args = {"sparse-checkout", "set", "--no-cone", "--"};
  args.insert(args.end(), patterns.begin(), patterns.end());
  return simple(ctx, "cmd.sparse-checkout", args);
}

std::pair<std::optional<version::Version>, std::optional<Error>> Cmd::CheckGitVersion(
    const Context& ctx) const {
  auto out = Version(ctx);
  if (!out) return {std::nullopt, out.error()};
  static const RE2 kVersion(R"(git version (\d+\.\d+\.?\d*))");
  std::string number;
  if (!RE2::PartialMatch(*out, kVersion, &number)) {
    const Error e("failed to parse git version output");
    return {std::nullopt, NewCmdError(e.Message(), e)};
  }
  auto v = version::NewVersion(number);
  if (!v) return {std::nullopt, v.error()};
  telemetry_.SetAttribute("git.version", v->String());
  static const version::Version kMinimum = *version::NewVersion("2.3.0");
  if (v->LessThan(kMinimum)) {
    const Error e("git version below minimum supported");
    return {*v, NewCmdError(e.Message(), e)};
  }
  return {*v, std::nullopt};
}

}  // namespace zvk::gitbin
