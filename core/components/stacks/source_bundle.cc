/*
 * Builds a stack's source bundle from its two top-level sources, describes and archives it,
 * requests stored archives and decodes the job data that names sources and credentials. Job data
 * first becomes fullyQualifiedSource values; buildSourceBundle hands them to a builder whose
 * tracer turns progress into log lines and events, and then collects metadata from the closed
 * bundle. Registry and component sources are resolved to the newest version in the bundle that
 * their constraints allow, so lookups after the build need the same constraints as the build
 * itself.
 */
#include "core/components/stacks/source_bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/components/stacks/stacksources/fetcher.h"
#include "core/components/stacks/stacksources/finders.h"
#include "core/components/stacks/transfer.h"
#include "internal/http/http.h"
#include "internal/limitio/limitio.h"
#include "internal/registry/client.h"
#include "lib/retryhttp/client.h"
#include "lib/retryhttp/download.h"

namespace zvk::stacks {

namespace {

// Gives the names used in the error messages for source kinds that a visitor cannot handle. A type
// not listed here comes out as "unknown".
template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, sourceaddrs::LocalSource>) return "sourceaddrs.LocalSource";
  if constexpr (std::is_same_v<T, sourceaddrs::RemoteSource>) return "sourceaddrs.RemoteSource";
  if constexpr (std::is_same_v<T, sourceaddrs::RegistrySource>) {
    return "sourceaddrs.RegistrySource";
  }
  if constexpr (std::is_same_v<T, sourceaddrs::ComponentSource>) {
    return "sourceaddrs.ComponentSource";
  }
  return "unknown";
}

// The newest version of `versions` that `allowed` holds.
std::optional<semver::Version> newest(sourcebundle::VersionList versions,
                                      const semver::Set& allowed) {
  // The list is a copy, so sorting it leaves the caller's list alone. The result is empty when no
  // version is allowed.
  semver::Sort(versions);
  return sourcebundle::SelectVersion(versions, allowed);
}

// Shared by the path and the address lookup, so both report an unmet constraint in the same words.
Error noVersion(const std::string& pkg) {
  return Errorf("no version of {} in the source bundle meets the version constraints", pkg);
}

}  // namespace

std::string String(const RegistryPackageAddress& a) {
  return std::visit([](const auto& p) { return p.String(); }, a);
}

// The diagnostics travel as the typed payload, while the message stays the same fixed text
// whatever they contain.
Error errSourceBundleDiagnostics(sourcebundle::Diagnostics diags) {
  return Error::Typed(sourceBundleDiagnosticsPayload{std::move(diags)}, "invalid source artifact");
}

// --- fully qualified sources ---

Result<fullyQualifiedSource> decodeFullyQualifiedSource(const nlohmann::json* value) {
  // A null pointer stands for a key missing from the surrounding object and gets the same message
  // as a value of another type.
  if (!value || !value->is_object()) return Fail("must be an object");
  // A key that is missing or not a string reads as the empty string. For "versions" that means no
  // constraints are parsed; for "source" the empty text goes on to the parser.
  auto text = [&](const char* key) -> std::string {
    auto it = value->find(key);
    return it != value->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string source = text("source");
  const std::string versions = text("versions");
  auto addr = sourceaddrs::ParseSource(source);
  if (!addr) return Fail(Errorf("invalid source: {}", addr.error()));
  fullyQualifiedSource out;
  out.sourceAddr = *addr;
  out.versionConstraintsStr = versions;
  // Without constraint text, allowedVersions keeps the value that fullyQualifiedSource starts
  // with.
  if (!versions.empty()) {
    auto set = semver::ParseConstraints(versions);
    if (!set) return Fail(Errorf("invalid version constraints: {}", set.error()));
    out.allowedVersions = *set;
  }
  // The kind is tested last, so a source of another kind with malformed constraints reports the
  // constraints first. Only remote and registry sources pass.
  if (!std::holds_alternative<sourceaddrs::RemoteSource>(*addr) &&
      !std::holds_alternative<sourceaddrs::RegistrySource>(*addr)) {
    return Fail("unsupported source type");
  }
  return out;
}

Result<std::string> findSourceLocalPath(const sourcebundle::Bundle& bundle,
                                        const fullyQualifiedSource& source) {
  // The visitor is instantiated for each source kind, and if constexpr keeps calls such as
  // Package() out of the kinds that lack them. The explicit return type is needed because the
  // branches return different types.
  return std::visit(
      [&](const auto& a) -> Result<std::string> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, sourceaddrs::RemoteSource>) {
          return bundle.LocalPathForRemoteSource(a);
        } else if constexpr (std::is_same_v<T, sourceaddrs::RegistrySource>) {
          // With versions 1.0.0, 1.2.0 and 2.0.0 in the bundle and constraints that allow only
          // 1.x, the path is that of 1.2.0.
          auto v = newest(bundle.RegistryPackageVersions(a.Package()), source.allowedVersions);
          if (!v) return Fail(noVersion(a.Package().String()));
          return bundle.LocalPathForRegistrySource(a, *v);
        } else if constexpr (std::is_same_v<T, sourceaddrs::ComponentSource>) {
          auto v = newest(bundle.ComponentPackageVersions(a.Package()), source.allowedVersions);
          if (!v) return Fail(noVersion(a.Package().String()));
          return bundle.LocalPathForComponentSource(a, *v);
        } else {
          return Fail(Errorf("unsupported source type {}", typeName<T>()));
        }
      },
      source.sourceAddr);
}

