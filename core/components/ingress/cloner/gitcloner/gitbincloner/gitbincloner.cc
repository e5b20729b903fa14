/*
 * Clones one repository into an existing directory by running the git binary. New decodes and
 * checks the settings and moves the credentials out of the URL; Clone then runs the steps of impl.
 * The ref is first looked up in the remote's listing and pinned to a hash, then fetched by the
 * cheapest way that works: a partial clone if configured, a depth-1 fetch of the hash, and last a
 * shallow fetch of the ref's name or a full clone. Checkout, submodules and the removal of the git
 * data follow. The steps share one deadline and change the cloner's Ref and HonorProxy.
 */
#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbincloner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/components/files.h"
#include "core/components/ingress/cloner/gitcloner/gitbincloner/classify.h"
#include "core/components/ingress/cloner/gitcloner/gitbincloner/errors/customererror/customererror.h"
#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/cmd.h"
#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/text.h"
#include "core/components/ingress/cloner/gitcloner/gitbinutil/gitbinutil.h"
#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"
#include "lib/url/url.h"

namespace zvk::gitbincloner {
namespace {

using gitbin::text::Lower;

using gitbin::Cmd;

// GIT_SSH_COMMAND is one of the keys that gitEnvironment accepts from a command's entries, so the
// entry reaches the git process.
std::string SSHCommandEntry(const std::string& key_path, std::chrono::milliseconds bound) {
  return "GIT_SSH_COMMAND=" + gitbinutil::SSHCommand(key_path, bound);
}

// Removes a temporary key file when the clone (or the partial clone) ends.
struct KeyFile {
  // The destructor deletes the file, so a copy would delete it too early. The object is therefore
  // built in place, inside a std::optional that must outlive every command using the key.
  std::string path;
  std::function<void(const Error&)> on_error;
  ~KeyFile() {
    // A destructor cannot return the failure, so it goes to on_error when one was given and is
    // dropped otherwise.
    if (::unlink(path.c_str()) != 0 && on_error) {
      on_error(Error(fmt::format("remove {}: {}", path, components::ErrnoText(errno))));
    }
  }
};

// The hash at the start of the first line of FETCH_HEAD that starts with one.
Result<std::string> loadFetchHead(const std::string& dir) {
  const std::string path = pathx::Join({dir, ".git", "FETCH_HEAD"});
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, components::ErrnoText(ENOENT)));
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::string_view rest = text;
  // Takes one line per round. Without a further newline nl is npos and substr takes the whole
  // rest, so a last line without a line end is still read before the loop breaks. An empty file
  // gives one empty line and then the failure below.
  while (true) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    size_t n = 0;
    // Counts the leading lower-case hex digits: a line "3fa9c", a tab and "branch 'main'" gives n
    // = 5, as the tab ends the run. A line starting with another character gives 0 and is skipped.
    while (n < line.size() &&
           ((line[n] >= '0' && line[n] <= '9') || (line[n] >= 'a' && line[n] <= 'f'))) {
      ++n;
    }
    if (n > 0) return std::string(line.substr(0, n));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return Fail("Failed to parse FETCH_HEAD");
}

// What logs and metrics may say about a URL's credentials: whether a user name or password is
// present, not their values.
struct CredentialInfo {
  std::string scheme = "unknown";
  std::string host;
  bool has_userinfo = false;
  bool has_password = false;
};

CredentialInfo credentialInfo(std::string_view raw) {
  CredentialInfo info;
  auto u = url::Parse(raw);
  // An address that does not parse keeps the defaults: scheme "unknown", no host and no
  // credentials.
  if (!u) return info;
  info.scheme = u->Scheme;
  info.host = u->Host;
  info.has_userinfo = u->User.has_value();
  info.has_password = u->User && u->User->PasswordSet;
  return info;
}

// Shared by every cloner of the process, so git's version is checked once, by the first New that
// gets that far.
std::once_flag version_check_once;

// The refusal of the repository URL `raw` for `why`, naming it without credentials or query.
Error refuseURL(std::string_view raw, const Error& why) {
  return customererror::New(
      Errorf("refusing repository URL {}: {}", Quote(url::StripForLog(raw)), why));
}

}  // namespace

