/*
 * Pins what the socket address library returns for parsing, text forms, network containment,
 * ordering, RFC classification, dial and listen arguments, attributes and the startup patterns.
 * Many tests walk a table of cases and put the case's input into the failure trace, so one bad row
 * can be found without stopping the others. The tests share no state: each builds its own
 * addresses, nearly always through the text parsers, so a parser fault can show up far from the
 * parsing tests. Several expectations are exact message texts or whole name lists, and a change of
 * wording or order breaks them.
 */
#include "lib/sockaddr/sockaddr.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "lib/sockaddr/patterns.h"

namespace zvk::sockaddr {
namespace {

TEST(IPv4Addr, ParsingAndTextForms) {
  struct Case {
    const char* in;
    std::string text;  // empty: fails
    // The defaults describe a bare host, so a row names bits and port only where they differ from
    // a full mask and port 0.
    int bits = 32;
    IPPort port = 0;
  };
  // The mapped form counts its prefix over 128 bits: 104 less the 96 bits before the IPv4 part
  // leaves /8. The hexadecimal suffix ffffff00 does not become a /24; the result is the plain host
  // with 32 bits.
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
    // A row that must fail ends here, because the lines below dereference the result.
    if (c.text.empty()) {
      EXPECT_FALSE(a);
      continue;
    }
    // ASSERT rather than EXPECT: it leaves the test before an empty result is dereferenced, and
    // prints the parser's reason.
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
  // A /24 gives up its first and last address, and a /30 keeps the two in the middle. A /31 has
  // none to spare, so both of its addresses count as usable, and a /32 yields its own address
  // twice.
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
  // Leading zeros are kept, so the text has two hexadecimal digits for each octet: 10, 1, 2, 3
  // become 0a, 01, 02, 03.
  EXPECT_EQ(a.AddressHexString(), "0a010203");
  EXPECT_EQ(a.AddressBinString(), "00001010000000010000001000000011");
  EXPECT_EQ(a.Octets(), (std::vector<int>{10, 1, 2, 3}));
  // This mask has sixteen set bits with a gap between them. Maskbits gives 0 for it, so it is not
  // a plain count of set bits.
  EXPECT_EQ(IPv4Addr(0, 0xff00ff00u, 0).Maskbits(), 0);
  EXPECT_EQ((*NewIPv4Addr("10.0.0.1:80")).DialStreamArgs().second, "10.0.0.1:80");
  // The /8 mask alone rules out dialing here. The next line shows that listening accepts port 0,
  // with which the system picks a free port.
  EXPECT_EQ(a.DialStreamArgs().second, "");
  EXPECT_EQ((*NewIPv4Addr("10.0.0.1")).ListenStreamArgs().second, "10.0.0.1:0");
}

TEST(IPv6Addr, ParsingTextAndContainment) {
  struct Case {
    const char* in;
    std::string text;
    int bits = 128;
  };
  // Brackets are accepted with or without a port, but the text form writes them only when there is
  // a port to separate. A dotted IPv4 address is refused rather than mapped into IPv6.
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
  // 8000 sets the 33rd bit, so this /33 is the upper half of the /32 and still lies wholly inside
  // it.
  EXPECT_TRUE(net.Contains(*NewIPv6Addr("2001:db8:8000::/33")));
  EXPECT_FALSE(net.Contains(*NewIPv6Addr("2001:db9::1")));
  // A different kind of address is simply not contained; it is no error.
  EXPECT_FALSE(net.Contains(*NewIPv4Addr("10.0.0.1")));
  // IPv6 has no broadcast address, so the address with all host bits set is usable, unlike in the
  // IPv4 /24 case.
  EXPECT_EQ(net.LastUsable().String(), "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(net.AddressHexString(), "20010db8000000000000000000000000");
}

TEST(SockAddr, ContainsNetwork) {
  struct Case {
    std::string net, other;
    bool want;
  };
  // Picks the kind from the look of the text: a leading slash is a Unix path, a colon without a
  // dot is IPv6, the rest is IPv4. An IPv6 text with a dotted tail would therefore go to the IPv4
  // parser. A mistyped table entry stops the whole test program, as the Must functions do.
  auto parse = [](const std::string& text) -> std::shared_ptr<SockAddr> {
    if (text.starts_with("/")) return std::make_shared<UnixSock>(text);
    if (text.find(':') != std::string::npos && text.find('.') == std::string::npos) {
      return std::make_shared<IPv6Addr>(MustIPv6Addr(text));
    }
    return std::make_shared<IPv4Addr>(MustIPv4Addr(text));
  };
  for (const Case& c : std::initializer_list<Case>{
           {"10.0.0.0/8", "10.1.2.3", true},
           {"10.0.0.0/8", "10.255.255.255", true},
           {"10.0.0.0/8", "10.128.0.0/9", true},
           {"10.0.0.0/8", "10.0.0.0/8", true},
           {"10.0.0.0/8", "10.0.0.0/7", false},  // wider than the network
           {"10.0.0.0/8", "11.0.0.0", false},
           {"10.0.0.0/8", "9.255.255.255", false},
           {"10.1.2.3/8", "10.200.0.1", true},  // the network counts, not the address
           {"0.0.0.0/0", "255.255.255.255", true},
           {"10.0.0.0/8", "::1", false},
           {"10.0.0.0/8", "/run/s.sock", false},
           {"2001:db8::/32", "2001:db8:1::5", true},
           {"2001:db8::/32", "2001:db8:8000::/33", true},
           {"2001:db8::/32", "2001:db8::/31", false},
           {"2001:db8::/32", "2001:db9::1", false},
           {"::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
           {"2001:db8::/32", "10.0.0.1", false},
       }) {
    SCOPED_TRACE(c.net + " " + c.other);
    const auto net = parse(c.net), other = parse(c.other);
    bool got = false;
    // ContainsNetwork is not virtual and each IP class has its own, so the concrete type has to be
    // recovered first. The virtual Contains must then give the same answer.
    if (const auto* v4 = dynamic_cast<const IPv4Addr*>(net.get()))
      got = v4->ContainsNetwork(*other);
    if (const auto* v6 = dynamic_cast<const IPv6Addr*>(net.get()))
      got = v6->ContainsNetwork(*other);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(net->Contains(*other), c.want);
  }
}

TEST(SockAddr, PlatformAddressForms) {
  // inet_ntop reads its input in network byte order, so a value left in host order would print
  // reversed on a little-endian machine. INET_ADDRSTRLEN already counts the closing null.
  auto text4 = [](const in_addr& a) {
    char buf[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &a, buf, sizeof buf));
  };
  auto text6 = [](const in6_addr& a) {
    char buf[INET6_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET6, &a, buf, sizeof buf));
  };
  const IPv4Addr v4 = MustIPv4Addr("10.1.2.3/20");
  EXPECT_EQ(text4(v4.NetIP()), "10.1.2.3");
  EXPECT_EQ(text4(v4.NetIPMask()), "255.255.240.0");
  const IPv4Net net4 = v4.NetIPNet();
  EXPECT_EQ(text4(net4.IP), "10.1.0.0");
  EXPECT_EQ(text4(net4.Mask), "255.255.240.0");
  // In network byte order, as sockets take them.
  const unsigned char want4[4] = {10, 1, 2, 3};
  const in_addr ip4 = v4.NetIP();
  // Compares the bytes as they lie in memory, not the integer, so the check holds on machines of
  // either byte order.
  EXPECT_EQ(std::memcmp(&ip4.s_addr, want4, 4), 0);

  // The /64 boundary falls in the middle, so the network loses the whole lower half, here the
  // groups 1 and 2.
  const IPv6Addr v6 = MustIPv6Addr("2001:db8::1:2/64");
  EXPECT_EQ(text6(v6.NetIP()), "2001:db8::1:2");
  EXPECT_EQ(text6(v6.NetIPMask()), "ffff:ffff:ffff:ffff::");
  const IPv6Net net6 = v6.NetIPNet();
  EXPECT_EQ(text6(net6.IP), "2001:db8::");
  EXPECT_EQ(text6(net6.Mask), "ffff:ffff:ffff:ffff::");
  EXPECT_EQ(text6(MustIPv6Addr("::1").NetIPMask()), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

TEST(SockAddr, MustConstructorsStopOnTextsThatDoNotParse) {
  EXPECT_EQ(MustIPv4Addr("192.0.2.0/24").String(), "192.0.2.0/24");
  EXPECT_EQ(MustIPv6Addr("fe80::/10").String(), "fe80::/10");
  // EXPECT_DEATH runs the call in a child process and matches its error output against a regular
  // expression, which is why the dots are escaped. The message carries the parser's own reason
  // after the quoted text.
  EXPECT_DEATH(MustIPv4Addr("10.0.0.0/33"),
               "Unable to create an IPv4Addr from \"10\\.0\\.0\\.0/33\": Unable to convert "
               "10\\.0\\.0\\.0/33 to an IPv4 address: invalid CIDR netmask");
  EXPECT_DEATH(MustIPv6Addr("10.0.0.1"),
               "Unable to create an IPv6Addr from \"10\\.0\\.0\\.1\": Unable to resolve "
               "\"10\\.0\\.0\\.1\" as an IPv6 address, appears to be an IPv4 address");
  // The text is quoted in plain ASCII: other characters are escaped.
  EXPECT_DEATH(MustIPv4Addr("h\xc3\xa9\xf0\x9f\x98\x80"),
               "Unable to create an IPv4Addr from \"h\\\\u00e9\\\\U0001f600\": ");
}

TEST(SockAddr, ParseErrorsQuoteTheTextInASCII) {
  // The bytes c3 a9 are the UTF-8 form of U+00E9, written as a four-digit escape. The raw string
  // literal keeps the backslash as a character of the expected text.
  EXPECT_EQ(NewIPv4Addr("caf\xc3\xa9").error().Message(),
            R"(Unable to parse "caf\u00e9" to an IPv4 address: invalid IP address)");
  // U+1F600 does not fit in four hexadecimal digits, so it takes the eight-digit form. The inner
  // reason repeats the input unescaped; those bytes stand in a separate ordinary literal because a
  // raw one would not turn \x into bytes.
  EXPECT_EQ(NewIPv6Addr("\xf0\x9f\x98\x80::x").error().Message(),
            R"(Unable to parse "\U0001f600::x" to an IPv6 address: invalid CIDR address: )"
            "\xf0\x9f\x98\x80::x");
  // The quote mark and the newline each become a backslash and one character, so the message stays
  // on one line.
  EXPECT_EQ(NewIPv4Addr("a\"b\n").error().Message(),
            R"(Unable to parse "a\"b\n" to an IPv4 address: invalid IP address)");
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
  // Counts RFC numbers, not blocks: a new RFC in the table needs a new number here, a further
  // block under a known one does not.
  EXPECT_EQ(table.size(), 29u);
  for (const auto& [rfc, blocks] : table) {
    for (const auto& block : blocks) {
      SCOPED_TRACE(fmt::format("{} {}", rfc, block->String()));
      if (const auto* v4 = dynamic_cast<const IPv4Addr*>(block.get())) {
        // The last address of the block is the probe, taken as a single host; a block with too
        // long a prefix would miss it.
        const IPv4Addr inside(v4->BroadcastAddress(), 0xffffffffu, 0);
        EXPECT_TRUE(IsRFC(rfc, inside));
        if (v4->BroadcastAddress() != 0xffffffffu) {
          const IPv4Addr past(v4->BroadcastAddress() + 1, 0xffffffffu, 0);
          // Asks the block itself and not IsRFC, since another block of the same RFC may hold the
          // next address.
          EXPECT_FALSE(v4->Contains(past));
        }
      } else {
        const auto* v6 = dynamic_cast<const IPv6Addr*>(block.get());
        // Whatever is not IPv4 has to be IPv6. The assertion stops the test before a null pointer
        // is used.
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

TEST(SockAddr, DialAndListenArguments) {
  const auto host = *NewIPv4Addr("10.0.0.1:53");
  const auto net = *NewIPv4Addr("10.0.0.0/8");
  const auto bare6 = *NewIPv6Addr("::1");
  const auto port6 = *NewIPv6Addr("[::1]:53");
  const UnixSock unix_sock("/run/s.sock");
  using Args = std::pair<std::string, std::string>;
  struct Case {
    // A reference, because SockAddr is abstract and cannot be stored by value. The addresses above
    // are locals of the test and outlive the table.
    const SockAddr& sa;
    Args dial_packet, dial_stream, listen_packet, listen_stream;
  };
  // The network name is given even when the address text is empty, so a caller has to look at the
  // second part. The bare ::1 shows the difference between the two uses: with port 0 it cannot be
  // dialed but can be listened on.
  for (const Case& c : std::initializer_list<Case>{
           {host,
            {"udp4", "10.0.0.1:53"},
            {"tcp4", "10.0.0.1:53"},
            {"udp4", "10.0.0.1:53"},
            {"tcp4", "10.0.0.1:53"}},
           {net, {"udp4", ""}, {"tcp4", ""}, {"udp4", ""}, {"tcp4", ""}},
           {bare6, {"udp6", ""}, {"tcp6", ""}, {"udp6", "[::1]:0"}, {"tcp6", "[::1]:0"}},
           {port6,
            {"udp6", "[::1]:53"},
            {"tcp6", "[::1]:53"},
            {"udp6", "[::1]:53"},
            {"tcp6", "[::1]:53"}},
           {unix_sock,
            {"unixgram", "/run/s.sock"},
            {"unix", "/run/s.sock"},
            {"unixgram", "/run/s.sock"},
            {"unix", "/run/s.sock"}}}) {
    SCOPED_TRACE(c.sa.String());
    EXPECT_EQ(c.sa.DialPacketArgs(), c.dial_packet);
    EXPECT_EQ(c.sa.DialStreamArgs(), c.dial_stream);
    EXPECT_EQ(c.sa.ListenPacketArgs(), c.listen_packet);
    EXPECT_EQ(c.sa.ListenStreamArgs(), c.listen_stream);
  }
}

TEST(Attributes, NamesAndTexts) {
  // Comparing whole vectors pins the order of the names as well as the set.
  EXPECT_EQ(IPAddrAttrs(),
            (std::vector<AttrName>{"host", "address", "port", "netmask", "network", "mask_bits",
                                   "binary", "hex", "first_usable", "last_usable", "octets"}));
  EXPECT_EQ(IPv4AddrAttrs(), (std::vector<AttrName>{"size", "broadcast", "uint32"}));
  EXPECT_EQ(IPv6AddrAttrs(), (std::vector<AttrName>{"size", "uint128"}));
  EXPECT_EQ(SockAddrAttrs(), (std::vector<AttrName>{"type", "string"}));
  EXPECT_EQ(UnixSockAttrs(), (std::vector<AttrName>{"path"}));
  EXPECT_EQ(IfAddrAttrs(), (std::vector<AttrName>{"flags", "name"}));

  const auto v4 = *NewIPv4Addr("10.1.2.3/24");
  struct Case {
    std::string_view name, want;
  };
  // Here "network" is the address alone, without the "/24" that String would add. An unknown name
  // gives empty text instead of an error.
  for (const Case& c : std::initializer_list<Case>{{"host", "10.1.2.3"},
                                                   {"address", "10.1.2.3"},
                                                   {"port", "0"},
                                                   {"netmask", "255.255.255.0"},
                                                   {"network", "10.1.2.0"},
                                                   {"mask_bits", "24"},
                                                   {"hex", "0a010203"},
                                                   {"first_usable", "10.1.2.1"},
                                                   {"last_usable", "10.1.2.254"},
                                                   {"octets", "10 1 2 3"},
                                                   {"nonsense", ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IPAddrAttr(v4, c.name), c.want);
  }
  // The size counts every address of the network, including the first and the broadcast address:
  // 32 less 24 leaves 8 host bits, so 256.
  EXPECT_EQ(IPv4AddrAttr(v4, "size"), "256");
  EXPECT_EQ(IPv4AddrAttr(v4, "broadcast"), "10.1.2.255");
  // 10 * 16777216 + 1 * 65536 + 2 * 256 + 3 = 167838211.
  EXPECT_EQ(IPv4AddrAttr(v4, "uint32"), "167838211");
  // With no mask bits the size is 2^32, one more than a 32-bit integer can hold.
  EXPECT_EQ(IPv4AddrAttr(*NewIPv4Addr("0.0.0.0/0"), "size"), "4294967296");

  const auto v6 = *NewIPv6Addr("2001:db8::1/64");
  EXPECT_EQ(IPAddrAttr(v6, "netmask"), "ffff:ffff:ffff:ffff::");
  EXPECT_EQ(IPAddrAttr(v6, "network"), "2001:db8::");
  // Octets are decimal and separated by spaces: 20 01 0d b8 in hexadecimal reads 32 1 13 184.
  EXPECT_EQ(IPAddrAttr(v6, "octets"), "32 1 13 184 0 0 0 0 0 0 0 0 0 0 0 1");
  EXPECT_EQ(IPv6AddrAttr(v6, "size"), "18446744073709551616");
  // This is 2^128, one more than the largest uint128, so the text cannot come from a plain 128-bit
  // value. The largest value itself is checked two lines on.
  EXPECT_EQ(IPv6AddrAttr(*NewIPv6Addr("::/0"), "size"), "340282366920938463463374607431768211456");
  EXPECT_EQ(IPv6AddrAttr(*NewIPv6Addr("::1"), "uint128"), "1");
  EXPECT_EQ(IPv6AddrAttr(IPv6Addr(~uint128(0), ~uint128(0), 0), "uint128"),
            "340282366920938463463374607431768211455");

  const UnixSock u("/run/s.sock");
  // A Unix socket passed as an IP address gets a marker text for "netmask" but empty text for
  // "host"; both answers are fixed here.
  EXPECT_EQ(IPAddrAttr(u, "netmask"), "<unsupported type: sockaddr.UnixSock>");
  EXPECT_EQ(IPAddrAttr(u, "host"), "");
  EXPECT_EQ(UnixSockAttr(u, "path"), "/run/s.sock");
  EXPECT_EQ(SockAddrAttr(u, "type"), "UNIX");
  EXPECT_EQ(SockAddrAttr(v6, "type"), "IPv6");
  EXPECT_EQ(SockAddrAttr(v6, "string"), "2001:db8::1/64");

  // The interface fields are given by position: index, MTU, name, hardware address, flags. The
  // expected flag names follow the bit order.
  IfAddr lo{std::make_shared<IPv4Addr>(*NewIPv4Addr("127.0.0.1")),
            {1, 65536, "lo", {}, FlagUp | FlagLoopback | FlagRunning}};
  EXPECT_EQ(IfAddrAttr(lo, "flags"), "up|loopback|running");
  EXPECT_EQ(IfAddrAttr(lo, "name"), "lo");
  EXPECT_EQ(FlagsString(0), "0");
}

TEST(SockAddrs, FilterByTypeKeepsOrder) {
  SockAddrs all;
  all.Items = {std::make_shared<IPv4Addr>(*NewIPv4Addr("10.0.0.1")),
               std::make_shared<UnixSock>("/s"), std::make_shared<IPv6Addr>(*NewIPv6Addr("::1")),
               std::make_shared<IPv4Addr>(*NewIPv4Addr("10.0.0.2"))};
  // The kinds are single bits, so 2 | 4 selects both IP kinds, and the Unix socket with value 1
  // falls into the second list.
  auto [ip, rest] = all.FilterByType(TypeIPv4 | TypeIPv6);
  ASSERT_EQ(ip.Len(), 3u);
  EXPECT_EQ(ip.Items[0]->String(), "10.0.0.1");
  // The second IPv4 address comes after ::1, as in the input: the result is not grouped by kind.
  EXPECT_EQ(ip.Items[2]->String(), "10.0.0.2");
  ASSERT_EQ(rest.Len(), 1u);
  EXPECT_EQ(rest.Items[0]->String(), "/s");
  // Index 3 is still valid because filtering left the source list with its four items.
  all.Swap(0, 3);
  EXPECT_EQ(all.Items[0]->String(), "10.0.0.2");
}

TEST(StartupPatterns, MatchTheirLines) {
  const auto& p = internal::StartupPatterns();
  std::string name, addr;
  // White space may stand before the sign, but a digit may not: in "1-" the sign is not leading.
  EXPECT_TRUE(RE2::PartialMatch(" -1", p.sign));
  EXPECT_FALSE(RE2::PartialMatch("1-", p.sign));
  // The capture starts after the word "adapter" and leaves out the closing colon.
  EXPECT_TRUE(RE2::PartialMatch("Wireless LAN adapter Wi-Fi:", p.if_name, &name));
  EXPECT_EQ(name, "Wi-Fi");
  EXPECT_TRUE(RE2::PartialMatch("   IPv4 Address. . . . . . . . . . . : 192.168.1.5(Preferred)",
                                p.if_addr, &addr));
  // The capture keeps the "(Preferred)" suffix, so code that needs the bare address has to cut it
  // off.
  EXPECT_EQ(addr, "192.168.1.5(Preferred)");
  // Eight digits are required, so ffffff0 fails. ffffff01 has eight but is refused too; its last
  // set bit stands apart from the leading run of ones.
  EXPECT_TRUE(RE2::PartialMatch("10.0.0.1/ffffff00", p.trailing_hex_netmask));
  EXPECT_FALSE(RE2::PartialMatch("10.0.0.1/ffffff0", p.trailing_hex_netmask));
  EXPECT_FALSE(RE2::PartialMatch("10.0.0.1/ffffff01", p.trailing_hex_netmask));
}

}  // namespace
}  // namespace zvk::sockaddr
