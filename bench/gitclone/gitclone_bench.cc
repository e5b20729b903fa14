// Times ingress jobs as a user pays for them: the whole agent of this build runs them through the
// fake service, by both cloners, on a tree of many small files and on one large file, against
// `git clone --depth 1` + `tar czf` by hand from the same server with the same credentials
// (BM_IngressJobVsShallowGit). Beside it, each cloner followed by the slug packer, in a process
// of its own so that its peak resident memory (its own and its git processes') is measured
// alone, against `git clone` + `tar czf` and `git clone --depth 1` + `tar czf` of a generated
// repository with history at half and at full scale, so that flat memory shows as equal peaks,
// and of the one large file. Repositories are served by git's HTTP backend on loopback, from a
// process of its own, to Basic credentials only.
//
//   ZVK_GIT_BENCH_FILES   files of the full tree (default 20000)
//   ZVK_GIT_BENCH_BYTES   content bytes of the full tree (default 200 MiB)
//   ZVK_GIT_BENCH_COMMITS commits of the full history (default 2000)
//   ZVK_GIT_BENCH_LARGE   bytes of the one large file (default 300 MB)
//   ZVK_GIT_BENCH_SMALL_FILES, _BYTES, _COMMITS  the ingress jobs' tree of small files (default
//                         20000 files of 20 MiB in all, 200 commits)
//   ZVK_GIT_BENCH_ROUNDS  interleaved rounds of each ingress job and its yardstick (default 2)
//   ZVK_GIT_BENCH_DIR     where repositories and clones are made (default the temp directory)

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "bench/agentrun/agentrun.h"
#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbincloner.h"
#include "core/components/ingress/cloner/gitcloner/gitcloner.h"
#include "lib/json/writer.h"
#include "lib/slug/slug.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/gitpeers/gitpeers.h"

namespace {

namespace fs = std::filesystem;
using zvk::fakes::Git;

int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : def;
}

