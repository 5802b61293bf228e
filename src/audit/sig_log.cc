/*
 * Appends signed entries to a day's signature data file and, for each entry, one fixed-length
 * record to the day's index file; both names come from the first 8 characters of the stamp.
 * AppendSigEntry holds sigLogLock from opening the files to the last write. It encodes the index
 * record with the data file's current size as offset and signed_len plus kSigLen as length. It
 * then writes the entry body, taken from memory or copied from a file, with its signature, and
 * only after that the index record. A failed write tries to truncate the files back and logs
 * whether that worked.
 */
#include "audit/sig_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "audit/audit_context.h"
#include "base/gate_log.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "wire/record_codec.h"
#include "wire/sig_log_format.h"

namespace veld {
namespace {

// Writes all `len` bytes; false on any failure (errno kept).
bool WriteAll(int fd, const uint8_t* bytes, size_t len) {
  // The count WriteFully returns is compared with len, so a short write also counts as failure.
  return platform::WriteFully(fd, bytes, len) == len;
}

// Copies the whole file `path` (exactly `len` bytes) to `out` through `work`.
bool CopyFileTo(const std::string& path, int64_t len, int out, uint8_t* work, size_t work_len) {
  platform::UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Checked after the open, so with a bad work buffer UniqueFd still closes the opened descriptor.
  if (!in.valid() || work == nullptr || work_len == 0) return false;
  int64_t left = len;
  while (left > 0) {
    const size_t want =
        left < static_cast<int64_t>(work_len) ? static_cast<size_t>(left) : work_len;
    const ssize_t n = read(in.get(), work, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A file that ends before len bytes sets EIO, so callers that report errno get a meaningful
      // error.
      errno = n == 0 ? EIO : errno;
      return false;
    }
    if (!WriteAll(out, work, static_cast<size_t>(n))) return false;
    left -= n;
  }
  return true;
}

bool WriteEntryData(int fd, const SigEntrySource& source) {
  // A non-null bytes pointer means the signed data is in memory; otherwise it is copied from the
  // file through the caller's work buffer.
  const bool body =
      source.bytes != nullptr
          ? WriteAll(fd, source.bytes, static_cast<size_t>(source.signed_len))
          : CopyFileTo(source.file, source.signed_len, fd, source.work, source.work_len);
  return body && WriteAll(fd, source.signature, kSigLen);
}

// The size of an open file, or -1.
int64_t SizeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

std::string SigDataPath(const AuditContext& g, const char* date) {
  return g.szGatePath + platform::gate_files::kLogDir + std::string(date, 8) + kSigDataSuffix;
}

std::string SigIndexPath(const AuditContext& g, const char* date) {
  return g.szGatePath + platform::gate_files::kLogDir + std::string(date, 8) + kSigIndexSuffix;
}

bool AppendSigEntry(AuditContext& g, const char* stamp, const char* trans_id, const char* cert,
                    const SigEntrySource& source) {
  const std::string data_path = SigDataPath(g, stamp);
  const std::string index_path = SigIndexPath(g, stamp);
  const int64_t length = source.signed_len + static_cast<int64_t>(kSigLen);
  const char* trans = trans_id;

  // The lock spans open to final write, so no other thread can append between reading the sizes
  // and writing.
  std::lock_guard<std::mutex> guard(g.sigLogLock);
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  platform::UniqueFd data(open(data_path.c_str(), flags, 0644));
  platform::UniqueFd index(open(index_path.c_str(), flags, 0644));
  if (!data.valid() || !index.valid()) {
    GateLog(g.log, "签名日志文件打开失败:%s: %s\r\n",
            (data.valid() ? index_path : data_path).c_str(), platform::ErrnoText(errno).c_str());
    return false;
  }
  // The files are opened with O_APPEND, so the data file's current size is where this entry
  // starts: with 1000 bytes already stored, the record gets offset 1000.
  const int64_t offset = SizeOf(data.get());
  const int64_t index_size = SizeOf(index.get());
  uint8_t record[kSigIndexRecordLen];
  // Nothing has been written yet when these checks fail, so there is nothing to undo.
  if (offset < 0 || index_size < 0 ||
      !EncodeSigIndexRecord(stamp, trans, cert, offset, length, record)) {
    GateLog(g.log, "签名日志已满,记录未写入:TransId=%.16s,偏移=%lld,长度=%lld\r\n", trans,
            static_cast<long long>(offset), static_cast<long long>(length));
    return false;
  }
  if (!WriteEntryData(data.get(), source)) {
    const std::string why = platform::ErrnoText(errno);
    // Truncating to offset removes whatever part of the entry was written.
    const bool undone = ftruncate(data.get(), offset) == 0;
    GateLog(g.log, "签名日志数据写入失败,记录未写入:TransId=%.16s:%s%s\r\n", trans, why.c_str(),
            undone ? "" : " (SigData.dat not rolled back)");
    return false;
  }
  if (!WriteAll(index.get(), record, sizeof record)) {
    const std::string why = platform::ErrnoText(errno);
    // The index is truncated first and then the data file, each to its size before the call; the
    // log reports a rollback only when both truncations succeed.
    const bool undone =
        ftruncate(index.get(), index_size) == 0 && ftruncate(data.get(), offset) == 0;
    GateLog(g.log, "签名日志索引写入失败,记录未写入:TransId=%.16s:%s%s\r\n", trans, why.c_str(),
            undone ? "" : " (not rolled back)");
    return false;
  }
  return true;
}

}  // namespace veld
