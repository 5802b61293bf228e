// fuzz-deps: veld_platform
// Feeds arbitrary packets, as read from a raw or a datagram ICMP socket, to the echo
// reply check; the packet sits in a buffer of exactly its size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/icmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> packet(data, data + size);
  for (bool raw : {true, false}) {
    veld::platform::IsEchoReply(packet.data(), packet.size(), raw, 0x1234, 0x0001);
  }
  return 0;
}