// The clone's steps; they read and update the cloner's fields.
struct GitCloner::impl {
  // c, ctx and dir are references, so an impl is valid only during the Clone call that builds it,
  // and its changes to c last beyond that call. c must stay declared before deadline, whose
  // initializer reads it.
  GitCloner& c;
  const Context& ctx;
  const std::string& dir;
  // Every git command that reaches the remote shares it: the listing, the fetches, the
  // fallbacks and the submodules.
  cloner::Deadline deadline = cloner::Deadline(c.DownloadDeadline);

  const telemetry::Telemetry& tel() const { return c.telemetry_; }

  // The job's SSH key in a private file (removed when `key` goes) and git's ssh command using it,
  // added to `env`: made only where ssh may run (an ssh remote, a submodule update), so that the
  // commands of a repository over http leave no ssh file behind.
  Result<void> withSSH(std::optional<KeyFile>& key, std::vector<std::string>& env,
                       std::function<void(const Error&)> on_error = nullptr) const {
    // On failure neither key nor env has changed. After success the caller must keep key alive for
    // as long as commands run with env, since the entry names the file that key deletes.
    auto path = gitbinutil::SetupSSHKey(c.SSHPrivateKey);
    if (!path) return Fail(path.error());
    key.emplace(*path, std::move(on_error));
    env.push_back(SSHCommandEntry(*path, c.NetworkBound));
    return {};
  }

  // The progress rule of every command that reaches the remote; `deadline` holds its deadline.
  progresswatch::Rule rule() const {
    return {.Deadline = c.DownloadDeadline,
            .Window = c.ProgressWindow,
            .FloorBytesPerSecond = static_cast<uint64_t>(c.FloorBytesPerSecond)};
  }

  // A runner command that hands the URL's credentials to git for the URL's host alone, so that
  // no command line (git's and its helpers') and no kept configuration ever holds them.
  Result<Cmd> newCmd(const std::string& in, const std::vector<std::string>& env) const {
    // The check must come before WithCredentials, whose failure below does not stop the command.
    auto cmd = gitbin::NewCmd(in, env, tel(), c.NetworkBound);
    if (!cmd) return cmd;
    // Credentials that cannot be handed over refuse the URL: git never runs without them. An
    // address that is no URL carries none, and the argument checks judge it.
    if (auto ok = gitbin::CheckCredentials(c.rawURL_); !ok)
      return Fail(refuseURL(c.URL, ok.error()));
    // rawURL_ still has the user information that New took out of URL. If it gives nothing to hand
    // over, the command goes on without credentials. The second half of the pair, whether any were
    // set up, matters only to submoduleUpdate.
    auto with = cmd->WithCredentials(c.rawURL_);
    if (!with) return cmd->WithDeadline(deadline, rule());
    return with->first.WithDeadline(deadline, rule());
  }

  // Resolves Ref against the remote's listing; no match (or an ambiguous one) is no error.
  Result<std::optional<gitbin::Reference>> findRemoteReference(
      const std::vector<std::string>& env) const {
    // The listing needs no repository, so it runs in the current directory and not in dir.
    auto cmd = newCmd(".", env);
    if (!cmd) return Fail(cmd.error());
    // The flag is off for HEAD alone: git's --refs option leaves HEAD out of a listing, and the
    // ref could then never be found.
    auto refs = cmd->ListRemoteReferences(ctx, c.URL, {.RefsFlag = c.Ref != "HEAD"});
    if (!refs) {
      // git's own output decides the class of the error. When there is none, the error is passed
      // on as it is.
      const std::string text = gitbin::ExtractStderr(refs.error());
      if (text.empty()) return Fail(refs.error());
      return Fail(
          classifyError(text, Errorf("Failed on ls-remote: {}\nOutput:{}", refs.error(), text)));
    }
    // Points into refs, which lives until the function returns; the chosen reference is copied
    // out.
    std::vector<const gitbin::Reference*> prefixed;
    for (const auto& r : *refs) {
      const std::string& name = r.Name();
      const std::string& hash = r.Hash().String();
      // The first match in listing order wins. The full "refs/heads/" is compared so that Ref
      // "main" matches refs/heads/main but not refs/heads/feature/main.
      if (name == c.Ref || hash == c.Ref || name.ends_with("refs/heads/" + c.Ref) ||
          name.ends_with("refs/tags/" + c.Ref)) {
        return r;
      }
      // Ref may be a shortened hash. Such matches are only collected, because a later reference
      // may still match exactly. References are counted, not hashes: if a branch and a tag both
      // stand at 3fa9c..., the Ref "3fa9c" has two matches and is ambiguous.
      if (hash.starts_with(c.Ref)) prefixed.push_back(&r);
    }
    if (prefixed.size() == 1) return *prefixed.front();
    if (prefixed.size() > 1) {
      tel().LogWarn("failed to find remote reference with ambiguous results for provided ref",
                    "ref", c.Ref);
    } else {
      tel().LogWarn("failed to find remote reference for provided ref", "ref", c.Ref);
    }
    // The caller then keeps Ref as it was given and has no name to fetch, which leaves the full
    // clone as its last way.
    return std::optional<gitbin::Reference>();
  }

