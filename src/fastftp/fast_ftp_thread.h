// The fast-FTP channel: one thread per connection on the fast-FTP port relays whole frames
// between the client and a fast-FTP address of the central server over plain TCP, with
// no login, no link encryption and no server logon. The thread owns its session record;
// EndSession reaches it only through ssl_status and end_requested.
#pragma once

namespace veld {

struct Gateway;
struct SessionRecord;

// How long the relay loop waits for either socket before it looks at its end request.
inline constexpr int kFastFtpWaitMs = 5000;

// FastFtpThread: connects to an address of FastFtpAddrList (an empty list fails; the
// client then gets the connect failure text as a logon refusal) and relays frames both
// ways: client frames to the server through RelayClientFrame, server frames to the
// client through RouteServerMessage. Ends when either side closes or fails, a read gives
// up, or the session is told to end; then removes the record from the session table,
// closes both sockets and releases the record.
// REQUIRES: `session` is in g.PtrThreadList with a connected client socket.
void FastFtpThread(Gateway& g, SessionRecord* session);

}  // namespace veld
