#include "core/components/ingress/cloner/gitcloner/gitcloner.h"

#include <fmt/format.h>
#include <git2.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/components/files.h"
#include "core/components/ingress/cloner/gitcloner/classify.h"
#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/cmd.h"
#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/text.h"
#include "core/components/ingress/cloner/gitcloner/gitbinutil/gitbinutil.h"
#include "internal/errors/errors.h"
#include "lib/base/gofmt.h"
#include "lib/gitlib/gitlib.h"
#include "lib/pathx/pathx.h"
#include "lib/retryhttp/http.h"

namespace zvk::gitcloner {
namespace {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Repo = std::unique_ptr<git_repository, Free<git_repository, git_repository_free>>;
using Remote = std::unique_ptr<git_remote, Free<git_remote, git_remote_free>>;
using Object = std::unique_ptr<git_object, Free<git_object, git_object_free>>;
using Submodule = std::unique_ptr<git_submodule, Free<git_submodule, git_submodule_free>>;

constexpr int kMaxSubmoduleDepth = 10;

using gitbin::text::Lower;

// Every callback of the library ends its operation once the clone's context is done.
int StopWhenDone(Session* s) { return s->ctx.Err() ? GIT_EUSER : 0; }
int TransferProgress(const git_indexer_progress*, void* payload) {
  return StopWhenDone(static_cast<Session*>(payload));
}
int SidebandProgress(const char*, int, void* payload) {
  return StopWhenDone(static_cast<Session*>(payload));
}
int UpdateTips(const char*, const git_oid*, const git_oid*, void* payload) {
  return StopWhenDone(static_cast<Session*>(payload));
}
int FindAttributes(const char*, const git_tree_entry* entry, void* payload) {
  if (std::strcmp(git_tree_entry_name(entry), ".gitattributes") != 0) return 0;
  *static_cast<bool*>(payload) = true;
  return GIT_EUSER;  // found: the walk ends
}
int SubmoduleName(git_submodule*, const char* name, void* payload) {
  static_cast<std::vector<std::string>*>(payload)->emplace_back(name);
  return 0;
}

// Removes the clone's SSH key file when the clone ends.
struct KeyFile {
  std::string path;
  ~KeyFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

struct RemoteRef {
  std::string name;
  std::string hash;  // 40 lower-case hexadecimal digits
};

}  // namespace

std::string AuthMux::Name() const {
  std::string out;
  if (HttpAuthMethod) out += HttpAuthMethod->Name() + " ";
  if (SshAuthMethod) out += "ssh-public-keys ";
  return out;
}

std::string AuthMux::String() const {
  std::string out;
  if (HttpAuthMethod) out += HttpAuthMethod->String() + " ";
  if (SshAuthMethod) out += "user: git, name: ssh-public-keys";
  return out;
}

// The clone's steps; they read and update the cloner's fields.
struct GitCloner::impl {
  GitCloner& c;
  const Context& ctx;
  const std::string& dir;
  Session session;

  const telemetry::Telemetry& tel() const { return c.telemetry_; }

  // The failure of a library call: a transport's own error (its causes kept), the context's
  // error when the clone was cancelled, else the library's message.
  Error libError(int code) {
    if (session.transport_error) {
      Error e = *session.transport_error;
      session.transport_error.reset();
      return e;
    }
    if (auto err = ctx.Err()) return *err;
    return gitlib::LastError(code);
  }

  git_remote_callbacks callbacks() {
    git_remote_callbacks cb;
    git_remote_init_callbacks(&cb, GIT_REMOTE_CALLBACKS_VERSION);
    cb.sideband_progress = SidebandProgress;
    cb.transfer_progress = TransferProgress;
    cb.update_tips = UpdateTips;
    cb.payload = &session;
    return cb;
  }