struct Scratch {
  Scratch() {
    const char* base = std::getenv("ZVK_GIT_BENCH_DIR");
    std::string tmpl =
        (fs::path(base ? base : fs::temp_directory_path().string()) / "git-bench-XXXXXX").string();
    path = mkdtemp(tmpl.data());
    fs::create_directories(path + "/root");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

Scratch& Work() {
  static Scratch scratch;
  return scratch;
}

int server_port = 0;
pid_t server_pid = -1;
std::string upload_url;  // where ingress jobs upload their archive, in the server's process

// Every repository is served to these credentials only, as a hosted one is.
constexpr const char* kGitUser = "bench";
constexpr const char* kGitPassword = "bench-secret";

// The address of a served repository, with the credentials in it.
std::string RepoURL(const std::string& name) {
  return fmt::format("http://{}:{}@127.0.0.1:{}/{}", kGitUser, kGitPassword, server_port, name);
}

// Words from a small vocabulary, so that the content compresses like source text.
std::string Content(std::mt19937_64& rng, size_t bytes) {
  static const char* kWords[] = {"resource", "variable", "module",   "output", "provider", "{",
                                 "}",        "=",        "\"name\"", "count",  "for_each", "\n"};
  std::string s;
  while (s.size() < bytes) {
    s += kWords[rng() % std::size(kWords)];
    s += ' ';
  }
  s.resize(bytes);
  return s;
}

// A bare repository "repo-<scale>.git" with `files` files of about `bytes` bytes in all, 100
// files per directory, and `commits` commits (the first adds everything, each later one changes
// one file), written through one git fast-import and repacked.
std::string Generate(int scale, int64_t files, int64_t bytes, int64_t commits) {
  const std::string name = "repo-" + std::to_string(scale) + ".git";
  const std::string bare = Work().path + "/root/" + name;
  if (fs::exists(bare)) return name;
  Git(Work().path, {"init", "-q", "--bare", bare});
  Git(bare, {"config", "uploadpack.allowAnySHA1InWant", "true"});
  FILE* in = popen(("git -C '" + bare + "' fast-import --quiet").c_str(), "w");
  if (!in) std::abort();
  std::mt19937_64 rng(42);
  const size_t each = static_cast<size_t>(bytes / files);
  auto path = [](int64_t i) {
    return "d" + std::to_string(i / 10000) + "/e" + std::to_string(i / 100 % 100) + "/f" +
           std::to_string(i) + ".tf";
  };
  auto blob = [&](const std::string& data) {
    std::fprintf(in, "data %zu\n", data.size());
    std::fwrite(data.data(), 1, data.size(), in);
    std::fputc('\n', in);
  };
  for (int64_t c = 0; c < commits; ++c) {
    std::fprintf(in, "commit refs/heads/main\ncommitter Bench <bench@example.com> %lld +0000\n",
                 static_cast<long long>(1700000000 + c));
    blob("commit " + std::to_string(c));
    for (int64_t i = c == 0 ? 0 : (c * 7919) % files; i < (c == 0 ? files : (c * 7919) % files + 1);
         ++i) {
      std::fprintf(in, "M 100644 inline %s\n", path(i).c_str());
      blob(Content(rng, c == 0 ? each : each / 2 + 1));
    }
  }
  if (pclose(in) != 0) std::abort();
  // fast-import stores most blobs whole; a hosted repository is repacked with deltas computed, so
  // that a server answers a shallow fetch by reusing them instead of searching for deltas anew.
  Git(bare, {"repack", "-a", "-d", "-f", "-q"});
  return name;
}

// A bare repository "large.git" whose one commit holds one file of `bytes` random bytes,
// repacked.
std::string GenerateLarge(int64_t bytes) {
  const std::string name = "large.git";
  const std::string bare = Work().path + "/root/" + name;
  if (fs::exists(bare)) return name;
  Git(Work().path, {"init", "-q", "--bare", bare});
  Git(bare, {"config", "uploadpack.allowAnySHA1InWant", "true"});
  FILE* in = popen(("git -C '" + bare + "' fast-import --quiet").c_str(), "w");
  if (!in) std::abort();
  std::mt19937_64 rng(43);
  std::fprintf(in,
               "commit refs/heads/main\ncommitter Bench <bench@example.com> 1700000000 +0000\n");
  std::fprintf(in, "data 5\nlarge\n");
  // Random bytes, as in a binary build artifact: neither git nor gzip can shrink them.
  std::string data(static_cast<size_t>(bytes), '\0');
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t r = rng();
    std::memcpy(data.data() + i, &r, 8);
  }
  std::fprintf(in, "M 100644 inline big.bin\ndata %zu\n", data.size());
  std::fwrite(data.data(), 1, data.size(), in);
  std::fputc('\n', in);
  if (pclose(in) != 0) std::abort();
  Git(bare, {"repack", "-a", "-d", "-f", "-q"});
  return name;
}

struct Measured {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

// Runs `fn` in a child process; its wall time and the peak resident memory of it and its
// descendants.
Measured InChild(const std::function<bool()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(fn() ? 0 : 1);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Measured m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

class FileWriter final : public zvk::slug::Writer {
 public:
  explicit FileWriter(const std::string& path) : out_(path, std::ios::binary) {}
  zvk::Result<void> Write(std::span<const char> data) override {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out_) return zvk::Fail("write failed");
    return {};
  }

 private:
  std::ofstream out_;
};

std::string Fresh(const std::string& name) {
  const std::string dir = Work().path + "/" + name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir;
}

// An ingress job as the service hands it out: a clone of `url` at "main" by the cloner `type`,
// its variables extracted, its archive uploaded to the store of the server's process.
std::string IngressJob(const std::string& type, const std::string& url) {
  std::string body;
  zvk::json::Writer w(body);
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("type").String("ingress");
  w.Key("data").BeginObject();
  w.Key("ingressable_entity_id").String("ie-bench");
  w.Key("type").String(type);
  w.Key("source").BeginObject().Key("url").String(url).Key("ref").String("main").EndObject();
  w.Key("should_extract_variables").Bool(true);
  w.Key("max_slug_size").Int(int64_t{1} << 40);
  w.Key("upload_url").String(upload_url);
  w.EndObject();
  w.EndObject();
  return body;
}

// The whole agent of this build (launcher and core, against the fake service) runs ingress jobs
// with credentials for the repository, by the cloner "gitbinary" (range 1: 0) or "git" (1), of
// the many-small-files tree (range 0: 0) or the one large file (1). Each job is timed from the
// fetch that takes it to the agent's "idle" push after it: the clone, the variables' extraction,
// the packing, the upload and the removal of the job's directories. Rounds interleave the job
// with the yardstick, `git clone --depth 1` + `tar czf` by hand with the same credentials, and
// the best of each counts (ZVK_GIT_BENCH_ROUNDS, default 2). Bound: the job at most 1.0 times
// the yardstick.
constexpr double kIngressBound = 1.0;
void BM_IngressJobVsShallowGit(benchmark::State& state) {
  const bool large = state.range(0) == 1;
  const std::string type = state.range(1) == 1 ? "git" : "gitbinary";
  const int64_t files = EnvInt("ZVK_GIT_BENCH_SMALL_FILES", 20000);
  const std::string name = large ? GenerateLarge(EnvInt("ZVK_GIT_BENCH_LARGE", 300'000'000))
                                 : Generate(0, files, EnvInt("ZVK_GIT_BENCH_SMALL_BYTES", 20 << 20),
                                            EnvInt("ZVK_GIT_BENCH_SMALL_COMMITS", 200));
  const std::string url = RepoURL(name);
  const std::string label =
      type + (large ? ", one large file" : ", " + std::to_string(files) + " files");
  state.SetLabel(label);
  for (auto _ : state) {
    const std::string dir = Fresh("ingress-agent");
    auto agent = zvk::benchagent::Agent::Start(dir, "ingress");
    if (!agent) {
      state.SkipWithError("the agent did not start");
      break;
    }
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double job_s = kInf, git_s = kInf;
    std::string failure;
    for (int64_t round = 0; round < EnvInt("ZVK_GIT_BENCH_ROUNDS", 2); ++round) {
      const std::string clone = Fresh("ingress-git");
      const Measured shallow = InChild([&] {
        return std::system(("git clone -q --depth 1 '" + url + "' '" + clone + "' && tar czf '" +
                            Work().path + "/ingress-git.tgz' -C '" + clone + "' .")
                               .c_str()) == 0;
      });
      const zvk::benchagent::JobRun job = agent->Run(IngressJob(type, url));
      if (!shallow.ok || !job.ok || job.job_status != "finished") {
        failure = "a contender failed: " + job.job_status + " " + job.job_error;
        break;
      }
      job_s = std::min(job_s, job.seconds);
      git_s = std::min(git_s, shallow.seconds);
    }
    if (!failure.empty()) {
      std::fprintf(stderr, "%s\n%s\n", failure.c_str(), agent->LogTail().c_str());
      state.SkipWithError(failure.c_str());
      break;
    }
    agent.reset();
    const double ratio = job_s / git_s;
    state.SetIterationTime(job_s);
    state.counters["agent_job_s"] = job_s;
    state.counters["git_shallow_tar_s"] = git_s;
    state.counters["ratio_vs_shallow"] = ratio;
    std::fprintf(stderr,
                 "%s: ingress job %.2f s, clone --depth 1 + tar %.2f s: %.2fx (bound %.1fx)\n",
                 label.c_str(), job_s, git_s, ratio, kIngressBound);
    if (ratio > kIngressBound) {
      state.SkipWithError("the ingress job took longer than git clone --depth 1 and tar");
    }
  }
}
BENCHMARK(BM_IngressJobVsShallowGit)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_GitbinaryCloneAndPackVsGit(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));  // halves of the full tree
  const int64_t files = EnvInt("ZVK_GIT_BENCH_FILES", 20000) * scale / 2;
  const int64_t bytes = EnvInt("ZVK_GIT_BENCH_BYTES", 200 << 20) * scale / 2;
  const int64_t commits = EnvInt("ZVK_GIT_BENCH_COMMITS", 2000) * scale / 2;
  const std::string name = Generate(scale, files, bytes, commits);
  const std::string url = RepoURL(name);

