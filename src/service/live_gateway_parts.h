// LiveGatewayParts: the start-up and shutdown steps done by the real subsystems that
// have landed (PIN check and crypto engine, ICMP and dial-up, the address table, the
// gateway logon, the business-hall lists, the permission tables and the table serial) and the
// client session thread; the rest still come from BasicGatewayParts. Called as GatewayParts
// documents: start-up and shutdown on the gateway thread.
#pragma once

#include <string>

#include "service/gateway_parts.h"

namespace veld {

class LiveGatewayParts : public BasicGatewayParts {
 public:
  void LoadSerial(Gateway& g) override;
  bool InitIcmp(Gateway& g) override;
  bool InitWinInet(Gateway& g) override;
  int CheckPin(Gateway& g) override;
  int InitSslCtx(Gateway& g) override;
  int GateLogon(Gateway& g, char* message) override;
  void LoadClientAddrList(Gateway& g, const std::string& address_file) override;
  void LoadServerAddrLists(Gateway& g, const std::string& address_file) override;
  bool LoadHallLists(Gateway& g, const std::string& address_file, const std::string& rights_file,
                     std::string* failed_list) override;
  void LoadRightTables(Gateway& g) override;
  bool OpenRequestLog(Gateway& g, const std::string& base) override;
  const void* RequestLogHandle(Gateway& g) override;
  void CloseRequestLog(Gateway& g) override;
  void HangUp(Gateway& g) override;
  void ReleaseCrypto(Gateway& g) override;
  void ReleaseTables(Gateway& g) override;
  void StartMaintenanceTimer(Gateway& g) override;
  void ClientSessionThread(Gateway& g, SessionRecord* session) override;
  void FastFtpThread(Gateway& g, SessionRecord* session) override;
  void HttpRelayThread(Gateway& g, HttpSessionRecord* session) override;
};

}  // namespace veld
