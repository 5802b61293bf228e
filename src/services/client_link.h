// Frames on the client link: TXB frames (17-byte prefix, payload encrypted with the
// session key, wire/txb_cipher.h) received piecewise from a non-blocking socket and sent
// whole. Session thread only: every call works on
// the session record and buffers its thread owns.
#pragma once

#include <cstdint>
#include <functional>

namespace veld {

class FzxyBuf;
struct ServicesContext;
struct SessionRecord;

// What RecvFromClient hands a complete (decrypted) frame in s.DesInBuf to: the message
// router for client sessions, or the fast-FTP relay for kind 4 (the session thread
// passes the one that fits). Returns 1 to continue the session, 0 to end it.
using ClientFrameHandler = std::function<int(SessionRecord& s)>;

// InitSessionBuffers: makes the four message buffers of `s`, with file-mode content in
// the gateway's Temp/ folder. Returns 1.
int InitSessionBuffers(ServicesContext& g, SessionRecord& s);

// RecvFromClient: takes what the client socket has for the current frame. The prefix
// and the payload are both collected across readable events, whatever the segment
// sizes. A prefix that announces more than g.GateConfig.MaxFrameSize ends the session
// before anything is allocated. When the frame is complete, it is decrypted with the
// session key (fast-FTP sessions: left as it is), s.request_time is stamped, the frame is
// viewed once into s.client_frame and goes to `handler`, whose result is returned.
// Returns 1 to continue (also while the frame is incomplete), 0 when the session must
// end: receive error, peer closed, oversize or undecryptable frame (each logged).
// REQUIRES: InitSessionBuffers was called.
int RecvFromClient(ServicesContext& g, SessionRecord& s, const ClientFrameHandler& handler);

// SendToClient: encrypts the frame in s.DesOutBuf with the session key (not for fast-FTP
// sessions) and sends it all. While the socket would block it waits for writability in
// 10 ms steps, until the gateway stops or the session is told to end. Returns 1 when
// all is sent, 0 on failure (logged). Afterwards DesOutBuf holds the frame as sent.
int SendToClient(ServicesContext& g, SessionRecord& s);

}  // namespace veld