  // The proxy entries of the agent's environment that are set; how many were added.
  static int addProxy(std::vector<std::string>& env) {
    int added = 0;
    // Only the lower-case names are read, and an empty value counts as unset. The count tells the
    // caller whether a second try without the proxy would differ from the first.
    for (const char* name : {"http_proxy", "https_proxy", "no_proxy"}) {
      const char* v = std::getenv(name);
      if (v && *v) {
        env.push_back(fmt::format("{}={}", name, v));
        ++added;
      }
    }
    return added;
  }

  // `configured` tells whether the credentials were set up for the update.
  Result<void> submoduleUpdate(const Cmd& base, std::string_view mode, bool& configured) const {
    // Set before the first return, because callers log the value after a failure.
    configured = false;
    // Repeats the check of newCmd, since `base` comes straight from gitbin::NewCmd.
    if (auto ok = gitbin::CheckCredentials(c.rawURL_); !ok)
      return Fail(refuseURL(c.URL, ok.error()));
    // Starts as the command without credentials and is replaced only if they can be set up. Either
    // way it carries the shared deadline and the progress rule.
    Cmd cmd = base.WithDeadline(deadline, rule());
    if (auto with = base.WithCredentials(c.rawURL_); !with) {
      tel().LogWarn("Failed to configure credentials for submodules", "error", with.error(),
                    "clone_mode", mode);
    } else {
      cmd = with->first.WithDeadline(deadline, rule());
      configured = with->second;
    }
    const CredentialInfo info = credentialInfo(c.rawURL_);
    // The same attributes go to the attempt and to its success or failure, so the counters can be
    // compared. The host is only logged.
    const std::vector<metrics::Option> attrs = {
        metrics::WithAttribute("clone_mode", std::string(mode)),
        metrics::WithAttribute("credential_header_configured", configured),
        metrics::WithAttribute("scheme", info.scheme)};
    tel().LogInfo("Starting submodule update", "clone_mode", mode, "credential_header_configured",
                  configured, "scheme", info.scheme, "host", info.host, "has_userinfo",
                  info.has_userinfo, "has_password", info.has_password);
    tel().IncrementCounter("cloner.submodule.update.attempt", 1, attrs);
    auto out = cmd.SubmoduleUpdate(ctx);
    if (!out) {
      tel().IncrementCounter("cloner.submodule.update.failure", 1, attrs);
      // Returned unwrapped, so that the callers can take git's output from it.
      return Fail(out.error());
    }
    tel().LogInfo("Submodule update completed", "clone_mode", mode, "credential_header_configured",
                  configured, "scheme", info.scheme, "host", info.host, "has_userinfo",
                  info.has_userinfo);
    tel().IncrementCounter("cloner.submodule.update.success", 1, attrs);
    return {};
  }

