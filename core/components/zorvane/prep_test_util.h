// Helpers of the preparation step tests: release zips and configuration slugs built on the spot,
// file contents and modes.
#pragma once

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/slug/gzip.h"
#include "lib/slug/slug.h"

namespace zvk::zorvane::preptest {

inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The permission bits of `path` in octal ("missing" when there is nothing there).
inline std::string ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{:o}", st.st_mode & 07777);
}

struct ZipEntry {
  std::string name;
  std::string content;
  unsigned mode = 0644;  // Unix mode bits recorded for the entry
};

// Writes a zip holding `entries` in this order, names as given (libzip refuses two entries of one
// name: write a stand-in name of the same length and PatchBytes it afterwards). `stored` leaves
// the contents uncompressed.
inline bool MakeZip(const std::string& path, const std::vector<ZipEntry>& entries,
                    bool stored = false) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return false;
  for (const ZipEntry& e : entries) {
    zip_int64_t idx;
    if (e.name.ends_with('/')) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      if (idx < 0) zip_source_free(src);
      if (idx >= 0 && stored)
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    if (idx < 0) return false;
    const unsigned mode = (e.name.ends_with('/') ? 040000u : 0100000u) | e.mode;
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(mode) << 16);
  }
  return zip_close(za) == 0;
}

// Replaces every occurrence of `from` by `to` (same length) in the file: used to give two zip
// entries the same name after libzip wrote them under different ones.
inline void PatchBytes(const std::string& path, const std::string& from, const std::string& to) {
  std::string data = Slurp(path);
  for (size_t at = data.find(from); at != std::string::npos; at = data.find(from, at + 1)) {
    data.replace(at, to.size(), to);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A gzip-compressed tar stream of plain files, directories (names ending in "/") and links
// (names ending in "@"), names written as given, so that hostile names can be built.
inline std::string TarGz(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string tar;
  for (const auto& [name, content] : entries) {
    char h[512] = {};
    // "name@" is a symbolic link to `content`.
    const bool link = name.ends_with('@');
    const std::string n = link ? name.substr(0, name.size() - 1) : name;
    std::memcpy(h, n.data(), std::min<size_t>(n.size(), 99));
    const bool dir = name.ends_with('/');
    std::snprintf(h + 100, 8, "%07o", dir ? 0755 : 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    if (link) std::memcpy(h + 157, content.data(), std::min<size_t>(content.size(), 99));
    const std::string body = link ? std::string() : content;
    std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(body.size()));
    std::snprintf(h + 136, 12, "%011o", 1700000000u);
    h[156] = link ? '2' : dir ? '5' : '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    tar.append(h, 512);
    tar += body;
    tar.append((512 - body.size() % 512) % 512, '\0');
  }
  tar.append(1024, '\0');
  slug::StringWriter out;
  slug::internal::GzipWriter gz(out);
  (void)gz.Init(1);
  (void)gz.Write(tar);
  (void)gz.Close();
  return out.out;
}

}  // namespace zvk::zorvane::preptest
