/*
 * Builds a throwaway self-signed P-256 certificate in memory with OpenSSL, then writes key and
 * certificate as PEM files. Smart pointers own the OpenSSL objects, so an early return frees them.
 * The temporary-directory variant creates a directory, delegates to the plain one and removes the
 * directory again if that fails. Failures come back as error results.
 */
#include "test/fakes/test_cert.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace zvk::fakes {
namespace {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;

Error SSLError(const char* what) { return Error(std::string("test certificate: ") + what); }

// Opens `path` for writing with `mode`, replacing an earlier file.
std::FILE* Create(const std::string& path, mode_t mode) {
  ::unlink(path.c_str());
  // The mode applies only when open creates the file, so the unlink above and O_EXCL keep an old
  // file's looser permissions from surviving.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "w");
  // A failed fdopen leaves the descriptor with the caller.
  if (!f) ::close(fd);
  return f;
}

bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

Result<TestCert> MakeTestCert(const std::string& dir) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(SSLError("generating key"));
  CertPtr cert(X509_new());
  if (!cert) return Fail(SSLError("allocating certificate"));
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zvk test loopback"), -1, -1,
                             0);
  // This copies the name, so the CN must already be in it.
  X509_set_issuer_name(cert.get(), name);
  // In "IP:::1" the first colon ends the type, leaving the address ::1.
  if (!AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") ||
      !AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign")) {
    return Fail(SSLError("adding extensions"));
  }
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Fail(SSLError("signing"));

  TestCert out{.CertFile = dir + "/cert.pem", .KeyFile = dir + "/key.pem", .Dir = ""};
  std::FILE* kf = Create(out.KeyFile, 0600);
  if (!kf) return Fail(SSLError("creating key file"));
  const bool key_ok = PEM_write_PrivateKey(kf, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  // fclose runs first so the file is closed even after a failed write; it also reports errors from
  // flushing buffered data.
  if (std::fclose(kf) != 0 || !key_ok) return Fail(SSLError("writing key file"));
  std::FILE* cf = Create(out.CertFile, 0644);
  if (!cf) return Fail(SSLError("creating certificate file"));
  const bool cert_ok = PEM_write_X509(cf, cert.get());
  if (std::fclose(cf) != 0 || !cert_ok) return Fail(SSLError("writing certificate file"));
  return out;
}

Result<TestCert> MakeTempTestCert(const std::string& prefix) {
  std::string dir = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so dir then holds the real name.
  if (!::mkdtemp(dir.data())) return Fail(Error("creating a certificate directory"));
  auto cert = MakeTestCert(dir);
  if (!cert) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return cert;
  }
  cert->Dir = dir;
  return cert;
}

}  // namespace zvk::fakes
