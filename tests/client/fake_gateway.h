// A scripted stand-in for the gateway's client port, for frame-level tests of veldclient
// and veld: a loopback listener whose one connection is served by a test-supplied script
// on its own thread. Its crypto is checked against the openssl command line, never
// against the client's own functions. Test thread creates it; the script runs on a worker.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "qelt/constants.h"
#include "qelt/symmetric.h"
#include "support/test_support.h"

namespace veld::client::testing {

// Runs `command` through the shell and returns its standard output ("" on failure).
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0f];
  }
  return hex;
}

inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// First 32 hex digits of `openssl dgst -sha256` over `bytes` (written to a scratch file).
inline std::string OpensslHashHex(const std::string& dir, const std::string& bytes) {
  const std::string path = dir + "/dgst.in";
  veld::testing::WriteFile(path, bytes);
  const std::string out = Shell("openssl dgst -sha256 -r '" + path + "'");
  return out.substr(0, 32);
}

// `openssl enc -des-ede-cbc` with the 16-byte key (hex) and a zero IV over `plain`.
inline std::string OpensslEncrypt(const std::string& dir, const std::string& key_hex,
                                  const std::string& plain) {
  const std::string path = dir + "/enc.in";
  veld::testing::WriteFile(path, plain);
  return Shell("openssl enc -des-ede-cbc -K " + key_hex + " -iv 0000000000000000 -in '" + path +
               "'");
}

// `openssl enc -d -des-ede-cbc` over one cipher chunk of at most 16392 bytes.
inline std::string ReqPlainFromOpenssl(const std::string& dir, const std::string& key_hex,
                                       const std::string& cipher) {
  const std::string path = dir + "/dec.in";
  veld::testing::WriteFile(path, cipher);
  return Shell("openssl enc -d -des-ede-cbc -K " + key_hex + " -iv 0000000000000000 -in '" + path +
               "'");
}

// The 17-byte client prefix.
inline std::string Prefix(uint32_t pkg, char zip, uint32_t org) {
  std::string p(17, ' ');
  const uint32_t a = htonl(pkg), b = htonl(org);
  std::memcpy(p.data(), &a, 4);
  p[4] = zip;
  std::memcpy(p.data() + 5, &b, 4);
  return p;
}

inline uint32_t Be32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return ntohl(v);
}

// One accepted connection as the script sees it.
class FakeConn {
 public:
  explicit FakeConn(int fd) : fd_(fd) {}
  bool Send(std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Exactly `n` bytes, or fewer when the client closed.
  std::string Read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // A whole frame: prefix and payload bytes as sent.
  std::string ReadFrame() {
    std::string prefix = Read(17);
    if (prefix.size() != 17) return prefix;
    return prefix + Read(Be32(prefix, 0));
  }
  // An encrypted frame, decrypted with the SDK cipher; "" when it does not decrypt.
  std::string ReadPlain(const uint8_t (&key)[16]) {
    const std::string frame = ReadFrame();
    if (frame.size() < 17) return "";
    const qelt::KeyRecord record = qelt::MakeLinkKey(qelt::kLinkWordDecrypt, key);
    std::string plain(frame.size(), '\0');
    uint32_t len = static_cast<uint32_t>(plain.size());
    if (qelt::QELT_Decrypt(qelt::kAlgLinkCipher, &record, nullptr, 0, frame.data() + 17,
                           static_cast<uint32_t>(frame.size() - 17), plain.data(),
                           &len) != qelt::kQeltOk) {
      return "";
    }
    plain.resize(len);
    return plain;
  }
  // Sends `payload` as one encrypted frame.
  bool SendPlain(const uint8_t (&key)[16], const std::string& payload, char zip = '0') {
    const qelt::KeyRecord record = qelt::MakeLinkKey(qelt::kLinkWordEncrypt, key);
    std::string cipher(payload.size() + payload.size() / 16384 * 8 + 16, '\0');
    uint32_t len = static_cast<uint32_t>(cipher.size());
    if (qelt::QELT_Encrypt(qelt::kAlgLinkCipher, &record, nullptr, 0, payload.data(),
                           static_cast<uint32_t>(payload.size()), cipher.data(),
                           &len) != qelt::kQeltOk) {
      return false;
    }
    cipher.resize(len);
    return Send(Prefix(len, zip, static_cast<uint32_t>(payload.size())) + cipher);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Listens on 127.0.0.1 (an ephemeral port) and serves the first `connections` accepted
// connections with `script`, one after another.
class FakeGateway {
 public:
  using Script = std::function<void(FakeConn&)>;
  explicit FakeGateway(Script script, int connections = 1) : script_(std::move(script)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(listen_fd_, 4);
    socklen_t len = sizeof(sa);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        const int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        FakeConn conn(fd);
        script_(conn);
        close(fd);
      }
    });
  }
  ~FakeGateway() { Join(); }
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  uint16_t port() const { return port_; }
  // Waits for the script to finish (stops waiting for connections not yet made).
  void Join() {
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
  }

