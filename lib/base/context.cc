/*
 * Implements contexts as a chain of immutable nodes for value lookup, with cancellation kept in
 * separate shared CancelState objects. A new cancellable child gets its own state, which registers
 * a callback with the nearest state above it, while a value node reuses its parent's state. Cancel
 * records the error, wakes waiters and runs the callbacks one by one with the mutex released,
 * which is how the end of a context travels down the tree. Deadlines reach the same Cancel through
 * a timer. A context without a state can never end.
 */
#include "lib/base/context.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "lib/base/timer_service.h"

namespace zvk {
namespace internal {

// One registration, shared by the state's list and the handle that may remove it. It goes from
// linked to running (unlinked, runner set) to finished; the iterator is valid only while linked.
struct CallbackEntry {
  std::function<void()> fn;
  // The rest is guarded by the owning CancelState's mutex.
  std::list<std::shared_ptr<CallbackEntry>>::iterator it;
  bool linked = false;    // still in the state's list, not yet run
  bool finished = false;  // ran and returned
  std::thread::id runner;
};

// The cancellation state of one WithCancel/WithDeadline context. Holds its parent's state
// strongly and is held by the parent only through a registered callback with a weak pointer.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  CancelState(std::shared_ptr<CancelState> parent, std::optional<SteadyClock::time_point> deadline,
              bool own_deadline)
      : parent_(std::move(parent)), deadline_(deadline), own_deadline_(own_deadline) {}

  // Cancel moves parent_entry_ out, so a non-null one means this state never ended. There is no
  // need to wait for a callback running right now: its weak pointer has expired, so it does not
  // touch this object.
  ~CancelState() {
    // Nobody can reach this state any more; if it never ended, unlink it now.
    if (parent_entry_) parent_->Remove(parent_entry_, /*wait=*/false);
    CancelTimer(timer_);
  }

  // Registers with the parent and starts the deadline timer; called once after construction.
  void Start() {
    // This cannot happen in the constructor, because weak_from_this() is empty until a shared_ptr
    // owns the object.
    std::weak_ptr<CancelState> weak = weak_from_this();
    if (parent_) {
      auto entry = std::make_shared<CallbackEntry>();
      CancelState* parent = parent_.get();
      // The raw parent pointer is used only after weak.lock() succeeds, and the locked child holds
      // its parent strongly. Err() and Cause() take the parent's mutex, which works because Cancel
      // releases it before calling fn.
      entry->fn = [weak, parent] {
        if (auto self = weak.lock()) self->Cancel(*parent->Err(), *parent->Cause());
      };
      {
        std::lock_guard lock(mu_);
        // Stored before Add, since the parent may end right after it. Cancel must then find the
        // registration here and clear it.
        parent_entry_ = entry;
      }
      if (!parent_->Add(entry)) {
        Cancel(*parent_->Err(), *parent_->Cause());
        return;
      }
    }
    // An inherited deadline needs no timer here: the parent's end arrives through the callback.
    if (!own_deadline_) return;
    if (*deadline_ <= SteadyClock::now()) {
      Cancel(kDeadlineExceeded, kDeadlineExceeded);
      return;
    }
    TimerId id = ScheduleTimer(*deadline_, [weak] {
      if (auto self = weak.lock()) self->Cancel(kDeadlineExceeded, kDeadlineExceeded);
    });
    // The state may have ended since the timer was scheduled. Cancel has then already emptied
    // timer_ and would not see an id stored now, so the timer is cancelled directly instead.
    std::unique_lock lock(mu_);
    if (!Done()) {
      timer_ = id;
      return;
    }
    lock.unlock();
    CancelTimer(id);
  }

  // Takes no lock, so Chan can poll it while holding its own mutex.
  bool Done() const { return done_.load(std::memory_order_acquire); }

  std::optional<Error> Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  std::optional<Error> Cause() const {
    std::lock_guard lock(mu_);
    return cause_;
  }

  std::optional<SteadyClock::time_point> Deadline() const { return deadline_; }

  void Wait() const {
    std::unique_lock lock(mu_);
    // The predicate is needed because cv_ is also notified when a callback finishes. A waiter can
    // return while callbacks are still running, as Cancel releases the mutex for each of them.
    cv_.wait(lock, [this] { return Done(); });
  }

