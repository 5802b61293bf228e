// SOCKS4 and SOCKS5 (no authentication, or user name and password) connections to the
// central server through a proxy, and the checks of the proxy's replies. Report through
// the gateway log only. Safe to call from any thread; the socket belongs to the caller.
#pragma once

#include <cstddef>

#include "config/gate_config.h"
#include "link/link_options.h"
#include "platform/socket.h"

namespace veld {

struct LinkContext;

// Socks4Connect: connects through the SOCKS4 proxy of `proxy` (ProxyType 1 or 2) to
// `host` (a dotted IPv4 address; names are not resolved) and `port`. Returns 1 with
// the socket in *sock; 0 after a log line, with no socket.
int Socks4Connect(LinkContext& g, platform::UniqueFd* sock, const char* host, int port,
                  const ProxySettings& proxy, const LinkTimeouts& timeouts = LinkTimeouts());

// Socks5Connect: the same through a SOCKS5 proxy (ProxyType 3), offering no
// authentication and user name/password (ProxyUser, ProxyPass).
int Socks5Connect(LinkContext& g, platform::UniqueFd* sock, const char* host, int port,
                  const ProxySettings& proxy, const LinkTimeouts& timeouts = LinkTimeouts());

// The replies a proxy sends.
enum class SocksReply {
  kSocks4,         // VN CD DSTPORT DSTIP: 8 bytes
  kSocks5Method,   // VER METHOD
  kSocks5Auth,     // VER STATUS of the user name/password exchange
  kSocks5Connect,  // VER REP RSV ATYP BND.ADDR BND.PORT
};

// SocksReplyLength: the length of the whole reply of `kind`, judged from the `length`
// bytes at `data` received so far; a reply already known to be a refusal ends where it
// is. Reads only what is there. The result is at most kSocksReplyMax.
size_t SocksReplyLength(SocksReply kind, const unsigned char* data, size_t length);
inline constexpr size_t kSocksReplyMax = 262;

// CheckSocksReply: 1 when the `length` bytes at `data` are a complete reply of `kind`
// that grants the request, else 0. For kSocks5Method *method (when not null) gets the
// method chosen (0 none, 2 user name/password). The user name/password reply is taken
// with version byte 0x01 or 0x05.
int CheckSocksReply(SocksReply kind, const unsigned char* data, size_t length,
                    unsigned char* method = nullptr);

}  // namespace veld
