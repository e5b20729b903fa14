/*
 * Drives a BlobStore through a real httplib client and checks both sides: what the client gets
 * back, and what the store logged and kept. Each test starts its own store, so request counts and
 * log indexes begin at zero. Several checks depend on the exact number and order of earlier
 * requests in the same test, so adding a request means adjusting them.
 */
#include "test/fakes/blob_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>

namespace zvk::fakes {
namespace {

using namespace std::chrono_literals;

// ADD_FAILURE records the error but does not stop the test, so callers must check for the null
// pointer with ASSERT_TRUE before using the store.
std::unique_ptr<BlobStore> Start(BlobStoreOptions opts = {}) {
  auto s = BlobStore::Start(opts);
  if (!s) ADD_FAILURE() << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// The scheme in URL("") decides between plain HTTP and TLS. CertFile is empty without TLS, so a CA
// is set only when there is a certificate to verify.
httplib::Client Client(const BlobStore& store) {
  httplib::Client c(store.URL(""));
  if (!store.CertFile().empty()) {
    c.set_ca_cert_path(store.CertFile().c_str());
    c.enable_server_certificate_verification(true);
  }
  return c;
}

// PUT stores, PATCH appends, GET and HEAD read, missing objects are 404; every request is logged
// with its query, headers and body.
TEST(BlobStore, StoresAppendsReadsAndLogs) {
  auto store = Start();
  ASSERT_TRUE(store);
  auto c = Client(*store);
  // Sent before the object exists: PATCH answers 404 and creates nothing, yet it still takes index
  // 0 in the log checked below.
  EXPECT_EQ(c.Patch("/log?sig=1", "x", "text/plain")->status, 404);
  EXPECT_EQ(c.Put("/log?sig=1", {{"X-Test", "yes"}}, "start|", "text/plain")->status, 200);
  EXPECT_EQ(c.Patch("/log?sig=2", "chunk|", "text/plain")->status, 200);
  auto get = c.Get("/log?sig=3");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "start|chunk|");
  auto head = c.Head("/log");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // "start|" and "chunk|" are 6 bytes each, so the length is 12 although HEAD carries no body.
  EXPECT_EQ(head->get_header_value("Content-Length"), "12");
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(c.Get("/other")->status, 404);
  EXPECT_EQ(store->Object("/log"), "start|chunk|");
  store->Put("/seeded", "abc");
  EXPECT_EQ(c.Get("/seeded")->body, "abc");

  const auto reqs = store->Requests();
  // PATCH, PUT, PATCH, GET, HEAD and two more GETs make 7; Object and Put act on the store
  // directly and leave no entry.
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[1].Method, "PUT");
  EXPECT_EQ(reqs[1].Path, "/log");
  EXPECT_EQ(reqs[1].Query, "sig=1");
  EXPECT_EQ(reqs[1].Header("x-test"), "yes");
  EXPECT_EQ(reqs[1].Body, "start|");
  EXPECT_EQ(reqs[2].Body, "chunk|");
  EXPECT_EQ(reqs[4].Method, "HEAD");
  EXPECT_EQ(reqs[4].Query, "");
}

// Scripted answers replace the store's own for as many requests as asked, on one method or all;
// delays hold answers back.
TEST(BlobStore, ScriptedAnswersAndDelays) {
  auto store = Start();
  ASSERT_TRUE(store);
  auto c = Client(*store);
  store->Script("PUT", "/obj", {.Status = 503, .Body = "busy"}, 2);
  store->Script("", "/big", {.Status = 413}, 0);
  store->Script("GET", "/slow",
                {.Status = 200,
                 .Body = "late",
                 .Headers = {{"Content-Type", "text/plain"}, {"ETag", "\"e\""}},
                 .Delay = 200ms});
  EXPECT_EQ(c.Put("/obj", "a", "text/plain")->status, 503);
  EXPECT_EQ(c.Put("/obj", "b", "text/plain")->status, 503);
  EXPECT_EQ(c.Put("/obj", "c", "text/plain")->status, 200);
  EXPECT_EQ(store->Object("/obj"), "c");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Patch("/big", "x", "text/plain")->status, 413);
  EXPECT_EQ(c.Put("/big", "x", "text/plain")->status, 413);
  // The scripted 413 answers returned before the store's own PUT handling, so no object was
  // created.
  EXPECT_EQ(store->Object("/big"), std::nullopt);

  auto t0 = std::chrono::steady_clock::now();
  auto slow = c.Get("/slow");
  ASSERT_TRUE(slow);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_EQ(slow->body, "late");
  EXPECT_EQ(slow->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(slow->get_header_value("ETag"), "\"e\"");
  EXPECT_EQ(c.Get("/slow")->status, 404);  // used up

  store->SetDelay("/obj", 150ms);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Get("/obj")->body, "c");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  // Four requests on /obj, four on /big and two on /slow make 10, scripted answers included.
  EXPECT_TRUE(store->WaitFor([](const auto& r) { return r.size() == 10; }, 5s));

  // Lifting a delay lets the request waiting for it go on at once.
  store->SetDelay("/obj", 10min);
  auto held = std::async(std::launch::async, [&] { return c.Get("/obj"); });
  // The request is logged under the same lock that its delay wait later releases, so once 11 are
  // visible it is already waiting, and the next call really lifts a delay in progress.
  EXPECT_TRUE(store->WaitFor([](const auto& r) { return r.size() == 11; }, 60s));
  store->SetDelay("/obj", 0ms);
  // The 60 s limit is far below the 10 min delay, so being ready here means the wait was cut
  // short, not that it ran out.
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
  auto got = held.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "c");
}

// Over TLS with its own certificate, which a verifying client accepts and a client without it
// refuses; gzip answers arrive compressed and decode to the object.
TEST(BlobStore, TLSAndGzip) {
  auto store = Start({.TLS = true, .Gzip = true});
  ASSERT_TRUE(store);
  ASSERT_THAT(store->URL("/x"), ::testing::StartsWith("https://127.0.0.1:"));
  const std::string body(10000, 'z');
  store->Put("/state", body);

  auto c = Client(*store);
  auto got = c.Get("/state");
  ASSERT_TRUE(got) << httplib::to_string(got.error());
  EXPECT_EQ(got->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(got->body, body);

  // With decompression off, the client hands over the bytes as sent, so the size and the two bytes
  // that open every gzip stream can be checked.
  auto raw = Client(*store);
  raw.set_decompress(false);
  auto packed = raw.Get("/state");
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->body.size(), body.size());
  EXPECT_EQ(packed->body.substr(0, 2), "\x1f\x8b");

  // Same server, but without its certificate as a CA: verification fails and the call gives no
  // response at all, which the false result shows.
  httplib::Client untrusting(store->URL(""));
  untrusting.enable_server_certificate_verification(true);
  EXPECT_FALSE(untrusting.Get("/state"));
}

}  // namespace
}  // namespace zvk::fakes
