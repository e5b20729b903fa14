// Helpers for the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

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

}  // namespace zvk::cellarix::api::testing
