#include "audit/request_log.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "audit/audit_context.h"
#include "base/gate_log.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/paths.h"

namespace veld {
namespace {

// Where MSGTYPE stands in a stored record, for the lost-record log line.
constexpr size_t kMsgTypeOffset = 140;

constexpr size_t kStampLen = 14;

// Appends `record` to the day's log under the lock, rolling over first when needed. A
// roll-over on a reply's record shows itself on the console. Whether the open pair is
// still the day's and in place is looked at once for each new time stamp, so at most
// once a second (and always on the first record of a new day), not for every record:
// the lock is held for little more than the one write of the record.
void AppendRecord(AuditContext& g, const char* stamp, const uint8_t (&record)[kReqLogStoredLen],
                  bool reply) {
  std::lock_guard<std::mutex> guard(g.reqLogLock);
  if (!g.hReqLog || memcmp(g.hReqLog->checked_at, stamp, kStampLen) != 0) {
    const std::string base = RequestLogBase(g, stamp);
    const std::string data_path = base + kReqLogDataExt;
    // A new day, a removed file, a handle left from another day, or no handle at all (the
    // log could not be opened at start-up or at the last try): start on the day's pair.
    if (!g.hReqLog || !platform::FileExists(data_path) || g.hReqLog->data_path != data_path) {
      if (reply) g.log.Show("WriteReqLog  %s in\r\n", base.c_str());
      if (g.hReqLog) LogClose(std::move(g.hReqLog));
      CreateAppLog(base);
      int error = 0;
      g.hReqLog = LogOpen(base, &error);
      if (!g.hReqLog) GateLog(g.log, "LogOpen Error!\r\n");
      if (reply) g.log.Show("WriteReqLog  %s Out\r\n", base.c_str());
    }
    if (g.hReqLog) memcpy(g.hReqLog->checked_at, stamp, kStampLen);
  }
  // Losing one record must not stop the frame; say which one went missing.
  const auto* text = reinterpret_cast<const char*>(record);
  if (!g.hReqLog) {
    GateLog(g.log,
            "WriteReqLog: record lost (TransId %.16s, MSGTYPE %.2s): no request log open\r\n", text,
            text + kMsgTypeOffset);
  } else if (LogAppend(*g.hReqLog, record, sizeof record) != 1) {
    GateLog(g.log, "WriteReqLog: record lost (TransId %.16s, MSGTYPE %.2s): %s\r\n", text,
            text + kMsgTypeOffset, platform::ErrnoText(errno).c_str());
  }
}

}  // namespace

std::string RequestLogBase(const AuditContext& g, const char* date) {
  return g.szGatePath + platform::gate_files::kLogDir + std::string(date, 8) + "AppLog";
}

bool OpenRequestLog(AuditContext& g, const std::string& base) {
  std::lock_guard<std::mutex> guard(g.reqLogLock);
  if (g.hReqLog) LogClose(std::move(g.hReqLog));
  CreateAppLog(base);  // fails harmlessly when the day's files exist
  int error = 0;
  g.hReqLog = LogOpen(base, &error);
  return g.hReqLog != nullptr;
}

void CloseRequestLog(AuditContext& g) {
  std::lock_guard<std::mutex> guard(g.reqLogLock);
  if (g.hReqLog) LogClose(std::move(g.hReqLog));
}

int WriteReqLog(AuditContext& g, const ReqHead& head, const char* msgtype) {
  char stamp[15];
  FormatTimestamp(g.clock, stamp);
  uint8_t record[kReqLogStoredLen];
  BuildReqLogRecord(head, msgtype, stamp, record);
  AppendRecord(g, stamp, record, false);
  return 1;
}

int WriteReqLog(AuditContext& g, const AnsHead& head, const char* msgtype, const char* login_id) {
  char stamp[15];
  FormatTimestamp(g.clock, stamp);
  uint8_t record[kReqLogStoredLen];
  BuildReqLogRecord(head, msgtype, login_id, stamp, record);
  AppendRecord(g, stamp, record, true);
  return 1;
}

}  // namespace veld
