// Outcome of a client operation: a status kind for the exit code and a readable text for
// the person at the workstation. Plain values; safe everywhere.
#pragma once

#include <string>

namespace veld::client {

enum class ClientStatus {
  kOk = 0,
  kRefused,        // the gateway or the server said no (logon refused, RETCODE not "0000")
  kUsage,          // bad command line or missing input
  kConnectFailed,  // no TCP connection could be made
  kLost,           // the peer closed the connection or a socket call failed
  kTimeout,        // nothing arrived within the time-out
  kProtocol,       // the peer sent bytes that are no valid frame
  kLocalIo,        // a local file could not be read or written
};

struct ClientError {
  ClientStatus status = ClientStatus::kOk;
  std::string text;  // UTF-8, for display; empty on success
};

// Exit status of the veld program for a status: 0 ok, 1 refused, 2 usage, 3 connect
// failed, 4 connection lost, 5 time-out, 6 protocol error, 7 local file error.
int ExitCodeFor(ClientStatus status);

// Short English name of a status ("refused", "lost", ...), used in --json output.
const char* StatusName(ClientStatus status);

// Fills `error` (when not null) and returns false, so failures read `return Fail(...)`.
bool Fail(ClientError* error, ClientStatus status, std::string text);

}  // namespace veld::client