 private:
  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// `text` cut or padded with spaces to `width`.
inline std::string Pad(std::string_view text, size_t width) {
  std::string out(text.substr(0, width));
  out.resize(width, ' ');
  return out;
}

// MSGTYPE and the 126-byte logon reply body.
inline std::string LogonReplyPayload(const std::string& msgtype, char result, char kind,
                                     const std::string& session_id, const std::string& message) {
  const bool ok = result == 'S';
  return msgtype + std::string(1, result) + Pad(ok ? "F5" : "", 8) + Pad(ok ? "0.1" : "", 8) +
         Pad(ok ? "F6" : "", 8) + Pad(ok ? "F7" : "", 6) + Pad(ok ? session_id : "", 8) +
         Pad(ok ? "BRANCH01" : "", 8) + std::string(1, kind) + Pad(message, 78);
}

// MSGTYPE and a 126-byte reply header (AnsHead) for `data_len` data bytes.
inline std::string ReplyHead(const std::string& msgtype, const std::string& retcode,
                             const std::string& note, size_t data_len, char sig = '0') {
  char size[16];
  std::snprintf(size, sizeof(size), "%09zu", data_len);
  return msgtype + Pad("TX0001", 16) + Pad("C1", 10) + Pad("KESTRA", 16) + Pad("QUERY", 16) + "01" +
         retcode + size + std::string(1, sig) + Pad(note, 52);
}

// What the fake learned from a logon it served.
struct LogonSeen {
  std::string frame;      // the 145 plain bytes
  std::string challenge;  // what it sent
  std::string proof;      // what openssl says the proof must be
  uint8_t key[16] = {};   // the session key per openssl
};

// Serves the challenge and reads the logon frame; computes the proof and the key for
// `user` and `password` with the openssl command line. The caller answers the logon.
inline LogonSeen ReadLogon(FakeConn& conn, const std::string& dir, const std::string& user,
                           const std::string& password) {
  LogonSeen seen;
  seen.challenge = "0f1e2d3c4b5a6978";
  conn.Send(seen.challenge);
  seen.frame = conn.Read(145);
  std::string padded = password;
  if (padded.size() < 8) padded.resize(8, ' ');
  const std::string stored = OpensslHashHex(dir, padded);
  seen.proof = OpensslHashHex(dir, stored + seen.challenge);
  const std::string key_hex =
      OpensslHashHex(dir, seen.proof + Pad(user, 8) + seen.challenge + stored);
  const std::string key = Unhex(key_hex);
  std::memcpy(seen.key, key.data(), key.size() < 16 ? key.size() : 16);
  return seen;
}

// Serves a logon that succeeds (kind `kind`, SessionId "SID00042").
inline LogonSeen AcceptLogon(FakeConn& conn, const std::string& dir, const std::string& user,
                             const std::string& password, char kind = '\0') {
  LogonSeen seen = ReadLogon(conn, dir, user, password);
  conn.SendPlain(seen.key, LogonReplyPayload("E1", 'S', kind, "SID00042", "welcome"));
  return seen;
}

// Answers the logout "E2" with "E3".
inline void AcceptLogout(FakeConn& conn, const uint8_t (&key)[16]) {
  if (conn.ReadPlain(key).substr(0, 2) == "E2")
    conn.SendPlain(key, ReplyHead("E3", "    ", "  ", 0));
}

}  // namespace veld::client::testing
