// Helpers for the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/cellarix/api/client.h"
#include "test/fakes/cellarix/cellarix_server.h"

namespace zvk::cellarix::api::testing {

// A client of `address` on `cfg` (a fresh default configuration when null) whose retries do not
// wait.
inline std::shared_ptr<Client> ClientFor(const std::string& address,
                                         std::shared_ptr<Config> cfg = nullptr) {
  if (!cfg) cfg = DefaultConfig();
  EXPECT_FALSE(cfg->Error) << cfg->Error->Message();
  cfg->Backoff = [](nanoseconds, nanoseconds, int, const retryhttp::HttpResponse*) {
    return nanoseconds(0);
  };
  auto c = NewClient(cfg);
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) return nullptr;
  EXPECT_TRUE((*c)->SetAddress(address));
  return *c;
}

inline std::shared_ptr<Client> ClientOf(const fakes::CellarixServer& srv) {
  return ClientFor(srv.URL());
}

// One call and the request the stand-in server must have received for it: method, path as sent
// (escapes kept), raw query and body bytes.
struct SentCase {
  std::function<void()> call;
  std::string method, path, query, body;
};

// Runs each call (unrouted requests are answered 404) and checks the one request it sent.
inline void ExpectRequests(fakes::CellarixServer& srv, const std::vector<SentCase>& cases) {
  for (const SentCase& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path + " " + k.body);
    srv.ClearLog();
    k.call();
    ASSERT_EQ(srv.Log().size(), 1u);
    const auto got = srv.Log().back();
    EXPECT_EQ(got.method, k.method);
    EXPECT_EQ(got.raw_path, k.path);
    EXPECT_EQ(got.query, k.query);
    EXPECT_EQ(got.body, k.body);
  }
}

}  // namespace zvk::cellarix::api::testing
