/*
 * Parses text into IPv4 and IPv6 values, compares and prints them, tests them against address
 * blocks listed by RFC number, and looks up their attributes by name. Addresses and masks are held
 * as host-order integers, so containment and ordering are plain integer comparisons; bytes take
 * network order only on the way in or out. NewIPv4Addr and NewIPv6Addr try one text form after
 * another and return an error if none fits, while the Must forms abort instead. The attribute
 * functions share tables that are built once, before the first lookup, and are only read
 * afterwards.
 */
#include "lib/sockaddr/sockaddr.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "lib/base/gofmt.h"
#include "lib/sockaddr/patterns.h"

namespace zvk::sockaddr {
namespace {

// Masks with every bit set mark a single host; String and the dial and listen arguments test for
// them.
constexpr std::uint32_t kV4Full = 0xffffffffu;
constexpr uint128 kV6Full = ~uint128(0);

// Zero bits need their own case because shifting a 32-bit value by 32 is undefined. For 24 bits
// the shift is 8, which gives 0xffffff00.
std::uint32_t MaskOf4(int bits) { return bits == 0 ? 0 : kV4Full << (32 - bits); }
// The same rule at 128 bits: a shift by the full width is undefined, so a prefix of 0 is answered
// directly.
uint128 MaskOf6(int bits) { return bits == 0 ? 0 : kV6Full << (128 - bits); }

// Counts the leading ones of a mask, and gives 0 for a mask with ones after the first zero.
// 0xffffff00 gives 24; 0xff00ff00 stops at 8, still has bits left after the shift, and gives 0. A
// result of 0 can therefore mean an empty mask or a broken one. The n < width test also keeps a
// full mask from being shifted by its whole width.
template <class U>
int Bits(U mask, int width) {
  int n = 0;
  while (n < width && ((mask >> (width - 1 - n)) & 1) != 0) ++n;
  // A mask of ones followed by zeros only.
  if (n < width && (mask << n) != 0) return 0;
  return n;
}

// Reduces an ordering to exactly -1, 0 or 1. Subtracting unsigned values instead would wrap
// around.
template <class U>
int Compare(U a, U b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::string V4Text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

// Fills from byte 15 backwards, taking the low byte each time, so the result is in network order
// whatever the byte order of the machine.
in6_addr V6Raw(uint128 a) {
  in6_addr raw{};
  for (int i = 15; i >= 0; --i, a >>= 8) raw.s6_addr[i] = static_cast<unsigned char>(a & 0xff);
  return raw;
}

// The integer is in host order, and s_addr must be in network order.
in_addr V4Raw(std::uint32_t a) {
  in_addr raw{};
  raw.s_addr = htonl(a);
  return raw;
}

std::string V6Text(uint128 a) {
  const in6_addr raw = V6Raw(a);
  // INET6_ADDRSTRLEN already counts the closing zero byte, so the longest IPv6 text fits.
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &raw, buf, sizeof buf);
  return buf;
}

template <class U>
std::string Digits(U v, int width, int base) {
  std::string out(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0 && v != 0; --i, v /= static_cast<U>(base)) {
    out[static_cast<std::size_t>(i)] = "0123456789abcdef"[static_cast<int>(v % base)];
  }
  return out;
}

// A bare address as 4 or 16 bytes (IPv4 text gives 4).
bool ParseIP(const std::string& text, std::vector<unsigned char>& out) {
  // IPv4 is tried first, and the number of bytes later tells callers which form the text had. The
  // bytes are in network order, and out is left as it was when neither form parses.
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out.assign(reinterpret_cast<unsigned char*>(&v4), reinterpret_cast<unsigned char*>(&v4) + 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    out.assign(v6.s6_addr, v6.s6_addr + 16);
    return true;
  }
  return false;
}

// The IPv4 address of 4 bytes or of the IPv4-mapped IPv6 form.
bool ToV4(const std::vector<unsigned char>& b, std::uint32_t& out) {
  // The first 12 bytes of an IPv4-mapped address, as in ::ffff:10.0.0.1. The last 4 bytes are then
  // the IPv4 address, here 0x0a000001.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const unsigned char* p = nullptr;
  if (b.size() == 4) p = b.data();
  if (b.size() == 16 && std::memcmp(b.data(), kMapped, 12) == 0) p = b.data() + 12;
  // Other lengths and ordinary IPv6 addresses end here, with out unchanged.
  if (p == nullptr) return false;
  out =
      (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  return true;
}

// Folds the bytes in with the most significant first. It doesn't check the length, so callers make
// sure there are 16 bytes before they use the result as an IPv6 address.
uint128 ToV6(const std::vector<unsigned char>& b) {
  uint128 v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// "host:port" resolved for `family`: the address bytes and the port.
bool Resolve(const std::string& text, int family, std::vector<unsigned char>& addr, IPPort& port) {
  // The last colon splits off the port, so the colons inside a bracketed IPv6 host stay with the
  // host. "[::1]:80" gives "[::1]" and "80".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  const std::string service = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 host needs brackets
  }
  // Only decimal digits pass, which rules out service names, signs and spaces before strtol sees
  // them.
  if (service.empty() || service.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  // strtol returns LONG_MAX when the number is too large, so an overlong run of digits also fails
  // the range check below.
  const long p = std::strtol(service.c_str(), nullptr, 10);
  if (p > 65535) return false;
  // The family limits the answers to the kind the caller wants, and one socket type avoids a
  // repeated entry for each protocol. AI_NUMERICSERV stops any lookup of the port as a service
  // name.
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res) != 0) {
    return false;
  }
  // Only the first answer is used. Its bytes are copied out before freeaddrinfo releases the list.
  bool ok = false;
  if (res != nullptr && res->ai_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    addr.assign(reinterpret_cast<const unsigned char*>(&sin->sin_addr),
                reinterpret_cast<const unsigned char*>(&sin->sin_addr) + 4);
    ok = true;
  } else if (res != nullptr && res->ai_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(res->ai_addr);
    addr.assign(sin6->sin6_addr.s6_addr, sin6->sin6_addr.s6_addr + 16);
    ok = true;
  }
  freeaddrinfo(res);
  port = static_cast<IPPort>(p);
  return ok;
}

// A network name with "address:port" ("[address]:port" for IPv6), or with no address text when
// the value names no single host (and port).
std::pair<std::string, std::string> Args(const char* network, const std::string& address,
                                         IPPort port, bool usable, bool v6) {
  // An empty second string is how callers learn that the value can't be dialed or listened on; the
  // network name is still given.
  if (!usable) return {network, ""};
  if (v6) return {network, fmt::format("[{}]:{}", address, port)};
  return {network, fmt::format("{}:{}", address, port)};
}

// The text quoted with escapes, as error messages show it: characters beyond ASCII are escaped
// too (\u00e9, \U0001f600), so that a message stays plain ASCII.
std::string QuoteASCII(std::string_view s) {
  // Quote runs first, so quotes and control characters are already escaped and only multi-byte
  // characters are left to rewrite.
  const std::string quoted = Quote(s);
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size();) {
    const auto c = static_cast<unsigned char>(quoted[i]);
    if (c < 0x80) {
      out.push_back(quoted[i++]);
      continue;
    }
    // Quote leaves only valid UTF-8 of printable characters unescaped.
    const std::size_t n = c >= 0xf0 ? 4 : (c >= 0xe0 ? 3 : 2);
    std::uint32_t r = c & (n == 2 ? 0x1fu : (n == 3 ? 0x0fu : 0x07u));
    for (std::size_t k = 1; k < n && i + k < quoted.size(); ++k) {
      r = (r << 6) | (static_cast<unsigned char>(quoted[i + k]) & 0x3fu);
    }
    // Four hex digits hold values up to 0xffff; larger ones need the eight-digit form.
    out += r <= 0xffff ? fmt::format("\\u{:04x}", r) : fmt::format("\\U{:08x}", r);
    i += n;
  }
  return out;
}

}  // namespace