Result<sourceaddrs::FinalSource> findFinalSourceAddr(const sourcebundle::Bundle& bundle,
                                                     const fullyQualifiedSource& source) {
  // Picks versions by the same rule as findSourceLocalPath, so for one source and bundle the final
  // address and the local path belong to the same version.
  return std::visit(
      [&](const auto& a) -> Result<sourceaddrs::FinalSource> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, sourceaddrs::ComponentSource>) {
          auto v = newest(bundle.ComponentPackageVersions(a.Package()), source.allowedVersions);
          if (!v) return Fail(noVersion(a.Package().String()));
          return sourceaddrs::FinalSource(a.Versioned(*v));
        } else if constexpr (std::is_same_v<T, sourceaddrs::RegistrySource>) {
          auto v = newest(bundle.RegistryPackageVersions(a.Package()), source.allowedVersions);
          if (!v) return Fail(noVersion(a.Package().String()));
          return sourceaddrs::FinalSource(a.Versioned(*v));
        } else {
          // The remaining kinds carry no separate version to choose, so their address is final as
          // it stands.
          return sourceaddrs::FinalSource(a);
        }
      },
      source.sourceAddr);
}

// --- building ---

sourcebundle::BuildTracer sourceBundleBuildTracer(Sender& sender) {
  // The hooks below copy this pointer, so the sender must outlive the tracer and each context that
  // carries it.
  Sender* s = &sender;
  // The telemetry is taken from the context of each call; without one there, the line is dropped
  // and the hook still sends its event.
  auto log = [](const Context& ctx, std::string_view msg, mvlog::Args args) {
    if (auto tel = telemetry::FromContext(ctx)) tel->LogTrace(msg, args);
  };
  sourcebundle::BuildTracer t;
  // The version lookup hooks only log. The source address and download hooks below also send
  // events.
  t.RegistryPackageVersionsStart =
      [log](const Context& ctx, const zvaddr::ModulePackage& pkg) -> std::optional<Context> {
    log(ctx, "finding registry package versions", {"pkg", pkg.String()});
    // An empty result means that this hook supplies no context of its own; the other start hooks
    // do the same.
    return std::nullopt;
  };
  t.RegistryPackageVersionsSuccess = [log](const Context& ctx, const zvaddr::ModulePackage& pkg,
                                           const sourcebundle::VersionList&) {
    log(ctx, "successfully found versions for registry package", {"pkg", pkg.String()});
  };
  t.RegistryPackageVersionsFailure = [log](const Context& ctx, const zvaddr::ModulePackage& pkg,
                                           const Error& err) {
    log(ctx, "failed to find versions for registry package",
        {"pkg", pkg.String(), "error", err.Message()});
  };
  t.RegistryPackageSourceStart = [log, s](const Context& ctx, const zvaddr::ModulePackage& pkg,
                                          const semver::Version& v) -> std::optional<Context> {
    log(ctx, "finding registry package source address",
        {"pkg", pkg.String(), "version", v.String()});
    // The results of SendEvent are discarded throughout the tracer, so an event that cannot be
    // sent does not stop the build.
    eventstream::EvtSourceBundleRegistryStarted e;
    e.PackageAddr = pkg.String();
    e.Version = v.String();
    (void)s->SendEvent(e);
    return std::nullopt;
  };
  t.RegistryPackageSourceSuccess = [log, s](const Context& ctx, const zvaddr::ModulePackage& pkg,
                                            const semver::Version& v,
                                            const sourceaddrs::RemoteSource& src) {
    log(ctx, "found registry package source address",
        {"pkg", pkg.String(), "version", v.String(), "source", url::StripForLog(src.String())});
    eventstream::EvtSourceBundleRegistryComplete e;
    e.PackageAddr = pkg.String();
    e.Version = v.String();
    e.SourceAddr = src.String();
    (void)s->SendEvent(e);
  };
  t.RegistryPackageSourceFailure = [log, s](const Context& ctx, const zvaddr::ModulePackage& pkg,
                                            const semver::Version& v, const Error& err) {
    log(ctx, "failed to find registry package source address",
        {"pkg", pkg.String(), "version", v.String(), "error", err.Message()});
    // Failure sends the same completion event as success, but with SourceAddr left unset; the
    // error text goes only to the log.
    eventstream::EvtSourceBundleRegistryComplete e;
    e.PackageAddr = pkg.String();
    e.Version = v.String();
    (void)s->SendEvent(e);
  };
  t.RemotePackageDownloadStart =
      [log, s](const Context& ctx,
               const sourceaddrs::RemotePackage& pkg) -> std::optional<Context> {
    log(ctx, "downloading source package", {"pkg", url::StripForLog(pkg.String())});
    eventstream::EvtSourceBundleDownloadStarted e;
    e.PackageAddr = pkg.String();
    (void)s->SendEvent(e);
    return std::nullopt;
  };
  t.RemotePackageDownloadSuccess = [log, s](const Context& ctx,
                                            const sourceaddrs::RemotePackage& pkg) {
    log(ctx, "successfully downloaded source package", {"pkg", url::StripForLog(pkg.String())});
    eventstream::EvtSourceBundleDownloadComplete e;
    e.PackageAddr = pkg.String();
    e.Succeeded = true;
    (void)s->SendEvent(e);
  };
  t.RemotePackageDownloadFailure =
      [log, s](const Context& ctx, const sourceaddrs::RemotePackage& pkg, const Error& err) {
        log(ctx, "failed to download source package",
            {"pkg", url::StripForLog(pkg.String()), "error", err.Message()});
        // Each download hook pair ends in one kind of completion event, and Succeeded tells the
        // two outcomes apart.
        eventstream::EvtSourceBundleDownloadComplete e;
        e.PackageAddr = pkg.String();
        e.Succeeded = false;
        (void)s->SendEvent(e);
      };
  return t;
}

