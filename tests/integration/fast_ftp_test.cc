// The fast-FTP channel end to end: veld ftp put and get through a real veldgate to a
// real kestra-sim, byte for byte at the sizes where the packing of frames changes and for
// a large file; the connect failures the client is told about; peers that break off or
// send garbage end only their own connection; and a stopping gateway ends an idle one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "simulator.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "veldclient/transport.h"
#include "wire/message_records.h"
#include "wire/record_codec.h"

namespace veld {
namespace {

using testing::ChildProcess;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempRoot;
using testing::WriteFile;

// Bytes with a pattern that `seed` changes and that compresses only somewhat.
std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((x >> 16) % 64 + ((x >> 8) & 1 ? 0 : 128));
  }
  return s;
}

bool SameBytes(const std::string& a, const std::string& b) { return a == b; }

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class FastFtpTest : public testing::InstanceTest {
 protected:
  void SetUp() override {
    std::string out;
    ASSERT_EQ(testing::SetupInstance(root_, "GATE0001", gate_port_, sim_port_, {}, &out), 0) << out;
    sim_dir_ = root_.Sub("etc/kestra-sim/");
  }

  void TearDown() override {
    gate_.Signal(SIGKILL);
    sim_.Signal(SIGTERM);
    sim_.Wait(5000);
    EXPECT_EQ(testing::SanitizerReport(GateOut()), "");
    EXPECT_EQ(testing::SanitizerReport(SimOut()), "");
  }

  void StartSimulator(const std::string& behaviour = "") {
    ASSERT_TRUE(testing::StartSimulator(sim_, root_, sim_port_, "0000000000", "GATE0001", "",
                                        behaviour.empty() ? "" : "[Behaviour]\n" + behaviour));
  }

  void StartGateway() {
    ASSERT_TRUE(
        gate_.Start({testing::BinDir() + "/veldgate", "-debug", "GATE0001", "secret", "1234"},
                    {"VELDGATE_ROOT=" + root_.path()}, root_.Sub("gate.out")));
    ASSERT_TRUE(testing::WaitForListening(ftp_port(), 20000)) << GateOut();
  }

  uint16_t ftp_port() const { return static_cast<uint16_t>(gate_port_ + 3); }
  std::string GateOut() const { return ReadFile(root_.Sub("gate.out")); }
  std::string SimOut() const { return ReadFile(root_.Sub("sim.out")); }

  // Runs `veld ftp put|get FROM TO` against the gateway's fast-FTP port with the progress
  // bar; returns its exit status and its output in *out.
  int Veld(const char* direction, const std::string& from, const std::string& to, std::string* out,
           int timeout_ms = 60000) {
    return RunProgram({testing::BinDir() + "/veld", "ftp", direction, from, to, "--ftp-port",
                       std::to_string(ftp_port()), "--timeout", "30", "--progress", "-u", "OP01"},
                      {}, out, timeout_ms);
  }

  // Waits until `done()` holds (it looks at the programs' output files).
  template <class Done>
  static bool Until(Done done, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // Waits until `text` shows in the output `read()` returns.
  template <class Read>
  static bool Shows(Read read, const std::string& text, int timeout_ms) {
    return Until([&] { return read().find(text) != std::string::npos; }, timeout_ms);
  }

  std::string sim_dir_;
};

TEST_F(FastFtpTest, FilesGoThroughByteExactBothWays) {
  StartSimulator();
  StartGateway();
  // Around the frame sizes where the packing changes (plain, zlib, gzip) once the file
  // record, the name and the header are added, and none at all.
  WriteFile(root_.Sub("down/.keep"), "");
  for (const size_t size : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384}, size_t{16385}}) {
    SCOPED_TRACE(size);
    const std::string name = "f" + std::to_string(size) + ".dat";
    const std::string content = Pattern(size, static_cast<unsigned>(size) + 1);
    WriteFile(root_.Sub("up/" + name), content);
    std::string out;
    ASSERT_EQ(Veld("put", root_.Sub("up/" + name), "MB01\\" + name, &out), 0) << out << GateOut();
    EXPECT_NE(out.find("bytes: " + std::to_string(size)), std::string::npos) << out;
    if (size > 0) {
      EXPECT_NE(out.find("upload ["), std::string::npos) << out;
    }
    EXPECT_TRUE(SameBytes(ReadFile(sim_dir_ + "files/MB01/" + name), content));
    ASSERT_EQ(Veld("get", "MB01\\" + name, root_.Sub("down/" + name), &out), 0) << out;
    EXPECT_TRUE(SameBytes(ReadFile(root_.Sub("down/" + name)), content));
  }
}