// Expects exactly one of the three type values. A combination of type bits, such as FilterByType
// accepts, would abort the program.
std::string TypeString(SockAddrType t) {
  switch (t) {
    case TypeUnix:
      return "UNIX";
    case TypeIPv4:
      return "IPv4";
    case TypeIPv6:
      return "IPv6";
  }
  std::abort();  // unsupported type
}

int SockAddr::CmpRFC(std::uint32_t rfc, const SockAddr& other) const {
  const bool mine = IsRFC(rfc, *this);
  // Between different types only this address is tested, so the result is -1 or 0 and never 1.
  if (Type() != other.Type()) return mine ? -1 : 0;
  const bool theirs = IsRFC(rfc, other);
  if (mine == theirs) return 0;
  return mine ? -1 : 1;
}

// IPv4.

std::string IPv4Addr::String() const {
  if (Port != 0) return fmt::format("{}:{}", V4Text(Address), Port);
  if (Mask == kV4Full) return V4Text(Address);
  return fmt::format("{}/{}", V4Text(Address), Maskbits());
}

bool IPv4Addr::Contains(const SockAddr& other) const { return ContainsNetwork(other); }

bool IPv4Addr::ContainsNetwork(const SockAddr& other) const {
  const auto* o = dynamic_cast<const IPv4Addr*>(&other);
  if (o == nullptr) return false;
  return o->NetworkAddress() >= NetworkAddress() && o->BroadcastAddress() <= BroadcastAddress();
}

