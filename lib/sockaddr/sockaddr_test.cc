#include "lib/sockaddr/sockaddr.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zvk::sockaddr {
namespace {

TEST(IPv4Addr, ParsingAndTextForms) {
  struct Case {
    const char* in;
    std::string text;  // empty: fails
    int bits = 32;
    IPPort port = 0;
  };
  for (const Case& c : std::initializer_list<Case>{{"10.0.0.0/8", "10.0.0.0/8", 8},
                                                   {"10.1.2.3/8", "10.1.2.3/8", 8},
                                                   {"192.168.1.1", "192.168.1.1", 32},
                                                   {"127.0.0.1:8200", "127.0.0.1:8200", 32, 8200},
                                                   {"::ffff:10.0.0.1/104", "10.0.0.1/8", 8},
                                                   {"10.0.0.1/ffffff00", "10.0.0.1", 32},
                                                   {"10.0.0.0/33", ""},
                                                   {"2001:db8::1", ""},
                                                   {"not an address", ""}}) {
    SCOPED_TRACE(c.in);
    auto a = NewIPv4Addr(c.in);
    if (c.text.empty()) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->String(), c.text);
    EXPECT_EQ(a->Maskbits(), c.bits);
    EXPECT_EQ(a->Port, c.port);
  }
  EXPECT_EQ(NewIPv4Addr("10.0.0.0/33").error().Message(),
            "Unable to convert 10.0.0.0/33 to an IPv4 address: invalid CIDR netmask");
}

TEST(IPv4Addr, UsableRangesAndAttributes) {
  struct Case {
    const char* in;
    std::string first, last;
  };
  for (const Case& c :
       std::initializer_list<Case>{{"192.168.1.0/24", "192.168.1.1", "192.168.1.254"},
                                   {"10.0.0.0/30", "10.0.0.1", "10.0.0.2"},
                                   {"10.0.0.0/31", "10.0.0.0", "10.0.0.1"},
                                   {"10.0.0.7/32", "10.0.0.7", "10.0.0.7"}}) {
    SCOPED_TRACE(c.in);
    auto a = *NewIPv4Addr(c.in);
    EXPECT_EQ(a.FirstUsable().String(), c.first);
    EXPECT_EQ(a.LastUsable().String(), c.last);
  }
  auto a = *NewIPv4Addr("10.1.2.3/8");
  EXPECT_EQ(a.Network().String(), "10.0.0.0/8");
  EXPECT_EQ(a.Broadcast().String(), "10.255.255.255");
  EXPECT_EQ(a.AddressHexString(), "0a010203");
  EXPECT_EQ(a.AddressBinString(), "00001010000000010000001000000011");
  EXPECT_EQ(a.Octets(), (std::vector<int>{10, 1, 2, 3}));
  EXPECT_EQ(IPv4Addr(0, 0xff00ff00u, 0).Maskbits(), 0);
  EXPECT_EQ((*NewIPv4Addr("10.0.0.1:80")).DialStreamArgs().second, "10.0.0.1:80");
  EXPECT_EQ(a.DialStreamArgs().second, "");
  EXPECT_EQ((*NewIPv4Addr("10.0.0.1")).ListenStreamArgs().second, "10.0.0.1:0");
}

