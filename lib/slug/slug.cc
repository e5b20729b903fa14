/*
 * Builds packers, decides which symbolic links are acceptable, marks errors by kind and moves
 * bytes through descriptors or memory. NewPacker runs the options over a default Packer, while the
 * free Unpack uses a default one directly. A link refused by validSymlink gets its mark from
 * MakeIllegalSlugError, and IsPermanent later looks for that mark and its two siblings. The
 * descriptor adapters close nothing, and StringReader holds only a view, so the caller keeps both
 * alive.
 */
#include "lib/slug/slug.h"

#include <unistd.h>

#include <cerrno>

#include "lib/base/gofmt.h"
#include "lib/slug/internal/escapingfs/escapingfs.h"

namespace zvk::slug {

Error MakeIllegalSlugError(Error cause) {
  std::string msg = fmt::format("illegal slug error: {}", cause.Message());
  return Error::Typed(IllegalSlugError{cause}, std::move(msg), {cause});
}

Error MakeCorruptSlugError(Error cause) {
  std::string msg = cause.Message();
  return Error::Typed(CorruptSlugError{cause}, std::move(msg), {cause});
}

Error MakeWriteError(Error cause) {
  std::string msg = cause.Message();
  return Error::Typed(WriteError{cause}, std::move(msg), {cause});
}

// An error without one of the three marks counts as worth another try, so a new permanent kind
// must be added here.
bool IsPermanent(const Error& err) {
  return err.As<IllegalSlugError>() != nullptr || err.As<CorruptSlugError>() != nullptr ||
         err.As<WriteError>() != nullptr;
}

PackerOption DereferenceSymlinks() {
  return [](Packer& p) -> Result<void> {
    p.dereference_ = true;
    return {};
  };
}

Result<Packer> NewPacker(std::vector<PackerOption> options) {
  Packer p;
  for (auto& opt : options) {
    // The first failure ends construction and later options do not run.
    if (auto r = opt(p); !r) return Fail(Errorf("option failed: {}", r.error()));
  }
  return p;
}

// Works on absolute paths: with root /r, a link a/l holding ../b is /r/a/l, and its target is
// /r/b, which is inside.
Result<void> Packer::validSymlink(const std::string& root, const std::string& path,
                                  const std::string& target) const {
  auto abs_root = escapingfs::Abs(root);
  if (!abs_root) {
    return Fail(Errorf("failed making path {} absolute: {}", Quote(root), abs_root.error()));
  }
  const std::string abs_path = escapingfs::IsAbs(path) ? path : escapingfs::Join(*abs_root, path);
  // A relative target counts from the directory that holds the link, as the system resolves it.
  const std::string abs_target = escapingfs::IsAbs(target)
                                     ? escapingfs::Clean(target)
                                     : escapingfs::Join(escapingfs::Dir(abs_path), target);
  auto within = escapingfs::TargetWithinRoot(*abs_root, abs_target);
  if (!within) return Fail(within.error());
  if (*within) return {};
  for (const std::string& allowed : allowSymlinkTargets_) {
    // A relative allowed entry counts from the root, not from the working directory.
    std::string a = escapingfs::IsAbs(allowed) ? escapingfs::Clean(allowed)
                                               : escapingfs::Join(*abs_root, allowed);
    // An entry may name the target itself, such as a single file.
    if (a == abs_target) return {};
    auto ok = escapingfs::TargetWithinRoot(a, abs_target);
    if (!ok) return Fail(ok.error());
    if (*ok) return {};
  }
  return Fail(MakeIllegalSlugError(Error(
      fmt::format("invalid symlink ({} -> {}) has external target", Quote(path), Quote(target)))));
}

Result<void> Unpack(Reader& r, const std::string& dst) {
  Packer p;
  return p.Unpack(r, dst);
}

Result<void> FdWriter::Write(std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(escapingfs::MakePathError("write", fmt::format("fd {}", fd_), errno));
    }
    // A write may take only part of the data: if 4 of 10 bytes went out, the remaining 6 are tried
    // next.
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Returns what a single read delivers, which may be less than the buffer holds. Only an
// interrupted call is repeated.
Result<size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) {
      return Fail(escapingfs::MakePathError("read", fmt::format("fd {}", fd_), errno));
    }
  }
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size());
  std::copy_n(data_.data(), n, buf.data());
  // Consuming the view makes the end appear by itself: 10 bytes read through a 4-byte buffer give
  // 4, 4, 2 and then 0.
  data_.remove_prefix(n);
  return n;
}

}  // namespace zvk::slug
