// What every download of a clone keeps, whichever cloner makes it: one deadline for all its waits
// on the peer, and credentials that stay with the scheme, host and port they were given for.
// Header-only: the cloners and the packages that drive them share it without a library.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/url/url.h"

namespace zvk::cloner {

// The deadline of one download of a job: every attempt, every wait between attempts and every
// fallback step shares it, so that a peer that never answers ends the download within it
// whatever the retry policy says.
inline constexpr std::chrono::seconds kDownloadDeadline{90};

// One download's deadline, fixed when the download starts.
class Deadline {
 public:
  explicit Deadline(std::chrono::nanoseconds budget)
      : budget_(budget), at_(SteadyClock::now() + budget) {}

  SteadyClock::time_point At() const { return at_; }
  bool Passed() const { return SteadyClock::now() >= at_; }
  // What is left, never below zero.
  std::chrono::nanoseconds Remaining() const {
    return std::max(std::chrono::nanoseconds::zero(),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(at_ - SteadyClock::now()));
  }
  // The failure of a download whose deadline passed.
  Error Err() const {
    return Error(fmt::format("the repository did not answer within the download deadline of {}s",
                             std::chrono::ceil<std::chrono::seconds>(budget_).count()));
  }

 private:
  std::chrono::nanoseconds budget_;
  SteadyClock::time_point at_;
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

}  // namespace zvk::cloner
