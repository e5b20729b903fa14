// Setters and getters of a client's settings, and the ways to copy a client.
#include <mutex>

#include "lib/cellarix/api/client.h"
#include "lib/cellarix/api/replication.h"

namespace zvk::cellarix::api {
namespace {

// Runs `f` on the configuration under the client's lock (shared) and the configuration's
// (exclusive when `write`).
template <class F>
auto WithConfig(std::shared_mutex& client_lock, api::Config& cfg, bool write, F&& f) {
  // Both locks are taken in one order, the client's first and the configuration's second, and the
  // methods below that lock by hand keep to it; the reverse order somewhere could deadlock. The
  // plain `auto` return type gives a copy of the field, made while the locks are still held.
  std::shared_lock lock(client_lock);
  if (write) {
    std::unique_lock c(cfg.modifyLock);
    return f(cfg);
  }
  std::shared_lock c(cfg.modifyLock);
  return f(cfg);
}

// The settings every copy of a configuration takes (the HTTP client and TLS aside).
void CopySettings(const api::Config& c, api::Config& to) {
  // The caller holds the lock of `c`, while `to` is still private to it and needs none. The
  // limiter is held by pointer, so a copy draws on the same bucket until SetLimiter gives one side
  // a new one. A new setting reaches clones only when it is added here or in clone() and
  // CloneConfig.
  to.Address = c.Address;
  to.AgentAddress = c.AgentAddress;
  to.MinRetryWait = c.MinRetryWait;
  to.MaxRetryWait = c.MaxRetryWait;
  to.MaxRetries = c.MaxRetries;
  to.Timeout = c.Timeout;
  to.Backoff = c.Backoff;
  to.CheckRetry = c.CheckRetry;
  to.Logger = c.Logger;
  to.Limiter = c.Limiter;
  to.SRVLookup = c.SRVLookup;
  to.CloneHeaders = c.CloneHeaders;
  to.CloneToken = c.CloneToken;
  to.ReadYourWrites = c.ReadYourWrites;
}

}  // namespace

// The value lives in the configuration and not in the client, so copies made by WithNamespace and
// the callback forms see a change at once. The setter holds the client's lock only shared, because
// it leaves the client's own members alone.
#define ZVK_CONFIG_SETTING(Setter, Getter, Type, field)                                      \
  void Client::Setter(Type v) {                                                              \
    WithConfig(modifyLock_, *config_, true, [&](api::Config& c) { c.field = v; });           \
  }                                                                                          \
  Type Client::Getter() const {                                                              \
    return WithConfig(modifyLock_, *config_, false, [](api::Config& c) { return c.field; }); \
  }

ZVK_CONFIG_SETTING(SetMinRetryWait, MinRetryWait, nanoseconds, MinRetryWait)
ZVK_CONFIG_SETTING(SetMaxRetryWait, MaxRetryWait, nanoseconds, MaxRetryWait)
ZVK_CONFIG_SETTING(SetMaxRetries, MaxRetries, int, MaxRetries)
ZVK_CONFIG_SETTING(SetCheckRetry, CheckRetry, retryhttp::CheckRetry, CheckRetry)
ZVK_CONFIG_SETTING(SetSRVLookup, SRVLookup, bool, SRVLookup)
ZVK_CONFIG_SETTING(SetOutputCurlString, OutputCurlString, bool, OutputCurlString)
ZVK_CONFIG_SETTING(SetOutputPolicy, OutputPolicy, bool, OutputPolicy)
#undef ZVK_CONFIG_SETTING

void Client::SetBackoff(retryhttp::Backoff f) {
  WithConfig(modifyLock_, *config_, true, [&](api::Config& c) { c.Backoff = std::move(f); });
}

void Client::SetLogger(std::shared_ptr<mvlog::Logger> l) {
  WithConfig(modifyLock_, *config_, true, [&](api::Config& c) { c.Logger = std::move(l); });
}

void Client::SetLimiter(double rate, int burst) {
  auto limiter = std::make_shared<tokenbucket::Limiter>(rate, burst);
  // The limiter is built before the locks are taken and then swapped in whole. With SetLimiter(10,
  // 20), 20 events may pass at once and later ones at 10 a second.
  WithConfig(modifyLock_, *config_, true, [&](api::Config& c) { c.Limiter = limiter; });
}

std::shared_ptr<tokenbucket::Limiter> Client::Limiter() const {
  return WithConfig(modifyLock_, *config_, false, [](api::Config& c) { return c.Limiter; });
}

void Client::SetMaxIdleConnections(int n) {
  WithConfig(modifyLock_, *config_, true, [&](api::Config& c) {
    // Without a pooled transport the call does nothing, and the getter then gives 0.
    if (retryhttp::Transport* t = PooledTransport(c)) t->MaxIdleConns = n;
  });
}

int Client::MaxIdleConnections() const {
  return WithConfig(modifyLock_, *config_, true, [](api::Config& c) {
    const retryhttp::Transport* t = PooledTransport(c);
    return t != nullptr ? t->MaxIdleConns : 0;
  });
}

void Client::SetDisableKeepAlives(bool disable) {
  WithConfig(modifyLock_, *config_, true, [&](api::Config& c) {
    if (retryhttp::Transport* t = PooledTransport(c)) t->DisableKeepAlives = disable;
  });
}

bool Client::DisableKeepAlives() const {
  return WithConfig(modifyLock_, *config_, false, [](api::Config& c) {
    const retryhttp::Transport* t = PooledTransport(c);
    return t != nullptr && t->DisableKeepAlives;
  });
}

void Client::SetCheckRedirect(RedirectPolicy policy) {
  std::unique_lock lock(modifyLock_);
  std::unique_lock cfg(config_->modifyLock);
  if (!config_->HttpClient) return;
  // The flag is taken from `policy` before the move, since a moved-from rule can't be relied on. A
  // null rule turns following off, which hands redirects back to the pipeline. The HTTP client is
  // changed in place, so copies sharing this configuration get the rule as well.
  config_->HttpClient->FollowRedirects = static_cast<bool>(policy);
  config_->HttpClient->CheckRedirect = std::move(policy);
}

// Cloning reads these switches when it runs, so a change affects later clones and not those
// already made. WithNamespace and the callback forms ignore them.
#define ZVK_CLONE_SWITCH(Setter, Getter, field)                                              \
  void Client::Setter(bool on) {                                                             \
    std::unique_lock lock(modifyLock_);                                                      \
    std::unique_lock cfg(config_->modifyLock);                                               \
    config_->field = on;                                                                     \
  }                                                                                          \
  bool Client::Getter() const {                                                              \
    return WithConfig(modifyLock_, *config_, false, [](api::Config& c) { return c.field; }); \
  }

ZVK_CLONE_SWITCH(SetCloneHeaders, CloneHeaders, CloneHeaders)
ZVK_CLONE_SWITCH(SetCloneToken, CloneToken, CloneToken)
ZVK_CLONE_SWITCH(SetCloneTLSConfig, CloneTLSConfig, CloneTLSConfig)
#undef ZVK_CLONE_SWITCH

void Client::SetReadYourWrites(bool on) {
  std::unique_lock lock(modifyLock_);
  std::unique_lock cfg(config_->modifyLock);
  if (on) {
    // Turning it on again keeps the store and the states already recorded.
    if (!replicationStateStore_) replicationStateStore_ = std::make_shared<replicationStateStore>();
  } else {
    // Only this client's reference goes; a clone that shares the store keeps it.
    replicationStateStore_.reset();
  }
  config_->ReadYourWrites = on;
}

bool Client::ReadYourWrites() const {
  return WithConfig(modifyLock_, *config_, false, [](api::Config& c) { return c.ReadYourWrites; });
}

WrappingLookupFunc Client::CurrentWrappingLookupFunc() const {
  std::shared_lock lock(modifyLock_);
  return wrappingLookupFunc_;
}

std::shared_ptr<Client> Client::copy() const {
  auto c = std::make_shared<Client>();
  std::shared_lock lock(modifyLock_);
  c->copyFrom(*this);
  return c;
}

void Client::copyFrom(const Client& src) {
  // The configuration and the state store are pointers and stay shared, while token, headers and
  // callbacks become separate values. A member added to the class has to be added here too, or
  // copies silently start with its default.
  addr_ = src.addr_;
  config_ = src.config_;
  token_ = src.token_;
  headers_ = src.headers_;
  wrappingLookupFunc_ = src.wrappingLookupFunc_;
  mfaCreds_ = src.mfaCreds_;
  policyOverride_ = src.policyOverride_;
  requestCallbacks_ = src.requestCallbacks_;
  responseCallbacks_ = src.responseCallbacks_;
  qrmCookie_ = src.qrmCookie_;
  replicationStateStore_ = src.replicationStateStore_;
}

std::shared_ptr<Client> Client::WithNamespace(const std::string& ns) const {
  auto c = copy();
  // An empty namespace removes the header instead of sending it empty.
  if (ns.empty()) {
    c->headers_.Del("X-Cellarix-Namespace");
  } else {
    c->headers_.Set("X-Cellarix-Namespace", ns);
  }
  return c;
}

std::shared_ptr<Client> Client::WithRequestCallbacks(std::vector<RequestCallback> cbs) const {
  auto c = copy();
  // Replaces the callbacks copied from the source instead of adding to them; an empty vector
  // leaves the copy with none.
  c->requestCallbacks_ = std::move(cbs);
  return c;
}

std::shared_ptr<Client> Client::WithResponseCallbacks(std::vector<ResponseCallback> cbs) const {
  auto c = copy();
  c->responseCallbacks_ = std::move(cbs);
  return c;
}

Result<std::shared_ptr<Client>> Client::Clone() const {
  // The locks are released before clone() runs, because it takes them again and a thread must not
  // lock a std::shared_mutex it already holds.
  bool headers = false;
  {
    std::shared_lock lock(modifyLock_);
    std::shared_lock cfg(config_->modifyLock);
    headers = config_->CloneHeaders;
  }
  return clone(headers);
}

Result<std::shared_ptr<Client>> Client::CloneWithHeaders() const { return clone(true); }

Result<std::shared_ptr<Client>> Client::clone(bool with_headers) const {
  auto cfg = std::make_shared<api::Config>();
  bool clone_token = false;
  std::string token;
  retryhttp::Header headers;
  std::shared_ptr<replicationStateStore> store;
  {
    // What the clone needs is gathered in one locked block, so it comes from one consistent state;
    // NewClient and the setters then run without the source's locks.
    std::shared_lock lock(modifyLock_);
    std::shared_lock old(config_->modifyLock);
    const api::Config& c = *config_;
    CopySettings(c, *cfg);
    cfg->HttpClient = c.HttpClient;
    if (c.CloneTLSConfig) cfg->clientTLSConfig = c.clientTLSConfig;
    clone_token = c.CloneToken;
    token = token_;
    headers = headers_;
    store = replicationStateStore_;
  }
  auto client = NewClient(cfg);
  if (!client) return client;
  if (with_headers) (*client)->SetHeaders(std::move(headers));
  if (clone_token) (*client)->SetToken(token);
  {
    // Both clients point to one store, so a state returned to either is sent by the other too. A
    // source without a store passes on null.
    std::unique_lock lock((*client)->modifyLock_);
    (*client)->replicationStateStore_ = store;
  }
  return client;
}

std::shared_ptr<api::Config> Client::CloneConfig() const {
  auto cfg = DefaultConfig();
  std::shared_lock lock(modifyLock_);
  std::shared_lock old(config_->modifyLock);
  const api::Config& c = *config_;
  CopySettings(c, *cfg);
  // Copied whatever CloneTLSConfig says; that switch governs clone() only.
  cfg->clientTLSConfig = c.clientTLSConfig;
  cfg->curlCACert = c.curlCACert;
  cfg->curlCAPath = c.curlCAPath;
  cfg->curlClientCert = c.curlClientCert;
  cfg->curlClientKey = c.curlClientKey;
  if (c.HttpClient) {
    // A new HTTP client over the old transport, where clone() hands on the same object: transport
    // settings stay common, while the redirect rule and limit can change on one side alone.
    auto http = std::make_shared<retryhttp::HTTPClient>(c.HttpClient->Transport);
    http->MaxRedirects = c.HttpClient->MaxRedirects;
    http->FollowRedirects = c.HttpClient->FollowRedirects;
    http->CheckRedirect = c.HttpClient->CheckRedirect;
    cfg->HttpClient = std::move(http);
  }
  return cfg;
}

}  // namespace zvk::cellarix::api
