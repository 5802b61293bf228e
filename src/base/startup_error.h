// The start-up error file: one short text for the administrator that says how the last
// start of the gateway ended (below the instance root, var/lib/veldgate/veldgate.err).
// It keeps the outcome of the last start as start-up wrote it: the reason of a failed
// start, or after a good start the outcome of the logon to the central server (often
// empty). Each text also goes to standard error in UTF-8, where a console, a script or
// the journal sees it. Stateless; safe to call from any thread.
#pragma once

#include "platform/paths.h"

namespace veld {

// WriteStartupError: replaces the start-up error file of the instance at `paths` with
// `text` (GBK, written atomically as it stands, no line-end translation) and writes a
// non-empty `text` to stderr as "veldgate.err: <text in UTF-8>". Failures are silent:
// the gateway log carries the same reason.
void WriteStartupError(const platform::InstancePaths& paths, const char* text);

}  // namespace veld