namespace {

// Hands the source to the builder method for its kind; the version constraints are passed on only
// for the kinds that have versions. An unsupported kind sets err and returns empty diagnostics, so
// a caller must look at err before it takes empty diagnostics for success.
sourcebundle::Diagnostics addSource(sourcebundle::Builder& b, const Context& ctx,
                                    const fullyQualifiedSource& src,
                                    sourcebundle::DependencyFinderPtr finder,
                                    std::optional<Error>& err) {
  return std::visit(
      [&](const auto& a) -> sourcebundle::Diagnostics {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, sourceaddrs::RemoteSource>) {
          return b.AddRemoteSource(ctx, a, finder);
        } else if constexpr (std::is_same_v<T, sourceaddrs::RegistrySource>) {
          return b.AddRegistrySource(ctx, a, src.allowedVersions, finder);
        } else if constexpr (std::is_same_v<T, sourceaddrs::ComponentSource>) {
          return b.AddComponentSource(ctx, a, src.allowedVersions, finder);
        } else {
          err = Errorf("unsupported source type {}", typeName<T>());
          return {};
        }
      },
      src.sourceAddr);
}

}  // namespace

// Reports through the returned struct and not through a Result, because a bundle can exist
// although a later step failed: when collecting the metadata fails, both bundle and err are set.
builtSourceBundle buildSourceBundle(const Context& ctx, const telemetry::Telemetry& tel,
                                    Sender& sender, const registry::ZVXService& zvx,
                                    std::shared_ptr<stacksources::CredentialsManager> creds,
                                    const std::string& targetDir, const topLevelSources& sources) {
  builtSourceBundle out;
  // An empty target directory is a caller's mistake and not a run-time condition, so it ends the
  // process instead of being returned as an error.
  if (targetDir.empty()) {
    std::fputs("buildSourceBundle with no targetDir\n", stderr);
    std::abort();
  }
  tel.LogTrace("building source bundle", "dir", targetDir, "stack_config",
               sourceaddrs::String(sources.stackConfig.sourceAddr), "deploy_config",
               sourceaddrs::String(sources.deployConfig.sourceAddr));
  auto client =
      std::make_shared<registry::Client>(zvx.GetServiceDiscovery(), http::NewClient(tel.logger()));
  auto fetcher = std::make_shared<stacksources::PackageFetcher>(std::move(creds));
  auto builder = sourcebundle::NewBuilder(targetDir, fetcher, client);
  // This failure comes before the started event, so neither the started nor the completion event
  // is sent.
  if (!builder) {
    out.err = Errorf("creating source bundle builder: {}", builder.error());
    return out;
  }
  // The lambda returns only success or failure; the bundle itself is stored in out, which is
  // captured by reference.
  auto traced = tel.TraceContext(ctx, "Build source bundle", [&](const Context& c) -> Result<void> {
    (void)sender.SendEvent(EvtSourceBundleStarted);
    // The steps sit in their own lambda so that each early return still leads to the completion
    // event after it. A return directly from the outer lambda would skip that event.
    auto work = [&]() -> Result<void> {
      const sourcebundle::BuildTracer tracer = sourceBundleBuildTracer(sender);
      // The telemetry must be in the context before the tracer is attached and used, since the
      // tracer's log helper looks for it there.
      const Context build_ctx = tracer.OnContext(telemetry::WithContext(c, tel));
      std::optional<Error> kind_err;
      auto diags =
          addSource(**builder, build_ctx, sources.stackConfig,
                    std::make_shared<stacksources::StackConfigDependencyFinder>(), kind_err);
      // Tested before the diagnostics, because an unsupported kind leaves them empty.
      if (kind_err) return Fail(Errorf("invalid stack config address: {}", *kind_err));
      // Errors in the stack config end the build before the deploy config is added. Diagnostics
      // that are not errors do not stop it.
      if (diags.HasErrors()) return Fail(errSourceBundleDiagnostics(diags));
      auto more =
          addSource(**builder, build_ctx, sources.deployConfig,
                    std::make_shared<stacksources::DeployConfigDependencyFinder>(), kind_err);
      if (kind_err) return Fail(Errorf("invalid deploy config address: {}", *kind_err));
      // The two lists are joined so that a failure in the deploy config also carries the
      // diagnostics that the stack config produced.
      diags.insert(diags.end(), more.begin(), more.end());
      if (diags.HasErrors()) return Fail(errSourceBundleDiagnostics(diags));
      // Closing the builder is what yields the bundle, so both sources have to be added before
      // this.
      auto bundle = (*builder)->Close();
      if (!bundle) return Fail(bundle.error());
      out.bundle = std::move(*bundle);
      return {};
    };
    auto r = work();
    (void)sender.SendEvent(EvtSourceBundleComplete);
    return r;
  });
  // The metadata is read from the finished bundle, so this step is skipped when the build failed
  // and the build's own error is reported below.
  if (out.bundle) {
    auto meta = buildSourceBundleMeta(*out.bundle, sources);
    if (!meta) {
      out.err = Errorf("collecting source metadata: {}", meta.error());
      return out;
    }
    out.meta = std::move(*meta);
  }
  if (!traced) out.err = traced.error();
  return out;
}

