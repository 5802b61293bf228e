// The life of the gateway after the command line has been read: start-up in its fixed
// order, the accept loop, and shutdown. RunGateway runs on the thread that calls it;
// StopGateway may be called from any thread at any time, also during start-up.
#pragma once

namespace veld {

struct Gateway;

// RunGateway: starts the gateway, accepts connections until StopGateway, then tears
// everything down. Returns when the gateway has stopped or could not start: 0 after a
// clean stop, else the exit status of the failed start (platform/exit_status.h); the
// reason is in the start-up error file and the gateway log. argc/argv are the service
// start parameters (argv[0] the service name) or, in debug mode, the process arguments
// (argv[1] "-debug").
int RunGateway(Gateway& g, int argc, char** argv);

// StopGateway: logs the stop, sets hServerStopEvent and bServiceStopping.
void StopGateway(Gateway& g);

// WriteStartupError: replaces the start-up error file with `text` (written atomically,
// as it stands, no line-end translation). Failures are silent.
void WriteStartupError(Gateway& g, const char* text);

}  // namespace veld
