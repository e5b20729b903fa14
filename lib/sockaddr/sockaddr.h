// Socket addresses: IPv4 and IPv6 addresses with a network mask and a port, and Unix socket
// paths. Parsing from text, text forms, containment, comparison and classification by the RFC
// that reserves an address block.
//
//   auto net = sockaddr::NewIPv4Addr("10.0.0.0/8");      // Result<IPv4Addr>
//   net->Contains(*sockaddr::NewIPv4Addr("10.1.2.3"));   // true
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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
};

class IPv4Addr final : public SockAddr {
 public:
  std::uint32_t Address = 0;
  std::uint32_t Mask = 0;
  IPPort Port = 0;

  SockAddrType Type() const override { return TypeIPv4; }
  std::string String() const override;
  bool Contains(const SockAddr& other) const override;
  bool Equal(const SockAddr& other) const override;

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
  // Network name and "address:port" (empty unless a full mask and a port).
  std::pair<std::string, std::string> DialStreamArgs() const;
  std::pair<std::string, std::string> ListenStreamArgs() const;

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
  bool Contains(const SockAddr& other) const override;
  bool Equal(const SockAddr& other) const override;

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
  std::pair<std::string, std::string> DialStreamArgs() const;
  std::pair<std::string, std::string> ListenStreamArgs() const;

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

 private:
  std::string path_;
};

[[nodiscard]] Result<IPv4Addr> NewIPv4Addr(std::string_view text);
[[nodiscard]] Result<IPv6Addr> NewIPv6Addr(std::string_view text);

// Orders by kind, then address, then port.
int Cmp(const SockAddr& a, const SockAddr& b);

// RFC number to its address blocks, built anew on each call.
std::map<std::uint32_t, std::vector<std::shared_ptr<SockAddr>>> KnownRFCs();
// Whether `rfc` is in the table and one of its blocks contains `sa`.
bool IsRFC(std::uint32_t rfc, const SockAddr& sa);

}  // namespace zvk::sockaddr
