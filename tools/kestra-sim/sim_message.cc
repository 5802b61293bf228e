/*
 * Splits and builds the business messages carried in server frames, and maps request types to
 * reply types. SplitMessage decodes the header as ReqHead or AnsHead and checks the total length
 * against DataSize and SigFlag. BuildReply and BuildBodyMessage lay out the type, then the header,
 * then any data.
 */
#include "kestra-sim/sim_message.h"

#include <cstdio>
#include <cstring>

#include "wire/record_codec.h"

namespace veld::sim {

std::string ReplyTypeOf(const std::string& t) {
  if (t == "40") return "41";
  if (t == "50") return "52";
  if (t == "54") return "56";
  if (t == "60") return "61";
  return "";
}

bool IsBusinessReply(const std::string& t) {
  return t == "41" || t == "52" || t == "56" || t == "61";
}

bool SplitMessage(const Bytes& msg, bool as_reply, SplitMsg* out, std::string* error) {
  // Checked first so the header decode never reads past the message.
  if (msg.size() < kMsgHeadLen) {
    *error = "message of " + std::to_string(msg.size()) + " bytes is shorter than its header";
    return false;
  }
  SplitMsg m;
  m.type.assign(reinterpret_cast<const char*>(msg.data()), kMsgTypeLen);
  const uint8_t* head = msg.data() + kMsgTypeLen;
  const char* size_text = nullptr;
  if (as_reply) {
    DecodeRecord(head, kAnsHeadLen, kAnsHeadIn, &m.ans);
    size_text = m.ans.DataSize;
    m.sig_flag = m.ans.SigFlag;
  } else {
    DecodeRecord(head, kReqHeadLen, kReqHeadIn, &m.req);
    size_text = m.req.DataSize;
    m.sig_flag = m.req.SigFlag;
  }
  uint32_t size = 0;
  // Exactly nine digits are read, so the size is at most 999999999 and fits in uint32_t.
  for (int i = 0; i < 9; ++i) {
    const char c = size_text[i];
    if (c < '0' || c > '9') {
      *error = std::string("DataSize is not nine digits: '") + size_text + "'";
      return false;
    }
    size = size * 10 + static_cast<uint32_t>(c - '0');
  }
  m.data_size = size;
  m.has_signature = m.sig_flag == '1';
  // Computed in 64 bits. E.g. DataSize "000000010" with SigFlag '1' needs kMsgHeadLen + 10 +
  // kSigLen bytes, and any other length is refused.
  const uint64_t want = uint64_t{kMsgHeadLen} + size + (m.has_signature ? kSigLen : 0);
  if (msg.size() != want) {
    *error = "message of " + std::to_string(msg.size()) + " bytes, header says " +
             std::to_string(want) + " (DataSize " + std::to_string(size) + ", SigFlag '" +
             std::string(1, m.sig_flag ? m.sig_flag : ' ') + "')";
    return false;
  }
  *out = std::move(m);
  return true;
}

Bytes BuildReply(const std::string& type, AnsHead head, const uint8_t* data, size_t data_len,
                 bool signed_reply) {
  // Written as nine zero-padded digits, the form SplitMessage accepts. `head` is a copy, so the
  // caller's header is untouched.
  std::snprintf(head.DataSize, sizeof head.DataSize, "%09zu", data_len);
  head.SigFlag = signed_reply ? '1' : '0';
  // The vector is zero-filled, so the signature room stays kSigLen zero bytes until something
  // signs it.
  Bytes msg(kMsgHeadLen + data_len + (signed_reply ? kSigLen : 0), 0);
  std::memcpy(msg.data(), type.data(), kMsgTypeLen);
  EncodeRecord(head, kAnsHeadOut, msg.data() + kMsgTypeLen, kAnsHeadLen);
  if (data_len > 0) std::memcpy(msg.data() + kMsgHeadLen, data, data_len);
  return msg;
}

Bytes BuildBodyMessage(const std::string& type, const uint8_t* body) {
  Bytes msg(kMsgHeadLen);
  std::memcpy(msg.data(), type.data(), kMsgTypeLen);
  // Reads exactly kMsgHeadLen - kMsgTypeLen bytes from `body`.
  std::memcpy(msg.data() + kMsgTypeLen, body, kMsgHeadLen - kMsgTypeLen);
  return msg;
}

void SetField(char* field, size_t size, const std::string& text) {
  // The field is zeroed first so the text always ends in a NUL; `size` must be at least 1.
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

std::string Trimmed(const char* field) {
  std::string s(field);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

}  // namespace veld::sim
