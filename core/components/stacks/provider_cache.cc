/*
 * Each function here is a thin client of the Zorvane core: it fills a request, runs it over gRPC
 * and turns a failed status into an Error. The core keeps the real lock and cache objects, so what
 * passes between calls is an integer handle plus the client that Close needs. Locks come first,
 * from a lock file or from recorded providers, and their handle drives the streamed cache build.
 * Schema gathering works separately on a finished cache directory: it opens the directory, lists
 * the providers and fetches schemas on two threads that share one result under a mutex.
 */
#include "core/components/stacks/provider_cache.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "core/components/stacks/diagnostics/kinds.h"
#include "core/components/stacks/framework.h"
#include "core/components/stacks/zvcorerpc/limited_call.h"
#include "internal/telemetry/otel/trace.h"
#include "lib/plugin/grpc/grpc_conn.h"

namespace zvk::stacks {
namespace {

namespace deps = ::zorvane1::dependencies;

// Runs one call under a client context that is cancelled when `ctx` ends.
template <class Call>
grpc::Status CallWith(const Context& ctx, Call&& call) {
  // A gRPC client context serves a single call, so each call gets its own. The hook is set before
  // the call starts, which lets an ending `ctx` interrupt the call while it blocks.
  grpc::ClientContext cc;
  auto stop = AfterFunc(ctx, [&cc] { cc.TryCancel(); });
  grpc::Status status = call(cc);
  stop.Stop();
  return status;
}

// Keeps code and message in the text: an INTERNAL status with the message "boom" reads "rpc error:
// code = Internal desc = boom".
Error RPCError(const grpc::Status& status) { return plugin::StatusError(status); }

// Stores a copy of `d`, because callers pass a message inside a response that dies with the
// calling function, or inside a stream event that the next read overwrites.
void AppendCoreDiagnostic(sourcebundle::Diagnostics& diags, const ::zorvane1::Diagnostic& d) {
  diags.push_back(std::make_shared<diagnostics::zorvaneCoreRPCDiagnostic>(
      std::make_shared<const ::zorvane1::Diagnostic>(d)));
}

// What one cache-build event asks for: a log line and a user-interface event.
void HandleBuildEvent(const telemetry::Telemetry& tel,
                      const deps::BuildProviderPluginCache::Event& ev, Sender& events,
                      sourcebundle::Diagnostics& diags) {
  using Ev = deps::BuildProviderPluginCache::Event;
  // The result of SendEvent is dropped in every case below, so an event that cannot be delivered
  // does not stop the build.
  switch (ev.event_case()) {
    case Ev::kPending: {
      tel.LogDebug("provider installation started");
      // A build that expects no providers is logged but announces nothing to the user interface.
      if (ev.pending().expected_size() == 0) return;
      eventstream::EvtProviderInstStarted e;
      // The address list is optional and must be created before the loop adds to it; addresses
      // keep the order of the core's message.
      e.ProviderAddrs.emplace();
      for (const auto& p : ev.pending().expected()) e.ProviderAddrs->push_back(p.source_addr());
      (void)events.SendEvent(e);
      return;
    }
    case Ev::kQueryBegin: {
      const auto& q = ev.query_begin();
      tel.LogDebug("requesting provider metadata", "provider", q.source_addr(), "versions",
                   q.versions());
      eventstream::EvtProviderInstQueryStarted e;
      e.ProviderAddr = q.source_addr();
      e.Versions = q.versions();
      (void)events.SendEvent(e);
      return;
    }
    case Ev::kQuerySuccess: {
      const auto& q = ev.query_success();
      tel.LogDebug("selected a provider version", "provider", q.source_addr(), "version",
                   q.version());
      eventstream::EvtProviderInstQueryComplete e;
      e.ProviderAddr = q.source_addr();
      e.SelectedVersion = q.version();
      (void)events.SendEvent(e);
      return;
    }
    case Ev::kQueryWarnings: {
      const auto& q = ev.query_warnings();
      // An empty warning list gives neither a log line nor an event.
      if (q.warnings_size() == 0) return;
      eventstream::EvtProviderInstWarnings e;
      e.ProviderAddr = q.source_addr();
      e.Warnings.emplace(q.warnings().begin(), q.warnings().end());
      (void)events.SendEvent(e);
      return;
    }
    case Ev::kFetchBegin: {
      const auto& f = ev.fetch_begin();
      const auto& pv = f.provider_version();  // an absent record reads as empty
      tel.LogDebug("fetching provider package", "provider", pv.source_addr(), "version",
                   pv.version(), "location", f.location());
      eventstream::EvtProviderInstFetchStarted e;
      e.ProviderAddr = pv.source_addr();
      e.Version = pv.version();
      (void)events.SendEvent(e);
      return;
    }
    case Ev::kFetchComplete: {
      const auto& f = ev.fetch_complete();
      const auto& pv = f.provider_version();
      // The generated function gives the enum value's name, such as "PARTNER_SIGNED". For a number
      // missing from this build's enum, protobuf gives an empty string.
      const std::string auth =
          deps::BuildProviderPluginCache_Event_FetchComplete_AuthResult_Name(f.auth_result());
      tel.LogDebug("fetched provider package", "provider", pv.source_addr(), "version",
                   pv.version(), "auth", auth, "signing_key", f.key_id_for_display());
      eventstream::EvtProviderInstFetchComplete e;
      e.ProviderAddr = pv.source_addr();
      e.Version = pv.version();
      e.AuthType = auth;
      e.KeyIDForDisplay = f.key_id_for_display();
      (void)events.SendEvent(e);
      return;
    }
    case Ev::kDiagnostic:
      // Diagnostics are handed back to the caller of the build and are not sent as events.
      AppendCoreDiagnostic(diags, ev.diagnostic());
      return;
    default:  // already installed, built in, or a kind this agent does not know
      return;
  }
}

}  // namespace

// Returns success without a call when there is no handle, so a default-made value with a null
// `svc` can be closed too. The method is const and leaves `hnd` as it is, so a second Close sends
// the same handle again.
Result<void> dependencyLocksInZVCore::Close(const Context& ctx) const {
  if (hnd == 0) return {};
  deps::CloseDependencyLocks::Request req;
  req.set_dependency_locks_handle(hnd);
  deps::CloseDependencyLocks::Response resp;
  const grpc::Status st = CallWith(
      ctx, [&](grpc::ClientContext& cc) { return svc->CloseDependencyLocks(&cc, req, &resp); });
  if (!st.ok()) return Fail(RPCError(st));
  return {};
}

// Follows the same rule as the locks: handle 0 needs no call and no client, and `hnd` is kept
// after closing.
Result<void> providerCacheInZVCore::Close(const Context& ctx) const {
  if (hnd == 0) return {};
  deps::CloseProviderPluginCache::Request req;
  req.set_provider_cache_handle(hnd);
  deps::CloseProviderPluginCache::Response resp;
  const grpc::Status st = CallWith(
      ctx, [&](grpc::ClientContext& cc) { return svc->CloseProviderPluginCache(&cc, req, &resp); });
  if (!st.ok()) return Fail(RPCError(st));
  return {};
}

// Can fail in three ways: the address does not resolve, the call fails, or the core reports error
// diagnostics. In each case `value` keeps handle 0, so the caller can still pass it to Close.
withDiagnostics<dependencyLocksInZVCore> openDependencyLockFile(
    const Context& ctx, const telemetry::Telemetry& tel, const sourceaddrs::Source& deployConfig,
    const std::string& versionConstraints, int64_t bundleHandle,
    std::shared_ptr<zvcorerpc::DependenciesClient> svc) {
  withDiagnostics<dependencyLocksInZVCore> out;
  auto rel = sourceaddrs::ParseSource("./.zorvane.lock.vsk");
  // A parse failure is passed on as the result, so the one check below covers both steps.
  // Resolving replaces nothing in the package part: a configuration at "//deploy" gives
  // "//deploy/.zorvane.lock.vsk".
  auto resolved = rel ? sourceaddrs::ResolveRelativeSource(deployConfig, *rel) : rel;
  if (!resolved) {
    out.err = Errorf("resolving dependency lock file source address: {}", resolved.error());
    return out;
  }
  deps::OpenDependencyLockFile::Request req;
  req.set_source_bundle_handle(bundleHandle);
  req.mutable_source_address()->set_source(sourceaddrs::String(*resolved));
  req.mutable_source_address()->set_versions(versionConstraints);
  deps::OpenDependencyLockFile::Response resp;
  const grpc::Status st = CallWith(
      ctx, [&](grpc::ClientContext& cc) { return svc->OpenDependencyLockFile(&cc, req, &resp); });
  if (!st.ok()) {
    out.err = RPCError(st);
    return out;
  }
  // Diagnostics are copied before the error check, so warnings reach the caller whether or not the
  // file opened.
  for (const auto& d : resp.diagnostics()) AppendCoreDiagnostic(out.diags, d);
  // Warnings alone do not stop here; the handle is still returned with them.
  if (out.diags.HasErrors()) {
    out.err = errDiagnostics;
    return out;
  }
  tel.LogTrace("opened dependency locks in Zorvane Core", "handle", resp.dependency_locks_handle());
  // `svc` can be moved only now, after the call that used it. The returned value shares ownership
  // of the client so that Close works later.
  out.value = {resp.dependency_locks_handle(), std::move(svc)};
  return out;
}

// Copies the packages out of the response, which ends with this function. The locks stay open and
// still belong to the caller.
Result<std::vector<ProviderPackage>> getSelectedProviderPlugins(
    const Context& ctx, const telemetry::Telemetry&, const dependencyLocksInZVCore& locks) {
  deps::GetLockedProviderDependencies::Request req;
  req.set_dependency_locks_handle(locks.hnd);
  deps::GetLockedProviderDependencies::Response resp;
  const grpc::Status st = CallWith(ctx, [&](grpc::ClientContext& cc) {
    return locks.svc->GetLockedProviderDependencies(&cc, req, &resp);
  });
  if (!st.ok()) return Fail(RPCError(st));
  return std::vector<ProviderPackage>(resp.selected_providers().begin(),
                                      resp.selected_providers().end());
}

// Gives a new handle that the caller must close. An empty `providers` still makes the call, with
// no selections in the request.
Result<dependencyLocksInZVCore> reopenDependendencyLocks(
    const Context& ctx, const telemetry::Telemetry& tel,
    std::shared_ptr<zvcorerpc::DependenciesClient> svc,
    const std::vector<ProviderPackage>& providers) {
  deps::CreateDependencyLocks::Request req;
  // Copies the whole message, so recorded hashes go back to the core together with address and
  // version.
  for (const auto& p : providers) *req.add_provider_selections() = p;
  deps::CreateDependencyLocks::Response resp;
  const grpc::Status st = CallWith(
      ctx, [&](grpc::ClientContext& cc) { return svc->CreateDependencyLocks(&cc, req, &resp); });
  if (!st.ok()) return Fail(RPCError(st));
  tel.LogTrace("opened dependency locks in Zorvane Core", "handle", resp.dependency_locks_handle());
  return dependencyLocksInZVCore{resp.dependency_locks_handle(), std::move(svc)};
}

withDiagnostics<std::monostate> buildProviderCacheDir(const Context& ctx,
                                                      const telemetry::Telemetry& tel,
                                                      const std::string& targetDir,
                                                      const dependencyLocksInZVCore& locks,
                                                      Sender& events) {
  withDiagnostics<std::monostate> out;
  // The lambda writes diagnostics straight into `out`, so those received before a failure survive
  // although the lambda returns only an error.
  auto traced =
      tel.TraceContext(ctx, "install provider plugins", [&](const Context& sctx) -> Result<void> {
        deps::BuildProviderPluginCache::Request req;
        req.set_cache_dir(targetDir);
        req.set_dependency_locks_handle(locks.hnd);
        // Setting the field explicitly matters even though the value is false: the entry goes out
        // as {"direct": false} instead of as an empty method.
        req.add_installation_methods()->set_direct(false);
        // The context must outlive the stream that uses it. It is declared first and therefore
        // destroyed last.
        grpc::ClientContext cc;
        auto stop = AfterFunc(sctx, [&cc] { cc.TryCancel(); });
        auto stream = locks.svc->BuildProviderPluginCache(&cc, req);
        // One event object is reused for all reads, so the handler must copy whatever it keeps.
        deps::BuildProviderPluginCache::Event ev;
        while (stream->Read(&ev)) HandleBuildEvent(tel, ev, events, out.diags);
        // Read returns false both at a normal end and on a failure; only the status from Finish
        // tells them apart. The cancellation hook stays active until Finish has returned.
        const grpc::Status st = stream->Finish();
        stop.Stop();
        // grpc++ opens the stream lazily: a failure to open it shows here like a failed receive.
        if (!st.ok()) {
          // A stream cut off by the caller's context reports the context's reason (cancelled,
          // or the deadline passed) instead of the bare cancellation that ended the call.
          auto ended = sctx.Err();
          // Both conditions count. If the core itself answers CANCELLED while the context is still
          // live, `ended` is empty and the RPC error is kept; an INTERNAL error is kept even if
          // the context has ended meanwhile.
          return Fail(Errorf(
              "failed to build provider plugin cache: {}",
              st.error_code() == grpc::StatusCode::CANCELLED && ended ? *ended : RPCError(st)));
        }
        (void)events.SendEvent(EvtProviderInstComplete);
        return {};
      });
  if (!traced) out.err = traced.error();
  return out;
}

// If the locks cannot be made, the build is not started, no event is sent and `value` keeps handle
// 0.
withDiagnostics<dependencyLocksInZVCore> rebuildProviderCacheDir(
    const Context& ctx, const telemetry::Telemetry& tel, const std::string& targetDir,
    std::shared_ptr<zvcorerpc::DependenciesClient> svc,
    const std::vector<ProviderPackage>& providers, Sender& events) {
  withDiagnostics<dependencyLocksInZVCore> out;
  auto locks = reopenDependendencyLocks(ctx, tel, std::move(svc), providers);
  if (!locks) {
    out.err = Errorf("reopening dependency locks: {}", locks.error());
    return out;
  }
  // Set before the build runs, so a failed build still returns the open locks and the caller can
  // close them.
  out.value = *locks;
  auto built = buildProviderCacheDir(ctx, tel, targetDir, out.value, events);
  out.diags = std::move(built.diags);
  out.err = std::move(built.err);
  return out;
}

// On success the caller owns the opened cache and has to close it.
Result<providerCacheInZVCore> openProviderCacheInZVCore(
    const Context& ctx, const telemetry::Telemetry&, const std::string& cacheDir,
    std::shared_ptr<zvcorerpc::DependenciesClient> svc) {
  deps::OpenProviderPluginCache::Request req;
  req.set_cache_dir(cacheDir);
  deps::OpenProviderPluginCache::Response resp;
  const grpc::Status st = CallWith(
      ctx, [&](grpc::ClientContext& cc) { return svc->OpenProviderPluginCache(&cc, req, &resp); });
  if (!st.ok()) return Fail(RPCError(st));
  return providerCacheInZVCore{resp.provider_cache_handle(), std::move(svc)};
}

void stripProviderSchemaDocStrings(deps::ProviderSchema& schema) {
  jsonprovider::StripDocStrings(schema);
}

gatheredProviderSchemas gatherZorvaneProviderSchemas(
    const Context& ctx, const telemetry::Telemetry& tel, const std::string& pluginCacheDir,
    std::shared_ptr<zvcorerpc::DependenciesClient> svc,
    const std::shared_ptr<grpc::ChannelInterface>& channel) {
  gatheredProviderSchemas out;
  // Checked before the cache is opened, so this return leaves nothing to release. The channel is
  // needed besides `svc` because the schema call below is made on it directly.
  if (channel == nullptr) {
    out.err = Error("gathering provider schemas: no connection to the Zorvane core");
    return out;
  }
  tel.LogTrace("open provider plugin cache", "dir", pluginCacheDir);
  auto cache = openProviderCacheInZVCore(ctx, tel, pluginCacheDir, svc);
  if (!cache) {
    out.err = Errorf("opening plugin cache directory: {}", cache.error());
    return out;
  }
  // Closes the cache on every return from here on, including the two failed listings. It holds
  // references, so it must stay declared after `cache`, which makes it run while the handle still
  // exists.
  struct CloseCache {
    const Context& ctx;
    const providerCacheInZVCore& cache;
    ~CloseCache() { (void)cache.Close(ctx); }
  } closer{ctx, *cache};

  tel.LogTrace("get cached providers", "dir", pluginCacheDir);
  deps::GetCachedProviders::Request cachedReq;
  cachedReq.set_provider_cache_handle(cache->hnd);
  deps::GetCachedProviders::Response cached;
  if (const grpc::Status st = CallWith(ctx,
                                       [&](grpc::ClientContext& cc) {
                                         return svc->GetCachedProviders(&cc, cachedReq, &cached);
                                       });
      !st.ok()) {
    out.err = Errorf("enumerating cached provider plugins: {}", RPCError(st));
    return out;
  }
  tel.LogTrace("get built-in providers");
  deps::GetBuiltInProviders::Response builtIn;
  if (const grpc::Status st = CallWith(ctx,
                                       [&](grpc::ClientContext& cc) {
                                         return svc->GetBuiltInProviders(
                                             &cc, deps::GetBuiltInProviders::Request(), &builtIn);
                                       });
      !st.ok()) {
    out.err = Errorf("enumerating built-in provider plugins: {}", RPCError(st));
    return out;
  }

  // These pointers refer into `cached` and `builtIn`, so both responses must stay alive and
  // unchanged until the workers have finished.
  std::vector<const ProviderPackage*> work;
  for (const auto& p : cached.available_providers()) work.push_back(&p);
  for (const auto& p : builtIn.available_providers()) work.push_back(&p);

  // Two workers take the providers in turn, so at most two fetches run at once.
  std::mutex mu;  // guards out.schemas and failures
  // Filled in the order in which fetches fail, so with several failures the order of the joined
  // lines can differ between runs.
  std::vector<Error> failures;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // fetch_add hands each index to exactly one worker. With five providers, indexes 0 to 4 are
    // shared out as workers become free, then one worker draws 5, the other 6, and both loops end.
    for (size_t i; (i = next.fetch_add(1)) < work.size();) {
      const ProviderPackage& p = *work[i];
      (void)tel.TraceContext(
          ctx, "fetch provider schema", [&](const Context& sctx) -> Result<void> {
            tel.LogDebug("fetching provider schema", "provider", p.source_addr(), "version",
                         p.version());
            if (auto span = otel::SpanFromContext(sctx)) {
              span->SetAttributes({{"provider", otel::ToAttrValue(p.source_addr())},
                                   {"version", otel::ToAttrValue(p.version())}});
            }
            deps::GetProviderSchema::Request req;
            req.set_provider_addr(p.source_addr());
            req.set_provider_version(p.version());
            req.set_provider_cache_handle(cache->hnd);
            deps::GetProviderSchema::Response resp;
            const grpc::Status st = CallWith(sctx, [&](grpc::ClientContext& cc) {
              // The receive limit applies to this reply alone: a schema that is too large fails
              // with ResourceExhausted for its provider, and the worker goes on to the next one.
              return zvcorerpc::LimitedUnaryCall(channel, cc, zvcorerpc::kGetProviderSchemaMethod,
                                                 req, resp,
                                                 zvcorerpc::kProviderSchemaMaxReceiveBytes);
            });
            if (!st.ok()) {
              const Error err = RPCError(st);
              tel.LogError("failed to fetch provider schema", "provider", p.source_addr(),
                           "version", p.version(), "error", err.Message());
              // Locked only for the push, after logging, so the other worker is not held up by it.
              std::lock_guard lock(mu);
              failures.push_back(Errorf("with {}: {}", p.source_addr(), err));
              return {};  // the span is not marked failed
            }
            // Runs before the lock is taken; `resp` belongs to this fetch alone, so the other
            // worker can store its result meanwhile.
            stripProviderSchemaDocStrings(*resp.mutable_schema());
            std::lock_guard lock(mu);
            // The key is the address without the version. If two packages share an address, the
            // schema stored last remains.
            out.schemas.insert_or_assign(p.source_addr(), std::move(*resp.mutable_schema()));
            return {};
          });
    }
  };
  { std::jthread a(worker), b(worker); }
  // The block above ends by joining both threads, so `failures` and `out` are read here without
  // the mutex.
  if (!failures.empty()) {
    std::string text;
    // The separator goes before every message but the first, so two failures give "with a/b: ..."
    // and "with c/d: ..." on two lines with no trailing newline.
    for (const Error& e : failures) text += (text.empty() ? "" : "\n") + e.Message();
    // A single failure is returned unchanged; several become one error that is given the joined
    // text and the separate errors. Schemas already fetched stay in `out` either way.
    out.err = failures.size() == 1 ? failures.front() : Error(std::move(text), std::move(failures));
  }
  return out;
}

}  // namespace zvk::stacks