TEST(IPv6Addr, ParsingTextAndContainment) {
  struct Case {
    const char* in;
    std::string text;
    int bits = 128;
  };
  for (const Case& c : std::initializer_list<Case>{{"2001:db8::/32", "2001:db8::/32", 32},
                                                   {"[::1]", "::1"},
                                                   {"[::1]:8200", "[::1]:8200"},
                                                   {"fe80::1", "fe80::1"},
                                                   {"10.0.0.1", ""},
                                                   {"2001:db8::/129", ""}}) {
    SCOPED_TRACE(c.in);
    auto a = NewIPv6Addr(c.in);
    if (c.text.empty()) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->String(), c.text);
    EXPECT_EQ(a->Maskbits(), c.bits);
  }
  EXPECT_EQ(NewIPv6Addr("10.0.0.1").error().Message(),
            "Unable to resolve \"10.0.0.1\" as an IPv6 address, appears to be an IPv4 address");
  auto net = *NewIPv6Addr("2001:db8::/32");
  EXPECT_TRUE(net.Contains(*NewIPv6Addr("2001:db8:1::5")));
  EXPECT_TRUE(net.Contains(*NewIPv6Addr("2001:db8:8000::/33")));
  EXPECT_FALSE(net.Contains(*NewIPv6Addr("2001:db9::1")));
  EXPECT_FALSE(net.Contains(*NewIPv4Addr("10.0.0.1")));
  EXPECT_EQ(net.LastUsable().String(), "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(net.AddressHexString(), "20010db8000000000000000000000000");
}

TEST(SockAddr, CmpOrdersByKindAddressPort) {
  auto v4a = *NewIPv4Addr("10.0.0.1:80"), v4b = *NewIPv4Addr("10.0.0.1:81");
  auto v4c = *NewIPv4Addr("10.0.0.2");
  auto v6 = *NewIPv6Addr("::1");
  UnixSock u("/run/s.sock");
  EXPECT_EQ(Cmp(v4a, v4b), -1);
  EXPECT_EQ(Cmp(v4c, v4a), 1);
  EXPECT_EQ(Cmp(v4a, v4a), 0);
  EXPECT_EQ(Cmp(u, v4a), -1);
  EXPECT_EQ(Cmp(v6, v4c), 1);
  EXPECT_TRUE(u.Equal(UnixSock("/run/s.sock")));
  EXPECT_EQ(TypeString(u.Type()), "UNIX");
}

// For each RFC block: an address inside it is classified, and one just outside it is not.
TEST(KnownRFCs, EveryBlockHoldsItsAddressesOnly) {
  const auto table = KnownRFCs();
  EXPECT_EQ(table.size(), 29u);
  for (const auto& [rfc, blocks] : table) {
    for (const auto& block : blocks) {
      SCOPED_TRACE(fmt::format("{} {}", rfc, block->String()));
      if (const auto* v4 = dynamic_cast<const IPv4Addr*>(block.get())) {
        const IPv4Addr inside(v4->BroadcastAddress(), 0xffffffffu, 0);
        EXPECT_TRUE(IsRFC(rfc, inside));
        if (v4->BroadcastAddress() != 0xffffffffu) {
          const IPv4Addr past(v4->BroadcastAddress() + 1, 0xffffffffu, 0);
          EXPECT_FALSE(v4->Contains(past));
        }
      } else {
        const auto* v6 = dynamic_cast<const IPv6Addr*>(block.get());
        ASSERT_NE(v6, nullptr);
        const IPv6Addr inside(v6->LastAddress(), ~uint128(0), 0);
        EXPECT_TRUE(IsRFC(rfc, inside));
        if (v6->LastAddress() != ~uint128(0)) {
          EXPECT_FALSE(v6->Contains(IPv6Addr(v6->LastAddress() + 1, ~uint128(0), 0)));
        }
      }
    }
  }
  EXPECT_TRUE(IsRFC(1918, *NewIPv4Addr("172.16.5.4")));
  EXPECT_FALSE(IsRFC(1918, *NewIPv4Addr("172.32.0.1")));
  EXPECT_FALSE(IsRFC(1, *NewIPv4Addr("10.0.0.1")));
  EXPECT_EQ((*NewIPv4Addr("10.0.0.1")).CmpRFC(1918, *NewIPv4Addr("8.8.8.8")), -1);
  EXPECT_EQ((*NewIPv4Addr("8.8.8.8")).CmpRFC(1918, *NewIPv4Addr("10.0.0.1")), 1);
}

}  // namespace
}  // namespace zvk::sockaddr
