#include "services/operator_login.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <poll.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/gate_log.h"
#include "config/right_search.h"
#include "platform/event.h"
#include "platform/text_encoding.h"
#include "qelt/digest.h"
#include "qelt/random.h"
#include "services/login_throttle.h"
#include "services/logon_frame.h"
#include "services/refusal_log.h"
#include "services/services_context.h"
#include "services/session_record.h"

namespace veld {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

constexpr int kWaitSliceMs = 1000;  // how often a silent client's end request is noticed
constexpr char kAllDomains[] = "*ALL            ";
constexpr size_t kDigestHexLen = 32;

void CopyText(char* to, size_t room, const char* from) { snprintf(to, room, "%s", from); }

int LoginFailLimit(const ServicesContext& g) {
  return g.GateConfig.LoginFailLimit > 0 ? g.GateConfig.LoginFailLimit : kDefaultLoginFailLimit;
}
int LoginFailWindow(const ServicesContext& g) {
  return g.GateConfig.LoginFailWindow > 0 ? g.GateConfig.LoginFailWindow : kDefaultLoginFailWindow;
}

// Why a read on the login socket stopped short.
enum class ReadEnd { kDone, kLost, kTimedOut, kStopped };

// Reads exactly `count` bytes from the client, waiting no later than `deadline`. Wakes
// at least every second, and at once when the gateway stops, so an end request is seen.
ReadEnd ReadExact(ServicesContext& g, SessionRecord& s, uint8_t* into, size_t count,
                  Deadline deadline) {
  size_t got = 0;
  const int fds[2] = {g.hServerStopEvent.fd(), s.client_socket};
  while (got < count) {
    if (s.end_requested || g.bServiceStopping != 0) return ReadEnd::kStopped;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadEnd::kTimedOut;
    const int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), kWaitSliceMs));
    const int ready = platform::WaitForAny(fds, 2, wait_ms);
    if (ready == 0) return ReadEnd::kStopped;
    if (ready != 1) continue;  // time-out of this slice, or a poll error: look again
    const ssize_t n = recv(s.client_socket, into + got, count - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      return ReadEnd::kLost;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return ReadEnd::kLost;
    }
  }
  return ReadEnd::kDone;
}

