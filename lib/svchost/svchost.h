// Service host names (registries, the agent's own service) in one normalised form, so that two
// written forms of the same host compare equal and can key maps, and back to a readable form.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace zvk::svchost {

// A host name, optionally followed by ":" and a port. Values made by ForComparison hold the IDNA
// ASCII form (lower case, non-ASCII labels as "xn--" labels) and a port only when it is not 443.
// A Hostname made from text directly keeps that text as it is (a fixed host, a configured service
// address) and is never normalised.
class Hostname {
 public:
  Hostname() = default;
  explicit Hostname(std::string text) : text_(std::move(text)) {}

  // The stored value, unchanged.
  const std::string& String() const { return text_; }
  // The host in Unicode with the port portion unchanged. A value that the IDNA conversion refuses
  // (one written exactly as an operator gave it, say with "_") is returned as stored.
  std::string ForDisplay() const;
  // svchost.Hostname("<value>") with the value quoted.
  std::string GoString() const;

  auto operator<=>(const Hostname&) const = default;

 private:
  std::string text_;
};

// Normalises a written host name with an optional port for comparison: IDNA lookup processing
// (UTS #46, nontransitional, STD3 rules, hyphen, joiner and bidi checks), the default port 443
// dropped and other ports without leading zeros. Labels must be written in Unicode, not punycode.
[[nodiscard]] Result<Hostname> ForComparison(std::string_view given);

}  // namespace zvk::svchost

template <>
struct std::hash<zvk::svchost::Hostname> {
  size_t operator()(const zvk::svchost::Hostname& h) const noexcept {
    return std::hash<std::string>{}(h.String());
  }
};
