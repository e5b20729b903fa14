// Test helpers for policy evaluations: engine zips made with the zip program, set archives made
// with GNU tar, checksums and job records.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/slug/slug_test_util.h"

namespace zvk::policy::testutil {

namespace st = slug::slugtest;

inline std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

struct ArchiveFile {
  std::string name = {};  // relative path inside the archive
  std::string content = {};
  mode_t mode = 0644;
  std::string link = {};  // when set, a symbolic link to this target instead of a file
};

// The bytes of an archive of `files`, made by `cmd` run in a staging directory with the names
// appended ("zip -q -X out" or "tar -czf out").
inline std::string MakeArchive(const std::vector<ArchiveFile>& files, const std::string& cmd) {
  st::TempDir stage, out;
  std::string names;
  for (const ArchiveFile& f : files) {
    const std::string path = stage / f.name;
    if (f.link.empty()) {
      st::WriteFile(path, f.content, f.mode);
    } else {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::filesystem::create_symlink(f.link, path);
    }
    names += " " + st::ShellQuote(f.name);
  }
  const std::string archive = out / "archive.out";  // zip adds ".zip" to a bare name
  auto r = st::RunCmd("cd " + st::ShellQuote(stage.path()) + " && " + cmd + " " +
                      st::ShellQuote(archive) + names);
  EXPECT_EQ(r.status, 0) << r.out;
  return st::ReadFile(archive);
}

inline std::string MakeZip(const std::vector<ArchiveFile>& files) {
  return MakeArchive(files, "zip -q -X -y");
}
inline std::string MakeTarGz(const std::vector<ArchiveFile>& files) {
  return MakeArchive(files, "tar -czf");
}

// The stand-in engine program of test/fakes (see policy_engine.sh there).
inline std::string FakeEngine() {
  std::filesystem::path root;
  if (const char* src = std::getenv("ZVK_SOURCE_DIR")) {
    root = src;
  } else {
    for (auto p = std::filesystem::current_path(); !p.empty() && p != p.root_path();
         p = p.parent_path()) {
      if (std::filesystem::exists(p / "test/fakes/policy_engine.sh")) {
        root = p;
        break;
      }
    }
  }
  const std::string text = st::ReadFile(root / "test/fakes/policy_engine.sh");
  EXPECT_FALSE(text.empty()) << "stand-in engine not found";
  return text;
}

// A policy set record.
inline nlohmann::json Set(std::string name, std::string kind, std::string bin_url,
                          std::string checksum, std::string version) {
  return {{"name", name},
          {"policy_set_outcome_id", "pso-" + name},
          {"kind", kind},
          {"bin_url", bin_url},
          {"bin_checksum", checksum},
          {"bin_version", version}};
}

}  // namespace zvk::policy::testutil
