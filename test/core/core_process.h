// The real zvk-agent-core program started through the plugin host, as the launcher starts it,
// for end-to-end tests against the fakes.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/plugin/plugin.h"
#include "internal/telemetry/memory_scope.h"
#include "lib/plugin/client.h"
#include "test/core/scripted_component.h"
#include "test/fakes/fake_service.h"

namespace zvk::coretest {

struct CoreProcess {
  // With `scripted`, the core runs the scripted test component for run jobs; otherwise the
  // agent's own components. The core runs under umask 022, as a service commonly does, so that
  // the tests see the modes the agent chooses itself.
  void Start(bool scripted = true) {
    using namespace std::chrono_literals;
    std::vector<std::string> env;
    if (scripted) env.push_back(std::string(kComponentsSetting) + "=scripted");
    env.push_back(std::string(kBrokerAcceptWaitSetting) + "=60000");
    env.push_back(std::string(kCliVersionBoundSetting) + "=120000");
    env.insert(env.end(), Env.begin(), Env.end());
    host = plugin::NewClient(plugin::ClientConfig{
        .HandshakeConfig = coreplugin::kHandshakeConfig,
        .Plugins = {{std::string(coreplugin::kPluginName), std::make_shared<coreplugin::Plugin>()}},
        .Cmd = plugin::runner::Cmd{.Path = "/bin/sh",
                                   .Args = {"sh", "-c", Prelude + "umask 022 && exec \"$0\"",
                                            ZVK_AGENT_CORE},
                                   .Env = env},
        .StartTimeout = 30s,
        .Stderr = err,
        .SyncStdout = out,
        .SyncStderr = err,
        .Logger = mvlog::New({.Name = "plugin", .Level = mvlog::Level::kTrace, .Output = err}),
    });
    auto rpc = host->GetClient();
    ASSERT_TRUE(rpc) << rpc.error().Message();
    auto dispensed = (*rpc)->Dispense(std::string(coreplugin::kPluginName));
    ASSERT_TRUE(dispensed) << dispensed.error().Message();
    core = std::any_cast<std::shared_ptr<coreplugin::Interface>>(*dispensed);
  }

  // More "NAME=value" settings for the core program (the test settings of scripted_component.h).
  std::vector<std::string> Env;
  // Shell commands run before the core program replaces the shell, each followed by " && "
  // ("ulimit -s 1024 && ").
  std::string Prelude;
  std::shared_ptr<telemetry::MemoryLog> out = std::make_shared<telemetry::MemoryLog>();
  std::shared_ptr<telemetry::MemoryLog> err = std::make_shared<telemetry::MemoryLog>();
  std::shared_ptr<plugin::Client> host;
  std::shared_ptr<coreplugin::Interface> core;
};

// The job statuses among the status pushes `svc` received after its first `before` ones.
inline std::vector<structs::JobStatus> JobStatusesSince(const fakes::FakeService& svc,
                                                        size_t before) {
  std::vector<structs::JobStatus> out;
  auto statuses = svc.Statuses();
  for (size_t i = before; i < statuses.size(); ++i) {
    if (statuses[i].Job) out.push_back(*statuses[i].Job);
  }
  return out;
}

// A run job for the scripted run component, which follows `script_json`.
inline structs::Job PlanJob(const std::string& run_id, const std::string& script_json) {
  auto data = structs::JSONMap::Parse(
      nlohmann::json{{"run_id", run_id}, {"script", nlohmann::json::parse(script_json)}}.dump());
  return structs::Job{.Version = 1, .Type = "plan", .Features = {}, .Data = *data};
}

}  // namespace zvk::coretest
