// Helpers shared by the files of the source bundle package.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zvk::sourcebundle::internal {

// Reads everything from `fd`; more than `limit` bytes is an error naming `name`.
[[nodiscard]] Result<std::string> ReadAll(int fd, std::string_view name, size_t limit);

// Lowercase hexadecimal of `bytes`.
std::string Hex(std::string_view bytes);

// SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Standard padded base64 and its URL-safe unpadded form.
std::string Base64Std(std::string_view data);
std::string Base64URLRaw(std::string_view data);
[[nodiscard]] Result<std::string> DecodeBase64Std(std::string_view text);

}  // namespace zvk::sourcebundle::internal

#include <vector>

namespace zvk::sourcebundle::internal {

// The names in a directory, sorted bytewise, without "." and "..".
[[nodiscard]] Result<std::vector<std::string>> ListDir(const std::string& path);

}  // namespace zvk::sourcebundle::internal
