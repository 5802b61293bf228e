// The work of the administration signals of a running gateway, done on the signal thread
// (never in a handler): SIGHUP reopens the log files and reloads the permission tables,
// the address lists and the business-hall lists from their files without ending any
// session; SIGUSR1 writes the session table and the counters to the gateway log. The
// registry settings are not read again (they need a restart).
// The work runs only between OpenSignalWork and CloseSignalWork (the gateway thread calls
// them around the accept loop); a signal outside that span is logged and ignored, since
// start-up reads every file itself. Reload and report run one at a time.
#pragma once

namespace veld {

struct Gateway;

// OpenSignalWork: start-up is done; reloads and reports may run from now on.
void OpenSignalWork(Gateway& g);
// CloseSignalWork: waits for a reload or report in progress to end; later ones are
// ignored. Call before shutdown releases the tables.
void CloseSignalWork(Gateway& g);

// ReloadGateway (SIGHUP): reopens the gate log and the request log (a file moved away by
// log rotation is left alone and a new one made), then reloads the permission tables
// (all or none: a table that does not load keeps every table in use), the address lists
// (kept when the address file is missing) and the business-hall rights, each step with a
// log line that gives its counts or why it kept what was in use. The lists are swapped in
// under their locks, so sessions go on with the old or the new set, never a mix.
void ReloadGateway(Gateway& g);

// ReportSessions (SIGUSR1): one line of counters, then one line per connection of the
// session table (user, kind, peer address, logon time, server link, session id).
void ReportSessions(Gateway& g);

}  // namespace veld
