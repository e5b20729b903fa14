/*
 * Starts the core executable that sits beside the launcher and wraps the running core in one
 * handle. newCorePlugin takes the path from corePath, starts the client, connects, dispenses the
 * plugin and checks its major version; a failure after the client exists kills it before the error
 * is returned. Only a core that passes reaches a corePlugin, whose shutdown, kill and update then
 * act on the stored client, interface and updater.
 */
#include "cmd/zvk-agent/core_plugin.h"

#include <limits.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "cmd/zvk-agent/update.h"
#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"
#include "lib/version/version.h"
#include "version/version.h"

namespace zvk::launcher {

Result<std::string> corePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) {
    return Fail(Error(fmt::format("readlink /proc/self/exe: {}", std::strerror(errno))));
  }
  // readlink writes no terminating zero, so the string is built from the returned length.
  const std::string exe(buf, static_cast<size_t>(n));
  return pathx::Join({pathx::Dir(exe), kCoreBinaryName});
}

Result<void> verifyCoreMajorVersion(coreplugin::Interface& impl) {
  auto text = impl.Version();
  if (!text) return Fail(Errorf("failed getting core version: {}", text.error()));
  auto v = version::NewVersion(*text);
  if (!v) return Fail(Errorf("failed parsing core version {}: {}", Quote(*text), v.error()));
  // Only the first segment counts: core 1.4.2 fits agent 1.9.0, while core 2.0.0 is refused.
  const int64_t core_major = v->Segments().at(0);
  const int64_t agent_major = agentversion::Version().Segments().at(0);
  if (core_major != agent_major) {
    return Fail(fmt::format("core major version {} does not match agent major version {}",
                            core_major, agent_major));
  }
  return {};
}

void corePlugin::shutdown() {
  std::lock_guard lock(shutdownLock_);
  if (shutdownDone_) return;
  if (log) log->Info("Core plugin is shutting down");
  if (impl) (void)impl->Shutdown();  // the answer is not looked at: the kill follows anyway
  if (client) client->Kill();
  shutdownDone_ = true;
}

// Takes no lock, so it can be called while shutdown is still waiting for the core's answer. It
// leaves shutdownDone_ unset: a later shutdown still goes through its steps.
void corePlugin::kill() {
  if (client) client->Kill();
}

Result<bool> corePlugin::update() {
  if (!updater) return Fail("no core updater");
  return updater();
}

Result<std::shared_ptr<corePlugin>> newCorePlugin(const config::Config& cfg) {
  auto path = corePath();
  if (!path) return Fail(path.error());

  plugin::ClientConfig cc;
  cc.HandshakeConfig = coreplugin::kHandshakeConfig;
  cc.Plugins = {{std::string(coreplugin::kPluginName), std::make_shared<coreplugin::Plugin>()}};
  cc.Cmd = plugin::runner::Cmd{.Path = *path};
  cc.Logger = cfg.PluginLogger("plugin");
  cc.SyncStdout = mvlog::Stdout();
  cc.SyncStderr = mvlog::Stderr();
  cc.StartTimeout = std::chrono::seconds(10);
  std::shared_ptr<plugin::Client> client = plugin::NewClient(std::move(cc));

  auto rpc = client->GetClient();
  if (!rpc) {
    client->Kill();
    return Fail(Errorf("failed connecting to core rpc: {}", rpc.error()));
  }
  auto dispensed = (*rpc)->Dispense(std::string(coreplugin::kPluginName));
  if (!dispensed) {
    client->Kill();
    return Fail(Errorf("failed dispensing core plugin: {}", dispensed.error()));
  }
  std::shared_ptr<coreplugin::Interface> impl;
  // The pointer form of any_cast gives null on another type instead of throwing, so a wrong type
  // and an empty pointer both end in the error below.
  if (auto* p = std::any_cast<std::shared_ptr<coreplugin::Interface>>(&*dispensed)) impl = *p;
  if (!impl) {
    client->Kill();
    return Fail(Errorf("failed dispensing core plugin: {}",
                       Error("the plugin \"core\" is not the core interface")));
  }
  if (auto ok = verifyCoreMajorVersion(*impl); !ok) {
    client->Kill();
    return Fail(Errorf("failed verifying core major version: {}", ok.error()));
  }
  auto h = std::make_shared<corePlugin>();
  h->config = cfg;
  h->client = std::move(client);
  h->log = cfg.Logger("agent");
  h->impl = impl;
  h->releasesBaseURL = std::string(BuiltinReleasesBaseURL());
  h->pluginPath = *path;
  h->updateBehavior = cfg.AutoUpdate;
  // The version callback captures impl and not h: the handle holds the updater, so a callback
  // holding the handle would keep it alive for ever.
  std::shared_ptr<CoreUpdater> updater = NewCoreUpdater({
      .updateBehavior = cfg.AutoUpdate,
      .pluginPath = *path,
      .dataDir = cfg.DataDir,
      .log = h->log,
      .coreVersion = [impl]() { return impl->Version(); },
  });
  h->updater = [updater]() { return updater->update(); };
  return h;
}

}  // namespace zvk::launcher
