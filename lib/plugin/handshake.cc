/*
 * Holds what host and plugin need to agree on a connection before any protocol runs. The plugin
 * side picks a version with NegotiateVersion, may make a certificate with generateCert, and
 * describes itself in one line of fields separated by bars, built by FormatHandshakeLine.
 * ParseHandshakeLine takes that line apart on the host and checks the fields from left to right,
 * so the first mismatch decides the error. The base64 and integer helpers are strict, and bad
 * input comes back as an error result. The functions share no state of their own.
 */
#include "lib/plugin/handshake.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <limits>
#include <map>

#include "lib/base/gofmt.h"
#include "lib/plugin/openssl_util.h"

namespace zvk::plugin {
namespace {

using internal::Bignum;
using internal::Bio;
using internal::Cert;
using internal::PKey;
using internal::SslError;

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}

bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject, which fits a self-signed one.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  // Position -1 appends.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Builds a self-signed P-521 certificate and returns it as PEM and DER, with its private key as
// PEM. Any failing step ends the whole function with an error, so a caller never gets a partly
// filled result.
Result<GeneratedCert> generateCert() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  if (!key) return Fail(SslError("generating key"));

  Cert cert(X509_new());
  // X.509 counts versions from zero, so 2 means version 3, which is the one that allows
  // extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return Fail(SslError("creating certificate"));
  Bignum serial(BN_new());
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return Fail(SslError("generating serial number"));
  }
  const std::time_t now = std::time(nullptr);
  constexpr long kValidity = 262980L * 3600L;  // 30 years of 365.25 days
  // The start lies 30 seconds in the past, so a peer whose clock runs slightly behind does not
  // reject the certificate as not yet valid.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 30) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + kValidity)) {
    return Fail(SslError("setting validity"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* org = reinterpret_cast<const unsigned char*>("Malvorn");
  const auto* cn = reinterpret_cast<const unsigned char*>("localhost");
  // The issuer is copied from the subject, so both entries have to be added before
  // X509_set_issuer_name runs.
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, org, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return Fail(SslError("setting names"));
  }
  // The certificate is its own authority and is used at both ends of a connection, hence CA:TRUE
  // with keyCertSign, and both clientAuth and serverAuth. Peers that check the host name have to
  // use "localhost".
  if (!AddExt(cert.get(), NID_key_usage,
              "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign") ||
      !AddExt(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") ||
      !AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(cert.get(), NID_subject_alt_name, "DNS:localhost")) {
    return Fail(SslError("adding extensions"));
  }
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // later change would invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) == 0) return Fail(SslError("signing"));

  GeneratedCert out;
  Bio cb(BIO_new(BIO_s_mem()));
  if (!cb || PEM_write_bio_X509(cb.get(), cert.get()) != 1) return Fail(SslError("encoding"));
  out.CertPEM = BioText(cb.get());
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, which is why it is released
  // with OPENSSL_free after the copy.
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return Fail(SslError("encoding"));
  out.CertDER.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);

  // SEC 1 ("EC PRIVATE KEY") form of the key.
  Bio kb(BIO_new(BIO_s_mem()));
  OSSL_ENCODER_CTX* enc =
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  const bool ok = kb && enc && OSSL_ENCODER_to_bio(enc, kb.get()) == 1;
  OSSL_ENCODER_CTX_free(enc);
  if (!ok) return Fail(SslError("marshalling key"));
  out.KeyPEM = BioText(kb.get());
  return out;
}

// Returns the DER form of each certificate in the text, in order. Text without one gives an empty
// list, and reading stops at the first block that cannot be read, keeping those found before it.
std::vector<std::string> CertsFromPEM(std::string_view pem) {
  std::vector<std::string> out;
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) return out;
  for (;;) {
    X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
    if (!c) break;
    unsigned char* der = nullptr;
    const int n = i2d_X509(c, &der);
    if (n > 0) out.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(c);
  }
  // The loop normally ends with a "no start line" error in OpenSSL's queue; it is cleared so that
  // a later, unrelated failure does not report it.
  ERR_clear_error();
  return out;
}

// Encodes without trailing "=" padding: three bytes become four characters, a remainder of one
// byte two characters and of two bytes three. The single byte "M" (0x4D) becomes 0x4D0000, whose
// top two groups of six bits are 19 and 16, giving "TQ".
std::string EncodeBase64Raw(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to uint8_t comes first, because a negative char would otherwise be sign-extended
    // and spoil the higher bits.
    const uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16 |
                       uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8 |
                       uint32_t{static_cast<uint8_t>(bytes[i + 2])};
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    if (rest == 2) out += kB64[(v >> 6) & 63];
  }
  return out;
}

