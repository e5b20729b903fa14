// The regular expressions the library compiles when the program starts.
#pragma once

#include <re2/re2.h>

namespace zvk::sockaddr::internal {

struct Patterns {
  RE2 sign{R"(^[\s]*[+-])"};
  RE2 whitespace{R"([\s]+)"};
  RE2 if_name{R"(^(?:Ethernet|Wireless LAN) adapter ([^:]+):)"};
  RE2 if_addr{R"(^   IPv[46] Address\. \. \. \. \. \. \. \. \. \. \. : ([^\s]+))"};
  RE2 trailing_hex_netmask{R"(/([0f]{8})$)"};
};

}  // namespace zvk::sockaddr::internal
