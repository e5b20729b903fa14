// Tests' self-signed certificates, made with the openssl tool: "cert.pem" and "key.pem" in `dir`,
// valid for a day for the subject alternative names `san` (e.g. "DNS:localhost,IP:127.0.0.1").
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zvk::retryhttp::testutil {

inline void MakeSelfSignedCert(const std::string& dir, const std::string& san) {
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
      " -days 1 -subj /CN=test -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem -addext subjectAltName=" + san + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace zvk::retryhttp::testutil
