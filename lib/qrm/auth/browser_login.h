// The interactive login: the user signs in to the platform's authorization server in a web
// browser, which comes back to a short-lived listener on the loopback address with an
// authorization code; the code is exchanged for tokens.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/oauth2/oauth2.h"

namespace zvk::qrm::auth {

struct LoginOptions {
  // How long the login waits for the browser to come back.
  std::chrono::nanoseconds Wait = std::chrono::seconds(120);
  // The URL opener: program and leading arguments; the URL is appended. Run without a shell.
  std::vector<std::string> Opener = {"xdg-open"};
  // Fills the login state's random bytes, false when none can be had; OpenSSL's generator when
  // empty. Tests replace it.
  std::function<bool(std::span<unsigned char>)> RandomBytes{};
  // A request to the callback listener must have sent its whole head within this.
  std::chrono::milliseconds CallbackHeadDeadline = std::chrono::seconds(10);
};

// Runs one login with the OAuth2 settings: prints and opens the authorization URL, waits for the
// callback on the redirect URL's host and port (loopback only) and exchanges the code.
[[nodiscard]] Result<oauth2::Token> GetTokenFromBrowser(const Context& ctx,
                                                        const oauth2::Config& cfg,
                                                        const LoginOptions& opts = {});

// A token source whose every Token runs a browser login.
std::shared_ptr<oauth2::TokenSource> NewBrowserLogin(std::shared_ptr<const oauth2::Config> cfg,
                                                     LoginOptions opts = {});

}  // namespace zvk::qrm::auth
