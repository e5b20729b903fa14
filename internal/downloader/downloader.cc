#include "internal/downloader/downloader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"
#include "lib/retryhttp/download.h"
#include "lib/uuid/uuid.h"

namespace zvk::downloader {
namespace {

std::mutex client_mu;
std::shared_ptr<retryhttp::Client>& PackageClient() {
  // Default settings and no logger: the downloader's requests are never logged by the client.
  // Each download brings its own bounds: the progress rule.
  static std::shared_ptr<retryhttp::Client> client = [] {
    auto c = retryhttp::NewClient();
    c->Logger = std::monostate{};
    return c;
  }();
  return client;
}

std::shared_ptr<retryhttp::Client> GetClient() {
  std::lock_guard lock(client_mu);
  return PackageClient();
}

std::string Hex(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

std::string Md5Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  return Hex(md, n);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error Errno(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

// Creates `dir` and its missing parents with mode 0700.
Result<void> MkdirAll(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(fmt::format("mkdir {}: not a directory", dir));
  }
  const std::string parent = pathx::Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent); !r) return r;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Errno("mkdir", dir));
  return {};
}

class FdWriter final : public retryhttp::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view b) override {
    size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = ::write(fd_, b.data() + off, b.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A full disk or a failing filesystem takes the next attempt's bytes no better.
        return Fail(retryhttp::Permanent(Error(fmt::format("write: {}", std::strerror(errno)))));
      }
      off += static_cast<size_t>(n);
    }
    return b.size();
  }

 private:
  int fd_;
};

}  // namespace

void SetClientForTesting(std::shared_ptr<retryhttp::Client> client) {
  std::lock_guard lock(client_mu);
  if (!client) {
    client = retryhttp::NewClient();
    client->Logger = std::monostate{};
  }
  PackageClient() = std::move(client);
}

Result<void> verifyChecksum(std::string_view expected, retryhttp::Reader& content) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[64 * 1024];
  for (;;) {
    auto n = content.Read(buf);
    if (!n) {
      EVP_MD_CTX_free(ctx);
      return Fail(Errorf("failed reading payload: {}", n.error()));
    }
    if (*n == 0) break;
    EVP_DigestUpdate(ctx, buf, *n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  const std::string got = Hex(md, len);
  if (Lower(expected) != got) {
    return Fail(Error::Typed(ChecksumMismatch{},
                             fmt::format("expect {}, got {}", Quote(expected), Quote(got))));
  }
  return {};
}

Result<std::string> Download(const Options& opts) {
  // Addresses are often pre-signed: errors show them without query or user information.
  const std::string shown = url::StripForLog(opts.URL);
  const std::string path = pathx::Join({opts.DestDir, Md5Hex(opts.URL)});
  if (auto r = MkdirAll(opts.DestDir); !r) {
    return Fail(Errorf("failed creating directory {}: {}", Quote(opts.DestDir), r.error()));
  }

  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    retryhttp::FileReader cached(fd);
    if (verifyChecksum(opts.Checksum, cached)) return path;
  } else if (errno != ENOENT) {
    return Fail(Errorf("failed opening file {}: {}", Quote(path), Errno("open", path)));
  }

  // No deadline for the whole transfer: a large file on a slow link takes what it takes, so long
  // as it keeps coming.
  const auto download = retryhttp::Download::Start(Background(), opts.Progress);
  auto req = retryhttp::NewRequestWithContext(download->ctx(), "GET", opts.URL);
  if (!req) return Fail(Errorf("failed creating GET request to {}: {}", Quote(shown), req.error()));
  download->Bind(req->http());

  req->SetResponseHandler([&](retryhttp::HttpResponse& resp) -> Result<void> {
    struct CloseBody {
      retryhttp::HttpResponse& r;
      ~CloseBody() { (void)r.Body->Close(); }
    } close_body{resp};
    if (resp.StatusCode != 200) return {};
    auto id = uuid::GenerateUUID();
    if (!id) return Fail(Errorf("failed generating uuid: {}", id.error()));
    const std::string tmp = path + ".download-" + *id;
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return Fail(retryhttp::Permanent(Errorf("failed making temp file: {}", Errno("open", tmp))));
    }
    retryhttp::FileReader file(fd);  // closes the descriptor
    struct RemoveTemp {
      const std::string& p;
      ~RemoveTemp() { ::unlink(p.c_str()); }
    } remove_tmp{tmp};
    FdWriter w(fd);
    // A later attempt that brings the whole file again (its server ignored the range, or the
    // file changed) writes it from the start.
    download->SetRestart([fd]() -> Result<void> {
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        return Fail(retryhttp::Permanent(
            Errorf("failed restarting temp file: {}", Error(std::strerror(errno)))));
      }
      return {};
    });
    struct ClearRestart {
      retryhttp::Download& d;
      ~ClearRestart() { d.SetRestart(nullptr); }
    } clear_restart{*download};
    if (auto c = retryhttp::Copy(w, *resp.Body); !c) {
      return Fail(Errorf("failed saving {}: {}", Quote(shown), c.error()));
    }
    if (auto s = file.Seek(0, retryhttp::Whence::kStart); !s) {
      return Fail(retryhttp::Permanent(Errorf("failed seeking temp file: {}", s.error())));
    }
    if (auto v = verifyChecksum(opts.Checksum, file); !v) {
      const Error failed = Errorf("checksum verify failed: {}", v.error());
      // The whole body arrived and is not the file asked for: the same URL gives the same bytes
      // again, so the request ends here. A failed reading of the saved copy may pass.
      if (v.error().As<ChecksumMismatch>()) return Fail(retryhttp::Permanent(failed));
      return Fail(failed);
    }
    // The local copy that cannot be finished or put in place ends the download like a failed
    // write.
    if (auto c = file.Close(); !c) {
      return Fail(retryhttp::Permanent(Errorf("failed closing temp file: {}", c.error())));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      return Fail(retryhttp::Permanent(
          Errorf("failed moving cache file into place: {}", Errno("rename", tmp))));
    }
    return {};
  });

  auto resp = GetClient()->Do(*req);
  if (!resp) {
    return Fail(Errorf("failed downloading {}: {}", Quote(shown), download->Failure(resp.error())));
  }
  if ((*resp)->StatusCode != 200) {
    return Fail(Errorf("failed downloading {}: {}", Quote(shown),
                       Error(fmt::format("unexpected status code {}", (*resp)->StatusCode))));
  }
  return path;
}

}  // namespace zvk::downloader
