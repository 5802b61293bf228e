// Local dispatch: the client frames the gateway answers itself (logout, the GATE_MANAGER
// services) and SendLocalReply, the one way every local service answers with a status code
// and a Note. Runs on the requesting session's thread; the session table is read under the
// Gateway's sessionTableLock, which the caller must not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/message_records.h"

namespace veld {

struct ServicesContext;
struct SessionRecord;
class FrameView;

// Status codes (RETCODE) the gateway writes into its own replies.
namespace retcode {
inline constexpr char kOk[] = "0000";
inline constexpr char kLogout[] = "    ";  // logout replies; their Note is two spaces
inline constexpr char kNoRight[] = "E001";
inline constexpr char kExists[] = "E002";
inline constexpr char kAddFailed[] = "E003";
inline constexpr char kNoUser[] = "E004";
inline constexpr char kDeleteFailed[] = "E005";
inline constexpr char kOldPassword[] = "E006";
inline constexpr char kNoSuchRight[] = "E007";
inline constexpr char kDevice[] = "E008";
inline constexpr char kNoGroup[] = "E009";
inline constexpr char kDeleteGroup[] = "E010";
inline constexpr char kGroupRightExists[] = "E012";
inline constexpr char kKeyEncrypt[] = "E018";
inline constexpr char kKeyWrite[] = "E019";
inline constexpr char kSignData[] = "E020";
inline constexpr char kBadData[] = "E111";
inline constexpr char kNoServiceType[] = "E112";
inline constexpr char kOldPin[] = "E113";
inline constexpr char kCancelled[] = "E888";
inline constexpr char kBadDomain[] = "EA01";
inline constexpr char kBadName[] = "EA02";
inline constexpr char kBadServiceType[] = "EE01";
inline constexpr char kBadMsgType[] = "EEO1";  // letter O, not zero
inline constexpr char kConfig[] = "EEEE";
inline constexpr char kBadSessionId[] = "EF00";
}  // namespace retcode

// Note texts of the replies above that this component sends, in UTF-8 (GBK() them).
namespace note {
inline constexpr char kLogout[] = "  ";
inline constexpr char kAdminOnly[] = "只有网关管理员才有此权限!";
inline constexpr char kLeaderOnly[] = "只有组长才有此权限!";
inline constexpr char kBadDataSize[] = "无效的DataSize!";
inline constexpr char kBadDomain[] = "无效的服务域名!";
inline constexpr char kBadName[] = "无效的业务名!";
inline constexpr char kBadServiceType[] = "无效的服务类型!";
inline constexpr char kBadMsgType[] = "无效的消息类型!";
inline constexpr char kBadSessionId[] = "无效的SessionId!";
}  // namespace note

// Width of the Note field of a reply header.
inline constexpr size_t kNoteWidth = 52;

// CutNote: `note` (GBK) as it fits the Note field: unchanged when at most 52 bytes,
// otherwise its first 48 bytes and "..."; a two-byte GBK character that the 48th byte
// would split is left out whole (47 bytes and "...").
std::string CutNote(std::string_view note);

// DecodeLocalRequest: MSGTYPE (2 bytes, not terminated) and the decoded request header
// from the start of `payload` (a client frame after its 17-byte prefix, `len` bytes).
// Returns 1, or 0 when `len` is below 128 (nothing is read then).
int DecodeLocalRequest(const uint8_t* payload, size_t len, char (&msgtype)[kMsgTypeLen],
                       ReqHead* head);

// LocalDataSize: the data byte count the header announces, when its DataSize is nine
// decimal digits and the data fits a payload of `len` bytes (128 + count <= len); else -1.
int64_t LocalDataSize(const ReqHead& head, size_t len);

// HandleLocalMessage: answers the client frame in s.DesInBuf (MSGTYPE at 17, request
// header at 19). "E6" goes to DoGateManager, "E2"/"EA" are answered "E3"/"EB" with an
// empty header and end the session, any other type gets "E7" "EEO1". A frame whose payload
// is shorter than MSGTYPE plus header is dropped with a log line.
// Returns 1 to keep the session, 0 to end it.
int HandleLocalMessage(ServicesContext& g, SessionRecord& s, const FrameView& view);

// DoGateManager: dispatches a local service request ("E6") by ServiceDomain, ServiceName
// and the session kind; every refusal is an "E7" reply and returns 1. A DataSize that is
// not nine decimal digits or runs past the frame is refused with "E111". Returns the
// service handler's result otherwise.
int DoGateManager(ServicesContext& g, SessionRecord& s, const FrameView& view);

// SendLocalReply: builds a header-only reply in s.DesOutBuf (prefix, `msgtype`, an AnsHead
// copying the identity fields of `request`, RETCODE `code`, DataSize 0, SigFlag '0', Note
// CutNote(`note_gbk`)) and sends it with SendToClient. Returns 1 sent, 0 failed.
// `code` holds 4 characters.
int SendLocalReply(ServicesContext& g, SessionRecord& s, const char* msgtype,
                   const ReqHead& request, const char* code, const char* note_gbk);

// SendLocalData: a data reply in s.DesOutBuf: prefix (PkgSize = OrgSize = 128 + data
// length), `msgtype`, the reply header of SendLocalReply with RETCODE "0000", DataSize the
// data length (nine digits) and an empty Note, then `data` from offset 145. Sent with
// SendToClient. Returns 1 sent, 0 failed (also when the buffer cannot be sized).
int SendLocalData(ServicesContext& g, SessionRecord& s, const char* msgtype, const ReqHead& request,
                  std::string_view data);

// QryOnline: answers "E7" "0000" with one 70-byte OnlineRecord per session in the session
// table (the requester included), in table order. Returns the send result; 0 also when
// the reply buffer cannot be sized (the session ends).
int QryOnline(ServicesContext& g, SessionRecord& s, const FrameView& view);

// EndOnline: the 8-byte SessionId at frame offset 145 names the session to end; the first
// session in table order with that server-side identifier is told to end (ssl_status 1;
// the head of the table is left alone while still connecting) and "0000" is answered.
// A SessionId with a NUL among its 8 bytes, an empty table or no match answers "EF00";
// a frame too short for the SessionId answers "E111". Returns 1.
int EndOnline(ServicesContext& g, SessionRecord& s, const FrameView& view);

}  // namespace veld
