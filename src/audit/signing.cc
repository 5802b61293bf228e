#include "audit/signing.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "audit/request_log.h"
#include "audit/sig_log.h"
#include "platform/file_util.h"
#include "platform/socket.h"
#include "platform/text_encoding.h"
#include "qelt/qelt.h"
#include "relay/client_framing.h"
#include "relay/frame_prefix.h"
#include "relay/fzxy_buf.h"
#include "relay/session_record.h"
#include "service/gateway.h"
#include "service/log/gate_log.h"
#include "services/local_dispatch.h"

namespace veld {
namespace {

constexpr uint32_t kSignAlgorithm = 256;
constexpr uint32_t kVerifyAlgorithm = 1024;
constexpr int64_t kTxb = static_cast<int64_t>(kTxbLen);
constexpr int64_t kSsl = static_cast<int64_t>(kSslHeadLen);
constexpr int64_t kHead = static_cast<int64_t>(kMsgHeadLen);
constexpr int64_t kSig = static_cast<int64_t>(kSigLen);

// The per-call work area through which frames move in pieces of at most 2 MiB.
std::unique_ptr<uint8_t[]> NewWorkArea() {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kFzxyPiece]);
}

// A temporary file next to a file-mode buffer's own file (its name plus ".sig"), removed
// when the object goes away, so every path that created it deletes it.
class SigTempFile final {
 public:
  explicit SigTempFile(const FzxyBuf& buffer) : path_(buffer.file_name() + ".sig") {}
  ~SigTempFile() {
    fd_.Reset();
    if (created_) unlink(path_.c_str());
  }
  SigTempFile(const SigTempFile&) = delete;
  SigTempFile& operator=(const SigTempFile&) = delete;

