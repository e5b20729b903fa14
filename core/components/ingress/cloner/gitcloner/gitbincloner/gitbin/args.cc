/*
 * Decides whether a value from a job may appear on a git command line, and classifies reference
 * texts. ValidateArguments calls Validate on each argument in turn, and each validator either
 * returns a secureArg or an error built on one of the base errors, which callers can recognise
 * through wrapping. URL and ref checks work on the text alone, while the path check also asks the
 * file system where the name leads. Refs go through ValidateReference, which tries the hash, name
 * and relative forms in a fixed order.
 */
#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/args.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <re2/re2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/components/files.h"
#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/text.h"
#include "lib/pathx/pathx.h"
#include "lib/url/url.h"

namespace zvk::gitbin {
namespace {

using text::Lower;
using text::TrimSpace;

// The URL set leaves out "!", "[", "]", "*", "?" and "~", which the path set refuses. In a URL "?"
// starts a query and brackets enclose an IPv6 host. "&" is in both sets, so a query with two
// parameters is refused.
constexpr std::string_view kUrlShellMeta = ";&|$`\\<>{}()";
constexpr std::string_view kPathShellMeta = ";&|$`\\!<>{}()[]*?~";

bool HasAnyOf(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

bool HasControlChar(std::string_view text) {
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and pass the "<=
    // 0x1F" test, so UTF-8 text would be taken for control characters.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x1F || b == 0x7F) return true;
  }
  return false;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An empty text passes, so the hash checks below test the length as well.
bool AllHex(std::string_view text) {
  for (const char c : text) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

Error InvalidArgument(const Error& base) { return Errorf("failed to validate argument: {}", base); }

bool IsPathSpecReference(std::string_view ref) { return ref == "." || ref == ".."; }

bool IsFullHash(std::string_view ref) {
  return (ref.size() == 40 || ref.size() == 64) && AllHex(ref);
}

// An odd-length text decodes once a "0" is put in front, so any run of hex digits qualifies.
bool IsPartialHash(std::string_view ref) {
  // The range stops short of a full SHA-1 id. Hex texts outside both hash checks, such as "abc"
  // with three digits, are left to the ref name rules.
  return ref.size() >= 4 && ref.size() <= 39 && AllHex(ref);
}

bool IsPeeledTag(std::string_view ref) { return ref.size() > 3 && ref.ends_with("^{}"); }

bool IsRelativeReference(std::string_view ref) {
  // A name followed by any chain of suffixes, for example "HEAD~2^1" or "main@{1}". The number
  // after "^" or "~" may be missing, but the braces must not be empty.
  static const RE2 kRelative(R"(^([A-Za-z0-9._/\-]+|HEAD)((\^(\d+)?|~(\d+)?|@\{[^}]+\}))*$)");
  return RE2::FullMatch(ref, kRelative);
}

// Absolute form of `path` against the process's working directory, cleaned lexically.
Result<std::string> AbsPath(std::string_view path) {
  if (pathx::IsAbs(path)) return pathx::Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return Fail(fmt::format("getwd: {}", components::ErrnoText(errno)));
  }
  return pathx::Join({buf, path});
}

// Whether `name` can be looked up inside the directory `root` without a link leading out of it.
// A name that does not exist is fine.
bool StaysInside(int root, const std::string& name) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // RESOLVE_BENEATH makes the kernel itself refuse a link that leaves root, so no separate link
  // reading is needed that could be outdated by the time of the lookup. O_PATH above means that no
  // read permission on the target is required.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, name.c_str(), &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return true;
    }
    // With RESOLVE_BENEATH the kernel may answer EAGAIN when a rename or mount change races with
    // the lookup, so this is a reason to retry, not a refusal.
    if (errno == EINTR || errno == EAGAIN) continue;
    // Every other failure counts as leaving the directory, including ENOSYS from a kernel without
    // openat2.
    return errno == ENOENT;
  }
}

}  // namespace

// The detail must stay last and follow ": ", because recordSecurityBlockIfApplicable reads it back
// from the text after the last such separator. The two functions below keep the same form.
Error NewErrUnsupportedProtocol(std::string_view scheme) {
  return Errorf("{}: {}", ErrUnsupportedProtocol, scheme);
}

Error NewErrSuspiciousURLPattern(std::string_view pattern) {
  return Errorf("{}: {}", ErrSuspiciousURLPattern, pattern);
}

Error NewErrInvalidPathFormat(std::string_view violation) {
  return Errorf("{}: {}", ErrInvalidPathFormat, violation);
}

secureArg constantArg(std::string_view value) { return secureArg(std::string(value)); }

Result<secureArg> urlArgument::Validate() const {
  // Outer white space is dropped before the checks, and the trimmed text is what becomes the
  // secured argument.
  const std::string text(TrimSpace(value_));
  if (HasControlChar(text)) return Fail(NewErrSuspiciousURLPattern("control_chars"));
  auto u = url::ParseRequestURI(text);
  if (!u) return Fail(InvalidArgument(ErrInvalidUrlFormat));
  // Lower-casing lets "HTTPS" pass as "https"; a refused scheme is also reported in lower case.
  const std::string scheme = Lower(u->Scheme);
  if (scheme != "https" && scheme != "http" && scheme != "ssh") {
    return Fail(NewErrUnsupportedProtocol(scheme));
  }
  if (HasAnyOf(text, kUrlShellMeta) || HasAnyOf(u->Hostname(), kUrlShellMeta)) {
    return Fail(NewErrSuspiciousURLPattern("shell_metachar"));
  }
  // ssh would read a user or host that starts with a dash as an option ("-oProxyCommand=...").
  if ((u->User && u->User->Username.starts_with('-')) || u->Hostname().starts_with('-')) {
    return Fail(NewErrSuspiciousURLPattern("leading_dash"));
  }
  static const RE2 kTraversal(R"(\.\.[\\/])");
  if (RE2::PartialMatch(u->Path, kTraversal)) {
    return Fail(NewErrSuspiciousURLPattern("path_traversal"));
  }
  return secureArg(text);
}