// Address and port alone aren't enough: the networks must match as well, and they are compared
// through their text.
bool IPv4Addr::Equal(const SockAddr& other) const {
  const auto* o = dynamic_cast<const IPv4Addr*>(&other);
  return o != nullptr && o->Address == Address && o->Port == Port &&
         o->Network().String() == Network().String();
}

in_addr IPv4Addr::NetIP() const { return V4Raw(Address); }
in_addr IPv4Addr::NetIPMask() const { return V4Raw(Mask); }
IPv4Net IPv4Addr::NetIPNet() const { return {V4Raw(NetworkAddress()), V4Raw(Mask)}; }

std::string IPv4Addr::AddressBinString() const { return Digits(Address, 32, 2); }
std::string IPv4Addr::AddressHexString() const { return Digits(Address, 8, 16); }

IPv4Addr IPv4Addr::FirstUsable() const {
  std::uint32_t a = NetworkAddress();
  if (Maskbits() <= 30) ++a;
  return {a, kV4Full, 0};
}

IPv4Addr IPv4Addr::LastUsable() const {
  std::uint32_t a = BroadcastAddress();
  if (Maskbits() <= 30) --a;
  return {a, kV4Full, 0};
}

bool IPv4Addr::ContainsAddress(std::uint32_t a) const {
  return a >= NetworkAddress() && a <= BroadcastAddress();
}

// Returns 0 for another kind of address, so 0 means either equal or not comparable. Cmp settles
// the types before it calls this.
int IPv4Addr::CmpAddress(const SockAddr& other) const {
  const auto* o = dynamic_cast<const IPv4Addr*>(&other);
  return o == nullptr ? 0 : Compare(Address, o->Address);
}

// Ports are compared across IPv4 and IPv6 alike; a socket without a port counts as equal.
int IPv4Addr::CmpPort(const SockAddr& other) const {
  if (const auto* o = dynamic_cast<const IPv4Addr*>(&other)) return Compare(Port, o->Port);
  if (const auto* o = dynamic_cast<const IPv6Addr*>(&other)) return Compare(Port, o->Port);
  return 0;
}

int IPv4Addr::Maskbits() const { return Bits(Mask, 32); }

std::vector<int> IPv4Addr::Octets() const {
  return {static_cast<int>(Address >> 24), static_cast<int>((Address >> 16) & 0xff),
          static_cast<int>((Address >> 8) & 0xff), static_cast<int>(Address & 0xff)};
}

// Dialing needs one host and a real port, so a network or port 0 gives an empty address.
std::pair<std::string, std::string> IPv4Addr::DialPacketArgs() const {
  return Args("udp4", V4Text(Address), Port, Mask == kV4Full && Port != 0, false);
}
std::pair<std::string, std::string> IPv4Addr::DialStreamArgs() const {
  return Args("tcp4", V4Text(Address), Port, Mask == kV4Full && Port != 0, false);
}
// Listening accepts port 0, which lets the system choose a free port; only the full mask is
// required.
std::pair<std::string, std::string> IPv4Addr::ListenPacketArgs() const {
  return Args("udp4", V4Text(Address), Port, Mask == kV4Full, false);
}
std::pair<std::string, std::string> IPv4Addr::ListenStreamArgs() const {
  return Args("tcp4", V4Text(Address), Port, Mask == kV4Full, false);
}

// IPv6.

std::string IPv6Addr::String() const {
  // The brackets keep the port apart from the colons of the address, and NewIPv6Addr reads the
  // same form back.
  if (Port != 0) return fmt::format("[{}]:{}", V6Text(Address), Port);
  if (Mask == kV6Full) return V6Text(Address);
  return fmt::format("{}/{}", V6Text(Address), Maskbits());
}

bool IPv6Addr::Contains(const SockAddr& other) const { return ContainsNetwork(other); }

// The same range test as for IPv4, with the last address of the block as the upper end because
// IPv6 has no broadcast address.
bool IPv6Addr::ContainsNetwork(const SockAddr& other) const {
  const auto* o = dynamic_cast<const IPv6Addr*>(&other);
  if (o == nullptr) return false;
  return o->NetworkAddress() >= NetworkAddress() && o->LastAddress() <= LastAddress();
}

