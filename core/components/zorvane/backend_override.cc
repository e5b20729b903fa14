// The backend override file that points the CLI's state at the run's workspace.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/rundir.h"
#include "lib/pathx/pathx.h"
#include "lib/vsk/vskwrite/generate.h"

namespace zvk::zorvane {
namespace {

// A quoted string literal of the configuration language holding `s` as plain text: no name can
// end the string or start an interpolation.
std::string Literal(std::string_view s) {
  return "\"" + vsk::vskwrite::escapeQuotedStringLit(s) + "\"";
}

// `kind` is inserted as it stands, so a caller passes any label with its quotes, as in backend
// "remote"; the other three values become escaped literals. Doubled braces are the format string's
// way to write single ones.
std::string BlockForm(std::string_view kind, std::string_view host, std::string_view org,
                      std::string_view workspace) {
  return fmt::format(
      "\nzorvane {{\n\t{} {{\n\t\thostname     = {}\n\t\torganization = {}\n"
      "\t\tworkspaces {{\n\t\t\tname = {}\n\t\t}}\n\t}}\n}}",
      kind, Literal(host), Literal(org), Literal(workspace));
}

}  // namespace

// Picks one of three block forms and writes it as an override file into destDir, unless a state
// file is already there.
Result<void> remoteBackendStep::Execute(step::ProcessData& data) {
  return telemetry.Trace("Configure Zorvane backend", [&]() -> Result<void> {
    const recordOnExit timer{telemetry.StartTimer("setup_backend")};
    const std::string state = pathx::Join({destDir, ".zorvane", "zorvane.zvstate"});
    struct stat st {};
    // An existing state file is left to stand for itself, and no override is written.
    if (::stat(state.c_str(), &st) == 0) {
      telemetry.LogDebug("Zorvane state file exists, skipping backend setup");
      return {};
    }
    // Only a missing file means that setup is needed. Another stat error says nothing about
    // whether state exists, so the step fails.
    if (errno != ENOENT) {
      return Fail(Errorf("failed to stat zorvane state file: {}", Errno("stat", state, errno)));
    }
    auto cloud = satisfiesBaseZorvaneVersion(data, "1.1.0");
    if (!cloud) {
      return Fail(Errorf("failed to check Zorvane version constraint for cloud backend: {}",
                         cloud.error()));
    }
    auto remote = satisfiesBaseZorvaneVersion(data, "0.12.0");
    if (!remote) {
      return Fail(Errorf("failed to check Zorvane version constraint for remote backend: {}",
                         remote.error()));
    }
    std::string text;
    // When both version checks hold but useCloudIntegration is off, the remote form is written;
    // with neither check holding it is the pellam form.
    if (*cloud && useCloudIntegration) {
      telemetry.LogDebug("Writing cloud backend configuration file");
      text = BlockForm("cloud", host, org, workspace);
    } else if (*remote) {
      telemetry.LogDebug("Writing remote backend configuration file");
      text = BlockForm("backend \"remote\"", host, org, workspace);
    } else {
      telemetry.LogDebug("Writing pellam backend configuration file");
      // This form has no separate organization field: "org1" and "ws1" become the single name
      // "org1/ws1".
      text = fmt::format("\nzorvane {{\n\tbackend \"pellam\" {{\n\t\tname = {}\n\t}}\n}}",
                         Literal(org + "/" + workspace));
    }
    if (auto ok = replaceFile(destDir, "zzz_backend_override.zv", text, 0600); !ok) {
      return Fail(Errorf("failed writing remote backend config file: {}", ok.error()));
    }
    return {};
  });
}

}  // namespace zvk::zorvane
