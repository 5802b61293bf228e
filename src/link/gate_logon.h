// The gateway's own logon to the central server: an SSL link of its own, the logon in
// the gate's name, the address-table version check and the download of a newer address
// file in chunks, and the logoff. Each call works on the link its caller owns; GateLogon
// makes and closes its own link, so start-up and the timer may call it on their threads.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/ssl.h>

#include "link/link_options.h"
#include "link/server_link.h"
#include "wire/message_records.h"
#include "wire/service_records.h"

namespace veld {

class FzxyBuf;
struct LinkContext;

// Chunk size of an address-file download.
inline constexpr int32_t kDownloadChunk = 15360;

// The server's logon answer and what the later requests of the logon take from it.
struct GateLogonReply {
  SrvLogonAns answer{};      // as decoded
  char szGateUser[9]{};      // field 6 of the answer: the user the server knows the gate as
  char gate_user[9]{};       // the gate user that logged on
  char table_version[11]{};  // the first 10 characters of the answer's message
};

// The waits of a gateway logon; the defaults are the gateway's, tests shorten them.
struct GateLogonOptions {
  ConnectOptions connect;            // the TCP connection
  int idle_rounds = kSslIdleRounds;  // handshake, reads and writes on the link
};

// DecodeTransAnswer: decodes the transaction answer of the plain frame in `buffer`.
// Returns 1, or 0 when the frame is too short for it.
int DecodeTransAnswer(FzxyBuf& buffer, TransAnswer* answer);

// DecodeFileReply: checks the plain download reply in `buffer` for a request of `asked`
// bytes. Returns 1 when RETCODE is "0000" and the record, the echoed names and
// record->ChunkSize data bytes (0 to `asked`) all lie inside the frame; the data start at
// *data_at. Returns -1 for a refusal (*head holds RETCODE and Note); 0 for a reply that
// is malformed or announces more than it holds.
int DecodeFileReply(FzxyBuf& buffer, int32_t asked, AnsHead* head, FileReq* record,
                    int64_t* data_at);

// GateLogon: links to the central server through g.ClientAddrList, logs on with
// g.szGateUser and g.szGatePassword, and brings the address file up to date when it is
// missing or its version (registry GateConfigVersion) differs from the announced one.
// A new file is downloaded beside the old one and replaces it only when complete; only
// then is the version stored. `message` (256 bytes) receives a text for the
// administrator. Returns 1 logged on and the file current; 0 logged on but the update
// failed (old file and version kept); -1 no link or the logon refused.
int GateLogon(LinkContext& g, char* message, const GateLogonOptions& options);
int GateLogon(LinkContext& g, char* message);

// LogonRequest: sends "10" with the certificate user of the gateway's certificate on
// `ssl`, `gate_user`, `gate_password` and the product "GATE0001" "1.50.00". Returns 1
// with *reply filled when the server answered "11" with result 'S'; 0 otherwise (*reply
// holds the answer when one was decoded).
int LogonRequest(LinkContext& g, SSL* ssl, const char* gate_user, const char* gate_password,
                 GateLogonReply* reply, int idle_rounds = kSslIdleRounds);

// Logoff: sends "12" ("16" for kind 3) with g.szGateUser, `gate_user` and
// `gate_password`, then reads one frame and discards it. Returns 1 when sent, else 0.
int Logoff(LinkContext& g, SSL* ssl, const char* gate_user, const char* gate_password, int kind,
           int idle_rounds = kSslIdleRounds);

// QueryTransId: asks ("22") for a transaction id for the service `domain`/`name`/`type`.
// Returns 1 with *answer filled when the server answered with RETCODE "0000"; 0 otherwise.
int QueryTransId(LinkContext& g, SSL* ssl, const GateLogonReply& reply, TransAnswer* answer,
                 const char* type, const char* name, const char* domain,
                 int idle_rounds = kSslIdleRounds);

// FileRequest: one download request ("40", `type` "04") for `request.ChunkSize` bytes at
// `request.Offset` of `server_name` (GBK, sent as UTF-16LE, at most 127 characters);
// the bytes returned are written to `local_path` (offset 0 starts the file anew, later
// offsets append). Returns 1 with *result the reply's record (ChunkSize = bytes
// returned); 0 on a refusal, a malformed reply or a file error (logged).
int FileRequest(LinkContext& g, SSL* ssl, const GateLogonReply& reply, const char* type,
                const char* server_name, const std::string& local_path, const FileReq& request,
                FileReq* result, int idle_rounds = kSslIdleRounds);

// DownloadFile: fetches `server_name` in chunks of kDownloadChunk bytes into a temporary
// file beside `local_path` until a request returns 0 bytes, then renames it to
// `local_path`. Returns 1 when at least one chunk arrived and the file is in place; 0
// otherwise, with `local_path` untouched and the temporary file removed.
int DownloadFile(LinkContext& g, SSL* ssl, const GateLogonReply& reply,
                 const std::string& local_path, const char* server_name,
                 int idle_rounds = kSslIdleRounds);

}  // namespace veld
