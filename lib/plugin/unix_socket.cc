/*
 * Creates the Unix socket a plugin serves on, screens the peers that connect to it, and opens
 * client connections to a unix path or a tcp address. serverListener_unix settles the directory,
 * claims a random name, binds and listens, opens the file to a group if one is set, and then hands
 * everything to UnixListener. From then on UnixListener owns the descriptor, the socket file and,
 * when one was made here, the private directory. Accept may block in one thread while Close runs
 * in another; the atomic closed_ is how Accept learns of it.
 */
#include "lib/plugin/unix_socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "lib/base/gofmt.h"
#include "lib/plugin/handshake.h"
#include "lib/plugin/stdio.h"

namespace zvk::plugin {
namespace {

Error Errno(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

Result<gid_t> LookupGroup(const std::string& group) {
  // A number skips the group database: "1000" becomes gid 1000 even if no group has that id.
  if (auto n = Atoi(group)) return static_cast<gid_t>(*n);
  std::array<char, 8192> buf{};
  struct group gr {};
  struct group* out = nullptr;
  const int rc = getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &out);
  // getgrnam_r returns its error code instead of setting errno, and reports an unknown name as 0
  // with a null out, so the two failures get different texts.
  if (rc != 0 || out == nullptr) {
    Error cause(rc != 0 ? std::strerror(rc) : fmt::format("group: unknown group {}", group));
    return Fail(Errorf("failed to find gid from {}: {}", Quote(group), cause));
  }
  return out->gr_gid;
}

Result<sockaddr_un> UnixAddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating NUL, which the zeroed sa supplies; with Linux's
  // 108-byte sun_path the longest path is 107 bytes.
  if (path.size() >= sizeof sa.sun_path) return Fail(Error("unix socket path too long: " + path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

class UnixListener : public Listener {
 public:
  UnixListener(int fd, std::string path, std::string own_dir, std::optional<gid_t> group,
               PeerPolicy policy)
      : fd_(fd),
        path_(std::move(path)),
        own_dir_(std::move(own_dir)),
        group_(group),
        policy_(std::move(policy)) {}
  // Close only shuts the socket down. The descriptor is released here, so its number cannot be
  // reused by another file while an Accept is still returning after Close.
  ~UnixListener() override {
    (void)Close();
    ::close(fd_);
  }

  Result<std::shared_ptr<braidline::Conn>> Accept() override {
    for (;;) {
      // Tested on every turn, because interrupted calls and refused peers come back here too.
      if (closed_.load()) return Fail(kErrListenerClosed);
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // ECONNABORTED means that one client gave up while queued; the listener itself still
        // works.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // The shutdown in Close makes accept4 fail, so closed_ tells an orderly end from a real
        // error.
        if (closed_.load()) return Fail(kErrListenerClosed);
        return Fail(Errno(fmt::format("accept unix {}", path_), errno));
      }
      // Only this user, or members of the socket's group, may talk to the plugin.
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel supplies these credentials, recorded when the peer connected; the peer sends
      // nothing itself.
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        ::close(c);
        continue;
      }
      std::string_view reason;
      // The first rule that fails gives the reason, so a foreign user is reported as such even if
      // its pid is wrong too.
      if (cred.uid != ::geteuid() && !(group_ && cred.gid == *group_)) {
        reason = "peer is another user";
      } else if (policy_.Pid != 0 && cred.pid != policy_.Pid) {
        reason = "peer is not the plugin's host process";
      } else if (policy_.Single && accepted_) {
        reason = "the host is already connected";
      }
      // A refusal keeps the loop waiting, so a stranger that connects first does not make Accept
      // fail.
      if (!reason.empty()) {
        ::close(c);
        if (policy_.Refused) {
          policy_.Refused(std::string(reason), cred.uid, cred.pid);
        } else {
          internal::Logf(fmt::format("[WARN] plugin: refused connection from uid {} pid {}: {}",
                                     cred.uid, cred.pid, reason));
        }
        continue;
      }
      // Set only after the checks pass, so a refused peer does not use up the single place.
      accepted_ = true;
      return braidline::NewFdConn(c);
    }
  }

  Result<void> Close() override {
    // The first call does the work. Later ones, such as the destructor's after an explicit Close,
    // succeed without unlinking a path that may by then belong to something else.
    if (closed_.exchange(true)) return {};
    ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept
    Result<void> out;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      out = Fail(Errno("remove " + path_, errno));
    // rmdir removes only an empty directory, so it must follow the unlink. own_dir_ is empty for a
    // configured directory, which therefore stays.
    if (!own_dir_.empty()) ::rmdir(own_dir_.c_str());
    return out;
  }

  std::string Network() const override { return "unix"; }
  std::string Address() const override { return path_; }

 private:
  int fd_;
  std::string path_;
  std::string own_dir_;
  std::optional<gid_t> group_;
  PeerPolicy policy_;
  bool accepted_ = false;  // only the accepting task uses it
  std::atomic<bool> closed_{false};
};

}  // namespace

UnixSocketConfig unixSocketConfigFromEnv() {
  return UnixSocketConfig{
      .Group = Getenv(kEnvUnixSocketGroup), .TempDir = "", .socketDir = Getenv(kEnvUnixSocketDir)};
}

Result<std::string> MakePrivateDir(const std::string& parent, std::string_view pattern) {
  const std::string root = parent.empty() ? TempRoot() : parent;
  std::string tmpl = fmt::format("{}/{}XXXXXX", root, pattern);
  // mkdtemp fills in the X's inside tmpl and creates the directory with mode 0700, so tmpl then
  // holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    const int err = errno;
    // Name the directory, and the variable it came from, so that the operator can mend it.
    const char* from_env = std::getenv("TMPDIR");
    // TMPDIR is blamed only if TempRoot really used it: no parent was given and the variable is
    // not empty.
    const bool from_tmpdir = parent.empty() && from_env != nullptr && *from_env != '\0';
    return Fail(Errorf("failed creating a private directory in {}{}: {}", Quote(root),
                       from_tmpdir ? " (TMPDIR)" : "", Errno("mkdtemp", err)));
  }
  return tmpl;
}

