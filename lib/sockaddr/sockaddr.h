// Socket addresses: IPv4 and IPv6 addresses with a network mask and a port, and Unix socket
// paths. Parsing from text, text forms, containment, comparison and classification by the RFC
// that reserves an address block.
//
//   auto net = sockaddr::NewIPv4Addr("10.0.0.0/8");      // Result<IPv4Addr>
//   net->Contains(*sockaddr::NewIPv4Addr("10.1.2.3"));   // true
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace zvk::sockaddr {

// 128-bit arithmetic for IPv6 addresses and masks (a compiler extension).
__extension__ typedef unsigned __int128 uint128;
using IPPort = std::uint16_t;

enum SockAddrType : int { TypeUnix = 1, TypeIPv4 = 2, TypeIPv6 = 4 };
// "UNIX", "IPv4" or "IPv6"; any other value is a program fault.
std::string TypeString(SockAddrType t);

class SockAddr {
 public:
  virtual ~SockAddr() = default;
  virtual SockAddrType Type() const = 0;
  virtual std::string String() const = 0;
  virtual bool Contains(const SockAddr& other) const = 0;
  virtual bool Equal(const SockAddr& other) const = 0;
  // -1 when only this lies in the RFC's blocks, 1 when only `other` does, else 0.
  virtual int CmpRFC(std::uint32_t rfc, const SockAddr& other) const;
  // The network name and address text for dialing and listening, datagram and stream.
  virtual std::pair<std::string, std::string> DialPacketArgs() const = 0;
  virtual std::pair<std::string, std::string> DialStreamArgs() const = 0;
  virtual std::pair<std::string, std::string> ListenPacketArgs() const = 0;
  virtual std::pair<std::string, std::string> ListenStreamArgs() const = 0;
};

// A network in the platform's address forms: its network address and its mask.
struct IPv4Net {
  in_addr IP{};
  in_addr Mask{};
};
struct IPv6Net {
  in6_addr IP{};
  in6_addr Mask{};
};

class IPv4Addr final : public SockAddr {
 public:
  std::uint32_t Address = 0;
  std::uint32_t Mask = 0;
  IPPort Port = 0;

  SockAddrType Type() const override { return TypeIPv4; }
  std::string String() const override;
  // ContainsNetwork.
  bool Contains(const SockAddr& other) const override;
  // Whether `other` is IPv4 and its network lies within this network.
  bool ContainsNetwork(const SockAddr& other) const;
  bool Equal(const SockAddr& other) const override;
  // The address, the mask and the network (address AND mask, with the mask) as the platform
  // writes them: network byte order.
  in_addr NetIP() const;
  in_addr NetIPMask() const;
  IPv4Net NetIPNet() const;

  std::string AddressBinString() const;
  std::string AddressHexString() const;
  std::uint32_t NetworkAddress() const { return Address & Mask; }
  std::uint32_t BroadcastAddress() const { return Address | ~Mask; }
  IPv4Addr Network() const { return {NetworkAddress(), Mask, 0}; }
  IPv4Addr Broadcast() const { return {BroadcastAddress(), 0xffffffffu, 0}; }
  IPv4Addr Host() const { return {Address, 0xffffffffu, Port}; }
  IPv4Addr FirstUsable() const;
  IPv4Addr LastUsable() const;
  bool ContainsAddress(std::uint32_t a) const;
  int CmpAddress(const SockAddr& other) const;
  int CmpPort(const SockAddr& other) const;
  int Maskbits() const;
  std::vector<int> Octets() const;
  // Network name and "address:port": dialing needs a full mask and a port, listening a full
  // mask; otherwise the address text is empty.
  std::pair<std::string, std::string> DialPacketArgs() const override;
  std::pair<std::string, std::string> DialStreamArgs() const override;
  std::pair<std::string, std::string> ListenPacketArgs() const override;
  std::pair<std::string, std::string> ListenStreamArgs() const override;

  IPv4Addr() = default;
  IPv4Addr(std::uint32_t a, std::uint32_t m, IPPort p) : Address(a), Mask(m), Port(p) {}
};

class IPv6Addr final : public SockAddr {
 public:
  uint128 Address = 0;
  uint128 Mask = 0;
  IPPort Port = 0;

  SockAddrType Type() const override { return TypeIPv6; }
  std::string String() const override;
  // ContainsNetwork.
  bool Contains(const SockAddr& other) const override;
  // Whether `other` is IPv6 and its network lies within this network.
  bool ContainsNetwork(const SockAddr& other) const;
  bool Equal(const SockAddr& other) const override;
  // The address, the mask and the network (address AND mask, with the mask) as the platform
  // writes them: network byte order.
  in6_addr NetIP() const;
  in6_addr NetIPMask() const;
  IPv6Net NetIPNet() const;

  std::string AddressBinString() const;
  std::string AddressHexString() const;
  uint128 NetworkAddress() const { return Address & Mask; }
  uint128 LastAddress() const { return Address | ~Mask; }
  IPv6Addr Network() const { return {NetworkAddress(), Mask, 0}; }
  IPv6Addr Host() const { return {Address, ~uint128(0), Port}; }
  IPv6Addr FirstUsable() const { return {NetworkAddress(), ~uint128(0), 0}; }
  IPv6Addr LastUsable() const { return {LastAddress(), ~uint128(0), 0}; }
  bool ContainsAddress(uint128 a) const;
  int CmpAddress(const SockAddr& other) const;
  int CmpPort(const SockAddr& other) const;
  int Maskbits() const;
  std::vector<int> Octets() const;
  // Network name and "address:port": dialing needs a full mask and a port, listening a full
  // mask; otherwise the address text is empty.
  std::pair<std::string, std::string> DialPacketArgs() const override;
  std::pair<std::string, std::string> DialStreamArgs() const override;
  std::pair<std::string, std::string> ListenPacketArgs() const override;
  std::pair<std::string, std::string> ListenStreamArgs() const override;

  IPv6Addr() = default;
  IPv6Addr(uint128 a, uint128 m, IPPort p) : Address(a), Mask(m), Port(p) {}
};

class UnixSock final : public SockAddr {
 public:
  explicit UnixSock(std::string path) : path_(std::move(path)) {}
  SockAddrType Type() const override { return TypeUnix; }
  std::string String() const override { return path_; }
  const std::string& Path() const { return path_; }
  bool Contains(const SockAddr& other) const override { return Equal(other); }
  bool Equal(const SockAddr& other) const override;
  // "unixgram" or "unix" with the path.
  std::pair<std::string, std::string> DialPacketArgs() const override {
    return {"unixgram", path_};
  }
  std::pair<std::string, std::string> DialStreamArgs() const override { return {"unix", path_}; }
  std::pair<std::string, std::string> ListenPacketArgs() const override {
    return {"unixgram", path_};
  }
  std::pair<std::string, std::string> ListenStreamArgs() const override { return {"unix", path_}; }

 private:
  std::string path_;
};

// Flags of a network interface.
enum InterfaceFlags : unsigned {
  FlagUp = 1u << 0,
  FlagBroadcast = 1u << 1,
  FlagLoopback = 1u << 2,
  FlagPointToPoint = 1u << 3,
  FlagMulticast = 1u << 4,
  FlagRunning = 1u << 5,
};
// The set flags' names joined by "|" ("up|broadcast"), "0" for none.
std::string FlagsString(unsigned flags);

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<std::uint8_t> HardwareAddr;
  unsigned Flags = 0;
};

