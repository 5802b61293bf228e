// Group file-transfer rights: the GROUP_MANAGER services that list, grant, withdraw and
// change a group's FTP rights (file class, path pattern, and the upload, download, rename
// and delete rights by position). DoGroupManager (group_manager.h) reaches them only with
// ExtFtpRight '1', after its role checks. Changes are made and saved under rightTableLock
// held exclusively and answered after the table file holds them; a change that cannot be
// saved is undone and answered "EEEE". No reply is sent while the lock is held.
// Runs on the requesting session's thread; the caller holds no table lock.
#pragma once

#include "wire/message_records.h"
#include "wire/service_records.h"
#include "wire/table_records.h"

namespace veld {

struct ServicesContext;
struct SessionRecord;

// FtpRightCovers: true when the right `held` already grants everything `wanted` asks for:
// its file class (trimmed) is "********" or the wanted class, its rights string is at
// least as long and no position of the first four is below the wanted one, and its path
// pattern (trimmed) matches the wanted pattern (trimmed) by GlobMatch. The codes are not
// compared.
bool FtpRightCovers(const FtpRightRecord& held, const FtpRightRecord& wanted);

// The services of types "09" to "12"; each answers "E7" and returns 1. E009 when the
// group named does not exist.

// QryGrpFtpRight: the FTP rights of the group of body field 3, one 70-byte record each.
int QryGrpFtpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                   const GroupRequestBody& body);

// AddGrpFtpRight: stores `right` for its group unless a right of the group covers it
// (E012).
int AddGrpFtpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                   const FtpRightRecord& right);

// DelGrpFtpRight: withdraws the group's right with equal file class and path pattern
// (both trimmed) and rights string (E007 when none).
int DelGrpFtpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                   const FtpRightRecord& right);

// ModifyGrpFtpRight: the right of `target`'s group equal to `target` (as DelGrpFtpRight
// finds it; E007 when none) takes the file class and rights of `values`; its group and
// path pattern stay.
int ModifyGrpFtpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                      const FtpRightRecord& values, const FtpRightRecord& target);

}  // namespace veld
