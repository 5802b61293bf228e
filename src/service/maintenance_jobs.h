// The maintenance timer's work done by the live gateway: the gateway logon, the reload
// of the address lists, the session count and the dial-up link, and every round the
// refusal log's pending summaries. StartMaintenance starts
// the timer thread through g.workers; it ends within a second of the stop event.
// Gateway thread (start-up) only.
#pragma once

namespace veld {

struct Gateway;

// Starts the timer thread. Returns false when the thread cannot be started (logged).
bool StartMaintenance(Gateway& g);

}  // namespace veld
