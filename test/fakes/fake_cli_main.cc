// zvk-fake-cli: the stand-in CLI that tests install in place of the real one. What each call does
// is scripted by the scenario file, and every call and signal is logged; the format of both is
// described in test/fakes/fake_cli.h.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/platform/platform.h"
#include "test/fakes/corerpc/corerpc.h"
#include "test/fakes/fake_cli_remote.h"

extern char** environ;

// The rpcapi mode's gRPC finishes tearing down its TLS connections on its own threads, which can
// still be under way when the process exits; the leak checker of sanitizer builds would report
// that as leaks inside the TLS library and turn the exit status into 1.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

using nlohmann::json;

constexpr const char* kScenarioEnv = "ZVK_FAKE_CLI_SCENARIO";
constexpr const char* kLogEnv = "ZVK_FAKE_CLI_LOG";

int g_log_fd = -1;
volatile sig_atomic_t g_ignore_sigint = 0;

struct SignalLine {
  int sig;
  const char* name;
  bool terminates;
  std::string line;  // built before the handler is installed: the handler only writes it
};
std::vector<SignalLine> g_signals;

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void OnSignal(int sig) {
  const int saved = errno;
  for (const SignalLine& s : g_signals) {
    if (s.sig != sig) continue;
    if (g_log_fd >= 0) WriteAll(g_log_fd, s.line.data(), s.line.size());
    if (s.terminates && !(sig == SIGINT && g_ignore_sigint)) {
      ::signal(sig, SIG_DFL);
      ::raise(sig);
    }
  }
  errno = saved;
}

void InstallSignalHandlers() {
  const struct {
    int sig;
    const char* name;
    bool terminates;
  } kSignals[] = {{SIGINT, "SIGINT", true},    {SIGTERM, "SIGTERM", true},
                  {SIGHUP, "SIGHUP", true},    {SIGQUIT, "SIGQUIT", true},
                  {SIGUSR1, "SIGUSR1", false}, {SIGUSR2, "SIGUSR2", false}};
  for (const auto& s : kSignals) {
    g_signals.push_back(
        {s.sig, s.name, s.terminates,
         json{{"event", "signal"}, {"pid", ::getpid()}, {"signal", s.name}}.dump() + "\n"});
  }
  for (const SignalLine& s : g_signals) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(s.sig, &sa, nullptr);
  }
}

void LogCall(const std::vector<std::string>& args) {
  if (g_log_fd < 0) return;
  std::error_code ec;
  json env = json::object();
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  const std::string line = json{{"event", "call"},
                                {"pid", ::getpid()},
                                {"args", args},
                                {"dir", std::filesystem::current_path(ec).string()},
                                {"env", env}}
                               .dump(-1, ' ', false, json::error_handler_t::replace) +
                           "\n";
  WriteAll(g_log_fd, line.data(), line.size());
}

// Logs the mode and content of the file at `path` as the CLI finds it now (mode -1: absent).
void LogFile(const std::string& path) {
  if (g_log_fd < 0) return;
  struct stat st {};
  int mode = -1;
  std::string content;
  if (::lstat(path.c_str(), &st) == 0) {
    mode = static_cast<int>(st.st_mode & 07777);
    std::ifstream in(path, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string line = json{{"event", "file"},
                                {"pid", ::getpid()},
                                {"path", path},
                                {"mode", mode},
                                {"content", content}}
                               .dump(-1, ' ', false, json::error_handler_t::replace) +
                           "\n";
  WriteAll(g_log_fd, line.data(), line.size());
}

void Line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  WriteAll(fd, line.data(), line.size());
}

// `text` as `n` lines, written in blocks of about 64 KiB.
void Lines(int fd, const std::string& text, long n) {
  const std::string line = text + "\n";
  std::string block;
  for (long i = 0; i < n; ++i) {
    block += line;
    if (block.size() >= (64 << 10)) {
      WriteAll(fd, block.data(), block.size());
      block.clear();
    }
  }
  WriteAll(fd, block.data(), block.size());
}

void SleepMillis(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void Die(const std::string& msg, int code) {
  Line(2, "zvk-fake-cli: " + msg);
  std::exit(code);
}

std::vector<std::string> Words(const std::string& key) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= key.size()) {
    const size_t sp = key.find(' ', start);
    const std::string w =
        key.substr(start, sp == std::string::npos ? std::string::npos : sp - start);
    if (!w.empty()) out.push_back(w);
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  return out;
}

// Starts a process that keeps the CLI's output open after the CLI exits, as a background job
// would: it logs itself as a leftover, records its own signals and ends by itself after 300 s.
void LeaveRunning() {
  const pid_t child = ::fork();
  if (child != 0) return;
  g_signals.clear();
  InstallSignalHandlers();
  if (g_log_fd >= 0) {
    const std::string line = json{{"event", "leftover"}, {"pid", ::getpid()}}.dump() + "\n";
    WriteAll(g_log_fd, line.data(), line.size());
  }
  SleepMillis(300000);
  ::_exit(0);
}

// The entry the scenario gives for these arguments, or null.
const json* FindEntry(const json& scenario, const std::vector<std::string>& args) {
  const auto commands = scenario.find("commands");
  if (commands == scenario.end() || !commands->is_object()) return nullptr;
  const json* best = nullptr;
  size_t best_len = 0;
  for (const auto& [key, entries] : commands->items()) {
    const std::vector<std::string> words = Words(key);
    if (words.empty() || words.size() > args.size() || (best && words.size() <= best_len)) continue;
    if (!std::equal(words.begin(), words.end(), args.begin())) continue;
    best = &entries;
    best_len = words.size();
  }
  if (!best || !best->is_array()) return nullptr;
  const std::vector<std::string> rest(args.begin() + static_cast<long>(best_len), args.end());
  for (const json& entry : *best) {
    const auto want = entry.find("args");
    if (want == entry.end() || want->get<std::vector<std::string>>() == rest) return &entry;
  }
  return nullptr;
}

// Tells the log that the call's signal handling is in place: a signal sent from now on is
// recorded and treated as the entry says.
void LogReady() {
  if (g_log_fd < 0) return;
  const std::string line = json{{"event", "ready"}, {"pid", ::getpid()}}.dump() + "\n";
  WriteAll(g_log_fd, line.data(), line.size());
}

// Starts a long-lived child in the call's process group, as a CLI starts its plugins, with its
// standard streams on /dev/null; logs its process id.
pid_t StartChild() {
  const pid_t child = ::fork();
  if (child < 0) Die(std::string("fork: ") + std::strerror(errno), 126);
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (g_log_fd >= 0) {
    const std::string line =
        json{{"event", "child"}, {"pid", ::getpid()}, {"child", child}}.dump() + "\n";
    WriteAll(g_log_fd, line.data(), line.size());
  }
  return child;
}

// Waits until `path` exists.
void AwaitFile(const std::string& path) {
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) SleepMillis(10);
}

