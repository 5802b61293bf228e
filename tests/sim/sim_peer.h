// Test side of the simulator: a private CA with server and gateway certificates made with
// the openssl command line, and a peer that speaks server frames over TLS (presenting a
// gateway certificate) or plain TCP. It packs and expands the ZipFlag forms with zlib on
// its own, so it checks the simulator rather than sharing its code. Test thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "qelt/ossl_ptr.h"
#include "wire/message_records.h"

namespace veld::sim::testing {

using Bytes = std::vector<uint8_t>;

// Certificates below one folder: ca.pem/ca.key, server.pem/server.key (CN KESTRA),
// gate.pem/gate.key (CN GATE0001), gate2.pem/gate2.key (CN GATE0002), and
// rogue.pem/rogue.key (CN GATE0001 from another CA). All RSA 1024 except the CAs.
struct TestPki {
  std::string dir;  // ends with '/'
  bool Make(const std::string& folder);
  std::string Path(const std::string& name) const { return dir + name; }
};

// A frame as received: its ZipFlag and the expanded message.
struct Received {
  char zip = 0;
  Bytes msg;
  std::string type() const {
    return msg.size() >= 2 ? std::string(msg.begin(), msg.begin() + 2) : "";
  }
};

class Peer {
 public:
  Peer() = default;
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // TCP connection to 127.0.0.1:port; with `cert` non-empty a TLS handshake follows
  // presenting cert/key ("" for no certificate) and verifying the server against `ca`.
  bool ConnectTls(uint16_t port, const std::string& cert, const std::string& key,
                  const std::string& ca, std::string* error = nullptr);
  bool ConnectTcp(uint16_t port);
  // SSL reset as the gateway does it: drop the session without close_notify, then a new
  // client handshake on the same TCP connection.
  bool ResetTls(std::string* error = nullptr);
  // Presents `cert`/`key` from the next handshake on.
  void UseCertificate(const std::string& cert, const std::string& key);

  bool SendRaw(const void* data, size_t len);
  // Packs `msg` with ZipFlag `zip` ('0', '1' zlib stream, '2' gzip) and sends it.
  bool Send(const Bytes& msg, char zip = '0');
  // Receives one frame within `timeout_ms`. False on time-out, close or bad data.
  bool Recv(Received* out, int timeout_ms = 5000);
  // Reads whatever arrives within `timeout_ms`: -1 when the peer closed, else the count.
  int Drain(int timeout_ms, Bytes* got = nullptr);

  int fd() const { return fd_; }
  X509* server_certificate() const;

 private:
  bool ReadExact(uint8_t* buf, size_t len, int timeout_ms);
  int fd_ = -1;
  qelt::SslCtxPtr ctx_;
  qelt::SslPtr ssl_;
};

// Message builders. Fields are space-padded by the record codec.
Bytes LogonMsg(const std::string& type, const std::string& cert_user, const std::string& user,
               const std::string& password, const std::string& domain = "",
               const std::string& name = "", const std::string& product = "GATE00011.50.00");
Bytes TransQueryMsg(const std::string& session, const std::string& domain, const std::string& name,
                    const std::string& type);
// A request; with `key` the 128-byte signature is appended and SigFlag is '1'.
Bytes RequestMsg(const std::string& type, const std::string& domain, const std::string& name,
                 const std::string& service_type, const std::string& trans, const Bytes& data,
                 EVP_PKEY* key = nullptr);
// A reply (AnsHead) with `data`; signed like RequestMsg.
Bytes ReplyMsg(const std::string& type, const std::string& trans, const std::string& retcode,
               const Bytes& data, EVP_PKEY* key = nullptr);
// A file request body: FileReq (name as UTF-16LE from ASCII `name`) then `content`.
Bytes FileBody(const std::string& name, uint32_t offset, uint32_t chunk, const Bytes& content = {});

SrvLogonAns DecodeLogonAns(const Bytes& msg);
AnsHead DecodeAns(const Bytes& msg);
// DataSize bytes after the reply header.
Bytes DataOf(const Bytes& msg);
// Verifies the signature at the end of a signed message with `cert`'s public key.
bool SignatureGood(const Bytes& msg, X509* cert);

qelt::EvpPkeyPtr LoadKey(const std::string& path);
qelt::X509Ptr LoadCert(const std::string& path);
Bytes Pattern(size_t n, uint8_t seed = 1);

}  // namespace veld::sim::testing
