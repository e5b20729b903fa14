/*
 * Checks the built Disco from the outside: which addresses the alias host resolves to, which host
 * spellings find a credential, and how its source behaves when changed after construction. The
 * pinned services come from the given address, so the expected URLs follow from it.
 */
#include "internal/service_discovery/service_discovery.h"

#include <gtest/gtest.h>

#include "buildsettings/buildsettings.h"

namespace zvk::service_discovery {
namespace {

using svchost::Hostname;

// The address carries a port, which must survive in both URLs and is also part of the key under
// which the token is stored.
TEST(NewServiceDiscovery, PinsTheAliasHostAndKeepsTheTokenForTheHostAsWritten) {
  auto d = NewServiceDiscovery("https://zv.example:8443",
                               {{Hostname("zv.example:8443"), auth::HostCredentialsToken("tok")}});
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  const Hostname alias{std::string(buildsettings::kCLIAliasHost)};
  EXPECT_EQ((*d)->DiscoverServiceURL(alias, "modules.v1")->String(),
            "https://zv.example:8443/api/registry/v1/modules/");
  EXPECT_EQ((*d)->DiscoverServiceURL(alias, "providers.v1")->String(),
            "https://zv.example:8443/api/registry/v1/providers/");

  EXPECT_EQ((*(*d)->CredentialsForHost(Hostname("zv.example:8443")))->Token(), "tok");
  // Other written forms of the same host, and the alias host, have no credentials.
  for (const char* h : {"ZV.example:8443", "zv.example", alias.String().c_str()}) {
    auto c = (*d)->CredentialsForHost(Hostname(h));
    ASSERT_FALSE(c.has_value()) << h;
    // The message repeats the host as it was asked for, upper case included, which shows that the
    // lookup did not rewrite it.
    EXPECT_EQ(c.error().Message(), std::string("credential not found for host ") + h);
  }
}

// With no entries the source starts empty but can still be filled through the Disco.
TEST(NewServiceDiscovery, SourceStoresAndForgets) {
  auto d = NewServiceDiscovery("https://zv.example", {});
  ASSERT_TRUE(d.has_value());
  auto src = (*d)->CredentialsSource();
  ASSERT_TRUE(src->StoreForHost(Hostname("a.example"), auth::HostCredentialsToken("1")));
  // The second store for the same host must replace the first token, so the lookup gives "2".
  ASSERT_TRUE(src->StoreForHost(Hostname("a.example"), auth::HostCredentialsToken("2")));
  EXPECT_EQ((*src->ForHost(Hostname("a.example")))->Token(), "2");
  ASSERT_TRUE(src->ForgetForHost(Hostname("a.example")));
  EXPECT_FALSE(src->ForHost(Hostname("a.example")).has_value());
}

}  // namespace
}  // namespace zvk::service_discovery
