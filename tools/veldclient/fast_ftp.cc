/*
 * Moves one file to or from the gateway's fast-FTP service over a TCP connection of its own, with
 * no logon, in a loop of "40" requests. Each request's data starts with a 14-byte record holding
 * the name length, an offset and a chunk size, followed by the UTF-16LE name. Uploads append the
 * chunk read from the file. A download reply echoes the record and names before the file bytes.
 * Both directions stop on a zero-length chunk, and ReadAnswer turns a refusal or a RETCODE other
 * than 0000 into kRefused.
 */
#include "veldclient/fast_ftp.h"

#include <arpa/inet.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "veldclient/byte_stream.h"
#include "veldclient/message.h"
#include "veldclient/transport.h"

namespace veld::client {
namespace {

// The 14-byte file-request record: name length, path length, reserved, offset, chunk.
std::string FileRecord(size_t name_len, uint32_t offset, uint32_t chunk) {
  // Byte 0 is the name length, which is at most 254 and so fits, and byte 1 is the path length,
  // sent as 0. Bytes 2 to 13 are three network-order words: reserved, offset and chunk.
  std::string record(kFileReqLen, '\0');
  record[0] = static_cast<char>(name_len);
  record[1] = 0;
  const uint32_t words[3] = {0, htonl(offset), htonl(chunk)};
  std::memcpy(record.data() + 2, words, sizeof(words));
  return record;
}

struct FileReply {
  uint32_t name_len = 0, path_len = 0, offset = 0, chunk = 0;
};

// Reads the same layout back and ignores the reserved word; name_len plus path_len tells how many
// echoed bytes follow the record.
bool ParseFileRecord(std::string_view data, FileReply* out) {
  if (data.size() < kFileReqLen) return false;
  out->name_len = static_cast<unsigned char>(data[0]);
  out->path_len = static_cast<unsigned char>(data[1]);
  uint32_t words[3];
  std::memcpy(words, data.data() + 2, sizeof(words));
  out->offset = ntohl(words[1]);
  out->chunk = ntohl(words[2]);
  return true;
}

// One fast-FTP connection with its frame channel.
class FtpLink {
 public:
  bool Open(const FastFtpOptions& o, ClientError* error) {
    platform::UniqueFd fd = ConnectTcp(o.host, o.port, o.timeout_ms, error);
    if (!fd.valid()) return false;
    transport_ = std::make_unique<SocketTransport>(std::move(fd));
    channel_ = std::make_unique<FrameChannel>(transport_.get(), o.timeout_ms);
    return true;
  }
  FrameChannel& channel() { return *channel_; }

