// Frames on the client link: TXB frames (17-byte prefix, payload encrypted with the
// session key in 16 KiB chunks) received piecewise from a non-blocking socket and sent
// whole, and the link cipher over a FzxyBuf. Session thread only: every call works on
// the session record and buffers its thread owns.
#pragma once

#include <cstdint>
#include <functional>

namespace veld {

class FzxyBuf;
struct Gateway;
struct SessionRecord;

// What RecvFromClient hands a complete (decrypted) frame in s.DesInBuf to: the message
// router for client sessions, or the fast-FTP relay for kind 4 (the session thread
// passes the one that fits). Returns 1 to continue the session, 0 to end it.
using ClientFrameHandler = std::function<int(Gateway& g, SessionRecord& s)>;

// The cipher length of a plain payload of `plain` bytes: each 16384-byte chunk (the last
// one shorter; at least one chunk) is padded to the next multiple of 8 by 1 to 8 bytes.
// 128 -> 136, 16384 -> 16392, 16385 -> 16400, 0 -> 8.
uint64_t TxbCipherLength(uint32_t plain);

// InitSessionBuffers: makes the four message buffers of `s`, with file-mode content in
// the gateway's Temp/ folder. Returns 1.
int InitSessionBuffers(Gateway& g, SessionRecord& s);

// RecvFromClient: takes what the client socket has for the current frame. The prefix
// and the payload are both collected across readable events, whatever the segment
// sizes. A prefix that announces more than g.GateConfig.MaxFrameSize ends the session
// before anything is allocated. When the frame is complete, it is decrypted with the
// session key (fast-FTP sessions: left as it is), s.request_time is stamped and the
// frame goes to `handler`, whose result is returned.
// Returns 1 to continue (also while the frame is incomplete), 0 when the session must
// end: receive error, peer closed, oversize or undecryptable frame (each logged).
// REQUIRES: InitSessionBuffers was called.
int RecvFromClient(Gateway& g, SessionRecord& s, const ClientFrameHandler& handler);

// SendToClient: encrypts the frame in s.DesOutBuf with the session key (not for fast-FTP
// sessions) and sends it all. While the socket would block it waits for writability in
// 10 ms steps, until the gateway stops or the session is told to end. Returns 1 when
// all is sent, 0 on failure (logged). Afterwards DesOutBuf holds the frame as sent.
int SendToClient(Gateway& g, SessionRecord& s);

// EncryptTxb: replaces the plain frame in `buffer` (PkgSize = plain length) by the
// encrypted frame: PkgSize the cipher length, OrgSize the plain length, ZipFlag and
// TxbFiller kept. Each chunk's result and length is checked. Returns 1, or 0 (logged)
// with the buffer unchanged.
int EncryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16]);

// DecryptTxb: replaces the encrypted frame in `buffer` by the plain frame (PkgSize =
// OrgSize, buffer size 17 + OrgSize). The buffer must hold exactly 17 + PkgSize bytes,
// PkgSize must be the cipher length of OrgSize, every chunk must decrypt with valid
// padding to its plain length and the plain total must be OrgSize. Returns 1, or 0 with
// the buffer unchanged.
int DecryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16]);

}  // namespace veld
