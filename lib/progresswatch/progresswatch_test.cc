/*
 * Checks the stall rule at three levels. The Tracker tests feed invented times counted from a zero
 * time point, so minutes pass without sleeping and results are exact. The Watch tests run the real
 * sampling thread with deadlines of milliseconds and assert no upper time limit, so a slow machine
 * does not fail them. The GroupReceipts test forks two children into one process group and
 * compares their kernel read counters with the bytes sent.
 */
#include "lib/progresswatch/progresswatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <string>

namespace zvk::progresswatch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Readings of a counter at given times: what counts as progress, and when the rule is broken.
TEST(Tracker, GrowthAboveTheFloorIsProgressAndSilenceStallsAtTheDeadline) {
  // After the first window, growth must reach 64 * 30 = 1920 bytes over the window to count.
  const Rule rule{.Deadline = 90s, .Window = 30s, .FloorBytesPerSecond = 64};
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    uint64_t bytes_per_tick;  // added every `tick`
    Clock::duration tick;
    bool stalls;  // within 10 minutes
    Clock::duration stalled_at;
  };
  // In the second case the byte at 20 s falls in the first window and counts; the one at 40 s is
  // far below 1920, so the stall comes at 20 + 90 = 110 s. Exactly 64 bytes a second gives 1920
  // per window, which passes because the comparison is inclusive. The 4096-byte bursts leave gaps
  // of 60 s, under the deadline.
  for (const Case& c : std::initializer_list<Case>{
           {"silent from the start", 0, 1s, true, 90s},
           {"a byte every 20 s after a first window of growth", 1, 20s, true, 110s},
           {"1 KB/s", 1024, 1s, false, {}},
           {"just the floor", 64, 1s, false, {}},
           {"a 4 KB burst every 60 s", 4096, 60s, false, {}},
       }) {
    SCOPED_TRACE(c.name);
    Tracker t(rule, t0);
    uint64_t bytes = 0;
    std::optional<Clock::duration> stalled;
    // Stops at the first stall, so stalled holds the earliest second at which the rule broke.
    for (Clock::duration at = 1s; at <= 600s && !stalled; at += 1s) {
      if (c.bytes_per_tick > 0 && (at % c.tick) == Clock::duration::zero()) {
        bytes += c.bytes_per_tick;
      }
      (void)t.Observe(bytes, t0 + at);
      if (t.Stalled(t0 + at)) stalled = at;
    }
    EXPECT_EQ(stalled.has_value(), c.stalls);
    if (c.stalls && stalled) {
      EXPECT_EQ(*stalled, c.stalled_at);
    }
  }
}

// Time without progress before the child started counts until its first progress.
TEST(Tracker, SpentTimeCountsUntilTheFirstProgress) {
  const Clock::time_point t0{};
  Tracker t({.Deadline = 10s, .Window = 5s, .FloorBytesPerSecond = 1, .Spent = 8s}, t0);
  // Idle is 1 + 8 = 9 s here and 2 + 8 = 10 s on the next line, where reaching the deadline is
  // enough.
  EXPECT_FALSE(t.Stalled(t0 + 1s));
  EXPECT_TRUE(t.Stalled(t0 + 2s));
  Tracker u({.Deadline = 10s, .Window = 5s, .FloorBytesPerSecond = 1, .Spent = 8s}, t0);
  // Growth in the first window clears the 8 s, so idle runs from 1 s alone: 9 s at 10 s, and 10 s
  // at 11 s.
  EXPECT_TRUE(u.Observe(10, t0 + 1s));
  EXPECT_FALSE(u.Stalled(t0 + 10s));
  EXPECT_TRUE(u.Stalled(t0 + 11s));
  EXPECT_EQ(u.Idle(t0 + 11s), 10s);
}

TEST(Watch, SilentChildStallsOnceWithItsPhase) {
  std::promise<Stall> seen;
  std::atomic<int> calls{0};
  const auto start = Clock::now();
  // The callback uses seen and calls from the watcher's thread, so they are declared before w: w
  // is destroyed first, and that joins the thread.
  Watch w(
      {.Deadline = 200ms, .Window = 100ms, .FloorBytesPerSecond = 64},
      [] { return Sample{.Bytes = 7, .Phase = "during the TLS handshake"}; }, nullptr,
      [&](const Stall& s) {
        // A second set_value on the promise would throw, so only the first call sets it.
        if (calls++ == 0) seen.set_value(s);
      });
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  const Stall s = f.get();
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(s.Phase, "during the TLS handshake");
  EXPECT_EQ(s.Bytes, 7u);
  EXPECT_GE(s.Idle, 200ms);
  // Already set at this point, because run stores the stall before it calls the callback.
  ASSERT_TRUE(w.Stalled());
  EXPECT_EQ(w.Stalled()->Phase, "during the TLS handshake");
}

