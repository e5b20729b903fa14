// Context: cancellation, deadlines and request-scoped values in a tree, after Go's context package.
//
//   auto [ctx, cancel] = WithTimeout(parent, 30s);
//   auto stop = AfterFunc(ctx, [&] { ::shutdown(fd, SHUT_RDWR); });  // wake a blocking read
//   ...
//   if (auto err = ctx.Err()) return Fail(Errorf("reading frame: {}", *err));
//
// Semantics
// - A Context is a cheap, thread-safe handle to shared state; copies observe the same context.
//   A default-constructed Context is Background(): never done, no deadline, no values.
// - A context is done once: when its cancel function is called, when its deadline passes, or
//   when its parent is done. Err() is then kCanceled or kDeadlineExceeded (a child ended by its
//   parent takes the parent's Err() and Cause()); Cause() is the cause given to a
//   CancelCauseFunc, else the same as Err(). Later cancellations change nothing.
// - Deadlines fire actively: one process-wide timer task (lib/base/timer_service.h) cancels the
//   context at its deadline whether or not anyone waits. A child's deadline is never later than
//   its parent's.
// - Callbacks registered with AfterFunc run exactly once when the context becomes done,
//   synchronously on the thread that makes it done (the caller of cancel, the timer task, or the
//   thread cancelling an ancestor), in registration order, or at once on the registering thread
//   when the context is already done. They must be short and must not block: shut a socket, write
//   an eventfd, notify a condition variable. Do not hold a lock the callback takes while calling
//   AfterFunc or ContextCallback::Stop.
// - A parent refers to its children only weakly: a child that is cancelled, or whose every handle
//   (copies and cancel function) is dropped, is unlinked from its parent at once, so short-lived
//   children of a long-lived context never accumulate. Calling cancel is still how waiters and
//   descendants are released early.
//
// Lock order: each context has one mutex and no code holds two of them at once; callbacks run
// with no context lock held. The timer task's lock is a leaf. Other types may take a context's
// lock (or call Done()/Err()) while holding their own lock, but a callback that takes another
// lock must only be registered or stopped while that lock is not held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace zvk {

// Err() of a context ended by a cancel function (its own or an ancestor's).
inline const Error kCanceled("context canceled");
// Err() of a context whose deadline (its own or an ancestor's) passed.
inline const Error kDeadlineExceeded("context deadline exceeded");

using SteadyClock = std::chrono::steady_clock;

namespace internal {
// now + d, saturating instead of overflowing for very long durations (and very negative ones).
inline SteadyClock::time_point TimeAfter(std::chrono::nanoseconds d) {
  SteadyClock::time_point now = SteadyClock::now();
  if (d > SteadyClock::time_point::max() - now) return SteadyClock::time_point::max();
  constexpr std::chrono::hours kFarPast(-1'000'000);  // beyond this every past time is alike
  return now + (d < kFarPast ? kFarPast : d);
}
}  // namespace internal

namespace internal {
class CancelState;
struct ContextNode;
struct CallbackEntry;
struct ContextAccess;
}  // namespace internal

// A typed key for WithValue. Keys compare by identity (address), so define them as long-lived
// objects, e.g. `inline const ContextKey<Logger> kLoggerKey("logger");`.
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

class Context {
 public:
  Context();  // Background

  // Empty until the context is done; then kCanceled or kDeadlineExceeded.
  std::optional<Error> Err() const;
  // Empty until done; then the cause passed to a CancelCauseFunc, else the same as Err().
  std::optional<Error> Cause() const;
  bool Done() const;

  // Blocks until done. Waiting on a context that can never be done (Background) blocks forever.
  void Wait() const;
  // Block until done or until the time is up; true when done.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  bool WaitUntil(SteadyClock::time_point deadline) const;

  // The time at which the context will be cancelled because of a deadline, if any.
  std::optional<SteadyClock::time_point> Deadline() const;

  // The value stored under `key` by the nearest WithValue ancestor (or this context), or null.
  template <class T>
  std::shared_ptr<const T> Value(const ContextKey<T>& key) const {
    return std::static_pointer_cast<const T>(FindValue(&key));
  }

 private:
  friend struct internal::ContextAccess;
  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const void> FindValue(const void* key) const;

  std::shared_ptr<const internal::ContextNode> node_;
};

inline Context Background() { return Context(); }

// Cancels its context with kCanceled. Safe to call from any thread, any number of times.
using CancelFunc = std::function<void()>;
// Cancels its context with kCanceled as Err() and `cause` as Cause().
using CancelCauseFunc = std::function<void(const Error& cause)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A context cancelled with kDeadlineExceeded at `deadline` (or its parent's earlier deadline).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            SteadyClock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// WithDeadline whose context can also be ended before its deadline exactly as the deadline's
// passing ends it (Err() and Cause() kDeadlineExceeded): a time limit whose end a test brings
// about when the condition it waits for holds, instead of waiting the time out.
struct ExpirableContext {
  Context ctx;
  CancelFunc cancel;  // as WithDeadline's
  CancelFunc expire;  // ends the context now with kDeadlineExceeded
};
ExpirableContext WithExpirableDeadline(const Context& parent, SteadyClock::time_point deadline);

namespace internal {
Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value);
}  // namespace internal

// A child carrying `value` under `key`; cancellation and deadline are the parent's.
template <class T, class V>
Context WithValue(const Context& parent, const ContextKey<T>& key, V&& value) {
  return internal::WithValueImpl(parent, &key, std::make_shared<const T>(std::forward<V>(value)));
}
template <class T, class V>
Context WithValue(const Context& parent, const ContextKey<T>&& key, V&& value) = delete;

// A registration made by AfterFunc. Destroying it stops the callback (see Stop). Move-only.
class [[nodiscard]] ContextCallback {
 public:
  ContextCallback() = default;
  ContextCallback(ContextCallback&& other) noexcept;
  ContextCallback& operator=(ContextCallback&& other) noexcept;
  ~ContextCallback();

  // Unregisters the callback; true when it had not run and now never will. When the callback is
  // running on another thread, waits for it to return first, so its captures may be destroyed
  // right after Stop (called from inside the callback itself it does not wait).
  bool Stop();
  // Lets the callback stay registered after this handle is gone. Its captures then live as long
  // as the context's state: a detached callback must not hold a copy of that same context.
  void Detach();

 private:
  friend ContextCallback AfterFunc(const Context&, std::function<void()>);
  std::shared_ptr<internal::CancelState> state_;
  std::shared_ptr<internal::CallbackEntry> entry_;
  bool armed_ = false;  // for contexts that can never be done: Stop() reports true once
};

// Arranges for `fn` to run once when `ctx` is done (see the semantics above for the thread).
ContextCallback AfterFunc(const Context& ctx, std::function<void()> fn);

namespace internal {
// Number of callbacks (children included) registered on the context's own cancellation state;
// lets tests show that finished children are unlinked.
std::size_t RegisteredCallbacksForTest(const Context& ctx);
}  // namespace internal

}  // namespace zvk
