#include "core/components/zorvane/zorvane.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/components/placeholder.h"
#include "lib/base/gofmt.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;

// SHA-256 over the relative names and contents of the regular files below `dir`, in name order;
// empty when the directory does not exist.
Result<std::string> ChecksumDir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return std::string();
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec)
    return Fail(fmt::format("walking {}: {}", dir.string(), components::ErrnoText(ec.value())));
  std::sort(files.begin(), files.end());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256 unavailable");
  }
  std::array<char, 32 * 1024> buf;
  for (const fs::path& f : files) {
    const std::string rel = fs::relative(f, dir).string();
    EVP_DigestUpdate(ctx.get(), rel.data(), rel.size() + 1);  // with its terminating NUL
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(fmt::format("open {}: {}", f.string(), components::ErrnoText(errno)));
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return Fail(fmt::format("read {}: {}", f.string(), components::ErrnoText(err)));
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md;
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

class Component final : public components::Component {
 public:
  Component(fs::path runs_dir, std::string hooks_checksum)
      : runs_dir_(std::move(runs_dir)), hooks_checksum_(std::move(hooks_checksum)) {}

  Result<void> Cleanup() override {
    if (auto ok = components::RemoveAll(runs_dir_); !ok) {
      return Fail(Errorf("failed removing temp dir: {}", ok.error()));
    }
    return {};
  }

  Result<void> Execute(const structs::Job& job, const components::JobStatusChan& statuses,
                       components::Telemetry telemetry) override {
    const std::string text =
        fmt::format("this build of the agent does not handle {} jobs", Quote(job.Type));
    telemetry.LogWarn("Job type not handled", "job_type", job.Type);
    statuses.Send(std::make_shared<structs::JobStatus>(
        structs::JobStatus{.Type = job.Type, .Status = "errored", .Error = text}));
    return {};
  }

  Result<void> ForceCancel() override { return {}; }

  std::string Name() const override { return "zorvane"; }

  Result<void> Signal(const structs::JobSignal&) override {
    return Fail("component is currently idle");
  }

 private:
  fs::path runs_dir_;
  std::string hooks_checksum_;
};

}  // namespace

Result<std::shared_ptr<components::Component>> New(const config::Config& config,
                                                   components::Telemetry) {
  const fs::path data_dir = fs::path(config.DataDir) / "component" / "zorvane";
  if (auto ok = components::MkdirAll(data_dir); !ok) {
    return Fail(Errorf("failed creating component data dir: {}", ok.error()));
  }
  if (auto ok = components::MkdirAll(fs::path(config.CacheDir) / "zorvane"); !ok) {
    return Fail(Errorf("failed creating Zorvane cache dir: {}", ok.error()));
  }
  const fs::path runs = data_dir / "runs";
  if (auto ok = components::RemoveAll(runs); !ok) {
    return Fail(Errorf("failed removing stale temp dir: {}", ok.error()));
  }
  if (auto ok = components::MkdirAll(runs); !ok)
    return Fail(Errorf("failed creating temp dir: {}", ok.error()));
  auto sum = ChecksumDir(fs::path(config.DataDir) / "hooks");
  if (!sum) return Fail(Errorf("failed to checksum hooks dir: {}", sum.error()));
  return std::make_shared<Component>(runs, std::move(*sum));
}

}  // namespace zvk::zorvane
