// ServerAddress: one central-server address of the address table (host and port).
// Plain data; the lists that hold them are guarded by the address-table lock.
#pragma once

#include <cstdint>

namespace veld {

struct ServerAddress {
  char host[32];  // dotted IPv4 address or host name, at most 30 characters
  int32_t port;
};

}  // namespace veld
