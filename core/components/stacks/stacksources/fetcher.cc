/*
 * Fetches one source package into a target directory, choosing the cloner by source type.
 * PackageFetcher::FetchSourcePackage takes the telemetry from the context and passes the shared
 * credentials manager on to fetchGit or fetchHTTP. Both ask the manager for a credential, turn it
 * into JSON-encoded cloner settings and run the clone. The git path then reads the commit for the
 * package metadata and deletes the repository directory, in that order; the HTTP path returns an
 * empty response.
 */
#include "core/components/stacks/stacksources/fetcher.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/components/ingress/cloner/cloner.h"
#include "core/components/ingress/repositoryhelper/repositoryhelper.h"
#include "lib/base/gofmt.h"

namespace zvk::stacksources {

namespace {

record::RawJSON jsonText(const nlohmann::json& v) { return record::RawJSON{v.dump()}; }

Result<sourcebundle::FetchSourcePackageResponse> fetchGit(const Context& ctx,
                                                          const telemetry::Telemetry& tel,
                                                          CredentialsManager& creds, url::URL u,
                                                          const std::string& targetDir,
                                                          const PackageFetcher& fetcher) {
  // A package URL such as `repo.git?ref=main` names the revision in its query; with no `ref`, the
  // clone asks for HEAD.
  std::string ref = u.Query().Get("ref");
  if (ref.empty()) ref = "HEAD";
  // Only the copy loses its query; the credential lookup below still gets the full package URL.
  url::URL clone = u;
  clone.RawQuery.clear();
  clone.ForceQuery = false;

  auto cred = creds.GetCredentialForPackage(ctx, "git", u);
  if (!cred) return Fail(Errorf("failed to fetch credential: {}", cred.error()));
  std::string ssh_key;
  // A null credential is no failure: the clone then goes ahead with whatever user information the
  // URL already had.
  if (*cred) {
    if (const auto* up = dynamic_cast<const UsernamePasswordCredential*>(cred->get())) {
      // The git cloner takes the user information out of the URL and hands it to git, through
      // its environment, for the URL's host alone; git's command line and logs see the URL
      // without it.
      clone.User = up->URLUserinfo();
    } else if (const auto* ssh = dynamic_cast<const SshCredential*>(cred->get())) {
      clone.User = url::User(ssh->Username);
      ssh_key = ssh->PrivateKey;
    } else {
      // A bearer token, for instance, ends here, before a cloner is built.
      return Fail("unsupported credential type for Git source");
    }
  }

  cloner::Settings settings{
      {"url", jsonText(clone.String())},      {"ref", jsonText(ref)},
      {"submodules", jsonText(false)},        {"keepGitFolder", jsonText(true)},
      {"ssh_private_key", jsonText(ssh_key)}, {"fix-agent-clone-refspec", jsonText(true)}};
  auto c = cloner::GetCloner(tel, "gitbinary", settings);
  if (!c) return Fail(Errorf("creating git cloner: {}", c.error()));
  (*c)->DownloadDeadline = fetcher.DownloadDeadline;
  (*c)->ProgressWindow = fetcher.ProgressWindow;
  (*c)->FloorBytesPerSecond = fetcher.FloorBytesPerSecond;
  if (auto r = (*c)->Clone(ctx, targetDir); !r) return Fail(r.error());

  // Reads HEAD of the fresh clone instead of resolving `ref` again, so the metadata describes what
  // was really fetched.
  auto repo = repositoryhelper::New(targetDir);
  if (!repo) return Fail(repo.error());
  auto head = (*repo)->GetHead();
  if (!head) return Fail(head.error());
  sourcebundle::FetchSourcePackageResponse resp;
  // A commit that cannot be read leaves the package without metadata; the fetch still counts.
  if (auto meta = (*repo)->GetCommitMetaFor(*head)) {
    resp.PackageMeta = sourcebundle::PackageMetaWithGitMetadata(meta->Id, meta->Message);
  } else {
    tel.LogWarn("failed to read the cloned commit", "error", meta.error().Message());
  }
  // The repository handle is dropped before its files are deleted from under it; nothing below
  // needs it.
  repo->reset();
  std::error_code ec;
  // The error_code overload reports failure through `ec` instead of throwing, and a missing
  // directory counts as success.
  std::filesystem::remove_all(std::filesystem::path(targetDir) / ".git", ec);
  if (ec) {
    // The package was fetched and its commit read: the metadata travels with the error.
    return Fail(Error::Typed(
        resp, fmt::format("failed to remove the cloned git directory: {}", ec.message())));
  }
  return resp;
}

Result<sourcebundle::FetchSourcePackageResponse> fetchHTTP(const Context& ctx,
                                                           const telemetry::Telemetry& tel,
                                                           CredentialsManager& creds,
                                                           std::string_view sourceType, url::URL u,
                                                           const std::string& targetDir,
                                                           std::chrono::nanoseconds deadline) {
  // Unlike git, the query stays: for an archive it is part of the address, as in `/a.tgz?v=1`.
  url::URL clone = u;
  auto cred = creds.GetCredentialForPackage(ctx, sourceType, u);
  if (!cred) return Fail(Errorf("failed to fetch credential: {}", cred.error()));
  std::string bearer;
  if (*cred) {
    if (const auto* tok = dynamic_cast<const OAuthTokenCredential*>(cred->get())) {
      bearer = tok->BearerToken();
    } else if (const auto* up = dynamic_cast<const UsernamePasswordCredential*>(cred->get())) {
      clone.User = up->URLUserinfo();
    } else {
      return Fail("unsupported credential type for HTTP source");
    }
  }
  cloner::Settings settings{{"url", jsonText(clone.String())}};
  // The token travels as a setting of its own, which is left out when there is none.
  if (!bearer.empty()) settings["bearer_token"] = jsonText(bearer);
  auto c = cloner::GetCloner(tel, "http", settings);
  if (!c) return Fail(Errorf("creating http cloner: {}", c.error()));
  (*c)->DownloadDeadline = deadline;
  if (auto r = (*c)->Clone(ctx, targetDir); !r) return Fail(r.error());
  // An archive has no commit, so PackageMeta stays unset.
  return sourcebundle::FetchSourcePackageResponse{};
}

}  // namespace

Result<sourcebundle::FetchSourcePackageResponse> PackageFetcher::FetchSourcePackage(
    const Context& ctx, std::string_view sourceType, url::URL u, const std::string& targetDir) {
  auto tel = telemetry::FromContext(ctx);
  if (!tel) return Fail("context does not have Telemetry");
  if (sourceType == "git") {
    return fetchGit(ctx, *tel, *creds_, std::move(u), targetDir, *this);
  }
  // Matching is exact, so `HTTP` falls through to the error. The credential lookup gets the type
  // as given, so `http` and `https` are asked for separately.
  if (sourceType == "http" || sourceType == "https") {
    return fetchHTTP(ctx, *tel, *creds_, sourceType, std::move(u), targetDir, DownloadDeadline);
  }
  return Fail(Errorf("unsupported source type {}", Quote(sourceType)));
}

}  // namespace zvk::stacksources