// --- archives ---

namespace {

// Writes into an open file descriptor.
class fileSink final : public limitio::Sink {
 public:
  // The descriptor is only borrowed: this class never closes it, and its owner has to keep it open
  // while writes go on.
  explicit fileSink(int fd) : fd_(fd) {}
  limitio::WriteResult Write(std::span<const char> p) override {
    // One write call may take fewer bytes than asked. With 10 bytes of which the first call takes
    // 4, the next call starts at offset 4 and asks for the remaining 6. Empty input makes no call.
    size_t done = 0;
    while (done < p.size()) {
      const ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
      if (n < 0) {
        // An interrupted call wrote nothing, so the same range is tried again.
        if (errno == EINTR) continue;
        // The count of bytes already written goes back with the error.
        return {done, Error(fmt::format("write: {}", std::strerror(errno)))};
      }
      done += static_cast<size_t>(n);
    }
    return {done, std::nullopt};
  }

 private:
  int fd_;
};

// The slug packer's writer over a byte-limited sink.
class limitedSlugWriter final : public slug::Writer {
 public:
  // Keeps a reference, so the limited writer must outlive this object.
  explicit limitedSlugWriter(limitio::Writer& w) : w_(w) {}
  Result<void> Write(std::span<const char> data) override {
    limitio::WriteResult r = w_.Write(data);
    // The error is looked at before the count, so the specific cause wins. A smaller count without
    // an error is turned into an error too, since the bundle writer would otherwise take the lost
    // bytes as written.
    if (r.err) return Fail(*r.err);
    if (r.n != data.size()) return Fail("short write");
    return {};
  }

