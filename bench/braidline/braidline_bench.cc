// Braidline throughput and latency between two processes over a Unix socket, next to the raw
// socket's throughput and round trip measured in the same run.
//
// The process forks a peer before the benchmarks start. The peer serves a session on one socket
// (streams starting with 'S' are drained and answered with one byte at their end, streams
// starting with 'E' are echoed) and drains the raw socket in 8-byte-length-prefixed rounds.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "lib/braidline/session.h"

namespace braidline = zvk::braidline;

// Heap allocations of the process, to show that moving data costs none per frame.
static std::atomic<uint64_t> g_allocs{0};
// Replacing operator new with malloc and operator delete with free is the standard's own pairing;
// the compiler's heuristic cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr size_t kChunk = 256 << 10;

// The session settings: the defaults, or with BRAIDLINE_BENCH_WINDOW (bytes) a larger stream
// window on both ends.
std::shared_ptr<braidline::Config> Config() {
  auto c = braidline::DefaultConfig();
  if (const char* w = std::getenv("BRAIDLINE_BENCH_WINDOW")) {
    c->MaxStreamWindowSize = static_cast<uint32_t>(std::strtoul(w, nullptr, 10));
  }
  return c;
}

int g_raw = -1;
std::shared_ptr<braidline::Session> g_session;

// The 256 KiB buffers of the benchmark's own writers and readers, raw socket and streams alike,
// are allocated once and reused, so that a run measures moving data rather than fresh pages.
class BufferPool {
 public:
  std::unique_ptr<char[]> Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    auto b = std::make_unique<char[]>(kChunk);
    std::memset(b.get(), 'x', kChunk);
    return b;
  }
  void Give(std::unique_ptr<char[]> b) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};
BufferPool g_buffers;

// A pooled buffer for the time of one stream or benchmark.
struct PooledBuffer {
  std::unique_ptr<char[]> b = g_buffers.Take();
  ~PooledBuffer() { g_buffers.Give(std::move(b)); }
  std::span<char> span() { return {b.get(), kChunk}; }
};

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void PeerStream(std::shared_ptr<braidline::Stream> s) {
  PooledBuffer pooled;
  std::span<char> buf = pooled.span();
  char mode;
  if (s->Read(std::span(&mode, 1)).n != 1) return;
  for (;;) {
    auto r = s->Read(buf);
    if (mode == 'E' && r.n > 0 && s->Write(buf.first(r.n)).err) break;
    if (r.err) break;
  }
  if (mode == 'S') (void)s->Write(std::string_view("k"));
  (void)s->Close();
}

int Peer(int mux_fd, int raw_fd) {
  std::jthread raw([raw_fd] {
    PooledBuffer pooled;
    std::span<char> buf = pooled.span();
    for (;;) {
      char len[8];
      if (!ReadAll(raw_fd, len, 8)) return;
      uint64_t n;
      std::memcpy(&n, len, 8);
      while (n > 0) {
        ssize_t r = ::read(raw_fd, buf.data(), std::min<uint64_t>(n, buf.size()));
        if (r <= 0) return;
        n -= static_cast<uint64_t>(r);
      }
      if (!WriteAll(raw_fd, "k", 1)) return;
    }
  });
  auto session = braidline::Server(braidline::NewFdConn(mux_fd), Config());
  if (!session) return 2;
  // Stream threads that have finished are joined as new streams come, so that the peer holds only
  // the threads of live streams.
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };
  std::list<Worker> workers;
  for (;;) {
    auto s = (*session)->AcceptStream();
    if (!s) break;
    workers.remove_if([](const Worker& w) { return w.done->load(); });
    Worker& w = workers.emplace_back();
    w.thread = std::jthread([s = *s, done = w.done] {
      PeerStream(s);
      done->store(true);
    });
  }
  return 0;
}

void SinkStream(uint64_t bytes) {
  auto s = *g_session->OpenStream();
  PooledBuffer pooled;
  (void)s->Write(std::string_view("S"));
  for (uint64_t sent = 0; sent < bytes; sent += kChunk) (void)s->Write(pooled.span());
  (void)s->Close();
  char ack;
  (void)s->Read(std::span(&ack, 1));
}

using BenchClock = std::chrono::steady_clock;

double SecondsSince(BenchClock::time_point t0) {
  return std::chrono::duration<double>(BenchClock::now() - t0).count();
}

// Moves bytes over the raw socket in 256 KiB writes and waits for the peer's one-byte answer.
void RawTransfer(uint64_t bytes) {
  PooledBuffer buf;
  char len[8];
  std::memcpy(len, &bytes, 8);
  WriteAll(g_raw, len, 8);
  for (uint64_t sent = 0; sent < bytes; sent += kChunk) WriteAll(g_raw, buf.b.get(), kChunk);
  char ack;
  ReadAll(g_raw, &ack, 1);
}

// One 64-byte round (after its 8-byte length) over the raw socket, answered with one byte.
void RawRoundTrip() {
  char req[8 + 64] = {};
  const uint64_t n = 64;
  std::memcpy(req, &n, 8);
  WriteAll(g_raw, req, sizeof(req));
  char ack;
  ReadAll(g_raw, &ack, 1);
}

// This VM's socket figures swing by up to 4x from one second to the next (a wake-up that crosses to
// an idle CPU costs far more than one that does not), so every multiplexer benchmark also runs the
// raw socket's equivalent in the same iterations, alternating with its own work, and reports the
// ratio of the two ("of_raw") besides its own figure.
void ReportOfRaw(benchmark::State& state, double raw_seconds, double mux_seconds) {
  state.counters["of_raw"] = mux_seconds > 0 ? raw_seconds / mux_seconds : 0;
}