Result<secureArg> refArgument::Validate() const {
  // The dash test is needed besides ValidateReference, which would accept "-x" as a symbolic ref,
  // while git would read it as an option.
  if (value_.starts_with('-') || !ValidateReference(value_)) {
    return Fail(InvalidArgument(ErrInvalidRefFormat));
  }
  return secureArg(value_);
}

Result<secureArg> pathArgument::Validate() const {
  if (value_.starts_with('-')) return Fail(NewErrInvalidPathFormat("leading_dash"));
  if (HasAnyOf(value_, kPathShellMeta)) return Fail(NewErrInvalidPathFormat("shell_metachar"));
  // The absolute form serves only the check; on success the value is returned as given. A relative
  // value is therefore judged against the working directory of this process.
  auto abs = AbsPath(value_);
  if (!abs) {
    return Fail(
        Errorf("{}: failed to resolve absolute path: {}", ErrInvalidPathFormat, abs.error()));
  }
  // The file-system root has no parent to confine it.
  if (*abs == "/") return Fail(NewErrInvalidPathFormat("traversal"));
  // For "/work/x/../repo" the cleaned path is "/work/repo", so "/work" is opened and "repo" is
  // looked up inside it. The parent must already exist, while the target itself may be missing.
  const std::string parent = pathx::Dir(*abs);
  const int root = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    const Error cause(fmt::format("open {}: {}", parent, components::ErrnoText(errno)));
    return Fail(Errorf("{}: failed to open parent directory: {}", ErrInvalidPathFormat, cause));
  }
  const bool inside = StaysInside(root, pathx::Base(*abs));
  ::close(root);
  if (!inside) return Fail(NewErrInvalidPathFormat("traversal"));
  return secureArg(value_);
}

std::shared_ptr<const UserArgument> UrlArg(std::string value) {
  return std::make_shared<urlArgument>(std::move(value));
}
std::shared_ptr<const UserArgument> RefArg(std::string value) {
  return std::make_shared<refArgument>(std::move(value));
}
std::shared_ptr<const UserArgument> PathArg(std::string value) {
  return std::make_shared<pathArgument>(std::move(value));
}

// It is all or nothing: after a failure the texts already secured are dropped, so a caller never
// gets a partial argument list.
Result<std::vector<secureArg>> ValidateArguments(
    const std::vector<std::shared_ptr<const UserArgument>>& args) {
  std::vector<secureArg> out;
  out.reserve(args.size());
  for (const auto& arg : args) {
    auto s = arg->Validate();
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<Hash> NewHash(std::string_view text) {
  if (text.size() % 2 != 0 || !AllHex(text)) return std::nullopt;
  // Lower-casing makes ids that differ only in letter case compare equal. The format follows from
  // the length: 64 digits give SHA256, other lengths SHA1.
  return Hash(Lower(text), text.size() == 64 ? ObjectFormat::SHA256 : ObjectFormat::SHA1);
}

Reference NewHashReference(ReferenceName name, Hash hash) {
  return Reference(ReferenceType::FullHash, std::move(name), std::move(hash));
}

// The order matters because the forms overlap. "deadbeef" is also a valid ref name but is reported
// as a PartialHash, and "." would match the relative pattern if it were not caught first. "HEAD~1"
// gets to the last rule because ref names may not contain "~".
Result<ReferenceType> ValidateReference(std::string_view ref) {
  if (IsPathSpecReference(ref)) return ReferenceType::PathSpec;
  if (IsFullHash(ref)) return ReferenceType::FullHash;
  if (IsPartialHash(ref)) return ReferenceType::PartialHash;
  if (IsSymbolicRef(ref) || IsPeeledTag(ref)) return ReferenceType::SymbolicRef;
  if (IsRelativeReference(ref)) return ReferenceType::RelativeReference;
  return Fail(ErrInvalidRefFormat);
}

bool IsSymbolicRef(std::string_view ref) {
  if (ref == "HEAD") return true;
  if (ref.empty() || ref == "@") return false;
  if (ref.starts_with('/') || ref.ends_with('/') || ref.ends_with('.')) return false;
  if (ref.find("//") != std::string_view::npos || ref.find("..") != std::string_view::npos ||
      ref.find("@{") != std::string_view::npos) {
    return false;
  }
  if (HasControlChar(ref) || HasAnyOf(ref, " ~^:?*[\\")) return false;
  // Checks each part between slashes, since the leading dot and ".lock" rules hold for every part:
  // "a/.b" and "a.lock/c" are both refused. After the last part, start is one past the size, which
  // ends the loop.
  for (size_t start = 0; start <= ref.size();) {
    size_t end = ref.find('/', start);
    if (end == std::string_view::npos) end = ref.size();
    const std::string_view part = ref.substr(start, end - start);
    if (part.empty() || part.starts_with('.') || part.ends_with(".lock")) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace zvk::gitbin