  bool WaitUntil(SteadyClock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return Done(); });
  }

  // Ends the context and runs its callbacks (children first registered, first cancelled); false
  // when it had already ended.
  bool Cancel(const Error& err, const Error& cause) {
    std::unique_lock lock(mu_);
    // Checked under the mutex, so of several racing calls the first sets the error and the rest
    // change nothing.
    if (Done()) return false;
    err_ = err;
    cause_ = cause;
    done_.store(true, std::memory_order_release);
    // Both registrations are taken out under the lock but released after it is dropped, since
    // Remove takes the parent's mutex and two context mutexes must not be held together.
    TimerId timer = std::exchange(timer_, 0);
    std::shared_ptr<CallbackEntry> parent_entry = std::move(parent_entry_);
    cv_.notify_all();
    // The list is read afresh each round because Remove may unlink entries while the mutex is
    // free. Add refuses once done_ is set, so the list can only shrink.
    while (!callbacks_.empty()) {
      std::shared_ptr<CallbackEntry> entry = std::move(callbacks_.front());
      callbacks_.pop_front();
      entry->linked = false;
      entry->runner = std::this_thread::get_id();
      running_ = entry;
      std::function<void()> fn = std::move(entry->fn);
      lock.unlock();
      fn();
      // A captured object's destructor might take this mutex. Clearing before finished is set also
      // means that a waiting Remove returns after the captures are gone.
      fn = nullptr;  // release the captures outside the lock
      lock.lock();
      entry->finished = true;
      running_.reset();
      cv_.notify_all();
    }
    lock.unlock();
    CancelTimer(timer);
    // A child that ended on its own leaves the parent's list here. If the parent ended it, the
    // entry is already unlinked and Remove changes nothing.
    if (parent_entry) parent_->Remove(parent_entry, /*wait=*/false);
    return true;
  }

  // Adds a callback to run when done; false (and nothing added) when already done.
  bool Add(const std::shared_ptr<CallbackEntry>& entry) {
    std::lock_guard lock(mu_);
    if (Done()) return false;
    // Appending keeps registration order. List iterators survive changes to other entries, so
    // Remove can erase this one without a search.
    entry->it = callbacks_.insert(callbacks_.end(), entry);
    entry->linked = true;
    return true;
  }

  // Removes a callback; true when it had not run. With `wait`, a callback running on another
  // thread is waited for.
  bool Remove(const std::shared_ptr<CallbackEntry>& entry, bool wait) {
    std::unique_lock lock(mu_);
    if (entry->linked) {
      callbacks_.erase(entry->it);
      entry->linked = false;
      return true;
    }
    // A callback that stops itself would wait for its own return, so the runner's thread is let
    // through.
    if (wait && running_ == entry && entry->runner != std::this_thread::get_id()) {
      // Tests the entry's own flag, because running_ may already name the next callback when this
      // thread wakes.
      cv_.wait(lock, [&] { return entry->finished; });
    }
    return false;
  }

  std::size_t CallbackCount() const {
    std::lock_guard lock(mu_);
    return callbacks_.size();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // done, and a running callback finished
  std::atomic<bool> done_{false};
  std::optional<Error> err_;
  std::optional<Error> cause_;
  std::list<std::shared_ptr<CallbackEntry>> callbacks_;
  // Set while an entry's function runs with the mutex released, and null otherwise.
  std::shared_ptr<CallbackEntry> running_;
  std::shared_ptr<CallbackEntry> parent_entry_;  // our registration with the parent
  TimerId timer_ = 0;
  const std::shared_ptr<CancelState> parent_;
  // May be inherited from the parent just to be reported; own_deadline_ decides whether a timer is
  // started.
  const std::optional<SteadyClock::time_point> deadline_;
  const bool own_deadline_;
};

// Links point upwards only, so a node keeps its ancestors alive without forming a cycle. Contexts
// hold nodes as const, which lets copies share them without a lock.
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  const void* key = nullptr;  // set on WithValue nodes
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelState> cancel;  // the nearest cancellation state; null for Background
};

struct ContextAccess {
  static const std::shared_ptr<CancelState>& State(const Context& ctx) {
    // Gives contexts without a node a null pointer to refer to, since State returns a reference
    // that must outlive the call.
    static const std::shared_ptr<CancelState> kNone;
    return ctx.node_ ? ctx.node_->cancel : kNone;
  }
  static const std::shared_ptr<const ContextNode>& Node(const Context& ctx) { return ctx.node_; }
  static Context Make(std::shared_ptr<const ContextNode> node) { return Context(std::move(node)); }
};

namespace {

std::shared_ptr<CancelState> NewChild(const Context& parent,
                                      std::optional<SteadyClock::time_point> own_deadline,
                                      Context* out) {
  const auto& parent_state = ContextAccess::State(parent);
  // An own deadline is taken as it is; the callers drop one that is not earlier than the parent's
  // before they get here.
  std::optional<SteadyClock::time_point> deadline =
      own_deadline ? own_deadline : (parent_state ? parent_state->Deadline() : std::nullopt);
  auto state = std::make_shared<CancelState>(parent_state, deadline, own_deadline.has_value());
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  node->cancel = state;
  *out = ContextAccess::Make(std::move(node));
  // Runs last and may end the state at once, so the caller can receive a context that is already
  // done.
  state->Start();
  return state;
}

}  // namespace

Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  node->key = key;
  node->value = std::move(value);
  node->cancel = ContextAccess::State(parent);
  return ContextAccess::Make(std::move(node));
}

std::size_t RegisteredCallbacksForTest(const Context& ctx) {
  const auto& state = ContextAccess::State(ctx);
  return state ? state->CallbackCount() : 0;
}

}  // namespace internal

