/*
 * Starts the maintenance timer on a worker thread. LiveMaintenanceJobs gives the timer the gateway
 * calls it needs: the gateway logon, reloading the address lists, counting client sessions, and
 * checking or ending the dial-up link.
 */
#include "service/maintenance_jobs.h"

#include <mutex>
#include <string>

#include "config/address_table.h"
#include "config/maintenance_timer.h"
#include "link/dialup.h"
#include "link/gate_logon.h"
#include "platform/paths.h"
#include "session/gateway.h"

namespace veld {
namespace {

class LiveMaintenanceJobs final : public MaintenanceJobs {
 public:
  explicit LiveMaintenanceJobs(Gateway& g) : g_(g) {}

  int GateLogon(char* message) override { return ::veld::GateLogon(g_, message); }

  void ReloadAddressLists() override {
    // The file path is szGatePath + kConfigDir + AddressFile. Only the client, server and FastFTP
    // lists are reloaded; the business-hall server list is not.
    const std::string address_file =
        g_.szGatePath + platform::gate_files::kConfigDir + g_.GateConfig.AddressFile;
    const int net_type = g_.GateConfig.NetType;
    std::lock_guard<std::mutex> guard(g_.addrTableLock);
    LoadClientAddrList(address_file.c_str(), net_type, g_.nCertKind, &g_.ClientAddrList);
    LoadServerAddrList(address_file.c_str(), net_type, &g_.ServerAddrList);
    LoadFastFtpAddrList(address_file.c_str(), net_type, &g_.FastFtpAddrList);
  }

  int ClientSessionCount() override {
    std::lock_guard<std::mutex> guard(g_.sessionTableLock);
    return g_.PtrThreadList.GetCount();
  }

  bool DialLinkUp() override { return g_.dialConnection.load() != 0; }

  void HangUp() override { ::veld::HangUp(g_); }

 private:
  Gateway& g_;
};

}  // namespace

bool StartMaintenance(Gateway& g) {
  // The settings are copied into the thread's closure when it starts, so later changes to
  // GateConfig do not reach the timer.
  MaintenanceSettings settings;
  settings.net_type = g.GateConfig.NetType;
  settings.disconnect_time = g.GateConfig.DisConnectTime;
  settings.no_user_time = g.GateConfig.NoUserTime;
  const bool started = g.workers.Start([&g, settings] {
    // Jobs and timer live on the worker thread's stack for as long as Run runs.
    LiveMaintenanceJobs jobs(g);
    MaintenanceTimer timer(g.log, g.clock, jobs, settings, g.tLastActive);
    timer.SetRoundHook([&g] { g.refusalLog.Flush(); });
    timer.Run(g.hServerStopEvent, g.bServiceStopping);
  });
  if (!started) GateLog(g.log, "create timer thread error!\r\n");
  return started;
}

}  // namespace veld