  // The remote's references in the server's order, through an in-memory remote.
  Result<std::vector<RemoteRef>> listRefs() {
    session.transport_error.reset();
    git_remote* raw = nullptr;
    if (int rc = git_remote_create_detached(&raw, c.URL.c_str()); rc < 0) {
      return Fail(libError(rc));
    }
    Remote remote(raw);
    const git_remote_callbacks cb = callbacks();
    if (int rc = git_remote_connect(raw, GIT_DIRECTION_FETCH, &cb, nullptr, nullptr); rc < 0) {
      return Fail(libError(rc));
    }
    const git_remote_head** heads = nullptr;
    size_t n = 0;
    if (int rc = git_remote_ls(&heads, &n, raw); rc < 0) return Fail(libError(rc));
    std::vector<RemoteRef> refs;
    for (size_t i = 0; i < n; ++i) {
      char hex[GIT_OID_HEXSZ + 1];
      git_oid_tostr(hex, sizeof hex, &heads[i]->oid);
      refs.push_back({heads[i]->name, hex});
    }
    git_remote_disconnect(raw);
    return refs;
  }

  // The proxy for the repository address: the standard rules, except that a loopback host takes
  // the agent's lower-case http_proxy or https_proxy as it is.
  std::optional<url::URL> addProxy() const {
    auto u = url::Parse(c.URL);
    if (!u) {
      tel().LogError("Failed to parse URL", "error", u.error());
      return std::nullopt;
    }
    const std::string host = u->Hostname();
    bool loopback = host == "localhost" || host == "::1" || host.starts_with("127.");
    if (loopback && (c.URL.starts_with("http://") || c.URL.starts_with("https://"))) {
      const char* v = std::getenv(c.URL.starts_with("http://") ? "http_proxy" : "https_proxy");
      if (!v || !*v) return std::nullopt;
      std::string text = v;
      if (text.find("://") == std::string::npos) text = "http://" + text;
      auto p = url::Parse(text);
      if (!p) {
        tel().LogError("Failed to determine if a proxyURL is necessary", "error", p.error());
        return std::nullopt;
      }
      return *p;
    }
    const std::string scheme = Lower(u->Scheme);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    auto p = retryhttp::ProxyConfig::FromEnvironment().ProxyFor(*u);
    if (!p) {
      tel().LogError("Failed to determine if a proxyURL is necessary", "error", p.error());
      return std::nullopt;
    }
    return *p;
  }

  void chooseProxy() {
    if (!c.HonorProxy) return;
    auto proxy = addProxy();
    if (!proxy) {
      tel().LogInfo("No proxy settings found");
      c.HonorProxy = false;
      return;
    }
    tel().LogInfo("Attempting clone with proxy settings");
    session.proxy = proxy;
    if (auto refs = listRefs(); !refs) {
      tel().LogError("Failed to reach repo using proxy", "error", refs.error());
      c.HonorProxy = false;
      session.proxy.reset();
    }
  }

  // Fetches `refspecs` from the repository's remote. The library cannot fetch shallowly yet, so
  // `depth` only documents what each step asks for; each step fetches no more than its refspec.
  Result<void> fetch(git_remote* remote, const std::vector<std::string>& refspecs, int depth) {
    (void)depth;
    session.transport_error.reset();
    std::vector<char*> specs;
    for (const auto& s : refspecs) specs.push_back(const_cast<char*>(s.c_str()));
    const git_strarray arr{specs.data(), specs.size()};
    git_fetch_options fo;
    git_fetch_options_init(&fo, GIT_FETCH_OPTIONS_VERSION);
    fo.callbacks = callbacks();
    fo.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
    fo.update_fetchhead = 0;
    if (int rc = git_remote_fetch(remote, &arr, &fo, nullptr); rc < 0) return Fail(libError(rc));
    return {};
  }

