// Signing and verification of business data: client frames with SigFlag '1' are signed
// with the gateway's private key on their way to the central server; server frames with
// SigFlag '1' are verified against the certificate the server presented on the session's
// SSL link and recorded in the day's signature logs (<GatePath>Log/YYYYMMDDSigData.dat and
// YYYYMMDDSigIndex.dat). Every frame that crosses is also written to the request log.
// Each call runs on the session's own thread over that session's buffers; the signature
// logs are appended only under Gateway::sigLogLock (never held while the request log's
// lock is taken).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "relay/message_records.h"

namespace veld {

struct Gateway;
struct SessionRecord;

inline constexpr size_t kSigIndexRecordLen = 57;

// SigRequestData: the client request in s.DesInBuf becomes the server frame in
// s.SslOutBuf (signed when its SigFlag is '1'). The request's OperatorId must be the
// session's user; a signed request must be exactly MSGTYPE, header and the DataSize
// (nine digits) bytes it announces, as the gateway appends the signature itself.
// Returns 1 when SslOutBuf holds the frame to send, 0 to drop it (logged); the session
// goes on either way. A dropped request is not written to the request log.
int SigRequestData(Gateway& g, SessionRecord& s);
// SigReplyData: the same for a service session's reply to the server (no OperatorId).
int SigReplyData(Gateway& g, SessionRecord& s);

// VerifyReplyData: the server reply in s.SslInBuf becomes the client frame in s.DesOutBuf;
// a signed reply (PkgSize = DataSize + 256) is verified against the peer certificate of
// s.ssl and recorded in the day's signature logs first, whatever the outcome. 1 when
// DesOutBuf holds the frame to send, 0 to drop it (a refused reply has already been
// answered "41" "E111"). A signature-log entry that cannot be written does not stop it.
int VerifyReplyData(Gateway& g, SessionRecord& s);
// VerifyRequestData: the same for a server request to a service session; refusals send
// nothing to the client.
int VerifyRequestData(Gateway& g, SessionRecord& s);

// DoCliSignData: the local service that signs the data part of the client's request
// (`head` decoded from s.DesInBuf) and answers "E7" with the 128-byte signature. A
// DataSize that is not nine digits or runs past the frame is answered "E111"; signing
// failures "E020". Returns the send result, or 1 after an error reply.
int DoCliSignData(Gateway& g, SessionRecord& s, const ReqHead& head);

}  // namespace veld
