#include "wire/req_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/file_util.h"
#include "platform/paths.h"
#include "wire/record_codec.h"

namespace veld {
namespace {

constexpr const char* kDataExt = kReqLogDataExt;
constexpr const char* kIndexExt = kReqLogIndexExt;

// The gateway's schema, in field order.
struct SchemaField {
  const char* name;
  int32_t width;
};
constexpr SchemaField kAppLogSchema[kReqLogFieldCount] = {
    {"TransId", 16},    {"ClientTransId", 10}, {"ServiceDomain", 16}, {"ServiceName", 16},
    {"ServiceType", 2}, {"UserId", 8},         {"OperatorId", 8},     {"DataSize", 9},
    {"SigFlag", 1},     {"Note", 40},          {"DateTime", 14},      {"MSGTYPE", 2},
    {"RETCODE", 4},     {"Note1", 52}};

// Offsets of the fields the record builders fill themselves.
constexpr size_t kUserIdOffset = 60;
constexpr size_t kOperatorIdOffset = 68;
constexpr size_t kNoteOffset = 86;
constexpr size_t kDateTimeOffset = 126;
constexpr size_t kMsgTypeOffset = 140;
constexpr size_t kRetCodeOffset = 142;
constexpr size_t kNote1Offset = 146;
// A reply header's wire bytes: TransId .. ServiceType (60), RETCODE (4), DataSize and
// SigFlag (10), Note (52).
constexpr size_t kAnsRetCodeOffset = 60;
constexpr size_t kAnsDataSizeOffset = 64;
constexpr size_t kAnsNoteOffset = 74;

// The files hold little-endian integers whatever the host's byte order.
void PutLe32(uint8_t* out, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

int32_t GetLe32(const uint8_t* in) {
  const uint32_t v =
      uint32_t{in[0]} | (uint32_t{in[1]} << 8) | (uint32_t{in[2]} << 16) | (uint32_t{in[3]} << 24);
  return static_cast<int32_t>(v);
}

void SetError(int* error, int code) {
  if (error != nullptr) *error = code;
}

// Size of an open file, or -1.
int64_t SizeOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

void EncodeDesc(const ReqLogFieldDesc& desc, uint8_t (&out)[kReqLogFieldDescLen]) {
  PutLe32(out, desc.width);
  PutLe32(out + 4, desc.offset);
  memcpy(out + 8, desc.name, kReqLogFieldNameLen);
}

void DecodeDesc(const uint8_t (&in)[kReqLogFieldDescLen], ReqLogFieldDesc* desc) {
  desc->width = GetLe32(in);
  desc->offset = GetLe32(in + 4);
  memcpy(desc->name, in + 8, kReqLogFieldNameLen);
}

// Reads and checks the header and every descriptor of an open data file; fills the
// schema members of `h`. False for a file that is not a sound store.
bool LoadHeader(ReqLogHandle& h) {
  const int64_t size = SizeOf(h.data_fd.get());
  if (size < static_cast<int64_t>(kReqLogFileHeaderLen)) return false;
  uint8_t head[kReqLogFileHeaderLen];
  if (!platform::ReadFullyAt(h.data_fd.get(), head, sizeof head, 0)) return false;
  h.magic = GetLe32(head);
  h.field_count = GetLe32(head + 4);
  h.record_len = GetLe32(head + 8);
  h.key_index = GetLe32(head + 12);
  if (h.magic != kReqLogMagic) return false;
  if (h.field_count < 1 || h.field_count > kReqLogMaxFields) return false;
  if (h.key_index < 0 || h.key_index >= h.field_count) return false;
  h.header_len = static_cast<int64_t>(kReqLogFileHeaderLen) +
                 int64_t{h.field_count} * static_cast<int64_t>(kReqLogFieldDescLen);
  if (size < h.header_len) return false;

  int64_t sum = 0;
  for (int i = 0; i < h.field_count; ++i) {
    ReqLogFieldDesc desc;
    if (LogGetField(h, i, &desc) != i) return false;
    if (desc.width <= 0 || desc.offset != sum) return false;
    sum += desc.width;
    if (sum > INT32_MAX - 4) return false;
  }
  if (sum != h.record_len) return false;

  const int64_t stored = int64_t{h.record_len} + 4;
  h.data_size = size;
  h.record_count = (size - h.header_len) / stored;
  h.trailing_bytes = (size - h.header_len) % stored;
  return true;
}

std::unique_ptr<ReqLogHandle> OpenPair(const std::string& base, bool read_only, int* error) {
  SetError(error, 0);
  if (base.size() > kReqLogPathMax) {
    SetError(error, reqlog_error::kPathTooLong);
    return nullptr;
  }
  std::unique_ptr<ReqLogHandle> h(new (std::nothrow) ReqLogHandle);
  if (!h) {
    SetError(error, reqlog_error::kNoMemory);
    return nullptr;
  }
  h->data_path = base + kDataExt;
  h->index_path = base + kIndexExt;
  const int data_flags = read_only ? O_RDONLY : (O_RDWR | O_APPEND);
  h->data_fd.Reset(open(h->data_path.c_str(), data_flags | O_CLOEXEC));
  if (!h->data_fd.valid()) {
    SetError(error, reqlog_error::kOpenFailed);
    return nullptr;
  }
  // The index holds no entries, so one that went missing is made again (empty) rather
  // than leaving the day without a log.
  h->index_fd.Reset(read_only ? open(h->index_path.c_str(), O_RDONLY | O_CLOEXEC)
                              : open(h->index_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!h->index_fd.valid() && !read_only) {
    SetError(error, reqlog_error::kOpenFailed);
    return nullptr;
  }
  if (!LoadHeader(*h)) return nullptr;  // damaged: no code
  if (h->index_fd.valid()) {
    ReqLogFieldDesc key;
    LogGetField(*h, h->key_index, &key);
    const int64_t index_size = SizeOf(h->index_fd.get());
    h->index_count = index_size > 0 ? index_size / key.width : 0;
  }
  return h;
}

// Fills `count` bytes at `out` from the NUL-terminated `text` (at most `count` bytes of
// it), padding with `pad`.
void PutText(uint8_t* out, const char* text, size_t count, char pad) {
  const size_t len = text == nullptr ? 0 : strnlen(text, count);
  if (len > 0) memcpy(out, text, len);
  memset(out + len, pad, count - len);
}

}  // namespace

std::unique_ptr<ReqLogHandle> LogCreate(const std::string& base, ReqLogFieldDesc* fields,
                                        int field_count, int key_index, int* error) {
  SetError(error, 0);
  if (base.size() > kReqLogPathMax) {
    SetError(error, reqlog_error::kPathTooLong);
    return nullptr;
  }
  // Check the schema before any file exists, so a refused schema leaves nothing behind.
  if (fields == nullptr || field_count < 1 || field_count > kReqLogMaxFields || key_index < 0 ||
      key_index >= field_count) {
    return nullptr;
  }
  int64_t sum = 0;
  for (int i = 0; i < field_count; ++i) {
    if (fields[i].width <= 0) return nullptr;
    fields[i].offset = static_cast<int32_t>(sum);
    sum += fields[i].width;
    if (sum > INT32_MAX - 4) return nullptr;
  }
  std::unique_ptr<ReqLogHandle> h(new (std::nothrow) ReqLogHandle);
  if (!h) {
    SetError(error, reqlog_error::kNoMemory);
    return nullptr;
  }
  h->data_path = base + kDataExt;
  h->index_path = base + kIndexExt;
  h->data_fd.Reset(
      open(h->data_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!h->data_fd.valid()) {
    SetError(error, errno == EEXIST ? reqlog_error::kExists : reqlog_error::kOpenFailed);
    return nullptr;
  }
  // The data file is new, so an index file left from a removed data file describes
  // nothing: it is emptied rather than allowed to block the day's pair.
  h->index_fd.Reset(open(h->index_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  bool ok = h->index_fd.valid();

  h->magic = kReqLogMagic;
  h->field_count = field_count;
  h->record_len = static_cast<int32_t>(sum);
  h->key_index = key_index;
  h->header_len = static_cast<int64_t>(kReqLogFileHeaderLen) +
                  int64_t{field_count} * static_cast<int64_t>(kReqLogFieldDescLen);
  if (ok) {
    std::string header(static_cast<size_t>(h->header_len), '\0');
    auto* out = reinterpret_cast<uint8_t*>(header.data());
    PutLe32(out, h->magic);
    PutLe32(out + 4, h->field_count);
    PutLe32(out + 8, h->record_len);
    PutLe32(out + 12, h->key_index);
    for (int i = 0; i < field_count; ++i) {
      uint8_t desc[kReqLogFieldDescLen];
      EncodeDesc(fields[i], desc);
      memcpy(out + kReqLogFileHeaderLen + static_cast<size_t>(i) * kReqLogFieldDescLen, desc,
             sizeof desc);
    }
    ok = platform::WriteFully(h->data_fd.get(), header.data(), header.size()) == header.size();
    h->data_size = h->header_len;
  }
  if (!ok) {
    // Not a usable pair (no space for the header, or no index file): remove what was made.
    unlink(h->data_path.c_str());
    if (h->index_fd.valid()) unlink(h->index_path.c_str());
    SetError(error, reqlog_error::kOpenFailed);
    return nullptr;
  }
  return h;
}

std::unique_ptr<ReqLogHandle> LogOpen(const std::string& base, int* error) {
  return OpenPair(base, false, error);
}

std::unique_ptr<ReqLogHandle> LogOpenReadOnly(const std::string& base, int* error) {
  return OpenPair(base, true, error);
}

int LogClose(std::unique_ptr<ReqLogHandle> handle) {
  handle.reset();
  return 1;
}

int LogGetField(ReqLogHandle& handle, int index, ReqLogFieldDesc* out) {
  if (out == nullptr || index < 0 || index >= handle.field_count) return -1;
  uint8_t bytes[kReqLogFieldDescLen];
  const int64_t offset = static_cast<int64_t>(kReqLogFileHeaderLen) +
                         int64_t{index} * static_cast<int64_t>(kReqLogFieldDescLen);
  if (!platform::ReadFullyAt(handle.data_fd.get(), bytes, sizeof bytes, offset)) return -1;
  DecodeDesc(bytes, out);
  return index;
}

int LogReadRecord(ReqLogHandle& handle, int64_t index, std::string* out) {
  if (out == nullptr || index < 0 || index >= handle.record_count) return 0;
  const int64_t stored = int64_t{handle.record_len} + 4;
  out->resize(static_cast<size_t>(handle.record_len));
  return platform::ReadFullyAt(handle.data_fd.get(), out->data(), out->size(),
                               handle.header_len + index * stored)
             ? 1
             : 0;
}

int LogAppend(ReqLogHandle& handle, const void* bytes, size_t len) {
  const int64_t before = handle.data_size;
  const size_t written = platform::WriteFully(handle.data_fd.get(), bytes, len);
  if (written == len) {
    handle.data_size += static_cast<int64_t>(len);
    if (len == static_cast<size_t>(handle.record_len) + 4) ++handle.record_count;
    return 1;
  }
  if (written > 0) {
    // A part of the record reached the file: cut it off again so that every later record
    // starts at header + n * record size.
    const int saved = errno;
    if (ftruncate(handle.data_fd.get(), static_cast<off_t>(before)) != 0) {
      // Nothing more can be done here; the reader reports the misaligned tail.
      handle.data_size = before + static_cast<int64_t>(written);
    }
    errno = saved;
  }
  return 0;
}

int CreateAppLog(const std::string& base) {
  ReqLogFieldDesc fields[kReqLogFieldCount];
  for (int i = 0; i < kReqLogFieldCount; ++i) {
    fields[i].width = kAppLogSchema[i].width;
    PutText(reinterpret_cast<uint8_t*>(fields[i].name), kAppLogSchema[i].name, kReqLogFieldNameLen,
            '\0');
  }
  int error = 0;
  std::unique_ptr<ReqLogHandle> h = LogCreate(base, fields, kReqLogFieldCount, 0, &error);
  if (!h) return 0;
  LogClose(std::move(h));
  return 1;
}

void BuildReqLogRecord(const ReqHead& head, const char* msgtype, const char* date_time,
                       uint8_t (&record)[kReqLogStoredLen]) {
  memset(record, ' ', sizeof record);
  // TransId .. Note are the request header's own wire bytes, in the same order and widths.
  uint8_t wire[kReqHeadLen];
  if (EncodeRecord(head, kReqHeadOut, wire, sizeof wire) == 1) memcpy(record, wire, sizeof wire);
  static_assert(kNoteOffset + 40 == kReqHeadLen);
  PutText(record + kDateTimeOffset, date_time, 14, ' ');
  PutText(record + kMsgTypeOffset, msgtype, 2, ' ');
  // RETCODE, Note1 and the 4 bytes after the fields stay spaces.
}

void BuildReqLogRecord(const AnsHead& head, const char* msgtype, const char* login_id,
                       const char* date_time, uint8_t (&record)[kReqLogStoredLen]) {
  memset(record, ' ', sizeof record);
  uint8_t wire[kAnsHeadLen];
  if (EncodeRecord(head, kAnsHeadOut, wire, sizeof wire) == 1) {
    memcpy(record, wire, kUserIdOffset);  // TransId .. ServiceType
    memcpy(record + kRetCodeOffset, wire + kAnsRetCodeOffset, 4);
    memcpy(record + kOperatorIdOffset + 8, wire + kAnsDataSizeOffset, 10);  // DataSize, SigFlag
    memcpy(record + kNote1Offset, wire + kAnsNoteOffset, 52);
  }
  // UserId and Note stay spaces; OperatorId is the login identifier, NUL-padded as stored.
  PutText(record + kOperatorIdOffset, login_id, 8, '\0');
  PutText(record + kDateTimeOffset, date_time, 14, ' ');
  PutText(record + kMsgTypeOffset, msgtype, 2, ' ');
}

}  // namespace veld
