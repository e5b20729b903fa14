// The hardened git runner: every git process gets the fixed "-c" settings, the allow-listed
// environment, a working directory, a process group of its own, captured output and a kill of the
// whole group when the caller's context ends. Job values reach a command line only as secured
// arguments, behind "--" where git accepts one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/components/ingress/cloner/download.h"
#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/args.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/progresswatch/progresswatch.h"
#include "lib/retryhttp/client.h"
#include "lib/version/version.h"

namespace zvk::gitbin {

// Payload of a failed git command: what the command wrote to standard error, redacted. The
// error's text is its cause's text alone; the cause stays reachable.
struct CmdError {
  std::string stderr_text;
  const std::string& Stderr() const { return stderr_text; }
};

Error NewCmdError(std::string stderr_text, const Error& cause);

// Along the chain of the failure of a command stopped for making no progress by its deadline.
inline const Error ErrNoProgress("no progress");

// The stored text when `err` itself is a CmdError (its causes are not searched), else "".
std::string ExtractStderr(const Error& err);

// Hides user information of http(s) URLs, the query and fragment of http(s) and ssh URLs (up to
// the end of the word), and the value of Basic authorization headers.
std::string Redact(std::string_view text);

struct ListRemoteRefOptions {
  bool RefsFlag = false;  // pass "--refs"
  std::string Ref{};      // optional pattern after the URL
};

// Reads the lines of a remote reference listing ("<hash>\t<name>"); malformed lines are skipped.
std::vector<Reference> ParseRemoteReferences(std::string_view out);

// Fails, naming the fault, when the user information of an http(s) `repo_url` cannot be handed
// to git (a line break in it, a host git could not match), when a user or host name starts with
// "-", and when any part of an ssh address holds a line break (CR or LF, percent-encoded too);
// other addresses pass, those that are no URL included.
[[nodiscard]] Result<void> CheckCredentials(std::string_view repo_url);

class Cmd {
 public:
  // Same command with the credentials of an http(s) URL's user information, and true. git gets
  // them from a credential helper configured for the URL's scheme and host alone, which reads
  // them from the environment: they never reach a command line, and git asks for them again
  // for the new host after a redirect, so another host never gets them (a redirect within the
  // host keeps them). Any other URL gives this command and false; a URL that does not parse,
  // or credentials that hold a line break, an error.
  [[nodiscard]] Result<std::pair<Cmd, bool>> WithCredentials(std::string_view repo_url) const;
  // Same command whose commands that reach the remote share `deadline`: none starts once it has
  // passed, each one's progress renews it, and one that makes no progress (lib/progresswatch)
  // until it passes is stopped, its process group sent SIGTERM and then SIGKILL, with an error
  // naming the phase it was in ("the repository made no progress for 90s during the TLS
  // handshake"). Progress is what the command's process group receives, judged by the window and
  // floor rate of `rule` (its deadline is `deadline`'s budget): a transfer that goes on is never
  // cut. Local commands are not bound by it. Without a deadline, a command that reaches the
  // remote is watched with the rule's own figures.
  Cmd WithDeadline(const cloner::Deadline& deadline, progresswatch::Rule rule = {}) const;

  [[nodiscard]] Result<std::vector<Reference>> ListRemoteReferences(
      const Context& ctx, std::string_view url, const ListRemoteRefOptions& options) const;
  // Each returns standard output; a failed command is a CmdError carrying standard error. An
  // argument that fails validation comes back unchanged and runs nothing.
  [[nodiscard]] Result<std::string> Init(const Context& ctx) const;
  [[nodiscard]] Result<std::string> Fetch(const Context& ctx, std::string_view url,
                                          std::string_view ref, bool shallow) const;
  [[nodiscard]] Result<std::string> Clone(const Context& ctx, std::string_view url,
                                          std::string_view target) const;
  [[nodiscard]] Result<std::string> Checkout(const Context& ctx, std::string_view ref) const;
  // On failure the CmdError carries both streams joined, redacted.
  [[nodiscard]] Result<std::string> SubmoduleUpdate(const Context& ctx) const;
  [[nodiscard]] Result<std::string> Version(const Context& ctx) const;
  [[nodiscard]] Result<std::string> PartialClone(const Context& ctx, std::string_view url,
                                                 std::string_view target) const;
  [[nodiscard]] Result<std::string> SparseCheckoutSet(
      const Context& ctx, const std::vector<std::string>& patterns) const;

  // The git version, at least 2.3.0. A version below it comes back with the error "git version
  // below minimum supported".
  [[nodiscard]] std::pair<std::optional<version::Version>, std::optional<Error>> CheckGitVersion(
      const Context& ctx) const;

  const std::string& gitPath() const { return gitPath_; }
  const std::string& dir() const { return dir_; }
  const std::vector<std::string>& env() const { return env_; }
  // The "-c" settings after the fixed ones, and the environment entries after the filtered ones,
  // that carry the credentials of WithCredentials (none without).
  std::vector<std::string> credentialConfigs() const;
  std::vector<std::string> credentialEnvironment() const;

 private:
  friend Result<Cmd> NewCmd(std::string dir, std::vector<std::string> entries,
                            const telemetry::Telemetry& telemetry,
                            std::chrono::milliseconds network_bound);
  struct Output {
    std::string Stdout;
    std::string Stderr;
  };
  // Runs git with the fixed settings followed by `args`; output is kept in `out` either way.
  // `remote`: the command reaches the remote (see WithDeadline).
  [[nodiscard]] Result<void> run(const Context& ctx, std::string_view name,
                                 const std::vector<std::string>& args, Output& out,
                                 bool remote = false) const;
  [[nodiscard]] Result<std::string> simple(const Context& ctx, std::string_view name,
                                           const std::vector<std::string>& args,
                                           bool remote = false) const;

  std::string gitPath_;
  std::string dir_;
  std::vector<std::string> env_;
  std::chrono::milliseconds networkBound_ = retryhttp::kDefaultResponseHeaderTimeout;
  struct HostCredentials {
    std::string scope;  // "<scheme>://<host>/"
    std::string username;
    std::string password;
  };
  std::optional<HostCredentials> credentials_;
  std::optional<cloner::Deadline> deadline_;
  progresswatch::Rule rule_{};
  telemetry::Telemetry telemetry_;
};

// A command for `dir` with the extra environment `entries` ("KEY=value", filtered when a command
// runs) whose transfers are bounded by `network_bound` (gitEnvironment); fails when git is not on
// the agent's PATH. Measures in the child scope "gitbin".
[[nodiscard]] Result<Cmd> NewCmd(
    std::string dir, std::vector<std::string> entries, const telemetry::Telemetry& telemetry,
    std::chrono::milliseconds network_bound = retryhttp::kDefaultResponseHeaderTimeout);

}  // namespace zvk::gitbin