 private:
  std::unique_ptr<SocketTransport> transport_;
  std::unique_ptr<FrameChannel> channel_;
};

RequestFields FtpRequest(const FastFtpOptions& o, const char* type) {
  RequestFields f;
  f.msgtype = "40";
  f.client_trans_id = "00000000";
  f.domain = o.domain;
  f.name = o.name;
  f.type = type;
  f.user_id = o.user_id;
  // With no operator id, the user id fills both fields.
  f.operator_id = o.operator_id.empty() ? o.user_id : o.operator_id;
  return f;
}

// Reads one answer. A logon refusal ("E1", sent when the gateway cannot reach the server)
// and a RETCODE other than "0000" become kRefused.
bool ReadAnswer(FrameChannel& channel, ReceivedMessage* message, ByteSink* sink,
                ClientError* error) {
  int64_t announced = -1;
  // An E1 head is not read as a reply head, so it is taken to hold no data and announced stays -1.
  auto data_len_of = [&](std::string_view msgtype, std::string_view head) -> uint64_t {
    if (msgtype == "E1") return 0;
    announced = ReplyDataSize(head);
    return announced < 0 ? 0 : static_cast<uint64_t>(announced);
  };
  if (!channel.RecvMessage(message, data_len_of, sink, error)) return false;
  if (message->msgtype == "E1") {
    LogonReply reply;
    DecodeLogonReply(message->msgtype, message->head, &reply);
    return Fail(error, ClientStatus::kRefused,
                "fast FTP refused by the gateway: " + GbkField(reply.message));
  }
  AnsHead head{};
  DecodeReplyHead(message->head, &head);
  // RETCODE is 4 bytes, and trailing spaces are dropped before it is compared with 0000.
  const std::string retcode = TrimRight(std::string_view(head.RetCode, 4));
  if (retcode != "0000") {
    return Fail(error, ClientStatus::kRefused,
                "fast FTP request refused: RETCODE " + retcode + " " + GbkField(head.Note));
  }
  // This runs after the RETCODE check, so a refusal is reported as a refusal even if its data is
  // short.
  if (announced < 0 || message->data_len != static_cast<uint64_t>(announced)) {
    return Fail(error, ClientStatus::kProtocol,
                "a fast-FTP reply does not hold the data its DataSize announces");
  }
  return true;
}

// Keeps the file record, the echoed names and counts the file bytes of a download reply
// into the local file.
class DownloadSink final : public ByteSink {
 public:
  explicit DownloadSink(FileSink* file) : file_(file) {}
  // Data arrives in pieces of any size. The sink first gathers the 14-byte record, then skips
  // name_len + path_len echoed bytes, then passes the rest to the file. For example, a 100-byte
  // reply with a 10-byte name and no path puts 14 bytes in head_, skips 10 and writes 76.
  bool Write(const void* buf, size_t len) override {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
      if (!parsed_) {
        const size_t take = std::min(len, kFileReqLen - std::min(kFileReqLen, head_.size()));
        head_.append(p, take);
        p += take;
        len -= take;
        if (head_.size() == kFileReqLen) {
          parsed_ = true;
          ParseFileRecord(head_, &record_);
          skip_ = record_.name_len + record_.path_len;
        }
        continue;
      }
      if (skip_ > 0) {
        const size_t take = std::min<size_t>(len, skip_);
        skip_ -= take;
        p += take;
        len -= take;
        continue;
      }
      if (!file_->Write(p, len)) return false;
      file_bytes_ += len;
      len = 0;
    }
    return true;
  }
  bool parsed() const { return parsed_; }
  const FileReply& record() const { return record_; }
  uint64_t file_bytes() const { return file_bytes_; }

 private:
  FileSink* file_;
  std::string head_;
  bool parsed_ = false;
  FileReply record_;
  size_t skip_ = 0;
  uint64_t file_bytes_ = 0;
};

}  // namespace

// iconv converts the whole name in one call, and four output bytes per input byte is enough for
// UTF-16. An empty result, or one over 254 bytes (127 UTF-16 units), is refused so that the length
// fits the record's one-byte field.
bool RemoteNameUtf16(const std::string& utf8, std::string* utf16le) {
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string in = utf8;
  std::string out(in.size() * 4 + 4, '\0');
  char* inp = in.data();
  size_t inleft = in.size();
  char* outp = out.data();
  size_t outleft = out.size();
  const size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || inleft != 0) return false;
  out.resize(out.size() - outleft);
  if (out.empty() || out.size() > 254) return false;
  *utf16le = std::move(out);
  return true;
}

bool FastFtpPut(const FastFtpOptions& o, const std::string& local_path,
                const std::string& remote_name, const TransferProgress& progress, uint64_t* bytes,
                ClientError* error) {
  std::string name;
  if (!RemoteNameUtf16(remote_name, &name)) {
    return Fail(error, ClientStatus::kUsage,
                "the remote name must be 1 to 127 characters of valid UTF-8");
  }
  FileSource file;
  if (!file.Open(local_path)) {
    return Fail(error, ClientStatus::kLocalIo,
                "cannot open " + local_path + ": " + ErrnoText(errno));
  }
  const int64_t size = file.Size();
  // Offsets travel as 32-bit words, so the file must be at most 0xffffffff bytes.
  if (size < 0 || static_cast<uint64_t>(size) > 0xffffffffu) {
    return Fail(error, ClientStatus::kLocalIo, local_path + " is not a file of at most 4 GiB");
  }
  if (o.chunk == 0) return Fail(error, ClientStatus::kUsage, "the chunk size must be positive");
  FtpLink link;
  if (!link.Open(o, error)) return false;
  const uint64_t total = static_cast<uint64_t>(size);
  uint64_t offset = 0;
  for (;;) {
    // The last request carries chunk 0. For example, total 250 with o.chunk 100 sends 100, 100, 50
    // and then 0, which ends the loop after its answer.
    const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(o.chunk, total - offset));
    const std::string record = FileRecord(name.size(), static_cast<uint32_t>(offset), chunk);
    const std::string prefix = record + name;
    const uint64_t data_len = prefix.size() + chunk;
    // The data is the record and the name from memory, then the chunk from the file.
    class ChunkSource final : public ByteSource {
     public:
      ChunkSource(std::string_view head, ByteSource* rest) : head_(head), rest_(rest) {}
      int64_t Read(void* buf, size_t len) override {
        const int64_t n = head_.Read(buf, len);
        return n > 0 ? n : rest_->Read(buf, len);
      }

     private:
      MemorySource head_;
      ByteSource* rest_;
    } source(prefix, &file);
    const uint64_t base = offset;
    // The channel counts bytes of the whole message, so the head and the prefix are taken off and
    // progress covers only file bytes, capped at this chunk.
    link.channel().set_progress([&](uint64_t done, uint64_t) {
      const uint64_t moved =
          done > kMsgHeadLen + prefix.size() ? done - kMsgHeadLen - prefix.size() : 0;
      if (progress) progress(base + std::min<uint64_t>(moved, chunk), total);
    });
    if (!link.channel().SendMessage(BuildRequestHead(FtpRequest(o, kFtpUploadType), data_len),
                                    &source, data_len, error)) {
      return false;
    }
    // Cleared here because the callback refers to this iteration's prefix and chunk.
    link.channel().set_progress(nullptr);
    ReceivedMessage answer;
    std::string echoed;
    // The answer's data goes into a buffer capped at 1 MiB and is not used.
    MemorySink sink(&echoed, 1u << 20);
    if (!ReadAnswer(link.channel(), &answer, &sink, error)) return false;
    offset += chunk;
    if (chunk == 0) break;
  }
  if (progress) progress(total, total);
  if (bytes != nullptr) *bytes = total;
  return true;
}

