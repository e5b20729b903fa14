// The CLI configuration file: registry services and the run token for the service host, and,
// with the local API proxy, the state and service APIs sent to that proxy.
#include "core/components/zorvane/pellamproxy/pellamproxy.h"
#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/result.h"
#include "core/components/zorvane/rundir.h"
#include "lib/pathx/pathx.h"

namespace zvk::zorvane {

Result<void> cliConfigStep::Execute(step::ProcessData& data) {
  return telemetry.Trace("Configure Zorvane", [&]() -> Result<void> {
    const recordOnExit timer{telemetry.StartTimer("configure_zorvane_cli")};
    telemetry.LogDebug("Writing Zorvane CLI configuration file");
    templateData values{.Host = host, .Token = token, .ProxyHost = ""};
    // The start step leaves the running proxy; tests may hand in any listener instead.
    if (const auto* proxy = data.Get<std::shared_ptr<pellamproxy::PellamProxy>>("pellam-proxy");
        proxy && *proxy) {
      values.ProxyHost = (*proxy)->Addr();
    } else if (const auto* listener = data.Get<std::shared_ptr<proxyListener>>("pellam-proxy");
               listener && *listener) {
      values.ProxyHost = (*listener)->ListenAddr();
    }
    auto hosts =
        RenderTemplate(values.ProxyHost.empty() ? hostTemplate() : proxyHostTemplate(), values);
    if (!hosts) return Fail(Errorf("failed rendering CLI config content: {}", hosts.error()));
    auto creds = RenderTemplate(credentialsTemplate(), values);
    if (!creds) return Fail(Errorf("failed rendering CLI config content: {}", creds.error()));
    const std::string text = *hosts + *creds;
    telemetry.TraceDebug("bytes", static_cast<int64_t>(text.size()));
    if (auto ok = replaceFile(pathx::Dir(destFile), pathx::Base(destFile), text, 0600); !ok) {
      return Fail(Errorf("failed writing CLI config file: {}", ok.error()));
    }
    return {};
  });
}

}  // namespace zvk::zorvane
