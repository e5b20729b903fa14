#include "test/core/time_limit_file.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "core/components/stacks/stacks.h"

namespace zvk::coretest {
namespace {

// How often the watcher looks for the file.
constexpr auto kTimeLimitFilePoll = std::chrono::milliseconds(10);

// One limited context and the task that ends it once the file appears. The task ends with the
// context; destroying the limit cancels the context first, then joins the task.
class fileEndedLimit {
 public:
  fileEndedLimit(const Context& job_ctx, std::chrono::nanoseconds limit, std::string file) {
    ExpirableContext c = WithExpirableDeadline(job_ctx, internal::TimeAfter(limit));
    ctx_ = c.ctx;
    cancel_ = c.cancel;
    watcher_ = std::jthread([ctx = c.ctx, expire = c.expire, file = std::move(file)] {
      while (!ctx.WaitFor(kTimeLimitFilePoll)) {
        if (::unlink(file.c_str()) == 0) {
          expire();
          return;
        }
      }
    });
  }
  ~fileEndedLimit() { cancel_(); }
  fileEndedLimit(const fileEndedLimit&) = delete;
  fileEndedLimit& operator=(const fileEndedLimit&) = delete;

  const Context& ctx() const { return ctx_; }
  void Cancel() const { cancel_(); }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::jthread watcher_;
};

}  // namespace

stacks::jobTimeLimit TimeLimitEndedByFile(std::string file) {
  return [file = std::move(file)](const Context& job_ctx, std::chrono::nanoseconds limit) {
    auto l = std::make_shared<fileEndedLimit>(job_ctx, limit, file);
    return std::pair<Context, CancelFunc>(l->ctx(), [l] { l->Cancel(); });
  };
}

std::vector<core::ComponentSpec> ComponentsWithTimeLimitFile(std::vector<core::ComponentSpec> specs,
                                                             const std::string& file) {
  if (specs.empty()) specs = core::DefaultComponents();
  for (auto& [name, make] : stacks::ComponentsWithTimeLimit(TimeLimitEndedByFile(file))) {
    for (core::ComponentSpec& s : specs) {
      if (s.Name == name) s.New = make;
    }
  }
  return specs;
}

}  // namespace zvk::coretest
