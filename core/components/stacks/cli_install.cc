/*
 * Gets a Zorvane CLI ready for a stack job: JSON becomes version records, one version is chosen,
 * and its package is downloaded, unpacked and asked for its real version. A catalogue is decoded
 * leniently and searched with the text of the version selection file, while a package that was
 * already chosen is decoded strictly. Both use the same entry type, whose one digest goes to the
 * downloader together with the URL. installZorvaneCLISelected runs download, extraction and
 * version check in that order. The result of newZVConfig is an input of getZorvaneRPCAPI, so it
 * has to be built first.
 */
#include "core/components/stacks/cli_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "buildsettings/buildsettings.h"
#include "core/components/stacks/framework.h"
#include "core/components/stacks/zvcorerpc/run.h"
#include "internal/downloader/downloader.h"
#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"
#include "lib/platform/platform.h"
#include "lib/zvexec/zvexec.h"

namespace zvk::stacks {
namespace {

Error ErrnoError(int err) { return Error(std::strerror(err)); }

// The member `key` of `obj`: an exact match, else one that differs only in letter case.
const nlohmann::json* Field(const nlohmann::json& obj, std::string_view key) {
  // `obj` must be a JSON object, because key() in the loop throws for an array. The exact match
  // goes first, so that with both "URL" and "url" present a lookup of "url" takes the second.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // Keys come in sorted order and capitals sort first, so of "VERSION" and "Version" the former is
  // taken.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // Sizes are compared first, since std::equal reads as many characters of `key` as `k` has. The
    // casts keep bytes above 0x7f from reaching tolower as negative values, which is undefined.
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*it;
    }
  }
  return nullptr;
}

Error WrongType(std::string_view key, std::string_view want) {
  return Error(fmt::format("cannot decode Zorvane CLI version: {} must be {}", Quote(key), want));
}

// Gives the digit's value in either letter case, for example 'b' - 'a' + 10 = 11, or -1 for any
// other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hexadecimal text of exactly 64 digits.
Result<std::array<uint8_t, 32>> DecodeHex32(std::string_view s) {
  // The loop reads s[0] to s[63], so the caller must pass at least 64 characters.
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    for (size_t j = 0; j < 2; ++j) {
      const char c = s[2 * i + j];
      const int d = HexDigit(c);
      if (d < 0) {
        return Fail(fmt::format("invalid hexadecimal byte: U+{:04X} {}",
                                static_cast<unsigned char>(c), Quote(std::string(1, c))));
      }
      // The first digit of a pair ends up in the high half: for "3f" the byte is 0x03 after one
      // turn and 0x03 << 4 | 0x0f = 0x3f after the second.
      out[i] = static_cast<uint8_t>(out[i] << 4 | d);
    }
  }
  // Catches 65 characters, which pass the caller's halved size check. A bad character among the
  // first 64 is reported in preference to the length.
  if (s.size() != 64) return Fail("odd length hex string");
  return out;
}

