// The settings check, `veldgate --check-config [--pin PIN]`: reads the instance below
// VELDGATE_ROOT as start-up reads it (the registry file, GatePath and its files, the
// certificates and keys the TLS set-up reads, the PIN file and, with a PIN, the
// permission tables) without starting, connecting anywhere or changing a file, and
// prints every problem it finds, one per line in UTF-8, then a summary line.
// Single-threaded; the caller's thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/exit_status.h"

namespace veld::platform {
class InstancePaths;
}

namespace veld {

// Exit statuses of the check, from the programs' common ones.
inline constexpr int kCheckConfigClean = platform::kExitOk;          // no problem found
inline constexpr int kCheckConfigProblems = platform::kExitFailure;  // problems found
inline constexpr int kCheckConfigUsage = platform::kExitUsage;       // wrong command line

// A certificate that ends within this many days is a problem already.
inline constexpr int kCertWarningDays = 30;

// CheckConfig: checks the instance of `paths` and writes each problem as one line to
// `out`, notes as lines starting "note: ", and the summary ("no problems found", "1
// problem found", "N problems found"). `pin` (as given to the gateway; null when not
// given) opens the PIN file, the key file and the tables; without it they are not
// checked, and a note says so. `now` (seconds since 1970) dates the certificates.
// Returns the number of problems.
int CheckConfig(const platform::InstancePaths& paths, const char* pin, int64_t now, FILE* out);

// CheckConfigMain: the command line "veldgate --check-config [--pin PIN]" (argv[1] is
// "--check-config"); checks the instance below VELDGATE_ROOT. Returns the exit status.
int CheckConfigMain(int argc, char** argv);

}  // namespace veld
