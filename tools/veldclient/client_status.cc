/*
 * Maps each ClientStatus to the program's exit code and to its --json name. It also supplies Fail,
 * the shared way to fill an error and return false.
 */
#include "veldclient/client_status.h"

#include <utility>

namespace veld::client {

int ExitCodeFor(ClientStatus status) {
  switch (status) {
    case ClientStatus::kOk:
      return 0;
    case ClientStatus::kRefused:
      return 1;
    case ClientStatus::kUsage:
      return 2;
    case ClientStatus::kConnectFailed:
      return 3;
    case ClientStatus::kLost:
      return 4;
    case ClientStatus::kTimeout:
      return 5;
    case ClientStatus::kProtocol:
      return 6;
    case ClientStatus::kLocalIo:
      return 7;
  }
  // Reached only for a value outside the enum, which then counts as a protocol error, code 6.
  return 6;
}

const char* StatusName(ClientStatus status) {
  switch (status) {
    case ClientStatus::kOk:
      return "ok";
    case ClientStatus::kRefused:
      return "refused";
    case ClientStatus::kUsage:
      return "usage";
    case ClientStatus::kConnectFailed:
      return "connect-failed";
    case ClientStatus::kLost:
      return "connection-lost";
    case ClientStatus::kTimeout:
      return "timeout";
    case ClientStatus::kProtocol:
      return "protocol-error";
    case ClientStatus::kLocalIo:
      return "local-io";
  }
  return "protocol-error";
}

// Taking text by value lets callers pass a string built with + and have it moved in.
bool Fail(ClientError* error, ClientStatus status, std::string text) {
  if (error != nullptr) {
    error->status = status;
    error->text = std::move(text);
  }
  return false;
}

}  // namespace veld::client
