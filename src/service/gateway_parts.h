// GatewayParts: the calls that start-up, the accept loop and shutdown make into the
// subsystems above the service host (crypto engine, address table, gateway logon,
// tables, request log, timer, the per-connection threads). The service host depends on
// this interface only; the real subsystems implement it, and tests substitute faults.
// BasicGatewayParts is the service host's own stand-in: every step succeeds without
// work and each connection is held open until it closes or the gateway stops.
// Methods are called on the gateway thread, except the *Thread methods, which run on
// the connection's own worker thread.
#pragma once

#include <string>

#include "session/session_thread.h"  // RemoveFromThreadTable

namespace veld {

struct Gateway;
struct SessionRecord;
struct HttpSessionRecord;

class GatewayParts {
 public:
  virtual ~GatewayParts() = default;

  // Reads the transaction serial of the tables.
  virtual void LoadSerial(Gateway& g) = 0;
  // ICMP echo for the connect path; false stops start-up.
  virtual bool InitIcmp(Gateway& g) = 0;
  // The dial-up helper library; false means dialling uses the other path.
  virtual bool InitWinInet(Gateway& g) = 0;
  // Checks the PIN against the PIN file: -3 invalid PIN, -2 damaged file, -1 no PIN
  // file; any other value goes on.
  virtual int CheckPin(Gateway& g) = 0;
  // Makes g.hSslCtx and sets g.nCertKind; -1 on failure.
  virtual int InitSslCtx(Gateway& g) = 0;
  // Loads ClientAddrList from `address_file`.
  virtual void LoadClientAddrList(Gateway& g, const std::string& address_file) = 0;
  // The gateway's own logon; fills `message` (256 bytes). Negative: failure.
  virtual int GateLogon(Gateway& g, char* message) = 0;
  // Loads ServerAddrList and FastFtpAddrList.
  virtual void LoadServerAddrLists(Gateway& g, const std::string& address_file) = 0;
  // Loads the business-hall server list and rights. false: a list could not be made
  // (`failed_list` names it for the log).
  virtual bool LoadHallLists(Gateway& g, const std::string& address_file,
                             const std::string& rights_file, std::string* failed_list) = 0;
  // Loads the permission tables with the PIN as key.
  virtual void LoadRightTables(Gateway& g) = 0;
  // Creates the day's request log below `base` and opens it; false when it cannot.
  virtual bool OpenRequestLog(Gateway& g, const std::string& base) = 0;
  // The request log's handle for the shutdown log line.
  virtual const void* RequestLogHandle(Gateway& g) = 0;
  virtual void CloseRequestLog(Gateway& g) = 0;
  // Starts the maintenance timer thread (through g.workers).
  virtual void StartMaintenanceTimer(Gateway& g) = 0;
  // Ends a dial-up connection when one is up.
  virtual void HangUp(Gateway& g) = 0;
  // Ends the crypto engine and releases the SSL locking; frees g.hSslCtx.
  virtual void ReleaseCrypto(Gateway& g) = 0;
  // Releases the address lists, tables and business-hall lists.
  virtual void ReleaseTables(Gateway& g) = 0;

  // Per-connection threads. Each owns its record: it must remove it from its table
  // (under the table's lock), close the socket and delete the record before it returns.
  virtual void ClientSessionThread(Gateway& g, SessionRecord* session) = 0;
  virtual void FastFtpThread(Gateway& g, SessionRecord* session) = 0;
  virtual void HttpRelayThread(Gateway& g, HttpSessionRecord* session) = 0;
};

class BasicGatewayParts : public GatewayParts {
 public:
  void LoadSerial(Gateway&) override {}
  bool InitIcmp(Gateway&) override { return true; }
  bool InitWinInet(Gateway&) override { return false; }
  int CheckPin(Gateway&) override { return 0; }
  int InitSslCtx(Gateway&) override { return 0; }
  void LoadClientAddrList(Gateway&, const std::string&) override {}
  int GateLogon(Gateway& g, char* message) override;
  void LoadServerAddrLists(Gateway&, const std::string&) override {}
  bool LoadHallLists(Gateway&, const std::string&, const std::string&, std::string*) override {
    return true;
  }
  void LoadRightTables(Gateway&) override {}
  bool OpenRequestLog(Gateway&, const std::string&) override { return true; }
  const void* RequestLogHandle(Gateway&) override { return nullptr; }
  void CloseRequestLog(Gateway&) override {}
  void StartMaintenanceTimer(Gateway&) override {}
  void HangUp(Gateway&) override {}
  void ReleaseCrypto(Gateway& g) override;
  void ReleaseTables(Gateway&) override {}
  void ClientSessionThread(Gateway& g, SessionRecord* session) override;
  void FastFtpThread(Gateway& g, SessionRecord* session) override;
  void HttpRelayThread(Gateway& g, HttpSessionRecord* session) override;
};

// The twin for the HTTP table.
bool RemoveFromHttpTable(Gateway& g, HttpSessionRecord* session);

}  // namespace veld
