/*
 * Keeps an in-memory object store behind an HTTP server whose handler is Impl::Handle. A request
 * is logged first, then held for its path's delay, checked against the required Authorization, and
 * answered by the first matching script or else from the object map. Server threads and the test's
 * own calls share this state under one mutex. One condition variable wakes both WaitFor, when a
 * request is logged, and held requests, when a delay is lifted or the store stops.
 */
#include "test/fakes/blob_store.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <strings.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "test/fakes/http_server.h"
#include "test/fakes/test_cert.h"

namespace zvk::fakes {
namespace {

// Answers carry this type so the server never compresses them on its own.
constexpr const char* kOctets = "application/octet-stream";

// Compresses in a single deflate call: the buffer is sized from deflateBound, so Z_FINISH is
// expected to reach the end of the stream at once, and any other outcome aborts. Window bits of 15
// + 16 make zlib write a gzip header and trailer instead of its own. Empty input still gives a
// non-empty gzip stream.
std::string Gzip(std::string_view in) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Scripted {
  std::string method;
  std::string path;
  BlobAnswer answer;
  int left;  // 0: unlimited
};

}  // namespace

struct BlobStore::Impl {
  BlobStoreOptions opts;
  std::string cert_dir;
  TestCert cert;
  std::unique_ptr<HttpServer> server;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, std::string> objects;
  std::vector<Scripted> scripts;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::vector<RecordedRequest> requests;
  std::string auth;  // the Authorization every request must carry; "" for none

  // Waits `d` unless the store is stopping. Called with `lock` held.
  void Pause(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d) {
    if (d > std::chrono::milliseconds::zero()) cv.wait_for(lock, d, [this] { return stopping; });
  }

  // Holds `mu` throughout except inside the cv waits, which release it, so no iterator into the
  // maps or scripts may be relied on across a wait.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    RecordedRequest rec{req.method, req.path,  {}, req.body, std::chrono::system_clock::now(),
                        {},         req.target};
    if (const size_t q = req.target.find('?'); q != std::string::npos) {
      rec.Query = req.target.substr(q + 1);
    }
    for (const auto& [k, v] : req.headers) rec.Headers.emplace_back(k, v);
    // Logged before the delay and the credentials check, so WaitFor can see a request that is
    // still held, and a request answered 401 is in the log too.
    requests.push_back(std::move(rec));
    cv.notify_all();

    if (auto it = delays.find(req.path); it != delays.end()) {
      // Lifting the delay lets a request that waits for it go on at once.
      cv.wait_for(lock, it->second, [&] { return stopping || !delays.contains(req.path); });
    }
    if (!auth.empty() && req.get_header_value("Authorization") != auth) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"blobs\"");
      res.set_content("authentication required\n", "text/plain");
      return;
    }
    // The first match in order of Script calls wins, so an unlimited script hides later ones for
    // the same method and path.
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      if (it->path != req.path || (!it->method.empty() && it->method != req.method)) continue;
      // A copy, because erase() destroys the entry and Pause gives up the lock, when Script may
      // reallocate the vector. With `times` 2, `left` goes 2, 1, 0 and the second match erases the
      // entry; one that starts at 0 skips the countdown and stays.
      const BlobAnswer answer = it->answer;
      if (it->left > 0 && --it->left == 0) scripts.erase(it);
      Pause(lock, answer.Delay);
      res.status = answer.Status;
      std::string type = kOctets;
      for (const auto& [k, v] : answer.Headers) {
        // set_content writes Content-Type itself, so a scripted one is handed on as its type
        // argument instead of being set as a header.
        if (strcasecmp(k.c_str(), "Content-Type") == 0) {
          type = v;
        } else {
          res.set_header(k, v);
        }
      }
      Answer(res, answer.Body, type, req.method == "GET" || req.method == "HEAD");
      return;
    }

    // Looked up after the delay, so the answer shows the objects as they stand once the wait is
    // over. Nothing below gives up the lock, which keeps `obj` valid.
    auto obj = objects.find(req.path);
    if (req.method == "PUT") {
      objects[req.path] = req.body;
      res.status = 200;
    } else if (req.method == "PATCH") {
      if (obj == objects.end()) {
        res.status = 404;
      } else {
        obj->second += req.body;
        res.status = 200;
      }
    } else if (req.method == "GET" || req.method == "HEAD") {
      if (obj == objects.end()) {
        res.status = 404;
      } else {
        res.status = 200;
        Answer(res, obj->second, kOctets, true);
      }
    } else {
      res.status = 405;
    }
  }

  // Sets the body (for HEAD the server sends only its length), gzipped when the store says so.
  void Answer(httplib::Response& res, const std::string& body, const std::string& type,
              bool read) const {
    // HEAD is compressed like GET so that its length is that of the gzipped body. Answers to other
    // methods, scripted ones included, go out as they are.
    if (read && opts.Gzip) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(Gzip(body), kOctets);
    } else if (!body.empty()) {
      res.set_content(body, type.c_str());
    }
  }
};

