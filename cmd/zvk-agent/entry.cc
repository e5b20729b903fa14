/*
 * Turns the command line and environment into a configuration record and runs the agent with it.
 * realMain goes through numbered steps and returns an exit code at the first one that fails or
 * completes the request. Options take their defaults from getEnv, which removes what it reads, and
 * getTimeout does the same for each hook's own variable, so that checkEnv can treat a leftover
 * name under the prefix as unknown. The order matters: help and version are answered before the
 * hand-over, and the data directory is locked before the agent runs.
 */
#include "cmd/zvk-agent/entry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "cmd/zvk-agent/agent.h"
#include "cmd/zvk-agent/core_plugin.h"
#include "cmd/zvk-agent/flags.h"
#include "cmd/zvk-agent/handover.h"
#include "internal/config/config.h"
#include "internal/config/datadir_lock.h"
#include "internal/stop/stop.h"
#include "internal/dumpable/dumpable.h"
#include "lib/base/gofmt.h"
#include "lib/mvlog/logger.h"
#include "lib/pathx/pathx.h"
#include "version/version.h"

extern char** environ;

namespace zvk::launcher {
namespace {

constexpr int64_t kMaxHookTimeout = 600;
constexpr int64_t kDefaultHookTimeout = 60;
// getTimeout checks against its own list of the same names in upper case; a hook added here alone
// would make realMain end with a configuration error on each start.
constexpr std::string_view kHooks[] = {"pre-plan", "post-plan", "pre-apply", "post-apply"};

// The hosted service's default address, as the configuration fills it in.
std::string DefaultAddress() {
  config::Config c;
  (void)c.Eval();  // fills the defaults before it fails on the missing token
  return c.Address;
}

// fputs takes the text as it is, so a percent sign in it has no effect. The flush matters before
// the hand-over, because replacing the process discards what is still buffered.
void Printf(std::FILE* f, const std::string& text) {
  std::fputs(text.c_str(), f);
  std::fflush(f);
}

// Runs `sh -c 'cd && pwd'`: the shell's idea of the home directory.
Result<std::string> ShellHome() {
  int fds[2];
  // Both ends close on exec; dup2 in the child makes descriptor 1 without that flag, so the shell
  // keeps the pipe only as its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first because the close calls may overwrite errno.
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(fmt::format("fork: {}", std::strerror(err)));
  }
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::execl("/bin/sh", "sh", "-c", "cd && pwd", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // The loop ends at end of file, which comes only once no process holds the write end; hence the
  // parent closes its own copy first.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(fmt::format("sh -c \"cd && pwd\": exit status {}",
                            WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  // Drops the line end that pwd adds: "/home/u" plus a newline becomes "/home/u". An answer of
  // spaces and line ends alone becomes empty and is refused below.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  if (out.empty()) return Fail("blank output when reading home directory");
  return out;
}

Result<std::string> FindHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so found is tested too. A
  // failure here, a buffer too small included, moves on to the shell. pw_dir points into buf and
  // is copied before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return ShellHome();
}

}  // namespace

// Unset and empty look the same to the caller, and a second call for the same name gives "".
// unsetenv changes state shared by the whole process, so call this before other threads may read
// the environment.
std::string getEnv(std::string_view name) {
  const std::string key(name);
  const char* v = std::getenv(key.c_str());
  // The value is copied first, since the pointer from getenv may not outlive unsetenv.
  std::string value = v ? v : "";
  ::unsetenv(key.c_str());
  return value;
}

bool getEnvBool(std::string_view name) { return IsTrueText(getEnv(name)); }

// Only reads: removing the variable is left to the caller, because the global one serves several
// hooks.
Result<EnvTimeout> getTimeoutFromEnvVar(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return EnvTimeout{};
  const std::string_view text(v);
  if (text.empty()) return Fail(fmt::format("{} is empty", name));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars skips no blanks, takes no plus sign and stops at the first character that is no
  // digit, so "+5" and "12x" are refused. So is a number too large for 64 bits, through ec. "-5"
  // parses and then fails the range check below.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(fmt::format("{} is not a valid integer", name));
  }
  if (n < 1 || n > kMaxHookTimeout) {
    return Fail(fmt::format("{} must be between 1 and {}", name, kMaxHookTimeout));
  }
  return EnvTimeout{.seconds = n, .found = true};
}

