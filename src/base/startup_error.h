// The start-up error file: one short text for the administrator that says why the last
// start of the gateway ended (below the instance root, var/lib/veldgate/veldgate.err).
// Stateless; safe to call from any thread.
#pragma once

#include "platform/paths.h"

namespace veld {

// WriteStartupError: replaces the start-up error file of the instance at `paths` with
// `text` (GBK, written atomically as it stands, no line-end translation). Failures are
// silent: the gateway log carries the same reason.
void WriteStartupError(const platform::InstancePaths& paths, const char* text);

}  // namespace veld