// Collects six bits per character and emits a byte whenever eight are available. "TQ" gives 19 and
// 16, so acc is 0x4D0 with 12 bits: the upper eight are "M" and the four left over are zero. "TR"
// leaves 0001 and is refused. Padding characters and line breaks are illegal too; empty text
// decodes to empty bytes.
Result<std::string> DecodeBase64Raw(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t pos = kB64.find(text[i]);
    if (pos == std::string_view::npos) {
      return Fail(Error(fmt::format("illegal base64 data at input byte {}", i)));
    }
    // Older bits fall off the top of acc on long input. That is harmless, as they have been
    // emitted already and at most 12 low bits are still needed.
    acc = acc << 6 | static_cast<uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A lone trailing character, or left-over bits that are not zero, is not canonical.
  if (text.size() % 4 == 1 || (acc & ((1u << bits) - 1)) != 0) {
    return Fail(Error(fmt::format("illegal base64 data at input byte {}", text.size() - 1)));
  }
  return out;
}

// Accepts an optional sign followed by decimal digits only; blanks, an empty string or a lone sign
// are syntax errors. The error texts quote the input with its sign.
Result<int> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const auto syntax = [&] {
    return Error(fmt::format("strconv.Atoi: parsing {}: invalid syntax", Quote(s)));
  };
  if (digits.empty()) return Fail(syntax());
  long long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(syntax());
    // Sticks at the largest value instead of overflowing, and goes on reading. So
    // "99999999999999999999" is out of range, while the same digits followed by "x" are still a
    // syntax error.
    if (v < std::numeric_limits<long long>::max() / 10)
      v = v * 10 + (c - '0');
    else
      v = std::numeric_limits<long long>::max();
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) {
    return Fail(Error(fmt::format("strconv.Atoi: parsing {}: value out of range", Quote(s))));
  }
  return static_cast<int>(v);
}

// Turns the plugin's line into a checked HandshakeLine. Four fields are required: core version,
// plugin version, network and address. Protocol, certificate and multiplexing flag may follow.
Result<HandshakeLine> ParseHandshakeLine(std::string_view raw, const HandshakeCheck& check) {
  std::string_view line = raw;
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
    line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
    line.remove_suffix(1);
  std::vector<std::string> parts;
  // Empty fields are kept, so positions stay fixed: "1|5||x" gives four parts with an empty third.
  // An empty line gives one empty part and fails the count below.
  for (size_t start = 0;;) {
    const size_t bar = line.find('|', start);
    parts.emplace_back(line.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() < 4) {
    std::string msg = fmt::format("Unrecognized remote plugin message: {}", line);
    if (check.NoLines) msg += "\nFailed to read any lines from plugin's stdout";
    // The diagnosis is asked for only on this failure, and is added only if it has something to
    // say.
    if (check.Diagnose) {
      if (std::string d = check.Diagnose(); !d.empty()) msg += "\n" + d;
    }
    return Fail(Error(msg));
  }

  auto core = Atoi(parts[0]);
  if (!core) return Fail(Errorf("error parsing core protocol version: {}", core.error()));
  // Checked before anything else is interpreted, since the meaning of the other fields depends on
  // the core version.
  if (*core != kCoreProtocolVersion) {
    return Fail(Error(fmt::format(
        "incompatible core API version with plugin. Plugin version: {}, Core version: {}\n\nTo fix "
        "this, the plugin usually only needs to be recompiled.\nPlease report this to the plugin "
        "author",
        parts[0], kCoreProtocolVersion)));
  }

  HandshakeLine out;
  auto version = Atoi(parts[1]);
  if (!version) {
    return Fail(Errorf("Error parsing protocol version {}: {}", Quote(parts[1]), version.error()));
  }
  if (std::find(check.Versions.begin(), check.Versions.end(), *version) == check.Versions.end()) {
    std::vector<std::string> offered;
    for (int v : check.Versions) offered.push_back(std::to_string(v));
    return Fail(Error(
        fmt::format("incompatible API version with plugin. Plugin version: {}, Client versions: {}",
                    *version, FormatList(offered))));
  }
  out.Version = *version;

  runner::NetAddr addr{parts[2], parts[3]};
  // Translation comes before the network check, so the rules below apply to the address the host
  // will really dial.
  if (check.Translator) {
    auto translated = check.Translator->PluginToHost(addr);
    if (!translated) return Fail(translated.error());
    addr = *translated;
  }
  if (addr.network == "tcp") {
    // The last colon is the one before the port, so an IPv6 address such as "[::1]:80" passes.
    // Only the presence of a colon is checked here, not the port number.
    const size_t colon = addr.address.rfind(':');
    if (colon == std::string::npos) {
      return Fail(Error(fmt::format("address {}: missing port in address", addr.address)));
    }
  } else if (addr.network != "unix") {
    return Fail(Error(fmt::format("unknown address type: {}", addr.address)));
  }
  out.Addr = addr;

  // A line of four fields names no protocol and counts as net/rpc, which the host must still
  // allow.
  out.Proto = parts.size() >= 5 ? parts[4] : std::string(kProtocolNetRPC);
  if (std::find(check.AllowedProtocols.begin(), check.AllowedProtocols.end(), out.Proto) ==
      check.AllowedProtocols.end()) {
    std::vector<std::string> allowed(check.AllowedProtocols.begin(), check.AllowedProtocols.end());
    return Fail(Error(fmt::format("unsupported plugin protocol {}. Supported: {}", Quote(out.Proto),
                                  FormatList(allowed))));
  }

  // A sixth field of 50 characters or fewer is ignored without an error, and ServerCertDER stays
  // empty.
  if (parts.size() >= 6 && parts[5].size() > 50) {
    auto der = DecodeBase64Raw(parts[5]);
    if (!der) return Fail(Errorf("error parsing server cert: {}", der.error()));
    // d2i_X509 moves the pointer it is given, so it works on a separate one. The parsed
    // certificate serves only as a check; the DER bytes themselves are kept.
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    if (!cert) return Fail(Errorf("error parsing server cert: {}", SslError("x509")));
    out.ServerCertDER = std::move(*der);
  }

  if (check.GRPCBrokerMultiplex && out.Proto == kProtocolGRPC) {
    // With six fields or fewer the plugin did not announce the feature at all, which gets a longer
    // message than an explicit "false" below.
    if (parts.size() <= 6) {
      return Fail(Errorf(
          "{}; for plugins built with the plugin library, you will need to update the Corvix "
          "dependency and recompile",
          kErrGRPCBrokerMuxNotSupported));
    }
    const std::string& v = parts[6];
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
      out.MuxSupported = true;
    } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
      return Fail(kErrGRPCBrokerMuxNotSupported);
    } else {
      return Fail(Error(fmt::format(
          "error parsing {} as a boolean for gRPC broker multiplexing support", Quote(v))));
    }
  }
  return out;
}