 private:
  limitio::Writer& w_;
};

}  // namespace

// Writes the bundle to path as an archive, through a chain of writers: the bundle writes to the
// slug writer, that to the byte limit, that to the file descriptor. Each link refers to the next
// one, so they are created from the descriptor upwards.
Result<void> createSourceBundleArchive(const Context& ctx, const telemetry::Telemetry& tel,
                                       const sourcebundle::Bundle& bundle, const std::string& path,
                                       int64_t limit) {
  return tel.TraceContext(ctx, "Create source bundle archive", [&](const Context&) -> Result<void> {
    // An existing file is emptied first. The mode 0600 limits a newly created file to its owner;
    // it does not change the mode of a file that already exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Error(fmt::format("open {}: {}", path, std::strerror(errno))));
    fileSink file(fd);
    limitio::Writer limited(file, limit);
    limitedSlugWriter w(limited);
    auto r = bundle.WriteArchive(w);
    // Closed before the result is examined, so the descriptor is released on failure as well. Its
    // own result is kept, since close can report a write error that came late.
    const int closed = ::close(fd);
    if (!r) {
      // The limiter's error is replaced by the bundle's own size error, so callers need not know
      // how the limit is enforced.
      if (r.error().Is(limitio::ErrLimitOverrun)) return Fail(errSourceBundleOversize);
      return Fail(r.error());
    }
    // Reached only when the archive was written; an error in writing takes precedence over one in
    // closing.
    if (closed != 0) return Fail(Error(fmt::format("close {}: {}", path, std::strerror(errno))));
    return {};
  });
}

namespace {

// An answer's body together with the download it belongs to: its context is the body's.
class answeredBody final : public retryhttp::ReadCloser {
 public:
  answeredBody(std::shared_ptr<retryhttp::Download> download,
               std::unique_ptr<retryhttp::ReadCloser> body)
      : download_(std::move(download)), body_(std::move(body)) {}
  Result<size_t> Read(std::span<char> buf) override { return body_->Read(buf); }
  Result<void> Close() override { return body_->Close(); }

 private:
  // Members are destroyed in reverse order, so the body goes first, while the download whose
  // context it depends on still exists.
  std::shared_ptr<retryhttp::Download> download_;
  std::unique_ptr<retryhttp::ReadCloser> body_;
};

}  // namespace

// Returns the body of the answer unread; the caller reads and closes it. A failed request or a
// status of 400 or above gives an error and no body.
Result<std::unique_ptr<retryhttp::ReadCloser>> requestSourceBundleArchive(
    const Context& ctx, const telemetry::Telemetry& tel, const url::URL& archiveURL,
    retryhttp::ProgressRule rule) {
  // Filled inside the traced lambda, which itself can return only success or failure.
  std::unique_ptr<retryhttp::ReadCloser> body;
  auto r = tel.TraceContext(ctx, "Request source bundle", [&](const Context& c) -> Result<void> {
    // One download under the progress rule: attempts and waits without progress share its
    // deadline, and the body that follows is bounded by its floor rate.
    auto download = retryhttp::Download::Start(c, rule);
    // The request runs under the download's context and not the caller's directly, which puts it
    // under the progress rule.
    auto req = retryhttp::NewRequestWithContext(download->ctx(), "GET", archiveURL.String());
    if (!req) return Fail(Errorf("invalid HTTP request: {}", req.error()));
    download->Bind(req->http());
    req->http().Header.Set("Accept", "application/octet-stream");
    auto resp = http::NewClient(tel.logger())->Do(*req);
    if (!resp) return Fail(Errorf("request failed: {}", download->Failure(resp.error())));
    tel.LogTrace("successful source bundle request", "size", (*resp)->ContentLength);
    // The error path gives up the body, so it is closed here; a response may also come without
    // one. A status of 399 or lower goes on as success.
    if ((*resp)->StatusCode >= 400) {
      if ((*resp)->Body) (void)(*resp)->Body->Close();
      return Fail(Error(fmt::format("request failed: {}", (*resp)->Status)));
    }
    // The download moves into the returned body because reading goes on after this function
    // returns. Left as a local, the shared pointer would be released at the end of the lambda.
    body = std::make_unique<answeredBody>(std::move(download), std::move((*resp)->Body));
    return {};
  });
  if (!r) return Fail(r.error());
  return body;
}

