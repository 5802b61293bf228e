/*
 * Maps an exit status to a short English text for messages. kExitFailure has no case of its own,
 * so it and any number outside the enum get the generic text of the default branch.
 */
#include "platform/exit_status.h"

namespace veld::platform {

const char* ExitStatusMeaning(int status) {
  switch (status) {
    case kExitOk:
      return "";
    case kExitUsage:
      return "bad or missing arguments";
    case kExitNoInstance:
      return "no usable instance";
    case kExitPin:
      return "the PIN was refused";
    case kExitCrypto:
      return "the certificate, key or crypto device could not be set up";
    case kExitCentral:
      return "the logon to the central server failed";
    case kExitPortInUse:
      return "a listening port could not be opened";
    default:
      return "the gateway could not start";
  }
}

}  // namespace veld::platform