  for (auto _ : state) {
    const std::string clone = Fresh("agent");
    const Measured agent = InChild([&] {
      zvk::cloner::Settings settings;
      settings["url"] = zvk::record::RawJSON{"\"" + url + "\""};
      settings["ref"] = zvk::record::RawJSON{"\"main\""};
      auto c = zvk::gitbincloner::New({}, settings);
      if (!c || !(*c)->Clone(zvk::Background(), clone)) return false;
      auto packer = zvk::slug::NewPacker();
      FileWriter out(Work().path + "/agent.tgz");
      return packer && packer->Pack(clone, out).has_value();
    });
    auto shell = [&](const std::string& flags) {
      const std::string dir = Fresh("git");
      return InChild([&] {
        const std::string cmd = "git clone -q " + flags + " '" + url + "' '" + dir +
                                "' && tar czf '" + Work().path + "/git.tgz' -C '" + dir + "' .";
        return std::system(cmd.c_str()) == 0;
      });
    };
    const Measured full = shell("");
    const Measured shallow = shell("--depth 1");
    if (!agent.ok || !full.ok || !shallow.ok) state.SkipWithError("a contender failed");
    state.SetIterationTime(agent.seconds);
    state.counters["files"] = static_cast<double>(files);
    state.counters["tree_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["commits"] = static_cast<double>(commits);
    state.counters["agent_s"] = agent.seconds;
    state.counters["git_clone_tar_s"] = full.seconds;
    state.counters["git_shallow_tar_s"] = shallow.seconds;
    state.counters["ratio_vs_clone"] = agent.seconds / full.seconds;
    state.counters["ratio_vs_shallow"] = agent.seconds / shallow.seconds;
    state.counters["agent_peak_MiB"] = agent.peak_mib;
    state.counters["git_clone_peak_MiB"] = full.peak_mib;
  }
}
BENCHMARK(BM_GitbinaryCloneAndPackVsGit)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The "git" cloner (the git library inside the agent) followed by the slug packer, against
// `git clone` + `tar czf`; with the default refspec its ladder ends in the full fetch.
void BM_GitCloneAndPackVsGit(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  const int64_t files = EnvInt("ZVK_GIT_BENCH_FILES", 20000) * scale / 2;
  const int64_t bytes = EnvInt("ZVK_GIT_BENCH_BYTES", 200 << 20) * scale / 2;
  const int64_t commits = EnvInt("ZVK_GIT_BENCH_COMMITS", 2000) * scale / 2;
  const std::string url = RepoURL(Generate(scale, files, bytes, commits));
  for (auto _ : state) {
    const std::string clone = Fresh("agent-git");
    const Measured agent = InChild([&] {
      zvk::cloner::Settings settings;
      settings["url"] = zvk::record::RawJSON{"\"" + url + "\""};
      settings["ref"] = zvk::record::RawJSON{"\"main\""};
      auto c = zvk::gitcloner::New({}, settings);
      if (!c || !(*c)->Clone(zvk::Background(), clone)) return false;
      auto packer = zvk::slug::NewPacker();
      FileWriter out(Work().path + "/agent-git.tgz");
      return packer && packer->Pack(clone, out).has_value();
    });
    auto shell = [&](const std::string& flags) {
      const std::string dir = Fresh("git-ref");
      return InChild([&] {
        return std::system(("git clone -q " + flags + " '" + url + "' '" + dir + "' && tar czf '" +
                            Work().path + "/git-ref.tgz' -C '" + dir + "' .")
                               .c_str()) == 0;
      });
    };
    const Measured full = shell("");
    const Measured shallow = shell("--depth 1");
    if (!agent.ok || !full.ok || !shallow.ok) state.SkipWithError("a contender failed");
    state.SetIterationTime(agent.seconds);
    state.counters["files"] = static_cast<double>(files);
    state.counters["agent_s"] = agent.seconds;
    state.counters["git_clone_tar_s"] = full.seconds;
    state.counters["git_shallow_tar_s"] = shallow.seconds;
    state.counters["ratio_vs_clone"] = agent.seconds / full.seconds;
    state.counters["ratio_vs_shallow"] = agent.seconds / shallow.seconds;
    state.counters["agent_peak_MiB"] = agent.peak_mib;
    state.counters["git_clone_peak_MiB"] = full.peak_mib;
  }
}
BENCHMARK(BM_GitCloneAndPackVsGit)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Both cloners, each followed by the slug packer, on the one large file against the yardstick
// `git clone --depth 1` + `tar czf` (range 0: "gitbinary", 1: "git").
void BM_LargeFileVsShallowGit(benchmark::State& state) {
  const bool library = state.range(0) == 1;
  const int64_t bytes = EnvInt("ZVK_GIT_BENCH_LARGE", 300'000'000);
  const std::string url = RepoURL(GenerateLarge(bytes));
  state.SetLabel(library ? "git" : "gitbinary");
  for (auto _ : state) {
    const std::string clone = Fresh("agent-large");
    const Measured agent = InChild([&] {
      zvk::cloner::Settings settings;
      settings["url"] = zvk::record::RawJSON{"\"" + url + "\""};
      settings["ref"] = zvk::record::RawJSON{"\"main\""};
      if (library) {
        auto c = zvk::gitcloner::New({}, settings);
        if (!c || !(*c)->Clone(zvk::Background(), clone)) return false;
      } else {
        auto c = zvk::gitbincloner::New({}, settings);
        if (!c || !(*c)->Clone(zvk::Background(), clone)) return false;
      }
      auto packer = zvk::slug::NewPacker();
      FileWriter out(Work().path + "/agent-large.tgz");
      return packer && packer->Pack(clone, out).has_value();
    });
    const std::string dir = Fresh("git-large");
    const Measured shallow = InChild([&] {
      return std::system(("git clone -q --depth 1 '" + url + "' '" + dir + "' && tar czf '" +
                          Work().path + "/git-large.tgz' -C '" + dir + "' .")
                             .c_str()) == 0;
    });
    if (!agent.ok || !shallow.ok) state.SkipWithError("a contender failed");
    state.SetIterationTime(agent.seconds);
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["agent_s"] = agent.seconds;
    state.counters["git_shallow_tar_s"] = shallow.seconds;
    state.counters["ratio_vs_shallow"] = agent.seconds / shallow.seconds;
    state.counters["agent_peak_MiB"] = agent.peak_mib;
    state.counters["agent_peak_over_file"] =
        agent.peak_mib * (1 << 20) / static_cast<double>(bytes);
    state.counters["git_shallow_peak_MiB"] = shallow.peak_mib;
  }
}
BENCHMARK(BM_LargeFileVsShallowGit)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The server gets a process of its own before any thread exists, so that its memory and the
  // backend's never count as the agent's.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const std::string root = Work().path + "/root";
  server_pid = fork();
  if (server_pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
    close(fds[0]);
    zvk::fakes::GitHttpBackend server(root);
    server.RequireBasicAuth(kGitUser, kGitPassword);
    auto store = zvk::fakes::BlobStore::Start();
    if (!store) _exit(1);
    const int port = server.port();
    const std::string upload = (*store)->URL("/slug?sig=x");
    const size_t n = upload.size();
    if (write(fds[1], &port, sizeof port) != sizeof port ||
        write(fds[1], &n, sizeof n) != sizeof n ||
        write(fds[1], upload.data(), n) != static_cast<ssize_t>(n)) {
      _exit(1);
    }
    close(fds[1]);
    pause();
    _exit(0);
  }
  close(fds[1]);
  size_t n = 0;
  if (read(fds[0], &server_port, sizeof server_port) != sizeof server_port ||
      read(fds[0], &n, sizeof n) != sizeof n) {
    return 1;
  }
  upload_url.resize(n);
  if (read(fds[0], upload_url.data(), n) != static_cast<ssize_t>(n)) return 1;
  close(fds[0]);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(server_pid, SIGKILL);
  waitpid(server_pid, nullptr, 0);
  return 0;
}
