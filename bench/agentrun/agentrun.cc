/*
 * Runs one agent process as a forked child and measures single jobs through the requests it sends
 * to an in-process fake service. Start brings the service up first, because the child needs its
 * URL, and returns once an "idle" status has arrived. Run arms the flags, queues a body and sleeps
 * on cv_ until OnRequest has seen "busy" and then "idle". The fields both sides touch are guarded
 * by mu_, and memory is read from /proc for the agent's sole child.
 */
#include "bench/agentrun/agentrun.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/structs/structs.h"

namespace zvk::benchagent {
namespace {

constexpr const char* kToken = "bench-token";

// A figure of /proc/<pid>/status, in bytes; 0 when it cannot be read.
size_t StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel writes these figures in kB; stoull skips the leading blanks and stops at the
    // unit, so "VmRSS:  2048 kB" gives 2048 * 1024 = 2097152.
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// The child processes of `pid` (started by any of its threads): those whose parent it is.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long p = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The fields after the command's closing parenthesis: state, then the parent's id.
    const size_t close = stat.rfind(')');
    // A process that ended since readdir leaves the line empty and is skipped. The search runs
    // from the back because a command may itself contain ')': "7 (a) b) S 3" still yields parent
    // 3.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid) out.push_back(static_cast<pid_t>(p));
  }
  closedir(d);
  return out;
}

}  // namespace

std::unique_ptr<Agent> Agent::Start(const std::string& dir, const std::string& accept,
                                    const std::vector<std::string>& env) {
  std::unique_ptr<Agent> a(new Agent());
  a->dir_ = dir;
  // The raw pointer stays good when the unique_ptr is returned, as the object itself does not
  // move.
  Agent* self = a.get();
  // A second between fetches while no job waits: a queued job is taken soon, and its time counts
  // from the fetch that takes it.
  auto svc = fakes::FakeService::Start(
      {.Token = kToken, .RetryAfter = "1", .OnRequest = [self](const fakes::RecordedRequest& r) {
         self->OnRequest(r);
       }});
  if (!svc) return nullptr;
  a->svc_ = std::move(*svc);

  const std::string url = a->svc_->URL();
  const std::string data = dir + "/data";
  const std::string log = dir + "/agent.log";
  // Built before the fork and kept in scope until execl, because putenv stores the pointer and
  // makes no copy.
  std::vector<std::string> vars = {std::string("ZVK_AGENT_TOKEN=") + kToken};
  vars.insert(vars.end(), env.begin(), env.end());
  a->agent_ = fork();
  if (a->agent_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(127);
    dup2(fd, 1);
    dup2(fd, 2);
    for (const std::string& v : vars) putenv(const_cast<char*>(v.c_str()));
    execl(ZVK_AGENT_PROGRAM, "zvk-agent", "-address", url.c_str(), "-data-dir", data.c_str(),
          "-auto-update", "disabled", "-accept", accept.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (a->agent_ < 0) return nullptr;
  {
    std::unique_lock lock(a->mu_);
    // idle_ is never cleared, so a push that came before this wait counts too. Giving up destroys
    // `a`, which ends the child.
    if (!a->cv_.wait_for(lock, std::chrono::seconds(120), [&] { return a->idle_; })) {
      return nullptr;
    }
  }
  const std::vector<pid_t> cores = Children(a->agent_);
  if (cores.size() != 1) return nullptr;
  a->core_ = cores.front();
  return a;
}

Agent::~Agent() {
  // A failed fork leaves -1 here, and kill(-1) would signal every process this user may signal.
  if (agent_ > 0) {
    kill(agent_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300 && waitpid(agent_, &status, WNOHANG) == 0; ++i) usleep(100 * 1000);
    // The loop allows 300 * 100 ms = 30 s. If it already reaped the child, this call returns -1
    // rather than 0 and the kill is skipped.
    if (waitpid(agent_, &status, WNOHANG) == 0) {
      kill(agent_, SIGKILL);
      waitpid(agent_, &status, 0);
    }
  }
  if (svc_) svc_->Stop();
}

void Agent::OnRequest(const fakes::RecordedRequest& r) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (r.Method == "GET" && r.Path == "/api/agent/jobs") {
    // Only the first fetch after Run arms the flag is timed; later polls leave fetched_ alone.
    if (waiting_fetch_) {
      waiting_fetch_ = false;
      fetched_ = now;
    }
    return;
  }
  if (r.Method != "PUT" || r.Path != "/api/agent/status") return;
  auto st = structs::DecodeStatus(r.Body);
  if (!st) return;
  if (st->Job) {
    job_status_ = st->Job->Status;
    if (!st->Job->Error.empty()) job_error_ = st->Job->Error;
  }
  if (st->Status == "busy") busy_ = true;
  if (st->Status == "idle") {
    idle_ = true;
    // An "idle" push with no "busy" before it belongs to the time before the job and must not end
    // the run.
    if (busy_ && !idle_after_busy_) {
      idle_after_busy_ = true;
      ended_ = now;
    }
  }
  cv_.notify_all();
}

JobRun Agent::Run(std::string body, std::chrono::seconds bound) {
  JobRun run;
  // The core's peak counts from here.
  std::ofstream("/proc/" + std::to_string(core_) + "/clear_refs") << "5";
  const size_t before = CoreRSS();
  std::chrono::steady_clock::time_point queued;
  {
    // Reset before queueing, or a quick agent's fetch and "busy" push could be wiped. Runs must
    // not overlap, since they share these fields.
    std::lock_guard lock(mu_);
    waiting_fetch_ = true;
    fetched_.reset();
    busy_ = idle_after_busy_ = false;
    job_status_.clear();
    job_error_.clear();
    queued = std::chrono::steady_clock::now();
  }
  svc_->QueueRawJob(std::move(body));
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, bound, [&] { return idle_after_busy_; })) return run;
  const size_t peak = StatusBytes(core_, "VmHWM");
  run.ok = true;
  // A fetch already under way when the job was queued took it: it counts from the queueing.
  run.seconds = std::chrono::duration<double>(ended_ - fetched_.value_or(queued)).count();
  // Unsigned subtraction would wrap if the peak read as 0; 260 MiB after 200 MiB reports 60 MiB.
  run.peak_bytes = peak > before ? peak - before : 0;
  run.job_status = job_status_;
  run.job_error = job_error_;
  return run;
}

size_t Agent::CoreRSS() const { return StatusBytes(core_, "VmRSS"); }

std::string Agent::LogTail(size_t bytes) const {
  std::ifstream in(dir_ + "/agent.log");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

}  // namespace zvk::benchagent