  // Creates the file empty. False when it cannot.
  bool Create() {
    fd_ = platform::UniqueFd(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    created_ = fd_.valid();
    return created_;
  }
  // Appends `count` bytes of `buffer` from `offset` through `work`. False on a failed or
  // short read or write.
  bool Fill(FzxyBuf& buffer, int64_t offset, int64_t count, uint8_t* work) {
    while (count > 0) {
      const int64_t piece = count < kFzxyPiece ? count : kFzxyPiece;
      if (buffer.FzxyToMemcpy(work, offset, piece) != piece ||
          platform::WriteFully(fd_.get(), work, static_cast<size_t>(piece)) !=
              static_cast<size_t>(piece)) {
        return false;
      }
      offset += piece;
      count -= piece;
    }
    return true;
  }
  // Closes the file (it stays until the object goes). False when the close fails.
  bool Close() { return close(fd_.Release()) == 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  platform::UniqueFd fd_;
  bool created_ = false;
};

// The frame's declared PkgSize when it is at least MSGTYPE plus header and the buffer
// holds that much after its `prefix`-byte prefix; -1 otherwise.
int64_t PayloadOf(int32_t pkg_size_field, const FzxyBuf& buffer, int64_t prefix) {
  const int64_t pkg = WireSize32(pkg_size_field);
  if (pkg < kHead || prefix + pkg > buffer.GetSize()) return -1;
  return pkg;
}

// The client prefix the gateway writes: no compression, empty filler.
TxbHead PlainTxbHead(int64_t pkg) {
  TxbHead head{};
  head.PkgSize = ToField32(static_cast<uint32_t>(pkg));
  head.ZipFlag = '0';
  head.OrgSize = head.PkgSize;
  memset(head.TxbFiller, ' ', 8);
  return head;
}

SslHead PlainSslHead(int64_t pkg) {
  SslHead head{};
  head.PkgSize = ToField32(static_cast<uint32_t>(pkg));
  head.ZipFlag = '0';
  head.OrgSize = head.PkgSize;
  return head;
}

// Signs the `len` bytes of `buffer` from `offset`: directly in memory, or through the
// ".sig" temporary file in file mode. 1 signed (128 bytes in `sig`), 0 signing failed,
// -1 the temporary file could not be created (*temp_name set), -2 a read failed.
int SignBufferPart(Gateway& g, FzxyBuf& buffer, int64_t offset, int64_t len, uint8_t* work,
                   uint8_t (&sig)[kSigLen], std::string* temp_name) {
  uint32_t sig_len = kSigLen;
  if (buffer.in_memory()) {
    return qelt::QELT_Sign(kSignAlgorithm, g.hPriKey.get(), buffer.GetData() + offset,
                           static_cast<uint32_t>(len), sig, &sig_len) == 1 &&
                   sig_len == kSigLen
               ? 1
               : 0;
  }
  SigTempFile temp(buffer);
  *temp_name = temp.path();
  if (!temp.Create()) return -1;
  if (!temp.Fill(buffer, offset, len, work) || !temp.Close()) return -2;
  return qelt::QELT_SignFile(kSignAlgorithm, g.hPriKey.get(), temp.path(), sig, &sig_len) == 1 &&
                 sig_len == kSigLen
             ? 1
             : 0;
}

// A client frame (request, or a service session's reply) on its way to the server.
int ForwardClientFrame(Gateway& g, SessionRecord& s, bool reply) {
  std::unique_ptr<uint8_t[]> work = NewWorkArea();
  if (!work) {
    if (reply) GateLog(g.log, "申请内存失败SigReplyData()!\r\n");
    return 0;
  }
  FzxyBuf& in = *s.DesInBuf;
  FzxyBuf& out = *s.SslOutBuf;
  TxbHead txb{};
  if (!ReadTxbHead(in, &txb)) {
    GateLog(g.log, "Frame of %lld bytes shorter than its prefix, dropped\r\n",
            static_cast<long long>(in.GetSize()));
    return 0;
  }
  const int64_t pkg = WireSize32(txb.PkgSize);
  if (pkg < kHead) {
    GateLog(g.log, "无效的PKGSIZE长度:%d!\r\n", static_cast<int>(pkg));
    return 0;
  }
  if (PayloadOf(txb.PkgSize, in, kTxb) < 0) {
    GateLog(g.log, "Frame of %lld bytes shorter than its PkgSize %lld, dropped\r\n",
            static_cast<long long>(in.GetSize()), static_cast<long long>(pkg));
    return 0;
  }
  uint8_t wire[kMsgHeadLen];
  if (in.FzxyToMemcpy(wire, kTxb, kHead) != kHead) return 0;
  const char* msgtype = reinterpret_cast<const char*>(wire);
  ReqHead req{};
  AnsHead ans{};
  const bool decoded = reply ? DecodeRecord(wire + kMsgTypeLen, kAnsHeadLen, kAnsHeadIn, &ans) == 1
                             : DecodeRecord(wire + kMsgTypeLen, kReqHeadLen, kReqHeadIn, &req) == 1;
  if (!decoded) return 0;
  if (!reply && strncmp(req.OperatorId, s.user_code, 9) != 0) {
    GateLog(g.log, "无效的用户名:OperatorId=%s,UserId=%s\r\n", req.OperatorId, req.UserId);
    return 0;
  }
  char type[kMsgTypeLen + 1] = {msgtype[0], msgtype[1], '\0'};
  if (reply) {
    WriteReqLog(g, ans, type, s.user_code);
  } else {
    WriteReqLog(g, req, type);
  }
  const bool signed_frame = (reply ? ans.SigFlag : req.SigFlag) == '1';
  int64_t data_size = 0;
  if (signed_frame) {
    // The gateway appends the signature itself: the frame must be exactly MSGTYPE,
    // header and the data the header announces.
    data_size = DigitsField(reply ? ans.DataSize : req.DataSize, 9);
    if (data_size < 0 || pkg != kHead + data_size) {
      GateLog(g.log, "签名数据长度不正确,不转发:TransId=%.16s,PkgSize=%lld,DataSize=%.9s\r\n",
              reply ? ans.TransId : req.TransId, static_cast<long long>(pkg),
              reply ? ans.DataSize : req.DataSize);
      return 0;
    }
  }

  const int64_t out_pkg = signed_frame ? pkg + kSig : pkg;
  if (out.SetSize(kSsl + out_pkg) != kSsl + out_pkg || !WriteSslHead(out, PlainSslHead(out_pkg)) ||
      !CopyFzxy(in, kTxb, out, kSsl, pkg, work.get(), kFzxyPiece)) {
    GateLog(g.log, "Frame of %lld bytes could not be prepared for the server, dropped\r\n",
            static_cast<long long>(pkg));
    return 0;
  }
  if (!signed_frame) return 1;

  uint8_t sig[kSigLen];
  std::string temp_name;
  const int signed_ok = SignBufferPart(g, in, kTxb, kHead + data_size, work.get(), sig, &temp_name);
  if (signed_ok == -1) {
    GateLog(g.log, "can not open file :%s\r\n", temp_name.c_str());
    return 0;
  }
  if (signed_ok != 1) {
    GateLog(g.log, "对数据签名失败!\r\n");
    return 0;
  }
  if (out.MemcpyToFzxy(kSsl + kHead + data_size, sig, kSig) != kSig) {
    GateLog(g.log, "对数据签名失败!\r\n");
    return 0;
  }
  return 1;
}

// Answers a refused server reply with "41" E111 and `note`.
void RefuseReply(Gateway& g, SessionRecord& s, const AnsHead& ans, const char* note_gbk) {
  ReqHead head{};
  memcpy(head.TransId, ans.TransId, sizeof head.TransId);
  memcpy(head.ServiceDomain, ans.ServiceDomain, sizeof head.ServiceDomain);
  memcpy(head.ServiceName, ans.ServiceName, sizeof head.ServiceName);
  memcpy(head.ServiceType, ans.ServiceType, sizeof head.ServiceType);
  snprintf(head.OperatorId, sizeof head.OperatorId, "%.8s", s.user_code);
  memcpy(head.DataSize, "000000000", 10);
  SendLocalReply(g, s, "41", head, retcode::kBadData, note_gbk);
}

// The certificate the server presented on the session's link, as CertInfo. False when
// there is none or it cannot be read.
bool PeerCertInfo(SessionRecord& s, qelt::CertInfo* info) {
  if (!s.ssl) return false;
  qelt::X509Ptr cert(SSL_get1_peer_certificate(s.ssl.get()));
  if (!cert) return false;
  return qelt::QELT_GetCertInfoEx(cert.get(), info) == 1;
}

// Verifies the signed part of the server frame (MSGTYPE, header, data at offset 9) against
// `sig` with `key`, and records it in the day's signature logs whatever the outcome. True
// when the signature is good.
bool VerifyAndLog(Gateway& g, FzxyBuf& in, int64_t signed_len, const uint8_t* sig,
                  const uint8_t* trans_id, const qelt::CertInfo& info, uint8_t* work,
                  bool* temp_failed) {
  char stamp[15];
  FormatTimestamp(g.clock, stamp);  // one stamp names the files and fills the record
  const std::string cert = SigCertField(info.id_text);
  SigEntrySource source;
  source.signed_len = signed_len;
  source.signature = sig;
  source.work = work;
  source.work_len = static_cast<size_t>(kFzxyPiece);
  int verified = 0;
  int result = -1;
  if (in.in_memory()) {
    source.bytes = in.GetData() + kSsl;
    result = qelt::QELT_Verify(kVerifyAlgorithm, info.public_key.get(), source.bytes,
                               static_cast<uint32_t>(signed_len), sig, kSigLen, &verified);
    AppendSigEntry(g, stamp, reinterpret_cast<const char*>(trans_id), cert.c_str(), source);
    return result == 1 && verified == 1;
  }
  SigTempFile temp(in);
  if (!temp.Create()) {
    GateLog(g.log, "can not open file :%s\r\n", temp.path().c_str());
    *temp_failed = true;
    return false;
  }
  if (!temp.Fill(in, kSsl, signed_len, work) || !temp.Close()) {
    *temp_failed = true;
    return false;
  }
  result = qelt::QELT_VerifyFile(kVerifyAlgorithm, info.public_key.get(), temp.path(), sig, kSigLen,
                                 &verified);
  source.file = temp.path();
  AppendSigEntry(g, stamp, reinterpret_cast<const char*>(trans_id), cert.c_str(), source);
  return result == 1 && verified == 1;
}

// A server frame (reply, or a request to a service session) on its way to the client.
int ForwardServerFrame(Gateway& g, SessionRecord& s, bool request) {
  std::unique_ptr<uint8_t[]> work = NewWorkArea();
  if (!work) return 0;
  FzxyBuf& in = *s.SslInBuf;
  FzxyBuf& out = *s.DesOutBuf;
  SslHead ssl{};
  if (!ReadSslHead(in, &ssl)) return 0;
  const int64_t pkg = PayloadOf(ssl.PkgSize, in, kSsl);
  if (pkg < 0) {
    GateLog(g.log, "无效的PKGSIZE长度:%d!\r\n", static_cast<int>(ssl.PkgSize));
    return 0;
  }
  uint8_t wire[kMsgHeadLen];
  if (in.FzxyToMemcpy(wire, kSsl, kHead) != kHead) return 0;
  const uint8_t* trans_id = wire + kMsgTypeLen;  // the header's first 16 bytes, as received
  char type[kMsgTypeLen + 1] = {static_cast<char>(wire[0]), static_cast<char>(wire[1]), '\0'};
  ReqHead req{};
  AnsHead ans{};
  const bool decoded = request
                           ? DecodeRecord(wire + kMsgTypeLen, kReqHeadLen, kReqHeadIn, &req) == 1
                           : DecodeRecord(wire + kMsgTypeLen, kAnsHeadLen, kAnsHeadIn, &ans) == 1;
  if (!decoded) return 0;
  if (request) {
    WriteReqLog(g, req, type);
  } else {
    WriteReqLog(g, ans, type, s.user_code);
  }

  const auto pass_on = [&]() {
    if (out.SetSize(kTxb + pkg) != kTxb + pkg || !WriteTxbHead(out, PlainTxbHead(pkg)) ||
        !CopyFzxy(in, kSsl, out, kTxb, pkg, work.get(), kFzxyPiece)) {
      GateLog(g.log, "Frame of %lld bytes could not be prepared for the client, dropped\r\n",
              static_cast<long long>(pkg));
      return 0;
    }
    return 1;
  };
  if ((request ? req.SigFlag : ans.SigFlag) != '1') return pass_on();

  qelt::CertInfo info;
  if (!PeerCertInfo(s, &info)) {
    GateLog(g.log, request ? "SSL_get_certificate failed \r\n" : "SSL_get_certificate failed\r\n");
    return 0;
  }
  const char* size_field = request ? req.DataSize : ans.DataSize;
  const int64_t data_size = DigitsField(size_field, 9);
  if (data_size < 0 || pkg != data_size + kHead + kSig) {
    const long long shown = data_size < 0 ? -1 : data_size;
    if (request) {
      GateLog(g.log, "PkgSize=%lld,TRUESIZE=%lld\r\n", static_cast<long long>(pkg),
              static_cast<long long>(data_size < 0 ? -1 : data_size + kHead + kSig));
      GateLog(g.log, "签名标志出错:不验证签名!\r\n");
    } else {
      GateLog(g.log, "数据长度不正确无法验证签名!\r\n");
      GateLog(g.log,
              "TransId=%s;PkgSize!=MSGHEAD_LEN+DataSize+SIG_LEN;PkgSize=%lld,DataSize=%lld\r\n",
              ans.TransId, static_cast<long long>(pkg), shown);
      RefuseReply(g, s, ans, GBK("网关签名标志出错!"));
    }
    return 0;
  }
  uint8_t sig[kSigLen];
  if (in.FzxyToMemcpy(sig, kSsl + kHead + data_size, kSig) != kSig) return 0;

  bool temp_failed = false;
  const bool good =
      VerifyAndLog(g, in, kHead + data_size, sig, trans_id, info, work.get(), &temp_failed);
  if (temp_failed) return 0;
  if (!good) {
    if (request) {
      GateLog(g.log, "验证签名出错!\r\n");
    } else {
      RefuseReply(g, s, ans, GBK("验证签名出错!"));
      GateLog(g.log, "Vert Data error!\r\n");
    }
    return 0;
  }
  return pass_on();
}

// The "E7" answer of DoCliSignData: prefix, MSGTYPE, reply header and the signature.
int SendSignature(Gateway& g, SessionRecord& s, const ReqHead& request,
                  const uint8_t (&sig)[kSigLen]) {
  AnsHead head{};
  memcpy(head.TransId, request.TransId, sizeof head.TransId);
  memcpy(head.ClientTransId, request.ClientTransId, sizeof head.ClientTransId);
  memcpy(head.ServiceDomain, request.ServiceDomain, sizeof head.ServiceDomain);
  memcpy(head.ServiceName, request.ServiceName, sizeof head.ServiceName);
  memcpy(head.ServiceType, request.ServiceType, sizeof head.ServiceType);
  memcpy(head.RetCode, retcode::kOk, sizeof head.RetCode);
  snprintf(head.DataSize, sizeof head.DataSize, "%09zu", kSigLen);
  head.SigFlag = '0';
  uint8_t frame[kTxbLen + kMsgHeadLen + kSigLen];
  if (EncodeRecord(PlainTxbHead(kHead + kSig), kTxbHeadOut, frame, kTxbLen) != 1) return 0;
  memcpy(frame + kTxbLen, "E7", kMsgTypeLen);
  if (EncodeRecord(head, kAnsHeadOut, frame + kTxbLen + kMsgTypeLen, kAnsHeadLen) != 1) return 0;
  memcpy(frame + kTxbLen + kMsgHeadLen, sig, kSigLen);
  const auto size = static_cast<int64_t>(sizeof frame);
  if (s.DesOutBuf->SetSize(size) != size || s.DesOutBuf->MemcpyToFzxy(0, frame, size) != size) {
    GateLog(g.log, "DoCliSignData: no room for the reply\r\n");
    return 0;
  }
  return SendToClient(g, s);
}

int SignRefusal(Gateway& g, SessionRecord& s, const ReqHead& head, const char* note_gbk) {
  SendLocalReply(g, s, "E7", head, retcode::kSignData, note_gbk);
  return 1;
}

}  // namespace

int SigRequestData(Gateway& g, SessionRecord& s) { return ForwardClientFrame(g, s, false); }

int SigReplyData(Gateway& g, SessionRecord& s) { return ForwardClientFrame(g, s, true); }

int VerifyReplyData(Gateway& g, SessionRecord& s) { return ForwardServerFrame(g, s, false); }

int VerifyRequestData(Gateway& g, SessionRecord& s) { return ForwardServerFrame(g, s, true); }

int DoCliSignData(Gateway& g, SessionRecord& s, const ReqHead& head) {
  FzxyBuf& in = *s.DesInBuf;
  const int64_t payload = in.GetSize() - kTxb;
  const int64_t data_size =
      payload < kHead ? -1 : LocalDataSize(head, static_cast<size_t>(payload));
  if (data_size < 0) {
    SendLocalReply(g, s, "E7", head, retcode::kBadData, GBK(note::kBadDataSize));
    return 1;
  }
  std::unique_ptr<uint8_t[]> work;
  if (!in.in_memory()) {
    work = NewWorkArea();
    if (!work) {
      GateLog(g.log, "DoCliSignData:申请内存失败!\r\n");
      return SignRefusal(g, s, head, GBK("DoCliSignData:申请内存失败"));
    }
  }
  uint8_t sig[kSigLen];
  std::string temp_name;
  const int result = SignBufferPart(g, in, kTxb + kHead, data_size, work.get(), sig, &temp_name);
  if (result == -1) {
    GateLog(g.log, "DoCliSignData: can not open file :%s\r\n", temp_name.c_str());
    return SignRefusal(g, s, head, GBK("DoCliSignData:打开签名临时文件失败"));
  }
  if (result == -2) {
    return SignRefusal(g, s, head, GBK("DoCliSignData:从签名临时文件中读取数据失败"));
  }
  if (result != 1) {
    GateLog(g.log, "DoCliSignData:对数据签名失败!\r\n");
    return SignRefusal(g, s, head, GBK("DoCliSignData:对数据签名失败"));
  }
  return SendSignature(g, s, head, sig);
}

}  // namespace veld