bool FastFtpGet(const FastFtpOptions& o, const std::string& remote_name,
                const std::string& local_path, const TransferProgress& progress, uint64_t* bytes,
                ClientError* error) {
  std::string name;
  if (!RemoteNameUtf16(remote_name, &name)) {
    return Fail(error, ClientStatus::kUsage,
                "the remote name must be 1 to 127 characters of valid UTF-8");
  }
  if (o.chunk == 0) return Fail(error, ClientStatus::kUsage, "the chunk size must be positive");
  FileSink file;
  if (!file.Open(local_path)) {
    return Fail(error, ClientStatus::kLocalIo,
                "cannot create " + local_path + ": " + ErrnoText(errno));
  }
  FtpLink link;
  if (!link.Open(o, error)) return false;
  uint64_t offset = 0;
  for (;;) {
    // The next request's offset must still fit the 32-bit field.
    if (offset > 0xffffffffu) {
      return Fail(error, ClientStatus::kProtocol, "the remote file grew past 4 GiB");
    }
    const std::string data = FileRecord(name.size(), static_cast<uint32_t>(offset), o.chunk) + name;
    MemorySource source(data);
    if (!link.channel().SendMessage(BuildRequestHead(FtpRequest(o, kFtpDownloadType), data.size()),
                                    &source, data.size(), error)) {
      return false;
    }
    DownloadSink sink(&file);
    const uint64_t base = offset;
    // The total is given as 0 because the remote size is not known until the download ends.
    link.channel().set_progress([&](uint64_t, uint64_t) {
      if (progress) progress(base + sink.file_bytes(), 0);
    });
    ReceivedMessage answer;
    const bool ok = ReadAnswer(link.channel(), &answer, &sink, error);
    link.channel().set_progress(nullptr);
    if (!ok) return false;
    if (!sink.parsed()) {
      return Fail(error, ClientStatus::kProtocol, "a fast-FTP reply lacks its file record");
    }
    // The file bytes must match the reply's own chunk field, not the chunk that was requested.
    if (sink.file_bytes() != sink.record().chunk) {
      return Fail(error, ClientStatus::kProtocol,
                  "a fast-FTP reply announces " + std::to_string(sink.record().chunk) +
                      " file bytes but holds " + std::to_string(sink.file_bytes()));
    }
    offset += sink.file_bytes();
    // A reply with no file bytes ends the loop.
    if (sink.file_bytes() == 0) break;
  }
  // Close reports a failed write or flush that the earlier writes may not have shown.
  if (!file.Close()) {
    return Fail(error, ClientStatus::kLocalIo,
                "cannot write " + local_path + ": " + ErrnoText(errno));
  }
  if (progress) progress(offset, offset);
  if (bytes != nullptr) *bytes = offset;
  return true;
}

}  // namespace veld::client
