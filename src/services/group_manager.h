// Group management: the GROUP_MANAGER local services with which the gateway administrator,
// service sessions and group leaders create, change, list and delete user groups and
// grant or withdraw a group's business rights (the group file-transfer rights are in
// group_ftp_rights.h). Every change is found, made and saved under rightTableLock held
// exclusively and answered only after the table file holds it; a change that cannot be
// saved is undone in memory and answered with the service's failure code. Lookups take
// the lock shared. No reply is sent while a table lock is held.
// Runs on the requesting session's thread; the caller holds neither rightTableLock nor
// sessionTableLock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/message_records.h"
#include "wire/service_records.h"

namespace veld {

struct ServicesContext;
struct SessionRecord;
class FrameView;

// Note texts of the group services' replies, in UTF-8 (GBK() them).
namespace group_note {
inline constexpr char kNoRight[] = "该操作员无此权限!";
inline constexpr char kNoExtFtpRight[] = "网关未启用文件服务扩展权限!";
inline constexpr char kBadType[] = "无效的业务类型!";
inline constexpr char kGroupExists[] = "该组已经存在!";
inline constexpr char kNameOfOperator[] = "该名称已经被操作员使用!";
inline constexpr char kAddGroupFailed[] = "增加用户组失败!";
inline constexpr char kNoGroup[] = "该组不存在!";
inline constexpr char kDeleteGroupFailed[] = "删除组失败!";
inline constexpr char kRightExists[] = "该权限已经存在!";
inline constexpr char kNoSuchRight[] = "该权限不存在!";
inline constexpr char kSaveFailed[] = "保存权限表失败!";
}  // namespace group_note

// Width of a group right in QryGrpRight's answer, of a group in QryGrp's.
inline constexpr size_t kGroupRightLineLen = 43;
inline constexpr size_t kGroupLineLen = 130;

// DoGroupManager: the GROUP_MANAGER request `view` of s.DesInBuf (an operator never gets
// here). Checks, in this order, each refusal answered "E7" and ending the request:
// types "09"-"12" with ExtFtpRight not '1' (E001); types "10"-"12": a body shorter than
// one FTP right (two for "12") (E111), a role other than the administrator (E001); an
// unknown type (EA01); types "00"-"09": a body shorter than 197 bytes (E111), "00"/"01"
// for a role other than the administrator (E001), "02"-"06"/"09" for a group leader
// naming another group than its own login code (8 characters, case-sensitive) (E001),
// "08" for a group leader (E001). Then runs the service. Returns 1.
int DoGroupManager(ServicesContext& g, SessionRecord& s, const FrameView& view);

// The services of types "00" to "08". Each answers "E7" and returns 1; `body` is the
// decoded request body, `head` the decoded request header.

// AddGrp: a new group from body fields 1-9. E008 when the code is taken by a group or an
// operator; E003 when the table cannot be saved (the group is not added).
int AddGrp(ServicesContext& g, SessionRecord& s, const ReqHead& head, const GroupRequestBody& body);

// DelGrp: deletes the group and everything that belongs to it, each table saved once
// after its removals, in this order: the operator rights of the group and of its
// operators, the operators' FTP rights, the group rights, the group FTP rights, the
// operators, last the group record. A table that cannot be saved keeps its records and
// stops the cascade with E010 (the tables before it stay saved without the removed
// records, so what is left never grants more than before). Then every session of a
// removed operator and, once the group record is gone, of the group leader is told to end.
// E009 when no such group.
int DelGrp(ServicesContext& g, SessionRecord& s, const ReqHead& head, const GroupRequestBody& body);

// ModifyGrpPwd: the group's password digest becomes body field 5. E009 when no such group,
// EEEE when the table cannot be saved (the digest stays).
int ModifyGrpPwd(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                 const GroupRequestBody& body);

// QryGrpRight: the group's rights, one 43-byte line each (group code, domain, name, type,
// kind). E009 when no such group.
int QryGrpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                const GroupRequestBody& body);

// ModifyGrp: the group's nine fields become body fields 1-9. E009 when no such group,
// EEEE when the table cannot be saved (the record stays).
int ModifyGrp(ServicesContext& g, SessionRecord& s, const ReqHead& head,
              const GroupRequestBody& body);

// AddGrpRight: the right of body fields 11-14 for the group. A right of equal domain, name
// and kind whose type is "**" or the new type already grants it (E012). A new "**" right
// replaces the group's rights of specific types for that domain, name and kind. EEEE when
// the table cannot be saved (nothing changes); E009 when no such group.
int AddGrpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                const GroupRequestBody& body);

// DelGrpRight: withdraws the group right equal to body fields 11-14 (E007 when none) and
// the operator rights derived from it: those of the group with equal domain and name and,
// unless the withdrawn type is "**", equal type. The operator rights go first, so a table
// that cannot be saved (EEEE) never leaves operators a right their group lost.
// E009 when no such group.
int DelGrpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                const GroupRequestBody& body);

// QryGrp: every group, one 130-byte line each in table order, the password digest given as
// 32 spaces (a stored digest is a password equivalent and never leaves the gateway).
int QryGrp(ServicesContext& g, SessionRecord& s, const ReqHead& head, const GroupRequestBody& body);

// SameLoginCode: true when the 8-character code `code` (a body field, padding included)
// is the login identifier `login` exactly, case-sensitive; a shorter text counts as
// padded with spaces.
bool SameLoginCode(const char* code, const char* login);

}  // namespace veld
