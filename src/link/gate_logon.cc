/*
 * Runs the gateway's own session with the central server. GateLogon opens an SSL link, sends the
 * logon ("10"), compares the table version in the answer with the stored GateConfigVersion,
 * fetches the address file when needed and then logs off. Every exchange builds a frame in a fresh
 * FzxyBuf under the gate's temp directory, sends it and reads one reply frame, which is decoded at
 * fixed offsets after the SSL head and MSGTYPE. Each download chunk takes a transaction id ("22")
 * and then a file request ("40"). Lengths are checked against the frame before any byte is copied,
 * and bytes go into a .part file that is renamed only when complete.
 */
#include "link/gate_logon.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "base/gate_log.h"
#include "config/gate_config.h"
#include "link/connect.h"
#include "link/link_context.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/text_encoding.h"
#include "qelt/cert_info.h"
#include "wire/frame_prefix.h"
#include "wire/fzxy_buf.h"

namespace veld {
namespace {

// This is the size of the administrator text GateLogon writes into `message`, so callers must pass
// at least this many bytes.
constexpr int kMessageSize = 256;
constexpr int64_t kFrameStart = static_cast<int64_t>(kSslHeadLen);
// Offset of the body (after MSGTYPE) and of what follows the 126-byte head.
constexpr int64_t kBodyAt = kFrameStart + static_cast<int64_t>(kMsgTypeLen);
constexpr int64_t kDataAt = kFrameStart + static_cast<int64_t>(kMsgHeadLen);
constexpr char kProductId[] = "GATE0001";
constexpr char kProductVersion[] = "1.50.00";
constexpr char kFileDomain[] = "KESTRA";

template <size_t N>
void SetText(char (&field)[N], const char* text) {
  // snprintf cuts an overlong text to the field and NUL-terminates it, so a record field cannot
  // overflow.
  snprintf(field, N, "%s", text);
}

// A message buffer for one exchange of the gateway's own link.
std::unique_ptr<FzxyBuf> NewBuffer(LinkContext& g) {
  auto buffer = std::make_unique<FzxyBuf>(g.log);
  const std::string dir = g.szGatePath + platform::gate_files::kTempDir;
  platform::MakeDirs(dir);
  buffer->Init(dir);
  return buffer;
}

// Sends a 137-byte frame of `msg_type` and `body` and reads one frame into `in`.
int Exchange(LinkContext& g, SSL* ssl, const char* msg_type, const void* body, FzxyBuf& in,
             int idle_rounds) {
  // A separate outgoing buffer keeps `in` holding only the reply. A failed build or send returns 0
  // without reading anything.
  auto out = NewBuffer(g);
  if (!BuildKestraFrame(*out, msg_type, body, nullptr, 0)) return 0;
  if (!SendToKestra(g, ssl, *out, idle_rounds)) return 0;
  return RecvFromKestra(g, ssl, in, idle_rounds);
}

// Decodes the record of `table` at `offset` of the frame in `in`; false when the frame
// is too short for it.
template <class Record>
bool DecodeAt(FzxyBuf& in, int64_t offset, size_t wire_len, const FieldDesc* table,
              Record* record) {
  uint8_t wire[kMsgHeadLen];
  // The scratch array holds only kMsgHeadLen bytes, so a longer record is refused, as is a frame
  // that ends before offset + wire_len.
  if (wire_len > sizeof wire || in.GetSize() < offset + static_cast<int64_t>(wire_len)) {
    return false;
  }
  if (in.FzxyToMemcpy(wire, offset, static_cast<int64_t>(wire_len)) !=
      static_cast<int64_t>(wire_len)) {
    return false;
  }
  return DecodeRecord(wire, wire_len, table, record) == 1;
}

// Copies `count` bytes from `in` at `offset` to `file` in pieces of at most 2 MiB.
bool CopyToFile(FzxyBuf& in, int64_t offset, int64_t count, FILE* file) {
  // The scratch buffer takes the smaller of count and one piece, and at least 1 byte so that a
  // zero count still allocates. nothrow turns an allocation failure into false instead of an
  // exception.
  std::unique_ptr<uint8_t[]> scratch(
      new (std::nothrow)
          uint8_t[static_cast<size_t>(std::max<int64_t>(1, std::min<int64_t>(count, kFzxyPiece)))]);
  if (!scratch) return false;
  for (int64_t done = 0; done < count;) {
    const int64_t piece = std::min<int64_t>(count - done, kFzxyPiece);
    if (in.FzxyToMemcpy(scratch.get(), offset + done, piece) != piece ||
        fwrite(scratch.get(), 1, static_cast<size_t>(piece), file) != static_cast<size_t>(piece)) {
      return false;
    }
    done += piece;
  }
  return true;
}

}  // namespace

int DecodeTransAnswer(FzxyBuf& buffer, TransAnswer* answer) {
  return DecodeAt(buffer, kBodyAt, kTransAnswerLen, kTransAnswerIn, answer) ? 1 : 0;
}

int DecodeFileReply(FzxyBuf& buffer, int32_t asked, AnsHead* head, FileReq* record,
                    int64_t* data_at) {
  AnsHead h{};
  if (!DecodeAt(buffer, kBodyAt, kAnsHeadLen, kAnsHeadIn, &h)) return 0;
  // Any RETCODE other than "0000" is a refusal. Only the head is passed back, because the record
  // after it may be absent.
  if (strcmp(h.RetCode, "0000") != 0) {
    *head = h;
    return -1;
  }
  FileReq r{};
  if (!DecodeAt(buffer, kDataAt, kFileReqLen, kFileReqIn, &r)) return 0;
  // The echoed names and the data must lie inside the frame, and no more may come back
  // than was asked for.
  const int64_t names =
      static_cast<unsigned char>(r.NameLength) + int64_t{static_cast<unsigned char>(r.PathLength)};
  // Example: NameLength 40 and PathLength 0 put the data at kDataAt + kFileReqLen + 40. A
  // ChunkSize of 15360 then needs the frame to reach that offset plus 15360, and `asked` must be
  // at least 15360.
  const int64_t count = r.ChunkSize;
  const int64_t at = kDataAt + static_cast<int64_t>(kFileReqLen) + names;
  // The outputs are written only after every check passes, so a 0 result leaves *head, *record and
  // *data_at untouched.
  if (count < 0 || count > asked || at + count > buffer.GetSize()) return 0;
  *head = h;
  *record = r;
  *data_at = at;
  return 1;
}

int LogonRequest(LinkContext& g, SSL* ssl, const char* gate_user, const char* gate_password,
                 GateLogonReply* reply, int idle_rounds) {
  uint8_t body[kSrvLogonLen];
  if (!EncodeSrvLogon(ssl, gate_user, gate_password, nullptr, nullptr, kProductId, kProductVersion,
                      body)) {
    GateLog(g.log, "SSL_get_certificate failed \r\n");
    return 0;
  }
  GateLog(g.log, "PDTID & VERSION: %s & %s\r\n", kProductId, kProductVersion);

  auto in = NewBuffer(g);
  if (!Exchange(g, ssl, "10", body, *in, idle_rounds)) return 0;
  if (!DecodeLogonReply(*in, "11", &reply->answer)) return 0;
  // Only result 'S' counts as logged on. Any other result logs the server's message, which
  // GateLogon also hands to the administrator.
  if (reply->answer.Result != 'S') {
    GateLog(g.log, "LogonReply Error: %s\r\n", reply->answer.Message);
    return 0;
  }
  // What the later requests of this logon take from the answer.
  SetText(reply->szGateUser, reply->answer.Field6);
  SetText(reply->gate_user, gate_user);
  // GateLogon compares this 10-character version with the stored GateConfigVersion to decide on a
  // download.
  snprintf(reply->table_version, sizeof reply->table_version, "%.10s", reply->answer.Message);
  return 1;
}

int Logoff(LinkContext& g, SSL* ssl, const char* gate_user, const char* gate_password, int kind,
           int idle_rounds) {
  SrvLogon logoff{};
  SetText(logoff.CertUser, g.szGateUser);
  SetText(logoff.UserCode, gate_user);
  SetText(logoff.GatePassword, gate_password);
  uint8_t body[kSrvLogonLen];
  EncodeRecord(logoff, kSrvLogonOut, body, sizeof body);
  auto out = NewBuffer(g);
  if (!BuildKestraFrame(*out, kind == kKindService ? "16" : "12", body, nullptr, 0) ||
      !SendToKestra(g, ssl, *out, idle_rounds)) {
    return 0;
  }
  // One read follows the 200 ms pause and its outcome is ignored, so the result reports only that
  // the logoff was sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto in = NewBuffer(g);
  RecvFromKestra(g, ssl, *in, idle_rounds);  // the answer carries nothing the gateway uses
  return 1;
}

int QueryTransId(LinkContext& g, SSL* ssl, const GateLogonReply& reply, TransAnswer* answer,
                 const char* type, const char* name, const char* domain, int idle_rounds) {
  TransQuery query{};
  SetText(query.SessionId, reply.answer.SessionId);
  SetText(query.ServiceDomain, domain);
  SetText(query.ServiceName, name);
  SetText(query.ServiceType, type);
  SetText(query.Field5, "0001");
  uint8_t body[kTransQueryLen];
  EncodeRecord(query, kTransQueryOut, body, sizeof body);
  auto in = NewBuffer(g);
  if (!Exchange(g, ssl, "22", body, *in, idle_rounds)) return 0;
  if (!DecodeTransAnswer(*in, answer)) {
    GateLog(g.log, "QueryTransId: reply too short (%lld bytes)\r\n",
            static_cast<long long>(in->GetSize()));
    return 0;
  }
  // An answer that decoded but carries another RETCODE still fills *answer, yet returns 0.
  return strcmp(answer->RetCode, "0000") == 0 ? 1 : 0;
}

int FileRequest(LinkContext& g, SSL* ssl, const GateLogonReply& reply, const char* type,
                const char* server_name, const std::string& local_path, const FileReq& request,
                FileReq* result, int idle_rounds) {
  char user_type[8] = "";
  uint32_t length = sizeof user_type;
  // When UserType is missing, user_type stays empty and the A service is used. Only a value
  // starting with '2' selects the SG service.
  ReadRegString(g.registry, "UserType", user_type, &length);
  const char* service = user_type[0] == '2' ? "FTP_SG_BULLET" : "FTP_A_BULLET";

  // NameLength is a single byte, so a converted name over 254 bytes (127 UTF-16 units) is refused
  // before anything is sent.
  const std::string name = platform::GbkToUtf16Le(server_name);
  if (name.size() > 254) {
    GateLog(g.log, "FileRequest: file name too long:%s\r\n", server_name);
    return 0;
  }
  TransAnswer trans{};
  // Each chunk request takes a fresh transaction id, so every FileRequest call costs two
  // exchanges.
  if (!QueryTransId(g, ssl, reply, &trans, type, service, kFileDomain, idle_rounds)) return 0;

  ReqHead head{};
  SetText(head.TransId, trans.TransId);
  SetText(head.ClientTransId, "00000000");
  SetText(head.ServiceDomain, kFileDomain);
  SetText(head.ServiceName, service);
  SetText(head.ServiceType, type);
  SetText(head.UserId, reply.szGateUser);
  SetText(head.OperatorId, reply.gate_user);
  const uint32_t data_size = static_cast<uint32_t>(name.size() + kFileReqLen);
  snprintf(head.DataSize, sizeof head.DataSize, "%09u", data_size);
  head.SigFlag = trans.SigFlag;
  uint8_t head_wire[kReqHeadLen];
  EncodeRecord(head, kReqHeadOut, head_wire, sizeof head_wire);

  FileReq sent = request;
  sent.NameLength = static_cast<char>(name.size());
  sent.PathLength = 0;  // a download sends no local path
  sent.Reserved = 0;
  std::string data(kFileReqLen, '\0');
  EncodeRecord(sent, kFileReqOut, data.data(), kFileReqLen);
  data += name;

  auto out = NewBuffer(g);
  auto in = NewBuffer(g);
  if (!BuildKestraFrame(*out, "40", head_wire, data.data(), data_size) ||
      !SendToKestra(g, ssl, *out, idle_rounds) || !RecvFromKestra(g, ssl, *in, idle_rounds)) {
    return 0;
  }
  AnsHead answer{};
  FileReq got{};
  int64_t data_at = 0;
  // Passing the chunk size that was asked for means a reply can never put more bytes into the file
  // than were requested.
  const int decoded = DecodeFileReply(*in, request.ChunkSize, &answer, &got, &data_at);
  if (decoded < 0) {
    TrimRight(answer.Note);
    GateLog(g.log, "取配置文件%s失败:%s\r\n", server_name, answer.Note);
    return 0;
  }
  if (decoded == 0) {
    GateLog(g.log, "FileRequest: malformed reply of %lld bytes\r\n",
            static_cast<long long>(in->GetSize()));
    return 0;
  }
  const int64_t count = got.ChunkSize;
  // Offset 0 truncates whatever an earlier attempt left behind; later offsets append, so chunks
  // must arrive in order.
  FILE* file = fopen(local_path.c_str(), request.Offset == 0 ? "wb" : "ab");
  if (file == nullptr) {
    GateLog(g.log, "Can not open file:%s\r\n", local_path.c_str());
    return 0;
  }
  const bool copied = CopyToFile(*in, data_at, count, file);
  // fclose is checked as well, because buffered bytes are written there and a failure there also
  // loses data.
  const bool closed = fclose(file) == 0;
  if (!copied || !closed) {
    GateLog(g.log, "Can not write file:%s\r\n", local_path.c_str());
    return 0;
  }
  *result = got;
  return 1;
}

// The largest address file the gateway takes from the server.
constexpr int64_t kDownloadMaxBytes = 16 << 20;

int DownloadFile(LinkContext& g, SSL* ssl, const GateLogonReply& reply,
                 const std::string& local_path, const char* server_name, int idle_rounds) {
  // The previous file stays in place until the new one is complete.
  const std::string part = local_path + ".part";
  FileReq request{};
  request.ChunkSize = kDownloadChunk;
  int chunks = 0;
  for (;;) {
    // A server that never ends the file (or ignores the offset) must not fill the disk
    // or hold start-up for ever: give up at the stop request or past kDownloadMaxBytes.
    if (g.bServiceStopping != 0 || int64_t{request.Offset} > kDownloadMaxBytes) {
      // Example: with full 15360-byte chunks the offset after 1093 chunks is 16,788,480, which is
      // past 16,777,216. The 1094th request is therefore never sent, and the partial file is
      // removed.
      unlink(part.c_str());
      return 0;
    }
    FileReq got{};
    if (!FileRequest(g, ssl, reply, "04", server_name, part, request, &got, idle_rounds)) {
      unlink(part.c_str());
      return 0;
    }
    // Only a zero-byte reply ends the file. A shorter nonzero chunk keeps the loop going.
    if (got.ChunkSize == 0) break;
    ++chunks;
    // The offset advances by what actually came back, not by the chunk size that was asked for.
    request.Offset += got.ChunkSize;
  }
  // A file that ended at the first request counts as a failure, so an empty download never
  // replaces the old file.
  if (chunks == 0 || rename(part.c_str(), local_path.c_str()) != 0) {
    unlink(part.c_str());
    return 0;
  }
  return 1;
}

int GateLogon(LinkContext& g, char* message) { return GateLogon(g, message, GateLogonOptions()); }

int GateLogon(LinkContext& g, char* message, const GateLogonOptions& options) {
  const int idle_rounds = options.idle_rounds;
  platform::UniqueFd sock;
  qelt::SslPtr ssl;  // released before the socket it is attached to
  const KestraConnector connect = [&g, &options](char* text, platform::UniqueFd* fd) {
    return ConnectToKestra(g, text, fd, g.ClientAddrList, options.connect);
  };
  if (!SslConnect(g, message, &ssl, g.hSslCtx, &sock, connect, idle_rounds)) {
    GateLog(g.log, "CreateSSL error!\r\n");
    return -1;
  }
  GateLog(g.log, "CreateSSL OK!\r\n");

  // The reply starts value-initialized, so a logon that fails before any answer arrives leaves the
  // text after the prefix empty.
  GateLogonReply reply;
  if (!LogonRequest(g, ssl.get(), g.szGateUser, g.szGatePassword, &reply, idle_rounds)) {
    char text[kMessageSize];
    snprintf(text, sizeof text, "%s", reply.answer.Message);
    TrimRight(text);
    snprintf(message, kMessageSize, "%s%s", GBK("登录失败:"), text);
    return -1;
  }

  char address_file[kMessageSize] = "";
  uint32_t length = sizeof address_file;
  if (!ReadRegString(g.registry, "AddressFile", address_file, &length)) {
    SetText(address_file, "address.conf");
  }
  const std::string config_dir = g.szGatePath + platform::gate_files::kConfigDir;
  const std::string local_path = config_dir + address_file;
  char server_name[kMessageSize + 8];
  snprintf(server_name, sizeof server_name, "Config\\%s", address_file);
  char version[20] = "";
  length = sizeof version;
  // A missing version becomes ten zeros. Unless the server announces exactly that, the file is
  // then fetched.
  if (!ReadRegString(g.registry, "GateConfigVersion", version, &length)) {
    SetText(version, "0000000000");
  }

  // A missing local file or any difference in the 10 version characters starts the download.
  if (!platform::FileExists(local_path) || strncmp(version, reply.table_version, 10) != 0) {
    platform::MakeDirs(config_dir);
    if (!DownloadFile(g, ssl.get(), reply, local_path, server_name, idle_rounds)) {
      const std::string text =
          std::string(GBK("更新服务器地址配置文件:")) + server_name + GBK("失败!");
      snprintf(message, kMessageSize, "%s", text.c_str());
      GateLog(g.log, "%s\r\n", message);
      // Leave the server as after a successful logon: logged off.
      Logoff(g, ssl.get(), g.szGateUser, g.szGatePassword, kKindOperator, idle_rounds);
      return 0;
    }
    // The version is stored only after the renamed file is in place, so a failed update is retried
    // at the next logon.
    WriteRegString(g.registry, "GateConfigVersion", reply.table_version);
  }
  // The logoff result is ignored: with the file current, the call returns 1 either way.
  Logoff(g, ssl.get(), g.szGateUser, g.szGatePassword, kKindOperator, idle_rounds);
  return 1;
}

}  // namespace veld
