/*
 * Selects and groups blocks by type, sharing the Block objects rather than copying them.
 */
#include "lib/vsk/body.h"

namespace zvk::vsk {

Blocks Blocks::OfType(std::string_view typ) const {
  Blocks out;
  for (const auto& b : *this) {
    if (b->Type == typ) out.push_back(b);
  }
  return out;
}

std::map<std::string, Blocks> Blocks::ByType() const {
  std::map<std::string, Blocks> out;
  for (const auto& b : *this) out[b->Type].push_back(b);
  return out;
}

const std::string& SourceBytes::str() const {
  // Static, so the reference returned for a null buffer stays valid.
  static const std::string kNoBytes;
  return buf_ ? *buf_ : kNoBytes;
}

}  // namespace zvk::vsk
