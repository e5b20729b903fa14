// Dynamic credentials of a run: the steps that turn the run's identity tokens into files in the
// run directory, environment entries and one JSON input variable per kind, for the CLI's
// providers to pick up.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/components/zorvane/operation.h"

namespace zvk::errlist {
class List;
}  // namespace zvk::errlist

namespace zvk::cellarix::api {
class Client;
}  // namespace zvk::cellarix::api

namespace zvk::openapi {
class Runtime;
}  // namespace zvk::openapi

namespace zvk::zorvane {

// The logged-in Cellarix clients of a run, kept under "cellarix-clients" as a
// std::shared_ptr<cellarixClientWrapper>; the Cellarix-backed steps read through them and the
// teardown revokes their tokens.
struct cellarixClientWrapper {
  std::shared_ptr<cellarix::api::Client> defaultClient;
  // Absent when the run gives no alias list.
  std::optional<std::map<std::string, std::shared_ptr<cellarix::api::Client>>> aliasClients;
};

// The platform API clients of a run, kept under "qrm-clients" as a
// std::shared_ptr<qrmClientWrapper> for the QCX-backed steps.
struct qrmClientWrapper {
  std::shared_ptr<openapi::Runtime> defaultClient;
  std::map<std::string, std::shared_ptr<openapi::Runtime>> aliasClients;
};

// Appends a finding for every alias, of any kind, whose non-empty name is not one safe file
// name component (letters, digits, "-" and "_"): alias names become part of file names.
void checkAliasNames(const jitAuth& auth, errlist::List& errs);

// The body of the credential step named `name` (for example "awsAuthenticationStep") over the
// operation's run, telemetry and run directory; none when this build has no such step.
std::optional<stepBody> credentialStep(std::string_view name, operation& op);

// Names of one credential kind that the shared step shape uses.
struct credentialNames {
  std::string_view timer, log, span, prefix;
};

// The shared step shape: a timer recorded on every way out, the info log line, `validate`
// (nothing is set or written when it fails), the kind's attributes (`aliasCount` only when the
// alias list is given), then `exportFn` inside the kind's trace span.
[[nodiscard]] Result<void> runCredentialStep(const credentialNames& names,
                                             const telemetry::Telemetry& t, bool hasDefault,
                                             std::optional<std::size_t> aliasCount,
                                             const std::function<Result<void>()>& validate,
                                             const std::function<Result<void>()>& exportFn,
                                             const std::function<void()>& extraAttributes = {});

// A user error with `text`.
Error credentialUserError(std::string text);

// The failures of a validation: none, the single error itself, or the whole list.
[[nodiscard]] Result<void> validationResult(errlist::List& errs);

// "configuration for <word> is invalid: missing required value(s): <list>" for a record without
// alias name, else "configuration for <aliasWord> '<alias>' is invalid: ..."; none when nothing
// is missing.
std::optional<Error> missingValuesError(std::string_view word, std::string_view aliasWord,
                                        const std::string& alias,
                                        const std::vector<std::string>& missing);

// The path of a credential file in the run directory; an alias's name carries the alias name
// and "-" in front.
std::string credentialPath(const std::string& dir, const std::string* alias, std::string_view name);

// The members of one contents record, in order.
using credentialContents = std::vector<std::pair<std::string_view, std::string>>;

// Puts the joining record {"default": def, "aliases": {...}} as JSON into the run's environment
// under `variable`; a missing default writes every member of `members` empty, and `nullAliases`
// writes "aliases" as null.
[[nodiscard]] Result<void> exportZvVar(run& r, std::string_view variable,
                                       const std::vector<std::string_view>& members,
                                       const std::optional<credentialContents>& def,
                                       const std::map<std::string, credentialContents>& aliases,
                                       bool nullAliases = false);

// The run's environment map, made when the run record has none.
std::map<std::string, std::string>& runEnvironment(run& r);

// Whether `s` holds a carriage return, a line feed or NUL.
bool hasLineBreak(std::string_view s);

// Fails when a secret value that goes into a line-based credentials file holds a line break or
// NUL, which would add settings of the secret's choosing; `source` names where it came from.
[[nodiscard]] Result<void> checkCredentialLine(std::string_view source, std::string_view key,
                                               std::string_view value);

// An AWS shared-credentials file with one "[default]" profile.
std::string awsSharedCredentials(std::string_view accessKeyId, std::string_view secretAccessKey,
                                 std::string_view sessionToken);

// Test setting: the platform API address and the CA file that the QRM clients use instead of the
// platform's own endpoints; empty address: the platform's endpoints.
void setQrmEndpointForTesting(std::string apiAddress, std::string caFile);

// The bodies of the Cellarix and Cellarix-backed kinds and of the QRM and QCX-backed kinds;
// none for other names.
std::optional<stepBody> cellarixCredentialStep(std::string_view name, operation& op);
std::optional<stepBody> qrmCredentialStep(std::string_view name, operation& op);

// The teardown step that revokes every Cellarix token of the run.
stepBody cellarixRevokeTokenStep(operation& op);

// Writes `content` to `path` whole with mode 0600, creating or truncating the file but never
// following a symbolic link in its last component.
[[nodiscard]] Result<void> writeCredentialFile(const std::string& path, std::string_view content);

}  // namespace zvk::zorvane
