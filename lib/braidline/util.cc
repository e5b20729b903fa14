/*
 * Runs callbacks at their deadlines on one thread, puts threads to sleep on futex words and wakes
 * them, and buffers received bytes. Pending callbacks sit in a map ordered by deadline, with an
 * index by id for cancelling; both change together under one mutex, which is released while a
 * callback runs. The reader hands out buffered bytes before it reads the connection again, and on
 * a socket reports kErrWouldBlock instead of waiting.
 */
#include "lib/braidline/util.h"

#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zvk::braidline::internal {

// thread_ is the last member declared, so the mutex, queue and index exist before Run uses them.
TimerQueue::TimerQueue() : thread_([this](std::stop_token st) { Run(st); }) {}

TimerQueue::~TimerQueue() { Stop(); }

TimerQueue::Id TimerQueue::Schedule(Clock::time_point when, std::function<void()> fn) {
  Id id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    // Inserting or erasing other entries leaves multimap iterators valid, so the index can keep
    // them.
    index_[id] = queue_.emplace(when, std::make_pair(id, std::move(fn)));
  }
  cv_.notify_all();
  return id;
}

bool TimerQueue::Cancel(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  dropped = std::move(it->second->second.second);
  queue_.erase(it->second);
  index_.erase(it);
  return true;
}

void TimerQueue::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
  decltype(queue_) dropped;
  std::lock_guard lock(mu_);
  dropped.swap(queue_);
  index_.clear();
}

void TimerQueue::Run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, st, [&] { return !queue_.empty(); });
      continue;
    }
    auto when = queue_.begin()->first;
    if (Clock::now() < when) {
      // A sooner callback ends the sleep early: while waiting for second 10, one scheduled for
      // second 3 becomes the front. If the front was cancelled, the loop just looks again.
      cv_.wait_until(lock, st, when,
                     [&] { return queue_.empty() || queue_.begin()->first < when; });
      continue;
    }
    // The entry leaves both containers before the lock is released, so Cancel returns false once a
    // callback is about to run.
    auto fn = std::move(queue_.begin()->second.second);
    index_.erase(queue_.begin()->second.first);
    queue_.erase(queue_.begin());
    lock.unlock();
    fn();
    // Destroys what the callback captured while the lock is still released.
    fn = nullptr;
    lock.lock();
  }
}

void Signal::Kick(int fd) {
  uint64_t one = 1;
  // A full counter already wakes the poll.
  (void)!::write(fd, &one, sizeof(one));
}

bool FutexSleep(std::atomic<uint32_t>& word, uint32_t value,
                std::optional<Clock::time_point> deadline) {
  timespec ts{};
  if (deadline) {
    // An absolute time on the monotonic clock, which steady_clock reads.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch());
    // The kernel rejects a negative time with an error other than ETIMEDOUT, which would read as
    // an early wake-up below.
    if (ns.count() <= 0) return false;
    ts = {static_cast<time_t>(ns.count() / 1000000000), static_cast<long>(ns.count() % 1000000000)};
  }
  // This futex operation takes an absolute deadline, so sleeping again after an early wake-up does
  // not extend the wait.
  long r = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word),
                     FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, value, deadline ? &ts : nullptr,
                     nullptr, FUTEX_BITSET_MATCH_ANY);
  // Woken, interrupted, or the word no longer held the value: the caller looks again.
  return r == 0 || errno != ETIMEDOUT;
}

void FutexWake(std::atomic<uint32_t>& word, int count) {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG,
                  count, nullptr, nullptr, 0);
}

IOResult BufReader::read(std::span<char> dst) {
  if (fd_ < 0) return conn_->Read(dst);
  iovec iov{dst.data(), dst.size()};
  return readv(&iov, 1);
}

IOResult BufReader::readv(iovec* iov, size_t n_iov) {
  size_t want = 0;
  for (size_t i = 0; i < n_iov; ++i) want += iov[i].iov_len;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n_iov;
  for (;;) {
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n > 0) {
      short_ = static_cast<size_t>(n) < want;
      return {static_cast<size_t>(n), std::nullopt};
    }
    if (n == 0) return {0, kErrEOF};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, kErrWouldBlock};
    return {0, zvk::Error(fmt::format("read: {}", std::strerror(errno)))};
  }
}

IOResult BufReader::ReadSome(std::span<char> dst, size_t ahead) {
  if (dst.empty()) return {};
  if (r_ == w_ && fd_ >= 0) {
    // One read fills dst and then the buffer: what follows the bytes asked for (the next frames'
    // headers, small frames) comes with the same system call.
    r_ = w_ = 0;
    // With 100 bytes in dst and 50 ahead, a read of 130 fills dst and leaves 30 in the buffer: w_
    // becomes 30 and 100 is returned.
    iovec iov[2] = {{dst.data(), dst.size()}, {buf_.data(), std::min(ahead, buf_.size())}};
    IOResult res = readv(iov, 2);
    if (res.n <= dst.size()) return res;
    w_ = res.n - dst.size();
    return {dst.size(), std::nullopt};
  }
  if (r_ == w_) {
    r_ = w_ = 0;
    // From half the buffer's size up, reading straight into dst saves a copy.
    if (dst.size() >= buf_.size() / 2) return read(dst);
    IOResult res = read(buf_);
    w_ = res.n;
    if (res.n == 0) return res;
  }
  size_t n = std::min(w_ - r_, dst.size());
  std::memcpy(dst.data(), buf_.data() + r_, n);
  r_ += n;
  return {n, std::nullopt};
}

IOResult BufReader::DiscardSome(size_t n) {
  if (n == 0) return {};
  if (r_ == w_) {
    r_ = w_ = 0;
    IOResult res = read(buf_);
    w_ = res.n;
    if (res.n == 0) return res;
  }
  // May drop fewer than n bytes, so the caller repeats; bytes beyond n stay buffered.
  size_t k = std::min(w_ - r_, n);
  r_ += k;
  return {k, std::nullopt};
}

void ByteBuf::Reserve(size_t n) {
  if (r == w) r = w = 0;
  if (cap - w >= n) return;
  size_t len = Len();
  // Moves the unread bytes only when they fill at most half the buffer, so large rests are not
  // shifted again and again. With cap 100 and n 20, [60, 90) moves to the front, while [30, 90)
  // goes to a new buffer of 200. Either way, earlier pointers into the bytes no longer hold.
  if (cap - len >= n && len <= cap / 2) {
    std::memmove(data.get(), data.get() + r, len);
  } else {
    size_t ncap = std::max(len + n, cap * 2);
    auto nd = std::make_unique_for_overwrite<char[]>(ncap);
    if (len > 0) std::memcpy(nd.get(), data.get() + r, len);
    data = std::move(nd);
    cap = ncap;
  }
  r = 0;
  w = len;
}

}  // namespace zvk::braidline::internal
