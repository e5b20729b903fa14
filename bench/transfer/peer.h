// Helpers of the transfer benchmarks: peers in processes of their own (so that their memory never
// counts as the agent's), a storage peer that streams objects to and from disk, measured runs in
// child processes, and generated content.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zvk::bench {

namespace fs = std::filesystem;

inline int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : def;
}

// A scratch directory below $ZVK_BENCH_DIR (default the temp directory), removed at exit.
struct Scratch {
  explicit Scratch(const char* prefix) {
    const char* base = std::getenv("ZVK_BENCH_DIR");
    std::string tmpl = (fs::path(base ? base : fs::temp_directory_path().string()) /
                        (std::string(prefix) + "-XXXXXX"))
                           .string();
    path = mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string Fresh(const std::string& name) const {
    const std::string dir = path + "/" + name;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
  }
  std::string path;
};

// The peak resident memory of the calling process so far, in MiB (VmHWM).
inline double PeakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

struct Measured {
  double seconds = 0;
  double peak_mib = 0;  // the child's own peak, its children not included
  bool ok = false;
};

// Runs `fn` in a child process: the wall time and the child's own peak resident memory.
inline Measured InChild(const std::function<bool()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const bool ok = fn();
    const double peak = PeakMiB();
    if (write(fds[1], &peak, sizeof peak) != sizeof peak) _exit(2);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  Measured m;
  if (read(fds[0], &m.peak_mib, sizeof m.peak_mib) != sizeof m.peak_mib) m.peak_mib = 0;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

// Times a shell command (the yardsticks).
inline Measured Shell(const std::string& cmd) {
  const auto start = std::chrono::steady_clock::now();
  Measured m;
  m.ok = std::system(cmd.c_str()) == 0;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return m;
}

// Servers built by `setup` in a process of their own, which dies with the benchmark. Call before
// any thread exists. `setup` returns the ports to report, in order.
class PeerProcess {
 public:
  explicit PeerProcess(const std::function<std::vector<int>()>& setup) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      const std::vector<int> ports = setup();
      for (int port : ports) {
        if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
      }
      close(fds[1]);
      for (;;) pause();
    }
    close(fds[1]);
    int port = 0;
    while (read(fds[0], &port, sizeof port) == sizeof port) ports_.push_back(port);
    close(fds[0]);
    if (ports_.empty()) std::abort();
  }
  ~PeerProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port(size_t i = 0) const { return ports_.at(i); }

 private:
  pid_t pid_ = -1;
  std::vector<int> ports_;
};

// Starts `server` on a loopback port in a task that serves for the life of the peer process
// (which ends by being killed).
inline int Listen(httplib::Server& server) {
  static std::vector<std::jthread> tasks;
  server.set_tcp_nodelay(true);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) std::abort();
  tasks.emplace_back([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  return port;
}

// Object storage on disk behind pre-signed-style URLs: PUT streams the body (sized or chunked)
// into a file of `dir` named after the path, GET streams it back. With `gzip_downloads` a GET
// answers with "Content-Encoding: gzip" and a gzip stream of stored blocks, as storage that
// compresses downloads does, without spending the storage process's time on compression.
inline void ServeDisk(httplib::Server& server, std::string dir, bool gzip_downloads) {
  auto file = [dir](const httplib::Request& req) {
    std::string name = req.path;
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    return dir + "/" + name;
  };
  server.Put(".*", [file](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    FILE* out = std::fopen(file(req).c_str(), "wb");
    if (out == nullptr) {
      res.status = 500;
      return;
    }
    const bool ok =
        reader([&](const char* data, size_t len) { return std::fwrite(data, 1, len, out) == len; });
    res.status = std::fclose(out) == 0 && ok ? 200 : 500;
  });
  server.Get(".*", [file, gzip_downloads](const httplib::Request& req, httplib::Response& res) {
    auto in = std::shared_ptr<FILE>(std::fopen(file(req).c_str(), "rb"), [](FILE* f) {
      if (f) std::fclose(f);
    });
    if (!in) {
      res.status = 404;
      return;
    }
    if (!gzip_downloads) {
      std::fseek(in.get(), 0, SEEK_END);
      const auto size = static_cast<size_t>(std::ftell(in.get()));
      std::fseek(in.get(), 0, SEEK_SET);
      res.set_content_provider(size, "application/octet-stream",
                               [in, buf = std::make_shared<std::vector<char>>(1 << 20)](
                                   size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::fseek(in.get(), static_cast<long>(offset), SEEK_SET);
                                 const size_t n = std::fread(
                                     buf->data(), 1, std::min(length, buf->size()), in.get());
                                 return n > 0 && sink.write(buf->data(), n);
                               });
      return;
    }
    auto zs = std::shared_ptr<z_stream>(new z_stream{}, [](z_stream* z) {
      deflateEnd(z);
      delete z;
    });
    deflateInit2(zs.get(), Z_NO_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    res.set_header("Content-Encoding", "gzip");
    res.set_chunked_content_provider(
        "application/octet-stream", [in, zs, inbuf = std::make_shared<std::vector<char>>(1 << 20),
                                     outbuf = std::make_shared<std::vector<char>>(
                                         (1 << 20) + 4096)](size_t, httplib::DataSink& sink) {
          const size_t n = std::fread(inbuf->data(), 1, inbuf->size(), in.get());
          zs->next_in = reinterpret_cast<Bytef*>(inbuf->data());
          zs->avail_in = static_cast<uInt>(n);
          const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
          do {
            zs->next_out = reinterpret_cast<Bytef*>(outbuf->data());
            zs->avail_out = static_cast<uInt>(outbuf->size());
            deflate(zs.get(), flush);
            const size_t have = outbuf->size() - zs->avail_out;
            if (have > 0 && !sink.write(outbuf->data(), have)) return false;
          } while (zs->avail_out == 0);
          if (n == 0) sink.done();
          return true;
        });
  });
}

// Text from a small vocabulary, so that content compresses like configuration source.
inline std::string Words(size_t bytes, uint64_t seed) {
  static const char* kWords[] = {"resource", "variable", "module",   "output", "provider", "{",
                                 "}",        "=",        "\"name\"", "count",  "for_each", "\n"};
  std::mt19937_64 rng(seed);
  std::string s;
  s.reserve(bytes + 16);
  while (s.size() < bytes) {
    s += kWords[rng() % std::size(kWords)];
    s += ' ';
  }
  s.resize(bytes);
  return s;
}

}  // namespace zvk::bench
