// The "gitbinary" cloner: puts one commit of a remote repository into an empty directory by
// driving the git executable through the hardened runner. It resolves the ref with ls-remote, then
// fetches the cheapest way the server allows (partial clone, depth-1 fetch by hash, depth-1 fetch
// of the symbolic ref, full clone), checks the commit out and updates submodules when asked.
#pragma once

#include <memory>
#include <string>

#include "core/components/ingress/cloner/cloner.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"

namespace zvk::gitbincloner {

inline const Error ErrMissingURL("missing repo URL");
inline const Error ErrMissingRef("missing ref");

class GitCloner final : public cloner::Cloner {
 public:
  // The repository address for logs and git command lines: an http(s) address without its user
  // information, any other address without a password.
  std::string URL;
  // Branch, tag, full ref name, "HEAD", a full hash or a hash prefix; the resolved full hash once
  // the remote listing names it.
  std::string Ref;
  bool Submodules = false;
  std::string SSHPrivateKey;
  // Hand the agent's proxy variables to git; cleared when the repository is only reachable
  // without them.
  bool HonorProxy = false;
  std::string SparseCheckoutPattern;  // patterns separated by single blanks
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
        record::Field("UsePartialCloning", &GitCloner::UsePartialCloning,
                      R"(json:"ingress-use-partial-clone")"),
        record::Field("KeepGitFolder", &GitCloner::KeepGitFolder));
  }

  [[nodiscard]] Result<void> Clone(const Context& ctx, const std::string& dir) override;

 private:
  friend Result<std::unique_ptr<GitCloner>> New(telemetry::Telemetry, const cloner::Settings&);
  struct impl;

  std::string rawURL_;  // as supplied, user information included: only for credential entries
  telemetry::Telemetry telemetry_;
};

// Decodes the settings ("failed to decode git cloner config: ..."); requires "url" and "ref".
// The first call in the process also checks the git version, which only logs.
[[nodiscard]] Result<std::unique_ptr<GitCloner>> New(telemetry::Telemetry telemetry,
                                                     const cloner::Settings& settings);

}  // namespace zvk::gitbincloner
