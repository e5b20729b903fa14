// Moves a generated state through the local API proxy of a run with customer-held keys: the
// CLI's upload (encrypted by the proxy on its way to storage) and its download (decrypted on its
// way back), next to plain PUT and GET of the same bytes to the same loopback storage. Storage
// and the service's state-version endpoint live in a process of their own, the CLI is `curl` in
// another, so the peak memory reported is the proxy's process alone (per phase). The state is
// moved at half and at full size, so that memory that does not grow shows as equal peaks.
//
//   ZVK_PROXY_BENCH_BYTES  bytes of the full state (default 256 MiB)
//   ZVK_BENCH_DIR          where the state and storage live (default the temp directory)

#include <benchmark/benchmark.h>

#include <fstream>

#include "bench/transfer/peer.h"
#include "core/components/zorvane/pellamproxy/pellamproxy.h"
#include "internal/hyok/kms.h"
#include "internal/hyok/manager.h"
#include "test/fakes/hyok/key_services.h"

namespace {

using namespace zvk::bench;  // NOLINT

constexpr const char* kToken = "run-token";

Scratch& Work() {
  static Scratch scratch("proxy-bench");
  return scratch;
}

int store_port = 0;
int service_port = 0;

std::string StoreURL(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(store_port) + path;
}

// The service's answer to a state-version creation: storage URLs for "sv-1" and the data key.
std::string StateVersionDocument() {
  const std::string attrs =
      R"("hosted-state-upload-url":")" + StoreURL("/sv/state?sig=1") +
      R"(","hosted-json-state-upload-url":")" + StoreURL("/sv/json?sig=1") +
      R"(","sanitized-state-upload-url":")" + StoreURL("/sv/sanitized?sig=1") +
      R"(","encrypted-state-download-url":")" + StoreURL("/sv/state?sig=2") +
      R"(","hosted-state-download-url":"https://elsewhere/plain")" +
      R"(,"hosted-json-state-download-url":")" + StoreURL("/sv/json?sig=2") +
      R"(","sanitized-state-download-url":")" + StoreURL("/sv/sanitized") + R"(")";
  return R"({"data":{"type":"state-versions","id":"sv-1","attributes":{)" + attrs +
         R"(},"relationships":{"hyok-encrypted-data-key":{"data":{"type":)"
         R"("hyok-encrypted-data-keys","id":"dek-1"}}}}})";
}

// The run output: nothing is kept.
class DiscardStream final : public zvk::stream::StreamWriter {
 public:
  zvk::Result<size_t> Write(std::string_view b) override { return b.size(); }
  zvk::Result<void> Close() override { return {}; }
  void WriteSystemMessageText(std::string_view) override {}
};

std::string Curl(const std::string& args) { return "curl -sf -H 'Expect:' " + args; }

