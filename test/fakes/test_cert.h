// A self-signed TLS certificate made at test time for the loopback names (127.0.0.1, ::1 and
// localhost), so fakes can serve HTTPS and clients can verify them against it.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace zvk::fakes {

struct TestCert {
  std::string CertFile;  // PEM certificate; also the CA file a client trusts
  std::string KeyFile;   // PEM private key (0600)
  std::string Dir;       // set by MakeTempTestCert: the directory the owner removes
};

// Writes "cert.pem" and "key.pem" into `dir` (which must exist): a fresh P-256 key and a
// certificate valid for a day, for the loopback names.
[[nodiscard]] Result<TestCert> MakeTestCert(const std::string& dir);

// The same in a new temporary directory named after `prefix` (e.g. "zvk-blob").
[[nodiscard]] Result<TestCert> MakeTempTestCert(const std::string& prefix);

}  // namespace zvk::fakes
