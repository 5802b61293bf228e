// The gateway's request log: every business frame it relays becomes one record of the
// day's store (wire/req_log_file.h), rolled over to a new pair of files each day. The
// current handle lives in hReqLog and is only touched under reqLogLock; WriteReqLog may
// be called from every session thread.
#pragma once

#include <string>

#include "wire/message_records.h"
#include "wire/req_log_file.h"

namespace veld {

struct AuditContext;

// RequestLogBase: the day's base path "<GatePath>Log/YYYYMMDDAppLog" for `date` (8 digits).
std::string RequestLogBase(const AuditContext& g, const char* date);

// OpenRequestLog: start-up: CreateAppLog and LogOpen of `base` under g.reqLogLock; the
// handle becomes g.hReqLog (an open one is closed first). false when the log could not be
// opened (the gateway runs on without it).
bool OpenRequestLog(AuditContext& g, const std::string& base);
// CloseRequestLog: shutdown: closes g.hReqLog if open.
void CloseRequestLog(AuditContext& g);

// WriteReqLog: one record for a request frame (header from the frame, MSGTYPE 2 bytes).
// Rolls over to the day's pair under reqLogLock when the open handle belongs to another
// day or today's ".zdb" is missing (looked at once per time stamp, so a removed file is
// noticed within a second). While no pair is open (the open failed at start-up or at the
// last roll-over) the day's pair is opened again for each record. A record that cannot be
// written is lost and said so in the gateway log (TransId and MSGTYPE); forwarding goes
// on. Always 1.
int WriteReqLog(AuditContext& g, const ReqHead& head, const char* msgtype);
// WriteReqLog: one record for a reply frame; `login_id` is the session's login identifier
// as stored: up to 8 bytes, read up to the first NUL and NUL-padded in the record.
int WriteReqLog(AuditContext& g, const AnsHead& head, const char* msgtype, const char* login_id);

}  // namespace veld
