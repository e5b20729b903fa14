/*
 * Feeds the prefix texts in order, then the chunks that Stream produces from the value, into one
 * OpenSSL digest context, and renders the finished sum as hex.
 */
#include "lib/zvjson/digest.h"

#include <openssl/evp.h>

#include <memory>

#include "lib/zvjson/codec.h"

namespace zvk::zvjson {

Result<std::string> DigestJSON(DigestAlgorithm algorithm,
                               std::initializer_list<std::string_view> prefix,
                               const FreeValue& value) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const EVP_MD* md = algorithm == DigestAlgorithm::kSHA256 ? EVP_sha256() : EVP_sha512();
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return Fail("digest setup failed");
  for (std::string_view p : prefix) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  // Stream drains its remaining buffer, final newline included, before it returns, so the whole
  // text has reached the context when the sum is finalized.
  auto st = Stream(value, [&](std::string_view chunk) {
    EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
  });
  if (!st) return Fail(st.error());
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), sum, &n) != 1) return Fail("digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0xA7 becomes 'a', then '7'.
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 15]);
  }
  return out;
}

}  // namespace zvk::zvjson
