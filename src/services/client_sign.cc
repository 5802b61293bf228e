/*
 * Signs the data part of a client request and answers it on the session's own link. DoCliSignData
 * first checks the request's DataSize against the bytes after the prefix and message head. It gets
 * a work area only for file-mode frames and passes the data range to SignFramePart. On success
 * SendSignature builds a plain "E7" frame in DesOutBuf and hands it to SendToClient. Every failure
 * instead gets an "E7" reply with an error code, and the session continues.
 */
#include "services/client_sign.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "audit/signing.h"
#include "base/gate_log.h"
#include "platform/text_encoding.h"
#include "services/client_link.h"
#include "services/local_dispatch.h"
#include "services/services_context.h"
#include "services/session_record.h"
#include "wire/frame_layout.h"
#include "wire/frame_prefix.h"
#include "wire/fzxy_buf.h"
#include "wire/message_records.h"
#include "wire/record_codec.h"

namespace veld {
namespace {

// The data part of a request starts at kTxb + kHead: after the client prefix and the message head.
constexpr int64_t kTxb = frame::kClientPrefix;
constexpr int64_t kHead = frame::kHead;
constexpr int64_t kSig = frame::kSig;

// The "E7" answer of DoCliSignData: prefix, MSGTYPE, reply header and the signature.
int SendSignature(ServicesContext& g, SessionRecord& s, const ReqHead& request,
                  const uint8_t (&sig)[kSigLen]) {
  AnsHead head{};
  memcpy(head.TransId, request.TransId, sizeof head.TransId);
  memcpy(head.ClientTransId, request.ClientTransId, sizeof head.ClientTransId);
  memcpy(head.ServiceDomain, request.ServiceDomain, sizeof head.ServiceDomain);
  memcpy(head.ServiceName, request.ServiceName, sizeof head.ServiceName);
  memcpy(head.ServiceType, request.ServiceType, sizeof head.ServiceType);
  memcpy(head.RetCode, retcode::kOk, sizeof head.RetCode);
  // DataSize is written as nine zero-padded digits of the signature length; for example, 128
  // becomes "000000128".
  snprintf(head.DataSize, sizeof head.DataSize, "%09zu", kSigLen);
  head.SigFlag = '0';
  // Layout: prefix, then "E7" and the answer head, then the signature at kTxbLen + kMsgHeadLen.
  uint8_t frame[kTxbLen + kMsgHeadLen + kSigLen];
  // The prefix announces a payload of kHead + kSig, everything after the prefix; SendToClient
  // encrypts it afterwards.
  if (EncodeRecord(PlainTxbHead(kHead + kSig), kTxbHeadOut, frame, kTxbLen) != 1) return 0;
  memcpy(frame + kTxbLen, "E7", kMsgTypeLen);
  if (EncodeRecord(head, kAnsHeadOut, frame + kTxbLen + kMsgTypeLen, kAnsHeadLen) != 1) return 0;
  memcpy(frame + kTxbLen + kMsgHeadLen, sig, kSigLen);
  const auto size = static_cast<int64_t>(sizeof frame);
  // The buffer is resized to exactly the frame before copying, so it holds only this reply; a
  // short size or short copy fails the reply.
  if (s.DesOutBuf->SetSize(size) != size || s.DesOutBuf->MemcpyToFzxy(0, frame, size) != size) {
    GateLog(g.log, "DoCliSignData: no room for the reply\r\n");
    return 0;
  }
  return SendToClient(g, s);
}

// Answers with retcode kSignData and `note_gbk`, then returns 1 so a signing failure does not end
// the session.
int SignRefusal(ServicesContext& g, SessionRecord& s, const ReqHead& head, const char* note_gbk) {
  SendLocalReply(g, s, "E7", head, retcode::kSignData, note_gbk);
  return 1;
}

}  // namespace

int DoCliSignData(ServicesContext& g, SessionRecord& s, const ReqHead& head) {
  FzxyBuf& in = *s.DesInBuf;
  // A payload shorter than the message head leaves no DataSize to read, so data_size is forced to
  // -1 and answered as bad data.
  const int64_t payload = in.GetSize() - kTxb;
  const int64_t data_size =
      payload < kHead ? -1 : LocalDataSize(head, static_cast<size_t>(payload));
  if (data_size < 0) {
    SendLocalReply(g, s, "E7", head, retcode::kBadData, GBK(note::kBadDataSize));
    return 1;
  }
  std::unique_ptr<uint8_t[]> work;
  // An in-memory frame is signed in place and work stays null; only file-mode content needs the
  // separate work area.
  if (!in.in_memory()) {
    work = NewSigningWorkArea();
    if (!work) {
      GateLog(g.log, "DoCliSignData:申请内存失败!\r\n");
      return SignRefusal(g, s, head, GBK("DoCliSignData:申请内存失败"));
    }
  }
  uint8_t sig[kSigLen];
  std::string temp_name;
  const int result =
      SignFramePart(g.audit, in, kTxb + kHead, data_size, work.get(), sig, &temp_name);
  // Result -1 means the signing temp file could not be opened (temp_name is logged), and -2 means
  // it could not be read. Any other value except 1 is a signing failure.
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
