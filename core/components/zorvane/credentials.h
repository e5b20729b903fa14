// Dynamic credentials of a run: the steps that turn the run's identity tokens into files in the
// run directory, environment entries and one JSON input variable per kind, for the CLI's
// providers to pick up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/components/zorvane/operation.h"

namespace zvk::errlist {
class List;
}  // namespace zvk::errlist

namespace zvk::zorvane {

// Appends a finding for every alias, of any kind, whose non-empty name is not one safe file
// name component (letters, digits, "-" and "_"): alias names become part of file names.
void checkAliasNames(const jitAuth& auth, errlist::List& errs);

// The body of the credential step named `name` (for example "awsAuthenticationStep") over the
// operation's run, telemetry and run directory; none when this build has no such step.
std::optional<stepBody> credentialStep(std::string_view name, operation& op);

// Writes `content` to `path` whole with mode 0600, creating or truncating the file but never
// following a symbolic link in its last component.
[[nodiscard]] Result<void> writeCredentialFile(const std::string& path, std::string_view content);

}  // namespace zvk::zorvane
