#include "audit/signing.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "audit/audit_context.h"
#include "audit/request_log.h"
#include "audit/sig_log.h"
#include "base/gate_log.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/socket.h"
#include "platform/temp_file.h"
#include "platform/text_encoding.h"
#include "qelt/qelt.h"
#include "wire/frame_layout.h"
#include "wire/frame_prefix.h"
#include "wire/frame_view.h"
#include "wire/fzxy_buf.h"

namespace veld {
namespace {

constexpr uint32_t kSignAlgorithm = 256;
constexpr uint32_t kVerifyAlgorithm = 1024;
constexpr int64_t kTxb = frame::kClientPrefix;
constexpr int64_t kSsl = frame::kServerPrefix;
constexpr int64_t kHead = frame::kHead;
constexpr int64_t kSig = frame::kSig;

// Stand-ins for the header a frame of the other direction does not have.
const ReqHead kNoRequest{};
const AnsHead kNoAnswer{};

// The per-call work area through which frames move in pieces of at most 2 MiB.
std::unique_ptr<uint8_t[]> NewWorkArea() {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kFzxyPiece]);
}

// The work area of one frame, made only when a file-mode buffer needs it: frames in
// memory are copied, signed and checked in place, with no allocation per request.
class LazyWorkArea final {
 public:
  // The area, or null when memory is exhausted.
  uint8_t* get() {
    if (!bytes_) bytes_ = NewWorkArea();
    return bytes_.get();
  }
  // For a copy between `a` and `b`: null when both are in memory (none needed), else the
  // area; *failed is set when it is needed and cannot be made.
  uint8_t* For(const FzxyBuf& a, const FzxyBuf& b, bool* failed) {
    if (a.in_memory() && b.in_memory()) return nullptr;
    uint8_t* area = get();
    *failed = area == nullptr;
    return area;
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
};

// Appends `count` bytes of `buffer` from `offset` to `file` through `work`. False on a
// failed or short read or write.
bool FillFrom(FzxyBuf& buffer, int64_t offset, int64_t count, uint8_t* work,
              platform::TempFile& file) {
  while (count > 0) {
    const int64_t piece = count < kFzxyPiece ? count : kFzxyPiece;
    if (buffer.FzxyToMemcpy(work, offset, piece) != piece ||
        !file.Append(work, static_cast<size_t>(piece))) {
      return false;
    }
    offset += piece;
    count -= piece;
  }
  return true;
}

// A client frame (request, or a service session's reply) on its way to the server.
int ForwardClientFrame(AuditContext& g, const FrameView& view, const SessionFrames& f, bool reply) {
  LazyWorkArea work;
  const auto no_memory = [&g, reply] {
    if (reply) GateLog(g.log, "申请内存失败SigReplyData()!\r\n");
    return 0;
  };
  FzxyBuf& in = f.in;
  FzxyBuf& out = f.out;
  if (!view.has_prefix()) {
    GateLog(g.log, "Frame of %lld bytes shorter than its prefix, dropped\r\n",
            static_cast<long long>(in.GetSize()));
    return 0;
  }
  const int64_t pkg = view.pkg();
  if (pkg < kHead) {
    GateLog(g.log, "无效的PKGSIZE长度:%d!\r\n", static_cast<int>(pkg));
    return 0;
  }
  if (!view.whole()) {
    GateLog(g.log, "Frame of %lld bytes shorter than its PkgSize %lld, dropped\r\n",
            static_cast<long long>(in.GetSize()), static_cast<long long>(pkg));
    return 0;
  }
  if (!view.has_head()) return 0;
  const ReqHead* decoded_req = reply ? nullptr : view.request();
  const AnsHead* decoded_ans = reply ? view.answer() : nullptr;
  if (decoded_req == nullptr && decoded_ans == nullptr) return 0;
  const ReqHead& req = reply ? kNoRequest : *decoded_req;
  const AnsHead& ans = reply ? *decoded_ans : kNoAnswer;
  if (!reply && strncmp(req.OperatorId, f.user_code, 9) != 0) {
    GateLog(g.log, "无效的用户名:OperatorId=%s,UserId=%s\r\n", req.OperatorId, req.UserId);
    return 0;
  }
  const char* type = view.type_text();
  if (reply) {
    WriteReqLog(g, ans, type, f.user_code);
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
  bool no_work = false;
  if (out.SetSize(kSsl + out_pkg) != kSsl + out_pkg || !WriteSslHead(out, PlainSslHead(out_pkg)) ||
      !CopyFzxy(in, kTxb, out, kSsl, pkg, work.For(in, out, &no_work), kFzxyPiece)) {
    if (no_work) return no_memory();
    GateLog(g.log, "Frame of %lld bytes could not be prepared for the server, dropped\r\n",
            static_cast<long long>(pkg));
    return 0;
  }
  if (!signed_frame) return 1;

  uint8_t sig[kSigLen];
  std::string temp_name;
  uint8_t* sign_work = in.in_memory() ? nullptr : work.get();
  if (!in.in_memory() && sign_work == nullptr) return no_memory();
  const int signed_ok = SignFramePart(g, in, kTxb, kHead + data_size, sign_work, sig, &temp_name);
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

// The certificate the server presented on the session's link, as CertInfo. False when
// there is none or it cannot be read.
bool PeerCertInfo(SSL* link, qelt::CertInfo* info) {
  if (link == nullptr) return false;
  qelt::X509Ptr cert(SSL_get1_peer_certificate(link));
  if (!cert) return false;
  return qelt::QELT_GetCertInfoEx(cert.get(), info) == 1;
}

// Verifies the signed part of the server frame (MSGTYPE, header, data at offset 9) against
// `sig` with `key`, and records it in the day's signature logs whatever the outcome. True
// when the signature is good.
bool VerifyAndLog(AuditContext& g, FzxyBuf& in, int64_t signed_len, const uint8_t* sig,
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
  // The signed part of a file-mode frame is staged in an anonymous file beside the
  // frame's own (the verification reads a whole file); it stays open until the record
  // is written.
  platform::TempFile temp;
  if (!temp.CreateAnonymous(in.dir())) {
    GateLog(g.log, "can not open file :%s\r\n", temp.path().c_str());
    *temp_failed = true;
    return false;
  }
  if (!FillFrom(in, kSsl, signed_len, work, temp)) {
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
int ForwardServerFrame(AuditContext& g, const FrameView& view, const SessionFrames& f, bool request,
                       const char** refusal) {
  LazyWorkArea work;
  FzxyBuf& in = f.in;
  FzxyBuf& out = f.out;
  if (!view.has_prefix()) return 0;
  if (view.pkg() < kHead || !view.whole()) {
    GateLog(g.log, "无效的PKGSIZE长度:%d!\r\n", static_cast<int>(view.ssl().PkgSize));
    return 0;
  }
  const int64_t pkg = view.pkg();
  if (!view.has_head()) return 0;
  // the header's first 16 bytes, as received
  const uint8_t* trans_id = view.head_bytes() + frame::kHeaderAt;
  const char* type = view.type_text();
  const ReqHead* decoded_req = request ? view.request() : nullptr;
  const AnsHead* decoded_ans = request ? nullptr : view.answer();
  if (decoded_req == nullptr && decoded_ans == nullptr) return 0;
  const ReqHead& req = request ? *decoded_req : kNoRequest;
  const AnsHead& ans = request ? kNoAnswer : *decoded_ans;
  if (request) {
    WriteReqLog(g, req, type);
  } else {
    WriteReqLog(g, ans, type, f.user_code);
  }

  const auto pass_on = [&]() {
    bool no_work = false;
    if (out.SetSize(kTxb + pkg) != kTxb + pkg || !WriteTxbHead(out, PlainTxbHead(pkg)) ||
        !CopyFzxy(in, kSsl, out, kTxb, pkg, work.For(in, out, &no_work), kFzxyPiece)) {
      if (no_work) return 0;
      GateLog(g.log, "Frame of %lld bytes could not be prepared for the client, dropped\r\n",
              static_cast<long long>(pkg));
      return 0;
    }
    return 1;
  };
  if ((request ? req.SigFlag : ans.SigFlag) != '1') return pass_on();

  qelt::CertInfo info;
  if (!PeerCertInfo(f.server_link, &info)) {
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
      *refusal = GBK("网关签名标志出错!");
    }
    return 0;
  }
  uint8_t sig[kSigLen];
  if (in.FzxyToMemcpy(sig, kSsl + kHead + data_size, kSig) != kSig) return 0;

  bool temp_failed = false;
  uint8_t* verify_work = in.in_memory() ? nullptr : work.get();
  if (!in.in_memory() && verify_work == nullptr) return 0;
  const bool good =
      VerifyAndLog(g, in, kHead + data_size, sig, trans_id, info, verify_work, &temp_failed);
  if (temp_failed) return 0;
  if (!good) {
    if (request) {
      GateLog(g.log, "验证签名出错!\r\n");
    } else {
      *refusal = GBK("验证签名出错!");
      GateLog(g.log, "Vert Data error!\r\n");
    }
    return 0;
  }
  return pass_on();
}

}  // namespace

int SigRequestData(AuditContext& g, const FrameView& view, const SessionFrames& frames) {
  return ForwardClientFrame(g, view, frames, false);
}

int SigReplyData(AuditContext& g, const FrameView& view, const SessionFrames& frames) {
  return ForwardClientFrame(g, view, frames, true);
}

int VerifyReplyData(AuditContext& g, const FrameView& view, const SessionFrames& frames,
                    const char** refusal) {
  *refusal = nullptr;
  return ForwardServerFrame(g, view, frames, false, refusal);
}

int VerifyRequestData(AuditContext& g, const FrameView& view, const SessionFrames& frames) {
  const char* refusal = nullptr;  // a service session is not answered
  return ForwardServerFrame(g, view, frames, true, &refusal);
}

std::unique_ptr<uint8_t[]> NewSigningWorkArea() { return NewWorkArea(); }

int SignFramePart(AuditContext& g, FzxyBuf& buffer, int64_t offset, int64_t len, uint8_t* work,
                  uint8_t (&sig)[kSigLen], std::string* temp_name) {
  uint32_t sig_len = kSigLen;
  if (buffer.in_memory()) {
    return qelt::QELT_Sign(kSignAlgorithm, g.hPriKey.get(), buffer.GetData() + offset,
                           static_cast<uint32_t>(len), sig, &sig_len) == 1 &&
                   sig_len == kSigLen
               ? 1
               : 0;
  }
  platform::TempFile temp;
  *temp_name = buffer.dir();
  if (!temp.CreateAnonymous(buffer.dir())) return -1;
  if (!FillFrom(buffer, offset, len, work, temp)) return -2;
  return qelt::QELT_SignFile(kSignAlgorithm, g.hPriKey.get(), temp.path(), sig, &sig_len) == 1 &&
                 sig_len == kSigLen
             ? 1
             : 0;
}

}  // namespace veld
