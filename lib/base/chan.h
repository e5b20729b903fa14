// Chan<T>: a bounded, closable channel after Go's channels.
//
//   Chan<JobStatus> statuses(8);
//   producer:  if (!statuses.Send(status)) ...;        // false once closed
//              statuses.Close();
//   consumer:  while (auto s = statuses.Receive()) Push(*s);   // ends when closed and drained
//
// Semantics
// - A Chan is a cheap, thread-safe handle; copies share one channel. Default capacity is 0.
// - Capacity n >= 1: Send waits while n values are buffered. Capacity 0 is a rendezvous: Send
//   returns only once a receiver has taken its value, and TrySend succeeds only when a receiver
//   is already waiting.
// - Close() ends sending: blocked and later sends fail (a value not yet taken is not delivered),
//   while receivers first drain what is buffered and then see the end (empty optional, or
//   kChanClosed). Closing twice is harmless.
// - Sends and receives that take a Context give up when it is done and return its Err(); ones
//   that take a deadline return kDeadlineExceeded. Either way, an operation that can complete
//   without waiting completes even when the context is done or the time has passed. A send that
//   fails leaves the caller's value untouched (an rvalue is moved from only on success).
// - Values are delivered in order, each to exactly one receiver.
//
// Lock order: the channel's mutex may be held while reading a context's done flag; the context
// callback that wakes waiters takes the channel's mutex and is registered and stopped only while
// that mutex is not held. Callers may hold their own locks around channel calls (a ticker does).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace zvk {