bool SendAll(int fd, const char* data, size_t count) {
  size_t sent = 0;
  while (sent < count) {
    const ssize_t n = send(fd, data + sent, count - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Logs why the logon frame did not arrive whole; plain losses are the caller's line.
// Connections that never log on write through the refusal log, so that a peer opening
// them by the thousand fills the log with a summary a second, not a line each.
void LogReadEnd(ServicesContext& g, const SessionRecord& s, ReadEnd end) {
  char line[160];
  if (end == ReadEnd::kTimedOut) {
    snprintf(line, sizeof line, "CheckClientPassword: no logon within %d seconds:IP=%s\r\n",
             g.GateConfig.LoginTimeout, s.peer_address);
  } else if (end == ReadEnd::kStopped) {
    snprintf(line, sizeof line, "CheckClientPassword: session ended during the logon:IP=%s\r\n",
             s.peer_address);
  } else {
    return;
  }
  g.refusalLog.Write(s.peer_address, line);
}

// True when `proof` (32 bytes) equals HashHex(stored + challenge). The comparison takes
// the same time wherever the texts differ.
bool ProofMatches(const std::string& stored, const char* challenge, const char* proof) {
  const std::string expected = qelt::HashHex(stored + std::string(challenge, kChallengeLen));
  if (expected.size() != kDigestHexLen || stored.size() != kDigestHexLen) return false;
  return CRYPTO_memcmp(expected.data(), proof, kDigestHexLen) == 0;
}

// The session key over proof, user identifier, challenge and stored digest, nothing
// between them.
bool DeriveKey(SessionRecord& s, const LogonFrame& frame, const char* challenge,
               const std::string& stored) {
  std::string text(frame.body.PasswordProof, strnlen(frame.body.PasswordProof, kDigestHexLen));
  text += frame.user_id;
  text.append(challenge, kChallengeLen);
  text += stored;
  return MakeSessionKey(text, s.session_key) == 1;
}

void TakeIdentity(SessionRecord& s, const LogonFrame& frame, const char* group_code) {
  CopyText(s.user_code, sizeof s.user_code, frame.user_id);
  CopyText(s.group_code, sizeof s.group_code, group_code);
  CopyText(s.product_id, sizeof s.product_id, frame.product);
  CopyText(s.product_version, sizeof s.product_version, frame.version);
}

bool IsType(const LogonFrame& frame, const char* type) {
  return memcmp(frame.MsgType, type, kMsgTypeLen) == 0;
}

// Logs a refused logon with its user and peer address, at most once a second for the
// same text from the same address (repeats are summarised).
void LogRefusal(ServicesContext& g, const SessionRecord& s, const LogonFrame& frame,
                const char* why) {
  char line[256];
  snprintf(line, sizeof line, "%s:IP=%s,UserName=%s\r\n", platform::Utf8ToGbk(why).c_str(),
           s.peer_address, frame.user_id);
  g.refusalLog.Write(s.peer_address, line);
}

// A refused password (or unknown user) counts towards the throttle of user and address.
int RefuseCredentials(ServicesContext& g, const SessionRecord& s, const LogonFrame& frame,
                      const char* why) {
  g.loginThrottle.Failed(frame.user_id, s.peer_address, LoginFailWindow(g));
  LogRefusal(g, s, frame, why);
  return 0;
}

int CheckGateAdmin(ServicesContext& g, SessionRecord& s, const LogonFrame& frame,
                   const char* challenge) {
  if (!IsType(frame, "E0")) {
    LogRefusal(g, s, frame, "无效的MSGTYPE!");
    return 0;
  }
  if (!CodesEqual(frame.user_id, g.szGateUser)) {
    return RefuseCredentials(g, s, frame, "网关管理员必须是和网点代码一致!");
  }
  char padded[9];
  snprintf(padded, sizeof padded, "%-8.8s", g.szGatePassword);
  const std::string stored = qelt::HashHex(padded, 8);
  if (!ProofMatches(stored, challenge, frame.body.PasswordProof)) {
    return RefuseCredentials(g, s, frame, "网关管理员密码无效!");
  }
  g.loginThrottle.Succeeded(frame.user_id);
  if (!DeriveKey(s, frame, challenge, stored)) return 0;
  TakeIdentity(s, frame, "");
  GateLog(g.log, "网关管理员登录成功:IP=%s,UserName=%s,产品号:[%s],版本号[%s]\r\n", s.peer_address,
          frame.user_id, frame.product, frame.version);
  return 1;
}

// What the tables say about an identifier, copied out under the table lock.
struct TableEntry {
  enum { kNone, kGroup, kUser } found = kNone;
  std::string stored;  // the password digest
  char group_code[9] = "";
};

TableEntry LookUp(ServicesContext& g, const char* user_id) {
  TableEntry entry;
  std::shared_lock<std::shared_mutex> lock(g.rightTableLock);
  if (const GroupRecord* group = FindGroup(g.RightTableSet.GroupList, user_id)) {
    entry.found = TableEntry::kGroup;
    entry.stored = group->PasswordDigest;
  } else if (const UserRecord* user = FindUser(g.RightTableSet.UserList, user_id)) {
    entry.found = TableEntry::kUser;
    entry.stored = user->PasswordDigest;
    CopyText(entry.group_code, sizeof entry.group_code, user->GroupCode);
  }
  return entry;
}

// The refusal of an unknown user and of a wrong password: one text for both, so that
// neither the client nor the log tells which it was.
constexpr char kBadCredentials[] = "用户名或密码无效!";

// Checked in place of a stored digest for an unknown user, so that its refusal does the
// same work as a wrong password's.
constexpr char kNoUserDigest[] = "00000000000000000000000000000000";

int CheckTableLogin(ServicesContext& g, SessionRecord& s, const LogonFrame& frame,
                    const char* challenge) {
  const TableEntry entry = LookUp(g, frame.user_id);
  if (entry.found == TableEntry::kGroup) {
    if (!ProofMatches(entry.stored, challenge, frame.body.PasswordProof)) {
      return RefuseCredentials(g, s, frame, kBadCredentials);
    }
    if (!DeriveKey(s, frame, challenge, entry.stored)) return 0;
    g.loginThrottle.Succeeded(frame.user_id);
    TakeIdentity(s, frame, frame.user_id);
    s.kind = kKindGroupLeader;
    if (!IsType(frame, "E0")) {
      LogRefusal(g, s, frame, "无效的MSGTYPE");
      return 0;
    }
    GateLog(g.log, "组长登录成功:IP=%s,UserName=%s,产品号:[%s],版本号:[%s]\r\n", s.peer_address,
            frame.user_id, frame.product, frame.version);
    return 1;
  }
  s.kind = kKindOperator;
  const bool known = entry.found == TableEntry::kUser;
  const bool proof_matches =
      ProofMatches(known ? entry.stored : kNoUserDigest, challenge, frame.body.PasswordProof);
  if (!known || !proof_matches) return RefuseCredentials(g, s, frame, kBadCredentials);
  if (!DeriveKey(s, frame, challenge, entry.stored)) return 0;
  g.loginThrottle.Succeeded(frame.user_id);
  TakeIdentity(s, frame, entry.group_code);
  if (IsType(frame, "E8")) {
    s.kind = kKindService;
    CopyText(s.service_domain, sizeof s.service_domain, frame.service_domain);
    CopyText(s.service_name, sizeof s.service_name, frame.service_name);
    if (CheckServiceRight(g, s, frame.service_domain, frame.service_name) != 1) {
      GateLog(g.log, "无权注册服务![%s],[%s]:IP=%s,UserName=%s\r\n", frame.service_domain,
              frame.service_name, s.peer_address, frame.user_id);
      return 0;
    }
    GateLog(g.log, "服务登录成功:IP=%s,UserName=%s,产品号:[%s],版本号:[%s]\r\n", s.peer_address,
            frame.user_id, frame.product, frame.version);
    return 1;
  }
  if (IsType(frame, "E0")) {
    GateLog(g.log, "操作员登录成功:IP=%s,UserName=%s,产品号:[%s],版本号:[%s]\r\n", s.peer_address,
            frame.user_id, frame.product, frame.version);
    return 1;
  }
  LogRefusal(g, s, frame, "无效的MSGTYPE!");
  return 0;
}

// Waits `seconds` before a throttled attempt is checked, on the session's own thread.
// False when the client closed its connection or the gateway stops first (bytes the
// client sends meanwhile do not end the wait).
bool WaitLoginDelay(ServicesContext& g, const SessionRecord& s, int seconds) {
  const Deadline until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (s.end_requested || g.bServiceStopping != 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd set[2] = {{g.hServerStopEvent.fd(), POLLIN, 0}, {s.client_socket, POLLRDHUP, 0}};
    const int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), kWaitSliceMs));
    if (poll(set, 2, wait_ms) < 0 && errno != EINTR) return false;
    if ((set[0].revents & POLLIN) != 0) return false;
    if ((set[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
  }
}

// Delays an attempt of a user or from an address with too many recent failures. False
// when the attempt ended during the delay.
bool ThrottleAttempt(ServicesContext& g, const SessionRecord& s, const LogonFrame& frame) {
  const LoginThrottle::Verdict verdict = g.loginThrottle.BeforeAttempt(
      frame.user_id, s.peer_address, LoginFailLimit(g), LoginFailWindow(g));
  if (verdict.refuse) {
    LogRefusal(g, s, frame, "登录尝试过于频繁,未检查即拒绝!");
    return false;
  }
  if (verdict.delay_seconds == 0) return true;
  if (verdict.log) {
    GateLog(g.log, "登录失败次数过多,延迟%d秒后再检查:IP=%s,UserName=%s,失败次数:%d\r\n",
            verdict.delay_seconds, s.peer_address, frame.user_id, verdict.failures);
  }
  if (WaitLoginDelay(g, s, verdict.delay_seconds)) return true;
  LogReadEnd(g, s, ReadEnd::kStopped);
  return false;
}

}  // namespace

int MakeChallenge(char (&out)[kChallengeLen + 1]) {
  out[0] = '\0';
  uint8_t random[kChallengeLen / 2];
  if (qelt::QELT_GenRandData(sizeof random, random) != 1) return 0;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof random; ++i) {
    out[2 * i] = kHex[random[i] >> 4];
    out[2 * i + 1] = kHex[random[i] & 0x0f];
  }
  out[kChallengeLen] = '\0';
  return 1;
}

int MakeSessionKey(std::string_view text, uint8_t (&key)[16]) {
  uint8_t digest[32];
  uint32_t room = sizeof digest;
  if (qelt::QELT_HASH(1, text.data(), static_cast<uint32_t>(text.size()), digest, &room) != 1 ||
      room < sizeof key) {
    memset(key, 0, sizeof key);
    return 0;
  }
  memcpy(key, digest, sizeof key);
  return 1;
}

int CheckServiceRight(ServicesContext& g, const SessionRecord& s, const char* domain,
                      const char* name) {
  if (domain == nullptr || name == nullptr) return 0;
  std::shared_lock<std::shared_mutex> lock(g.rightTableLock);
  int pos = kSearchStart;
  while (const UserRightRecord* right =
             NextRightOfUser(g.RightTableSet.UserRightList, s.user_code, &pos)) {
    const bool domain_matches =
        strcmp(right->ServiceDomain, domain) == 0 || strcmp(right->ServiceDomain, kAllDomains) == 0;
    if (domain_matches && strcmp(right->ServiceName, name) == 0 && right->RightKind == 'S') {
      return 1;
    }
  }
  return 0;
}

int CheckClientPassword(ServicesContext& g, SessionRecord& s, char* message,
                        std::string* logon_user) {
  if (message != nullptr) message[0] = '\0';
  if (logon_user != nullptr) logon_user->clear();
  char challenge[kChallengeLen + 1];
  if (MakeChallenge(challenge) != 1) {
    GateLog(g.log, "CheckClientPassword: no random data for the challenge:IP=%s\r\n",
            s.peer_address);
    return 0;
  }
  if (!SendAll(s.client_socket, challenge, kChallengeLen)) return 0;

  const int timeout_s =
      g.GateConfig.LoginTimeout > 0 ? g.GateConfig.LoginTimeout : kDefaultLoginTimeout;
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  uint8_t frame_bytes[kTxbLen + kLogonPayloadMax];
  ReadEnd end = ReadExact(g, s, frame_bytes, kTxbLen, deadline);
  if (end != ReadEnd::kDone) {
    LogReadEnd(g, s, end);
    return 0;
  }
  uint32_t payload_len = 0;
  if (LogonPayloadSize(frame_bytes, kTxbLen, &payload_len) != 1) {
    TxbHead head{};
    DecodeRecord(frame_bytes, kTxbLen, kTxbHeadIn, &head);
    char line[160];
    snprintf(line, sizeof line, "CheckClientPassword: logon frame of %u bytes refused:IP=%s\r\n",
             static_cast<uint32_t>(head.PkgSize), s.peer_address);
    g.refusalLog.Write(s.peer_address, line);
    return 0;
  }
  end = ReadExact(g, s, frame_bytes + kTxbLen, payload_len, deadline);
  if (end != ReadEnd::kDone) {
    LogReadEnd(g, s, end);
    return 0;
  }
  // The logon frame stays in DesInBuf, as every received frame does.
  if (s.DesInBuf) {
    const int64_t total = int64_t{kTxbLen} + payload_len;
    if (s.DesInBuf->SetSize(total) != total ||
        s.DesInBuf->MemcpyToFzxy(0, frame_bytes, total) != total) {
      return 0;
    }
  }
  LogonFrame frame;
  if (DecodeLogonPayload(frame_bytes + kTxbLen, payload_len, &frame) != 1) return 0;
  if (logon_user != nullptr) *logon_user = frame.user_id;

  // The attempt counts in the throttle from here until its check is over, however it ends.
  struct InFlight {
    LoginThrottle& throttle;
    const LogonFrame& frame;
    const SessionRecord& s;
    ~InFlight() { throttle.Ended(frame.user_id, s.peer_address); }
  } in_flight{g.loginThrottle, frame, s};
  if (!ThrottleAttempt(g, s, frame)) return 0;
  if (s.kind == kKindGateAdmin) return CheckGateAdmin(g, s, frame, challenge);
  return CheckTableLogin(g, s, frame, challenge);
}

}  // namespace veld
