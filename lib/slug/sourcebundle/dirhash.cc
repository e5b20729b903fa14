// The "h1:" directory digest of a package directory.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "lib/slug/internal/escapingfs/escapingfs.h"
#include "lib/slug/sourcebundle/internal.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::sourcebundle {

namespace internal {

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(escapingfs::MakePathError("open", path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Saved at once, because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(escapingfs::MakePathError("readdirent", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace internal

namespace {

// Collects the "/"-separated names of every entry under `dir` that is not a directory, without
// following links.
Result<void> listFiles(const std::string& dir, const std::string& rel,
                       std::vector<std::string>& out) {
  Result<std::vector<std::string>> names = internal::ListDir(dir);
  if (!names) return Fail(names.error());
  for (const std::string& n : *names) {
    std::string path = dir + "/" + n;
    // path is used for system calls, while name is relative to the top directory and ends up in
    // the digest: rel "modules" and n "net" give "modules/net". The digest thus does not depend on
    // where the directory lies.
    std::string name = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    // lstat looks at the entry itself, so a link to a directory is listed as an entry and not
    // entered. Links that form a loop therefore cannot cause endless recursion.
    if (::lstat(path.c_str(), &st) != 0) {
      return Fail(escapingfs::MakePathError("lstat", path, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto ok = listFiles(path, name, out); !ok) return ok;
    } else {
      out.push_back(std::move(name));
    }
  }
  return {};
}

// Lets the digest context be freed on every return, including the early ones on errors.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx newSha256() {
  MdCtx c(EVP_MD_CTX_new());
  EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr);
  return c;
}

// Returns the raw digest, 32 bytes for SHA-256. The length is given because the bytes may include
// zeros. The context takes no more data after this.
std::string finish(EVP_MD_CTX* c) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// SHA-256 of a file's content in lowercase hexadecimal, read in pieces.
Result<std::string> hashFile(const escapingfs::Root& root, const std::string& name) {
  // Opened through the root, so a link is followed only as far as the root allows. O_NONBLOCK
  // avoids waiting on a FIFO.
  Result<escapingfs::Fd> fd = root.OpenFile(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (!fd) return Fail(fd.error());
  MdCtx c = newSha256();
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has failed without reading data, so it is simply repeated.
      if (errno == EINTR) continue;
      return Fail(escapingfs::MakePathError("read", name, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(c.get(), buf, static_cast<size_t>(n));
  }
  return internal::Hex(finish(c.get()));
}

}  // namespace

// Hashes the text made of one line per file, so a changed byte, a renamed file or an added one
// changes the digest. Directories have no line of their own, and an empty one leaves no trace.
Result<std::string> HashDir(const std::string& dir) {
  std::vector<std::string> files;
  if (auto ok = listFiles(dir, "", files); !ok) return Fail(ok.error());
  // Sorting each directory is not enough. The walk yields "a/b" before "a.txt" because "a" sorts
  // before "a.txt", but as full names "a.txt" comes first, since '.' is below '/'.
  std::sort(files.begin(), files.end());
  Result<escapingfs::Root> root = escapingfs::Root::Open(dir);
  if (!root) return Fail(root.error());
  MdCtx outer = newSha256();
  for (const std::string& name : files) {
    // A newline ends a line of the hashed text, so a name containing one could make different
    // directories give the same text.
    if (name.find('\n') != std::string::npos) {
      return Fail("dirhash: filenames with newlines are not supported");
    }
    Result<std::string> sum = hashFile(*root, name);
    if (!sum) return Fail(sum.error());
    // The digits, two spaces and the name, as sha256sum prints them.
    std::string line = *sum + "  " + name + "\n";
    EVP_DigestUpdate(outer.get(), line.data(), line.size());
  }
  // The outer digest is written in base64, so 32 bytes give 44 characters after "h1:", unlike the
  // hexadecimal inner sums.
  return "h1:" + internal::Base64Std(finish(outer.get()));
}

}  // namespace zvk::sourcebundle