  // A partial clone with sparse checkout; false when any step fails (never an error).
  bool tryPartialClone() const {
    tel().LogInfo("Utilizing partial clone", "ref", c.Ref);
    // Set only after the last step. The traced function reports success even when a step fails, so
    // its result is ignored and this flag carries the outcome.
    bool ok = false;
    (void)tel().Trace("Partial Cloning", [&]() -> Result<void> {
      // Nothing has been written to dir yet, so this return and the one for the ssh key need no
      // cleanup.
      if (!gitbinutil::HasProvidedGit()) return {};
      const auto on_error = [&](const Error& e) {
        tel().LogError("Failed to remove the provisional ssh key file", "error", e);
      };
      std::optional<KeyFile> key;
      std::vector<std::string> env;
      if (gitbinutil::IsSSHRemote(c.URL)) {
        if (auto ok = withSSH(key, env, on_error); !ok) {
          tel().LogError("Failed to setup ssh key", "error", ok.error());
          return {};
        }
      }
      // Gathered in one function so that each failing step ends in the same place below, where the
      // failure is counted and the git directory removed.
      auto steps = [&]() -> Result<void> {
        auto cmd = newCmd(dir, env);
        if (!cmd) return Fail(cmd.error());
        if (auto r = cmd->PartialClone(ctx, c.URL, "."); !r) {
          tel().LogWarn("failed to partial clone repo", "repo_url", url::StripForLog(c.URL),
                        "error", r.error());
          return Fail(r.error());
        }
        std::vector<std::string> patterns;
        std::string_view s = c.SparseCheckoutPattern;
        // Splits at single spaces: "src docs" finds sp = 3, adds "src" and drops four characters;
        // the rest, "docs", is added after the loop. Two spaces in a row give an empty pattern
        // between them.
        for (size_t sp; (sp = s.find(' ')) != std::string_view::npos; s.remove_prefix(sp + 1)) {
          patterns.emplace_back(s.substr(0, sp));
        }
        patterns.emplace_back(s);
        if (auto r = cmd->SparseCheckoutSet(ctx, patterns); !r) {
          tel().LogWarn("failed to execute sparse checkout", "repo_url", url::StripForLog(c.URL),
                        "error", r.error());
          return Fail(r.error());
        }
        if (auto r = cmd->Checkout(ctx, c.Ref); !r) {
          tel().LogWarn("failed to checkout ref", "ref", c.Ref, "repo_url", url::StripForLog(c.URL),
                        "error", r.error());
          return Fail(r.error());
        }
        if (c.Submodules) {
          std::optional<KeyFile> sub_key;
          std::vector<std::string> sub_env = env;
          // The repository may be reached over http and still have submodules over ssh, so the key
          // is made now if it does not exist. sub_key removes the file at the end of this block.
          if (!key) {
            if (auto ok = withSSH(sub_key, sub_env, on_error); !ok) {
              return Fail(Errorf("failed to setup ssh key: {}", ok.error()));
            }
          }
          // Made without newCmd because submoduleUpdate adds the credentials and the deadline
          // itself and reports whether they were configured.
          auto sub = gitbin::NewCmd(dir, sub_env, tel(), c.NetworkBound);
          if (!sub) {
            return Fail(Errorf("failed to initialize git cmd for submodules: {}", sub.error()));
          }
          bool configured = false;
          if (auto r = submoduleUpdate(*sub, "partial", configured); !r) {
            tel().LogWarn("failed to update the submodule repository", "error", r.error(), "stderr",
                          gitbin::ExtractStderr(r.error()), "clone_mode", "partial",
                          "credential_header_configured", configured);
            return Fail(r.error());
          }
        }
        return {};
      };
      // The failure is not passed on: clone goes on with the other ways, which set up the
      // repository in dir again and so need the git directory gone.
      if (auto r = steps(); !r) {
        tel().IncrementCounter("cloner.partial-clone.failed", 1);
        tel().LogInfo("Failed to do partial clone", "error", r.error());
        (void)gitbinutil::RemoveGitDir(dir);
        return {};
      }
      ok = true;
      return {};
    });
    return ok;
  }

  // A depth-1 fetch of Ref itself; false when the server would not give it.
  Result<bool> tryFetchBySha(const std::vector<std::string>& env) const {
    auto cmd = newCmd(dir, env);
    if (!cmd) return Fail(fmt::format("failed setting up git cmd: {}", cmd.error().Message()));
    tel().LogDebug("Utilizing SHA1 object clone", "ref", c.Ref);
    // Separates the two results that are no error: true when the commit was fetched, false when
    // the caller should try another way.
    bool fetched = false;
    auto r = tel().Trace("Shallow Cloning by object sha1 via Git Binary", [&]() -> Result<void> {
      if (auto ok = init(*cmd); !ok) return ok;
      auto f = cmd->Fetch(ctx, c.URL, c.Ref, true);
      if (f) {
        tel().IncrementCounter("cloner.sha1-clone.success", 1);
        fetched = true;
        return {};
      }
      tel().IncrementCounter("cloner.sha1-clone.failed", 1);
      tel().LogInfo("Failed to fetch repo by sha1", "error", f.error(), "output",
                    gitbin::ExtractStderr(f.error()));
      // A fetch stopped for making no progress used up the deadline: no fallback would start.
      if (f.error().Is(gitbin::ErrNoProgress)) {
        const std::string out = gitbin::ExtractStderr(f.error());
        return Fail(Errorf("Failed to fetch repo: {}\nOutput: {}", f.error(), out));
      }
      // init has already created a repository here, and git refuses to clone into a directory that
      // is not empty, so the full clone would fail. For that reason a failed removal is an error
      // and not a reason to fall back.
      if (auto rm = gitbinutil::RemoveGitDir(dir); !rm) {
        return Fail(Errorf("failed to remove the git directory: {}", rm.error()));
      }
      return {};
    });
    if (!r) return Fail(r.error());
    return fetched;
  }

