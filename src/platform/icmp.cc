/*
 * Sends one ICMP echo request to an IPv4 address and waits for its reply, preferring a datagram
 * ICMP socket and falling back to a raw one. IcmpEcho builds the eight-byte request with a random
 * id and sequence and checksums it. After sending, it polls until a deadline on the monotonic
 * clock. Each packet read is filtered by source address and handed to IsEchoReply, whose header
 * parsing depends on which socket kind OpenIcmpSocket returned.
 */
#include "platform/icmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/socket.h"

namespace veld::platform {
namespace {

constexpr unsigned char kEchoRequest = 8;
constexpr unsigned char kEchoReply = 0;
constexpr size_t kIcmpHeaderSize = 8;

// Opens an ICMP socket; *raw tells which kind it is.
UniqueFd OpenIcmpSocket(bool* raw) {
  // The datagram kind is tried first. When it fails, the raw kind is tried, and if that fails too
  // the descriptor comes back invalid.
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  *raw = false;
  if (!fd.valid()) {
    fd.Reset(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    *raw = true;
  }
  return fd;
}

// The Internet checksum: 16-bit big-endian words summed with end-around carry, then inverted, with
// an odd last byte padded by a zero low byte. It is computed while the checksum field is still
// zero.
uint16_t Checksum(const unsigned char* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2)
    sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2 != 0) sum += static_cast<uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

int64_t NowMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool IcmpAvailable() {
  bool raw = false;
  return OpenIcmpSocket(&raw).valid();
}

bool IsEchoReply(const unsigned char* packet, size_t length, bool has_ip_header, uint16_t id,
                 uint16_t sequence) {
  size_t offset = 0;
  if (has_ip_header) {
    if (length < 20 || (packet[0] >> 4) != 4) return false;
    // IHL counts 32-bit words: 5 gives the plain 20-byte header, and 15 gives the largest, 60
    // bytes.
    offset = static_cast<size_t>(packet[0] & 0x0F) * 4;
    if (offset < 20) return false;
  }
  // The first test rules out an offset past the end, so the subtraction cannot wrap.
  if (length < offset || length - offset < kIcmpHeaderSize) return false;
  const unsigned char* icmp = packet + offset;
  if (icmp[0] != kEchoReply || icmp[1] != 0) return false;
  uint16_t got_id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
  uint16_t got_sequence = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
  // On a datagram socket the kernel sets the id, so only the sequence is matched there.
  return got_sequence == sequence && (!has_ip_header || got_id == id);
}

int IcmpEcho(uint32_t address, int timeout_ms, int ttl) {
  bool raw = false;
  UniqueFd fd = OpenIcmpSocket(&raw);
  if (!fd.valid()) return -1;
  // The result is ignored, so a refused TTL leaves the default in place.
  setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);

  std::random_device random;
  const uint16_t id = static_cast<uint16_t>(random());
  const uint16_t sequence = static_cast<uint16_t>(random());
  unsigned char request[kIcmpHeaderSize] = {kEchoRequest, 0, 0, 0};
  request[4] = static_cast<unsigned char>(id >> 8);
  request[5] = static_cast<unsigned char>(id);
  request[6] = static_cast<unsigned char>(sequence >> 8);
  request[7] = static_cast<unsigned char>(sequence);
  uint16_t sum = Checksum(request, sizeof request);
  request[2] = static_cast<unsigned char>(sum >> 8);
  request[3] = static_cast<unsigned char>(sum);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  // A short or failed send returns 0, like no reply; -1 is kept for a socket that could not be
  // opened.
  if (sendto(fd.get(), request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to) != static_cast<ssize_t>(sizeof request)) {
    return 0;
  }

  // The deadline is fixed once, so packets that are not the reply don't extend the wait; each poll
  // gets only the time left.
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return 0;
    pollfd p{fd.get(), POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 0;
    unsigned char packet[1500];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(fd.get(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from),
                         &from_length);
    if (n < 0) {
      // EINTR and EAGAIN go back to the poll, which is still bounded by the deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return 0;
    }
    // A raw socket sees every ICMP message of the host: only the reply from the
    // address asked, with our id and sequence, counts.
    if (from.sin_addr.s_addr != address) continue;
    // Packets from the right address that are not this reply are skipped, and the wait goes on.
    if (IsEchoReply(packet, static_cast<size_t>(n), raw, id, sequence)) return 1;
  }
}

}  // namespace veld::platform
