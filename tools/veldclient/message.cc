/*
 * Builds the fixed-width request and reply heads the workstation sends, and reads back the heads
 * it receives, on top of the record encoders of wire/message_records.h. A build function fills a
 * ReqHead or AnsHead field by field, writes DataSize as nine digits, then encodes the record after
 * the two MSGTYPE bytes into one kMsgHeadLen string. The readers decode a head first, then turn
 * its text fields into numbers or into trimmed, UTF-8 strings. The logon reply and the
 * online-session list are read the same way.
 */
#include "veldclient/message.h"

#include <cstring>

#include "platform/text_encoding.h"

namespace veld::client {
namespace {

// Copies at most N-1 bytes and always ends the field with a NUL, so a longer text is cut:
// "ABCDEFGHIJ" in a char[9] keeps "ABCDEFGH".
template <size_t N>
void Put(char (&field)[N], std::string_view text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// Pads on the left with zeros to at least nine digits, so 1234 gives "000001234"; a larger value
// keeps all of its digits here.
std::string NineDigits(uint64_t value) {
  std::string digits = std::to_string(value);
  if (digits.size() < 9) digits.insert(0, 9 - digits.size(), '0');
  return digits;
}

// Cuts or pads with spaces to exactly kMsgTypeLen bytes, so "4" becomes "4 " and every offset
// after it stays fixed.
std::string TwoBytes(std::string_view msgtype) {
  std::string out(msgtype.substr(0, kMsgTypeLen));
  out.resize(kMsgTypeLen, ' ');
  return out;
}

}  // namespace

std::string BuildRequestHead(const RequestFields& f, uint64_t data_len) {
  ReqHead head{};
  Put(head.TransId, f.trans_id);
  Put(head.ClientTransId, f.client_trans_id);
  Put(head.ServiceDomain, f.domain);
  Put(head.ServiceName, f.name);
  Put(head.ServiceType, f.type);
  Put(head.UserId, f.user_id);
  Put(head.OperatorId, f.operator_id);
  Put(head.DataSize, NineDigits(data_len));
  head.SigFlag = f.sig_flag;
  Put(head.Note, f.note);
  std::string out = TwoBytes(f.msgtype);
  // Grows the string to the full head length so EncodeRecord has room for the encoded ReqHead
  // right after the MSGTYPE.
  out.resize(kMsgHeadLen);
  EncodeRecord(head, kReqHeadOut, out.data() + kMsgTypeLen, kReqHeadLen);
  return out;
}

std::string BuildReplyHead(const ReplyFields& f, uint64_t data_len) {
  AnsHead head{};
  Put(head.TransId, f.trans_id);
  Put(head.ClientTransId, f.client_trans_id);
  Put(head.ServiceDomain, f.domain);
  Put(head.ServiceName, f.name);
  Put(head.ServiceType, f.type);
  Put(head.RetCode, f.retcode);
  Put(head.DataSize, NineDigits(data_len));
  head.SigFlag = f.sig_flag;
  Put(head.Note, f.note);
  std::string out = TwoBytes(f.msgtype);
  out.resize(kMsgHeadLen);
  // Same layout as the request head, with the AnsHead record and its own length.
  EncodeRecord(head, kAnsHeadOut, out.data() + kMsgTypeLen, kAnsHeadLen);
  return out;
}

bool DecodeReplyHead(std::string_view head, AnsHead* out) {
  return DecodeRecord(head.data(), head.size(), kAnsHeadIn, out) == 1;
}

bool DecodeRequestHead(std::string_view head, ReqHead* out) {
  return DecodeRecord(head.data(), head.size(), kReqHeadIn, out) == 1;
}

int64_t ParseDataSize(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  int64_t value = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Checked before each step, which keeps the value far below int64 overflow: once the value is
    // past 2^40, the next digit returns -1 instead of growing it. " 000128 " gives 128, while "  "
    // and "x12" give -1.
    if (value > (int64_t{1} << 40)) return -1;
    value = value * 10 + (text[i] - '0');
    any = true;
  }
  return any ? value : -1;
}

int64_t ReplyDataSize(std::string_view head) {
  AnsHead h{};
  if (!DecodeReplyHead(head, &h)) return -1;
  // DataSize is read as exactly nine characters, so a field without a terminator still parses.
  return ParseDataSize(std::string_view(h.DataSize, 9));
}

int64_t RequestDataSize(std::string_view head) {
  ReqHead h{};
  if (!DecodeRequestHead(head, &h)) return -1;
  return ParseDataSize(std::string_view(h.DataSize, 9));
}

std::string TrimRight(std::string_view text) {
  // A NUL ends the text first, then trailing spaces are dropped: "AB  \0xy" gives "AB".
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

std::string GbkField(std::string_view gbk) { return platform::GbkToUtf8(TrimRight(gbk)); }

bool DecodeLogonReply(std::string_view msgtype, std::string_view head, LogonReply* out) {
  if (msgtype != "E1" && msgtype != "E9") return false;
  CliLogonAns ans{};
  if (DecodeRecord(head.data(), head.size(), kCliLogonAnsIn, &ans) != 1) return false;
  out->msgtype = std::string(msgtype);
  out->result = ans.Result;
  out->server_field5 = TrimRight(ans.ServerField5);
  out->version = TrimRight(ans.Version);
  out->server_field6 = TrimRight(ans.ServerField6);
  out->server_field7 = TrimRight(ans.ServerField7);
  out->session_id = std::string(ans.SessionId, 8);
  out->gate_user = TrimRight(ans.GateUser);
  // The byte is read as unsigned so values above 127 cannot pass the <= 4 test as negatives; the
  // kind is -1 unless Result is 'S'.
  const auto kind = static_cast<unsigned char>(ans.Kind);
  out->kind = (ans.Result == 'S' && kind <= 4) ? kind : -1;
  out->message = TrimRight(ans.Message);
  return true;
}

std::vector<OnlineEntry> ParseOnlineList(std::string_view data) {
  std::vector<OnlineEntry> entries;
  // Each 70-byte record splits as 8+14+14+20+5+9 bytes; with 150 bytes of data two entries are
  // read and the last 10 bytes are skipped.
  for (size_t at = 0; at + kOnlineEntryLen <= data.size(); at += kOnlineEntryLen) {
    const std::string_view r = data.substr(at, kOnlineEntryLen);
    entries.push_back(OnlineEntry{GbkField(r.substr(0, 8)), GbkField(r.substr(8, 14)),
                                  GbkField(r.substr(22, 14)), GbkField(r.substr(36, 20)),
                                  GbkField(r.substr(56, 5)), GbkField(r.substr(61, 9))});
  }
  return entries;
}

const char* KindName(int kind) {
  switch (kind) {
    case 0:
      return "operator";
    case 1:
      return "group leader";
    case 2:
      return "gate administrator";
    case 3:
      return "registered service";
    case 4:
      return "fast FTP";
    default:
      return "unknown";
  }
}

}  // namespace veld::client
