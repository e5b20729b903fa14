// A gRPC plugin program for the host tests: the "test" plugin served through Serve.
#include "lib/plugin/grpc/testdata/grpc_test_plugin.h"

#include "lib/plugin/server.h"

// gRPC finishes tearing down its TLS connections on its own threads; on a loaded machine that can
// still be under way when the process exits, which the leak checker of sanitizer builds would
// report as leaks inside the TLS library (and turn into exit status 1). The host tests check this
// program's exit status, so its leak check is off; the in-process tests keep theirs.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

int main() {
  using namespace zvk::plugin;
  static auto test = std::make_shared<testplugin::TestPlugin>();
  Serve(ServeConfig{.HandshakeConfig = testplugin::Handshake(),
                    .TLSProvider = nullptr,
                    .Plugins = {{"test", test}},
                    .VersionedPlugins = {},
                    .GRPCServer = DefaultGRPCServer,
                    .Logger = nullptr,
                    .Test = nullptr});
  return 0;
}
