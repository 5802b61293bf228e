// Message routing: once a whole frame has arrived from either side, its MSGTYPE and the
// kind of session decide what happens: handled by the gateway itself, checked (rights,
// signing or verification, request log) and forwarded, relayed unchanged, or swallowed.
// Runs on the session's own thread; the checks take their own locks.
#pragma once

#include <cstdint>

namespace veld {

struct Gateway;
struct SessionRecord;

// What the client-side classifier decides.
enum ClientRoute : int {
  kRouteChecked = 0,  // business request (or a service's reply): checked and forwarded
  kRouteRelay = 1,    // relayed unchanged
  kRouteLocal = 2,    // a local service; never reaches the server
};

// What the server-side classifier decides.
enum ServerRoute : int {
  kRouteVerified = 0,  // reply (or a service's request): verified and delivered
  kRouteDeliver = 1,   // relayed unchanged
  kRouteSwallow = 2,   // the answer to a logoff; nothing reaches the client
};

// ClassifyClientType / ClassifyServerType: the decision for a session of `kind` and the
// two MSGTYPE bytes (compared as bytes). A fast-FTP session (no server certificate) has
// its replies delivered unverified. Pure; any thread.
int ClassifyClientType(int32_t kind, const uint8_t* msgtype);
int ClassifyServerType(int32_t kind, const uint8_t* msgtype);

// ClassifyClientMessage: the decision for the client frame viewed in s.client_frame;
// -1 when the frame holds no MSGTYPE.
int ClassifyClientMessage(SessionRecord& s);
// ClassifyServerMessage: the decision for the server frame viewed in s.server_frame; logs
// the reset lines of "12" and "21". -1 when the frame holds no MSGTYPE.
int ClassifyServerMessage(Gateway& g, SessionRecord& s);

// RouteClientMessage: the decrypted client frame in s.DesInBuf, viewed in s.client_frame
// (RecvFromClient has stamped the session's request time). Checks and forwards, relays,
// or hands it to the local services; a refusal of the checks is sent from here.
// Returns 1 to go on, 0 to end the session. A frame the server link cannot take now, a
// refused check or a frame too short for its route is dropped and the session goes on.
int RouteClientMessage(Gateway& g, SessionRecord& s);

// RouteServerMessage: the expanded server frame in s.SslInBuf, viewed in s.server_frame.
// Verifies and delivers (a refused reply is answered "41" "E111" from here), relays or
// swallows it. Returns 1 to go on, 0 to end the session.
int RouteServerMessage(Gateway& g, SessionRecord& s);

// VerifyServerFrame: the verification step of a server frame viewed in s.server_frame:
// VerifyRequestData for a service session, else VerifyReplyData, whose refusal is
// answered "41" "E111" here. Returns 1 when s.DesOutBuf holds the frame to deliver.
int VerifyServerFrame(Gateway& g, SessionRecord& s);

// RelayClientFrame: s.DesInBuf goes to the server unchanged under a server prefix (to the
// fast-FTP socket for a fast-FTP session). Returns the send result; 1 also when the frame
// cannot be placed in SslOutBuf (dropped), 0 when no scratch area for the copy is had.
int RelayClientFrame(Gateway& g, SessionRecord& s);

// RelayServerFrame: s.SslInBuf goes to the client unchanged under a client prefix.
// Returns the send result; 1 when the frame cannot be placed (dropped), 0 when no scratch
// area for the copy is had.
int RelayServerFrame(Gateway& g, SessionRecord& s);

}  // namespace veld
