// A plugin program for the host tests: serves the plugin "counter" with a blocking call, quick
// calls, output on both streams and log lines on its real standard error.
//
// Modes (first argument): none = serve; "ignore-quit" = serve, but keep running after the quit.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "lib/plugin/rpc.h"
#include "lib/plugin/server.h"
#include "lib/plugin/stdio.h"

namespace {

using zvk::Result;
using zvk::plugin::rpc::Empty;

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

class CounterPlugin : public zvk::plugin::Plugin {
 public:
  Result<std::any> Client(zvk::plugin::MuxBroker&,
                          std::shared_ptr<zvk::plugin::rpc::Client> client) override {
    return std::any(client);
  }
  Result<std::shared_ptr<zvk::plugin::rpc::Service>> Server(zvk::plugin::MuxBroker&) override {
    auto s = std::make_shared<zvk::plugin::rpc::Service>();
    auto gate = std::make_shared<Gate>();
    // Blocks until Release is called.
    s->Method<Empty, std::string>("Block", [gate](const Empty&, std::string* out) -> Result<void> {
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->open; });
      *out = "released";
      return {};
    });
    s->Method<Empty, Empty>("Release", [gate](const Empty&, Empty*) -> Result<void> {
      {
        std::lock_guard lock(gate->mu);
        gate->open = true;
      }
      gate->cv.notify_all();
      return {};
    });
    s->Method<int64_t, int64_t>("Double", [](const int64_t& in, int64_t* out) -> Result<void> {
      *out = in * 2;
      return {};
    });
    s->Method<std::string, Empty>(
        "Fail", [](const std::string& text, Empty*) -> Result<void> { return zvk::Fail(text); });
    // Writes through the standard output and error handles.
    s->Method<std::string, Empty>("Print", [](const std::string& text, Empty*) -> Result<void> {
      (void)zvk::plugin::Stdout()->Write("out: " + text + "\n");
      (void)zvk::plugin::Stderr()->Write("err: " + text + "\n");
      return {};
    });
    // Writes lines straight to the real standard error, as a crash report would.
    s->Method<std::string, Empty>("RawStderr", [](const std::string& text, Empty*) -> Result<void> {
      std::string t = text;
      while (!t.empty()) {
        ssize_t n = ::write(2, t.data(), t.size());
        if (n <= 0) break;
        t.erase(0, static_cast<size_t>(n));
      }
      return {};
    });
    s->Method<Empty, int64_t>("Pid", [](const Empty&, int64_t* out) -> Result<void> {
      *out = ::getpid();
      return {};
    });
    return s;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Filled member by member: g++ 12 misreads the nested designated initialisers of strings as
  // possibly uninitialised in optimised builds.
  zvk::plugin::ServeConfig config;
  config.HandshakeConfig.ProtocolVersion = 1;
  config.HandshakeConfig.MagicCookieKey = "TEST_PLUGIN_COOKIE";
  config.HandshakeConfig.MagicCookieValue = "0C7AB9D1-5E62-4F3A-9B18-2D4C6E8F0A13";
  config.Plugins = {{"counter", std::make_shared<CounterPlugin>()}};
  zvk::plugin::Serve(config);
  // Late writes through the handles must not harm the ending process.
  (void)zvk::plugin::Stdout()->Write("served\n");
  (void)zvk::plugin::Stderr()->Write("[INFO] served\n");
  if (argc > 1 && std::strcmp(argv[1], "ignore-quit") == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  return 0;
}
