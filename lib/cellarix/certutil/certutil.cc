/*
 * Reads PEM certificates and keys with OpenSSL and hands them on as PEM text. The CA loaders go
 * through AddPEM, which fills a fresh pool, and a PEM text without a certificate is an error.
 * LoadCACerts picks one loader by the first non-empty field of its source, and ConfigureTLS puts
 * the resulting text into the TLS settings. Key pairs take their own route: both files are parsed
 * only to check them, and the text read from disk is what is returned.
 */
#include "lib/cellarix/certutil/certutil.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace zvk::cellarix::certutil {
namespace {

// Far beyond any CA bundle; a larger file is refused instead of read into memory.
constexpr std::uintmax_t kMaxPEMFile = 16 << 20;

// Returns the whole file as bytes. The size limit covers regular files only: 16 << 20 is
// 16,777,216 bytes, so a file of exactly that size is read and one with a byte more is refused
// before it is opened.
Result<std::string> ReadFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec) &&
      std::filesystem::file_size(path, ec) > kMaxPEMFile) {
    return Fail(fmt::format("read {}: file too large", path));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return ss.str();
}

// Adds every certificate of `pem` to `pool`; returns how many were added.
int AddPEM(CertPool& pool, std::string_view pem) {
  // The BIO reads straight from `pem` without a copy of its own, so the text must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  int added = 0;
  // PEM_read_bio_X509 steps over blocks of other types, such as a private key in the same file,
  // and gives null when it can read no further certificate. Each certificate is encoded anew, so
  // text around the blocks does not reach the pool.
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (PEM_write_bio_X509(out.get(), cert) == 1) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(out.get(), &data);
      pool.PEM.append(data, static_cast<std::size_t>(n));
      ++added;
    }
    X509_free(cert);
  }
  // The read that ends the loop leaves an entry in OpenSSL's error queue, at the normal end of
  // input too. Left there, it could be taken for the failure of a later, unrelated call.
  ERR_clear_error();
  pool.Count += added;
  return added;
}

}  // namespace

Result<void> ConfigureTLS(retryhttp::TLSSettings* tls, const CASource& src) {
  if (tls == nullptr) return {};
  // Loading comes before the first change to `tls`; this order is what keeps the settings whole on
  // error.
  auto pool = LoadCACerts(&src);
  if (!pool) return Fail(pool.error());
  if (!*pool) return {};
  tls->CABytes = (*pool)->PEM;
  tls->CAFile.clear();
  tls->CAPath.clear();
  return {};
}

Result<std::optional<CertPool>> LoadCACerts(const CASource* src) {
  if (src == nullptr) return std::optional<CertPool>();
  Result<CertPool> pool = Fail("no source");
  // An earlier field shuts out the later ones even when it fails to load: with CACert and CAPath
  // both set, a bad CACert is an error and the directory is not tried.
  if (!src->CACert.empty()) {
    pool = LoadCAFile(src->CACert);
  } else if (!src->CACertBytes.empty()) {
    pool = AppendCertificate(src->CACertBytes);
  } else if (!src->CAPath.empty()) {
    pool = LoadCAPath(src->CAPath);
  } else {
    return std::optional<CertPool>();
  }
  if (!pool) return Fail(pool.error());
  return std::optional<CertPool>(std::move(*pool));
}

Result<CertPool> LoadCAFile(const std::string& path) {
  auto pem = ReadFile(path);
  if (!pem) return Fail(Errorf("Error loading CA File: {}", pem.error()));
  CertPool pool;
  if (AddPEM(pool, *pem) == 0) {
    return Fail(fmt::format("Error loading CA File: Couldn't parse PEM in: {}", path));
  }
  return pool;
}

Result<CertPool> AppendCertificate(std::string_view pem) {
  CertPool pool;
  if (AddPEM(pool, pem) == 0) return Fail("Error appending CA: Couldn't parse PEM");
  return pool;
}

Result<CertPool> LoadCAPath(const std::string& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // Depth first in lexical order, as a sorted walk visits them.
  std::function<Result<void>(const std::filesystem::path&)> walk =
      [&](const std::filesystem::path& d) -> Result<void> {
    std::vector<std::filesystem::directory_entry> entries;
    for (std::filesystem::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) return Fail(fmt::format("open {}: {}", d.string(), ec.message()));
    // Directory iteration has no defined order, so sorting keeps the pool's text and the first
    // file blamed the same from run to run. A directory is entered at its own place: "a/z.pem"
    // comes before "b.pem".
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename() < b.path().filename();
    });
    for (const auto& e : entries) {
      if (e.is_directory(ec)) {
        if (auto r = walk(e.path()); !r) return r;
      } else {
        files.push_back(e.path());
      }
    }
    return {};
  };
  if (auto r = walk(dir); !r) return Fail(r.error());
  CertPool pool;
  for (const auto& f : files) {
    auto pem = ReadFile(f.string());
    if (!pem) return Fail(Errorf("Error loading file from CAPath: {}", pem.error()));
    if (AddPEM(pool, *pem) == 0) {
      return Fail(fmt::format("Error loading CA Path: Couldn't parse PEM in: {}", f.string()));
    }
  }
  return pool;
}

// The pair keeps the complete text of both files, but only the first certificate is matched
// against the key. In a file that also carries a chain, the certificate of the key has to come
// first.
Result<KeyPair> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert_pem = ReadFile(cert_file);
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = ReadFile(key_file);
  if (!key_pem) return Fail(key_pem.error());
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(
      BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(
      BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  ERR_clear_error();
  if (!cert) return Fail("tls: failed to find any PEM data in certificate input");
  if (!key) return Fail("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return KeyPair{std::move(*cert_pem), std::move(*key_pem)};
}

}  // namespace zvk::cellarix::certutil