  Result<void> init(const Cmd& cmd) const {
    auto i = cmd.Init(ctx);
    if (i) return {};
    const std::string out = gitbin::ExtractStderr(i.error());
    tel().LogError("Failed to init repo dir", "error", i.error(), "output", out);
    return Fail(Errorf("Failed to init repo dir: {}\nOutput: {}", i.error(), out));
  }

  // Fetches the reference by its name, for servers that refuse a fetch by hash. The name may have
  // moved since the listing, so the fetched hash is compared with Ref, which by now holds the
  // listed one.
  Result<void> doShallowCloneBySymRef(const std::vector<std::string>& env,
                                      const std::string& sym) const {
    tel().IncrementCounter("cloner.shallow-clone.attempt", 1);
    auto cmd = newCmd(dir, env);
    if (!cmd) return Fail(fmt::format("Failed setting up git cmd: {}", cmd.error().Message()));
    return tel().Trace("Shallow Cloning via Git Binary", [&]() -> Result<void> {
      if (auto ok = init(*cmd); !ok) return ok;
      if (auto f = cmd->Fetch(ctx, c.URL, sym, true); !f) {
        const std::string out = gitbin::ExtractStderr(f.error());
        tel().IncrementCounter("cloner.shallow-clone.failure", 1);
        tel().LogError("Failed to fetch repo", "error", f.error(), "output", out);
        return Fail(Errorf("Failed to fetch repo: {}\nOutput: {}", f.error(), out));
      }
      auto head = loadFetchHead(dir);
      if (!head) {
        // An unreadable FETCH_HEAD only skips the comparison; the later checkout of Ref still
        // fails if the commit is absent.
        tel().LogInfo("Failed to load .git/FETCH_HEAD", "error", head.error());
      } else if (!head->starts_with(c.Ref)) {
        // Example: the listing had main at 3fa9..., a push moved it to 9bc1..., and the depth-1
        // fetch brought only the new commit. The checkout of 3fa9... could not work, so the clone
        // stops here with an error that names the cause.
        tel().IncrementCounter("cloner.checkout.race", 1);
        tel().LogError(fmt::format("Ref {} was updated to {} while attempting to fetch {}", sym,
                                   *head, c.Ref));
        return Fail(customererror::New(Error(fmt::format(
            "ref {} was updated to {} while attempting to fetch {}", sym, *head, c.Ref))));
      }
      tel().IncrementCounter("cloner.shallow-clone.success", 1);
      return {};
    });
  }

  // The last way when the listing had no match. It fetches the history too, so Ref can still be a
  // commit that no branch or tag points at, or a shortened hash.
  Result<void> doFullClone(const std::vector<std::string>& env) const {
    auto cmd = newCmd(dir, env);
    if (!cmd) return Fail(fmt::format("failed setting up git cmd: {}", cmd.error().Message()));
    return tel().Trace("Full Cloning via Git Binary", [&]() -> Result<void> {
      auto r = cmd->Clone(ctx, c.URL, ".");
      if (r) {
        tel().IncrementCounter("cloner.clone.success", 1);
        return {};
      }
      const std::string out = gitbin::ExtractStderr(r.error());
      tel().LogError("Failed to clone repo", "error", r.error(), "output", out);
      tel().IncrementCounter("cloner.clone.failure", 1);
      return Fail(Errorf("Failed to clone repo: {}\nOutput: {}", r.error(), out));
    });
  }

