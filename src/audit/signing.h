// Signing and verification of business data: client frames with SigFlag '1' are signed
// with the gateway's private key on their way to the central server; server frames with
// SigFlag '1' are verified against the certificate the server presented on the session's
// SSL link and recorded in the day's signature logs (<GatePath>Log/YYYYMMDDSigData.dat and
// YYYYMMDDSigIndex.dat). Every frame that crosses is also written to the request log.
// Computes and records only: what is sent, and refusals, are the caller's. Each call runs
// on the session's own thread over that session's buffers; the signature logs are
// appended only under sigLogLock (never held while the request log's lock is taken).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "wire/message_records.h"

struct ssl_st;

namespace veld {

struct AuditContext;
class FrameView;
class FzxyBuf;

// The buffers and identity of the session a step works on; all belong to the calling
// session thread.
struct SessionFrames {
  FzxyBuf& in;            // the frame as received
  FzxyBuf& out;           // the frame to send, made here
  const char* user_code;  // the session's user: a request's OperatorId must match it
  ssl_st* server_link;    // its peer certificate verifies the server's signatures
};

// SigRequestData: the client request `view` (in frames.in) becomes the server frame in
// frames.out (signed when its SigFlag is '1'). The request's OperatorId must be the
// session's user; a signed request must be exactly MSGTYPE, header and the DataSize
// (nine digits) bytes it announces, as the gateway appends the signature itself.
// Returns 1 when frames.out holds the frame to send, 0 to drop it (logged); the session
// goes on either way. A dropped request is not written to the request log.
int SigRequestData(AuditContext& g, const FrameView& view, const SessionFrames& frames);
// SigReplyData: the same for a service session's reply to the server (no OperatorId).
int SigReplyData(AuditContext& g, const FrameView& view, const SessionFrames& frames);

// VerifyReplyData: the server reply `view` (in frames.in) becomes the client frame in
// frames.out; a signed reply (PkgSize = DataSize + 256) is verified against the peer
// certificate of frames.server_link and recorded in the day's signature logs first,
// whatever the outcome. 1 when frames.out holds the frame to send, 0 to drop it. Nothing
// is sent here: when the client must be told ("41" "E111"), *refusal is set to the note
// (GBK) for the caller to send; otherwise it is null. A signature-log entry that cannot
// be written does not stop it.
int VerifyReplyData(AuditContext& g, const FrameView& view, const SessionFrames& frames,
                    const char** refusal);
// VerifyRequestData: the same for a server request to a service session; a refused
// request is dropped without an answer.
int VerifyRequestData(AuditContext& g, const FrameView& view, const SessionFrames& frames);

// SignFramePart: signs the `len` bytes of `buffer` from `offset` with the gateway's key:
// directly in memory, or through an anonymous temporary file beside the buffer's own in
// file mode, moved through `work` (kFzxyPiece bytes; may be null in memory mode). 1
// signed (128 bytes in `sig`), 0 signing failed, -1 the temporary file could not be
// created (*temp_name set to its folder), -2 a read failed. The temporary file is gone on
// return.
int SignFramePart(AuditContext& g, FzxyBuf& buffer, int64_t offset, int64_t len, uint8_t* work,
                  uint8_t (&sig)[kSigLen], std::string* temp_name);
// The work area SignFramePart moves a file-mode buffer through; null when out of memory.
std::unique_ptr<uint8_t[]> NewSigningWorkArea();

}  // namespace veld
