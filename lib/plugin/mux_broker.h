// Numbered sub-streams of one multiplexed session: one side dials an identifier, the other
// accepts it; each side hands out its own identifiers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "lib/base/error.h"
#include "lib/braidline/session.h"
#include "lib/plugin/tasks.h"

namespace zvk::plugin {

class MuxBroker {
 public:
  explicit MuxBroker(std::shared_ptr<braidline::Session> session);
  // Joins the broker's tasks; the session must be closed first (or Run never started).
  ~MuxBroker();
  MuxBroker(const MuxBroker&) = delete;
  MuxBroker& operator=(const MuxBroker&) = delete;

  // The next identifier of this side: 1, 2, ...
  uint32_t NextId();
  // Opens a stream for `id` and waits for the peer's acknowledgement.
  Result<std::shared_ptr<braidline::Stream>> Dial(uint32_t id);
  // Waits up to 5 s for the peer's stream of `id` and acknowledges it.
  Result<std::shared_ptr<braidline::Stream>> Accept(uint32_t id);
  // Accepts incoming streams until the session ends; run in a task of its own.
  void Run();
  Result<void> Close();

  // How long a stream and an Accept wait for each other.
  static constexpr std::chrono::seconds kTimeout{5};

 private:
  struct Pending {
    std::shared_ptr<braidline::Stream> stream;  // the one-place queue
    bool done = false;                          // accepted
    std::condition_variable cv;
  };
  std::shared_ptr<Pending> getStream(uint32_t id);  // under mu_
  void timeoutWait(uint32_t id, std::shared_ptr<Pending> p);

  std::shared_ptr<braidline::Session> session_;
  std::atomic<uint32_t> nextId_{0};
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Pending>> streams_;
  TaskGroup waits_;
};

}  // namespace zvk::plugin
