#include "core/components/stacks/zvcorerpc/panics.h"

#include <map>
#include <memory>
#include <mutex>

#include "core/components/stacks/zvcorerpc/panic_logger.h"

namespace zvk::zvcorerpc {
namespace {

// What one registration keeps at most: the count is compared before it grows, so 101 lines.
constexpr int kMaxLines = 100;

struct PanicRecorder {
  std::mutex mu;  // guards panics and the counters of every registration
  std::map<std::string, std::vector<std::string>> panics;
};

PanicRecorder& Recorder() {
  static PanicRecorder* r = new PanicRecorder;  // lives as long as the process
  return *r;
}

}  // namespace

PanicRecorderFunc registerPlugin(const std::string& name) {
  PanicRecorder& r = Recorder();
  {
    std::lock_guard lock(r.mu);
    r.panics.erase(name);
  }
  auto count = std::make_shared<int>(0);  // guarded by r.mu
  return [&r, name, count](const std::string& line) {
    std::lock_guard lock(r.mu);
    if (*count > kMaxLines) return;
    ++*count;
    r.panics[name].push_back(line);
  };
}

std::vector<Panic> Panics() {
  PanicRecorder& r = Recorder();
  std::lock_guard lock(r.mu);
  std::vector<Panic> out;
  for (const auto& [name, lines] : r.panics) {
    if (lines.empty()) continue;
    Panic p{.Name = name, .StackTrace = {}};
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) p.StackTrace += '\n';
      p.StackTrace += lines[i];
    }
    out.push_back(std::move(p));
  }
  return out;
}

void logPanicWrapper::Debug(mvlog::Message msg, mvlog::Args pairs) {
  if (msg.text.starts_with("panic: ") || msg.text.starts_with("fatal error: ")) inPanic_ = true;
  if (inPanic_ && panicRecorder_) panicRecorder_(std::string(msg.text));
  wrapped_->Debug(msg, pairs);
}

mvlog::LoggerPtr logPanicWrapper::Named(std::string_view name) {
  mvlog::LoggerPtr sub = wrapped_->Named(name);
  return std::make_shared<logPanicWrapper>(std::move(sub), registerPlugin(std::string(name)));
}

}  // namespace zvk::zvcorerpc
