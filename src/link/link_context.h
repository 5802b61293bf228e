// LinkContext: what connecting to the central server works with, handed down by the
// Gateway that owns every object referred to here (the references stay valid for the
// Gateway's life). The members keep the Gateway's names. Settings, paths and the
// gateway's identity are read-only here; the crypto members are written by start-up
// (InitSslCtx) and shutdown (EndCryptoEngine) only, on the gateway thread.
// Any thread may use it, taking the named locks where a member says so.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "base/typed_list.h"
#include "config/gate_config.h"
#include "config/server_address.h"
#include "qelt/engine.h"
#include "qelt/ossl_ptr.h"

struct ssl_ctx_st;

namespace veld {

class GateLogger;

namespace platform {
class Clock;
class Registry;
class InstancePaths;
}  // namespace platform

struct LinkContext {
  GateLogger& log;
  const platform::Clock& clock;
  platform::Registry& registry;
  const platform::InstancePaths& paths;
  const ::veld::GateConfig& GateConfig;
  const std::string& szGatePath;  // ends with '/'
  const char (&szGateUser)[9];
  const char (&szGatePassword)[9];
  const char (&szGatePin)[9];  // changes under the table lock, read at start-up only
  const char (&szGateExtra)[9];
  // The crypto engine, the SSL context and the gateway's key (start-up and shutdown).
  ssl_ctx_st*& hSslCtx;
  int& nCertKind;
  std::unique_ptr<qelt::Engine>& hEngine;
  qelt::EvpPkeyPtr& hPriKey;
  // The central server's client addresses; guarded by addrTableLock.
  std::mutex& addrTableLock;
  TypedList<ServerAddress>& ClientAddrList;
  std::recursive_mutex& dialLock;  // dialling and hanging up
  // The dial-up link: 0 when none is up, else the id a successful dial set (the marker
  // 1000, as after a dial of the original platform's dial-up service). Changed under
  // dialLock.
  std::atomic<uint32_t>& dialConnection;
  std::mutex& sslSetupLock;  // SSL object creation
  std::atomic<int>& bServiceStopping;
  std::atomic<time_t>& tLastActive;
};

}  // namespace veld