  // An empty repository in `dir` with the remote "origin".
  Result<std::pair<Repo, Remote>> initRepo(std::string_view what_init, std::string_view what_add) {
    git_repository* raw = nullptr;
    if (int rc = git_repository_init(&raw, dir.c_str(), 0); rc < 0) {
      const Error e = libError(rc);
      tel().LogError("Failed to init repo dir", "error", e);
      return Fail(Errorf("{}: {}", what_init, e));
    }
    Repo repo(raw);
    auto add = [&]() -> Result<git_remote*> {
      // The address is recorded as the remote "origin", so that relative submodule addresses
      // resolve against it.
      git_config* cfg = nullptr;
      if (int rc = git_repository_config(&cfg, raw); rc < 0) return Fail(libError(rc));
      const std::unique_ptr<git_config, Free<git_config, git_config_free>> own(cfg);
      if (int rc = git_config_set_string(cfg, "remote.origin.url", c.URL.c_str()); rc < 0) {
        return Fail(libError(rc));
      }
      // The remote that fetches lives in memory and is made while the repository shows an empty
      // configuration: no address rewriting applies, and the library's rewriting lookup, which
      // matches every entry against a regular expression, leaks memory on each entry that does
      // not match.
      git_config* empty = nullptr;
      if (int rc = git_config_new(&empty); rc < 0) return Fail(libError(rc));
      const std::unique_ptr<git_config, Free<git_config, git_config_free>> own_empty(empty);
      git_repository_set_config(raw, empty);
      git_remote* remote = nullptr;
      const int rc = git_remote_create_anonymous(&remote, raw, c.URL.c_str());
      git_repository_set_config(raw, cfg);
      if (rc < 0) return Fail(libError(rc));
      return remote;
    }();
    if (!add) {
      tel().LogError("Failed to add remote to repo", "error", add.error());
      return Fail(Errorf("{}: {}", what_add, add.error()));
    }
    Remote remote(*add);
    return std::pair{std::move(repo), std::move(remote)};
  }

  Result<git_oid> resolve(git_repository* repo, const std::string& rev) {
    git_object* raw = nullptr;
    if (int rc = git_revparse_single(&raw, repo, rev.c_str()); rc < 0) return Fail(libError(rc));
    Object obj(raw);
    git_object* commit = nullptr;
    if (int rc = git_object_peel(&commit, raw, GIT_OBJECT_COMMIT); rc < 0) {
      return Fail(libError(rc));
    }
    const git_oid id = *git_object_id(commit);
    git_object_free(commit);
    return id;
  }

  // Whether attributes could apply to the checkout of `commit`: an attributes file anywhere in its
  // tree or in the repository's own directory.
  Result<bool> hasAttributes(git_repository* repo, git_object* commit) {
    const std::filesystem::path own =
        std::filesystem::path(git_repository_path(repo)) / "info" / "attributes";
    std::error_code ec;
    if (std::filesystem::exists(own, ec) || ec) return true;
    git_object* raw = nullptr;
    if (int rc = git_object_peel(&raw, commit, GIT_OBJECT_TREE); rc < 0) return Fail(libError(rc));
    Object tree(raw);
    bool found = false;
    const int rc =
        git_tree_walk(reinterpret_cast<git_tree*>(raw), GIT_TREEWALK_PRE, FindAttributes, &found);
    if (rc < 0 && !found) return Fail(libError(rc));
    return found;
  }

  // Puts the commit into the working tree and HEAD on it, detached.
  Result<void> checkout(git_repository* repo, const git_oid& id) {
    git_object* raw = nullptr;
    if (int rc = git_object_lookup(&raw, repo, &id, GIT_OBJECT_COMMIT); rc < 0) {
      return Fail(libError(rc));
    }
    Object commit(raw);
    git_checkout_options co;
    git_checkout_options_init(&co, GIT_CHECKOUT_OPTIONS_VERSION);
    co.checkout_strategy = GIT_CHECKOUT_FORCE;
    auto attributes = hasAttributes(repo, raw);
    if (!attributes) return Fail(attributes.error());
    // Without attributes no filter changes a file (the library reads no configuration of the
    // agent's user or machine, so no line-ending setting applies either): the filters are left
    // out, since looking them up costs a resolution of the file's whole path and a look for an
    // attributes file in each of its directories, for every file.
    co.disable_filters = *attributes ? 0 : 1;
    if (int rc = git_checkout_tree(repo, raw, &co); rc < 0) return Fail(libError(rc));
    if (int rc = git_repository_set_head_detached(repo, &id); rc < 0) return Fail(libError(rc));
    return {};
  }

  Result<void> worktree(git_repository* repo) {
    if (git_repository_is_bare(repo)) return Fail("worktree not available in a bare repository");
    return {};
  }

