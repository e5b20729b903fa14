// Loading of trusted CA certificates and client key pairs from PEM files, bytes and directories.
#pragma once

#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/retryhttp/http.h"

namespace zvk::cellarix::certutil {

// Where trusted CA certificates come from; the first one given is used.
struct CASource {
  std::string CACert;       // path of a PEM file
  std::string CACertBytes;  // PEM data
  std::string CAPath;       // directory of PEM files
};

// A set of trusted CA certificates, held as the PEM encoding of each certificate.
struct CertPool {
  std::string PEM;
  int Count = 0;
};

// Makes the pool of `src` the only trusted roots of `tls` (CA bytes; file and directory cleared).
// Nothing changes without settings, or on error; with no source given the system roots stay.
[[nodiscard]] Result<void> ConfigureTLS(retryhttp::TLSSettings* tls, const CASource& src);
// The pool of the first source given (file, bytes, directory); none when none is given.
[[nodiscard]] Result<std::optional<CertPool>> LoadCACerts(const CASource* src);
[[nodiscard]] Result<CertPool> LoadCAFile(const std::string& path);
[[nodiscard]] Result<CertPool> AppendCertificate(std::string_view pem);
// Every file beneath `dir` (walked in lexical order) must hold at least one certificate.
[[nodiscard]] Result<CertPool> LoadCAPath(const std::string& dir);

// A client certificate and its private key, both PEM.
struct KeyPair {
  std::string CertPEM;
  std::string KeyPEM;
};
// Reads and checks a certificate file and its key file: both must hold PEM data of their kind and
// the key must belong to the certificate.
[[nodiscard]] Result<KeyPair> LoadX509KeyPair(const std::string& cert_file,
                                              const std::string& key_file);

}  // namespace zvk::cellarix::certutil