TEST_F(FastFtpTest, LargeFileGoesThroughByteExactBothWays) {
  StartSimulator();
  StartGateway();
  const std::string content = Pattern(50u << 20, 5);
  WriteFile(root_.Sub("big.dat"), content);
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Veld("put", root_.Sub("big.dat"), "MB01\\big.dat", &out, 300000), 0) << out;
  const auto put_done = std::chrono::steady_clock::now();
  EXPECT_NE(out.find("100% 50.0 MiB / 50.0 MiB"), std::string::npos) << out.substr(0, 500);
  EXPECT_TRUE(SameBytes(ReadFile(sim_dir_ + "files/MB01/big.dat"), content));
  ASSERT_EQ(Veld("get", "MB01\\big.dat", root_.Sub("big.back"), &out, 300000), 0) << out;
  const auto get_done = std::chrono::steady_clock::now();
  EXPECT_TRUE(SameBytes(ReadFile(root_.Sub("big.back")), content));
  using Ms = std::chrono::milliseconds;
  std::printf("50 MiB through the gateway: put %lld ms, get %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<Ms>(put_done - start).count()),
              static_cast<long long>(std::chrono::duration_cast<Ms>(get_done - put_done).count()));
}

TEST_F(FastFtpTest, NothingListeningIsReportedAndTheNextClientIsServed) {
  StartSimulator();
  StartGateway();
  sim_.Signal(SIGTERM);
  ASSERT_EQ(sim_.Wait(10000), 0);
  WriteFile(root_.Sub("a.dat"), "abc");
  std::string out;
  EXPECT_EQ(Veld("put", root_.Sub("a.dat"), "MB01\\a.dat", &out), 1) << out;
  EXPECT_NE(out.find("连接登记公司地址: 127.0.0.1 失败!请与网关管理员联系!"), std::string::npos)
      << out;
  EXPECT_NE(GateOut().find("faster ftp create connection failed!"), std::string::npos);
  StartSimulator();
  ASSERT_EQ(Veld("put", root_.Sub("a.dat"), "MB01\\a.dat", &out), 0) << out << GateOut();
  EXPECT_EQ(ReadFile(sim_dir_ + "files/MB01/a.dat"), "abc");
}

TEST_F(FastFtpTest, WithoutFastFtpAddressesTheClientIsRefused) {
  // An address table without fast-FTP sections: the gateway must not try the single
  // server address of the settings, which is the TLS port.
  const std::string table = root_.Sub("var/lib/veldgate/Public/Config/address.conf");
  std::string text = ReadFile(table);
  for (size_t at = text.find("FastFTP]\nNUMBER=1"); at != std::string::npos;
       at = text.find("FastFTP]\nNUMBER=1", at)) {
    text.replace(at, 17, "FastFTP]\nNUMBER=0");
  }
  WriteFile(table, text);
  StartSimulator();
  StartGateway();
  WriteFile(root_.Sub("a.dat"), "abc");
  const size_t sim_before = SimOut().size();
  std::string out;
  EXPECT_EQ(Veld("put", root_.Sub("a.dat"), "MB01\\a.dat", &out), 1) << out;
  EXPECT_NE(out.find("连接登记公司地址:  失败!请与网关管理员联系!"), std::string::npos) << out;
  // Nothing reached the simulator, neither port.
  EXPECT_EQ(SimOut().substr(sim_before), "");
}

// Servers that break off a reply: the transfer fails, the gateway logs why and stays up.
// The gateway logs on at a well-behaved simulator; its fast-FTP addresses name a second
// one with the fault switched on.
struct ServerFault {
  const char* name;
  const char* behaviour;
  const char* gate_line;
};

void PrintTo(const ServerFault& f, std::ostream* os) { *os << f.name; }

class ServerFaultTest : public FastFtpTest, public ::testing::WithParamInterface<ServerFault> {};

