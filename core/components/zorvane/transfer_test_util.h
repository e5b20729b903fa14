// Test helpers of the workspace transfers: a key manager that is really enabled (its key
// unwrapped by a stand-in transit engine), decryption of stored blobs, and archive listings by
// GNU tar.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "internal/hyok/kms.h"
#include "internal/hyok/manager.h"
#include "internal/step/step.h"
#include "internal/telemetry/memory_scope.h"
#include "lib/base/context.h"
#include "lib/remotekeyencryption/blob.h"
#include "lib/retryhttp/client.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/cellarix/cellarix_server.h"
#include "test/fakes/hyok/key_services.h"
#include "test/fakes/scoped_env.h"

namespace zvk::zorvane::testutil {

// An enabled key manager whose encryption key is `Key`.
struct EnabledManager {
  fakes::CellarixServer transit;
  std::string Key = fakes::RandomBytes(32);
  std::shared_ptr<hyok::Manager> Manager;

  explicit EnabledManager(const telemetry::Telemetry& tel) {
    fakes::InstallTransit(transit, {});
    hyok::cellarixKmsConfig c{.Address = transit.URL(),
                              .AuthPath = "",
                              .Namespace = "",
                              .Role = "agent-role",
                              .EncodedCACert = "",
                              .KeyName = "state",
                              .KeyVersion = 0};
    const std::string jwt = "header.payload.signature";
    auto kms = hyok::NewCellarixKms(Background(), jwt, c);
    EXPECT_TRUE(kms);
    auto enc = (*kms)->Encrypt(Background(), Key);
    EXPECT_TRUE(enc);
    hyok::Config cfg{.IdentityToken = jwt,
                     .EncryptedDataKey = {"dek-1", hyok::EncodeBase64(enc->Ciphertext)},
                     .GcpKmsConfig = {},
                     .CellarixKmsConfig = c,
                     .AwsKmsConfig = {},
                     .AzureKmsConfig = {}};
    auto m = hyok::InitManagerWithEncryptionDataKey(tel, true, cfg);
    EXPECT_TRUE(m) << m.error().Message();
    Manager = *m;
  }

  // Step data holding the manager as the key initialisation leaves it.
  std::shared_ptr<step::ProcessData> Data() const {
    auto d = step::NewProcessData();
    d->WithData("hyok-manager", Manager);
    return d;
  }

  // The plaintext of a blob bound to `object_id`.
  std::string Decrypt(const std::string& blob, const std::string& object_id) const {
    retryhttp::BytesReader src(blob);
    auto r = remotekeyencryption::NewStreamReader(Key, object_id, src);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return "";
    auto plain = retryhttp::ReadAll(**r);
    EXPECT_TRUE(plain) << plain.error().Message();
    return plain ? *plain : "";
  }
};

// A loopback blob store; fails the test when it cannot start.
inline std::unique_ptr<fakes::BlobStore> StartStore() {
  auto s = fakes::BlobStore::Start();
  EXPECT_TRUE(s);
  return s ? std::move(*s) : nullptr;
}

// A whole file's bytes.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A client that retries quickly.
inline std::shared_ptr<retryhttp::Client> FastClient(int retries = 2) {
  auto c = retryhttp::NewClient();
  c->RetryMax = retries;
  c->RetryWaitMin = std::chrono::milliseconds(1);
  c->RetryWaitMax = std::chrono::milliseconds(5);
  return c;
}

// The member names of a gzip-compressed tar archive as GNU tar lists them.
inline std::string TarList(const fakes::TempDir& scratch, const std::string& archive) {
  const std::string file = scratch.Write("listed.tgz", archive);
  std::string out;
  FILE* p = ::popen(("tar -tzf '" + file + "' 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) out += "<tar exit " + std::to_string(status) + ">";
  return out;
}

}  // namespace zvk::zorvane::testutil