bool IPv6Addr::Equal(const SockAddr& other) const {
  const auto* o = dynamic_cast<const IPv6Addr*>(&other);
  return o != nullptr && o->Address == Address && o->Port == Port &&
         o->Network().String() == Network().String();
}

in6_addr IPv6Addr::NetIP() const { return V6Raw(Address); }
in6_addr IPv6Addr::NetIPMask() const { return V6Raw(Mask); }
IPv6Net IPv6Addr::NetIPNet() const { return {V6Raw(NetworkAddress()), V6Raw(Mask)}; }

std::string IPv6Addr::AddressBinString() const { return Digits(Address, 128, 2); }
std::string IPv6Addr::AddressHexString() const { return Digits(Address, 32, 16); }

bool IPv6Addr::ContainsAddress(uint128 a) const {
  return a >= NetworkAddress() && a <= LastAddress();
}

int IPv6Addr::CmpAddress(const SockAddr& other) const {
  const auto* o = dynamic_cast<const IPv6Addr*>(&other);
  return o == nullptr ? 0 : Compare(Address, o->Address);
}

int IPv6Addr::CmpPort(const SockAddr& other) const {
  if (const auto* o = dynamic_cast<const IPv4Addr*>(&other)) return Compare(Port, o->Port);
  if (const auto* o = dynamic_cast<const IPv6Addr*>(&other)) return Compare(Port, o->Port);
  return 0;
}

int IPv6Addr::Maskbits() const { return Bits(Mask, 128); }

// Gives 16 values with the most significant first, filled from the low end as the address is
// shifted down.
std::vector<int> IPv6Addr::Octets() const {
  std::vector<int> out(16);
  uint128 a = Address;
  for (int i = 15; i >= 0; --i, a >>= 8)
    out[static_cast<std::size_t>(i)] = static_cast<int>(a & 0xff);
  return out;
}

std::pair<std::string, std::string> IPv6Addr::DialPacketArgs() const {
  return Args("udp6", V6Text(Address), Port, Mask == kV6Full && Port != 0, true);
}
std::pair<std::string, std::string> IPv6Addr::DialStreamArgs() const {
  return Args("tcp6", V6Text(Address), Port, Mask == kV6Full && Port != 0, true);
}
std::pair<std::string, std::string> IPv6Addr::ListenPacketArgs() const {
  return Args("udp6", V6Text(Address), Port, Mask == kV6Full, true);
}
std::pair<std::string, std::string> IPv6Addr::ListenStreamArgs() const {
  return Args("tcp6", V6Text(Address), Port, Mask == kV6Full, true);
}

// Paths are compared as plain text, so two spellings of the same file are not equal.
bool UnixSock::Equal(const SockAddr& other) const {
  const auto* o = dynamic_cast<const UnixSock*>(&other);
  return o != nullptr && o->path_ == path_;
}

// Parsing.

Result<IPv4Addr> NewIPv4Addr(std::string_view input) {
  // Tries prefix notation, then host and port, then a bare address. Prefix notation must come
  // before the bare address, which would reject the slash.
  std::string text(input);
  // A trailing hexadecimal netmask ("/ffffff00" style of all-0-or-f digits) is dropped.
  if (RE2::PartialMatch(text, internal::StartupPatterns().trailing_hex_netmask)) {
    text.resize(text.size() - 9);
  }
  // Text that doesn't look like an address with a decimal prefix falls through to the later forms.
  // One that does is decided here, whether it succeeds or fails.
  if (const auto slash = text.rfind('/'); slash != std::string::npos) {
    std::vector<unsigned char> bytes;
    const std::string bits_text = text.substr(slash + 1);
    // The limit of three digits keeps the number well within the range of atoi.
    if (ParseIP(text.substr(0, slash), bytes) && !bits_text.empty() &&
        bits_text.find_first_not_of("0123456789") == std::string::npos && bits_text.size() <= 3) {
      std::uint32_t a = 0;
      if (!ToV4(bytes, a))
        return Fail(fmt::format("Unable to convert {} to an IPv4 address", text));
      int bits = std::atoi(bits_text.c_str());
      // An IPv4 prefix may be 0 to 32. For the mapped IPv6 form it counts from the start of the
      // 128 bits, so it must be 96 to 128 to cover the fixed part.
      if (bits > 128 || (bytes.size() == 4 && bits > 32) || (bytes.size() == 16 && bits < 96)) {
        return Fail(
            fmt::format("Unable to convert {} to an IPv4 address: invalid CIDR netmask", text));
      }
      if (bits >= 96 && bytes.size() == 16) bits -= 96;
      return IPv4Addr(a, MaskOf4(bits), 0);
    }
  }
  std::vector<unsigned char> bytes;
  IPPort port = 0;
  // A bare IPv4 address has no colon and a bare IPv6 address has no brackets, so Resolve turns
  // both away without a lookup and they reach ParseIP below.
  if (Resolve(text, AF_INET, bytes, port)) {
    std::uint32_t a = 0;
    if (!ToV4(bytes, a)) {
      return Fail(fmt::format("Unable to resolve {} as an IPv4 address", QuoteASCII(text)));
    }
    return IPv4Addr(a, kV4Full, port);
  }
  if (!ParseIP(text, bytes)) {
    return Fail(
        fmt::format("Unable to parse {} to an IPv4 address: invalid IP address", QuoteASCII(text)));
  }
  std::uint32_t a = 0;
  // An IPv6 address that parsed but isn't IPv4-mapped is rejected here.
  if (!ToV4(bytes, a)) {
    return Fail(fmt::format("Unable to string convert {} to an IPv4 address", QuoteASCII(text)));
  }
  return IPv4Addr(a, kV4Full, 0);
}

