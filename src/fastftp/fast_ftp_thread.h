// The fast-FTP channel: one thread per connection on the fast-FTP port relays whole frames
// between the client and a fast-FTP address of the central server over plain TCP, with
// no login, no link encryption and no server logon. The thread owns its session record.
#pragma once

namespace veld {

struct Gateway;
struct SessionRecord;

// FastFtpThread: connects to an address of FastFtpAddrList and relays frames both ways
// until either side closes or fails or the session is told to end; then closes both
// sockets, removes the record from the session table and releases it.
void FastFtpThread(Gateway& g, SessionRecord* session);

}  // namespace veld
