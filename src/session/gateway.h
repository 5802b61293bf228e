// Gateway: the process-wide state of one running gateway. RunGateway owns it for the
// life of the service and hands it to every thread; nothing else holds mutable global
// state, so a test can run two gateways in one process. Members keep the names the
// gateway's log texts and documents use.
//
// Lock order (take outer locks first, never the other way round):
//   signalWorkLock -> dialLock -> sessionTableLock -> httpTableLock -> rightTableLock ->
//   addrTableLock
//   -> sslSetupLock -> serialLock -> reqLogLock -> sigLogLock -> the lock inside
//   refusalLog -> the log lock (inside GateLogger). The lock inside loginThrottle is
//   taken with no other held.
// Threads: members marked "start-up" are written only by the gateway thread before the
// accept loop starts and are read-only afterwards.
// This header holds state only. The session layer and those above it are handed the
// whole Gateway; the layers below receive the narrow contexts at its end (link, audit,
// services), each made of references to the members here.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "audit/audit_context.h"
#include "audit/request_log.h"
#include "base/gate_log.h"
#include "base/typed_list.h"
#include "config/gate_config.h"
#include "config/permission_tables.h"
#include "config/server_address.h"
#include "link/link_context.h"
#include "platform/event.h"
#include "platform/paths.h"
#include "platform/worker_threads.h"
#include "qelt/engine.h"
#include "qelt/ossl_ptr.h"
#include "services/login_throttle.h"
#include "services/refusal_log.h"
#include "services/services_context.h"
#include "services/session_record.h"
#include "session/message_routing.h"
#include "wire/buffer_budget.h"

struct ssl_ctx_st;

namespace veld::platform {
class Clock;
class Registry;
}  // namespace veld::platform

namespace veld {

class GatewayParts;
class ServiceStatus;
struct HttpSessionRecord;

// The platform services a gateway works with. The caller owns them; they outlive the
// Gateway.
struct GatewayEnvironment {
  platform::InstancePaths paths;
  platform::Registry& registry;
  const platform::Clock& clock;
  ServiceStatus& status;
  GatewayParts& parts;
};

struct Gateway {
  explicit Gateway(const GatewayEnvironment& environment)
      : paths(environment.paths),
        registry(environment.registry),
        clock(environment.clock),
        status(environment.status),
        parts(environment.parts),
        log(environment.clock) {}
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Platform services.
  const platform::InstancePaths paths;
  platform::Registry& registry;
  const platform::Clock& clock;
  ServiceStatus& status;
  GatewayParts& parts;

  GateLogger log;  // the gateway log (hGateLog lives inside)

  // Settings and identity (start-up).
  ::veld::GateConfig GateConfig{};
  std::string szGatePath;    // ends with '/'
  char szGateUser[9]{};      // 8 characters, space-padded
  char szGatePassword[9]{};  // 8 characters, space-padded
  char szGatePin[9]{};       // 8 characters, space-padded; changes under rightTableLock
  char szGateExtra[9]{};     // up to 8 characters, NUL-padded
  ssl_ctx_st* hSslCtx = nullptr;
  int nCertKind = 1;
  // The crypto engine of the gateway's device and the gateway's private key (for
  // signing); set by InitSslCtx, kept until shutdown, read-only in between.
  std::unique_ptr<qelt::Engine> hEngine;
  qelt::EvpPkeyPtr hPriKey;

  // Central-server addresses from the address table; guarded by addrTableLock.
  TypedList<ServerAddress> ClientAddrList;
  TypedList<ServerAddress> ServerAddrList;
  TypedList<ServerAddress> FastFtpAddrList;
  // Business-hall servers the HTTP relay may reach (start-up); guarded by addrTableLock.
  TypedList<ServerAddress> PtrHttpServerList;

  // The permission tables; lists and load states guarded by rightTableLock, TableSerial
  // by serialLock.
  ::veld::RightTableSet RightTableSet{szGatePath, szGatePin, log, serialLock};

