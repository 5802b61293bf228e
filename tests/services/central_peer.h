// A scripted central server for the business-hall requests: the TLS server end of a socket
// pair whose other end a session links to with SslConnect. On its own thread it answers
// every "22" with a "23" transaction answer and every "40" with a "41" whose RETCODE and
// data the test's answerer decides; it can send other frames first, and records every
// frame it received. Test thread for set-up and the results, after Join.
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/server_link.h"
#include "platform/socket.h"
#include "qelt/ossl_ptr.h"
#include "wire/frame_prefix.h"
#include "wire/hall_records.h"
#include "wire/message_records.h"
#include "wire/record_codec.h"
#include "wire/service_records.h"

namespace veld::testing {

// A key and a self-signed certificate used by both ends of the link.
class LinkIdentity {
 public:
  static const LinkIdentity& Get() {
    static const LinkIdentity* identity = new LinkIdentity();
    return *identity;
  }
  qelt::SslCtxPtr Context(bool server) const {
    qelt::SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    SSL_CTX_use_certificate(ctx.get(), cert_.get());
    SSL_CTX_use_PrivateKey(ctx.get(), key_.get());
    return ctx;
  }

 private:
  LinkIdentity() : key_(EVP_RSA_gen(2048)), cert_(X509_new()) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 3600);
    X509_set_pubkey(cert_.get(), key_.get());
    X509_NAME* name = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("GATE0001"), -1, -1, 0);
    X509_set_issuer_name(cert_.get(), name);
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
  }
  qelt::EvpPkeyPtr key_;
  qelt::X509Ptr cert_;
};

// One server frame: prefix, MSGTYPE, a 126-byte header (`head` padded with spaces), data.
inline std::string ServerFrame(const char* type, const std::string& head,
                               const std::string& data = "") {
  const std::string payload =
      std::string(type, 2) + head + std::string(126 - head.size(), ' ') + data;
  std::string frame(kSslHeadLen, '\0');
  EncodeRecord(PlainSslHead(static_cast<int64_t>(payload.size())), kSslHeadOut, frame.data(),
               kSslHeadLen);
  return frame + payload;
}

// A reply header as the server writes it.
inline std::string AnswerHead(const std::string& trans_id, const char* retcode, size_t data_size,
                              const char* note = "") {
  AnsHead a{};
  snprintf(a.TransId, sizeof a.TransId, "%s", trans_id.c_str());
  snprintf(a.ServiceDomain, sizeof a.ServiceDomain, "KESTRA");
  snprintf(a.ServiceName, sizeof a.ServiceName, "VELD_MANAGER");
  snprintf(a.ServiceType, sizeof a.ServiceType, "08");
  snprintf(a.RetCode, sizeof a.RetCode, "%s", retcode);
  snprintf(a.DataSize, sizeof a.DataSize, "%09zu", data_size);
  a.SigFlag = '0';
  snprintf(a.Note, sizeof a.Note, "%s", note);
  std::string wire(kAnsHeadLen, ' ');
  EncodeRecord(a, kAnsHeadOut, wire.data(), wire.size());
  return wire;
}

// A business-hall answer item.
inline WSYYT_REP HallItem(const char* result, const char* message = "", const char* domain = "",
                          const char* name = "", const char* type = "", char kind = ' ') {
  WSYYT_REP item{};
  snprintf(item.ResultCode, sizeof item.ResultCode, "%s", result);
  snprintf(item.Message, sizeof item.Message, "%s", message);
  snprintf(item.ServiceDomain, sizeof item.ServiceDomain, "%s", domain);
  snprintf(item.ServiceName, sizeof item.ServiceName, "%s", name);
  snprintf(item.ServiceType, sizeof item.ServiceType, "%s", type);
  item.RightKind = kind;
  return item;
}

inline std::string Items(const std::vector<WSYYT_REP>& items) {
  std::string data(items.size() * kWsyytRepLen, ' ');
  for (size_t i = 0; i < items.size(); ++i) {
    EncodeRecord(items[i], kWSYYT_REPOut, data.data() + i * kWsyytRepLen, kWsyytRepLen);
  }
  return data;
}

// What the server answers to one management request.
struct HallAnswer {
  std::string retcode = "0000";
  std::string note;
  std::string data;                 // the items (Items()), or any bytes
  std::vector<std::string> before;  // frames sent ahead of the answer (ServerFrame())
  bool hang_up = false;             // close the link instead of answering
};

class CentralPeer {
 public:
  using Answerer = std::function<HallAnswer(const YYTManageBody& body)>;