void BM_RawSocket(benchmark::State& state) {
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
  for (auto _ : state) RawTransfer(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RawSocket)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// The raw socket's own round trip, for BM_RoundTrip.
void BM_RawRoundTrip(benchmark::State& state) {
  for (auto _ : state) RawRoundTrip();
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Throughput of `streams` streams of `per_stream` bytes each, against one raw transfer of the same
// total in the same iteration; of_raw is the multiplexer's throughput over the raw socket's.
void Throughput(benchmark::State& state, int streams, uint64_t per_stream) {
  const uint64_t total = per_stream * static_cast<uint64_t>(streams);
  uint64_t allocs = 0;
  double raw = 0, mux = 0;
  for (auto _ : state) {
    auto t0 = BenchClock::now();
    RawTransfer(total);
    raw += SecondsSince(t0);
    const uint64_t allocs0 = g_allocs.load();
    t0 = BenchClock::now();
    if (streams == 1) {
      SinkStream(per_stream);
    } else {
      std::vector<std::jthread> threads;
      for (int i = 0; i < streams; ++i) threads.emplace_back([&] { SinkStream(per_stream); });
    }
    const double took = SecondsSince(t0);
    allocs += g_allocs.load() - allocs0;
    mux += took;
    state.SetIterationTime(took);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  ReportOfRaw(state, raw, mux);
  // Heap allocations per 256 KiB write: below one shows that moving data allocates nothing per
  // frame.
  if (streams == 1) {
    state.counters["allocs_per_op"] =
        static_cast<double>(allocs) / static_cast<double>(state.iterations() * (total / kChunk));
  }
}

void BM_OneStream(benchmark::State& state) {
  Throughput(state, 1, static_cast<uint64_t>(state.range(0)) << 20);
}
BENCHMARK(BM_OneStream)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SixteenStreams(benchmark::State& state) {
  Throughput(state, 16, static_cast<uint64_t>(state.range(0)) << 20);
}
BENCHMARK(BM_SixteenStreams)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);

// Round trip of a 64-byte request on its own stream; with range(0) = 1 a bulk stream runs
// meanwhile. Raw round trips alternate with the stream's in rounds of 64; raw_us is their mean and
// of_raw the stream's round trip in multiples of it ("x_idle_raw" against the raw round trip taken
// in rounds where the bulk stream pauses, so that the raw socket meets an idle machine).
void BM_RoundTrip(benchmark::State& state) {
  constexpr int kRound = 64;
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::atomic<int> parked{0};
  std::jthread bulk;
  const bool loaded = state.range(0) == 1;
  if (loaded) {
    bulk = std::jthread([&] {
      auto s = *g_session->OpenStream();
      PooledBuffer buf;
      (void)s->Write(std::string_view("S"));
      while (!stop.load()) {
        if (paused.load()) {
          parked.store(1);
          while (paused.load() && !stop.load())
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          parked.store(0);
          continue;
        }
        (void)s->Write(buf.span());
      }
      (void)s->Close();
      char ack;
      (void)s->Read(std::span(&ack, 1));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto s = *g_session->OpenStream();
  (void)s->Write(std::string_view("E"));
  char req[64] = {}, resp[64];
  uint64_t allocs = 0;
  double raw = 0, rawIdle = 0, mux = 0;
  int64_t raws = 0, rawIdles = 0;
  int n = 0;
  for (auto _ : state) {
    if (n++ % kRound == 0) {
      auto t0 = BenchClock::now();
      for (int i = 0; i < kRound; ++i) RawRoundTrip();
      raw += SecondsSince(t0);
      raws += kRound;
      if (loaded) {
        // The bulk stream stops between two writes; the socket drains before the raw rounds.
        paused.store(true);
        while (parked.load() == 0) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        t0 = BenchClock::now();
        for (int i = 0; i < kRound; ++i) RawRoundTrip();
        rawIdle += SecondsSince(t0);
        rawIdles += kRound;
        paused.store(false);
      }
    }
    const uint64_t allocs0 = g_allocs.load();
    auto t0 = BenchClock::now();
    (void)s->Write(req);
    size_t got = 0;
    while (got < sizeof(resp)) got += s->Read(std::span(resp).subspan(got)).n;
    const double took = SecondsSince(t0);
    allocs += g_allocs.load() - allocs0;
    mux += took;
    state.SetIterationTime(took);
  }
  const double iters = static_cast<double>(state.iterations());
  const double rawMean = raws > 0 ? raw / static_cast<double>(raws) : 0;
  state.counters["raw_us"] = rawMean * 1e6;
  state.counters["of_raw"] = rawMean > 0 ? mux / iters / rawMean : 0;
  if (loaded && rawIdles > 0) {
    state.counters["x_idle_raw"] = mux / iters / (rawIdle / static_cast<double>(rawIdles));
  }
  if (!loaded) state.counters["allocs_per_op"] = static_cast<double>(allocs) / iters;
  (void)s->Close();
  stop.store(true);
}
BENCHMARK(BM_RoundTrip)
    ->ArgName("bulk")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  int mux[2], raw[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mux) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, raw) != 0) {
    return 1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(mux[0]);
    ::close(raw[0]);
    ::_exit(Peer(mux[1], raw[1]));
  }
  ::close(mux[1]);
  ::close(raw[1]);
  g_raw = raw[0];
  g_session = *braidline::Client(braidline::NewFdConn(mux[0]), Config());

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  (void)g_session->Close();
  g_session.reset();
  ::shutdown(g_raw, SHUT_RDWR);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return 0;
}