  // The day's request log; null while none is open. Guarded by reqLogLock.
  std::unique_ptr<ReqLogHandle> hReqLog;

  // What the message buffers of all sessions may hold in memory (limits set at start-up).
  BufferBudget bufferBudget;

  // Tables of live connections.
  TypedList<SessionRecord> PtrThreadList;    // guarded by sessionTableLock
  TypedList<HttpSessionRecord> PtrHttpList;  // guarded by httpTableLock

  // Stop signals and activity.
  platform::Event hServerStopEvent;  // manual reset; set by StopGateway
  platform::Event hCertUpdateEvent;  // manual reset; set when a new certificate is in use
  std::atomic<int> bServiceStopping{0};
  std::atomic<time_t> tLastActive{0};
  std::atomic<uint32_t> dialConnection{0};  // the dial-up link's id; 0 none (dialLock)
  int nSock = 0;                            // accepts posted; accept loop only

  // The shared locks.
  std::mutex sessionTableLock;
  std::mutex httpTableLock;
  std::recursive_mutex dialLock;  // dialling, hanging up, ending all sessions
  std::mutex sslSetupLock;        // SSL object creation and handshakes
  std::mutex addrTableLock;
  std::mutex serialLock;
  std::mutex reqLogLock;
  std::mutex sigLogLock;
  std::shared_mutex rightTableLock;  // the permission tables, lookups and changes

  // Every thread started for a connection or the timer; joined before shutdown ends.
  platform::WorkerThreads workers;

  // Guards against floods: failed logons per user and address, refusal lines summarised
  // per address (each locks itself), and the sessions logged in now, bounded by the
  // MaxSessions setting (changed by the session threads that log in and end).
  LoginThrottle loginThrottle{clock};
  RefusalLog refusalLog{log, clock};
  std::atomic<int> nLoggedIn{0};

  // Counted since start-up for the session report (SIGUSR1): logons accepted, client
  // connections that ended without a logon (refused or given up), logons refused because
  // MaxSessions were logged on, and reloads (SIGHUP).
  std::atomic<uint64_t> nLogons{0};
  std::atomic<uint64_t> nNoLogon{0};
  std::atomic<uint64_t> nSessionsFull{0};
  std::atomic<uint64_t> nReloads{0};

  // The work of SIGHUP and SIGUSR1 runs on the signal thread under signalWorkLock, and
  // only while bSignalWorkOpen: from the end of start-up until the accept loop has ended,
  // so it never meets start-up's loads or shutdown's releases.
  std::mutex signalWorkLock;
  bool bSignalWorkOpen = false;  // guarded by signalWorkLock

  // What the layers below the session are handed instead of the whole Gateway.
  LinkContext link{log,        clock,          registry,      paths,
                   GateConfig, szGatePath,     szGateUser,    szGatePassword,
                   szGatePin,  szGateExtra,    hSslCtx,       nCertKind,
                   hEngine,    hPriKey,        addrTableLock, ClientAddrList,
                   dialLock,   dialConnection, sslSetupLock,  bServiceStopping,
                   tLastActive};
  AuditContext audit{log, clock, szGatePath, hPriKey, hReqLog, reqLogLock, sigLogLock};
  ServicesContext services{log,
                           clock,
                           GateConfig,
                           szGatePath,
                           szGateUser,
                           szGatePassword,
                           szGatePin,
                           registry,
                           RightTableSet,
                           rightTableLock,
                           PtrThreadList,
                           sessionTableLock,
                           bServiceStopping,
                           hServerStopEvent,
                           bufferBudget,
                           audit,
                           link,
                           [this](SessionRecord& s) { return RouteServerMessage(*this, s); },
                           loginThrottle,
                           refusalLog};

  // A Gateway is handed to a lower layer's call as that layer's context.
  operator LinkContext&() { return link; }
  operator AuditContext&() { return audit; }
  operator ServicesContext&() { return services; }
  operator const LinkContext&() const { return link; }
  operator const AuditContext&() const { return audit; }
  operator const ServicesContext&() const { return services; }
};

}  // namespace veld