  CentralPeer() : ctx_(LinkIdentity::Get().Context(true)) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    gate_end_ = platform::UniqueFd(fds[0]);
    fd_ = platform::UniqueFd(fds[1]);
  }
  ~CentralPeer() { Join(); }
  CentralPeer(const CentralPeer&) = delete;
  CentralPeer& operator=(const CentralPeer&) = delete;

  // RETCODE of the transaction answers, and frames sent ahead of each.
  void set_trans_retcode(const std::string& code) { trans_retcode_ = code; }
  void set_before_trans(std::vector<std::string> frames) { before_trans_ = std::move(frames); }

  // Serves until the gateway closes the link.
  void Start(Answerer answer) {
    thread_ = std::thread([this, answer] {
      ssl_.reset(SSL_new(ctx_.get()));
      SSL_set_fd(ssl_.get(), fd_.get());
      if (SSL_accept(ssl_.get()) == 1) Serve(answer);
      ssl_.reset();
      fd_.Reset();
      ERR_clear_error();
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // The connector SslConnect uses: hands out the gateway's end once.
  KestraConnector Connector() {
    return [this](char* message, platform::UniqueFd* sock) {
      snprintf(message, 256, "connected");
      *sock = std::move(gate_end_);
      return 1;
    };
  }

  // Payloads (MSGTYPE onwards) of every frame received; read after Join.
  const std::vector<std::string>& received() const { return received_; }
  // The management bodies received, in order.
  std::vector<YYTManageBody> Bodies() const {
    std::vector<YYTManageBody> bodies;
    for (const std::string& p : received_) {
      if (p.compare(0, 2, "40") != 0 || p.size() < kMsgHeadLen + kYYTManageBodyLen) continue;
      YYTManageBody b{};
      DecodeRecord(p.data() + kMsgHeadLen, kYYTManageBodyLen, kYYTManageBodyIn, &b);
      bodies.push_back(b);
    }
    return bodies;
  }

 private:
  void Serve(const Answerer& answer) {
    int trans = 0;
    for (;;) {
      const std::string payload = Recv();
      if (payload.size() < kMsgHeadLen) return;
      received_.push_back(payload);
      const std::string type = payload.substr(0, 2);
      if (type == "22") {
        TransAnswer a{};
        snprintf(a.RetCode, sizeof a.RetCode, "%s", trans_retcode_.c_str());
        snprintf(a.TransId, sizeof a.TransId, "%016d", ++trans);
        a.SigFlag = '0';
        snprintf(a.Field5, sizeof a.Field5, "0001");
        snprintf(a.Message, sizeof a.Message, "%s", trans_retcode_ == "0000" ? "" : "no id");
        std::string head(kTransAnswerLen, ' ');
        EncodeRecord(a, kTransAnswerOut, head.data(), head.size());
        for (const std::string& frame : before_trans_) Send(frame);
        Send(ServerFrame("23", head));
      } else if (type == "40") {
        ReqHead r{};
        DecodeRecord(payload.data() + 2, kReqHeadLen, kReqHeadIn, &r);
        YYTManageBody b{};
        DecodeRecord(payload.data() + kMsgHeadLen, kYYTManageBodyLen, kYYTManageBodyIn, &b);
        const HallAnswer a = answer(b);
        if (a.hang_up) return;
        for (const std::string& frame : a.before) Send(frame);
        Send(ServerFrame(
            "41", AnswerHead(r.TransId, a.retcode.c_str(), a.data.size(), a.note.c_str()), a.data));
      }
    }
  }
  void Send(const std::string& bytes) {
    SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
  }
  // One frame's payload; "" when the link ends first.
  std::string Recv() {
    const std::string prefix = Read(kSslHeadLen);
    if (prefix.size() != kSslHeadLen) return "";
    SslHead head{};
    DecodeRecord(prefix.data(), kSslHeadLen, kSslHeadIn, &head);
    const std::string payload = Read(WireSize32(head.PkgSize));
    return payload.size() == WireSize32(head.PkgSize) ? payload : "";
  }
  std::string Read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      const int r = SSL_read(ssl_.get(), out.data() + got, static_cast<int>(n - got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  qelt::SslCtxPtr ctx_;
  platform::UniqueFd gate_end_;
  platform::UniqueFd fd_;
  qelt::SslPtr ssl_;
  std::thread thread_;
  std::string trans_retcode_ = "0000";
  std::vector<std::string> before_trans_;
  std::vector<std::string> received_;
};

}  // namespace veld::testing