  // Initialises and updates every submodule, then theirs, down to `depth` levels. Only http,
  // https and ssh submodules are fetched: a local path or another scheme could copy another
  // repository of this machine into the tree.
  Result<void> updateSubmodules(git_repository* repo, int depth) {
    if (depth <= 0) return {};
    std::vector<std::string> names;
    {
      // A fresh clone has no submodule settings of its own: the list comes from .gitmodules,
      // read while the repository shows an empty configuration (see initRepo).
      git_config* cfg = nullptr;
      if (int rc = git_repository_config(&cfg, repo); rc < 0) return Fail(libError(rc));
      const std::unique_ptr<git_config, Free<git_config, git_config_free>> own(cfg);
      git_config* empty = nullptr;
      if (int rc = git_config_new(&empty); rc < 0) return Fail(libError(rc));
      const std::unique_ptr<git_config, Free<git_config, git_config_free>> own_empty(empty);
      git_repository_set_config(repo, empty);
      const int rc = git_submodule_foreach(repo, SubmoduleName, &names);
      git_repository_set_config(repo, cfg);
      if (rc < 0) return Fail(libError(rc));
    }
    for (const auto& name : names) {
      if (auto err = ctx.Err()) return Fail(*err);
      git_submodule* raw = nullptr;
      if (int rc = git_submodule_lookup(&raw, repo, name.c_str()); rc < 0) {
        return Fail(libError(rc));
      }
      Submodule sm(raw);
      const char* declared = git_submodule_url(raw);
      git_buf resolved = GIT_BUF_INIT;
      if (int rc = git_submodule_resolve_url(&resolved, repo, declared ? declared : ""); rc < 0) {
        return Fail(libError(rc));
      }
      const std::string address(resolved.ptr, resolved.size);
      git_buf_dispose(&resolved);
      if (!AllowedRemote(address, true)) {
        return Fail(errors::NewUserError(Error(fmt::format(
            "refusing submodule {} with URL {}: only http, https and ssh repositories can be "
            "fetched",
            Quote(name), Quote(url::StripForLog(address))))));
      }
      git_submodule_update_options uo;
      git_submodule_update_options_init(&uo, GIT_SUBMODULE_UPDATE_OPTIONS_VERSION);
      uo.fetch_opts.callbacks = callbacks();
      uo.checkout_opts.checkout_strategy = GIT_CHECKOUT_FORCE;
      session.transport_error.reset();
      if (int rc = git_submodule_update(raw, 1, &uo); rc < 0) {
        // The submodule may live on another host with other credentials: name it and where it
        // was fetched from.
        const Error e = libError(rc);
        if (e.Is(kCanceled) || e.Is(kDeadlineExceeded)) return Fail(e);
        return Fail(Errorf("failed to update submodule {} from {}: {}", Quote(name),
                           Quote(url::StripForLog(address)), e));
      }
      if (depth > 1) {
        git_repository* sub = nullptr;
        if (int rc = git_submodule_open(&sub, raw); rc < 0) return Fail(libError(rc));
        Repo subrepo(sub);
        if (auto r = updateSubmodules(sub, depth - 1); !r) return r;
      }
    }
    return {};
  }

  // A partial clone with sparse checkout through the git executable; false when any step fails
  // (never an error). Credentials travel as configuration entries, never in the address.
  bool tryPartialClone() {
    tel().LogInfo("Utilizing partial clone", "ref", c.Ref);
    bool ok = false;
    (void)tel().Trace("Partial Cloning", [&]() -> Result<void> {
      // The SSH key and ssh's command only where ssh may run: an ssh remote, or its submodules.
      KeyFile remove;
      std::vector<std::string> env;
      if (gitbinutil::IsSSHRemote(c.URL) || c.Submodules) {
        auto key = gitbinutil::SetupSSHKey(c.SSHPrivateKey);
        if (!key) {
          tel().LogError("Failed to setup ssh key", "error", key.error());
          return {};
        }
        remove.path = *key;
        env.push_back("GIT_SSH_COMMAND=" + gitbinutil::SSHCommand(*key, c.NetworkBound));
      }
      auto steps = [&]() -> Result<void> {
        auto cmd = gitbin::NewCmd(dir, env, tel(), c.NetworkBound);
        if (!cmd) return Fail(cmd.error());
        if (auto with = cmd->WithCredentials(vcsUrlForGitBinary()); with && with->second) {
          cmd = std::move(with->first);
        }
        cmd = cmd->WithDeadline(*session.deadline, session.progress->rule());
        if (auto r = cmd->PartialClone(ctx, gitURL(), "."); !r) return Fail(r.error());
        std::vector<std::string> patterns;
        std::string_view s = c.SparseCheckoutPattern;
        for (size_t sp; (sp = s.find(' ')) != std::string_view::npos; s.remove_prefix(sp + 1)) {
          patterns.emplace_back(s.substr(0, sp));
        }
        patterns.emplace_back(s);
        if (auto r = cmd->SparseCheckoutSet(ctx, patterns); !r) return Fail(r.error());
        if (auto r = cmd->Checkout(ctx, c.Ref); !r) return Fail(r.error());
        if (c.Submodules) {
          if (auto r = cmd->SubmoduleUpdate(ctx); !r) {
            tel().LogWarn("failed to update the submodule repository", "error", r.error());
            return Fail(r.error());
          }
        }
        return {};
      };
      if (auto r = steps(); !r) {
        tel().IncrementCounter("partial-clone.failed", 1);
        tel().LogInfo("Failed to do partial clone", "error", r.error());
        (void)gitbinutil::RemoveGitDir(dir);
        return {};
      }
      ok = true;
      return {};
    });
    return ok;
  }

