// Pieces of the signing tests: sessions whose server link is a real in-process TLS
// connection to the fake central server (the test identity's server certificate), frame
// builders for both sides, and readers of the signature logs and of the client's end of
// the session. Test thread only (a session may be used by one other thread at a time).
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audit/sig_log.h"
#include "audit/signing.h"
#include "qelt/qelt.h"
#include "qelt/qelt_test_util.h"
#include "services/client_link.h"
#include "services/client_sign.h"
#include "session/message_routing.h"
#include "support/fake_central_server.h"
#include "support/test_identity.h"
#include "support/transport_fixture.h"
#include "wire/frame_prefix.h"
#include "wire/frame_view.h"
#include "wire/message_records.h"
#include "wire/txb_cipher.h"

namespace veld::testing {

using qelt::testing::Quote;
using qelt::testing::RunShell;

// The central server's certificate and key: those of the test identity (1024 bits, the
// identification text in the serialNumber attribute).
inline X509* ServerCert() { return TestIdentity::Get().server_cert(); }
inline EVP_PKEY* ServerKey() { return TestIdentity::Get().server_key(); }

// A session with its four buffers, a client end on a socket pair and a TLS link to the
// fake central server, whose certificate the gateway's end has seen.
struct TestSession {
  FakeCentralServer server{FakeCentralServer::kSocketPair};
  SessionRecord s;
  int client = -1;

  TestSession(Gateway& g, const char* user) {
    InitSessionBuffers(g, s);
    snprintf(s.user_code, sizeof s.user_code, "%s", user);
    memcpy(s.session_key, "0123456789abcdef", 16);
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    s.client_socket = fds[0];
    client = fds[1];
    Link();
  }
  ~TestSession() {
    close(s.client_socket);
    close(client);
  }

  // The TLS handshake; the gateway's end becomes s.ssl. The server then takes what the
  // gateway sends until it closes its end.
  void Link() {
    server.Run([](FakeCentralServer::Link& link) { link.WaitForClose(); });
    s.server_socket = server.TakeGatewayEnd();
    const qelt::SslCtxPtr client_ctx = TestIdentity::Get().GatewayClientContext();
    s.ssl.reset(SSL_new(client_ctx.get()));
    SSL_set_fd(s.ssl.get(), s.server_socket.get());
    ASSERT_EQ(SSL_connect(s.ssl.get()), 1);
    ASSERT_TRUE(server.WaitForHandshake());
  }