Result<std::unique_ptr<BlobStore>> BlobStore::Start(BlobStoreOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  if (opts.TLS) {
    auto cert = MakeTempTestCert("zvk-blob");
    if (!cert) return Fail(cert.error());
    impl->cert = *cert;
    impl->cert_dir = cert->Dir;
  }
  // The handler keeps a plain pointer to Impl, which stays good when `impl` is moved into the
  // BlobStore because the object itself does not move.
  Impl* raw = impl.get();
  impl->server = std::make_unique<HttpServer>(
      [raw](const httplib::Request& req, httplib::Response& res) { raw->Handle(req, res); },
      impl->cert.CertFile, impl->cert.KeyFile, opts.Host);
  return std::unique_ptr<BlobStore>(new BlobStore(std::move(impl)));
}

BlobStore::BlobStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BlobStore::~BlobStore() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // Reset by hand because handlers use the mutex, cv and maps, which are declared after `server`
  // and would otherwise be destroyed before it.
  impl_->server.reset();
  if (!impl_->cert_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->cert_dir, ec);
  }
}

std::string BlobStore::URL(std::string_view path_and_query) const {
  return impl_->server->URL(std::string(path_and_query));
}

const std::string& BlobStore::CertFile() const { return impl_->cert.CertFile; }

std::optional<std::string> BlobStore::Object(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->objects.find(path);
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second;
}

void BlobStore::Put(const std::string& path, std::string data) {
  std::lock_guard lock(impl_->mu);
  impl_->objects[path] = std::move(data);
}

void BlobStore::RequireBasicAuth(const std::string& user, const std::string& password) {
  const std::string pair = user + ":" + password;
  // Base64 turns every 3 bytes, the last group rounded up, into 4 characters, and EVP_EncodeBlock
  // adds a NUL. For "user:pw", 7 bytes give 4 * 3 + 1 = 13; the call returns 12, and the resize
  // drops the NUL.
  std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(pair.data()),
                                static_cast<int>(pair.size()));
  encoded.resize(static_cast<size_t>(n));
  std::lock_guard lock(impl_->mu);
  impl_->auth = user.empty() && password.empty() ? "" : "Basic " + encoded;
}

void BlobStore::Script(std::string method, std::string path, BlobAnswer answer, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back({std::move(method), std::move(path), std::move(answer), times});
}

void BlobStore::SetDelay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  // Held requests test whether the entry is gone, so only erasing it frees them. Replacing it with
  // another positive delay leaves them on the deadline set when their wait began.
  if (delay > std::chrono::milliseconds::zero()) {
    impl_->delays[path] = delay;
  } else {
    impl_->delays.erase(path);
    impl_->cv.notify_all();
  }
}

std::vector<RecordedRequest> BlobStore::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool BlobStore::WaitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                        std::chrono::milliseconds timeout) const {
  // `pred` is tested once before any waiting and again on each wakeup, with `mu` held, so it must
  // look only at its argument: calling back into the store would lock the mutex twice.
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->requests); });
}

}  // namespace zvk::fakes