  const std::string& vcsUrlForGitBinary() const { return c.vcsUrlForGitBinary_; }

  // The address git is given: no user information for http(s), no password for anything else.
  std::string gitURL() const {
    auto u = url::Parse(c.URL);
    if (!u || !u->User || !u->User->PasswordSet) return c.URL;
    u->User = url::User(u->User->Username);
    return u->String();
  }

  // A fetch of Ref itself into a fresh repository; false when the server would not give it.
  Result<bool> tryFetchBySha(int submodule_depth) {
    tel().LogDebug("Utilizing SHA1 object clone", "ref", c.Ref);
    bool fetched = false;
    auto r = tel().Trace("Shallow Cloning by object sha1 via Git", [&]() -> Result<void> {
      auto repo = initRepo("failed to init repo dir", "failed to add remote to repo");
      if (!repo) return Fail(repo.error());
      const std::string refspec = c.UseFixForCloneRefspec
                                      ? fmt::format("{}:{}", c.Ref, c.Ref)
                                      : fmt::format("{}:/refs/heads/master", c.Ref);
      auto steps = [&]() -> Result<void> {
        if (auto f = fetch(repo->second.get(), {refspec}, 1); !f) return f;
        if (auto w = worktree(repo->first.get()); !w) return w;
        auto id = resolve(repo->first.get(), c.Ref);
        if (!id) return Fail(id.error());
        if (auto co = checkout(repo->first.get(), *id); !co) return co;
        return updateSubmodules(repo->first.get(), submodule_depth);
      };
      if (auto ok = steps(); ok) {
        tel().IncrementCounter("sha1-clone.success", 1);
        fetched = true;
        return {};
      } else {
        tel().IncrementCounter("sha1-clone.failed", 1);
        tel().LogInfo("Failed to fetch by sha1", "error", ok.error());
      }
      repo->second.reset();
      repo->first.reset();
      if (auto rm = gitbinutil::RemoveGitDir(dir); !rm) {
        return Fail(Errorf("failed to remove the git directory: {}", rm.error()));
      }
      return {};
    });
    if (!r) return Fail(r.error());
    return fetched;
  }

  // The first listed reference whose hash begins with Ref; "" when none does.
  Result<std::string> findSymbolicName() {
    if (auto err = ctx.Err()) {
      tel().LogDebug("git clone aborted");
      return Fail(Errorf("git clone aborted: {}", *err));
    }
    auto refs = listRefs();
    if (!refs) return Fail(classifyError(Errorf("failed on ls-remote: {}", refs.error())));
    for (const auto& r : *refs) {
      if (r.hash.starts_with(c.Ref)) return r.name;
    }
    return std::string();
  }

