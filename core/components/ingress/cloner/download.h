// What every download of a clone keeps, whichever cloner makes it: one deadline for all its waits
// on the peer, and credentials that stay with the scheme, host and port they were given for.
// Header-only: the cloners and the packages that drive them share it without a library.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/url/url.h"

namespace zvk::cloner {

// The deadline of one download of a job: every attempt, every wait between attempts and every
// fallback step shares it, so that a peer that never answers ends the download within it
// whatever the retry policy says.
inline constexpr std::chrono::seconds kDownloadDeadline{90};

// One download's deadline, set when the download starts and moved on each time the download makes
// progress (Renew): it passes once the download's waits without progress have used its budget.
// Copies share it.
class Deadline {
 public:
  explicit Deadline(std::chrono::nanoseconds budget)
      : budget_(budget),
        at_(std::make_shared<std::atomic<int64_t>>(
            (SteadyClock::now() + budget).time_since_epoch().count())) {}

  SteadyClock::time_point At() const {
    return SteadyClock::time_point(SteadyClock::duration(at_->load()));
  }
  bool Passed() const { return SteadyClock::now() >= At(); }
  // What is left, never below zero.
  std::chrono::nanoseconds Remaining() const {
    return std::max(
        std::chrono::nanoseconds::zero(),
        std::chrono::duration_cast<std::chrono::nanoseconds>(At() - SteadyClock::now()));
  }
  std::chrono::nanoseconds Budget() const { return budget_; }
  // The download made progress: the whole budget is there again from now on.
  void Renew() const { at_->store((SteadyClock::now() + budget_).time_since_epoch().count()); }
  // The failure of a download whose deadline passed.
  Error Err() const {
    return Error(fmt::format("the repository did not answer within the download deadline of {}s",
                             std::chrono::ceil<std::chrono::seconds>(budget_).count()));
  }

 private:
  std::chrono::nanoseconds budget_;
  std::shared_ptr<std::atomic<int64_t>> at_;
};

// One wait on the peer within a download: a context that ends with `parent`, and with the
// deadline (its cause then Deadline::Err) until the peer answered. A transfer under way is bounded
// by the stall bound of its transport instead, so that a large download that keeps going is
// never cut by the deadline.
class PeerWait {
 public:
  PeerWait(const Context& parent, const Deadline& deadline) : parent_(parent) {
    auto [ctx, cancel] = WithCancelCause(parent);
    ctx_ = std::move(ctx);
    cancel_ = cancel;
    auto [timer, stop_timer] = WithDeadline(Background(), deadline.At());
    timer_ = std::move(timer);
    stop_timer_ = std::move(stop_timer);
    expire_ =
        AfterFunc(timer_, [cancel = std::move(cancel), err = deadline.Err()] { cancel(err); });
  }
  // Ends the context: whatever used it is done.
  ~PeerWait() {
    Answered();
    cancel_(kCanceled);
  }
  PeerWait(const PeerWait&) = delete;
  PeerWait& operator=(const PeerWait&) = delete;

  const Context& ctx() const { return ctx_; }
  // The peer answered: the deadline no longer ends the context.
  void Answered() {
    expire_.Stop();
    stop_timer_();
  }
  // The deadline ended the wait, not the parent.
  bool Expired() const { return ctx_.Done() && !parent_.Done(); }

 private:
  Context parent_;
  Context ctx_;
  CancelCauseFunc cancel_;
  Context timer_;
  CancelFunc stop_timer_;
  ContextCallback expire_;
};

// "<scheme>://<host>:<port>" of `u` in lower case, the scheme's port when it names none: what
// credentials are scoped to.
inline std::string Origin(const url::URL& u) {
  std::string scheme = u.Scheme;
  std::string host = u.Hostname();
  for (std::string* s : {&scheme, &host}) {
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string port = u.Port();
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme + "://" + host + ":" + port;
}

inline bool SameOrigin(const url::URL& a, const url::URL& b) { return Origin(a) == Origin(b); }

// The explanation of a refusal by `to`, where the repository at `from` redirected: credentials
// are sent only to the scheme, host and port of the repository's URL. Neither URL's credentials,
// path or query are shown.
inline std::string RedirectedElsewhere(const url::URL& to, const url::URL& from) {
  auto shown = [](const url::URL& u) { return fmt::format("{}://{}/", u.Scheme, u.Host); };
  return fmt::format(
      "the repository redirected to another host ({}): its credentials are sent only to {}",
      shown(to), shown(from));
}

// The explanation of a failure where the repository answered its reference listing and then
// redirected its pack request alone to `to`: only the listing's redirect is followed.
inline std::string PackRedirected(const url::URL& to) {
  return fmt::format(
      "the repository redirected its pack request alone (to {}://{}/): only a redirect of the "
      "reference listing is followed",
      to.Scheme, to.Host);
}

// The explanation of a refusal by `to`, the host of a submodule of the repository at `from`:
// the repository's credentials are sent only to its own scheme, host and port.
inline std::string SubmoduleElsewhere(const url::URL& to, const url::URL& from) {
  return fmt::format(
      "a submodule lives on another host ({}://{}/): the repository's credentials are sent only "
      "to {}://{}/",
      to.Scheme, to.Host, from.Scheme, from.Host);
}

}  // namespace zvk::cloner