TEST_P(ServerFaultTest, EndsOnlyThatTransfer) {
  const uint16_t faulty_port = testing::FreeSimulatorPort(gate_port_);
  ASSERT_NE(faulty_port, sim_port_);
  const std::string table = root_.Sub("var/lib/veldgate/Public/Config/address.conf");
  std::string text = ReadFile(table);
  const std::string ftp_address = "127.0.0.1/" + std::to_string(sim_port_ + 1);
  for (size_t at = text.find(ftp_address); at != std::string::npos; at = text.find(ftp_address)) {
    text.replace(at, ftp_address.size(), "127.0.0.1/" + std::to_string(faulty_port + 1));
  }
  WriteFile(table, text);
  StartSimulator();
  TempRoot faulty_root;
  for (const char* file : {"server.pem", "server.key", "root.pem"}) {
    WriteFile(faulty_root.Sub(std::string("etc/kestra-sim/") + file), ReadFile(sim_dir_ + file));
  }
  ChildProcess faulty;
  ASSERT_TRUE(testing::StartSimulator(faulty, faulty_root, faulty_port, "0000000000", "GATE0001",
                                      "", std::string("[Behaviour]\n") + GetParam().behaviour));
  StartGateway();
  WriteFile(root_.Sub("a.dat"), "abc");
  std::string out;
  EXPECT_NE(Veld("put", root_.Sub("a.dat"), "MB01\\a.dat", &out), 0) << out;
  EXPECT_TRUE(Shows([this] { return GateOut(); }, GetParam().gate_line, 15000)) << GateOut();
  EXPECT_EQ(gate_.Wait(0), -1) << "the gateway must stay up";
  // The next client is served as far as the faulty server lets it: its request arrives.
  EXPECT_NE(Veld("put", root_.Sub("a.dat"), "MB01\\b.dat", &out), 0) << out;
  EXPECT_NE(ReadFile(faulty_root.Sub("sim.out")).find("upload MB01\\b.dat"), std::string::npos);
  faulty.Signal(SIGTERM);
  EXPECT_EQ(faulty.Wait(10000), 0);
  EXPECT_EQ(testing::SanitizerReport(ReadFile(faulty_root.Sub("sim.out"))), "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServerFaultTest,
    ::testing::Values(ServerFault{"closes_mid_frame", "CloseMidFrame = 1\n",
                                  "faster ftp socket recv ret=0 err=0!"},
                      ServerFault{"silent_mid_frame", "SilentMidFrame = 1\n",
                                  "communication:faster ftp sock recv ret=-1:err=0"}),
    [](const ::testing::TestParamInfo<ServerFault>& param) { return param.param.name; });

// Clients that send garbage lose their own connection; one waiting beside them and the
// next transfer are served.
TEST_F(FastFtpTest, ClientGarbageEndsOnlyItsOwnConnection) {
  StartSimulator();
  StartGateway();
  client::ClientError error;
  platform::UniqueFd bystander = client::ConnectTcp("127.0.0.1", ftp_port(), 5000, &error);
  ASSERT_TRUE(bystander.valid()) << error.text;
  TxbHead huge{0x7fffffff, '0', 128, "        "};
  std::string too_much(kTxbLen, '\0');
  EncodeRecord(huge, kTxbHeadOut, too_much.data(), kTxbLen);
  for (const std::string& garbage : {too_much, std::string("\x00\x00\x01", 3)}) {
    platform::UniqueFd fd = client::ConnectTcp("127.0.0.1", ftp_port(), 5000, &error);
    ASSERT_TRUE(fd.valid()) << error.text;
    ASSERT_EQ(send(fd.get(), garbage.data(), garbage.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(garbage.size()));
    if (garbage.size() < kTxbLen) shutdown(fd.get(), SHUT_WR);
    timeval limit{15, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    EXPECT_EQ(recv(fd.get(), &byte, 1, 0), 0) << "the gateway must close it";
  }
  EXPECT_NE(GateOut().find("communication:des recv PkgSize=2147483647 > MaxFrameSize"),
            std::string::npos);
  WriteFile(root_.Sub("a.dat"), "abc");
  std::string out;
  ASSERT_EQ(Veld("put", root_.Sub("a.dat"), "MB01\\a.dat", &out), 0) << out;
  // The bystander's link is still there: the gateway has not closed it.
  char byte;
  EXPECT_EQ(recv(bystander.get(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(FastFtpTest, StoppingTheGatewayEndsAnIdleSession) {
  StartSimulator();
  StartGateway();
  // The probe of the gateway's port made a fast-FTP link of its own: once that session
  // is gone, the idle session's link is the next one the simulator sees.
  ASSERT_TRUE(Shows([this] { return GateOut(); }, "removefromthread table is ok!", 10000));
  const int links_before = Count(SimOut(), ": connected");
  client::ClientError error;
  platform::UniqueFd idle = client::ConnectTcp("127.0.0.1", ftp_port(), 5000, &error);
  ASSERT_TRUE(idle.valid()) << error.text;
  ASSERT_TRUE(Until([&] { return Count(SimOut(), ": connected") > links_before; }, 10000))
      << SimOut();
  const auto start = std::chrono::steady_clock::now();
  gate_.Signal(SIGINT);
  EXPECT_EQ(gate_.Wait(60000), 0);
  EXPECT_NE(GateOut().find("End Faster_Ftp Thread is Happend!"), std::string::npos) << GateOut();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  char byte;
  EXPECT_EQ(recv(idle.get(), &byte, 1, 0), 0);
}

}  // namespace
}  // namespace veld