  // A fetch of the one reference `name` into a fresh repository, checked out; the reference must
  // still point where Ref does.
  Result<void> doShallowCloneBySymRef(const std::string& name, int submodule_depth) {
    tel().IncrementCounter("shallow-clone.attempt", 1);
    return tel().Trace("Shallow Cloning via Git", [&]() -> Result<void> {
      auto failed = [&](std::string_view what, const Error& e) {
        tel().IncrementCounter("shallow-clone.error", 1);
        return Fail(Errorf("{}: {}", what, e));
      };
      // HEAD and other names outside refs/ land among the remote's references.
      const std::string dst = name.starts_with("refs/") ? name : "refs/remotes/origin/" + name;
      auto cloned = [&]() -> Result<Repo> {
        auto repo = initRepo("failed to init repo dir", "failed to add remote to repo");
        if (!repo) return Fail(repo.error());
        if (auto f = fetch(repo->second.get(), {"+" + name + ":" + dst}, 1); !f) {
          return Fail(f.error());
        }
        git_oid tip;
        if (int rc = git_reference_name_to_id(&tip, repo->first.get(), dst.c_str()); rc < 0) {
          return Fail(libError(rc));
        }
        auto id = resolve(repo->first.get(), dst);
        if (!id) return Fail(id.error());
        if (auto co = checkout(repo->first.get(), *id); !co) return Fail(co.error());
        if (auto s = updateSubmodules(repo->first.get(), submodule_depth); !s) {
          return Fail(s.error());
        }
        return std::move(repo->first);
      }();
      if (!cloned) return failed("failed to clone repo", cloned.error());
      auto want = resolve(cloned->get(), c.Ref);
      if (!want) return failed("failed resolving revision", want.error());
      git_oid head;
      if (int rc = git_reference_name_to_id(&head, cloned->get(), "HEAD"); rc < 0) {
        return failed("failed to fetch head", libError(rc));
      }
      if (git_oid_equal(&head, &*want)) {
        tel().IncrementCounter("shallow-clone.success", 1);
        return {};
      }
      char head_hex[GIT_OID_HEXSZ + 1], want_hex[GIT_OID_HEXSZ + 1];
      git_oid_tostr(head_hex, sizeof head_hex, &head);
      git_oid_tostr(want_hex, sizeof want_hex, &*want);
      tel().IncrementCounter("shallow-clone.error", 1);
      tel().LogInfo(fmt::format("head: {}, passed ref: {}", head_hex, want_hex));
      return Fail(fmt::format("ref {} was updated to {} while attempting to fetch {}", name,
                              head_hex, want_hex));
    });
  }

  // Every branch and tag, then Ref checked out; the last resort.
  Result<void> doFullClone(int submodule_depth) {
    return tel().Trace("Full Cloning via Git", [&]() -> Result<void> {
      auto repo = initRepo("failed to clone repo", "failed to clone repo");
      if (!repo) return Fail(repo.error());
      if (auto f = fetch(repo->second.get(),
                         {"+refs/heads/*:refs/heads/*", "+refs/tags/*:refs/tags/*"}, 0);
          !f) {
        return Fail(Errorf("failed to clone repo: {}", f.error()));
      }
      if (auto w = worktree(repo->first.get()); !w) {
        return Fail(Errorf("failed to find worktree: {}", w.error()));
      }
      auto id = resolve(repo->first.get(), c.Ref);
      if (!id) return Fail(Errorf("failed resolving revision: {}", id.error()));
      if (auto co = checkout(repo->first.get(), *id); !co) {
        return Fail(Errorf("failed to find commit: {}", co.error()));
      }
      // Submodules as the checked-out commit records them.
      if (auto s = updateSubmodules(repo->first.get(), submodule_depth); !s) {
        return Fail(Errorf("failed to clone repo: {}", s.error()));
      }
      return {};
    });
  }

  Result<void> clone() {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      const Error cause(fmt::format("stat {}: {}", dir, components::ErrnoText(errno)));
      return Fail(Errorf("failed to find output directory {}: {}", dir, cause));
    }
    RegisterTransports();
    session.ctx = ctx;
    session.http_auth = c.authMux_.HttpAuthMethod;
    // One deadline for every step of the ladder below, the proxy probe included.
    StartDeadline(session, {.Deadline = c.DownloadDeadline,
                            .Window = c.ProgressWindow,
                            .FloorBytesPerSecond = static_cast<uint64_t>(c.FloorBytesPerSecond)});
    KeyFile key_file;
    if (c.authMux_.SshAuthMethod) {
      auto key = gitbinutil::SetupSSHKey(c.SSHPrivateKey);
      if (!key) return Fail(Errorf("failed to setup ssh key: {}", key.error()));
      key_file.path = *key;
      session.ssh_key_file = *key;
    }
    session.network_bound = c.NetworkBound;
    const SessionScope scope(session);