std::string EncodeHex(const std::array<uint8_t, 32>& digest) {
  std::string out;
  // The zero padding keeps two digits per byte: 0x0a must become "0a" and not "a".
  for (uint8_t b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // The last position is inclusive, hence the + 1: in " a\n" both ends are at index 1, which gives
  // a length of 1.
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// Creates `rel` below the directory `dfd` for reading and writing, in one step: nothing may be
// there yet, and no link is followed on the way.
int CreateExclusive(int dfd, const std::string& rel, mode_t mode) {
  open_how how{};
  // O_EXCL makes an existing path fail with EEXIST, even a dangling link. The mode does not limit
  // this descriptor, so a file created without the owner's write bit can still be filled through
  // it.
  how.flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  how.mode = mode;
  // These cover the whole walk: a link in a parent component fails too, which O_NOFOLLOW does not
  // catch because it looks at the last component.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dfd, rel.c_str(), &how, sizeof how);
    // The kernel may answer EAGAIN when a rename races with the walk, and the call is then
    // repeated. Other failures return -1 with errno intact for the caller.
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

Result<void> WriteAll(int fd, const char* data, size_t n) {
  // write may accept fewer bytes than asked, so pointer and remainder move on by what was taken: 4
  // written out of 10 leave 6 for the next turn.
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail(ErrnoError(errno));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Owns the libarchive handle for one scope, so that early returns release it along with the opened
// zip.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

// Owns a descriptor, with -1 meaning none. A copy would close the same number twice, so keep one
// owner and take the number out before closing by hand.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string zorvanePlatformKey() {
  return std::string(platform::OS()) + "_" + std::string(platform::Arch());
}

// Works in two passes. The first checks JSON types in the packages of every platform, so a
// mistyped URL for a foreign platform rejects the whole version. The second checks the values of
// this platform's package alone, so a foreign package without a usable checksum does no harm.
Result<availableZVCLIVersion> decodeRawAvailableZVCLIVersion(const nlohmann::json& raw) {
  if (!raw.is_object()) return Fail("cannot decode Zorvane CLI version: must be a JSON object");
  availableZVCLIVersion out;
  // A missing or null version is accepted and leaves ClaimedVersion empty.
  if (const nlohmann::json* v = Field(raw, "version"); v && !v->is_null()) {
    if (!v->is_string()) return Fail(WrongType("version", "a string"));
    out.ClaimedVersion = v->get<std::string>();
  }
  // Points into `raw`, which outlives this call.
  const nlohmann::json* pkg = nullptr;
  if (const nlohmann::json* pkgs = Field(raw, "packages"); pkgs && !pkgs->is_null()) {
    if (!pkgs->is_object()) return Fail(WrongType("packages", "an object"));
    for (const auto& [platform, p] : pkgs->items()) {
      if (p.is_null()) continue;
      if (!p.is_object()) return Fail(WrongType("packages." + platform, "an object"));
      if (const nlohmann::json* u = Field(p, "url"); u && !u->is_null() && !u->is_string()) {
        return Fail(WrongType("url", "a string"));
      }
      if (const nlohmann::json* c = Field(p, "checksums"); c && !c->is_null()) {
        if (!c->is_array()) return Fail(WrongType("checksums", "a list of strings"));
        for (const nlohmann::json& e : *c) {
          if (!e.is_string()) return Fail(WrongType("checksums", "a list of strings"));
        }
      }
      // An exact comparison, unlike the member names that go through Field: "Linux_amd64" would
      // not match "linux_amd64".
      if (platform == zorvanePlatformKey()) pkg = &p;
    }
  }
  // A missing package is a success without a URL, so that findSelectedZorvaneCLIVersion can tell
  // an unknown version from one not offered for this platform.
  if (pkg == nullptr) return out;

  std::string raw_url;
  if (const nlohmann::json* u = Field(*pkg, "url"); u && u->is_string())
    raw_url = u->get<std::string>();
  auto parsed = url::Parse(raw_url);
  if (!parsed) return Fail(Errorf("invalid URL string {}: {}", Quote(raw_url), parsed.error()));
  std::string scheme = parsed->Scheme;
  // Lower-cased on a copy, so "HTTPS" passes the check while PackageURL keeps the URL as parsed.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return Fail(fmt::format("invalid URL string {}: must be an HTTP or HTTPS URL", Quote(raw_url)));
  }
  out.PackageURL = *parsed;

  if (const nlohmann::json* c = Field(*pkg, "checksums"); c && c->is_array()) {
    for (const nlohmann::json& e : *c) {
      const std::string& text = e.get_ref<const std::string&>();
      // Other checksum kinds, such as "h1:", are passed over and not refused, so they may be
      // listed beside the "zh:" one.
      if (!text.starts_with("zh:")) continue;
      const std::string_view hex = std::string_view(text).substr(3);
      // Integer division: 64 and 65 characters both give 32 and go on to DecodeHex32, while 63
      // gives 31 and 66 gives 33, and both stop here.
      if (hex.size() / 2 != 32) {
        return Fail(
            fmt::format("invalid zh checksum {}: must be a hex-encoded SHA256 hash", Quote(text)));
      }
      auto digest = DecodeHex32(hex);
      if (!digest) return Fail(Errorf("invalid zh checksum {}: {}", Quote(text), digest.error()));
      out.ZipChecksums.push_back(*digest);
    }
  }
  // This check and the next leave exactly one digest, which installZorvaneCLI takes from the
  // front. Two are refused even when equal.
  if (out.ZipChecksums.empty()) return Fail(errZorvaneCLIPackageUnverifyable);
  if (out.ZipChecksums.size() > 1) {
    return Fail("too many zh checksums; each package must have at most one");
  }
  return out;
}

Result<availableZVCLIVersions> decodeRawAvailableZVCLIVersions(const nlohmann::json& raw) {
  const nlohmann::json* versions = raw.is_object() ? Field(raw, "versions") : nullptr;
  if (versions == nullptr || !versions->is_array()) {
    return Fail("versions property is required and must be an array of version objects");
  }
  availableZVCLIVersions out;
  for (const nlohmann::json& e : *versions) {
    auto v = decodeRawAvailableZVCLIVersion(e);
    // One undecodable entry must not hide the rest, so its error is discarded.
    if (!v) continue;
    // Copied out before the entry is moved, so the map key and the stored ClaimedVersion both hold
    // the text.
    std::string key = v->ClaimedVersion;
    out.insert_or_assign(std::move(key), std::move(*v));
  }
  return out;
}

Result<selectedZorvaneCLIPackage> decodeSelectedZorvaneCLIPackage(const nlohmann::json& raw) {
  if (!raw.is_object()) return Fail("must be a JSON object");
  const nlohmann::json* v = Field(raw, "version");
  if (v == nullptr || !v->is_string()) {
    return Fail("version property is required and must be a JSON string");
  }
  const std::string& text = v->get_ref<const std::string&>();
  auto parsed = semver::ParseVersion(text);
  if (!parsed) return Fail(Errorf("invalid version {}: {}", Quote(text), parsed.error()));
  // Without "install" the record keeps an empty entry. Decoding succeeds, and installZorvaneCLI
  // later refuses it for want of a URL.
  selectedZorvaneCLIPackage out{.version = *parsed, .install = {}};
  if (const nlohmann::json* install = Field(raw, "install"); install && !install->is_null()) {
    // A bad entry fails the whole record here, where the catalogue would drop it.
    auto entry = decodeRawAvailableZVCLIVersion(*install);
    if (!entry) return Fail(Errorf("invalid 'install' value: {}", entry.error()));
    out.install = std::move(*entry);
  }
  return out;
}

Result<std::string> findSelectedZorvaneCLIVersion(const Context&, const telemetry::Telemetry&,
                                                  const sourceLocalPathFinder& findLocalPath,
                                                  const sourceaddrs::Source& deployConfig,
                                                  const availableZVCLIVersions& catalogue) {
  // The configuration's address is taken as a directory, so "//deploy" leads to
  // "//deploy/.zorvane-version".
  auto rel = sourceaddrs::ParseSource("./.zorvane-version");
  if (!rel)
    return Fail(Errorf("can't resolve .zorvane-version file source address: {}", rel.error()));
  auto resolved = sourceaddrs::ResolveRelativeSource(deployConfig, *rel);
  if (!resolved) {
    return Fail(Errorf("can't resolve .zorvane-version file source address: {}", resolved.error()));
  }
  auto local = findLocalPath(*resolved);
  if (!local) {
    return Fail(Errorf("can't find source bundle directory for deploy config: {}", local.error()));
  }
  const std::string sourceFile = sourceaddrs::String(*resolved);
  // Puts the cause into the text and into the error chain, and the source address into the typed
  // part, so that callers can find both.
  auto opening = [&](Error cause) {
    return Error::Typed(errOpeningZorvaneVersionFile{sourceFile},
                        fmt::format("opening {}: {}", sourceFile, cause.Message()), {cause});
  };

  std::string content;
  {
    FD f{::open(local->c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0 && errno == ENOENT) {
      struct stat st {};
      const std::string configAddr = Quote(sourceaddrs::String(deployConfig));
      // ENOENT on the file does not say which part is missing, so its directory is looked up too.
      // If that is gone, the configuration itself does not exist.
      if (::stat(pathx::Dir(*local).c_str(), &st) != 0 && errno == ENOENT) {
        return Fail(opening(Error(
            fmt::format("deploy config {} does not exist in its source package", configAddr))));
      }
      return Fail(opening(Error(fmt::format(
          "deploy config {} does not contain the version selection file", configAddr))));
    }
    auto readFailed = [&](int err) {
      return Fail(
          opening(Errorf("can't read Zorvane CLI version selection file: {}", ErrnoError(err))));
    };
    if (f.fd < 0) return readFailed(errno);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return readFailed(errno);
      if (n == 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
  }

  // Trimming comes before the line check, so blank lines at either end are allowed: "  1.9.0\n
  // \n" becomes "1.9.0", while "1.9.0\n2.0.0\n" keeps its inner newline and is refused.
  const std::string selected = TrimSpace(content);
  if (selected.find('\n') != std::string::npos) {
    Error cause(
        "format of Zorvane CLI version selection file is wrong; must be a single line with a "
        "Zorvane version");
    return Fail(Error::Typed(
        errInvalidZorvaneVersionFile{sourceFile},
        fmt::format("invalid version file {}: {}", sourceFile, cause.Message()), {cause}));
  }
  auto selectionFailed = [&](std::string cause) {
    return Fail(Error::Typed(
        errZorvaneVersionFileSelection{sourceFile},
        fmt::format("unsupported version selection in {}: {}", sourceFile, cause), {Error(cause)}));
  };
  // The text is looked up literally, so "~> 1.9" and "v1.9.0" do not find an entry "1.9.0".
  const auto it = catalogue.find(selected);
  if (it == catalogue.end()) {
    return selectionFailed(
        fmt::format("selected Zorvane CLI version {} is not available", Quote(selected)));
  }
  if (!it->second.PackageURL) {
    return selectionFailed(
        fmt::format("selected Zorvane CLI version {} does not have a package for {}",
                    Quote(selected), zorvanePlatformKey()));
  }
  return selected;
}

Result<std::string> validateFilepath(const std::string& destDir, std::string_view name) {
  const std::string dest = pathx::Clean(destDir);
  const std::string joined = pathx::Join({dest, name});
  // With the destination /tmp/dest, the name "../dest-evil/x" leads to /tmp/dest-evil/x. A
  // comparison of text prefixes would accept it, but its relative path begins with "../" and is
  // refused.
  auto rel = pathx::Rel(dest, joined);
  if (!rel || *rel == ".." || rel->starts_with("../") || pathx::IsAbs(*rel)) {
    return Fail("invalid filename, traversal with \"..\" outside of current directory");
  }
  struct stat st {};
  // lstat looks at the path itself, so a link counts as present even if its target is missing.
  if (::lstat(joined.c_str(), &st) == 0) {
    return Fail(fmt::format("cannot extract file to path {}: file already exists", Quote(name)));
  }
  // ENOENT alone proves that the path is free; an error such as EACCES leaves that open and is
  // refused.
  if (errno != ENOENT) {
    return Fail(Errorf("cannot extract file to path {}: {}", Quote(name), ErrnoError(errno)));
  }
  return *rel;
}

// Stops at the first failure and leaves the files written so far. As existing files are refused,
// another attempt needs a fresh directory.
Result<void> extractZorvaneCLIZip(const Context&, const telemetry::Telemetry& tel,
                                  const std::string& zipPath, const std::string& destDir) {
  tel.LogInfo("Extracting Zorvane from release archive");
  ArchiveReader r;
  archive_read_support_format_zip(r.a);
  if (archive_read_open_filename(r.a, zipPath.c_str(), 64 << 10) != ARCHIVE_OK) {
    return Fail(Errorf("failed opening zip file: {}", Error(archive_error_string(r.a))));
  }
  // Files are created relative to this descriptor, so replacing the directory under its path
  // midway does not redirect them.
  FD dir{::open(destDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) {
    return Fail(Errorf("failed opening zip file: {}",
                       Errorf("opening {}: {}", destDir, ErrnoError(errno))));
  }

  bool warnedPlugins = false;
  int64_t total = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity: ARCHIVE_WARN is -20, ARCHIVE_FAILED -25 and
    // ARCHIVE_FATAL -30. A warning still gives a usable entry, and the two worse ones end the
    // extraction.
    if (rc < ARCHIVE_WARN) {
      return Fail(Errorf("failed opening zip file: {}", Error(archive_error_string(r.a))));
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    // Runs ahead of the "plugins" test, so entries that will be skipped are validated too.
    auto rel = validateFilepath(destDir, name);
    if (!rel) return Fail(Errorf("failed validating file {}: {}", Quote(name), rel.error()));

    // The first path component is compared as a whole: "plugins/p1" is skipped, while
    // "plugins-extra/p1" or a plain file named "plugins" is not.
    if (const size_t slash = name.find('/');
        slash != std::string::npos && name.substr(0, slash) == "plugins") {
      if (!warnedPlugins) {
        tel.LogWarn("Zorvane CLI archive contains bundled plugins directory that stacks ignores",
                    "archive", zipPath);
        warnedPlugins = true;
      }
      continue;
    }

    // The owner's bits only: nothing the agent writes is open to group or others.
    const mode_t mode = archive_entry_perm(entry) & 0700;
    const std::string dest = pathx::Join({destDir, *rel});
    // Parent directories are not created, so an entry such as "bin/x" fails with ENOENT unless
    // "bin" exists.
    FD out{CreateExclusive(dir.fd, *rel, mode)};
    if (out.fd < 0) {
      // Something may have appeared since validateFilepath looked, so the same message is given
      // for it here.
      if (errno == EEXIST) {
        return Fail(Errorf("failed validating file {}: {}", Quote(name),
                           Error(fmt::format("cannot extract file to path {}: file already exists",
                                             Quote(name)))));
      }
      return Fail(Errorf("failed creating file {}: {}", Quote(dest), ErrnoError(errno)));
    }
    for (;;) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int d = archive_read_data_block(r.a, &buf, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d < ARCHIVE_WARN) {
        return Fail(
            Errorf("failed unpacking file {}: {}", Quote(name), Error(archive_error_string(r.a))));
      }
      // Blocks carry their own offset and may leave gaps, so the position is set for each one
      // instead of assuming that they adjoin.
      if (::lseek(out.fd, offset, SEEK_SET) < 0) {
        return Fail(Errorf("failed unpacking file {}: {}", Quote(name), ErrnoError(errno)));
      }
      if (auto w = WriteAll(out.fd, static_cast<const char*>(buf), size); !w) {
        return Fail(Errorf("failed unpacking file {}: {}", Quote(name), w.error()));
      }
      total += static_cast<int64_t>(size);
    }
    // Taken out of the guard so that its destructor does not close the number again. The explicit
    // close matters because some file systems report a failed write no earlier than that.
    const int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0) {
      return Fail(Errorf("failed closing extracted file {}: {}", Quote(dest), ErrnoError(errno)));
    }
    tel.LogDebug("Successfully unpacked file from Zorvane release archive", "name", name, "mode",
                 fmt::format("{:04o}", mode), "dest", dest);
  }
  tel.LogDebug("Successfully unpacked Zorvane release archive");
  tel.TraceDebug("bytes", total);
  return {};
}

Result<std::string> installZorvaneCLI(const Context& ctx, const telemetry::Telemetry& tel,
                                      const std::string&, const std::optional<url::URL>& packageURL,
                                      const std::vector<std::array<uint8_t, 32>>& zipChecksums,
                                      const std::string& destDir, const std::string& cacheDir) {
  // The digest is required along with the URL, since front() below needs an element.
  if (!packageURL || zipChecksums.empty()) {
    return Fail(fmt::format("don't have a package URL for the selected Zorvane CLI version on {}",
                            zorvanePlatformKey()));
  }
  // Filled in by the traced callback, whose own result carries no value.
  std::string exe;
  auto done =
      tel.TraceContext(ctx, "Download Zorvane CLI", [&](const Context& sctx) -> Result<void> {
        auto zip = downloader::Download({.URL = packageURL->String(),
                                         .Checksum = EncodeHex(zipChecksums.front()),
                                         .DestDir = cacheDir});
        if (!zip) return Fail(Errorf("downloading Zorvane CLI: {}", zip.error()));
        if (auto x = extractZorvaneCLIZip(sctx, tel, *zip, destDir); !x) {
          return Fail(Errorf("extracting Zorvane CLI package: {}", x.error()));
        }
        const std::string path = pathx::Join({destDir, "zorvane"});
        struct stat st {};
        // lstat shows a link as a link, which then fails the regular-file check. A directory left
        // at this path is caught here too when the zip has no entry of that name.
        if (::lstat(path.c_str(), &st) != 0) {
          if (errno == ENOENT)
            return Fail("invalid Zorvane CLI package: no 'zorvane' executable included");
          return Fail(Errorf("inspecting Zorvane CLI executable: {}", ErrnoError(errno)));
        }
        if (!S_ISREG(st.st_mode)) {
          return Fail("invalid Zorvane CLI package: 'zorvane' executable must be a regular file");
        }
        exe = path;
        return {};
      });
  if (!done) return Fail(done.error());
  return exe;
}

Result<semver::Version> getRealZorvaneCLIVersion(const Context& ctx, const telemetry::Telemetry&,
                                                 const std::string& exe) {
  auto runner = zvexec::NewZorvane(".", exe);
  if (!runner) return Fail(Errorf("calling Zorvane CLI: {}", runner.error()));
  auto info = (*runner)->Version(ctx, false);
  if (!info) return Fail(Errorf("running 'zorvane version': {}", info.error()));
  auto v = semver::ParseVersion(info->Version.String());
  if (!v) return Fail(Errorf("invalid Zorvane CLI version: {}", v.error()));
  return *v;
}

Result<std::string> installZorvaneCLISelected(const Context& ctx, const telemetry::Telemetry& tel,
                                              const std::string& destDir,
                                              const std::string& cacheDir,
                                              const selectedZorvaneCLIPackage& sel) {
  const std::string selected = sel.version.String();
  // A differing label causes just a warning, because the version that the executable reports
  // decides below.
  if (selected != sel.install.ClaimedVersion) {
    tel.LogWarn(
        "configured Zorvane CLI version does not match apparent version; misconfigured tool "
        "versions in Zorvane Enterprise?",
        "configured", sel.install.ClaimedVersion, "apparent", selected);
  }
  auto exe = installZorvaneCLI(ctx, tel, sel.install.ClaimedVersion, sel.install.PackageURL,
                               sel.install.ZipChecksums, destDir, cacheDir);
  if (!exe) return Fail(exe.error());
  auto real = getRealZorvaneCLIVersion(ctx, tel, *exe);
  if (!real) return Fail(Errorf("verifying Zorvane CLI executable: {}", real.error()));
  // Build metadata takes part in the comparison: a selected 1.9.0+abc does not accept an
  // executable that reports 1.9.0.
  if (!(*real == sel.version)) {
    return Fail(fmt::format("expected Zorvane CLI v{}, but the package has now become v{}",
                            selected, real->String()));
  }
  return exe;
}

Result<::zorvane1::setup::Config> newZVConfig(const std::optional<url::URL>& agentHost,
                                              auth::CredentialsSource& creds) {
  if (!agentHost) return Fail("missing required agent host url");
  // Host carries the port if the URL has one, so credentials must be stored under the same
  // "host:port" text.
  auto found = creds.ForHost(auth::Hostname(agentHost->Host));
  if (!found) return Fail(found.error());
  // The lookup can succeed and still give null, which means that the source has nothing for this
  // host.
  if (*found == nullptr) {
    return Fail(fmt::format("no credentials for the agent's host {}", Quote(agentHost->Host)));
  }
  ::zorvane1::setup::Config cfg;
  const std::string token = (*found)->Token();
  (*cfg.mutable_credentials())[agentHost->Host].set_token(token);
  (*cfg.mutable_credentials())[std::string(buildsettings::kCLIAliasHost)].set_token(token);
  return cfg;
}

Result<std::shared_ptr<zvcorerpc::Client>> getZorvaneRPCAPI(
    const Context& ctx, const telemetry::Telemetry& tel, const std::string& exe,
    const std::string& wd, std::shared_ptr<mvlog::Writer> debugLog,
    const ::zorvane1::setup::Config& config) {
  // Keep `config` out of these fields, as it carries the agent's token.
  tel.LogDebug("launching Zorvane Core RPC server", "exe", exe, "wd", wd);
  return zvcorerpc::Run(ctx, exe, wd, std::move(debugLog), config);
}

}  // namespace zvk::stacks
