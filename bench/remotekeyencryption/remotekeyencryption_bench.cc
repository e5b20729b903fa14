// Throughput of the encrypted blob format against plain AES-256-GCM through OpenSSL's EVP
// interface on the same data in 1 MiB chunks, measured in the same run, and the peak memory of
// an encrypted upload of 1 GiB to a loopback sink.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "internal/hyok/crypto/stowkeep.h"
#include "lib/remotekeyencryption/blob.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace rke = zvk::remotekeyencryption;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kTotal = 512 * kMiB;
const std::string kKey(32, 'k');
const std::string kAD = "bench-object";

// 1 MiB of varied bytes, repeated as the plaintext.
const std::string& Pattern() {
  static const std::string p = [] {
    std::string s(kMiB, '\0');
    uint32_t x = 2463534242u;
    for (char& c : s) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }();
  return p;
}

class Discard final : public zvk::retryhttp::Writer {
 public:
  zvk::Result<size_t> Write(std::string_view b) override {
    n += b.size();
    return b.size();
  }
  size_t n = 0;
};

// Writes `total` bytes of the pattern in 1 MiB writes.
void EncryptInto(zvk::retryhttp::Writer& dst, size_t total) {
  auto w = rke::NewStreamWriter(kKey, kAD, dst).value();
  for (size_t done = 0; done < total; done += kMiB) (void)w->Write(Pattern());
  (void)w->Close();
}

// The blob of 512 MiB of the pattern, made once.
std::shared_ptr<const std::string> Blob() {
  static const auto b = [] {
    zvk::retryhttp::StringWriter out;
    out.out.reserve(kTotal + kTotal / 64);
    EncryptInto(out, kTotal);
    return std::make_shared<const std::string>(std::move(out.out));
  }();
  return b;
}

// Plain AES-256-GCM in 1 MiB chunks, one context, a nonce per chunk: encryption of the pattern
// that the blob writer gets, decryption of the blob's own 512 MiB as the reader gets them.
double BaselineSeconds(bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* key = reinterpret_cast<const unsigned char*>(kKey.data());
  encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr)
          : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  const auto blob = Blob();
  std::string out(kMiB + 16, '\0');
  unsigned char tag[16] = {};
  unsigned char iv[12] = {};
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  const auto start = Clock::now();
  for (uint32_t chunk = 0; chunk < kTotal / kMiB; ++chunk) {
    const auto* i = reinterpret_cast<const unsigned char*>(
        encrypt ? Pattern().data() : blob->data() + static_cast<size_t>(chunk) * kMiB);
    std::memcpy(iv, &chunk, sizeof chunk);
    if (encrypt) {
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(ctx, o, &n, i, static_cast<int>(kMiB));
      EVP_EncryptFinal_ex(ctx, o + n, &n);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    } else {
      // The tag does not verify (it is not the data's); the work done is the same.
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      EVP_DecryptUpdate(ctx, o, &n, i, static_cast<int>(kMiB));
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
      benchmark::DoNotOptimize(EVP_DecryptFinal_ex(ctx, o + n, &n));
    }
    benchmark::DoNotOptimize(out.data());
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  EVP_CIPHER_CTX_free(ctx);
  return s;
}

// On a shared machine a single timing swings with the load, so each iteration alternates five
// runs of ours with five of the baseline and compares the fastest of each.
constexpr int kRounds = 5;

template <typename Ours>
void Measure(benchmark::State& state, bool encrypt, Ours ours) {
  double best_ours = 1e9, best_base = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    ours();
    best_ours = std::min(best_ours, std::chrono::duration<double>(Clock::now() - start).count());
    best_base = std::min(best_base, BaselineSeconds(encrypt));
  }
  const double mb = static_cast<double>(kTotal) / 1e6;
  state.counters["MBps"] = mb / best_ours;
  state.counters["baseline_MBps"] = mb / best_base;
  state.counters["ratio"] = best_base / best_ours;
}

