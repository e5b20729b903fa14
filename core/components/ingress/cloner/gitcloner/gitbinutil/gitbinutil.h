// What both git cloners need around the git executable: finding it on the search path, and
// writing an SSH private key to a private temporary file for git's SSH command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/retryhttp/client.h"

namespace zvk::gitbinutil {

// True when an executable "git" is on PATH.
bool HasProvidedGit();

// The path of the "git" found on PATH; "failed to find 'git' binary: ..." when there is none.
[[nodiscard]] Result<std::string> GetProvidedGitPath();

// Writes `key` unchanged to a new file (mode 0600, a unique name) in the private directory (the
// system's temporary directory when none is set) and returns its path. The caller removes the
// file when done.
[[nodiscard]] Result<std::string> SetupSSHKey(std::string_view key);

// Whether git may reach the repository at `repo_url` over ssh: every address but an http(s) URL
// (an ssh URL, the scp form). The job's SSH key and ssh's log are made only for those.
bool IsSSHRemote(std::string_view repo_url);

// The agent-wide known-hosts file of every SSH client that fetches repositories: host keys are
// pinned there on first contact and checked ever after. Set once at start; creates the file (0600)
// when it does not exist and refuses anything but a regular file.
[[nodiscard]] Result<void> SetKnownHostsFile(std::string path);

// The file set by SetKnownHostsFile, or "" when none was set.
std::string KnownHostsFile();

// The agent's private directory (0700, in its data directory) for the files that git commands
// keep while they run: curl's header trace, ssh's log, the job's SSH key. Set once at start; it
// is emptied then, so that nothing a crashed or killed process left there outlives the next
// start. Fails when it cannot be made or is not a directory of ours. An empty path sets none.
[[nodiscard]] Result<void> SetPrivateDir(std::string path);

// The directory set by SetPrivateDir, or "" when none was set.
std::string PrivateDir();

// A new empty file (0600, O_EXCL) named `prefix` followed by a unique suffix in PrivateDir();
// its path, or "" when no private directory is set or the file cannot be made.
std::string NewPrivateFile(std::string_view prefix);

// Removes the `.git` directory in `dir` with everything in it; one that is absent is no error.
[[nodiscard]] Result<void> RemoveGitDir(const std::string& dir);

// Removes every `.git` below `dir` other than its own: the link file (or directory) a submodule's
// checkout holds, which points into the repository's `.git` and means nothing without it. Links
// are not followed.
[[nodiscard]] Result<void> RemoveSubmoduleGitLinks(const std::string& dir);

// The bound, in whole seconds (at least 1), on a network wait of a git transfer that the agent
// starts: the cloner's bound on the wait for an answer and on a stalled transfer, rounded up.
int64_t NetworkBoundSeconds(
    std::chrono::milliseconds bound = retryhttp::kDefaultResponseHeaderTimeout);

// The options of every ssh the agent starts for a repository: no configuration of the agent's
// user, only the key in `key_path`, host keys pinned on first contact in the known-hosts file
// (without one, no host key is trusted), the connection and handshake bounded by
// NetworkBoundSeconds, and a peer that stops answering given up after twice half that bound.
std::vector<std::string> SSHOptions(
    const std::string& key_path,
    std::chrono::milliseconds bound = retryhttp::kDefaultResponseHeaderTimeout);

// `word` as one word of a POSIX shell command line: unchanged when it is plain, else quoted.
std::string ShellWord(std::string_view word);

// "ssh" and SSHOptions as one command line for git's GIT_SSH_COMMAND (run by a POSIX shell).
std::string SSHCommand(const std::string& key_path,
                       std::chrono::milliseconds bound = retryhttp::kDefaultResponseHeaderTimeout);

}  // namespace zvk::gitbinutil