// --- metadata ---

Result<sourceBundleMeta> buildSourceBundleMeta(const sourcebundle::Bundle& bundle,
                                               const topLevelSources& sources) {
  sourceBundleMeta out;
  // Both top-level addresses must resolve before any package is listed. The build used the same
  // constraints, so a failure here means that the bundle holds no version that meets them.
  auto stack = findFinalSourceAddr(bundle, sources.stackConfig);
  if (!stack) return Fail(Errorf("can't find final stack config address: {}", stack.error()));
  out.stackConfigAddr = *stack;
  auto deploy = findFinalSourceAddr(bundle, sources.deployConfig);
  if (!deploy) return Fail(Errorf("can't find final deploy config address: {}", deploy.error()));
  out.deployConfigAddr = *deploy;
  // A package is listed even when the bundle has no metadata for it; its map is then empty. A key
  // is added only for a non-empty value, so a present key carries text.
  for (const auto& pkg : bundle.RemotePackages()) {
    sourceBundlePackageMeta m{pkg, {}};
    if (auto meta = bundle.RemotePackageMeta(pkg)) {
      if (!meta->GitCommitID().empty()) m.meta["git_commit"] = meta->GitCommitID();
      if (!meta->GitCommitMessage().empty()) {
        m.meta["git_commit_message"] = meta->GitCommitMessage();
      }
    }
    out.packages.push_back(std::move(m));
  }
  // One entry is made for each version: a package with two versions in the bundle gives two
  // entries.
  for (const auto& pkg : bundle.RegistryPackages()) {
    for (const auto& v : bundle.RegistryPackageVersions(pkg)) {
      auto [src, ok] = bundle.RegistryPackageSourceAddr(pkg, v);
      // A version without a source address fails the whole collection instead of being left out,
      // so a successful result covers every registry version that the bundle lists.
      if (!ok) {
        return Fail(
            Errorf("missing underlying source package for {} v{}", pkg.String(), v.String()));
      }
      out.registry.push_back({pkg, v, src, bundle.RegistryPackageVersionDeprecation(pkg, v)});
    }
  }
  for (const auto& pkg : bundle.ComponentPackages()) {
    for (const auto& v : bundle.ComponentPackageVersions(pkg)) {
      auto [src, ok] = bundle.ComponentPackageSourceAddr(pkg, v);
      if (!ok) {
        return Fail(
            Errorf("missing underlying source package for {} v{}", pkg.String(), v.String()));
      }
      // The last member is null where the registry entries above carry the version's deprecation.
      out.componentRegistry.push_back({pkg, v, src, nullptr});
    }
  }
  return out;
}

// --- job data ---