// Maps "pre-plan" to PRE_PLAN and reads ZVK_AGENT_HOOK_PRE_PLAN_TIMEOUT. A value that is set but
// invalid is an error and does not fall back to the global variable or the default.
Result<int64_t> getTimeout(std::string_view hook) {
  std::string upper(hook);
  for (char& ch : upper) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(ch));
  if (upper != "PRE_PLAN" && upper != "POST_PLAN" && upper != "PRE_APPLY" &&
      upper != "POST_APPLY") {
    return Fail(fmt::format("{} is an invalid name for a hook", upper));
  }
  const std::string var = fmt::format("ZVK_AGENT_HOOK_{}_TIMEOUT", upper);
  auto own = getTimeoutFromEnvVar(var);
  ::unsetenv(var.c_str());
  if (!own) return Fail(own.error());
  if (own->found) return own->seconds;
  auto global = getTimeoutFromEnvVar(globalHookTimeoutName);
  if (!global) return Fail(global.error());
  if (global->found) return global->seconds;
  return kDefaultHookTimeout;
}

// Reports names and not values, since a mistyped token variable would otherwise put the token in
// the output.
Result<void> checkEnv() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (name.starts_with("ZVK_AGENT_")) names.emplace_back(name);
  }
  if (names.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += names[i];
  }
  return Fail(fmt::format("unrecognized environment variables found:\n{}", joined));
}

Result<std::string> homeDir() {
  static std::once_flag once;
  // Keeps the result whether it is a path or an error, so a failed search is not repeated and a
  // later change of HOME goes unnoticed. The optional is empty until call_once has run.
  static std::optional<Result<std::string>> cached;
  std::call_once(once, [] { cached = FindHome(); });
  return *cached;
}

// The text is a format string: {address} and {accept} are filled in by name, and a literal brace
// added to it must be doubled.
std::string usageText() {
  return fmt::format(R"(
Usage: zvk-agent [options]

The agent takes work from the hosted service QRM Zorvane: it runs jobs locally and pushes
status and artifacts back to ZVK. It is a long-running process that consumes jobs in a loop
until it is interrupted by SIGINT or ctrl+c.

The agent runs a pluggable core, shipped as a separate executable named zvk-agent-core, which
must be located in the same directory as the zvk-agent executable.

Options:
  -name <name>
      An optional name for the agent. It may help to identify the agent in the service's
      user interface.
      Default: The agent's ephemeral identifier, assigned at boot.
      Environment variable: ZVK_AGENT_NAME

  -log-level <level>
      The log level: "trace", "debug", "info", "warn" or "error". The levels "info", "warn"
      and "error" are safe for log collection. "debug" may include internal details such as
      commands, arguments and local paths. "trace" may include personal data, secrets and
      pre-authorised URLs.
      Default: info
      Environment variable: ZVK_AGENT_LOG_LEVEL

  -log-json
      Log in JSON mode: one JSON object per line.
      Default: false
      Environment variable: ZVK_AGENT_LOG_JSON

  -data-dir <path>
      The directory of all agent data, including configurations and cached Zorvane archives.
      It needs plentiful storage.
      Default: ~/.zvk-agent
      Environment variable: ZVK_AGENT_DATA_DIR

  -cache-dir <path>
      The directory of cached archives and policy engine executables.
      Default: <data-dir>/cache
      Environment variable: ZVK_AGENT_CACHE_DIR

  -single
      Single mode: handle at most one job, then exit. For ephemeral containers or virtual
      machines run by a higher-level scheduler.
      Default: false
      Environment variable: ZVK_AGENT_SINGLE

  -auto-update
      How the core is updated: "disabled" (never), "patch" (patch releases of the running
      minor version) or "minor" (minor and patch releases of the running major version).
      Default: minor
      Environment variable: ZVK_AGENT_AUTO_UPDATE

  -address <addr>
      The HTTP or HTTPS address of the service API.
      Default: {address}
      Environment variable: ZVK_ADDRESS

  -token <token>
      The agent pool token, obtained from the service's API or user interface. Prefer its
      environment variable: a command line is visible to other users of the machine.
      Default: Required, no default.
      Environment variable: ZVK_AGENT_TOKEN

  -otlp-address <addr>
      The host:port of an OpenTelemetry collector, reached over gRPC.
      Default: none
      Environment variable: ZVK_AGENT_OTLP_ADDRESS

  -otlp-cert-file <path>
      A certificate file that secures the connection to the OpenTelemetry collector, which is
      otherwise not secured. Used only together with -otlp-address.
      Default: none
      Environment variable: ZVK_AGENT_OTLP_CERT_FILE

  -accept <job_types>
      The job types this agent accepts, comma-separated without blanks, out of: plan, apply,
      policy, assessment, query, test, test_cleanup, stack_prepare, stack_plan, stack_apply,
      stack_aggregate_outputs, source_bundle, task, ingress, stack_output_aggregation; or
      "none" together with -request-forwarding or -hyok.
      Default: {accept}
      Environment variable: ZVK_AGENT_ACCEPT

  -request-forwarding
      Serve HTTP requests that the service forwards into the private network. Enable it only
      for the features that need it.
      Default: false
      Environment variable: ZVK_AGENT_REQUEST_FORWARDING

  -hyok
      Serve data-key generation, re-encryption and decryption with the customer's key
      service (HYOK). Enable it only for the features that need it; it is not needed to run
      jobs on HYOK workspaces.
      Default: false
      Environment variable: ZVK_AGENT_HYOK

  -broker-allow-plaintext
      Allow a broker address that uses plain TCP to a host other than this machine. The
      broker asks for the agent token on that connection, which then travels unencrypted.
      Default: false
      Environment variable: ZVK_AGENT_BROKER_ALLOW_PLAINTEXT

  -h
      Display this message and exit.

  -v
      Display the version and exit.

)",
                     fmt::arg("address", DefaultAddress()),
                     fmt::arg("accept", config::kDefaultAccept));
}

