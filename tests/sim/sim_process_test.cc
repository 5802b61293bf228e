// The kestra-sim program as a user meets it: --help, a configuration file, the
// "listening" line, a gateway certificate accepted and a missing one refused, SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sim/sim_fixture.h"
#include "support/child_process.h"

namespace veld::sim::testing {
namespace {

using veld::testing::BinDir;
using veld::testing::ChildProcess;
using veld::testing::ReadFile;
using veld::testing::RunProgram;
using veld::testing::WriteFile;

std::string Program() { return BinDir() + "/kestra-sim"; }

// Waits for the "listening tls=N ftp=N https=N" line in the program's output file and
// returns the TLS port (0 when it did not come).
uint16_t WaitForPorts(const std::string& out_file, std::string* out) {
  // Reads the output file up to 100 times, 50 ms apart, because the child writes the line some
  // time after it starts.
  for (int i = 0; i < 100; ++i) {
    *out = ReadFile(out_file);
    const size_t at = out->find("listening tls=");
    unsigned tls = 0, ftp = 0, https = 0;
    // All three numbers must parse; ftp and https are read only to match the line and are not
    // returned.
    if (at != std::string::npos &&
        std::sscanf(out->c_str() + at, "listening tls=%u ftp=%u https=%u", &tls, &ftp, &https) ==
            3) {
      return static_cast<uint16_t>(tls);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

TEST(SimProgram, HelpExplainsTheOptionsAndTheConfigurationFile) {
  std::string out;
  ASSERT_EQ(RunProgram({Program(), "--help"}, {}, &out), 0);
  // Each expected string is checked on its own, so a failure names the part that is missing.
  for (const char* part : {"--config", "--port", "--ftp-port", "--https-port", "--log",
                           "listening tls=PORT ftp=PORT https=PORT", "[Gates]", "[Behaviour]",
                           "CloseMidFrame", "SIGTERM"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part;
  }
  // The same output string is reused; only the exit status matters here.
  EXPECT_NE(RunProgram({Program()}, {}, &out), 0) << "--config is required";
}

class SimProcess : public SimTest {};

TEST_F(SimProcess, ServesAGatewayCertificateAndStopsOnSigterm) {
  // TableVersion is given a value of its own so that the check on the logon answer shows it came
  // from this file.
  WriteFile(root_.Sub("sim.ini"), "[Server]\nCertificate = " + pki_.Path("server.pem") +
                                      "\nPrivateKey = " + pki_.Path("server.key") +
                                      "\nCaCertificate = " + pki_.Path("ca.pem") +
                                      "\nTableVersion = 2026121299\n"
                                      "[Gates]\nGATE0001 = gatepass\n[Users]\nOPER01 = 1\n");
  ChildProcess sim;
  const std::string out_file = root_.Sub("out.txt");
  // Port 0 leaves the choice of port to the program, which reports it in the listening line.
  ASSERT_TRUE(sim.Start({Program(), "--config", root_.Sub("sim.ini"), "--port", "0", "--log",
                         root_.Sub("received.log")},
                        {}, out_file));
  std::string out;
  const uint16_t port = WaitForPorts(out_file, &out);
  ASSERT_NE(port, 0) << out;

  Peer gate;
  std::string error;
  ASSERT_TRUE(gate.ConnectTls(port, pki_.Path("gate.pem"), pki_.Path("gate.key"),
                              pki_.Path("ca.pem"), &error))
      << error;
  ASSERT_TRUE(gate.Send(LogonMsg("10", "GATE0001", "GATE0001", "gatepass")));
  Received r;
  ASSERT_TRUE(gate.Recv(&r));
  EXPECT_EQ(DecodeLogonAns(r.msg).Result, 'S');
  // The first 10 characters of the answer's Message carry the table version.
  EXPECT_EQ(std::string(DecodeLogonAns(r.msg).Message, 10), "2026121299");

  // The openssl command line with the gateway's certificate gets through the handshake
  // (at security level 1, which the 1024-bit keys need).
  std::string s_client;
  RunProgram({"/bin/sh", "-c",
              "openssl s_client -brief -cipher DEFAULT:@SECLEVEL=1 -connect 127.0.0.1:" +
                  std::to_string(port) + " -cert " + pki_.Path("gate.pem") + " -key " +
                  pki_.Path("gate.key") + " -CAfile " + pki_.Path("ca.pem") + " </dev/null 2>&1"},
             {}, &s_client, 20000);
  EXPECT_NE(s_client.find("Verification: OK"), std::string::npos) << s_client;
  Peer anonymous;
  // With no client certificate the connection must fail, and that refusal is what the log check
  // for "handshake refused" below expects.
  EXPECT_FALSE(anonymous.ConnectTls(port, "", "", pki_.Path("ca.pem")));

  sim.Signal(SIGTERM);
  // The log is read only after the process has exited, so every line has been written.
  EXPECT_EQ(sim.Wait(10000), 0);
  const std::string log = ReadFile(root_.Sub("received.log"));
  EXPECT_NE(log.find("logon client cert=GATE0001 user=GATE0001"), std::string::npos) << log;
  EXPECT_NE(log.find("handshake refused"), std::string::npos) << log;
  EXPECT_NE(log.find("stopping on signal"), std::string::npos) << log;
}

// The simulator on an instance made by veldgate-setup: its files in etc/kestra-sim/ and the
// gateway's certificate with its key (sealed under the PIN) from the gateway's folder.
TEST_F(SimProcess, AnswersTheGatewayOfAnInstanceMadeBySetup) {
  const std::string setup = BinDir() + "/veldgate-setup";
  // The test is skipped, not failed, when the setup tool is absent.
  if (access(setup.c_str(), X_OK) != 0) GTEST_SKIP() << "veldgate-setup not built";
  const std::string root = root_.Sub("instance");
  std::string out;
  ASSERT_EQ(RunProgram({setup, "--root", root, "--gate-user", "GATE0001", "--pin", "1234"}, {},
                       &out, 60000),
            0)
      << out;
  const std::string sim_dir = root + "/etc/kestra-sim/";
  const std::string ssl_dir = root + "/var/lib/veldgate/ssl/soft/";
  // The certificate names carry no folder; they name the files that setup placed in sim_dir.
  WriteFile(sim_dir + "sim.ini",
            "[Server]\nCertificate = server.pem\nPrivateKey = server.key\n"
            "CaCertificate = root.pem\n[Gates]\nGATE0001 = gatepass\n[Users]\n* = 1\n");
  // The key file is sealed under the PIN, space-padded to 8.
  ASSERT_EQ(RunProgram({"/usr/bin/openssl", "enc", "-d", "-aes-256-cbc", "-pbkdf2", "-iter",
                        "10000", "-md", "sha256", "-pass", "pass:1234    ", "-in",
                        ssl_dir + "signkey.der", "-out", root_.Sub("gate.key.der")},
                       {}, &out),
            0)
      << out;
  // No --log option is given here, so the checks below look for the log lines in the program's own
  // output file.
  ChildProcess sim;
  ASSERT_TRUE(sim.Start({Program(), "--config", sim_dir + "sim.ini"}, {}, root_.Sub("out.txt")));
  const uint16_t port = WaitForPorts(root_.Sub("out.txt"), &out);
  ASSERT_NE(port, 0) << out;
  const std::string connect =
      "openssl s_client -brief -cipher DEFAULT:@SECLEVEL=1 -connect "
      "127.0.0.1:" +
      std::to_string(port) + " -CAfile " + sim_dir + "root.pem";
  std::string with_cert;
  // The decrypted DER key lets s_client present the gateway certificate that setup made.
  RunProgram({"/bin/sh", "-c",
              connect + " -cert " + ssl_dir + "signcert.der -certform DER -key " +
                  root_.Sub("gate.key.der") + " -keyform DER </dev/null 2>&1"},
             {}, &with_cert, 20000);
  EXPECT_NE(with_cert.find("Verification: OK"), std::string::npos) << with_cert;
  std::string without;
  // This run's output is not checked directly; its refusal is checked through the simulator's
  // output.
  RunProgram({"/bin/sh", "-c", connect + " </dev/null 2>&1"}, {}, &without, 20000);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(10000), 0);
  out = ReadFile(root_.Sub("out.txt"));
  EXPECT_NE(out.find("handshake ok, certificate user 'GATE0001'"), std::string::npos) << out;
  EXPECT_NE(out.find("handshake refused"), std::string::npos) << out;
}

}  // namespace
}  // namespace veld::sim::testing