using internal::ContextAccess;

Context::Context() = default;

std::optional<Error> Context::Err() const {
  const auto& s = ContextAccess::State(*this);
  return s ? s->Err() : std::nullopt;
}

std::optional<Error> Context::Cause() const {
  const auto& s = ContextAccess::State(*this);
  return s ? s->Cause() : std::nullopt;
}

bool Context::Done() const {
  const auto& s = ContextAccess::State(*this);
  return s && s->Done();
}

void Context::Wait() const {
  if (const auto& s = ContextAccess::State(*this)) return s->Wait();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  return WaitUntil(internal::TimeAfter(timeout));
}

bool Context::WaitUntil(SteadyClock::time_point deadline) const {
  if (const auto& s = ContextAccess::State(*this)) return s->WaitUntil(deadline);
  // Without a state nothing can end the wait early, so the full time passes and the answer is
  // false.
  std::this_thread::sleep_until(deadline);
  return false;
}

std::optional<SteadyClock::time_point> Context::Deadline() const {
  const auto& s = ContextAccess::State(*this);
  return s ? s->Deadline() : std::nullopt;
}

std::shared_ptr<const void> Context::FindValue(const void* key) const {
  for (const internal::ContextNode* n = node_.get(); n; n = n->parent.get()) {
    // The nearest node wins, so a child's value hides an ancestor's under the same key.
    // Cancellation nodes have a null key, which no key object's address equals.
    if (n->key == key) return n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context ctx;
  auto state = internal::NewChild(parent, std::nullopt, &ctx);
  // The function holds the state strongly, so it still works after the last Context copy is gone.
  return {std::move(ctx), [state] { state->Cancel(kCanceled, kCanceled); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  Context ctx;
  auto state = internal::NewChild(parent, std::nullopt, &ctx);
  return {std::move(ctx), [state](const Error& cause) { state->Cancel(kCanceled, cause); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            SteadyClock::time_point deadline) {
  // A parent that ends in 5 s makes a 30 s request pointless: the child becomes a plain
  // cancellable one that still reports the 5 s deadline and starts no timer.
  if (auto current = parent.Deadline(); current && *current <= deadline) return WithCancel(parent);
  Context ctx;
  auto state = internal::NewChild(parent, deadline, &ctx);
  return {std::move(ctx), [state] { state->Cancel(kCanceled, kCanceled); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, internal::TimeAfter(timeout));
}

ExpirableContext WithExpirableDeadline(const Context& parent, SteadyClock::time_point deadline) {
  std::optional<SteadyClock::time_point> own = deadline;
  // Same rule as WithDeadline, but the state is kept at hand because expire needs it too.
  // Whichever of cancel, expire and the deadline comes first decides the error.
  if (auto current = parent.Deadline(); current && *current <= deadline) own.reset();
  Context ctx;
  auto state = internal::NewChild(parent, own, &ctx);
  return {std::move(ctx), [state] { state->Cancel(kCanceled, kCanceled); },
          [state] { state->Cancel(kDeadlineExceeded, kDeadlineExceeded); }};
}

ContextCallback::ContextCallback(ContextCallback&& other) noexcept
    : state_(std::move(other.state_)),
      entry_(std::move(other.entry_)),
      armed_(std::exchange(other.armed_, false)) {}

ContextCallback& ContextCallback::operator=(ContextCallback&& other) noexcept {
  if (this != &other) {
    // The old registration must be stopped, and a running callback waited for, before its handle
    // is overwritten; otherwise it would stay registered with nothing left to stop it.
    Stop();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

ContextCallback::~ContextCallback() { Stop(); }

bool ContextCallback::Stop() {
  if (entry_) {
    bool stopped = state_->Remove(entry_, /*wait=*/true);
    entry_.reset();
    state_.reset();
    return stopped;
  }
  // Reached with no entry: true once for a context that can never end, then false, as for an empty
  // or already stopped handle.
  return std::exchange(armed_, false);
}

void ContextCallback::Detach() {
  // Drops only this handle's references; the state's list keeps the entry until it runs.
  entry_.reset();
  state_.reset();
  armed_ = false;
}

ContextCallback AfterFunc(const Context& ctx, std::function<void()> fn) {
  ContextCallback cb;
  const auto& state = ContextAccess::State(ctx);
  if (!state) {
    cb.armed_ = true;  // can never run
    return cb;
  }
  auto entry = std::make_shared<internal::CallbackEntry>();
  entry->fn = std::move(fn);
  // Add checks for done and inserts under one lock, so fn is either queued for Cancel or refused
  // and run below, never both or neither.
  if (state->Add(entry)) {
    cb.state_ = state;
    cb.entry_ = std::move(entry);
    return cb;
  }
  // The returned handle is empty, so its Stop() reports false, as for a callback that has run.
  entry->fn();  // already done
  return cb;
}

}  // namespace zvk
