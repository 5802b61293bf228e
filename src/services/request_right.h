// Request rights: before an operator's or group leader's business request is signed and
// relayed, CheckRequestRight decides whether the session may make it (service rights and,
// with ExtFtpRight '1', the file rights on mailbox and file name). A refusal is answered
// "41" "E001" at once. Runs on the session's thread; reads the permission tables under
// the Gateway's rightTableLock (shared), which the caller must not hold.
#pragma once

#include <string>
#include <string_view>

namespace veld {

struct ServicesContext;
struct SessionRecord;
class FrameView;

// Note texts of the refusals, in UTF-8 (GBK() them).
namespace right_note {
inline constexpr char kOperatorNoRight[] = "该操作员无此权限!";
inline constexpr char kLeaderNoBusiness[] = "组长不能做业务,请用操作员登录!";
inline constexpr char kNoFileRight[] = "该操作员无此类文件的操作权限!";
}  // namespace right_note

// CheckRequestRight: the request `view` of s.DesInBuf. Kind 0 operator and kind 1 group leader are
// checked, kind 2 passes, any other kind is refused. Returns 1 to relay, 0 not to (a
// refusal has already been sent, except for a frame too short to hold a request header,
// which is dropped with a log line).
int CheckRequestRight(ServicesContext& g, SessionRecord& s, const FrameView& view);

// CheckOperatorRight: the service rights of the operator s.user_code (domain "*ALL" and
// name "****************" wildcards; type "**", or the exact type with the third
// character of the right's text '1'), then, with ExtFtpRight '1', his file rights.
// Returns 1 granted; 0 refused, the "41" "E001" reply already sent.
int CheckOperatorRight(ServicesContext& g, SessionRecord& s, const FrameView& view);

// CheckGroupLeaderRight: the group rights of the group s.user_code; a right for the
// service itself (not "****************") grants only the file-list and bulletin services.
// Then, with ExtFtpRight '1', the group's file rights. Returns as CheckOperatorRight.
int CheckGroupLeaderRight(ServicesContext& g, SessionRecord& s, const FrameView& view);

// CheckOperatorFileRight / CheckGroupFileRight: the file rights alone for the request in
// s.DesInBuf. A request that is not a listed file operation passes. An operator needs a
// right of his group and one of his own; a group leader one of the group. A rename needs
// the right on both its old and its new name. Returns 1 allowed; 0 refused with the GBK
// reason in *text (nothing is sent). Take rightTableLock themselves.
int CheckOperatorFileRight(ServicesContext& g, SessionRecord& s, const FrameView& view,
                           std::string* text);
int CheckGroupFileRight(ServicesContext& g, SessionRecord& s, const FrameView& view,
                        std::string* text);

// RightsCover: 1 when every position of `wanted` (up to 4) is covered by `held` (held's
// character not below wanted's, as signed bytes); else 0 with the GBK reason in *text.
// Null texts count as empty; a `held` shorter than `wanted` does not cover.
int RightsCover(const char* held, const char* wanted, std::string* text);

// TrimSpaces: removes spaces and tabs at both ends of the C string `text`, in place.
// A null text is left alone.
void TrimSpaces(char* text);

// ShortFileName: a GBK file name as refusal texts show it: whole up to 15 bytes, else its
// first 8 bytes (7 when the 8th would split a two-byte character), "..." and its last
// whole characters of at most 6 bytes.
std::string ShortFileName(std::string_view name);

}  // namespace veld
