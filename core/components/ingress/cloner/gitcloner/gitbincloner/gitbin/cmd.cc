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
#include <thread>

#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/env.h"
#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/text.h"
#include "core/components/ingress/cloner/gitcloner/gitbinutil/gitbinutil.h"
#include "internal/commands/commands.h"
#include "lib/base/chan.h"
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

// Runs the prepared command to its end, or kills its process group when `ctx` ends first. The
// output writers are only handed back once the process and its output copying have finished, so
// nothing writes them after this returns.
Result<void> runCommand(const Context& ctx, std::string_view name, commands::Command& cmd,
                        const telemetry::Telemetry& tel) {
  const auto timer = tel.StartTimer(fmt::format("exec.{}", name));
  struct RecordTimer {
    const metrics::Timer& t;
    ~RecordTimer() { t.Record(); }
  } record{timer};
  if (auto err = ctx.Err()) return Fail(*err);

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<int> code = 0;
  const Chan<int> signals(1);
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
  bool cancelled = false;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done || ctx.Done(); });
    cancelled = !done;
  }
  wake.Stop();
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
  if (!code) return Fail(code.error());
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
  static const RE2 kBasic("(?i)(Authorization: Basic )([a-zA-Z0-9+/=]+)");
  std::string out(text);
  RE2::GlobalReplace(&out, kUserInfo, "\\1<REDACTED>\\3");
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
  auto u = url::Parse(repo_url);
  // An address that is no URL (the scp form) carries nothing to hand over.
  if (!u || !hasHttpCredentials(*u)) return {};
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

// The URLs git went on to after a redirect, and those it named when it gave up: from its standard
// error, and from curl's "Issue another request to this URL" lines of the trace in `trace`.
std::vector<std::string> redirectTargets(std::string_view stderr_text, std::string_view trace) {
  std::vector<std::string> out;
  auto collect = [&](std::string_view text, std::string_view prefix, bool line_start) {
    for (size_t at = text.find(prefix); at != std::string_view::npos;
         at = text.find(prefix, at + 1)) {
      if (line_start && at != 0 && text[at - 1] != '\n') continue;
      const size_t start = at + prefix.size();
      const size_t end = text.find_first_of("'\r\n", start);
      out.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    }
  };
  for (const std::string_view prefix :
       {"warning: redirecting to ", "fatal: Authentication failed for '",
        "fatal: could not read Username for '", "fatal: could not read Password for '"}) {
    collect(stderr_text, prefix, true);
  }
  // An origin that asked for credentials and then redirected elsewhere, where the request went
  // on without them, is named only here: git's own text names the origin.
  collect(trace, "Issue another request to this URL: '", false);
  return out;
}

// When git went on at another host than `scope` ("<scheme>://<host>/") after a redirect, and
// that host, which got no credentials, refused it, says so at the end of `stderr_text`.
void noteRedirect(std::string& stderr_text, std::string_view trace, std::string_view scope) {
  auto from = url::Parse(scope);
  if (!from) return;
  for (const std::string& text : redirectTargets(stderr_text, trace)) {
    auto target = url::Parse(text);
    if (!target || target->Host.empty() || cloner::SameOrigin(*target, *from)) continue;
    if (!stderr_text.empty() && stderr_text.back() != '\n') stderr_text += '\n';
    stderr_text += cloner::RedirectedElsewhere(*target, *from) + "\n";
    return;
  }
}

// A private file (0600) in the system's temporary directory for curl's trace of one command,
// removed when this goes; empty path when none could be made.
struct TraceFile {
  std::string path;
  TraceFile() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zvk-git-trace-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return;
    ::close(fd);
    path = std::move(pattern);
  }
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

// `env` with each bound on a silent peer cut to `seconds` where it is longer: git's low-speed
// time, and ssh's connect time (the first value ssh reads wins, so a shorter one goes first).
void boundEnvironment(std::vector<std::string>& env, int64_t seconds) {
  constexpr std::string_view kLowSpeed = "GIT_HTTP_LOW_SPEED_TIME=";
  constexpr std::string_view kSsh = "GIT_SSH_COMMAND=ssh ";
  constexpr std::string_view kConnect = "ConnectTimeout=";
  for (std::string& e : env) {
    if (e.starts_with(kLowSpeed)) {
      const int64_t set = std::atoll(e.c_str() + kLowSpeed.size());
      if (set <= 0 || set > seconds) e = fmt::format("{}{}", kLowSpeed, seconds);
    } else if (e.starts_with(kSsh)) {
      const size_t at = e.find(kConnect);
      const int64_t set =
          at == std::string::npos ? 0 : std::atoll(e.c_str() + at + kConnect.size());
      if (set <= 0 || set > seconds) {
        e.insert(kSsh.size(), fmt::format("-o {}{} ", kConnect, seconds));
      }
    }
  }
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

Cmd Cmd::WithDeadline(const cloner::Deadline& deadline) const {
  Cmd c = *this;
  c.deadline_ = deadline;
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
  cmd.Dir = dir_;
  // The credential entries are added after the filter: job entries cannot name them.
  cmd.Env = gitEnvironment(env_, dir_, ProcessEnv, networkBound_);
  for (auto& e : credentialEnvironment()) cmd.Env->push_back(std::move(e));
  if (bounded) {
    // Rounded up: a bound that fires has always seen the deadline pass.
    const int64_t left = std::max<int64_t>(
        1, std::chrono::ceil<std::chrono::seconds>(deadline_->Remaining()).count());
    boundEnvironment(*cmd.Env, left);
  }
  // Where credentials go, curl's trace (headers only, credentials redacted) shows a redirect
  // elsewhere that git's own text does not name.
  std::optional<TraceFile> trace;
  if (credentials_ && remote) {
    trace.emplace();
    if (!trace->path.empty()) {
      for (const char* e : {"GIT_TRACE_CURL_NO_DATA=1", "GIT_TRACE_REDACT=1"}) {
        cmd.Env->emplace_back(e);
      }
      cmd.Env->push_back("GIT_TRACE_CURL=" + trace->path);
    }
  }
  cmd.Stdout = std::make_shared<StringWriter>(out.Stdout);
  cmd.Stderr = std::make_shared<StringWriter>(out.Stderr);
  auto ok = runCommand(ctx, name, cmd, telemetry_);
  // Whatever git said may name a URL with its credentials: no text leaves the runner unredacted.
  out.Stderr = Redact(out.Stderr);
  if (!ok && credentials_) {
    noteRedirect(out.Stderr, trace && !trace->path.empty() ? trace->Read(1 << 20) : "",
                 credentials_->scope);
  }
  if (!ok && bounded && deadline_->Passed() && !ctx.Err()) {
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
  std::vector<std::string> args = {"fetch"};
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
  std::vector<std::string> args = {"clone", "--"};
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
                {"-c", fmt::format("checkout.workers={}", workers), "checkout",
                 (*a)[0].String()});
}

Result<std::string> Cmd::SubmoduleUpdate(const Context& ctx) const {
  Output out;
  if (auto ok = run(ctx, "cmd.clone.submodules",
                    {"submodule", "update", "--init", "--recursive", "--depth=1"}, out, true);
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
  std::vector<std::string> args = {"clone", "--no-checkout", "--depth=1", "--filter=tree:0", "--"};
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
