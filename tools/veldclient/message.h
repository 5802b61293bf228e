// Building and reading the message heads the workstation exchanges: request and reply
// headers, the logon reply, the online-session list, and the small text helpers for
// fixed-width fields. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/message_records.h"

namespace veld::client {

// Fields of a request header (texts are cut or padded to their widths on the wire).
struct RequestFields {
  std::string msgtype = "40";
  std::string trans_id;
  std::string client_trans_id;
  std::string domain;
  std::string name;
  std::string type;
  std::string user_id;
  std::string operator_id;
  char sig_flag = '0';
  std::string note;  // GBK bytes
};

// Fields of a reply header.
struct ReplyFields {
  std::string msgtype = "41";
  std::string trans_id;
  std::string client_trans_id;
  std::string domain;
  std::string name;
  std::string type;
  std::string retcode = "0000";
  char sig_flag = '0';
  std::string note;  // GBK bytes
};

// MSGTYPE and the 126-byte ReqHead / AnsHead (128 bytes) with DataSize = `data_len` in
// nine digits. REQUIRES: data_len < 10^9 and msgtype of 2 bytes.
std::string BuildRequestHead(const RequestFields& fields, uint64_t data_len);
std::string BuildReplyHead(const ReplyFields& fields, uint64_t data_len);

// Decodes a 126-byte header. False when `head` is shorter.
bool DecodeReplyHead(std::string_view head, AnsHead* out);
bool DecodeRequestHead(std::string_view head, ReqHead* out);

// DataSize text as a number: leading spaces, then digits up to the first non-digit.
// -1 when there is no digit.
int64_t ParseDataSize(std::string_view text);

// The DataSize of a 126-byte reply or request header, -1 when unreadable.
int64_t ReplyDataSize(std::string_view head);
int64_t RequestDataSize(std::string_view head);

// `text` without trailing spaces and NULs.
std::string TrimRight(std::string_view text);

// A GBK field for display: trailing spaces dropped, converted to UTF-8.
std::string GbkField(std::string_view gbk);

// Decoded logon reply ("E1", or "E9" for a service).
struct LogonReply {
  std::string msgtype;
  char result = ' ';  // 'S' success, 'F' refused by the gateway, else the server's
  std::string server_field5, version, server_field6, server_field7;
  std::string session_id;  // the server-side identifier, 8 characters as sent
  std::string gate_user;
  int kind = -1;        // 0..4 on success, -1 otherwise
  std::string message;  // GBK
};

// Decodes MSGTYPE "E1"/"E9" with its 126-byte body. False on another type or a short body.
bool DecodeLogonReply(std::string_view msgtype, std::string_view head, LogonReply* out);

// One line of the online-session list (70 bytes each).
struct OnlineEntry {
  std::string user, connected, last_request, address, port, session_id;  // trimmed, GBK
};
inline constexpr size_t kOnlineEntryLen = 70;
// Splits the data of an ONLINE "01" reply into entries; a trailing partial record is
// ignored.
std::vector<OnlineEntry> ParseOnlineList(std::string_view data);

// Name of a session kind ("operator", "group leader", ...), "unknown" outside 0..4.
const char* KindName(int kind);

}  // namespace veld::client
