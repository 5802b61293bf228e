// Running an outside program (systemctl, ip, pppd hooks) without a shell: the arguments
// go to the program as they are, so no text from a file or a peer can become a command.
// Safe to call from any thread.
#pragma once

#include <string>
#include <vector>

namespace veld::platform {

// Runs argv[0] (searched in PATH) with `argv`, waits for it and returns its exit status
// (0-255), 128 + N when killed by signal N, or -1 when it could not be started.
// Standard output and error are collected into *output when not null, else discarded.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace veld::platform
