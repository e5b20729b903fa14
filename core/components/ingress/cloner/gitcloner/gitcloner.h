// The "git" cloner: puts one commit of a remote repository into an empty directory with the git
// library inside the agent (only the optional partial clone runs the git executable, through the
// hardened runner). Its ladder: a partial clone with sparse checkout when enabled, a fetch of the
// commit by hash, then a fetch of the reference whose hash begins with the requested ref, or a
// full fetch. Only http, https and ssh repositories (and submodules) are fetched.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/components/ingress/cloner/cloner.h"
#include "core/components/ingress/cloner/gitcloner/transport.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"

namespace zvk::gitcloner {

inline const Error ErrMissingURL("missing repo URL");
inline const Error ErrMissingRef("missing ref");

// The fetch depth of submodule updates (kept for a library version that fetches shallowly).
inline constexpr int shallowCloneDepth = 1;

// The authentication of every network operation: basic credentials for an http(s) address, and
// the job's SSH key for ssh addresses.
struct AuthMux {
  std::optional<BasicAuth> HttpAuthMethod;
  bool SshAuthMethod = false;  // a key was given

  std::string Name() const;
  std::string String() const;
};

class GitCloner final : public cloner::Cloner {
 public:
  // The repository address; an http(s) address without its user information after New.
  std::string URL;
  // A commit hash or hash prefix, or any revision the library resolves; never rewritten.
  std::string Ref;
  bool Submodules = false;  // update submodules, at most 10 levels deep
  std::string SSHPrivateKey;
  bool HonorProxy = false;            // cleared when no proxy is found or it does not work
  std::string SparseCheckoutPattern;  // patterns separated by single blanks
  bool UseFixForCloneRefspec = false;
  bool UsePartialCloning = false;
  bool KeepGitFolder = false;

  static constexpr auto Fields() {
    return std::make_tuple(
        record::Field("URL", &GitCloner::URL, R"(json:"url")"),
        record::Field("Ref", &GitCloner::Ref, R"(json:"ref")"),
        record::Field("Submodules", &GitCloner::Submodules, R"(json:"submodules")"),
        record::Field("SSHPrivateKey", &GitCloner::SSHPrivateKey, R"(json:"ssh_private_key")"),
        record::Field("HonorProxy", &GitCloner::HonorProxy, R"(json:"honor_proxy")"),
        record::Field("SparseCheckoutPattern", &GitCloner::SparseCheckoutPattern,
                      R"(json:"sparse_checkout_pattern")"),
        record::Field("UseFixForCloneRefspec", &GitCloner::UseFixForCloneRefspec,
                      R"(json:"fix-agent-clone-refspec")"),
        record::Field("UsePartialCloning", &GitCloner::UsePartialCloning,
                      R"(json:"ingress-use-partial-clone")"),
        record::Field("KeepGitFolder", &GitCloner::KeepGitFolder));
  }

  [[nodiscard]] Result<void> Clone(const Context& ctx, const std::string& dir) override;

  const AuthMux& authMux() const { return authMux_; }

 private:
  friend Result<std::unique_ptr<GitCloner>> New(telemetry::Telemetry, const cloner::Settings&);
  struct impl;

  std::string vcsUrlForGitBinary_;  // as supplied: only the partial clone's credentials use it
  AuthMux authMux_;
  telemetry::Telemetry telemetry_;
};

// Decodes the settings ("failed to decode git cloner config: ..."), requires "url" and "ref",
// and refuses addresses other than http, https and ssh URLs.
[[nodiscard]] Result<std::unique_ptr<GitCloner>> New(telemetry::Telemetry telemetry,
                                                     const cloner::Settings& settings);

}  // namespace zvk::gitcloner