// A socket address together with the network interface it belongs to.
struct IfAddr {
  std::shared_ptr<SockAddr> Addr;
  Interface Iface;
};

// A list of socket addresses.
class SockAddrs {
 public:
  std::vector<std::shared_ptr<SockAddr>> Items;

  std::size_t Len() const { return Items.size(); }
  void Swap(std::size_t i, std::size_t j) { std::swap(Items[i], Items[j]); }
  // The addresses whose kind is in `types` (kinds combined with |), and the others; order kept.
  std::pair<SockAddrs, SockAddrs> FilterByType(int types) const;
};

[[nodiscard]] Result<IPv4Addr> NewIPv4Addr(std::string_view text);
[[nodiscard]] Result<IPv6Addr> NewIPv6Addr(std::string_view text);
// The value of a fixed text of the program. A text that does not parse is a programming error:
// the program stops with "Unable to create an IPv4Addr from <text quoted>: <why>" (IPv6Addr for
// the second). Never give them outside input.
IPv4Addr MustIPv4Addr(std::string_view text);
IPv6Addr MustIPv6Addr(std::string_view text);

// Orders by kind, then address, then port.
int Cmp(const SockAddr& a, const SockAddr& b);

// Text attributes by name. Each kind lists its attribute names in a fixed order; an attribute
// gives its value as text, or "" for a name the kind does not have.
using AttrName = std::string;
const std::vector<AttrName>& IfAddrAttrs();    // flags, name
const std::vector<AttrName>& IPAddrAttrs();    // host, address, port, netmask, network, ...
const std::vector<AttrName>& IPv4AddrAttrs();  // size, broadcast, uint32
const std::vector<AttrName>& IPv6AddrAttrs();  // size, uint128
const std::vector<AttrName>& SockAddrAttrs();  // type, string
const std::vector<AttrName>& UnixSockAttrs();  // path
std::string IfAddrAttr(const IfAddr& ifaddr, std::string_view name);
// An attribute shared by both IP kinds of `ip`.
std::string IPAddrAttr(const SockAddr& ip, std::string_view name);
std::string IPv4AddrAttr(const IPv4Addr& ip, std::string_view name);
std::string IPv6AddrAttr(const IPv6Addr& ip, std::string_view name);
std::string SockAddrAttr(const SockAddr& sa, std::string_view name);
std::string UnixSockAttr(const UnixSock& us, std::string_view name);

// RFC number to its address blocks, built anew on each call.
std::map<std::uint32_t, std::vector<std::shared_ptr<SockAddr>>> KnownRFCs();
// Whether `rfc` is in the table and one of its blocks contains `sa`.
bool IsRFC(std::uint32_t rfc, const SockAddr& sa);

namespace internal {
// The patterns compiled when the program starts: a leading sign, a run of white space, the
// adapter and address lines of a Windows interface listing, and a trailing hexadecimal netmask.
struct Patterns;
const Patterns& StartupPatterns();
}  // namespace internal

}  // namespace zvk::sockaddr
