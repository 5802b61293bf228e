// ServicesContext: what operator login, the local services and the rights checks work
// with, handed down by the Gateway that owns every object referred to here (the
// references stay valid for the Gateway's life). The members keep the Gateway's names.
// Session threads use it concurrently: the permission tables are read and changed under
// rightTableLock, the session table is walked under sessionTableLock.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/typed_list.h"
#include "config/gate_config.h"
#include "config/permission_tables.h"

namespace veld {

class BufferBudget;
class GateLogger;
class LoginThrottle;
class RefusalLog;
struct AuditContext;
struct LinkContext;
struct SessionRecord;

// Hands the server frame in s.SslInBuf, viewed in s.server_frame, on to the session's
// client as the session's router does. The services call it for frames that arrive while
// they wait for the central server's answer on the session's link; the session layer
// provides it. Returns 1 to go on, 0 when the session must end. Session thread only.
using ServerFrameRelay = std::function<int(SessionRecord& s)>;

namespace platform {
class Clock;
class Event;
class Registry;
}  // namespace platform

struct ServicesContext {
  GateLogger& log;
  const platform::Clock& clock;
  const ::veld::GateConfig& GateConfig;
  const std::string& szGatePath;  // ends with '/'
  const char (&szGateUser)[9];
  const char (&szGatePassword)[9];
  // The PIN that encrypts the tables: read and changed under rightTableLock only.
  char (&szGatePin)[9];
  platform::Registry& registry;          // settings the services report (version, ExtFtpRight)
  ::veld::RightTableSet& RightTableSet;  // guarded by rightTableLock
  std::shared_mutex& rightTableLock;
  TypedList<SessionRecord>& PtrThreadList;  // guarded by sessionTableLock
  std::mutex& sessionTableLock;
  std::atomic<int>& bServiceStopping;
  const platform::Event& hServerStopEvent;
  BufferBudget& bufferBudget;  // the message buffers' memory (SetLimits at start-up only)
  AuditContext& audit;         // the signing service signs with the gateway's key
  // The business-hall requests run on the session's own server link (s.ssl) with this
  // context, and hand frames that are not their answer to relayServerFrame.
  LinkContext& link;
  ServerFrameRelay relayServerFrame;
  // Failed logons per user and address, and the refusal lines summarised per address.
  LoginThrottle& loginThrottle;
  RefusalLog& refusalLog;
};

}  // namespace veld
