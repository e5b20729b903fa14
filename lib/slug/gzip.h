// The gzip layer of a slug: a level-1 compressor without name or time stamp in its header, and a
// decompressor that accepts concatenated members.
#pragma once

#include <locale.h>
#include <zlib.h>

#include <memory>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "lib/slug/slug.h"

namespace zvk::slug::internal {

// Switches the calling thread to a UTF-8 character type for its lifetime, so that the tar
// library passes names through as the bytes they are instead of converting them from the
// process's (often ASCII) locale.
class Utf8Locale {
 public:
  Utf8Locale() {
    loc_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (loc_ != static_cast<locale_t>(0)) prev_ = uselocale(loc_);
  }
  ~Utf8Locale() {
    if (loc_ != static_cast<locale_t>(0)) {
      uselocale(prev_);
      freelocale(loc_);
    }
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t loc_;
  locale_t prev_ = static_cast<locale_t>(0);
};

class GzipWriter {
 public:
  explicit GzipWriter(Writer& w) : w_(w) {}
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Result<void> Init(int level);
  Result<void> Write(std::span<const char> data);
  // Ends the stream and writes what remains.
  Result<void> Close();

 private:
  Result<void> Pump(int flush);
  Writer& w_;
  z_stream zs_{};
  bool init_ = false;
  std::vector<char> out_;
};

class GzipReader {
 public:
  explicit GzipReader(Reader& r) : r_(r) {}
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads and checks the start of the first member's header.
  Result<void> Open();
  // Decompressed bytes; 0 at the end of the last member.
  Result<size_t> Read(std::span<char> buf);

 private:
  Result<bool> Fill();  // False at the end of the input.
  Reader& r_;
  z_stream zs_{};
  bool init_ = false;
  bool done_ = false;
  std::vector<char> in_;
};

}  // namespace zvk::slug::internal