// The error of a send on, or a receive from, a closed channel (receives: once drained).
inline const Error kChanClosed("channel closed");

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : s_(std::make_shared<State>(capacity)) {}

  // Blocking sends; false when the channel is or becomes closed.
  bool Send(const T& value) const {
    T copy = value;
    return Send(std::move(copy));
  }
  bool Send(T&& value) const {
    Forever w;
    std::unique_lock lock(s_->mu);
    return SendLocked(lock, value, w) == kOk;
  }

  // A send that gives up when `ctx` is done (its Err()) or the channel is closed (kChanClosed).
  [[nodiscard]] Result<void> Send(const Context& ctx, const T& value) const {
    T copy = value;
    return Send(ctx, std::move(copy));
  }
  [[nodiscard]] Result<void> Send(const Context& ctx, T&& value) const {
    WithContext w(ctx, s_.get());
    Status st;
    {
      std::unique_lock lock(s_->mu);
      st = SendLocked(lock, value, w);
    }
    if (st == kOk) return {};
    return Fail(ErrorOf(st, ctx));
  }

  // Sends only if that needs no waiting (room in the buffer; for capacity 0, a waiting receiver).
  bool TrySend(const T& value) const {
    T copy = value;
    return TrySend(std::move(copy));
  }
  bool TrySend(T&& value) const {
    std::lock_guard lock(s_->mu);
    State& s = *s_;
    if (s.closed) return false;
    bool room =
        s.capacity > 0 ? s.buf.size() < s.capacity : s.buf.empty() && s.waiting_receivers > 0;
    if (!room) return false;
    s.Push(std::move(value));
    return true;
  }

  // Blocks for the next value; empty once the channel is closed and drained.
  std::optional<T> Receive() const {
    Forever w;
    std::unique_lock lock(s_->mu);
    return ReceiveLocked(lock, w);
  }

  // The next value, or ctx's Err() when it is done first, or kChanClosed once closed and drained.
  [[nodiscard]] Result<T> Receive(const Context& ctx) const {
    WithContext w(ctx, s_.get());
    std::optional<T> v;
    bool drained = false;
    {
      std::unique_lock lock(s_->mu);
      v = ReceiveLocked(lock, w);
      drained = !v && s_->closed && s_->buf.empty();
    }
    if (v) return std::move(*v);
    return Fail(ErrorOf(drained ? kClosed : kStopped, ctx));
  }

  // The next value, or kDeadlineExceeded at `deadline`, or kChanClosed once closed and drained.
  [[nodiscard]] Result<T> ReceiveUntil(SteadyClock::time_point deadline) const {
    Until w{deadline};
    std::unique_lock lock(s_->mu);
    if (auto v = ReceiveLocked(lock, w)) return std::move(*v);
    return Fail(s_->closed && s_->buf.empty() ? kChanClosed : kDeadlineExceeded);
  }
  [[nodiscard]] Result<T> ReceiveFor(std::chrono::nanoseconds timeout) const {
    return ReceiveUntil(internal::TimeAfter(timeout));
  }

  // A value if one is ready now (for capacity 0: offered by a blocked sender).
  std::optional<T> TryReceive() const {
    Never w;
    std::unique_lock lock(s_->mu);
    return ReceiveLocked(lock, w);
  }

  // Closes the channel; true for the call that closed it.
  bool Close() const {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return false;
      s_->closed = true;
    }
    s_->can_send.notify_all();
    s_->can_receive.notify_all();
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  // Values buffered now (for capacity 0: at most one, offered by a blocked sender).
  std::size_t Len() const {
    std::lock_guard lock(s_->mu);
    return s_->buf.size();
  }
  std::size_t Cap() const { return s_->capacity; }

 private:
  enum Status { kOk, kClosed, kStopped };

  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}

    void Push(T&& v) {
      buf.push_back(std::move(v));
      ++pushed;
      can_receive.notify_one();
    }

    std::mutex mu;
    std::condition_variable can_send;     // room in the buffer; for capacity 0 also: value taken
    std::condition_variable can_receive;  // a value is buffered
    std::deque<T> buf;
    const std::size_t capacity;
    bool closed = false;
    std::size_t waiting_receivers = 0;
    std::uint64_t pushed = 0;  // values ever buffered (minus ones taken back)
    std::uint64_t taken = 0;   // values ever received
  };

  // How a blocking operation waits: Expired() says whether to give up now; Wait() sleeps.
  struct Forever {
    bool Expired() { return false; }
    void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) { cv.wait(lock); }
  };
  struct Never {
    bool Expired() { return true; }
    void Wait(std::condition_variable&, std::unique_lock<std::mutex>&) {}
  };
  struct Until {
    SteadyClock::time_point deadline;
    bool Expired() { return SteadyClock::now() >= deadline; }
    void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) {
      cv.wait_until(lock, deadline);
    }
  };
  // Registers its wake-up callback on the first wait only, with the channel unlocked (an already
  // done context runs the callback at once, and the callback takes the channel's mutex). Must
  // outlive the lock so the callback is stopped after the mutex is released.
  struct WithContext {
    WithContext(const Context& c, State* st) : ctx(c), s(st) {}
    bool Expired() { return ctx.Done(); }
    void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) {
      if (registered) {
        cv.wait(lock);
        return;
      }
      registered = true;
      lock.unlock();
      State* st = s;
      callback = AfterFunc(ctx, [st] {
        { std::lock_guard g(st->mu); }  // a waiter is either before its check or asleep
        st->can_send.notify_all();
        st->can_receive.notify_all();
      });
      lock.lock();  // the caller re-checks before waiting
    }
    const Context& ctx;
    State* s;
    bool registered = false;
    ContextCallback callback;
  };

  // Moves from `value` only on success.
  template <class W>
  Status SendLocked(std::unique_lock<std::mutex>& lock, T& value, W& w) const {
    State& s = *s_;
    const std::size_t limit = s.capacity > 0 ? s.capacity : 1;
    for (;;) {
      if (s.closed) return kClosed;
      if (s.buf.size() < limit) break;
      if (w.Expired()) return kStopped;
      w.Wait(s.can_send, lock);
    }
    s.Push(std::move(value));
    if (s.capacity > 0) return kOk;
    // Rendezvous: wait until a receiver takes the value, or take it back.
    const std::uint64_t mine = s.pushed - 1;
    for (;;) {
      if (s.taken > mine) return kOk;
      if (s.closed || w.Expired()) {
        // Ours is the only buffered value: capacity 0 buffers at most one.
        value = std::move(s.buf.front());
        s.buf.pop_front();
        --s.pushed;
        s.can_send.notify_all();
        return s.closed ? kClosed : kStopped;
      }
      w.Wait(s.can_send, lock);
    }
  }

  template <class W>
  std::optional<T> ReceiveLocked(std::unique_lock<std::mutex>& lock, W& w) const {
    State& s = *s_;
    while (s.buf.empty()) {
      if (s.closed || w.Expired()) return std::nullopt;
      ++s.waiting_receivers;
      w.Wait(s.can_receive, lock);
      --s.waiting_receivers;
    }
// g++ 12 reports the moved-from front element as possibly uninitialised when T is itself an
// optional (optimised builds only); the deque's front is always constructed here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    std::optional<T> v(std::move(s.buf.front()));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    s.buf.pop_front();
    ++s.taken;
    if (s.capacity == 0) {
      s.can_send.notify_all();  // both the sender waiting for pickup and those waiting for room
    } else {
      s.can_send.notify_one();
    }
    if (!s.buf.empty()) s.can_receive.notify_one();  // pass on a wake-up we may have absorbed
    return v;
  }

  static Error ErrorOf(Status st, const Context& ctx) {
    if (st == kClosed) return kChanClosed;
    return ctx.Err().value_or(kCanceled);
  }

  std::shared_ptr<State> s_;
};

}  // namespace zvk
