// A stand-in for object storage reached through pre-signed URLs, on loopback: PUT stores an
// object, PATCH appends to it, GET and HEAD read it. The query (the signature of a real URL) is
// recorded but not checked. Tests can script answers and delays per path, have answers gzipped,
// and read back every request with its headers and body.
//
//   auto store = fakes::BlobStore::Start({.TLS = true});
//   (*store)->Script("PUT", "/logs/1", {.Status = 503});   // the next PUT there fails
//   ... upload to (*store)->URL("/logs/1?sig=x"), trusting (*store)->CertFile() ...
//   EXPECT_EQ((*store)->Object("/logs/1"), "...");
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "test/fakes/fake_service.h"

namespace zvk::fakes {

struct BlobStoreOptions {
  // HTTPS with a certificate made for the loopback names at start (see CertFile).
  bool TLS = false;
  // Bodies of GET answers gzip-compressed, with "Content-Encoding: gzip".
  bool Gzip = false;
  // The loopback address to listen on; another one (127.0.0.2) stands for a second host.
  std::string Host = "127.0.0.1";
};

// An answer given instead of the store's own, after an optional delay.
struct BlobAnswer {
  int Status = 200;
  std::string Body = {};
  std::vector<std::pair<std::string, std::string>> Headers = {};
  std::chrono::milliseconds Delay{0};
};

class BlobStore {
 public:
  [[nodiscard]] static Result<std::unique_ptr<BlobStore>> Start(BlobStoreOptions opts = {});
  ~BlobStore();
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  // "http://<host>:<port>" (https with TLS) followed by `path_and_query`.
  std::string URL(std::string_view path_and_query) const;
  // The PEM certificate the store serves (its own CA); empty without TLS.
  const std::string& CertFile() const;

  // The stored object at `path`, if any; Put stores one directly.
  std::optional<std::string> Object(const std::string& path) const;
  void Put(const std::string& path, std::string data);

  // Every later request must carry Basic credentials `user`:`password`, or is answered 401
  // (before any scripted answer). Both empty: none again.
  void RequireBasicAuth(const std::string& user, const std::string& password);
  // The next `times` requests with `method` ("" for any) on `path` get `answer` instead of the
  // store's own (the object is not touched); `times` 0 means every later one.
  void Script(std::string method, std::string path, BlobAnswer answer, int times = 1);
  // Every later request on `path` waits this long before it is handled; 0 ends that and lets
  // the requests waiting on `path` go on at once.
  void SetDelay(const std::string& path, std::chrono::milliseconds delay);

  // Every request so far, in order of arrival (bodies as received, after any decoding of a
  // compressed request body).
  std::vector<RecordedRequest> Requests() const;
  // Waits until `pred` holds for the requests so far; false when `timeout` passes first.
  bool WaitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
               std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  explicit BlobStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zvk::fakes
