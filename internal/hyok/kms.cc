// Provider selection, the data key of a job's configuration, and the helpers the providers share.
#include "internal/hyok/kms.h"

#include <fmt/format.h>

#include <mutex>
#include <regex>

namespace zvk::hyok {
namespace {

// A character's index is its 6-bit value, so encoding indexes this string and decoding searches
// it.
constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::mutex& MockMu() {
  static std::mutex mu;
  return mu;
}
MockFactory& Mock() {
  static MockFactory f;
  return f;
}

}  // namespace

// Replaces any earlier factory; an empty one makes NewMockKMS fail again.
void RegisterMockKMS(MockFactory factory) {
  std::lock_guard lock(MockMu());
  Mock() = std::move(factory);
}

Result<KMSPtr> NewMockKMS() {
  MockFactory f;
  {
    // Only the copy is made under the lock. The factory runs after it is released, so it may call
    // RegisterMockKMS without deadlocking.
    std::lock_guard lock(MockMu());
    f = Mock();
  }
  if (!f) return Fail("no key management service provider is configured");
  return f();
}

Result<KMSPtr> NewKmsFromConfig(const Context& ctx, const Config& cfg) {
  if (cfg.Empty()) return Fail("hyok kms config is required");
  // A provider section counts as set when it differs from a default-constructed one. If several
  // are set, the first in this order wins.
  if (cfg.AwsKmsConfig != awsKmsConfig{})
    return NewAWSKMS(ctx, cfg.IdentityToken, cfg.AwsKmsConfig);
  if (cfg.AzureKmsConfig != azureKmsConfig{}) {
    return NewAzureKMS(cfg.IdentityToken, cfg.AzureKmsConfig);
  }
  if (cfg.GcpKmsConfig != gcpKmsConfig{})
    return NewGCPKMS(ctx, cfg.IdentityToken, cfg.GcpKmsConfig);
  if (cfg.CellarixKmsConfig != cellarixKmsConfig{}) {
    return NewCellarixKms(ctx, cfg.IdentityToken, cfg.CellarixKmsConfig);
  }
  // Reached when the configuration is not empty but no provider section is set.
  return NewMockKMS();
}

Result<std::string> DataEncryptionKeyFromConfig(const Context& ctx, const Config& cfg) {
  // Tested first because DecodeBase64 accepts empty text and returns an empty string. Decoding
  // then comes before the provider is created, so a malformed key costs no provider setup.
  if (cfg.EncryptedDataKey.EncryptedDek.empty()) return Fail("no encryption key provided");
  auto wrapped = DecodeBase64(cfg.EncryptedDataKey.EncryptedDek);
  if (!wrapped) return Fail(wrapped.error());
  auto kms = NewKmsFromConfig(ctx, cfg);
  if (!kms) return Fail(kms.error());
  // A decryption error is kept in `key` and returned only after the provider has been closed.
  auto key = (*kms)->Decrypt(ctx, *wrapped);
  (void)(*kms)->Close();
  return key;
}

Result<std::pair<std::string, std::string>> parseKeyVaultUri(std::string_view uri) {
  if (uri.empty()) return Fail("hyok failed due to an empty key vault uri");
  constexpr std::string_view kSep = "/keys/";
  // The separator must occur exactly once: "vault/keys/k1" gives {"vault", "k1"}, while
  // "a/keys/b/keys/c" is rejected.
  const size_t at = uri.find(kSep);
  if (at == std::string_view::npos || uri.find(kSep, at + kSep.size()) != std::string_view::npos) {
    return Fail(fmt::format("hyok failed due to an invalid key vault uri: {}", uri));
  }
  return std::pair{std::string(uri.substr(0, at)), std::string(uri.substr(at + kSep.size()))};
}

Result<std::string> parseKeyVersion(std::string_view name) {
  static const std::regex re(
      "projects/([^/]+)/locations/([^/]+)/keyRings/([^/]+)/cryptoKeys/([^/]+)/"
      "cryptoKeyVersions/([^/]+)");
  std::match_results<std::string_view::const_iterator> m;
  // A search, not a full match, so text around the resource name is tolerated. The version ends at
  // the next "/".
  if (!std::regex_search(name.begin(), name.end(), m, re)) {
    return Fail("failed to parse key version from gcp response");
  }
  return m[5].str();
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through uint8_t because char may be signed, and a byte such as 0xff would otherwise set
  // all the higher bits.
  auto at = [&](size_t k) { return uint32_t{static_cast<uint8_t>(bytes[k])}; };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  const size_t rest = bytes.size() - i;
  // One byte left gives two characters and "==", two give three and "=". "Ma" is 0x4d6100 after
  // shifting and becomes "TWE=".
  if (rest > 0) {
    uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict standard decoding: every quantum complete, "=" only as the fill of the last one, and no
// left-over bits.
Result<std::string> DecodeBase64(std::string_view text) {
  auto bad = [](size_t i) {
    return Fail(Error(fmt::format("illegal base64 data at input byte {}", i)));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t q = 0; q < text.size(); q += 4) {
    uint32_t v = 0;
    int have = 0;
    for (size_t k = 0; k < 4; ++k) {
      const size_t i = q + k;
      // The text stops inside a quantum. A single stray character is reported at its own position,
      // otherwise the end of the text is: "QUJDR" gives 4 and "QUJDRA" gives 6.
      if (i >= text.size()) return bad(i == q + 1 ? q : i);
      const char c = text[i];
      if (c == '=') {
        // Fill: at positions 2 or 3 of the last quantum, position 2 followed by a second "=".
        if (k < 2 || q + 4 != text.size()) return bad(i);
        // Reading text[i + 1] is in range because the check above made this the last full quantum.
        if (k == 2 && text[i + 1] != '=') return bad(i + 1);
        break;
      }
      const size_t pos = kB64.find(c);
      if (pos == std::string_view::npos) return bad(i);
      v = v << 6 | static_cast<uint32_t>(pos);
      ++have;
    }
    // Moves a short quantum to where a full one would be: "TWE=" has three values and becomes
    // 0x4d6100, which yields two bytes.
    v <<= 6 * (4 - have);
    out += static_cast<char>((v >> 16) & 0xff);
    if (have >= 3) out += static_cast<char>((v >> 8) & 0xff);
    if (have == 4) out += static_cast<char>(v & 0xff);
    // Left-over bits must be zero, so each byte string has just one accepted encoding: "TWF="
    // leaves 0x40 in the low byte and is refused at byte 2.
    if ((have == 2 && (v & 0xffff) != 0) || (have == 3 && (v & 0xff) != 0)) {
      return bad(q + static_cast<size_t>(have) - 1);
    }
  }
  return out;
}

}  // namespace zvk::hyok
