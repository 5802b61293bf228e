// AuditContext: what the request log, the signature logs, signing and verification work
// with, handed down by the Gateway that owns every object referred to here (the
// references stay valid for the Gateway's life). The members keep the Gateway's names.
// Session threads use it concurrently: the day's request log is guarded by reqLogLock,
// the signature logs by sigLogLock; the key is set at start-up and read-only afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "qelt/ossl_ptr.h"

namespace veld {

class GateLogger;
struct ReqLogHandle;

namespace platform {
class Clock;
}  // namespace platform

struct AuditContext {
  GateLogger& log;
  const platform::Clock& clock;
  const std::string& szGatePath;           // ends with '/'
  const qelt::EvpPkeyPtr& hPriKey;         // the gateway's signing key
  std::unique_ptr<ReqLogHandle>& hReqLog;  // null while no log is open
  std::mutex& reqLogLock;
  std::mutex& sigLogLock;
};

}  // namespace veld
