// Connecting to the central server: ConnectToKestra picks an address of an address
// list, tests it with an ICMP echo, dials when the network is dial-up and the host does
// not answer, and connects directly or through a SOCKS proxy. Every call works on its
// own settings copy; shared state is reached only under the address-table lock and the
// dial lock, so any number of threads may connect at once. The caller owns the socket.
#pragma once

#include <cstdint>
#include <random>

#include "config/address_table.h"
#include "link/link_options.h"
#include "platform/socket.h"

namespace veld {

struct LinkContext;

// ConnectToKestra: connects to the central server through an address of `list` (or,
// when the list is empty, the KestraIp and KestraPort settings; without them when
// options.settings_when_empty is off). `result` (256 bytes)
// receives the text shown to the client. Returns 1 with a connected blocking socket in
// *sock and the success text. Returns 0 with the failure text, or with an empty text
// when dialling failed without a list, the proxy type is invalid or the gateway stops.
int ConnectToKestra(LinkContext& g, char* result, platform::UniqueFd* sock, AddrList& list,
                    const ConnectOptions& options = ConnectOptions());

// TcpConnect: connects a new TCP socket to `host` (dotted IPv4, else resolved by name,
// first IPv4 address) and `port` (its low 16 bits). With waits > 0 the connect waits at
// most `waits` times `wait_ms` (and gives up when the gateway stops); with waits 0 it
// blocks. Returns 1 with a blocking socket in *sock; 0 with errno set (ETIMEDOUT after
// the last wait, ECANCELED on a stop, EHOSTUNREACH for a name that does not resolve).
// Sets tLastActive.
int TcpConnect(LinkContext& g, platform::UniqueFd* sock, const char* host, int port, int waits,
               int wait_ms = 1000);

// ApplyTcpNoDelay: sets TCP_NODELAY on the TCP socket `fd` when `setting` (the TcpNoDelay
// setting) is not 0, so that the last short segment of a frame leaves at once instead of
// waiting for the peer to acknowledge the one before. True when set or not wanted.
bool ApplyTcpNoDelay(int fd, int32_t setting);

// PingHost: one ICMP echo to `host`, waiting up to `timeout_ms`. Returns 1 when it
// answered. With the start-up NetType dial-up the host route is deleted before and
// after a successful echo (the RouteDeleteCommand setting, run without a shell, only
// for a host that is a dotted IPv4 address or a host name).
int PingHost(LinkContext& g, const char* host, int timeout_ms = 3000);

// PickRandomAddress: copies a random entry of `list` into *entry and its index into
// *index under the address-table lock. Returns 1, or 0 when the list is empty.
int PickRandomAddress(LinkContext& g, AddrList& list, std::mt19937& random, ServerAddress* entry,
                      int* index);

// InitIcmp: checks that ICMP echo can be sent. Returns 1, or 0 after a log line.
int InitIcmp(LinkContext& g);

// IsPlainHost: whether `host` is a dotted IPv4 address or a host name (letters, digits,
// '-' and '.', labels not starting with '-'), and so safe to hand to a command.
bool IsPlainHost(const char* host);

}  // namespace veld
