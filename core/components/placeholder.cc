/*
 * Directory helpers that turn system errors into texts of the form "operation path: reason", and a
 * component that starts no work. A job given to that component is answered with one "errored"
 * status on the channel while the call itself succeeds, so the channel and not the return value
 * carries the job's outcome.
 */
#include "core/components/placeholder.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "lib/base/gofmt.h"

namespace zvk::components {
namespace fs = std::filesystem;

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // The cast keeps tolower defined for bytes above 127, and the empty check guards s[0].
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<void> MkdirAll(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", dir.string(), ErrnoText(ec.value())));
  // create_directories uses the default mode narrowed by the umask, so the mode is set afterwards;
  // parents created on the way keep that default.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Fail(fmt::format("chmod {}: {}", dir.string(), ErrnoText(errno)));
  }
  return {};
}

Result<void> RemoveAll(const fs::path& dir) {
  std::error_code ec;
  // A missing directory yields a count of zero and no error; symbolic links are removed, not
  // followed.
  fs::remove_all(dir, ec);
  if (ec) return Fail(fmt::format("unlinkat {}: {}", dir.string(), ErrnoText(ec.value())));
  return {};
}

namespace {

class Placeholder final : public Component {
 public:
  Placeholder(std::string name, std::optional<fs::path> temp_dir, std::string idle_error)
      : name_(std::move(name)),
        temp_dir_(std::move(temp_dir)),
        idle_error_(std::move(idle_error)) {}

  Result<void> Cleanup() override {
    if (!temp_dir_) return {};
    if (auto ok = RemoveAll(*temp_dir_); !ok) {
      return Fail(Errorf("failed removing temp dir: {}", ok.error()));
    }
    return {};
  }

  Result<void> Execute(const structs::Job& job, const JobStatusChan& statuses,
                       Telemetry telemetry) override {
    const std::string text =
        fmt::format("this build of the agent does not handle {} jobs", Quote(job.Type));
    telemetry.LogWarn("Job type not handled", "job_type", job.Type);
    statuses.Send(std::make_shared<structs::JobStatus>(
        structs::JobStatus{.Type = job.Type, .Status = "errored", .Error = text}));
    return {};
  }

  // Execute leaves nothing running, so there is nothing to stop.
  Result<void> ForceCancel() override { return {}; }

  std::string Name() const override { return name_; }

  // No job is ever running when a signal arrives.
  Result<void> Signal(const structs::JobSignal&) override { return Fail(idle_error_); }

 private:
  std::string name_;
  std::optional<fs::path> temp_dir_;
  std::string idle_error_;
};

}  // namespace

std::shared_ptr<Component> NewPlaceholder(std::string name, std::optional<fs::path> temp_dir,
                                          std::string idle_error) {
  return std::make_shared<Placeholder>(std::move(name), std::move(temp_dir),
                                       std::move(idle_error));
}

}  // namespace zvk::components
