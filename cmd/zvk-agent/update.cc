/*
 * Replaces the core executable with a newer release in one strict sequence driven by
 * CoreUpdater::update. JSON from the release endpoint is decoded into a ReleaseIndex,
 * candidateVersion picks one entry, and that entry's own text fields name the files to fetch next.
 * Proof runs as a chain: the release key vouches for the checksum file, the checksum file supplies
 * the digest, and the digest vouches for the archive. Only then is the core entry unpacked to a
 * temporary file and renamed over the old executable. Library handles and temporary files are held
 * by scope-bound objects, so early error returns release them, and declaration order decides the
 * order of release.
 */
#include "cmd/zvk-agent/update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "cmd/zvk-agent/errno_error.h"
#include "internal/downloader/downloader.h"
#include "lib/base/context.h"
#include "lib/base/gofmt.h"
#include "lib/json/bounded.h"
#include "lib/pathx/pathx.h"
#include "lib/retryhttp/client.h"
#include "lib/url/url.h"

namespace zvk::launcher {
namespace {

// Bounds of what the release endpoint may send for the directly requested files.
constexpr size_t kIndexLimit = 64 << 20;
// These bounds are enforced by CoreUpdater::get while the body arrives: 16 MiB here and 1 MiB for
// the signature, counted on the bytes read rather than on an announced length.
constexpr size_t kShasumsLimit = 16 << 20;
constexpr size_t kSignatureLimit = 1 << 20;

// Runs `fn` when the scope ends unless dismissed.
template <class F>
class Cleanup {
 public:
  explicit Cleanup(F fn) : fn_(std::move(fn)) {}
  // Runs on every exit from the scope, early error returns included. Several of these in one scope
  // run in reverse order of declaration, which update relies on.
  ~Cleanup() {
    if (armed_) fn_();
  }
  // A copy would run the same function a second time, for example closing a descriptor twice.
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

// ---- release index decoding ----

Result<std::string> JSONText(const nlohmann::json& j, std::string_view what) {
  // Null becomes empty text, while a number, list or object is an error, so a malformed field
  // fails the decode instead of being read as absent.
  if (j.is_null()) return std::string();
  if (!j.is_string())
    return Fail(fmt::format("cannot decode {} of type {} as text", what, j.type_name()));
  return j.get<std::string>();
}

// Reads the text member `key` of `obj` into `out`; absent and null leave it empty.
Result<void> TextMember(const nlohmann::json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end()) return {};
  auto t = JSONText(*it, Quote(key));
  if (!t) return Fail(t.error());
  out = std::move(*t);
  return {};
}

// Pairs each JSON key with a pointer to its field and fills them through TextMember. A null entry
// yields a build whose fields are all empty, not an error.
Result<ReleaseBuild> DecodeBuild(const nlohmann::json& j) {
  ReleaseBuild b;
  if (j.is_null()) return b;
  if (!j.is_object()) {
    return Fail(fmt::format("cannot decode release build of type {}", j.type_name()));
  }
  for (auto [key, field] :
       {std::pair{"os", &b.OS}, std::pair{"arch", &b.Arch}, std::pair{"filename", &b.Filename}}) {
    if (auto r = TextMember(j, key, *field); !r) return Fail(r.error());
  }
  return b;
}

Result<ReleaseVersion> DecodeVersion(const nlohmann::json& j) {
  ReleaseVersion v;
  if (j.is_null()) return v;
  if (!j.is_object()) {
    return Fail(fmt::format("cannot decode release version of type {}", j.type_name()));
  }
  for (auto [key, field] : {std::pair{"version", &v.Version}, std::pair{"shasums", &v.Shasums},
                            std::pair{"shasums_signature", &v.ShasumsSignature}}) {
    if (auto r = TextMember(j, key, *field); !r) return Fail(r.error());
  }
  // A release with no "builds" member, or a null one, keeps an empty list. It still enters the
  // index, but candidateVersion then passes over it because no build matches the platform.
  if (const auto it = j.find("builds"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      return Fail(fmt::format("cannot decode \"builds\" of type {} as a list", it->type_name()));
    }
    for (const auto& item : *it) {
      auto b = DecodeBuild(item);
      if (!b) return Fail(b.error());
      v.Builds.push_back(std::move(*b));
    }
  }
  return v;
}

// ---- libzip and librnp handles ----

std::string ZipErrorText(int code) {
  // The code returned by zip_open is not tied to an archive object, since none exists after a
  // failed open. A temporary error object turns it into text, which must be copied into the string
  // before zip_error_fini releases it.
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// Owns an archive that is only read. zip_discard closes it without writing anything back.
struct ZipArchive {
  zip_t* za = nullptr;
  ~ZipArchive() {
    if (za != nullptr) zip_discard(za);
  }
};
// Owns an open entry of an archive. Declare it after its ZipArchive so that it is closed first,
// while the archive still exists.
struct ZipFile {
  zip_file_t* zf = nullptr;
  ~ZipFile() {
    if (zf != nullptr) zip_fclose(zf);
  }
};

// Whether the entry's recorded permission bits include an execute bit. Only archives made on
// Unix-like systems record such bits; entries from other systems never count as executable.
bool EntryIsExecutable(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX && opsys != ZIP_OPSYS_OS_X) return false;
  // The upper 16 bits hold the Unix mode. Attributes 0x81ED0000 shift down to octal 100755, and
  // masking with 0111 leaves a nonzero value, so the entry counts as executable; 0x81A40000 gives
  // octal 100644 and the mask leaves zero.
  return ((attributes >> 16) & 0111) != 0;
}

struct RnpFfi {
  rnp_ffi_t ffi = nullptr;
  ~RnpFfi() {
    if (ffi != nullptr) rnp_ffi_destroy(ffi);
  }
};
struct RnpInput {
  rnp_input_t in = nullptr;
  ~RnpInput() {
    if (in != nullptr) rnp_input_destroy(in);
  }
};
struct RnpVerify {
  rnp_op_verify_t op = nullptr;
  ~RnpVerify() {
    if (op != nullptr) rnp_op_verify_destroy(op);
  }
};

Error RnpError(std::string_view what, rnp_result_t code) {
  return Error(fmt::format("{}: {}", what, rnp_result_to_string(code)));
}

// Imports the public keys into the handle, which is the set of keys verifySignature checks
// against. The input object is needed only during the import and ends with this function.
Result<void> LoadKeyRing(rnp_ffi_t ffi, std::string_view keyring) {
  RnpInput in;
  if (auto rc = rnp_input_from_memory(&in.in, reinterpret_cast<const uint8_t*>(keyring.data()),
                                      keyring.size(), false);
      rc != RNP_SUCCESS) {
    return Fail(RnpError("reading key ring", rc));
  }
  if (auto rc = rnp_import_keys(ffi, in.in, RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr);
      rc != RNP_SUCCESS) {
    return Fail(RnpError("reading key ring", rc));
  }
  // An import that succeeds but leaves no key is refused here, so an unusable ring is reported as
  // a key ring problem and not later as an unknown signer.
  size_t count = 0;
  if (rnp_get_public_key_count(ffi, &count) != RNP_SUCCESS || count == 0) {
    return Fail("key ring holds no public key");
  }
  return {};
}

// Writes all of `data` to `fd`.
Result<void> WriteAll(int fd, const char* data, size_t n) {
  // write may accept fewer bytes than asked. With n = 65536 and a first write of 40000, the
  // pointer advances and the loop asks for the remaining 25536.
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      // A signal arriving before anything was written is not a failure; the same range is tried
      // again.
      if (errno == EINTR) continue;
      return Fail(std::string(std::strerror(errno)));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

// Turns the index text into typed entries, keyed by the names used in "versions". A null document
// or a missing "versions" gives an empty index, which candidateVersion later reports as having no
// candidates. One undecodable release fails the whole index, and the error names its key.
Result<ReleaseIndex> DecodeReleaseIndex(std::string_view json) {
  nlohmann::json doc;
  if (auto r = zvk::json::ParseBounded(json, doc); !r) return Fail(r.error());
  ReleaseIndex index;
  if (doc.is_null()) return index;
  if (!doc.is_object()) {
    return Fail(fmt::format("cannot decode release index of type {}", doc.type_name()));
  }
  const auto it = doc.find("versions");
  if (it == doc.end() || it->is_null()) return index;
  if (!it->is_object()) {
    return Fail(fmt::format("cannot decode \"versions\" of type {} as an object", it->type_name()));
  }
  for (const auto& [key, value] : it->items()) {
    auto v = DecodeVersion(value);
    if (!v) return Fail(Errorf("release {}: {}", Quote(key), v.error()));
    index.Versions.emplace(key, std::move(*v));
  }
  return index;
}

void Collection::Sort() {
  std::stable_sort(v_.begin(), v_.end(), [](const version::Version& a, const version::Version& b) {
    return a.LessThan(b);
  });
}

// Works in two passes: the loop sorts this platform's releases into admitted ones and newer ones
// kept out, then the highest admitted version is looked up in the index again. The running version
// can itself be the result, so the caller must still compare before updating.
Result<ReleaseVersion> candidateVersion(const ReleaseIndex& index, const version::Version& current,
                                        std::string_view updateBehavior, mvlog::Logger& log) {
  std::string constraint_text;
  const std::vector<int64_t> segments = current.Segments();
  // For a running version 1.4.2, "minor" builds "~> 1.4", which admits 1.4 up to but not including
  // 2.0, and "patch" builds "~> 1.4.2", which admits 1.4.2 up to but not including 1.5.0.
  if (updateBehavior == "minor") {
    constraint_text = fmt::format("~> {}.{}", segments[0], segments[1]);
  } else if (updateBehavior == "patch") {
    constraint_text = fmt::format("~> {}", current.String());
  }
  auto constraint = version::NewConstraint(constraint_text);
  if (!constraint) return Fail(Errorf("failed creating semver constraint: {}", constraint.error()));

  std::vector<version::Version> candidates;
  std::optional<version::Version> newer_major;
  std::optional<version::Version> newest_ignored;
  for (const auto& [key, entry] : index.Versions) {
    const bool for_platform =
        std::any_of(entry.Builds.begin(), entry.Builds.end(),
                    [](const ReleaseBuild& b) { return b.OS == goOS && b.Arch == goArch; });
    // The platform test comes before parsing, so a malformed version text matters only if that
    // release has a build for this platform. In that case it fails the whole selection.
    if (!for_platform) continue;
    auto v = version::NewSemver(entry.Version);
    if (!v) return Fail(v.error());
    if (constraint->Check(*v)) {
      candidates.push_back(std::move(*v));
    } else if (v->GreaterThan(current)) {
      if (v->Segments()[0] > segments[0]) {
        newer_major = std::move(*v);
      } else if (!newest_ignored || v->GreaterThan(*newest_ignored)) {
        // Keeps the maximum seen so far. Running 1.4.2 under "patch" with 1.6.0 and 1.5.0 on
        // offer, the log names 1.6.0, whichever is visited first.
        newest_ignored = std::move(*v);
      }
    }
  }
  if (newer_major) {
    log.Info("New major version is available (requires full install)", "version",
             newer_major->String());
  }
  if (newest_ignored) {
    log.Info(
        "Newer core versions are available, but are ignored due to the auto-update configuration",
        "version", newest_ignored->String());
  }
  if (candidates.empty()) return Fail("no candidate versions");
  Collection collection(std::move(candidates));
  collection.Sort();
  // The candidates carry only versions, so the entry is found again by the version's text. This
  // needs the index key to equal that text; a differing key ends in the same error as an empty
  // list.
  const auto it = index.Versions.find(collection.Versions().back().String());
  if (it == index.Versions.end()) return Fail("no candidate versions");
  return it->second;
}

// The OpenPGP library writes some diagnostics (with its own source file names) straight to the
// C standard error stream, whatever log descriptor it is given. While it works that stream points
// at nothing. The launcher's own output goes to its descriptors, not through this stream, so only
// the abort message of a broken invariant could meet that window.
class QuietLibraryStderr {
 public:
  // The mutex is taken before the stream is opened and, as a member, released only after the
  // destructor body. Both swaps of the process-wide pointer therefore happen under it, and two
  // verifications cannot interleave them.
  QuietLibraryStderr() : lock_(mu_), null_(std::fopen("/dev/null", "we")) {
    // After the swap null_ holds the real stream until the destructor swaps back. If /dev/null
    // cannot be opened, null_ stays null, stderr is untouched and the destructor does nothing.
    if (null_ != nullptr) std::swap(stderr, null_);
  }
  ~QuietLibraryStderr() {
    if (null_ == nullptr) return;
    std::swap(stderr, null_);
    std::fclose(null_);
  }
  QuietLibraryStderr(const QuietLibraryStderr&) = delete;
  QuietLibraryStderr& operator=(const QuietLibraryStderr&) = delete;

 private:
  static inline std::mutex mu_;
  std::lock_guard<std::mutex> lock_;
  FILE* null_;
};

Result<void> verifySignature(std::string_view keyring, std::string_view checksums,
                             std::string_view signature) {
  // Declared first so that it is destroyed last; the stream stays redirected while the library
  // handles below are torn down.
  QuietLibraryStderr quiet;
  RnpFfi ffi;
  if (auto rc = rnp_ffi_create(&ffi.ffi, "GPG", "GPG"); rc != RNP_SUCCESS) {
    return Fail(Errorf("failed initializing gpg keyring: {}", RnpError("rnp", rc)));
  }
  // The library's log of this handle goes to a descriptor that discards (it owns and closes it).
  // A failed check reaches the launcher's log through the returned error alone.
  if (const int discard = ::open("/dev/null", O_WRONLY | O_CLOEXEC); discard >= 0) {
    if (rnp_ffi_set_log_fd(ffi.ffi, discard) != RNP_SUCCESS) ::close(discard);
  }
  if (auto r = LoadKeyRing(ffi.ffi, keyring); !r) {
    return Fail(Errorf("failed initializing gpg keyring: {}", r.error()));
  }

  // The inputs refer to the caller's buffers without copying them (the false argument), so
  // checksums and signature must stay alive and unchanged until the operation has run. Both inputs
  // are declared before op and thus outlive it.
  RnpInput data;
  RnpInput sig;
  if (auto rc = rnp_input_from_memory(&data.in, reinterpret_cast<const uint8_t*>(checksums.data()),
                                      checksums.size(), false);
      rc != RNP_SUCCESS) {
    return Fail(RnpError("reading signed data", rc));
  }
  if (auto rc = rnp_input_from_memory(&sig.in, reinterpret_cast<const uint8_t*>(signature.data()),
                                      signature.size(), false);
      rc != RNP_SUCCESS) {
    return Fail(RnpError("reading signature", rc));
  }
  RnpVerify op;
  if (auto rc = rnp_op_verify_detached_create(&op.op, ffi.ffi, data.in, sig.in);
      rc != RNP_SUCCESS) {
    return Fail(RnpError("reading signature", rc));
  }
  const rnp_result_t rc = rnp_op_verify_execute(op.op);
  // Success is decided by the overall result alone. The per-signature status read below only
  // selects a clearer error text and can never turn a failure into success.
  if (rc == RNP_SUCCESS) return {};

  // Name the first signature's own fault where there is one: an unknown signer or a mismatch.
  size_t count = 0;
  if (rnp_op_verify_get_signature_count(op.op, &count) == RNP_SUCCESS && count > 0) {
    rnp_op_verify_signature_t s = nullptr;
    if (rnp_op_verify_get_signature_at(op.op, 0, &s) == RNP_SUCCESS) {
      switch (rnp_op_verify_signature_get_status(s)) {
        case RNP_ERROR_KEY_NOT_FOUND:
          return Fail("signature made by unknown key");
        case RNP_ERROR_SIGNATURE_INVALID:
          return Fail("invalid signature");
        case RNP_ERROR_SIGNATURE_EXPIRED:
          return Fail("signature expired");
        default:
          break;
      }
    }
  }
  return Fail(RnpError("signature verification failed", rc));
}

// Fills in the logger and HTTP client when the caller left them out, since update and get use both
// without a further check. A missing coreVersion is not replaced; update reports it as an error.
CoreUpdater::CoreUpdater(CoreUpdaterOptions opts) : opts_(std::move(opts)) {
  if (!opts_.log) opts_.log = mvlog::Default();
  if (!opts_.httpClient) {
    opts_.httpClient = std::make_shared<retryhttp::HTTPClient>(retryhttp::DefaultPooledTransport());
  }
}

Result<std::string> CoreUpdater::endpointURL(std::initializer_list<std::string_view> path) const {
  auto u = url::Parse(opts_.releasesBaseURL);
  if (!u) return Fail(u.error());
  // The leading "/" makes the joined path absolute: "zvk-agent" and "index.json" become
  // "/zvk-agent/index.json". Only scheme, user and host are taken from the base URL, so a path or
  // query in it has no effect.
  std::vector<std::string> elems = {"/"};
  elems.insert(elems.end(), path.begin(), path.end());
  *u = url::URL{.Scheme = u->Scheme, .User = u->User, .Host = u->Host, .Path = pathx::Join(elems)};
  return u->String();
}

// GETs `address` and reads its body (at most `limit` bytes) under one time bound. A transport
// failure is wrapped as "<failure>: %w", a failed body read as "<read_failure>: %w".
Result<std::string> CoreUpdater::get(const std::string& address, std::string_view failure,
                                     std::string_view read_failure, size_t limit) {
  auto [ctx, cancel] = WithTimeout(Background(), opts_.requestTimeout);
  // Declared before close_body, so the context is cancelled only after the body has been closed.
  // Cancelling also happens when the request could not be built or sent.
  Cleanup stop([&cancel] { cancel(); });
  auto req = retryhttp::NewHttpRequest(ctx, "GET", address);
  if (!req) return Fail(Errorf("{}: {}", failure, req.error()));
  auto resp = opts_.httpClient->Do(*req);
  if (!resp) return Fail(Errorf("{}: {}", failure, resp.error()));
  retryhttp::HttpResponse& r = **resp;
  Cleanup close_body([&r] {
    if (r.Body) (void)r.Body->Close();
  });
  if (r.StatusCode != 200) {
    return Fail(fmt::format("unexpected status code: GET {}: {}", address, r.StatusCode));
  }
  std::string body;
  // A 200 response without a body counts as empty content, not as a read failure.
  if (!r.Body) return body;
  char buf[32 * 1024];
  for (;;) {
    auto n = r.Body->Read(buf);
    if (!n) return Fail(Errorf("{}: {}", read_failure, n.error()));
    if (*n == 0) break;
    // Checked before appending, so the collected text never exceeds the limit. With a limit of
    // 1048576, a body of exactly that size passes and one more byte fails the request.
    if (body.size() + *n > limit) {
      return Fail(Errorf("{}: {}", read_failure,
                         Error(fmt::format("response body larger than {} bytes", limit))));
    }
    body.append(buf, *n);
  }
  return body;
}

Result<bool> CoreUpdater::update() {
  // Held for the whole call, downloads included. A second caller waits, then asks for the core's
  // version itself, so it does not act on the first caller's findings. It also keeps two calls
  // from sharing the same temporary file name.
  std::lock_guard lock(updateLock_);
  mvlog::Logger& log = *opts_.log;

  // 1. The release index.
  auto index_url = endpointURL({"zvk-agent", "index.json"});
  if (!index_url) return Fail(Errorf("failed requesting release index: {}", index_url.error()));
  auto index_body = get(*index_url, "failed requesting release index",
                        "failed decoding release index", kIndexLimit);
  if (!index_body) return Fail(index_body.error());

  // 2. The running core's version.
  if (!opts_.coreVersion) return Fail("failed retrieving core version: no running core");
  auto core_text = opts_.coreVersion();
  if (!core_text) return Fail(Errorf("failed retrieving core version: {}", core_text.error()));
  auto current = version::NewSemver(*core_text);
  if (!current) return Fail(Errorf("failed parsing core version: {}", current.error()));

  // 3, 4. The highest admitted release.
  auto index = DecodeReleaseIndex(*index_body);
  if (!index) return Fail(Errorf("failed decoding release index: {}", index.error()));
  auto latest = candidateVersion(*index, *current, opts_.updateBehavior, log);
  if (!latest) return Fail(Errorf("failed finding latest version: {}", latest.error()));
  // Parses the entry's own version text rather than its index key. That same text goes into the
  // URLs below.
  auto latest_version = version::NewSemver(latest->Version);
  if (!latest_version) {
    return Fail(Errorf("failed parsing latest version: {}", latest_version.error()));
  }

  // 5. This platform's archive; the last matching build counts.
  const ReleaseBuild* build = nullptr;
  for (const ReleaseBuild& b : latest->Builds) {
    if (b.OS == goOS && b.Arch == goArch) build = &b;
  }
  if (build == nullptr) {
    return Fail(fmt::format("missing expected os/arch for version {}", Quote(latest->Version)));
  }

  // 6, 7.
  if (!latest_version->GreaterThan(*current)) {
    log.Info("Core version is up to date", "version", *core_text);
    return false;
  }
  log.Info("Core update is available", "version", latest->Version);

  // 8-10. The checksum file, proven by its detached signature.
  auto sig_url = endpointURL({"zvk-agent", latest->Version, latest->ShasumsSignature});
  if (!sig_url) return Fail(Errorf("failed retrieving release signature: {}", sig_url.error()));
  auto signature = get(*sig_url, "failed retrieving release signature",
                       "failed verifying shasum signature", kSignatureLimit);
  if (!signature) return Fail(signature.error());
  auto sums_url = endpointURL({"zvk-agent", latest->Version, latest->Shasums});
  if (!sums_url) return Fail(Errorf("failed retrieving release shasums: {}", sums_url.error()));
  auto shasums = get(*sums_url, "failed retrieving release shasums",
                     "failed reading sha response body", kShasumsLimit);
  if (!shasums) return Fail(shasums.error());
  // The signature covers the checksum file's exact bytes, so it is checked on the text as received
  // and before any line of it is used.
  if (auto v = verifySignature(opts_.releaseKey, *shasums, *signature); !v) {
    return Fail(Errorf("failed verifying shasum signature: {}", v.error()));
  }

  // 11. The archive's digest: the first line naming it.
  std::optional<std::string> digest;
  // Takes one line per round and stops at the first match, so lines after it are not examined.
  // Without a further newline the npos count makes substr return the rest of the text.
  for (size_t pos = 0; !digest;) {
    const size_t nl = shasums->find('\n', pos);
    const std::string_view line =
        std::string_view(*shasums).substr(pos, nl == std::string::npos ? nl : nl - pos);
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      const size_t start = line.find_first_not_of(" \t\n\v\f\r", i);
      if (start == std::string_view::npos) break;
      const size_t stop = std::min(line.find_first_of(" \t\n\v\f\r", start), line.size());
      fields.push_back(line.substr(start, stop - start));
      i = stop;
    }
    // A line must be a digest and a file name separated by whitespace. A line of any other shape
    // met before the match fails the update instead of being skipped.
    if (fields.size() != 2) {
      return Fail(fmt::format("bad line in shasum file: {}", Quote(line)));
    }
    if (fields[1] == build->Filename) digest = std::string(fields[0]);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (!digest) return Fail(fmt::format("shasum for {} missing", Quote(latest->Version)));

  // 12. The archive, checked against the digest; removed whenever this call returns.
  auto archive_url = endpointURL({"zvk-agent", latest->Version, build->Filename});
  if (!archive_url) {
    return Fail(Errorf("failed downloading release: GET {}: {}", Quote(build->Filename),
                       archive_url.error()));
  }
  // The digest goes along with the request, so the downloader does the comparison and a mismatch
  // surfaces as a download error. On success the result is the path of the file on disk.
  auto archive = downloader::Download(
      {.URL = *archive_url, .Checksum = *digest, .DestDir = pathx::Join({opts_.dataDir, "temp"})});
  if (!archive) {
    return Fail(Errorf("failed downloading release: GET {}: {}", *archive_url, archive.error()));
  }
  // Declared before the archive handles, which are therefore closed before the file is unlinked.
  Cleanup remove_archive([&archive] { ::unlink(archive->c_str()); });

  // 13. The core entry; it must carry an execute bit.
  ZipArchive zip;
  int zip_err = 0;
  zip.za = zip_open(archive->c_str(), ZIP_RDONLY, &zip_err);
  if (zip.za == nullptr) {
    return Fail(Errorf("failed opening version {} archive: {}", Quote(latest->Version),
                       Error(ZipErrorText(zip_err))));
  }
  ZipFile entry;
  bool found = false;
  const zip_int64_t entries = zip_get_num_entries(zip.za, 0);
  for (zip_int64_t i = 0; i < entries && !found; ++i) {
    const auto index_i = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(zip.za, index_i, ZIP_FL_ENC_RAW);
    // The whole entry name must match, so a core binary stored under a directory, such as
    // "bin/zvk-agent-core", is not found. The first match decides, even if it is then refused for
    // lacking an execute bit.
    if (name == nullptr || std::string_view(name) != kCoreBinaryName) continue;
    found = true;
    if (!EntryIsExecutable(zip.za, index_i)) {
      return Fail(fmt::format("core binary in version {} archive is not executable",
                              Quote(latest->Version)));
    }
    entry.zf = zip_fopen_index(zip.za, index_i, 0);
    if (entry.zf == nullptr) {
      return Fail(Errorf("failed opening file in release archive: {}",
                         Error(zip_error_strerror(zip_get_error(zip.za)))));
    }
  }
  if (!found) {
    return Fail(
        fmt::format("version {} archive did not contain core binary", Quote(latest->Version)));
  }

  // 14. A fresh temporary executable beside the core; a stale one from an interrupted update
  // is removed first, never written through.
  const std::string tmp = opts_.pluginPath + ".download";
  // A missing file is the normal case. Any other failure stops the update here, because the
  // exclusive create below could not succeed with the old file in place.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return Fail(Errorf("failed creating temporary binary: {}", Errno("remove", tmp, errno)));
  }
  // O_EXCL makes the open fail if anything, a symbolic link included, exists under this name, so
  // the data goes into a file created by this call. The mode gives the execute bits directly, less
  // what the process umask removes.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) {
    return Fail(Errorf("failed creating temporary binary: {}", Errno("open", tmp, errno)));
  }
  // Captures fd by reference so that setting it to -1 later disarms the close.
  Cleanup close_tmp([&fd] {
    if (fd >= 0) ::close(fd);
  });
  Cleanup remove_tmp([&tmp] { ::unlink(tmp.c_str()); });