Result<IPv6Addr> NewIPv6Addr(std::string_view input) {
  const std::string text(input);
  const auto dot = text.find('.'), colon = text.find(':');
  if (colon == std::string::npos || (dot != std::string::npos && dot < colon)) {
    return Fail(
        fmt::format("Unable to resolve {} as an IPv6 address, appears to be an IPv4 address",
                    QuoteASCII(text)));
  }
  std::vector<unsigned char> bytes;
  IPPort port = 0;
  if (Resolve(text, AF_INET6, bytes, port)) {
    if (bytes.size() != 16) {
      return Fail(fmt::format("Unable to resolve {} as a 16byte IPv6 address", QuoteASCII(text)));
    }
    return IPv6Addr(ToV6(bytes), kV6Full, port);
  }
  // Brackets without a port, as in "[::1]", are also accepted as a bare address.
  std::string bare = text;
  if (bare.size() >= 3 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  if (ParseIP(bare, bytes)) {
    if (bytes.size() != 16) {
      return Fail(
          fmt::format("Unable to string convert {} to a 16byte IPv6 address", QuoteASCII(text)));
    }
    return IPv6Addr(ToV6(bytes), kV6Full, 0);
  }
  const auto slash = text.rfind('/');
  const std::string bits_text = slash == std::string::npos ? "" : text.substr(slash + 1);
  // The order of these tests matters: the slash is checked before the text is cut at it, and
  // ParseIP fills the bytes before their count picks the limit of 32 or 128.
  if (slash == std::string::npos || !ParseIP(text.substr(0, slash), bytes) || bits_text.empty() ||
      bits_text.size() > 3 || bits_text.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(bits_text.c_str()) > (bytes.size() == 4 ? 32 : 128)) {
    return Fail(fmt::format("Unable to parse {} to an IPv6 address: invalid CIDR address: {}",
                            QuoteASCII(text), text));
  }
  if (bytes.size() != 16) {
    return Fail(fmt::format("Unable to convert {} to a 16byte IPv6 address", QuoteASCII(text)));
  }
  return IPv6Addr(ToV6(bytes), MaskOf6(std::atoi(bits_text.c_str())), 0);
}

// Meant for text known to be valid, such as the entries of KnownRFCs. Bad input prints the reason
// to stderr and ends the program.
IPv4Addr MustIPv4Addr(std::string_view text) {
  auto v = NewIPv4Addr(text);
  if (!v) {
    fmt::print(stderr, "Unable to create an IPv4Addr from {}: {}\n", QuoteASCII(text),
               v.error().Message());
    std::abort();
  }
  return *v;
}

IPv6Addr MustIPv6Addr(std::string_view text) {
  auto v = NewIPv6Addr(text);
  if (!v) {
    fmt::print(stderr, "Unable to create an IPv6Addr from {}: {}\n", QuoteASCII(text),
               v.error().Message());
    std::abort();
  }
  return *v;
}

int Cmp(const SockAddr& a, const SockAddr& b) {
  if (a.Type() != b.Type()) return Compare(static_cast<int>(a.Type()), static_cast<int>(b.Type()));
  if (const auto* x = dynamic_cast<const IPv4Addr*>(&a)) {
    const auto& y = static_cast<const IPv4Addr&>(b);
    if (int c = x->CmpAddress(y); c != 0) return c;
    return x->CmpPort(y);
  }
  if (const auto* x = dynamic_cast<const IPv6Addr*>(&a)) {
    const auto& y = static_cast<const IPv6Addr&>(b);
    if (int c = x->CmpAddress(y); c != 0) return c;
    return x->CmpPort(y);
  }
  // For the remaining kind the text decides, reduced to -1, 0 or 1.
  return a.String().compare(b.String()) < 0 ? -1 : (a.String() == b.String() ? 0 : 1);
}

std::map<std::uint32_t, std::vector<std::shared_ptr<SockAddr>>> KnownRFCs() {
  // Only the text is kept between calls. Each entry must parse, since the Must functions abort on
  // a bad one, and none of them needs the resolver.
  static const std::pair<std::uint32_t, std::vector<const char*>> kTable[] = {
      {919, {"255.255.255.255/32"}},
      {1122, {"0.0.0.0/8", "127.0.0.0/8"}},
      {1112, {"224.0.0.0/4"}},
      {1918, {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}},
      {2544, {"198.18.0.0/15"}},
      {2765, {"0:0:0:0:0:ffff:0:0/96"}},
      {2928, {"2001::/16"}},
      {3056, {"2002::/16"}},
      {3068, {"192.88.99.0/24", "2002:c058:6301::/120"}},
      {3171, {"224.0.0.0/4"}},
      {3330,
       {"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.0.2.0/24",
        "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/4", "240.0.0.0/4"}},
      {3849, {"2001:db8::/32"}},
      {3927, {"169.254.0.0/16"}},
      {4038, {"0:0:0:0:0:ffff::/96"}},
      {4193, {"fc00::/7"}},
      {4291, {"::/128", "::1/128", "::/96", "::ffff:0:0/96", "fe80::/10", "fec0::/10", "ff00::/8"}},
      {4380, {"2001:0000::/32"}},
      {4773, {"2001:0000::/23"}},
      {4843, {"2001:10::/28"}},
      {5180, {"2001:0200::/48"}},
      {5735, {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24", "198.18.0.0/15"}},
      {5737, {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}},
      {6052, {"64:ff9b::/96"}},
      {6333, {"192.0.0.0/29"}},
      {6598, {"100.64.0.0/10"}},
      {6666, {"0100::/64"}},
      {6890, {"0.0.0.0/8",       "10.0.0.0/8",     "100.64.0.0/10",  "127.0.0.0/8",
              "169.254.0.0/16",  "172.16.0.0/12",  "192.0.0.0/24",   "192.0.0.0/29",
              "192.0.2.0/24",    "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15",
              "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",    "255.255.255.255/32",
              "::1/128",         "::/128",         "64:ff9b::/96",   "::ffff:0:0/96",
              "100::/64",        "2001::/16",      "2002::/16",      "fc00::/7",
              "fe80::/10"}},
      {7335, {"192.0.0.0/29"}},
      {4294967295u,
       {"0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "192.0.0.0/24", "192.0.2.0/24",
        "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "255.255.255.255/32", "::1/128",
        "::/128", "::ffff:0:0/96", "2001:db8::/32", "2001:10::/28", "fe80::/10"}},
  };
  // Each call builds new objects, so a caller can change its map without affecting later calls.
  std::map<std::uint32_t, std::vector<std::shared_ptr<SockAddr>>> out;
  for (const auto& [rfc, blocks] : kTable) {
    auto& list = out[rfc];
    for (const char* b : blocks) {
      // A colon marks an IPv6 block, since IPv4 prefix notation has none.
      if (std::string_view(b).find(':') == std::string_view::npos) {
        list.push_back(std::make_shared<IPv4Addr>(MustIPv4Addr(b)));
      } else {
        list.push_back(std::make_shared<IPv6Addr>(MustIPv6Addr(b)));
      }
    }
  }
  return out;
}

bool IsRFC(std::uint32_t rfc, const SockAddr& sa) {
  const auto table = KnownRFCs();
  auto it = table.find(rfc);
  if (it == table.end()) return false;
  for (const auto& block : it->second) {
    if (block->Contains(sa)) return true;
  }
  return false;
}

}  // namespace zvk::sockaddr

namespace zvk::sockaddr {

namespace internal {
const Patterns& StartupPatterns() {
  // Built on the first call, so the patterns exist even when another static initializer asks for
  // them early.
  static const Patterns patterns;
  return patterns;
}
}  // namespace internal

// The argument is a set of type bits, so several types can be joined with |. Matches go to the
// first list and the rest to the second, both in their old order; 0 puts everything in the second.
std::pair<SockAddrs, SockAddrs> SockAddrs::FilterByType(int types) const {
  std::pair<SockAddrs, SockAddrs> out;
  for (const auto& sa : Items) {
    ((sa->Type() & types) != 0 ? out.first : out.second).Items.push_back(sa);
  }
  return out;
}

std::string FlagsString(unsigned flags) {
  static constexpr const char* kNames[] = {"up",           "broadcast", "loopback",
                                           "pointtopoint", "multicast", "running"};
  std::string out;
  // Bit i stands for name i. Flags of 19 have bits 0, 1 and 4 set and give
  // "up|broadcast|multicast". Higher bits are ignored, and "0" means no named bit was set.
  for (unsigned i = 0; i < std::size(kNames); ++i) {
    if ((flags & (1u << i)) == 0) continue;
    if (!out.empty()) out += '|';
    out += kNames[i];
  }
  return out.empty() ? "0" : out;
}

namespace {

// Digits come out lowest first, so each goes in at the front. Zero needs its own case because the
// loop would leave the text empty.
std::string Decimal(uint128 v) {
  if (v == 0) return "0";
  std::string out;
  for (; v != 0; v /= 10)
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
  return out;
}

// The operations both IP kinds offer, as text.
struct IPText {
  std::string host, address, port, netmask, network, mask_bits, binary, hex, first, last, octets;
};

// Works for both address widths. The caller passes in the three texts whose formatting depends on
// the width; the rest comes from methods that both kinds have.
template <class A>
IPText TextOf(const A& ip, const std::string& mask, const std::string& address,
              const std::string& network) {
  std::string octets;
  for (int o : ip.Octets()) {
    if (!octets.empty()) octets += ' ';
    octets += std::to_string(o);
  }
  return {ip.Host().String(),
          address,
          std::to_string(ip.Port),
          mask,
          network,
          std::to_string(ip.Maskbits()),
          ip.AddressBinString(),
          ip.AddressHexString(),
          ip.FirstUsable().String(),
          ip.LastUsable().String(),
          std::move(octets)};
}

// An empty result marks a value that isn't an IP address, and the attribute functions turn it into
// text.
std::optional<IPText> IPTextOf(const SockAddr& sa) {
  if (const auto* v4 = dynamic_cast<const IPv4Addr*>(&sa)) {
    return TextOf(*v4, V4Text(v4->Mask), V4Text(v4->Address), V4Text(v4->NetworkAddress()));
  }
  if (const auto* v6 = dynamic_cast<const IPv6Addr*>(&sa)) {
    return TextOf(*v6, V6Text(v6->Mask), V6Text(v6->Address), V6Text(v6->NetworkAddress()));
  }
  return std::nullopt;
}

// The std::less<> comparator lets Lookup search with a string_view directly.
template <class T>
using AttrTable = std::map<AttrName, std::function<std::string(const T&)>, std::less<>>;

// An unknown name gives an empty string, not an error, so callers can't tell it from an attribute
// whose value is empty.
template <class T>
std::string Lookup(const AttrTable<T>& table, const T& v, std::string_view name) {
  auto it = table.find(name);
  return it == table.end() ? std::string() : it->second(v);
}

// Keeps the names in the order they were written, which the sorted map would lose.
template <class T>
std::vector<AttrName> NamesOf(
    const std::vector<std::pair<AttrName, std::function<std::string(const T&)>>>& rows) {
  std::vector<AttrName> out;
  for (const auto& r : rows) out.push_back(r.first);
  return out;
}

// One kind's attributes: the names in their order and the functions by name.
template <class T>
struct Attrs {
  std::vector<AttrName> names;
  AttrTable<T> table;
  explicit Attrs(std::vector<std::pair<AttrName, std::function<std::string(const T&)>>> rows)
      : names(NamesOf(rows)), table(rows.begin(), rows.end()) {}
};

const Attrs<IfAddr>& IfAttrs() {
  static const Attrs<IfAddr> a({
      {"flags", [](const IfAddr& i) { return FlagsString(i.Iface.Flags); }},
      {"name", [](const IfAddr& i) { return i.Iface.Name; }},
  });
  return a;
}

const Attrs<SockAddr>& IPAttrs() {
  using F = std::function<std::string(const IPText&)>;
  // Turns a function on IPText into one on SockAddr. Every lookup builds the complete IPText and
  // then picks one field; a value that isn't an IP address gives an empty string.
  auto of = [](F f) {
    return [f = std::move(f)](const SockAddr& sa) {
      auto t = IPTextOf(sa);
      return t ? f(*t) : std::string();
    };
  };
  static const Attrs<SockAddr> a({
      {"host", of([](const IPText& t) { return t.host; })},
      {"address", of([](const IPText& t) { return t.address; })},
      {"port", of([](const IPText& t) { return t.port; })},
      {"netmask",
       [](const SockAddr& sa) {
         // Unlike its neighbours, this attribute answers with a message naming the type when the
         // value has no netmask.
         auto t = IPTextOf(sa);
         if (t) return t->netmask;
         return fmt::format("<unsupported type: sockaddr.{}>",
                            sa.Type() == TypeUnix ? "UnixSock" : "SockAddr");
       }},
      {"network", of([](const IPText& t) { return t.network; })},
      {"mask_bits", of([](const IPText& t) { return t.mask_bits; })},
      {"binary", of([](const IPText& t) { return t.binary; })},
      {"hex", of([](const IPText& t) { return t.hex; })},
      {"first_usable", of([](const IPText& t) { return t.first; })},
      {"last_usable", of([](const IPText& t) { return t.last; })},
      {"octets", of([](const IPText& t) { return t.octets; })},
  });
  return a;
}

const Attrs<IPv4Addr>& IPv4Attrs() {
  // The size is computed in 64 bits because a prefix of 0 gives 2 to the 32nd, one more than 32
  // bits can hold. A /24 gives 256.
  static const Attrs<IPv4Addr> a({
      {"size",
       [](const IPv4Addr& ip) { return std::to_string(std::uint64_t{1} << (32 - ip.Maskbits())); }},
      {"broadcast", [](const IPv4Addr& ip) { return ip.Broadcast().String(); }},
      {"uint32", [](const IPv4Addr& ip) { return std::to_string(ip.Address); }},
  });
  return a;
}

const Attrs<IPv6Addr>& IPv6Attrs() {
  static const Attrs<IPv6Addr> a({
      {"size",
       [](const IPv6Addr& ip) {
         // A prefix of 0 would also mean a shift by 128, which is undefined, so it is answered
         // before the shift. A /120 gives 1 << 8 = 256.
         const int bits = ip.Maskbits();
         // 2 to the 128th does not fit the 128-bit type.
         if (bits == 0) return std::string("340282366920938463463374607431768211456");
         return Decimal(uint128(1) << (128 - bits));
       }},
      {"uint128", [](const IPv6Addr& ip) { return Decimal(ip.Address); }},
  });
  return a;
}

const Attrs<SockAddr>& SockAttrs() {
  static const Attrs<SockAddr> a({
      {"type", [](const SockAddr& sa) { return TypeString(sa.Type()); }},
      {"string", [](const SockAddr& sa) { return sa.String(); }},
  });
  return a;
}

const Attrs<UnixSock>& UnixAttrs() {
  static const Attrs<UnixSock> a({{"path", [](const UnixSock& u) { return u.Path(); }}});
  return a;
}

// Builds the patterns and attribute tables when the program starts.
[[maybe_unused]] const bool kStartedUp = [] {
  // Each of these functions holds a static that is built on its first call, so calling them here
  // is enough, and later calls only return the reference. A new attribute table should be added to
  // this list.
  internal::StartupPatterns();
  IfAttrs();
  IPAttrs();
  IPv4Attrs();
  IPv6Attrs();
  SockAttrs();
  UnixAttrs();
  return true;
}();

}  // namespace

// The lists keep the order of the table rows, and the references stay valid until the program's
// statics are destroyed.
const std::vector<AttrName>& IfAddrAttrs() { return IfAttrs().names; }
const std::vector<AttrName>& IPAddrAttrs() { return IPAttrs().names; }
const std::vector<AttrName>& IPv4AddrAttrs() { return IPv4Attrs().names; }
const std::vector<AttrName>& IPv6AddrAttrs() { return IPv6Attrs().names; }
const std::vector<AttrName>& SockAddrAttrs() { return SockAttrs().names; }
const std::vector<AttrName>& UnixSockAttrs() { return UnixAttrs().names; }

std::string IfAddrAttr(const IfAddr& ifaddr, std::string_view name) {
  return Lookup(IfAttrs().table, ifaddr, name);
}
// Takes either IP kind. For a Unix socket the attributes are empty, except netmask, which gives
// its message.
std::string IPAddrAttr(const SockAddr& ip, std::string_view name) {
  return Lookup(IPAttrs().table, ip, name);
}
std::string IPv4AddrAttr(const IPv4Addr& ip, std::string_view name) {
  return Lookup(IPv4Attrs().table, ip, name);
}
std::string IPv6AddrAttr(const IPv6Addr& ip, std::string_view name) {
  return Lookup(IPv6Attrs().table, ip, name);
}
std::string SockAddrAttr(const SockAddr& sa, std::string_view name) {
  return Lookup(SockAttrs().table, sa, name);
}
std::string UnixSockAttr(const UnixSock& us, std::string_view name) {
  return Lookup(UnixAttrs().table, us, name);
}

}  // namespace zvk::sockaddr
