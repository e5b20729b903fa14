// The preparation steps of this build in their slots of the step lists. Each step is made when
// its turn comes, from the operation's state at that moment (paths, stream, environment).
#include <fmt/format.h>

#include "core/components/zorvane/operation.h"
#include "core/components/zorvane/prep_steps.h"
#include "internal/stream/stream.h"
#include "lib/pathx/pathx.h"
#include "lib/url/url.h"

namespace zvk::zorvane {
namespace {

// Maps a step name to a slot whose body builds the step only when it runs. Lazy wraps a factory in
// a stepBody: running the body calls the factory, executes the fresh step on the process data and
// drops it. The factories in prepSlot capture the operation by pointer and read its fields at that
// moment, so values set by earlier steps are seen, and the operation must outlive the slots it
// hands out.
template <class Make>
stepBody Lazy(Make make) {
  return [make](step::ProcessData& data) -> Result<void> {
    auto s = make();
    return s.Execute(data);
  };
}

}  // namespace

// An explicit Host() wins over the host parsed from Address. Without a configuration, or with an
// Address that does not parse, the result is empty, not an error.
std::string operation::serviceHost() const {
  if (!config) return {};
  if (!config->Host().empty()) return config->Host();
  auto u = url::Parse(config->Address);
  return u ? u->Host : std::string();
}

std::shared_ptr<step::Step> operation::prepSlot(std::string name) {
  stepBody body;
  if (name == "sshKeyStep") {
    body = Lazy([this] {
      sshKeyStep s;
      s.run = &run;
      s.dir = dir;
      s.knownHostsFile = pathx::Join({config ? config->DataDir : dir, "known_hosts"});
      s.telemetry = telemetry;
      return s;
    });
  } else if (name == "zvvarsStep") {
    body = Lazy([this] {
      zvvarsStep s;
      // A view, not a copy: the run's variables must stay unchanged until Execute returns.
      s.zvvars = run.zvvars;
      s.destFile = zvvarsFile;
      s.telemetry = telemetry;
      return s;
    });
  } else if (name == "cliConfigStep") {
    body = Lazy([this] {
      cliConfigStep s;
      s.host = serviceHost();
      s.token = run.token;
      s.destFile = cliConfigFile;
      s.telemetry = telemetry;
      return s;
    });
  } else if (name == "binaryStep") {
    body = Lazy([this] {
      binaryStep s;
      s.url = run.zorvane_url;
      s.cksum = run.zorvane_checksum;
      s.binDir = binDir;
      s.pluginDir = pluginDir;
      s.cacheDir = zvCacheDir;
      s.telemetry = telemetry;
      return s;
    });
  } else if (name == "zorvaneVersionStep") {
    body = Lazy([this] {
      zorvaneVersionStep s;
      s.output = stream;
      s.cmd = createZorvaneCmd();
      s.telemetry = telemetry;
      // Without the override the step keeps its own default of five seconds.
      if (testVersionTimeout) s.hardTimeout = *testVersionTimeout;
      return s;
    });
  } else if (name.starts_with("zorvaneConfigStep(")) {
    // Worked out now, because the name is moved into the slot below and the factory runs later.
    // Any name with this prefix that contains "previous_test_cleanup" takes the cleanup snapshot's
    // URL; the others take the configuration version's.
    const bool cleanup = name.find("previous_test_cleanup") != std::string::npos;
    body = Lazy([this, cleanup] {
      zorvaneConfigStep s;
      s.url =
          cleanup ? run.previous_test_cleanup_snapshot_download_url : run.configuration_version_url;
      s.destDir = configDir;
      s.workingDir = workingDir;
      s.output = stream;
      s.http = httpClient;
      s.telemetry = telemetry;
      return s;
    });
  } else if (name == "remoteBackendStep") {
    body = Lazy([this] {
      remoteBackendStep s;
      s.host = serviceHost();
      s.org = run.organization_name;
      s.workspace = run.workspace_name;
      s.destDir = workingDir;
      s.useCloudIntegration = run.use_cloud_integration;
      s.telemetry = telemetry;
      return s;
    });
  } else if (name == "providerSetStep") {
    body = Lazy([this] {
      providerSetStep s;
      s.providerSets = run.provider_sets;
      s.destDir = workingDir;
      s.telemetry = telemetry;
      return s;
    });
  } else if (name == "sensitiveZVVarsOverrideStep") {
    body = Lazy([this] {
      sensitiveZVVarsOverrideStep s;
      s.zvvars = run.zvvars;
      s.destDir = workingDir;
      s.telemetry = telemetry;
      return s;
    });
  } else {
    unknownStep("preparation", name);
  }
  return slot(std::move(name), nullptr, std::move(body));
}

}  // namespace zvk::zorvane