// Bytes that grow with the clock at 100 KB/s never stall, however late each sample is taken.
TEST(Watch, SteadyTransferNeverStalls) {
  const auto start = Clock::now();
  std::atomic<int> progressed{0};
  std::atomic<bool> stalled{false};
  {
    // A twentieth of the window is 1 ms, raised to the 5 ms minimum, so 40 progress calls take at
    // least 200 ms, four deadlines.
    Watch w(
        {.Deadline = 50ms, .Window = 20ms, .FloorBytesPerSecond = 64},
        [start] {
          const auto ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
          // The extra 1 makes even a sample at 0 ms show growth.
          return Sample{.Bytes = static_cast<uint64_t>(ms) * 100 + 1, .Phase = "x"};
        },
        [&] { ++progressed; }, [&](const Stall&) { stalled = true; });
    // Several deadlines' worth of samples.
    while (progressed.load() < 40 && !stalled.load()) std::this_thread::sleep_for(5ms);
  }
  // Leaving the block joined the watcher's thread, so no late callback can still change the flag.
  EXPECT_FALSE(stalled.load());
}

// Reads `fd` until `ack_at` bytes came (or its end), writes one byte to `ack`, reads on until
// the end and exits: a member of the test's group.
[[noreturn]] void readAndAck(int fd, int ack, size_t ack_at) {
  char buf[4096];
  size_t got = 0;
  bool acked = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) got += static_cast<size_t>(n);
    // Also acknowledges at the end of input, so the parent is not left waiting if fewer bytes
    // came.
    if (!acked && (n <= 0 || got >= ack_at)) {
      (void)!::write(ack, "x", 1);
      acked = true;
    }
    if (n <= 0) break;
  }
  ::_exit(0);
}

TEST(GroupReceipts, CountsWhatMembersWithASocketRead) {
  int sock[2], pipe_fds[2], ack[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock), 0);
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ack, O_CLOEXEC), 0);
  const pid_t receiver = ::fork();
  ASSERT_GE(receiver, 0);
  // The child drops its copies of the writing ends; one left open here would keep the readers from
  // ever seeing the end of their input.
  if (receiver == 0) {
    ::setpgid(0, 0);
    ::close(sock[0]);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    readAndAck(sock[1], ack[1], 100000);
  }
  // Parent and child both set the group, so it exists before the reader joins it, whichever runs
  // first.
  ASSERT_EQ(::setpgid(receiver, receiver), 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::setpgid(0, receiver);
    ::close(sock[0]);
    ::close(sock[1]);
    ::close(pipe_fds[1]);
    readAndAck(pipe_fds[0], ack[1], 1 << 20);
  }
  ASSERT_EQ(::setpgid(reader, receiver), 0);
  ::close(sock[1]);
  ::close(pipe_fds[0]);
  ::close(ack[1]);

  GroupReceipts receipts;
  EXPECT_EQ(receipts.Sample(), 0u);  // no group yet
  receipts.SetGroup(receiver);
  // The children were forked without exec, so their counters start at zero and no program loading
  // adds to them.
  EXPECT_EQ(receipts.Sample(), 0u);
  const std::string over_socket(100000, 's');
  const std::string over_pipe(1 << 20, 'p');
  auto send_all = [](int fd, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A failed ASSERT leaves only the lambda, which must therefore return void.
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  };
  send_all(sock[0], over_socket);
  send_all(pipe_fds[1], over_pipe);
  // Both have read everything; they stay until their input ends.
  char c;
  // One byte comes from each child, in either order, and only after it has read its full share.
  ASSERT_EQ(::read(ack[0], &c, 1), 1);
  ASSERT_EQ(::read(ack[0], &c, 1), 1);
  // 100000 + 1048576 = 1148576 bytes.
  EXPECT_EQ(receipts.Sample(), over_socket.size() + over_pipe.size());
  ::close(pipe_fds[1]);
  ::waitpid(reader, nullptr, 0);
  ::close(sock[0]);
  ::waitpid(receiver, nullptr, 0);
  // Both children are reaped, so Sample finds no members and moves their last readings into the
  // ended total, which must not shrink.
  EXPECT_EQ(receipts.Sample(), over_socket.size() + over_pipe.size());
  ::close(ack[0]);
}

TEST(Seconds, WholeSecondsAtLeastOne) {
  EXPECT_EQ(Seconds(90s), "90s");
  // Rounds down, so 2.5 s gives 2; the 10 ms below would give 0 and is raised to 1.
  EXPECT_EQ(Seconds(2500ms), "2s");
  EXPECT_EQ(Seconds(10ms), "1s");
}

}  // namespace
}  // namespace zvk::progresswatch
