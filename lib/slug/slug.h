// Slug archives: a directory tree as a tar stream inside a gzip stream. The Packer writes a tree
// as a slug and extracts a slug into a directory without ever writing outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace zvk::ignorefiles {
class Ruleset;
}

namespace zvk::slug {

// A byte sink that Pack writes to; the caller owns and closes what lies behind it.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void> Write(std::span<const char> data) = 0;
};

// A byte source that Unpack reads from; returns 0 at the end. Unpack reads it on a thread of its
// own, one call at a time, and never after Unpack has returned; an Unpack that fails early waits
// for a read in progress to return.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A Reader over any source with the same Read shape, such as an HTTP response body, so that the
// source is unpacked as it arrives. The source must outlive the reader.
template <class Source>
class ReaderOf final : public Reader {
 public:
  explicit ReaderOf(Source& source) : source_(source) {}
  Result<size_t> Read(std::span<char> buf) override { return source_.Read(buf); }

 private:
  Source& source_;
};

// Archive content that would be unsafe. Its text is "illegal slug error: <cause>"; the cause is
// the error's wrapped cause.
struct IllegalSlugError {
  Error Err;
};
Error MakeIllegalSlugError(Error cause);

// Archive data that no second reading of the same bytes can unpack: not a gzip stream, gzip data
// that fails to decompress or fails its check sums, bytes other than padding after the last gzip
// member, or a damaged tar stream inside intact gzip data. The text is the cause's own and the
// cause stays reachable. A failure to read the source, or a gzip stream that ends early, carries
// no such mark: fetched again, the same archive may unpack.
struct CorruptSlugError {
  Error Err;
};
Error MakeCorruptSlugError(Error cause);

// A destination that cannot take what the archive holds: the destination that cannot be opened,
// a directory, file or link that cannot be made, a write that fails (a full disk, a file too
// large, a read-only or failing filesystem) or metadata that cannot be applied. The text is the
// cause's own and the cause stays reachable.
struct WriteError {
  Error Err;
};
Error MakeWriteError(Error cause);

// Whether an Unpack failure comes back the same from another reading of the same archive into
// the same place: refused content (IllegalSlugError), a corrupt archive (CorruptSlugError) or a
// destination that cannot take it (WriteError). A failure to read the source, or a gzip stream
// that ends early, is not: the archive fetched again may unpack.
bool IsPermanent(const Error& err);

// The result of Pack.
struct Meta {
  // Every entry name written, in order (directories with a trailing "/").
  std::vector<std::string> Files;
  // The total number of content bytes of regular-file bodies.
  int64_t Size = 0;
};

class Packer;
using PackerOption = std::function<Result<void>(Packer&)>;

// Replaces symbolic links whose target lies outside the packed root by what they point to.
PackerOption DereferenceSymlinks();

class Packer {
 public:
  // Writes the tree under `src` as a slug to `w`.
  Result<Meta> Pack(const std::string& src, Writer& w) const;
  // Extracts a slug into the existing directory `dst`.
  Result<void> Unpack(Reader& r, const std::string& dst) const;

  // The symbolic-link rule shared by Pack and Unpack: whether a link at `path` holding `target`
  // stays within `root` (or an allowed target directory). A "no" carries an IllegalSlugError.
  Result<void> validSymlink(const std::string& root, const std::string& path,
                            const std::string& target) const;

 private:
  friend Result<Packer> NewPacker(std::vector<PackerOption> options);
  friend PackerOption DereferenceSymlinks();
  friend struct PackerTestPeer;
  friend class PackWalk;

  bool dereference_ = false;
  bool applyZorvaneIgnore_ = false;
  std::vector<std::string> allowSymlinkTargets_;
};

Result<Packer> NewPacker(std::vector<PackerOption> options = {});

// Extracts with a packer whose settings are all off.
Result<void> Unpack(Reader& r, const std::string& dst);

// Adapters for file descriptors and memory.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<void> Write(std::span<const char> data) override;

 private:
  int fd_;
};

class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
};

class StringWriter : public Writer {
 public:
  Result<void> Write(std::span<const char> data) override {
    out.append(data.data(), data.size());
    return {};
  }
  std::string out;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

}  // namespace zvk::slug