Result<std::vector<sourceCredentialsPreauthLease>> decodeSourceCredentialsPreauthLeases(
    const std::vector<nlohmann::json>& items) {
  std::vector<sourceCredentialsPreauthLease> out;
  // One malformed item fails the whole list. The checks run in a fixed order, packages, then
  // expiry, then credential, and the first problem is the one reported.
  for (const nlohmann::json& item : items) {
    if (!item.is_object()) return Fail("items must all be JSON objects");
    auto pkgs = item.find("packages");
    // The array must be there but may be empty, which gives a lease with no packages.
    if (pkgs == item.end() || !pkgs->is_array()) return Fail("packages must be a JSON array");
    sourceCredentialsPreauthLease lease;
    for (const auto& p : *pkgs) {
      if (!p.is_object()) return Fail("packages elements must be JSON objects");
      auto type = p.find("source_type");
      if (type == p.end() || !type->is_string()) return Fail("package source_type must be string");
      auto u = p.find("url");
      if (u == p.end() || !u->is_string()) return Fail("package url must be string");
      auto parsed = url::Parse(u->get<std::string>());
      if (!parsed) return Fail(Errorf("invalid URL for package: {}", parsed.error()));
      // A relative URL such as "/org/repo" parses without error, so it needs this separate test.
      if (!parsed->IsAbs()) return Fail("invalid URL for package: must be absolute");
      lease.packages.push_back({type->get<std::string>(), *parsed});
    }
    auto expires = item.find("expires");
    if (expires == item.end() || !expires->is_string()) return Fail("lease expires must be string");
    auto t = stacksources::ParseTime(expires->get<std::string>());
    if (!t) return Fail(Errorf("invalid expiration time for lease: {}", t.error()));
    lease.expireTime = *t;
    // The refresh token is optional: when it is missing or not a string, the field keeps its
    // initial value and the item is still accepted.
    if (auto r = item.find("refresh_token"); r != item.end() && r->is_string()) {
      lease.refreshToken = r->get<std::string>();
    }
    // The first key present decides, in the order oauth_token, basic_auth, ssh_user. An item with
    // both oauth_token and basic_auth uses the token. A key of the wrong type is an error and does
    // not fall through to the next kind.
    if (auto o = item.find("oauth_token"); o != item.end()) {
      if (!o->is_string()) return Fail("lease oauth_token must be string");
      lease.credential =
          std::make_shared<stacksources::OAuthTokenCredential>(o->get<std::string>());
    } else if (auto b = item.find("basic_auth"); b != item.end()) {
      if (!b->is_string()) return Fail("lease basic_auth must be string");
      lease.credential = stacksources::BasicAuthCredential(b->get<std::string>());
    } else if (auto s = item.find("ssh_user"); s != item.end()) {
      if (!s->is_string()) return Fail("lease ssh_user must be string");
      auto k = item.find("ssh_private_key");
      // A user name is of no use without its key, so the two are required together. An
      // ssh_private_key without ssh_user does not select this branch.
      if (k == item.end())
        return Fail("lease ssh_private_key must be present if ssh_user is present");
      if (!k->is_string()) return Fail("lease ssh_private_key must be string");
      lease.credential = std::make_shared<stacksources::SshCredential>(s->get<std::string>(),
                                                                       k->get<std::string>());
    } else {
      // An item with none of the three credential keys is dropped without an error, though its
      // packages and expiry had to be valid to get here. The result can therefore be shorter than
      // the input.
      continue;
    }
    out.push_back(std::move(lease));
  }
  return out;
}

// Decodes the bundle URL, the two sources and the raw config URL, all four of them required. They
// are checked in that order, and the first failure is returned with the name of its key in the
// message.
Result<configSourceInfo> decodeConfigSourceInfo(const nlohmann::json* value) {
  if (!value || !value->is_object()) return Fail("must be a JSON object");
  // Unlike the text helper in decodeFullyQualifiedSource, this one treats a missing key or a value
  // that is not a string as an error.
  auto urlKey = [&](const char* key) -> Result<url::URL> {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) {
      return Fail(Error(fmt::format("{} is required and must be a JSON string", key)));
    }
    auto u = url::Parse(it->get<std::string>());
    if (!u) return Fail(Errorf("invalid {}: {}", key, u.error()));
    return *u;
  };
  // A missing key becomes a null pointer, which the source decoder refuses itself; a missing
  // stack_config thus reads "invalid stack_config: must be an object". The pointer refers into
  // value and is used only during this call.
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
  };
  configSourceInfo out;
  auto bundle = urlKey("source_bundle_url");
  if (!bundle) return Fail(bundle.error());
  out.sourceBundleURL = *bundle;
  auto stack = decodeFullyQualifiedSource(member("stack_config"));
  if (!stack) return Fail(Errorf("invalid stack_config: {}", stack.error()));
  out.sources.stackConfig = *stack;
  auto deploy = decodeFullyQualifiedSource(member("deploy_config"));
  if (!deploy) return Fail(Errorf("invalid deploy_config: {}", deploy.error()));
  out.sources.deployConfig = *deploy;
  auto raw = urlKey("raw_config_url");
  if (!raw) return Fail(raw.error());
  out.rawConfigBlobURL = *raw;
  return out;
}

}  // namespace zvk::stacks