  // Reads and decrypts one frame the gateway sent to the client; "" when none.
  std::string ClientReceives(Gateway& g) {
    std::string frame = ReadExactly(kTxbLen);
    if (frame.size() != kTxbLen) return "";
    TxbHead head{};
    DecodeRecord(frame.data(), kTxbLen, kTxbHeadIn, &head);
    frame += ReadExactly(WireSize32(head.PkgSize));
    auto buffer = std::make_unique<FzxyBuf>(g.log);
    buffer->Init(g.szGatePath + platform::gate_files::kTempDir);
    EXPECT_EQ(buffer->SetSize(static_cast<int64_t>(frame.size())),
              static_cast<int64_t>(frame.size()));
    buffer->MemcpyToFzxy(0, frame.data(), static_cast<int64_t>(frame.size()));
    if (DecryptTxb(*buffer, s.session_key) != 1) return "";
    std::string plain(static_cast<size_t>(buffer->GetSize()), '\0');
    buffer->FzxyToMemcpy(plain.data(), 0, buffer->GetSize());
    return plain;
  }
  // True when nothing is waiting at the client's end.
  bool ClientGotNothing() const {
    char byte;
    return recv(client, &byte, 1, MSG_DONTWAIT) < 0;
  }
  std::string ReadExactly(size_t n) {
    std::string bytes(n, '\0');
    for (size_t got = 0; got < n;) {
      const ssize_t r = recv(client, bytes.data() + got, n - got, 0);
      if (r <= 0) return bytes.substr(0, got);
      got += static_cast<size_t>(r);
    }
    return bytes;
  }
};

// A 126-byte request header.
inline std::string ReqHeader(const char* operator_id, const std::string& data_size, char sig_flag,
                             const char* trans_id = "T000000000000001") {
  ReqHead head{};
  snprintf(head.TransId, sizeof head.TransId, "%-16s", trans_id);
  snprintf(head.ClientTransId, sizeof head.ClientTransId, "C000000001");
  snprintf(head.ServiceDomain, sizeof head.ServiceDomain, "%-16s", "BUSINESS");
  snprintf(head.ServiceName, sizeof head.ServiceName, "%-16s", "ORDER");
  snprintf(head.ServiceType, sizeof head.ServiceType, "01");
  snprintf(head.UserId, sizeof head.UserId, "%-8s", "USER0001");
  snprintf(head.OperatorId, sizeof head.OperatorId, "%s", operator_id);
  snprintf(head.DataSize, sizeof head.DataSize, "%s", data_size.c_str());
  head.SigFlag = sig_flag;
  std::string wire(kReqHeadLen, '\0');
  EXPECT_EQ(EncodeRecord(head, kReqHeadOut, wire.data(), kReqHeadLen), 1);
  return wire;
}

// A 126-byte reply header.
inline std::string AnsHeader(const std::string& data_size, char sig_flag,
                             const char* trans_id = "T000000000000001") {
  AnsHead head{};
  snprintf(head.TransId, sizeof head.TransId, "%-16s", trans_id);
  snprintf(head.ClientTransId, sizeof head.ClientTransId, "C000000001");
  snprintf(head.ServiceDomain, sizeof head.ServiceDomain, "%-16s", "BUSINESS");
  snprintf(head.ServiceName, sizeof head.ServiceName, "%-16s", "ORDER");
  snprintf(head.ServiceType, sizeof head.ServiceType, "01");
  snprintf(head.RetCode, sizeof head.RetCode, "0000");
  snprintf(head.DataSize, sizeof head.DataSize, "%s", data_size.c_str());
  head.SigFlag = sig_flag;
  std::string wire(kAnsHeadLen, '\0');
  EXPECT_EQ(EncodeRecord(head, kAnsHeadOut, wire.data(), kAnsHeadLen), 1);
  return wire;
}

inline std::string Digits9(size_t n) {
  char text[16];
  snprintf(text, sizeof text, "%09zu", n);
  return text;
}

// Client frame: the 17-byte prefix announcing `pkg` bytes (default: the payload's size).
inline std::string ClientFrame(const std::string& payload, int64_t pkg = -1) {
  TxbHead head{};
  head.PkgSize = ToField32(static_cast<uint32_t>(pkg < 0 ? payload.size() : pkg));
  head.ZipFlag = '0';
  head.OrgSize = head.PkgSize;
  memset(head.TxbFiller, ' ', 8);
  std::string prefix(kTxbLen, '\0');
  EXPECT_EQ(EncodeRecord(head, kTxbHeadOut, prefix.data(), kTxbLen), 1);
  return prefix + payload;
}

// The 128-byte signature of `bytes` under `key`.
inline std::string SignWith(EVP_PKEY* key, const std::string& bytes) {
  uint8_t sig[kSigLen];
  uint32_t len = kSigLen;
  EXPECT_EQ(qelt::QELT_Sign(256, key, bytes.data(), static_cast<uint32_t>(bytes.size()), sig, &len),
            1);
  return std::string(reinterpret_cast<const char*>(sig), kSigLen);
}

// A signed server reply of `n` data bytes: payload, and the signature (good unless
// `corrupt`).
inline std::string SignedReply(size_t n, unsigned seed = 1, bool corrupt = false,
                               const char* trans_id = "T000000000000001") {
  const std::string payload =
      "41" + AnsHeader(Digits9(n), '1', trans_id) + qelt::testing::Pattern(n, seed);
  std::string sig = SignWith(ServerKey(), payload);
  if (corrupt) sig[5] = static_cast<char>(sig[5] ^ 0x40);
  return payload + sig;
}

// True when `openssl dgst -sha256 -verify` accepts `sig` over `data` under `key`.
inline bool OpensslVerifies(const std::string& dir, EVP_PKEY* key, const std::string& data,
                            const std::string& sig) {
  const std::string pub = dir + "/pub.pem", data_file = dir + "/data.bin",
                    sig_file = dir + "/sig.bin";
  {
    qelt::BioPtr bio(BIO_new_file(pub.c_str(), "wb"));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return false;
  }
  WriteFile(data_file, data);
  WriteFile(sig_file, sig);
  return RunShell("openssl dgst -sha256 -verify " + Quote(pub) + " -signature " + Quote(sig_file) +
                  " " + Quote(data_file) + " >/dev/null 2>&1") == 0;
}

}  // namespace veld::testing