// Resets the peak resident memory of the calling process to its current size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_HyokProxyTransfer(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));  // halves of the full state
  const int64_t bytes = EnvInt("ZVK_PROXY_BENCH_BYTES", 256 << 20) * scale / 2;
  const std::string file = Work().path + "/state-" + std::to_string(scale);
  if (!fs::exists(file)) {
    std::ofstream out(file, std::ios::binary);
    const std::string text = Words(static_cast<size_t>(bytes), 11);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const double mb = static_cast<double>(bytes) / 1e6;

  for (auto _ : state) {
    const Measured plain_put = Shell(Curl("-T '" + file + "' '" + StoreURL("/plain") + "'"));
    const Measured plain_get = Shell(Curl("-o /dev/null '" + StoreURL("/plain") + "'"));

    // The proxy's process: upload and download times and their peaks, in this order.
    double got[4] = {0, 0, 0, 0};
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      zvk::fakes::RegisterMockKMS(std::string(32, 'k'), std::string(16, 'v'));
      zvk::fakes::MockKMS kms(std::string(32, 'k'), std::string(16, 'v'));
      auto wrapped = kms.Encrypt(zvk::Background(), std::string(32, 'd'));
      zvk::hyok::Config cfg{};
      cfg.IdentityToken = "jwt";
      cfg.EncryptedDataKey = {"dek-1", zvk::hyok::EncodeBase64(wrapped->Ciphertext)};
      auto manager = zvk::hyok::InitManagerWithEncryptionDataKey({}, true, cfg);
      auto service = zvk::url::Parse("http://127.0.0.1:" + std::to_string(service_port));
      if (!manager || !service) _exit(1);
      auto proxy = zvk::pellamproxy::NewPellamProxy({.PellamURL = *service,
                                                     .Telemetry = {},
                                                     .AuthToken = kToken,
                                                     .HyokManager = *manager,
                                                     .Stream = std::make_shared<DiscardStream>()});
      if (!proxy) _exit(1);
      const std::string base = "http://" + (*proxy)->Addr();
      // The upload URL that the proxy hands out in the creation answer.
      std::string upload;
      {
        httplib::Client c(base);
        c.set_bearer_token_auth(kToken);
        auto r = c.Post("/api/v2/workspaces/ws/state-versions",
                        R"({"data":{"type":"state-versions","attributes":{"serial":1}}})",
                        "application/vnd.api+json");
        if (!r || r->status != 201) _exit(1);
        const std::string key = R"("hosted-state-upload-url":")";
        const size_t at = r->body.find(key);
        if (at == std::string::npos) _exit(1);
        upload =
            r->body.substr(at + key.size(), r->body.find('"', at + key.size()) - at - key.size());
      }
      ResetPeak();
      Measured up = Shell(Curl("-T '" + file + "' '" + upload + "'"));
      got[0] = up.seconds;
      got[1] = PeakMiB();
      ResetPeak();
      Measured down = Shell(Curl("-H 'Authorization: Bearer " + std::string(kToken) + "' -o '" +
                                 Work().path + "/decrypted' '" + base + "/state-download/sv-1'"));
      got[2] = down.seconds;
      got[3] = PeakMiB();
      (void)(*proxy)->Stop();
      if (write(fds[1], got, sizeof got) != sizeof got) _exit(2);
      _exit(up.ok && down.ok ? 0 : 1);
    }
    close(fds[1]);
    const bool reported = read(fds[0], got, sizeof got) == sizeof got;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const bool proxied = reported && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                         fs::file_size(Work().path + "/decrypted") == static_cast<size_t>(bytes);
    if (!plain_put.ok || !plain_get.ok || !proxied) state.SkipWithError("a contender failed");
    state.SetIterationTime(got[0] + got[2]);
    state.counters["state_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["plain_put_MBps"] = mb / plain_put.seconds;
    state.counters["plain_get_MBps"] = mb / plain_get.seconds;
    state.counters["proxy_put_MBps"] = mb / got[0];
    state.counters["proxy_get_MBps"] = mb / got[2];
    state.counters["put_ratio"] = plain_put.seconds / got[0];
    state.counters["get_ratio"] = plain_get.seconds / got[2];
    state.counters["proxy_put_peak_MiB"] = got[1];
    state.counters["proxy_get_peak_MiB"] = got[3];
  }
}
BENCHMARK(BM_HyokProxyTransfer)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Storage and the service get their process before any thread exists.
  const std::string objects = Work().Fresh("storage");
  PeerProcess peers([&] {
    static httplib::Server storage;
    static httplib::Server service;
    ServeDisk(storage, objects, true);
    const int store = Listen(storage);
    service.Post("/api/v2/workspaces/ws/state-versions",
                 [store](const httplib::Request&, httplib::Response& res) {
                   store_port = store;
                   res.status = 201;
                   res.set_content(StateVersionDocument(), "application/vnd.api+json");
                 });
    return std::vector<int>{store, Listen(service)};
  });
  store_port = peers.port(0);
  service_port = peers.port(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
