/*
 * Checks the token that opens a business-hall relay connection. ReadHttpToken gathers the 48 bytes
 * before a deadline. FindSessionByToken then looks up the client session named by the first 16
 * bytes and copies its key. CheckHttpToken recomputes HttpTokenDigest from this connection's
 * address, port and that key and compares it with the last 32 bytes. The key stays in a stack
 * buffer and is wiped as soon as the digest is made.
 */
#include "hall/http_token.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hall/http_session.h"
#include "qelt/digest.h"
#include "session/gateway.h"

namespace veld {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest single wait, so that an end request or a stop is seen within a second.
constexpr int kTokenWaitSliceMs = 1000;

bool TokenWaitOver(Gateway& g, const HttpSessionRecord& session) {
  return session.end_requested || session.state == kSslWait || g.bServiceStopping != 0 ||
         g.hServerStopEvent.IsSet();
}

}  // namespace

std::string HttpTokenDigest(const char* peer_address, const char* peer_port,
                            const uint8_t (&session_key)[16]) {
  char text[24 + 6 + 16 + 1];
  snprintf(text, sizeof text, "%-24.24s%-6.6s", peer_address, peer_port);
  memcpy(text + 30, session_key, sizeof session_key);
  return qelt::HashHex(text, 30 + sizeof session_key);
}

int FindSessionByToken(Gateway& g, const char* login_id, const char* session_id,
                       uint8_t (&key)[16]) {
  std::lock_guard<std::mutex> guard(g.sessionTableLock);
  for (const SessionRecord* r : g.PtrThreadList) {
    // Fast-FTP records are skipped, so a token can never name a fast-FTP connection.
    if (r == nullptr || r->kind == kKindFastFtp) continue;
    // ssl_status turns linked before the server logon; the server-side identifier is
    // set (under this lock) only once the logon succeeded. The login identifier and the
    // key were fixed before the status changed, so they are safe to read here.
    if (r->ssl_status.load() != kSslLinked || r->session_id[0] == '\0') continue;
    if (memcmp(r->user_code, login_id, kHttpTokenIdLen) != 0 ||
        memcmp(r->session_id, session_id, kHttpTokenIdLen) != 0) {
      continue;
    }
    memcpy(key, r->session_key, sizeof key);
    return 1;
  }
  return 0;
}

int ReadHttpToken(Gateway& g, HttpSessionRecord& session, char (&token)[kHttpTokenLen]) {
  // A timeout of zero or less in the configuration falls back to the default.
  const auto deadline =
      SteadyClock::now() + std::chrono::seconds(g.GateConfig.HttpTokenTimeout > 0
                                                    ? g.GateConfig.HttpTokenTimeout
                                                    : kDefaultHttpTokenTimeout);
  size_t got = 0;
  while (got < kHttpTokenLen) {
    if (TokenWaitOver(g, session)) return 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
            .count();
    if (left <= 0) return 0;
    pollfd p{session.client_socket, POLLIN, 0};
    // Each wait lasts at most a second, so TokenWaitOver is checked that often; the last wait is
    // only the time left.
    const int ready =
        poll(&p, 1, static_cast<int>(left < kTokenWaitSliceMs ? left : kTokenWaitSliceMs));
    // An interrupted poll counts as an empty wait and loops.
    if (ready < 0 && errno != EINTR) return 0;
    if (ready <= 0) continue;
    const ssize_t n = recv(session.client_socket, token + got, kHttpTokenLen - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n == 0 && got == 0) {
      printf("client close http socket!\n");
    } else if (n < 0) {
      printf("recv http token error[%d]!\n", errno);
    }
    fflush(stdout);
    return 0;  // a token cut short ends without a word
  }
  return 1;
}

int CheckHttpToken(Gateway& g, HttpSessionRecord& session) {
  char token[kHttpTokenLen];
  if (ReadHttpToken(g, session, token) != 1) return 0;
  uint8_t key[16];
  if (FindSessionByToken(g, token, token + kHttpTokenIdLen, key) != 1) return 0;
  const std::string digest = HttpTokenDigest(session.peer_address, session.peer_port, key);
  OPENSSL_cleanse(key, sizeof key);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, and the size check makes sure 32
  // digest bytes exist before they are compared.
  return digest.size() == kHttpTokenDigestLen &&
                 CRYPTO_memcmp(digest.data(), token + 2 * kHttpTokenIdLen, kHttpTokenDigestLen) == 0
             ? 1
             : 0;
}

}  // namespace veld
