// Ending every session of a table at shutdown: linked sessions are told to end and get
// up to 30 one-second rounds to do so. Called by the gateway thread.
#pragma once

namespace veld {

struct Gateway;

// EndSession: ends all sessions of PtrThreadList; returns 1.
int EndSession(Gateway& g);

// EndHttpSession: the same for PtrHttpList; returns 1.
int EndHttpSession(Gateway& g);

// Shuts down the sockets of sessions still in either table after the rounds, so their
// threads' blocking calls return, then joins every worker thread. After it no thread
// but the caller's uses the gateway's state.
void JoinAllSessions(Gateway& g);

}  // namespace veld