// Writes the fields in the order ParseHandshakeLine reads them. An empty certificate still leaves
// its empty field, so version 5 on unix "/tmp/p" with "grpc", no certificate and the flag ends in
// "|5|unix|/tmp/p|grpc||true", with the flag in seventh place.
std::string FormatHandshakeLine(int version, const runner::NetAddr& addr, std::string_view proto,
                                std::string_view cert_b64, bool announce_mux) {
  std::string line = fmt::format("{}|{}|{}|{}|{}|{}", kCoreProtocolVersion, version, addr.network,
                                 addr.address, proto, cert_b64);
  if (announce_mux) line += "|true";
  return line;
}

// Picks the highest version that both sides know. With "3,5" offered and sets for 4 and 5, the
// result is 5. Without a common version the lowest set is returned rather than an error: "9"
// against 4 and 5 gives 4, and the host then refuses it when it checks the line.
Negotiated NegotiateVersion(std::string_view offered, unsigned protocol_version,
                            const PluginSet& plugins, const VersionedPluginSets& versioned,
                            const std::function<void(std::string_view)>& notice) {
  std::vector<int> client_versions;
  if (!offered.empty()) {
    for (size_t start = 0;;) {
      const size_t next = offered.find(',', start);
      std::string_view piece =
          offered.substr(start, next == std::string_view::npos ? next : next - start);
      // An unreadable piece is reported and skipped, so one bad entry does not spoil the rest of
      // the list.
      if (auto v = Atoi(piece)) {
        client_versions.push_back(*v);
      } else if (notice) {
        notice(fmt::format("server sent invalid plugin version {}", Quote(piece)));
      }
      if (next == std::string_view::npos) break;
      start = next + 1;
    }
  }
  std::sort(client_versions.rbegin(), client_versions.rend());

  VersionedPluginSets sets = versioned;
  // The plain plugin set counts as one more version and replaces a versioned set with the same
  // number.
  if (!plugins.empty()) sets[static_cast<int>(protocol_version)] = plugins;

  Negotiated out;
  // The map is walked from the highest version down and out is overwritten each time, which is how
  // the lowest set remains when nothing matches. With no sets at all, out keeps its defaults.
  for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
    out.Version = it->first;
    out.Plugins = it->second;
    out.Proto = std::string(kProtocolNetRPC);
    if (std::find(client_versions.begin(), client_versions.end(), it->first) !=
        client_versions.end()) {
      return out;
    }
  }
  return out;
}

}  // namespace zvk::plugin