  // 15. Copy, close, rename into place.
  char buf[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(entry.zf, buf, sizeof buf);
    if (n < 0) {
      return Fail(
          Errorf("failed writing temporary binary: {}", Error(zip_file_strerror(entry.zf))));
    }
    // Zero marks the end of the entry, while a negative count is a read or decompression error.
    // After such an error the partial file is removed by remove_tmp and the installed core stays
    // as it was.
    if (n == 0) break;
    if (auto w = WriteAll(fd, buf, static_cast<size_t>(n)); !w) {
      return Fail(Errorf("failed writing temporary binary: {}",
                         Error(fmt::format("write {}: {}", tmp, w.error().Message()))));
    }
  }
  // The new executable reaches the disk before it replaces the old one.
  if (::fsync(fd) != 0) {
    return Fail(Errorf("failed closing temporary binary: {}", Errno("sync", tmp, errno)));
  }
  const int closing = fd;
  // Cleared before the close, so the descriptor is closed once even when close reports an error; a
  // second close could hit a descriptor reused by another thread.
  fd = -1;
  if (::close(closing) != 0) {
    return Fail(Errorf("failed closing temporary binary: {}", Errno("close", tmp, errno)));
  }
  // Both names lie in the same directory, so the rename replaces the old executable in one step:
  // whoever opens the path gets either the complete old file or the complete new one.
  if (::rename(tmp.c_str(), opts_.pluginPath.c_str()) != 0) {
    return Fail(Errorf(
        "failed moving temporary binary: {}",
        Error(fmt::format("rename {} {}: {}", tmp, opts_.pluginPath, std::strerror(errno)))));
  }
  // The temporary name is gone after the rename, so there is nothing left to remove.
  remove_tmp.Dismiss();

  // 16.
  log.Info("Core successfully updated", "version", latest->Version);
  return true;
}

}  // namespace zvk::launcher
