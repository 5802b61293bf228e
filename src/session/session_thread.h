// The client session thread: logs a client in, links it to the central server, relays
// frames both ways until either side closes, the link fails or the session is told to
// end, then logs it off and releases the record. Also the session table's removal and
// the logon refusal sent to a client. ClientSessionThread runs on the session's own
// worker thread and owns its record; RemoveFromThreadTable is safe from any thread.
#pragma once

namespace veld {

struct Gateway;
struct SessionRecord;

// The fixed password text sent with a client's logoff at the server.
inline constexpr char kLogoffPassword[] = "T39817**";
// How long the relay loop waits for a socket before it looks at its end request.
inline constexpr int kSessionWaitMs = 5000;

// ClientSessionThread: the whole life of one client connection (kind 0 or 2 at accept).
// Takes ownership of `session`: before it returns the record is out of PtrThreadList,
// both links are closed and the record with its buffers is deleted.
// REQUIRES: `session` is in g.PtrThreadList with a connected client socket.
void ClientSessionThread(Gateway& g, SessionRecord* session);

// SendLogonFailure: logs "LogonReply Error:<message>" and sends the client an "E1" reply
// with result 'F' carrying `message` (cut to 74 characters and "..." when it has 78 or
// more). Always returns 0. REQUIRES: the session's buffers exist.
int SendLogonFailure(Gateway& g, SessionRecord& s, const char* message);

// RemoveFromThreadTable: takes `session` out of PtrThreadList under sessionTableLock.
// Returns 1 when it was there, 0 when not (logged either way).
int RemoveFromThreadTable(Gateway& g, SessionRecord* session);

// ReleaseSessionConnection: the end of a session thread once its server link is closed:
// takes the record out of the table, then closes the client socket (in that order:
// shutdown may still reach the socket through the table, and the descriptor number must
// not be reused by then) and empties the four message buffers. The record itself stays
// the caller's.
void ReleaseSessionConnection(Gateway& g, SessionRecord* session);

}  // namespace veld