    chooseProxy();
    const int submodule_depth = c.Submodules ? kMaxSubmoduleDepth : 0;
    const bool partial = c.UsePartialCloning && gitbinutil::HasProvidedGit() &&
                         !c.SparseCheckoutPattern.empty() && tryPartialClone();
    if (!partial) {
      auto by_sha = tryFetchBySha(submodule_depth);
      if (!by_sha) return Fail(by_sha.error());
      if (!*by_sha) {
        tel().LogInfo("fetch by sha has failed, fall-back to other cloning types");
        auto name = findSymbolicName();
        if (!name) return Fail(Errorf("failed to fetch refs: {}", name.error()));
        auto r = name->empty() ? doFullClone(submodule_depth)
                               : doShallowCloneBySymRef(*name, submodule_depth);
        if (!r) return r;
      }
    }
    if (!c.KeepGitFolder) {
      // A submodule's checkout holds a `.git` link into the repository's `.git`: it goes too.
      if (c.Submodules) {
        if (auto rm = gitbinutil::RemoveSubmoduleGitLinks(dir); !rm) {
          return Fail(Errorf("failed to remove the submodules' git links: {}", rm.error()));
        }
      }
      if (auto rm = gitbinutil::RemoveGitDir(dir); !rm) {
        return Fail(Errorf("failed to remove the cloned git directory: {}", rm.error()));
      }
    }
    return {};
  }
};

Result<std::unique_ptr<GitCloner>> New(telemetry::Telemetry telemetry,
                                       const cloner::Settings& settings) {
  auto c = std::make_unique<GitCloner>();
  c->telemetry_ = std::move(telemetry);
  if (auto ok = cloner::DecodeSettings(settings, *c); !ok) {
    return Fail(Errorf("failed to decode git cloner config: {}", ok.error()));
  }
  if (c->URL.empty()) return Fail(ErrMissingURL);
  if (c->Ref.empty()) return Fail(ErrMissingRef);
  c->authMux_.SshAuthMethod =
      c->SSHPrivateKey.find_first_not_of(" \t\r\n\v\f") != std::string::npos;
  c->vcsUrlForGitBinary_ = c->URL;
  // Credentials that could forge a header line, a line break in an ssh address, and a user or
  // host that ssh would read as an option, refuse the URL before anything reaches the remote
  // (the rules of the git executable's cloner).
  if (auto ok = gitbin::CheckCredentials(c->URL); !ok) {
    return Fail(errors::NewUserError(
        Errorf("refusing repository URL {}: {}", Quote(url::StripForLog(c->URL)), ok.error())));
  }
  auto u = url::Parse(c->URL);
  if (!u) return Fail("failed to parse clone url for credentials");
  // Only these schemes reach the library: a local path or file:// would copy a repository of
  // this machine, and git:// travels unauthenticated.
  if (!AllowedRemote(c->URL, false)) {
    return Fail(errors::NewUserError(
        Error(fmt::format("refusing repository URL {}: only http, https and ssh URLs can be cloned",
                          Quote(url::StripForLog(*u))))));
  }
  const std::string scheme = Lower(u->Scheme);
  if (scheme == "http" || scheme == "https") {
    BasicAuth auth;
    auth.Scheme = scheme;
    auth.Hostname = u->Host;
    if (u->User) {
      auth.Username = u->User->Username;
      auth.Password = u->User->Password;
      auth.HasCredentials = !auth.Username.empty() || !auth.Password.empty();
    }
    c->authMux_.HttpAuthMethod = auth;
    u->User.reset();
    c->URL = u->String();
  }
  return c;
}

Result<void> GitCloner::Clone(const Context& ctx, const std::string& dir) {
  telemetry_.LogInfo("cloning URL", "clone_url", url::StripForLog(URL));
  if (auto err = ctx.Err()) {
    telemetry_.LogDebug("git clone aborted");
    return Fail(Errorf("git clone aborted: {}", *err));
  }
  const auto timer = telemetry_.StartTimer("clone");
  telemetry_.IncrementCounter("clone", 1);
  impl run{*this, ctx, dir, {}};
  auto r = run.clone();
  timer.Record();
  return r;
}

}  // namespace zvk::gitcloner