// A new ZVK_AGENT_ variable must be read with getEnv or getEnvBool in step 1, or checkEnv will
// refuse it in step 11. Exit codes differ by cause: a bad option or hook timeout gives
// stop::kExitConfiguration, while a failed home lookup or hand-over gives 1.
int realMain(std::FILE* out, std::FILE* err, const std::string& argv0,
             const std::vector<std::string>& args, bool* abandoned) {
  *abandoned = false;

  // 1. Options, each defaulting to its variable, which is removed as it is read.
  FlagSet flags("zvk-agent", err);
  bool help = false, show_version = false, log_json = false, single = false;
  bool request_forwarding = false, hyok = false, broker_allow_plaintext = false;
  std::string name, log_level, token, address, otlp_address, otlp_cert_file, data_dir, cache_dir;
  std::string auto_update, accept;
  flags.Bool("h", &help, false);
  flags.Bool("v", &show_version, false);
  // getEnv runs as the option is declared, so the variable is removed even if the command line
  // then overrides its value: ZVK_AGENT_NAME=n with -name other leaves name as "other".
  flags.String("name", &name, getEnv("ZVK_AGENT_NAME"));
  flags.String("log-level", &log_level, getEnv("ZVK_AGENT_LOG_LEVEL"));
  flags.Bool("log-json", &log_json, getEnvBool("ZVK_AGENT_LOG_JSON"));
  flags.String("token", &token, getEnv("ZVK_AGENT_TOKEN"));
  flags.String("address", &address, getEnv("ZVK_ADDRESS"));
  flags.String("otlp-address", &otlp_address, getEnv("ZVK_AGENT_OTLP_ADDRESS"));
  flags.String("otlp-cert-file", &otlp_cert_file, getEnv("ZVK_AGENT_OTLP_CERT_FILE"));
  flags.String("data-dir", &data_dir, getEnv("ZVK_AGENT_DATA_DIR"));
  flags.String("cache-dir", &cache_dir, getEnv("ZVK_AGENT_CACHE_DIR"));
  flags.Bool("single", &single, getEnvBool("ZVK_AGENT_SINGLE"));
  flags.String("auto-update", &auto_update, getEnv("ZVK_AGENT_AUTO_UPDATE"));
  flags.String("accept", &accept, getEnv("ZVK_AGENT_ACCEPT"));
  flags.Bool("request-forwarding", &request_forwarding, getEnvBool("ZVK_AGENT_REQUEST_FORWARDING"));
  flags.Bool("hyok", &hyok, getEnvBool("ZVK_AGENT_HYOK"));
  flags.Bool("broker-allow-plaintext", &broker_allow_plaintext,
             getEnvBool("ZVK_AGENT_BROKER_ALLOW_PLAINTEXT"));
  flags.Usage = [err] { Printf(err, usageText()); };

  // 2. Hook timeouts.
  std::map<std::string, config::Hook> hooks;
  for (std::string_view hook : kHooks) {
    auto t = getTimeout(hook);
    if (!t) {
      // Hook timeouts are checked before the command line is parsed, so a bad one ends even a -h
      // call with an error.
      Printf(err, fmt::format("Error in hook configuration: {}\n", t.error()));
      return stop::kExitConfiguration;
    }
    hooks[std::string(hook)] = config::Hook{.Timeout = *t};
  }
  ::unsetenv(std::string(globalHookTimeoutName).c_str());

  // 3. The command line.
  if (auto ok = flags.Parse(args); !ok) {
    // The parser has already printed the message and the usage; this line repeats the message
    // after the long text.
    Printf(err, fmt::format("Error parsing command line flags: {}\n", ok.error()));
    return stop::kExitConfiguration;
  }
  const std::vector<std::string>& rest = flags.Args();

  // 4, 5. Help.
  if (help || (rest.size() == 1 && rest[0] == "help")) {
    // Tested before the version request, so -h wins over -v whichever comes first.
    Printf(out, usageText());
    return 0;
  }

  // 6. Versions of both programs.
  if (show_version || (rest.size() == 1 && rest[0] == "version")) {
    Printf(out, fmt::format("Agent version: {}\n", agentversion::Version().String()));
    config::Config query;
    query.LogLevel = "error";
    // newCorePlugin compares major versions, so a core of another major version ends here with 1,
    // after the agent's version has been printed.
    auto core = newCorePlugin(query);
    if (!core) {
      Printf(err, fmt::format("Error starting core plugin: {}\n", core.error()));
      return 1;
    }
    auto v = (*core)->impl->Version();
    (*core)->kill();
    if (!v) {
      Printf(err, fmt::format("Error retrieving core version: {}\n", v.error()));
      return 1;
    }
    Printf(out, fmt::format("Core version: {}\n", *v));
    return 0;
  }

  // A token given on the command line is visible to every user of the machine.
  if (flags.IsSet("token")) {
    Printf(err,
           "Warning: the -token option is visible to other users of this machine; prefer the "
           "ZVK_AGENT_TOKEN environment variable\n");
  }

  // 7. The data directory's default.
  if (data_dir.empty()) {
    // A missing home directory is an error only if no data directory was given.
    auto home = homeDir();
    if (!home) {
      Printf(err, fmt::format("Error evaluating home directory: {}\n", home.error()));
      return 1;
    }
    data_dir = pathx::Join({*home, ".zvk-agent"});
  }

  // 8, 9. The configuration record.
  config::Config cfg;
  cfg.Name = name;
  cfg.Address = address;
  cfg.Token = token;
  cfg.LogLevel = log_level;
  cfg.LogJSON = log_json;
  cfg.DataDir = data_dir;
  cfg.CacheDir = cache_dir;
  cfg.Single = single;
  cfg.AutoUpdate = auto_update;
  // Without a collector address the record gets no telemetry section, and a certificate file given
  // alone is dropped.
  if (!otlp_address.empty()) {
    cfg.OpenTelemetry =
        config::OpenTelemetryConfig{.Address = otlp_address, .CertFile = otlp_cert_file};
  }
  cfg.Accept = accept;
  cfg.RequestForwarding = request_forwarding;
  cfg.HYOK = hyok;
  cfg.BrokerAllowPlaintext = broker_allow_plaintext;
  cfg.Hooks = std::move(hooks);

  // 10. Hand-over: the first run does not come back from here on success.
  if (auto ok = secureConfig(cfg, argv0); !ok) {
    Printf(err, fmt::format("Error securing agent config: {}\n", ok.error()));
    return 1;
  }

  // 11. Every recognised variable is gone; what is left under the prefix is unknown.
  if (auto ok = checkEnv(); !ok) {
    Printf(err, fmt::format("Error in configuration: {}\n", ok.error()));
    return stop::kExitConfiguration;
  }

  // 12. Keep other processes out of a process that holds the token.
  if (auto ok = dumpable::Disable(); !ok) {
    Printf(err, fmt::format("Error disabling dumpable attribute: {}\n", ok.error()));
    return 1;
  }

  // 13. The agent. Library code logs through the process-wide logger, from now on the agent's.
  mvlog::SetDefault(cfg.Logger("agent"));
  // Copied because cfg is moved away on the next line and the lock below still needs the path.
  const std::string agent_data_dir = cfg.DataDir;
  auto a = newAgent(std::move(cfg));
  if (!a) {
    Printf(err, fmt::format("Error creating agent: {}\n", a.error()));
    Printf(err, "Use the -h flag or 'help' subcommand for usage\n");
    return stop::kExitConfiguration;
  }

  // 14. One data directory, one agent: its lock is taken before anything in it is read, held
  // until the process ends, and shared with the core (which inherits it).
  auto data_dir_lock = config::LockDataDir(agent_data_dir, /*for_children=*/true);
  if (!data_dir_lock) {
    Printf(err, fmt::format("Error: {}\n", data_dir_lock.error()));
    // A directory in use by another agent counts as a configuration error; any other lock failure
    // gives the general failure code.
    return data_dir_lock.error().As<config::DataDirInUse>() ? stop::kExitConfiguration
                                                           : stop::kExitFailure;
  }

  // 15. Run it until it ends or a signal ends it.
  BlockStopSignals();
  // The one place where abandoned can become true; every earlier return leaves it false.
  return RunWithSignals(*a, out, abandoned);
}

}  // namespace zvk::launcher
