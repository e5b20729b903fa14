#include "core/components/stacks/correlator/correlator.h"

#include <openssl/evp.h>

#include <array>

namespace zvk::stacks::correlator {

std::string calculateCorrelator(std::string_view staticSalt, std::string_view addr) {
  std::string input;
  input.reserve(staticSalt.size() + 1 + addr.size());
  input.append(staticSalt).append(1, ':').append(addr);

  std::array<unsigned char, 32> digest{};
  unsigned int digest_len = 0;
  // SHA-256 over an in-memory buffer cannot fail short of allocation failure.
  EVP_Digest(input.data(), input.size(), digest.data(), &digest_len, EVP_sha256(), nullptr);

  // 32 bytes encode to 44 characters plus the NUL that EVP_EncodeBlock writes.
  std::array<unsigned char, 45> out{};
  const int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(digest_len));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

}  // namespace zvk::stacks::correlator
