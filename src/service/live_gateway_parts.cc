/*
 * Connects each GatewayParts step to the subsystem function that does it, and adds the locks that
 * the shared lists need. Address lists are loaded and released under addrTableLock. Permission
 * tables are loaded and released under an exclusive hold of rightTableLock. The request-log handle
 * is read under reqLogLock. The thread entries pass the worker's record straight on to the
 * subsystem thread functions.
 */
#include "service/live_gateway_parts.h"

#include <mutex>
#include <shared_mutex>

#include "audit/request_log.h"
#include "config/address_table.h"
#include "config/hall_rights.h"
#include "config/permission_tables.h"
#include "fastftp/fast_ftp_thread.h"
#include "hall/http_relay.h"
#include "link/connect.h"
#include "link/crypto_engine.h"
#include "link/dialup.h"
#include "link/gate_logon.h"
#include "service/maintenance_jobs.h"
#include "session/gateway.h"
#include "session/session_thread.h"

namespace veld {

void LiveGatewayParts::LoadSerial(Gateway& g) { ::veld::LoadSerial(g.RightTableSet); }

// The subsystem reports success as 1; any other value, including other positive ones, becomes
// false.
bool LiveGatewayParts::InitIcmp(Gateway& g) { return ::veld::InitIcmp(g) == 1; }

bool LiveGatewayParts::InitWinInet(Gateway& g) { return ::veld::InitWinInet(g) == 1; }

int LiveGatewayParts::CheckPin(Gateway& g) { return ::veld::CheckPin(g); }

int LiveGatewayParts::InitSslCtx(Gateway& g) { return ::veld::InitSslCtx(g); }

int LiveGatewayParts::GateLogon(Gateway& g, char* message) { return ::veld::GateLogon(g, message); }

void LiveGatewayParts::ClientSessionThread(Gateway& g, SessionRecord* session) {
  ::veld::ClientSessionThread(g, session);
}

void LiveGatewayParts::FastFtpThread(Gateway& g, SessionRecord* session) {
  ::veld::FastFtpThread(g, session);
}

void LiveGatewayParts::HttpRelayThread(Gateway& g, HttpSessionRecord* session) {
  ::veld::HttpSessionThread(g, session);
}

void LiveGatewayParts::StartMaintenanceTimer(Gateway& g) { StartMaintenance(g); }

void LiveGatewayParts::LoadClientAddrList(Gateway& g, const std::string& address_file) {
  // This is the same lock the maintenance reload takes, so a start-up load and a timer reload
  // never rebuild the lists at the same time.
  std::lock_guard<std::mutex> guard(g.addrTableLock);
  ::veld::LoadClientAddrList(address_file.c_str(), g.GateConfig.NetType, g.nCertKind,
                             &g.ClientAddrList);
}

void LiveGatewayParts::LoadServerAddrLists(Gateway& g, const std::string& address_file) {
  std::lock_guard<std::mutex> guard(g.addrTableLock);
  ::veld::LoadServerAddrList(address_file.c_str(), g.GateConfig.NetType, &g.ServerAddrList);
  ::veld::LoadFastFtpAddrList(address_file.c_str(), g.GateConfig.NetType, &g.FastFtpAddrList);
}

bool LiveGatewayParts::LoadHallLists(Gateway& g, const std::string& address_file,
                                     const std::string& rights_file, std::string* failed_list) {
  {
    // The address lock is released before the rights lock is taken, so this method never holds
    // both.
    std::lock_guard<std::mutex> guard(g.addrTableLock);
    // A network type without a business-hall section leaves the list empty: the relay then
    // has nowhere to connect, and start-up goes on.
    LoadWsyytServerList(address_file.c_str(), g.GateConfig.NetType, &g.PtrHttpServerList);
  }
  std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
  // Only the rights list can fail here; the result of loading the hall server list is not checked.
  if (LoadYytqxConf(rights_file.c_str(), &g.RightTableSet.PtrWsyytQxList) != 1) {
    // failed_list may be null; then the false return is the only report of the failure.
    if (failed_list != nullptr) *failed_list = "PtrWsyytQxList";
    return false;
  }
  return true;
}

void LiveGatewayParts::LoadRightTables(Gateway& g) {
  // An exclusive hold, so code that reads the tables under a shared hold waits until the reload is
  // done.
  std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
  ::veld::LoadRightTables(g.RightTableSet, g.szGatePin);
}

bool LiveGatewayParts::OpenRequestLog(Gateway& g, const std::string& base) {
  return ::veld::OpenRequestLog(g, base);
}

const void* LiveGatewayParts::RequestLogHandle(Gateway& g) {
  std::lock_guard<std::mutex> guard(g.reqLogLock);
  return g.hReqLog.get();
}

void LiveGatewayParts::CloseRequestLog(Gateway& g) { ::veld::CloseRequestLog(g); }

void LiveGatewayParts::HangUp(Gateway& g) { ::veld::HangUp(g); }

void LiveGatewayParts::ReleaseCrypto(Gateway& g) { EndCryptoEngine(g); }

void LiveGatewayParts::ReleaseTables(Gateway& g) {
  {
    std::lock_guard<std::mutex> guard(g.addrTableLock);
    ReleaseAddrList(&g.ClientAddrList);
    ReleaseAddrList(&g.ServerAddrList);
    ReleaseAddrList(&g.FastFtpAddrList);
    ReleaseAddrList(&g.PtrHttpServerList);
  }
  // Rights are released after the address lists, each under its own lock, so the two locks are
  // never held together. The business-hall rights list is cleared separately from
  // ReleaseRightTables.
  std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
  ReleaseRightTables(g.RightTableSet);
  g.RightTableSet.PtrWsyytQxList.DeleteAll();
}

}  // namespace veld
