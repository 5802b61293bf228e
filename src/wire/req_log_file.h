// Request log files: the daily store of every business frame the gateway relays, one
// fixed 202-byte record per frame, as the gateway writes it and readers read it. The store is a
// data file (".zdb": a 16-byte header, one 68-byte descriptor per field, then fixed records) and an
// index file (".zid", created empty). All integers in the files are 32-bit little-endian. A
// ReqLogHandle is owned by whoever opened it; the Log* functions are not synchronised themselves
// (the gateway's writer, audit/request_log.h, holds its lock around them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/socket.h"
#include "wire/message_records.h"

namespace veld {

inline constexpr int32_t kReqLogMagic = 2000;
inline constexpr char kReqLogDataExt[] = ".zdb";
inline constexpr char kReqLogIndexExt[] = ".zid";
inline constexpr size_t kReqLogFileHeaderLen = 16;
inline constexpr size_t kReqLogFieldDescLen = 68;
inline constexpr size_t kReqLogFieldNameLen = 60;
inline constexpr size_t kReqLogPathMax = 250;  // longest base path accepted

// The gateway's schema: 14 fields, 198 bytes of fields, 4 spaces after each record.
inline constexpr int kReqLogFieldCount = 14;
inline constexpr size_t kReqLogRecordLen = 198;
inline constexpr size_t kReqLogStoredLen = kReqLogRecordLen + 4;  // 202
inline constexpr size_t kReqLogHeaderLen =
    kReqLogFileHeaderLen + kReqLogFieldCount * kReqLogFieldDescLen;  // 968

// Error codes left in *error by LogCreate and LogOpen.
namespace reqlog_error {
inline constexpr int kExists = -1001;       // create: the files are already there
inline constexpr int kPathTooLong = -1002;  // base path over 250 characters
inline constexpr int kNoMemory = -1003;
inline constexpr int kOpenFailed = -1004;  // any other failure to create, find or open
}  // namespace reqlog_error

// One field of a store's schema (68 bytes on disk: width, offset, 60-byte NUL-padded name).
struct ReqLogFieldDesc {
  int32_t width = 0;
  int32_t offset = 0;
  char name[kReqLogFieldNameLen]{};
};

// One open file pair.
struct ReqLogHandle {
  int32_t magic = 0;
  int32_t field_count = 0;
  int32_t record_len = 0;
  int32_t key_index = 0;
  int64_t record_count = 0;
  int64_t index_count = 0;
  int64_t header_len = 0;
  // Bytes after the last whole record when the data file was opened (a record cut short
  // by a crash or a full disk); 0 for a sound file. Such bytes are never counted.
  int64_t trailing_bytes = 0;
  // The data file's size as this handle last left it (set on open and create, kept by
  // LogAppend), so an append needs no look at the file first.
  int64_t data_size = 0;
  // The writer's (audit/request_log.cc) note, under its lock, of the time stamp
  // (YYYYMMDDhhmmss) at which it last found this pair to be the day's and in place.
  char checked_at[15] = "";
  platform::UniqueFd data_fd;
  platform::UniqueFd index_fd;
  std::string data_path;
  std::string index_path;
};

// LogCreate: creates base + ".zdb" exclusively (and base + ".zid", emptied if a stale one
// is there) and writes the header and the descriptors of `fields` (widths and names
// filled; offsets are set here). Returns the open handle, or null with *error set
// (kExists, kPathTooLong, kNoMemory, kOpenFailed). A schema that LogOpen would refuse
// (field count outside 1..1000, key index out of range, a width of zero or less, widths
// summing past 2^31) fails with *error 0 before any file is made. A failure after the
// data file was made removes the files again, so no half-written pair blocks the day.
std::unique_ptr<ReqLogHandle> LogCreate(const std::string& base, ReqLogFieldDesc* fields,
                                        int field_count, int key_index, int* error);

// Largest field count a data file may declare.
inline constexpr int kReqLogMaxFields = 1000;

// LogOpen: opens an existing pair for appending (an index file that went missing is
// made again, empty); null with *error for a long path or a missing data file. Null with *error 0
// for a damaged data file: shorter than its header, magic not 2000, field count outside 1..1000,
// key index not below the field count, a width of zero or less, an offset that is not the sum of
// the widths before it, or a record length that is not the sum of all widths. A cut-off last record
// is not counted and shows in trailing_bytes. Reads nothing past the end of the file.
std::unique_ptr<ReqLogHandle> LogOpen(const std::string& base, int* error);

// LogOpenReadOnly: the same checks, both files opened read-only (the reader's form; the
// index file may be missing). Never writes.
std::unique_ptr<ReqLogHandle> LogOpenReadOnly(const std::string& base, int* error);

// LogReadRecord: the record_len field bytes of record `index` into *out. 1, or 0 when the
// index is not below record_count or the read fails.
int LogReadRecord(ReqLogHandle& handle, int64_t index, std::string* out);

// LogClose: closes both files and frees the handle. Always 1.
int LogClose(std::unique_ptr<ReqLogHandle> handle);

// LogGetField: reads descriptor `index` from the data file into *out. Returns `index`, or
// -1 when the index is not below the field count (or the read fails).
int LogGetField(ReqLogHandle& handle, int index, ReqLogFieldDesc* out);

// LogAppend: appends `len` bytes at the end of the data file in one write. 1 when all
// were written, 0 when not (the record is lost; the caller logs it). After a short write
// the file is cut back to its size before the append (data_size: the handle is the
// file's only writer), so later records stay at whole-record offsets.
int LogAppend(ReqLogHandle& handle, const void* bytes, size_t len);

// CreateAppLog: the gateway's 14-field schema below `base`. 1 created, 0 not (for example
// because the day's files exist).
int CreateAppLog(const std::string& base);

// BuildReqLogRecord: the 202 bytes of a record (also used by the reader's tests).
// `date_time` is 14 characters YYYYMMDDhhmmss.
void BuildReqLogRecord(const ReqHead& head, const char* msgtype, const char* date_time,
                       uint8_t (&record)[kReqLogStoredLen]);
void BuildReqLogRecord(const AnsHead& head, const char* msgtype, const char* login_id,
                       const char* date_time, uint8_t (&record)[kReqLogStoredLen]);

}  // namespace veld
