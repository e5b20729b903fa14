// Helpers of the package's tests that talk over connections.
#pragma once

#include <span>
#include <string>

#include "lib/braidline/conn.h"

namespace zvk::plugin::conntest {

// Reads exactly `n` bytes, or what came before an error.
inline std::string ReadN(braidline::Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(std::span<char>(out.data() + got, n - got));
    got += r.n;
    if (r.err) break;
  }
  out.resize(got);
  return out;
}

}  // namespace zvk::plugin::conntest