int PlayEntry(const json& entry);

int Play(const json& entry) {
  const pid_t child = entry.value("child", false) ? StartChild() : 0;
  const int code = PlayEntry(entry);
  // A call that ends by itself takes its child with it.
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return code;
}

int PlayEntry(const json& entry) {
  if (entry.value("ignore_sigint", false)) g_ignore_sigint = 1;
  LogReady();
  if (const auto files = entry.find("files"); files != entry.end()) {
    for (const auto& [path, content] : files->items()) {
      const std::filesystem::path p(path);
      std::error_code ec;
      if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << content.get<std::string>();
      if (!out) Die("cannot write " + path, 126);
    }
  }
  if (const auto record = entry.find("record_files"); record != entry.end()) {
    for (const json& path : *record) LogFile(path.get<std::string>());
  }
  if (const auto rb = entry.find("remote_backend"); rb != entry.end()) {
    if (const int code = zvk::fakes::RunRemoteBackend(*rb); code != 0) return code;
  }
  if (const auto output = entry.find("output"); output != entry.end()) {
    for (const json& step : *output) {
      const long repeat = step.value("repeat", 1L);
      if (const auto t = step.find("stdout"); t != step.end())
        Lines(1, t->get<std::string>(), repeat);
      if (const auto t = step.find("stderr"); t != step.end())
        Lines(2, t->get<std::string>(), repeat);
      if (const auto t = step.find("sleep_ms"); t != step.end()) SleepMillis(t->get<long>());
      if (const auto t = step.find("await_file"); t != step.end()) AwaitFile(t->get<std::string>());
    }
  }
  if (const long ms = entry.value("sleep_ms", 0L); ms > 0) SleepMillis(ms);
  if (entry.value("leave_running", false)) LeaveRunning();
  return entry.value("exit_code", 0);
}

// The CLI's own answers to its version queries.
int BuiltinVersion(const json& scenario, const std::vector<std::string>& args) {
  const std::string version = scenario.value("version", "1.9.0");
  const std::string platform =
      std::string(zvk::platform::OS()) + "_" + std::string(zvk::platform::Arch());
  if (args.size() == 2 && args[1] == "-json") {
    nlohmann::ordered_json doc = {{"zorvane_version", version},
                                  {"zorvane_revision", ""},
                                  {"platform", platform},
                                  {"provider_selections", json::object()},
                                  {"zorvane_outdated", false}};
    Line(1, doc.dump(2));
    return 0;
  }
  Line(1, "Zorvane v" + version + "\non " + platform);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* p = std::getenv(kLogEnv); p && *p) {
    g_log_fd = ::open(p, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_log_fd < 0) Die(std::string("cannot open log file: ") + std::strerror(errno), 126);
  }
  InstallSignalHandlers();
  LogCall(args);

  json scenario = json::object();
  if (const char* p = std::getenv(kScenarioEnv); p && *p) {
    std::ifstream in(p);
    if (!in) Die(std::string("cannot read scenario ") + p, 126);
    scenario = json::parse(in, nullptr, false);
    if (scenario.is_discarded() || !scenario.is_object()) Die("scenario is not a JSON object", 126);
  }
  try {
    if (const json* entry = FindEntry(scenario, args)) return Play(*entry);
    if (args.size() == 1 && args[0] == "rpcapi")
      return zvk::fakes::corerpc::ServeRPCAPI(argc, argv);
    if (!args.empty() && args[0] == "version" &&
        (args.size() == 1 || (args.size() == 2 && args[1] == "-json"))) {
      return BuiltinVersion(scenario, args);
    }
  } catch (const json::exception& e) {
    Die(std::string("bad scenario: ") + e.what(), 126);
  }
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
  Die("no scenario entry for \"" + joined + "\"", 127);
}
