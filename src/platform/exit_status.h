// The exit statuses of every VeldGate program, in one place: what veldgate returns
// after a clean stop or a failed start, what -install and -remove return, and the usage
// and failure statuses of the tools. Scripts and systemd tell the causes apart by them.
//
// systemd names the statuses 1 to 7 after the LSB init-script codes in `systemctl
// status` (2 INVALIDARGUMENT, 6 NOTCONFIGURED, ...); the gateway uses 1, 2 and 6, whose
// names fit, and numbers from 10 up for its own causes, which systemd shows plain.
// Stateless; safe to call from any thread.
#pragma once

namespace veld::platform {

enum ExitStatus : int {
  kExitOk = 0,          // a clean stop; the tools: done
  kExitFailure = 1,     // any failure not named below
  kExitUsage = 2,       // bad or missing arguments or start parameters
  kExitNoInstance = 6,  // no instance below VELDGATE_ROOT, or its registry file unreadable
  kExitPin = 10,        // the PIN: wrong, not initialised, its file damaged, or an
                        // interrupted PIN change that could not be recovered
  kExitCrypto = 11,     // certificate, private key, crypto device or SSL context
  kExitCentral = 12,    // the gateway's logon to the central server failed
  kExitPortInUse = 13,  // a listening port could not be opened (in use, not allowed, or
                        // the listen address is not on this machine)
};

// A short English text of what `status` means, e.g. "the PIN was refused"; "" for 0.
const char* ExitStatusMeaning(int status);

}  // namespace veld::platform
