// ICMP echo over IPv4: one echo request and its reply, on a socket of its own for each
// call (unprivileged datagram ICMP where the system allows it, else a raw socket), so
// that concurrent callers never see each other's replies. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veld::platform {

// IcmpAvailable: true when this process may open an ICMP socket of either kind.
bool IcmpAvailable();

// IcmpEcho: sends one echo request without payload (TTL `ttl`) to `address` (IPv4,
// network byte order) and waits up to `timeout_ms` for the matching echo reply.
// Returns 1 when it came, 0 when none came in time or the request could not be sent,
// -1 when no ICMP socket could be opened.
int IcmpEcho(uint32_t address, int timeout_ms, int ttl = 255);

// IsEchoReply: whether the `length` bytes at `packet`, as read from an ICMP socket, are
// the echo reply to the request with `id` and `sequence`. `has_ip_header`: the packet
// starts with an IPv4 header (raw sockets); datagram sockets deliver the ICMP message
// alone, and their kernel chooses the id, so `id` is then not compared. Never reads
// beyond `length`.
bool IsEchoReply(const unsigned char* packet, size_t length, bool has_ip_header, uint16_t id,
                 uint16_t sequence);

}  // namespace veld::platform