  Result<void> clone() {
    struct stat st {};
    // dir must exist; it is not created here. This and the search for git come before the key file
    // is written or the remote contacted.
    if (::stat(dir.c_str(), &st) != 0) {
      const Error cause(fmt::format("stat {}: {}", dir, components::ErrnoText(errno)));
      return Fail(Errorf("failed to find output directory {}: {}", dir, cause));
    }
    if (auto git = gitbinutil::GetProvidedGitPath(); !git) {
      return Fail(Errorf("failed to find 'git': {}", git.error()));
    }
    // Declared at this level so that the key file lives through the listing, the fetches, the
    // checkout and, for an ssh remote, the submodule update.
    std::optional<KeyFile> key;
    std::vector<std::string> env;
    if (gitbinutil::IsSSHRemote(c.URL)) {
      if (auto ok = withSSH(key, env); !ok) {
        return Fail(Errorf("failed to setup ssh key: {}", ok.error()));
      }
    }

    // Besides finding the reference this settles env: if the listing works through the proxy, the
    // proxy entries stay for the later commands, otherwise env is left without them.
    auto found = [&]() -> Result<std::optional<gitbin::Reference>> {
      // The listing does not take the ref, so a ref that the fetch would refuse is refused here,
      // before any git process reaches the remote.
      if (auto r = gitbin::RefArg(c.Ref)->Validate(); !r) {
        return Fail(Errorf("Failed to reach repo: {}", r.error()));
      }
      if (!c.HonorProxy) {
        auto r = findRemoteReference(env);
        if (!r) {
          recordSecurityBlockIfApplicable(tel(), r.error(), "ls-remote");
          return Fail(Errorf("Failed to reach repo: {}", r.error()));
        }
        return r;
      }
      // A copy, so that env is still free of proxy entries for the second try.
      std::vector<std::string> proxied = env;
      const int added = addProxy(proxied);
      if (added > 0) tel().LogInfo("Attempting clone with http proxy settings");
      auto r = findRemoteReference(proxied);
      if (r) {
        env = std::move(proxied);
        return r;
      }
      recordSecurityBlockIfApplicable(tel(), r.error(), "ls-remote");
      // With no proxy variable set, a second try would run the same command again.
      if (added == 0) return Fail(Errorf("failed to reach repo using proxy: {}", r.error()));
      tel().LogInfo("Proxy failed to work, trying without");
      // Stays off for later Clone calls on this cloner as well.
      c.HonorProxy = false;
      r = findRemoteReference(env);
      if (!r) {
        recordSecurityBlockIfApplicable(tel(), r.error(), "ls-remote");
        return Fail(Errorf("Failed to reach repo: {}", r.error()));
      }
      return r;
    }();
    if (!found) return Fail(found.error());
    // Remains empty when the listing had no match, which later selects the full clone over the
    // shallow one.
    std::optional<std::string> sym;
    if (*found) {
      sym = (*found)->Name();
      // From here on the steps work with the listed commit, even if the branch moves: Ref "main"
      // becomes its full hash, while sym keeps "refs/heads/main". The change outlasts this call.
      c.Ref = (*found)->Hash().String();
    }

    // The partial clone is tried only with a pattern set, and its failure is no error: it just
    // leaves the fetches below to do the work.
    const bool partial =
        c.UsePartialCloning && !c.SparseCheckoutPattern.empty() && tryPartialClone();
    if (!partial) {
      auto by_sha = tryFetchBySha(env);
      if (!by_sha) {
        recordSecurityBlockIfApplicable(tel(), by_sha.error(), "fetch");
        return Fail(by_sha.error());
      }
      // By now tryFetchBySha has removed its git directory, so either fallback starts from an
      // uninitialized dir.
      if (!*by_sha) {
        tel().LogInfo("fetch by sha has failed, fall-back to other cloning types");
        auto r = sym ? doShallowCloneBySymRef(env, *sym) : doFullClone(env);
        if (!r) {
          recordSecurityBlockIfApplicable(tel(), r.error(), "clone");
          return Fail(r.error());
        }
      }
    }

    auto cmd = newCmd(dir, env);
    if (!cmd) return Fail(Errorf("failed to initialize git cmd: {}", cmd.error()));
    // Runs after each way of cloning, the partial one included, and fails if the commit did not
    // arrive.
    if (auto r = cmd->Checkout(ctx, c.Ref); !r) {
      tel().IncrementCounter("cloner.checkout.failure", 1);
      std::string out = gitbin::ExtractStderr(r.error());
      // Keeps the log and the message from ending in nothing when git printed no output.
      if (out.empty()) out = "<nil>";
      tel().LogError("Failed to checkout ref", "error", r.error(), "output", out);
      return Fail(Errorf("Failed to checkout ref: {}\nOutput: {}", r.error(), out));
    }
    tel().IncrementCounter("cloner.checkout.success", 1);

    if (c.Submodules) {
      std::optional<KeyFile> sub_key;
      std::vector<std::string> sub_env = env;
      // As in the partial clone, submodules may need ssh even if the repository does not. An
      // existing key is reused, since env already names it.
      if (!key) {
        if (auto ok = withSSH(sub_key, sub_env); !ok) {
          return Fail(Errorf("failed to setup ssh key: {}", ok.error()));
        }
      }
      auto sub = gitbin::NewCmd(dir, sub_env, tel(), c.NetworkBound);
      if (!sub) return Fail(Errorf("failed to initialize git cmd: {}", sub.error()));
      bool configured = false;
      if (auto r = submoduleUpdate(*sub, "full", configured); !r) {
        const std::string out = gitbin::ExtractStderr(r.error());
        // The classified error goes in front of git's raw output, which is kept for the reader.
        return Fail(Errorf("Failed updating submodules: {}\nOutput: {}",
                           classifySubmoduleError(out, r.error()), out));
      }
    }
    // Comes last because the checkout and the submodule update need the repository. Only git's own
    // data goes; the checked-out files stay.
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
  // Fills the cloner's fields from the settings, so the checks below and the version check, which
  // reads NetworkBound, must come after it.
  if (auto ok = cloner::DecodeSettings(settings, *c); !ok) {
    return Fail(Errorf("failed to decode git cloner config: {}", ok.error()));
  }
  if (c->URL.empty()) return Fail(ErrMissingURL);
  if (c->Ref.empty()) return Fail(ErrMissingRef);
  // Credentials git could not be given refuse the URL here, before any git process runs.
  if (auto ok = gitbin::CheckCredentials(c->URL); !ok) {
    return Fail(refuseURL(c->URL, ok.error()));
  }
  // Must be saved before the URL is stripped: newCmd and submoduleUpdate take the credentials from
  // here, while URL goes on command lines.
  c->rawURL_ = c->URL;
  // Credentials travel to git only as configuration entries: http(s) addresses lose their user
  // information, others (ssh) their password, which ssh never uses.
  if (auto u = url::Parse(c->URL); u && u->User) {
    const std::string scheme = Lower(u->Scheme);
    if (scheme == "http" || scheme == "https") {
      u->User.reset();
      c->URL = u->String();
    } else if (u->User->PasswordSet) {
      u->User = url::User(u->User->Username);
      c->URL = u->String();
    }
  }
  // Other threads calling New wait here until the first check ends. Its outcome is only logged to
  // that first cloner's telemetry, so an unsuitable git does not stop New, and a failed check is
  // not repeated.
  std::call_once(version_check_once, [&] {
    auto cmd = gitbin::NewCmd(".", {}, c->telemetry_, c->NetworkBound);
    if (!cmd) {
      c->telemetry_.LogError("Failed to initialize git command for version check", "error",
                             cmd.error());
      return;
    }
    // New has no context of its own to pass on, so no caller can cancel this check.
    auto [v, err] = cmd->CheckGitVersion(Background());
    if (err) {
      c->telemetry_.LogWarn("Git version check failed during GitCloner initialization", "error",
                            *err);
    }
  });
  return c;
}

Result<void> GitCloner::Clone(const Context& ctx, const std::string& dir) {
  telemetry_.LogInfo("cloning URL", "clone_url", url::StripForLog(URL));
  // A context that has already ended returns before the timer and the counter, so such a call is
  // not counted as a clone.
  if (auto err = ctx.Err()) {
    telemetry_.LogDebug("git clone aborted");
    return Fail(Errorf("git clone aborted: {}", *err));
  }
  const auto timer = telemetry_.StartTimer("clone");
  telemetry_.IncrementCounter("clone", 1);
  // Built anew for each call, so that every clone has its own deadline.
  impl run{*this, ctx, dir};
  auto r = run.clone();
  // Reached after a failure too, so the timer covers failed clones as well as successful ones.
  timer.Record();
  return r;
}

}  // namespace zvk::gitbincloner
