/*
 * Test-side peer for the simulator that opens a loopback TCP connection, optionally wraps it in
 * TLS with a client certificate, and exchanges length-prefixed frames whose payload may be zlib-
 * or gzip-packed. Send and Recv add and strip the SslHead prefix, and ReadExact and Drain do the
 * time-limited reading beneath them. The message builders lay a two-character type code and an
 * encoded record into a kMsgHeadLen buffer, then append data and an optional trailing signature.
 * TestPki makes the certificates once with the openssl command line, and ConnectTls must run
 * before ResetTls or UseCertificate because both use the context it makes.
 */
#include "sim/sim_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "qelt/signature.h"
#include "support/child_process.h"
#include "wire/record_codec.h"
#include "wire/service_records.h"

namespace veld::sim::testing {
namespace {

// Zero-fills the whole field and copies at most size-1 bytes, so the field always ends in a NUL;
// for example, "GATE00011" into an 8-byte field keeps only "GATE000".
void Put(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}
template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  Put(field, N, text);
}

// A windowBits value of 31 selects the gzip wrapper and 15 the zlib one; the output buffer is
// sized from deflateBound with some slack so that a single Z_FINISH call can finish the stream.
bool Deflate(const Bytes& in, bool gzip, Bytes* out) {
  z_stream s{};
  if (deflateInit2(&s, 6, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out->resize(deflateBound(&s, in.size()) + 32);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out->data();
  s.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&s, Z_FINISH);
  // Shrinks to the bytes actually written; on failure the result is false and out holds only a
  // partial stream.
  out->resize(s.total_out);
  deflateEnd(&s);
  return rc == Z_STREAM_END;
}

// The output is sized to exactly the declared plain length, so data that expands to more or fewer
// bytes fails the check below and the frame is rejected.
bool Inflate(const Bytes& in, bool gzip, size_t plain, Bytes* out) {
  z_stream s{};
  if (inflateInit2(&s, gzip ? 31 : 15) != Z_OK) return false;
  out->resize(plain);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out->data();
  s.avail_out = static_cast<uInt>(out->size());
  const int rc = inflate(&s, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && s.total_out == plain;
  inflateEnd(&s);
  return ok;
}

// Takes the message by value, grows it by kSigLen, signs only the original len bytes and writes
// the signature into the new tail, so the signature covers the header and the data.
Bytes Sign(Bytes msg, EVP_PKEY* key) {
  const size_t len = msg.size();
  msg.resize(len + kSigLen);
  uint32_t sig_len = kSigLen;
  qelt::QELT_Sign(256, key, msg.data(), static_cast<uint32_t>(len), msg.data() + len, &sig_len);
  return msg;
}

}  // namespace

bool TestPki::Make(const std::string& folder) {
  dir = folder + "/";
  // With set -e the first failing openssl command ends the script with a non-zero status, so Make
  // fails. The certificates are valid for 3 days, rogue reuses the CN GATE0001 under the other CA,
  // and gate's subject also carries a serialNumber.
  const std::string script =
      "set -e; cd '" + dir +
      "'\n"
      "mkca() { openssl req -x509 -newkey rsa:2048 -nodes -keyout $1.key -out $1.pem -days 3 "
      "-subj \"/CN=$2\" 2>/dev/null; }\n"
      "leaf() { openssl req -new -newkey rsa:1024 -nodes -keyout $1.key -out $1.csr "
      "-subj \"$2\" 2>/dev/null; openssl x509 -req -in $1.csr -CA $3.pem -CAkey $3.key "
      "-CAcreateserial -days 3 -out $1.pem 2>/dev/null; }\n"
      "mkca ca 'Sim Test Root'; mkca other 'Other Root'\n"
      "leaf server /CN=KESTRA ca\n"
      "leaf gate /CN=GATE0001/serialNumber=GATE0001SERIAL01 ca\n"
      "leaf gate2 /CN=GATE0002 ca\n"
      "leaf rogue /CN=GATE0001 other\n";
  std::string output;
  return veld::testing::RunProgram({"/bin/sh", "-c", script}, {}, &output, 60000) == 0;
}

// The SSL object is freed while fd_ is still open, and fd_ is closed only after it.
Peer::~Peer() {
  ssl_.reset();
  if (fd_ >= 0) close(fd_);
}

bool Peer::ConnectTcp(uint16_t port) {
  // fd_ is stored even when connect fails, so the destructor still closes it.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool Peer::ConnectTls(uint16_t port, const std::string& cert, const std::string& key,
                      const std::string& ca, std::string* error) {
  if (!ConnectTcp(port)) return false;
  // ConnectTls makes a fresh context on every call; ResetTls and UseCertificate reuse this one.
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  // Level 1 is needed for the 1024-bit leaf keys made by TestPki to be accepted.
  SSL_CTX_set_security_level(ctx_.get(), 1);
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  // An empty cert means that no client certificate is presented, which the tests use to provoke a
  // refused handshake.
  if (!cert.empty()) {
    SSL_CTX_use_certificate_file(ctx_.get(), cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM);
  }
  SSL_CTX_load_verify_locations(ctx_.get(), ca.c_str(), nullptr);
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  return ResetTls(error);
}

bool Peer::ResetTls(std::string* error) {
  ssl_.reset(SSL_new(ctx_.get()));  // the old session goes without close_notify
  SSL_set_fd(ssl_.get(), fd_);
  // Clearing the queue first means that the error reported below comes from this handshake.
  ERR_clear_error();
  if (SSL_connect(ssl_.get()) != 1) {
    if (error) *error = ERR_error_string(ERR_get_error(), nullptr);
    return false;
  }
  // TLS 1.3 reports a refused client certificate only on the first read: probe for it.
  pollfd p{fd_, POLLIN, 0};
  // Waits up to 100 ms for a record. WANT_READ means that only non-application data such as
  // session tickets arrived, so the connection stands; any other error counts as a refusal, and
  // silence for the whole wait counts as acceptance.
  if (poll(&p, 1, 100) > 0) {
    char c;
    if (SSL_peek(ssl_.get(), &c, 1) <= 0) {
      const int code = SSL_get_error(ssl_.get(), 0);
      if (code != SSL_ERROR_WANT_READ) {
        if (error) *error = "refused after handshake";
        return false;
      }
    }
  }
  return true;
}

// Changes only the context, so it takes effect when ResetTls makes the next SSL object.
void Peer::UseCertificate(const std::string& cert, const std::string& key) {
  SSL_CTX_use_certificate_file(ctx_.get(), cert.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM);
}

// The certificate is not owned by the caller and stays valid only while ssl_ lives.
X509* Peer::server_certificate() const { return SSL_get0_peer_certificate(ssl_.get()); }

bool Peer::SendRaw(const void* data, size_t len) {
  // A short write counts as failure in both branches.
  if (ssl_) return SSL_write(ssl_.get(), data, static_cast<int>(len)) == static_cast<int>(len);
  // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
  return send(fd_, data, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

bool Peer::Send(const Bytes& msg, char zip) {
  Bytes payload = msg;
  // Any flag other than '1' or '2' sends msg unchanged but still puts that flag in the header.
  if (zip == '1' || zip == '2') {
    if (!Deflate(msg, zip == '2', &payload)) return false;
  }
  // PkgSize is the size on the wire and OrgSize the size before packing; for example, a 1000-byte
  // message packed to 300 bytes gives PkgSize 300 and OrgSize 1000.
  SslHead h{static_cast<int32_t>(payload.size()), zip, static_cast<int32_t>(msg.size())};
  Bytes frame(kSslHeadLen);
  EncodeRecord(h, kSslHeadOut, frame.data(), kSslHeadLen);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return SendRaw(frame.data(), frame.size());
}

bool Peer::ReadExact(uint8_t* buf, size_t len, int timeout_ms) {
  // The deadline covers the whole read, not each call.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t got = 0;
  while (got < len) {
    // Bytes already decrypted inside OpenSSL do not show on the socket, so poll is skipped while
    // SSL_pending reports any, or it could wait for data that has already arrived.
    if (!ssl_ || SSL_pending(ssl_.get()) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    }
    const int n = ssl_ ? SSL_read(ssl_.get(), buf + got, static_cast<int>(len - got))
                       : static_cast<int>(recv(fd_, buf + got, len - got, 0));
    if (n <= 0) {
      // WANT_READ means that only part of a TLS record has arrived, so the loop polls again
      // against the same deadline.
      if (ssl_ && SSL_get_error(ssl_.get(), n) == SSL_ERROR_WANT_READ) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

bool Peer::Recv(Received* out, int timeout_ms) {
  uint8_t prefix[kSslHeadLen];
  // Header and payload each get the full timeout_ms, so one frame can take up to twice that.
  if (!ReadExact(prefix, sizeof prefix, timeout_ms)) return false;
  SslHead h{};
  DecodeRecord(prefix, kSslHeadLen, kSslHeadIn, &h);
  Bytes payload(static_cast<uint32_t>(h.PkgSize));
  if (!ReadExact(payload.data(), payload.size(), timeout_ms)) return false;
  out->zip = h.ZipFlag;
  // An unpacked frame is accepted only when its length matches OrgSize.
  if (h.ZipFlag == '0') {
    out->msg = std::move(payload);
    return static_cast<uint32_t>(h.OrgSize) == out->msg.size();
  }
  // '2' is expanded as gzip, and any other non-'0' flag as a zlib stream.
  return Inflate(payload, h.ZipFlag == '2', static_cast<uint32_t>(h.OrgSize), &out->msg);
}

// Reads until no data arrives before the deadline; got keeps every byte read, even when -1 is
// returned.
int Peer::Drain(int timeout_ms, Bytes* got) {
  int count = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return count;
    pollfd p{fd_, POLLIN, 0};
    // The same SSL_pending rule as in ReadExact keeps buffered TLS data from being missed.
    if ((!ssl_ || SSL_pending(ssl_.get()) == 0) && poll(&p, 1, static_cast<int>(left)) <= 0) {
      return count;
    }
    uint8_t buf[4096];
    const int n = ssl_ ? SSL_read(ssl_.get(), buf, sizeof buf)
                       : static_cast<int>(recv(fd_, buf, sizeof buf, 0));
    if (n <= 0) {
      if (ssl_ && SSL_get_error(ssl_.get(), n) == SSL_ERROR_WANT_READ) continue;
      // A close or error returns -1 even when bytes were already counted.
      return -1;
    }
    count += n;
    if (got) got->insert(got->end(), buf, buf + n);
  }
}

Bytes LogonMsg(const std::string& type, const std::string& cert_user, const std::string& user,
               const std::string& password, const std::string& domain, const std::string& name,
               const std::string& product) {
  SrvLogon s{};
  Put(s.CertUser, cert_user);
  Put(s.UserCode, user);
  Put(s.GatePassword, password);
  Put(s.ServiceDomain, domain);
  Put(s.ServiceName, name);
  Put(s.Product, product);
  Bytes msg(kMsgHeadLen);
  // Only the first two characters of type are copied, so type must have at least two.
  std::memcpy(msg.data(), type.data(), 2);
  EncodeRecord(s, kSrvLogonOut, msg.data() + 2, kSrvLogonLen);
  return msg;
}

Bytes TransQueryMsg(const std::string& session, const std::string& domain, const std::string& name,
                    const std::string& type) {
  TransQuery q{};
  Put(q.SessionId, session);
  Put(q.ServiceDomain, domain);
  Put(q.ServiceName, name);
  Put(q.ServiceType, type);
  Put(q.Field5, "0001");
  Bytes msg(kMsgHeadLen);
  // The type code and Field5 are fixed here, unlike in the other builders.
  std::memcpy(msg.data(), "22", 2);
  EncodeRecord(q, kTransQueryOut, msg.data() + 2, kTransQueryLen);
  return msg;
}

Bytes RequestMsg(const std::string& type, const std::string& domain, const std::string& name,
                 const std::string& service_type, const std::string& trans, const Bytes& data,
                 EVP_PKEY* key) {
  ReqHead r{};
  Put(r.TransId, trans);
  // The client transaction id, user and operator are fixed to match the gate and user that SimTest
  // configures.
  Put(r.ClientTransId, "0000000001");
  Put(r.ServiceDomain, domain);
  Put(r.ServiceName, name);
  Put(r.ServiceType, service_type);
  Put(r.UserId, "GATE0001");
  Put(r.OperatorId, "OPER01");
  // Nine zero-padded digits, bounded by the field size; for example, 1500 bytes give "000001500".
  std::snprintf(r.DataSize, sizeof r.DataSize, "%09zu", data.size());
  r.SigFlag = key ? '1' : '0';
  Bytes msg(kMsgHeadLen);
  std::memcpy(msg.data(), type.data(), 2);
  EncodeRecord(r, kReqHeadOut, msg.data() + 2, kReqHeadLen);
  msg.insert(msg.end(), data.begin(), data.end());
  // SigFlag is set before signing, so the signature covers it as well.
  return key ? Sign(std::move(msg), key) : msg;
}

Bytes ReplyMsg(const std::string& type, const std::string& trans, const std::string& retcode,
               const Bytes& data, EVP_PKEY* key) {
  AnsHead a{};
  Put(a.TransId, trans);
  Put(a.ServiceDomain, "SVC");
  Put(a.RetCode, retcode);
  std::snprintf(a.DataSize, sizeof a.DataSize, "%09zu", data.size());
  a.SigFlag = key ? '1' : '0';
  Bytes msg(kMsgHeadLen);
  std::memcpy(msg.data(), type.data(), 2);
  EncodeRecord(a, kAnsHeadOut, msg.data() + 2, kAnsHeadLen);
  msg.insert(msg.end(), data.begin(), data.end());
  return key ? Sign(std::move(msg), key) : msg;
}

// Each ASCII character is followed by a zero byte, and NameLength counts bytes, so "a.txt" gives a
// length of 10. PathLength 0 means that no path part follows the name.
Bytes FileBody(const std::string& name, uint32_t offset, uint32_t chunk, const Bytes& content) {
  Bytes wide;
  for (char c : name) {
    wide.push_back(static_cast<uint8_t>(c));
    wide.push_back(0);
  }
  FileReq f{};
  f.NameLength = static_cast<char>(wide.size());
  f.PathLength = 0;
  f.Offset = static_cast<int32_t>(offset);
  f.ChunkSize = static_cast<int32_t>(chunk);
  Bytes body(kFileReqLen);
  EncodeRecord(f, kFileReqOut, body.data(), kFileReqLen);
  body.insert(body.end(), wide.begin(), wide.end());
  body.insert(body.end(), content.begin(), content.end());
  return body;
}

SrvLogonAns DecodeLogonAns(const Bytes& msg) {
  SrvLogonAns a{};
  // A message shorter than the header yields an all-zero record, so a check on Result fails rather
  // than reading past the end.
  if (msg.size() >= kMsgHeadLen) DecodeRecord(msg.data() + 2, kSrvLogonAnsLen, kSrvLogonAnsIn, &a);
  return a;
}

AnsHead DecodeAns(const Bytes& msg) {
  AnsHead a{};
  if (msg.size() >= kMsgHeadLen) DecodeRecord(msg.data() + 2, kAnsHeadLen, kAnsHeadIn, &a);
  return a;
}

Bytes DataOf(const Bytes& msg) {
  const AnsHead a = DecodeAns(msg);
  // DataSize is parsed as decimal; a message shorter than header plus DataSize returns empty, the
  // same as zero-length data.
  const size_t n = std::strtoul(a.DataSize, nullptr, 10);
  if (msg.size() < kMsgHeadLen + n) return {};
  return Bytes(msg.begin() + kMsgHeadLen, msg.begin() + static_cast<long>(kMsgHeadLen + n));
}

bool SignatureGood(const Bytes& msg, X509* cert) {
  // Treats the last kSigLen bytes as the signature and verifies everything before them; the public
  // key is borrowed from cert.
  if (msg.size() < kMsgHeadLen + kSigLen) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  const size_t len = msg.size() - kSigLen;
  int verified = 0;
  // The call must succeed and also set verified to 1.
  return qelt::QELT_Verify(1024, key, msg.data(), static_cast<uint32_t>(len), msg.data() + len,
                           kSigLen, &verified) == 1 &&
         verified == 1;
}

// Returns null when the file cannot be opened or holds no readable key; the smart pointer owns the
// result.
qelt::EvpPkeyPtr LoadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  qelt::EvpPkeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return key;
}

qelt::X509Ptr LoadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  qelt::X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

// Deterministic for a given n and seed, so a test can rebuild the expected bytes. Indices
// divisible by 7 take the top byte of the running state and the others cycle through 'a' to 'm';
// for example, i=1 gives 'b', i=13 gives 'a' and i=14 a state byte.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(i % 7 == 0 ? x >> 24 : 'a' + i % 13);
  }
  return b;
}

}  // namespace veld::sim::testing
