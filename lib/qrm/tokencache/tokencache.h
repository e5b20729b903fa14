// Caching token sources of the cloud platform: logins and service principals are kept in a
// per-user cache file shared by the user's processes, workload identities only in memory. One
// process-wide lock serialises every Token call of every caching source.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/oauth2/oauth2.h"

namespace zvk::qrm::tokencache {

using Geo = std::string;

// The supported geographies, in the order messages print them: [eu us].
const std::vector<Geo>& Geographies();

// "<home>/.config/qrm/creds-cache.json"; home from HOME, else the password database.
[[nodiscard]] Result<std::string> TokenCacheFile();

// The user's home directory: HOME, else the password database.
[[nodiscard]] Result<std::string> HomeDir();

// One line on standard error with a local date-and-time prefix ("2006/01/02 15:04:05 ").
void PlainLog(std::string_view line);

[[nodiscard]] Result<std::shared_ptr<oauth2::TokenSource>> NewLoginTokenSource(
    std::string cache_file, std::shared_ptr<oauth2::TokenSource> source,
    std::shared_ptr<const oauth2::Config> oauth_config, Geo geography);
[[nodiscard]] Result<std::shared_ptr<oauth2::TokenSource>> NewServicePrincipalTokenSource(
    std::string cache_file, std::string client_id, std::shared_ptr<oauth2::TokenSource> source,
    Geo geography);
[[nodiscard]] Result<std::shared_ptr<oauth2::TokenSource>> NewWorkloadTokenSource(
    std::string cache_file, std::string resource_name, std::shared_ptr<oauth2::TokenSource> source,
    Geo geography);

// Removes the login entry from the cache file.
[[nodiscard]] Result<void> ClearLoginCache(const std::string& cache_file);

}  // namespace zvk::qrm::tokencache
