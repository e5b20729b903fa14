/*
 * Helpers for reading a descriptor to its end under a size limit and for turning bytes into
 * hexadecimal or base64 text. The base64 work is done by OpenSSL's block functions, and the code
 * around them sizes the buffers, trims the results and checks the input.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/slug/internal/escapingfs/escapingfs.h"
#include "lib/slug/sourcebundle/internal.h"

namespace zvk::sourcebundle::internal {

// Reads from the descriptor's current position and leaves it open; name serves only the error
// texts.
Result<std::string> ReadAll(int fd, std::string_view name, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt read before any data arrives; that is no failure, so the call is
      // repeated.
      if (errno == EINTR) continue;
      return Fail(escapingfs::MakePathError("read", name, errno));
    }
    if (n == 0) return out;
    // Tested before appending, so out never grows past limit. A file of exactly limit bytes is
    // accepted.
    if (out.size() + static_cast<size_t>(n) > limit) {
      return Fail(fmt::format("read {}: file is larger than {} bytes", name, limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    // char may be signed; without the cast a byte such as 0xAB could give a negative index. It
    // yields 10 and 11, hence "ab".
    auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string Base64Std(std::string_view data) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. Five bytes need 4 * 2 + 1 = 9; the call returns 8 and the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Base64URLRaw(std::string_view data) {
  std::string out = Base64Std(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // With '/' replaced, the result can serve as a single path component.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> DecodeBase64Std(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return Fail("illegal base64 data: length is not a multiple of 4");
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Padding may stand only in the last two positions, and nothing else may follow it: "QQ=A"
    // fails at byte 3.
    bool tail = i + 2 >= text.size();
    if (c == '=' && tail) {
      ++pad;
      continue;
    }
    if (pad > 0 || kAlphabet.find(c) == std::string_view::npos) {
      return Fail(fmt::format("illegal base64 data at input byte {}", i));
    }
  }
  std::string out(3 * (text.size() / 4) + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Fail("illegal base64 data");
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut here: "QUI=" decodes to 3 bytes,
  // less 1 pad, leaving "AB".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace zvk::sourcebundle::internal
