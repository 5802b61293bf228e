// Sending a frame on the plain fast-FTP link of a session (kind 4): packed as for the
// central server, then written whole. Session thread only: the buffer and socket are
// the caller's.
#pragma once

namespace veld {

class FzxyBuf;
struct Gateway;

// SendToFastFtp: stamps g.tLastActive, packs the frame (TransToKestra) and sends it on
// the fast-FTP socket `socket`, waiting for writability while the socket would block
// until the gateway stops. Returns 1 when all is sent, 0 on failure (logged).
int SendToFastFtp(Gateway& g, int socket, FzxyBuf& buffer);

}  // namespace veld