void BM_Encrypt512MiB(benchmark::State& state) {
  for (auto _ : state) {
    Measure(state, true, [] {
      Discard sink;
      EncryptInto(sink, kTotal);
    });
  }
}
BENCHMARK(BM_Encrypt512MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

// A source that copies its bytes out on every read, as a network body does.
class Pulled final : public zvk::retryhttp::Reader {
 public:
  explicit Pulled(zvk::retryhttp::Reader& r) : r_(&r) {}
  zvk::Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }

 private:
  zvk::retryhttp::Reader* r_;
};

// Decrypts the blob from memory (range 0) or from a pulled source (range 1).
void BM_Decrypt512MiB(benchmark::State& state) {
  const auto blob = Blob();
  const bool pulled = state.range(0) == 1;
  std::string buf(kMiB, '\0');
  for (auto _ : state) {
    Measure(state, false, [&] {
      zvk::retryhttp::BytesReader mem(blob, 0);
      Pulled copying(mem);
      zvk::retryhttp::Reader& src = pulled ? static_cast<zvk::retryhttp::Reader&>(copying) : mem;
      auto r = rke::NewStreamReader(kKey, kAD, src).value();
      size_t total = 0;
      for (;;) {
        auto n = r->Read(buf);
        if (!n || *n == 0) break;
        total += *n;
      }
      if (total != kTotal) state.SkipWithError("decrypted size differs");
    });
  }
}
BENCHMARK(BM_Decrypt512MiB)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Peak resident memory of this process in KiB since the last ResetPeak.
long PeakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Accepts connections on a loopback port, discards each request body (by its Content-Length)
// and answers 200, without holding the body.
class DiscardingSink {
 public:
  DiscardingSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~DiscardingSink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/blob"; }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[65536];
      size_t body_seen = 0;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const size_t end = head.find("\r\n\r\n") + 4;
      body_seen = head.size() - end;
      std::string lower = head.substr(0, end);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t length = 0;
      if (auto at = lower.find("content-length:"); at != std::string::npos) {
        length = std::stoull(lower.substr(at + 15));
      }
      if (lower.find("expect: 100-continue") != std::string::npos) {
        (void)!::write(c, "HTTP/1.1 100 Continue\r\n\r\n", 25);
      }
      while (body_seen < length) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        body_seen += static_cast<size_t>(n);
      }
      const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, ok, sizeof ok - 1);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// Yields `total` bytes of the pattern without holding them.
class PatternReader final : public zvk::retryhttp::Reader {
 public:
  explicit PatternReader(size_t total) : left_(total) {}
  zvk::Result<size_t> Read(std::span<char> buf) override {
    const size_t off = (total_read_ % kMiB);
    const size_t n = std::min({buf.size(), left_, kMiB - off});
    std::memcpy(buf.data(), Pattern().data() + off, n);
    left_ -= n;
    total_read_ += n;
    return n;
  }

 private:
  size_t left_;
  size_t total_read_ = 0;
};

void BM_EncryptAndWrite1GiBPeakMemory(benchmark::State& state) {
  DiscardingSink sink;
  auto client = zvk::retryhttp::NewClient();
  client->Logger = std::monostate{};
  auto arw = zvk::hyok::crypto::InitStowkeepReaderWriter({}, client);
  (void)Pattern();
  for (auto _ : state) {
    ResetPeak();
    const long before = PeakKiB();
    PatternReader src(1024 * kMiB);
    auto r = arw.EncryptAndWrite(src, kKey, kAD, sink.URL());
    if (!r.ok()) state.SkipWithError(r.err->Message().c_str());
    state.counters["peak_growth_MiB"] = static_cast<double>(PeakKiB() - before) / 1024.0;
    state.counters["uploaded_MiB"] = static_cast<double>(r.n) / kMiB;
  }
}
// First, so that no earlier benchmark's buffers are part of the process's peak.
BENCHMARK(BM_EncryptAndWrite1GiBPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
