/*
 * Checks which remote addresses the cloner accepts and how paths are quoted for a remote shell.
 * Tables drive AllowedRemote and QuoteRemotePath directly, while the last test goes through New,
 * which must reject the settings itself.
 */
#include "core/components/ingress/cloner/gitcloner/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/components/ingress/cloner/gitcloner/gitcloner.h"
#include "test/fakes/scoped_env.h"

namespace zvk::gitcloner {
namespace {

// A single quote or exclamation mark closes the quoted run, follows a backslash, then reopens it;
// wow! therefore ends in an empty pair.
TEST(QuoteRemotePath, QuotesAsGitDoes) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/srv/r.git", "'/srv/r.git'"},
           {"a b;$(x)", "'a b;$(x)'"},
           {"it's", R"('it'\''s')"},
           {"wow!", R"('wow'\!'')"},
       }) {
    EXPECT_EQ(QuoteRemotePath(c.in), c.out) << c.in;
  }
}

TEST(AllowedRemote, OnlyHttpHttpsAndSsh) {
  // Expected answers with allow_scp false (repository) and true (submodule). Only git@h:r.git
  // differs; a colon alone is not enough, so ./r:x fails in both.
  struct Case {
    std::string_view address;
    bool repository, submodule;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://h/r.git", true, true},
           {"HTTP://h/r.git", true, true},
           {"ssh://git@h/r.git", true, true},
           {"git@h:r.git", false, true},
           {"git://h/r.git", false, false},
           {"file:///srv/r.git", false, false},
           {"ext::sh -c x", false, false},
           {"/srv/r.git", false, false},
           {"./r:x", false, false},
           {"-oProxyCommand=x:r", false, false},
       }) {
    EXPECT_EQ(AllowedRemote(c.address, false), c.repository) << c.address;
    EXPECT_EQ(AllowedRemote(c.address, true), c.submodule) << c.address;
  }
}

TEST(SshTransport, RefusesHostsAndUsersThatReadAsOptions) {
  for (const std::string url : {"ssh://-oProxyCommand=x/r.git", "ssh://-oProxyCommand=x@h/r.git"}) {
    cloner::Settings s;
    // Settings hold raw JSON, so string values carry their own quotes.
    s["url"] = record::RawJSON{"\"" + url + "\""};
    s["ref"] = record::RawJSON{"\"main\""};
    s["ssh_private_key"] = record::RawJSON{"\"key\""};
    // Refused before anything runs: the cloner never hands such an address to a transport.
    auto c = New({}, s);
    // Must stop here on failure, since error() is read next.
    ASSERT_FALSE(c) << url;
    EXPECT_THAT(c.error().Message(),
                ::testing::HasSubstr("the repository URL's user or host name starts with \"-\""))
        << url;
  }
}

}  // namespace
}  // namespace zvk::gitcloner
