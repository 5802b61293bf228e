// The business-hall relay: a logged-in workstation connects to GatePort + 2, proves with
// a 48-byte token that it belongs to a live client session, and the gateway then copies
// bytes both ways between it and a business-hall server reached over TLS.
// HttpSessionThread runs on the connection's own worker thread and owns the record.
#pragma once

namespace veld {

struct Gateway;
struct HttpSessionRecord;

// HttpSessionThread: checks the token, connects to a server of PtrHttpServerList and
// relays until either side closes or the gateway stops; then closes both sockets,
// removes the record from PtrHttpList and releases it.
void HttpSessionThread(Gateway& g, HttpSessionRecord* session);

// RemoveFromHttpThreadTable: takes `session` out of PtrHttpList under the HTTP-table
// lock. Returns 1 when it was there, else 0 (both logged).
int RemoveFromHttpThreadTable(Gateway& g, HttpSessionRecord* session);

}  // namespace veld
