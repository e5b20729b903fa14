/*
 * Confines reads to one directory tree by resolving each requested name through its links and
 * comparing the real path with the root. Open, ReadDir and ReadFile all go through Checked, which
 * returns an open descriptor with the resolved path, and then work on that descriptor instead of
 * opening the name again. The root is resolved when the view is made, so the comparison is between
 * two resolved paths.
 */
#include "internal/directory_restricted_fs/directory_restricted_fs.h"

#include <fcntl.h>

#include "lib/base/gofmt.h"
#include "lib/slug/internal/escapingfs/escapingfs.h"

namespace zvk::directory_restricted_fs {
namespace {

class directoryRestrictedFS : public FS {
 public:
  explicit directoryRestrictedFS(std::string directory) : directory_(std::move(directory)) {}

  Result<std::unique_ptr<File>> Open(const std::string& name) override {
    auto fd = Checked(name);
    if (!fd) return Fail(fd.error());
    // release() hands the descriptor over to the returned File, which outlives this call; ReadDir
    // and ReadFile only lend theirs with get().
    return zvconfig::internal::FileFromFd(fd->first.release(), fd->second);
  }

  Result<std::vector<FileInfo>> ReadDir(const std::string& name) override {
    auto fd = Checked(name);
    if (!fd) return Fail(fd.error());
    return zvconfig::internal::ListDir(fd->first.get(), fd->second);
  }

  Result<std::string> ReadFile(const std::string& name) override {
    auto fd = Checked(name);
    if (!fd) return Fail(fd.error());
    return zvconfig::internal::ReadAll(fd->first.get(), fd->second);
  }

 private:
  // resolvePath and the open that follows it, bound together: the object is opened through the
  // descriptor that the resolution produced and checked.
  Result<std::pair<escapingfs::Fd, std::string>> Checked(const std::string& name) const {
    auto resolved = escapingfs::ResolveAll(name);
    if (!resolved) return Fail(resolved.error());
    const std::string& p = resolved->path;
    // The byte after the prefix must be a slash, or a sibling with a longer name would pass: with
    // the root /b/r, /b/r/x is inside, while /b/r2/x has '2' at that index. The size test comes
    // first to keep the index in range.
    const bool inside = p == directory_ || (p.size() > directory_.size() &&
                                            p.compare(0, directory_.size(), directory_) == 0 &&
                                            p[directory_.size()] == '/');
    if (!inside) {
      return Fail(fmt::format(
          "attempting to access a path (passed as {}) outside of the folder of the ingested repo, "
          "which is not allowed",
          Quote(name)));
    }
    auto fd = resolved->OpenForReading();
    if (!fd) return Fail(fd.error());
    return std::make_pair(std::move(*fd), p);
  }

  const std::string directory_;
};

}  // namespace

Result<std::unique_ptr<FS>> NewDirectoryRestrictedFS(const std::string& directory) {
  auto resolved = escapingfs::ResolveAll(directory);
  if (!resolved) return Fail(resolved.error());
  return std::unique_ptr<FS>(std::make_unique<directoryRestrictedFS>(resolved->path));
}

}  // namespace zvk::directory_restricted_fs