Result<void> setGroupWritable(const std::string& path, const std::string& group, mode_t mode) {
  auto gid = LookupGroup(group);
  if (!gid) return Fail(gid.error());
  // A uid of -1 leaves the owner unchanged. The group changes before the mode, so that wider
  // permissions never apply to the previous group.
  while (::chown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
    if (errno != EINTR) return Fail(Errorf("chown {}: {}", path, Errno("chown", errno)));
  }
  if (::chmod(path.c_str(), mode) != 0) return Fail(Errno("chmod " + path, errno));
  return {};
}

Result<std::shared_ptr<Listener>> serverListener_unix(const UnixSocketConfig& config,
                                                      PeerPolicy policy) {
  std::string dir = config.socketDir;
  std::string own_dir;
  if (dir.empty()) {
    // Never a guessable path in the shared temporary directory: a private directory of our own.
    auto made = MakePrivateDir("", "plugin-dir");
    if (!made) return Fail(made.error());
    // own_dir marks the directory as ours to delete; it stays empty when the configuration named
    // one.
    dir = own_dir = *made;
  }
  // The socket file must be gone before this runs, or rmdir fails and the directory is left
  // behind.
  auto fail = [&](Error e) -> Result<std::shared_ptr<Listener>> {
    if (!own_dir.empty()) ::rmdir(own_dir.c_str());
    return Fail(std::move(e));
  };

  // A unique name: create the file, then replace it by the socket.
  std::string path = dir + "/pluginXXXXXX";
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    // At most nine digits keep the path short: "/tmp/plugin-dirAbC123" is 21 characters, and
    // "/plugin" with nine digits brings it to 37.
    path = fmt::format("{}/plugin{}", dir, rd() % 1000000000u);
    // O_EXCL proves the name was free. The file is then unlinked because bind refuses an existing
    // path; should the name be taken in between, bind fails instead of replacing it.
    int f = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f >= 0) {
      ::close(f);
      ::unlink(path.c_str());
      break;
    }
    // Only a name collision is retried, and one at attempt 101, the 102nd try, gives up. Other
    // errors, such as a missing directory, end the search at once.
    if (errno != EEXIST || attempt > 100) return fail(Errno("open " + path, errno));
  }

  auto sa = UnixAddr(path);
  if (!sa) return fail(sa.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Errno("socket", errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, since close and unlink may overwrite errno.
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(Errno(fmt::format("listen unix {}", path), e));
  }
  std::optional<gid_t> group;
  if (!config.Group.empty()) {
    // On Linux, connecting needs write permission on the socket file, which 0660 gives to the
    // group.
    auto gw = setGroupWritable(path, config.Group, 0660);
    if (!gw) {
      ::close(fd);
      ::unlink(path.c_str());
      return fail(gw.error());
    }
    group = *LookupGroup(config.Group);
  }
  return std::shared_ptr<Listener>(
      std::make_shared<UnixListener>(fd, path, own_dir, group, std::move(policy)));
}

Result<std::shared_ptr<braidline::Conn>> Dial(const runner::NetAddr& addr) {
  if (addr.network == "unix") {
    auto sa = UnixAddr(addr.address);
    if (!sa) return Fail(sa.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Errno("socket", errno));
    // Only an interrupted call is repeated; a socket file with no listener behind it, for example,
    // fails with ECONNREFUSED and ends the dial.
    while (::connect(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Fail(Errno(fmt::format("dial unix {}", addr.address), e));
    }
    return braidline::NewFdConn(fd);
  }
  if (addr.network == "tcp") {
    // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080".
    const size_t colon = addr.address.rfind(':');
    if (colon == std::string::npos) return Fail(Error("missing port in address " + addr.address));
    std::string host = addr.address.substr(0, colon);
    // getaddrinfo wants the bare address, so "[::1]", five characters, becomes the three of "::1".
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const std::string port = addr.address.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      // getaddrinfo has its own error codes, which strerror would misread.
      return Fail(Error(fmt::format("dial tcp {}: {}", addr.address, gai_strerror(rc))));
    }
    int err = 0;
    // Addresses are tried in the resolver's order and the first that connects wins, so a name with
    // an IPv6 and an IPv4 address still works if the server listens on only one.
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        ::freeaddrinfo(res);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        return braidline::NewFdConn(fd);
      }
      // Keeps the latest connect failure for the final message, before close can change errno.
      err = errno;
      ::close(fd);
    }
    ::freeaddrinfo(res);
    return Fail(Errno(fmt::format("dial tcp {}", addr.address), err));
  }
  return Fail(Error("unknown network " + addr.network));
}

}  // namespace zvk::plugin
