// Unix sockets of plugin connections: the plugin's listener, which accepts only peers of its own
// user (or of the configured socket group), the host's dialer, and group permissions.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/braidline/conn.h"
#include "lib/plugin/protocol.h"
#include "lib/plugin/runner/runner.h"

namespace zvk::plugin {

// Where Unix sockets are made. `Group` lets a group use the socket; `TempDir` is the parent of
// the host's socket directory (empty: the system's temporary directory).
struct UnixSocketConfig {
  std::string Group = {};
  std::string TempDir = {};
  std::string socketDir = {};  // the directory the host created, or PLUGIN_UNIX_SOCKET_DIR
};

// Group and directory from PLUGIN_UNIX_SOCKET_GROUP and PLUGIN_UNIX_SOCKET_DIR.
UnixSocketConfig unixSocketConfigFromEnv();

// Who may connect to a plugin's listener beyond the user check.
struct PeerPolicy {
  // Nonzero: only this process may connect (a plugin's host is its parent).
  pid_t Pid = 0;
  // Accept one connection only; every later one is refused.
  bool Single = false;
  // Told of every refused peer; absent: a "[WARN] plugin: ..." line on the plain log.
  std::function<void(const std::string& reason, uid_t uid, pid_t pid)> Refused = {};
};

// Listens on a new socket "plugin" + random digits in the socket directory. Without one, a fresh
// private directory (0700) is made in the system's temporary directory and removed on Close. The
// listener's Close removes the socket file. Peers of another user (outside the socket's group)
// are refused, and so are those the policy excludes.
Result<std::shared_ptr<Listener>> serverListener_unix(const UnixSocketConfig& config,
                                                      PeerPolicy policy = {});

// Gives the path to the group (a name or a decimal id) and sets its mode.
Result<void> setGroupWritable(const std::string& path, const std::string& group, mode_t mode);

// A fresh directory "<pattern>NNNN" with mode 0700 under `parent` (empty: the system's temporary
// directory).
Result<std::string> MakePrivateDir(const std::string& parent, std::string_view pattern);

// Connects to a plugin's address ("unix" path or "tcp" host:port with keep-alive).
Result<std::shared_ptr<braidline::Conn>> Dial(const runner::NetAddr& addr);

}  // namespace zvk::plugin
