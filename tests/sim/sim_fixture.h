// Fixture for tests that run the simulator in-process: one test PKI per test binary, a
// fresh folder per test with the served files and the log, and helpers to start the
// simulator with a configuration and to log a peer on. Test thread only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "kestra-sim/sim_server.h"
#include "sim/sim_peer.h"
#include "support/test_support.h"

namespace veld::sim::testing {

class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    if (!pki_root_) {
      pki_root_ = new veld::testing::TempRoot();
      pki_ok_ = pki_.Make(pki_root_->path());
    }
  }
  void SetUp() override { ASSERT_TRUE(pki_ok_) << "openssl could not make the test PKI"; }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  SimConfig BaseConfig() {
    SimConfig c;
    c.certificate = pki_.Path("server.pem");
    c.private_key = pki_.Path("server.key");
    c.ca = pki_.Path("ca.pem");
    c.table_version = "2026121201";
    c.files_dir = root_.Sub("files/");
    c.temp_dir = root_.path() + "/";
    c.log_file = root_.Sub("sim.log");
    c.gates = {{"GATE0001", "gatepass"}, {"GATE0002", "pass2"}};
    c.users = {"OPER01", "OPER02"};
    c.hall = {{"OPER01", {HallRight{"KESTRA", "QUERY", "01", '1'}}}};
    return c;
  }
  void StartSim(SimConfig c) {
    std::string error;
    server_ = SimServer::Create(std::move(c), &error);
    ASSERT_TRUE(server_) << error;
    server_->core().log.set_echo(false);
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  std::string Log() const { return veld::testing::ReadFile(root_.Sub("sim.log")); }

  // TLS connection presenting gate.pem (or `cert`).
  void Connect(Peer& p, const std::string& cert = "gate") {
    std::string error;
    ASSERT_TRUE(p.ConnectTls(server_->tls_port(), pki_.Path(cert + ".pem"),
                             pki_.Path(cert + ".key"), pki_.Path("ca.pem"), &error))
        << error;
  }
  // Client logon of OPER01 through GATE0001; returns the session id.
  std::string Logon(Peer& p, const std::string& type = "10", const std::string& domain = "",
                    const std::string& name = "") {
    EXPECT_TRUE(p.Send(LogonMsg(type, "GATE0001", "OPER01", "gatepass", domain, name)));
    Received r;
    EXPECT_TRUE(p.Recv(&r));
    const SrvLogonAns a = DecodeLogonAns(r.msg);
    EXPECT_EQ(a.Result, 'S') << a.Message;
    return std::string(a.SessionId);
  }

  static inline veld::testing::TempRoot* pki_root_ = nullptr;
  static inline TestPki pki_;
  static inline bool pki_ok_ = false;
  veld::testing::TempRoot root_;
  std::unique_ptr<SimServer> server_;
};

}  // namespace veld::sim::testing
