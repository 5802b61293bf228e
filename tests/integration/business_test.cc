// Business traffic end to end: workstations send requests through veldgate to kestra-sim
// as real processes on loopback; rights are checked, signed requests and replies are
// signed, verified and logged, and large frames cross compressed through file buffers,
// which a session that stays logged in does not keep.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "echo_request.h"
#include "platform/clock.h"
#include "simulator.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "veldclient/client_session.h"
#include "veldclient/message.h"

namespace veld {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempRoot;
using testing::WriteFile;

// The file-operation head of a file service's data: the lengths of the two names (UTF-16LE
// bytes), three numbers the gateway does not examine, then the names.
std::string FileOperation(const std::string& first, const std::string& second = "") {
  auto utf16 = [](const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += {c, '\0'};
    return out;
  };
  const std::string a = utf16(first), b = utf16(second);
  std::string head;
  head += static_cast<char>(a.size());
  head += static_cast<char>(b.size());
  head += std::string(12, '\0');
  return head + a + b + "file content";
}

class BusinessTest : public testing::InstanceTest {
 protected:
  void SetUp() override {
    gate_path_ = root_.Sub("var/lib/veldgate/");
    WriteFile(root_.Sub("op1.pw"), "pw1\n");
  }

  void TearDown() override {
    gate_.Signal(SIGKILL);
    sim_.Signal(SIGTERM);
    sim_.Wait(5000);
    EXPECT_EQ(testing::SanitizerReport(GateOut()), "");
    EXPECT_EQ(testing::SanitizerReport(SimOut()), "");
  }

  void Setup(std::vector<std::string> extra) {
    std::vector<std::string> people = testing::OperatorInGroup();
    people.insert(people.end(), extra.begin(), extra.end());
    std::string out;
    ASSERT_EQ(testing::SetupInstance(root_, "GATE0001", gate_port_, sim_port_, people, &out), 0)
        << out;
  }

  void Start(const std::string& behaviour = "") {
    WriteFile(root_.Sub("etc/kestra-sim/signed/.keep"), "");
    ASSERT_TRUE(testing::StartSimulator(sim_, root_, sim_port_, "0000000000", "GATE0001",
                                        "SignedDir = signed\n", behaviour));
    ASSERT_TRUE(
        gate_.Start({testing::BinDir() + "/veldgate", "-debug", "GATE0001", "secret", "1234"},
                    {"VELDGATE_ROOT=" + root_.path()}, root_.Sub("gate.out")));
    ASSERT_TRUE(testing::WaitForListening(gate_port_, 20000)) << GateOut();
  }

  // `veld request` as operator op1; returns its exit status, its output in *out.
  int Request(const std::string& name, const std::string& data_file, std::vector<std::string> more,
              std::string* out) {
    const std::vector<std::string> args =
        testing::VeldRequest(gate_port_, "op1", root_.Sub("op1.pw"), name, data_file, more);
    return RunProgram(args, {}, out);
  }

  std::string GateOut() const { return ReadFile(root_.Sub("gate.out")); }
  // How many files below Temp/ the gateway has open (frames in files have no name there).
  int TempFilesHeld() const {
    int held = 0;
    std::error_code ec;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(gate_.pid()) + "/fd", ec)) {
      if (fs::read_symlink(entry.path(), ec).string().rfind(gate_path_ + "Temp/", 0) == 0) ++held;
    }
    return held;
  }
  std::string SimOut() const { return ReadFile(root_.Sub("sim.out")); }
  // The gateway names its day files by the local date (a run across midnight would look
  // in the new day's files).
  static std::string Today() {
    const tm local = platform::NewSystemClock()->LocalNow();
    char stamp[9];
    strftime(stamp, sizeof stamp, "%Y%m%d", &local);
    return stamp;
  }
  std::string LogDir() const { return gate_path_ + "Log/"; }

  // The gateway certificate's public key as PEM, for the openssl command line.
  std::string GatewayPublicKey() {
    std::string cert;
    for (const auto& entry : fs::recursive_directory_iterator(gate_path_ + "ssl")) {
      if (entry.path().filename() == "signcert.der") cert = entry.path().string();
    }
    const std::string pem = root_.Sub("gate-pub.pem");
    std::string out;
    EXPECT_EQ(RunProgram({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", cert, "-pubkey",
                          "-noout", "-out", pem},
                         {}, &out),
              0)
        << out;
    return pem;
  }

  std::string gate_path_;
};

TEST_F(BusinessTest, SignedRequestAndReplyAreSignedVerifiedAndLogged) {
  Setup({"--service-right", "op1:BANK:ECHO"});
  Start();
  const std::string data(3000, 'q');
  WriteFile(root_.Sub("request.dat"), data);
  std::string out;
  ASSERT_EQ(Request("ECHO", root_.Sub("request.dat"),
                    {"--sign", "--out", root_.Sub("reply.dat"), "--signature-out",
                     root_.Sub("reply.sig")},
                    &out),
            0)
      << out << GateOut();
  EXPECT_EQ(ReadFile(root_.Sub("reply.dat")), data);
  EXPECT_EQ(ReadFile(root_.Sub("reply.sig")).size(), 128u);

  // What the simulator received verifies with the gateway certificate's key.
  EXPECT_NE(SimOut().find("signature good"), std::string::npos) << SimOut();
  const std::string kept = root_.Sub("etc/kestra-sim/signed/signed-1");
  ASSERT_EQ(RunProgram({"/usr/bin/openssl", "dgst", "-sha256", "-verify", GatewayPublicKey(),
                        "-signature", kept + ".sig", kept + ".dat"},
                       {}, &out),
            0)
      << out;
  EXPECT_EQ(ReadFile(kept + ".dat").size(), 128 + data.size());

  // The request log holds the request and the reply.
  const std::string veld = testing::BinDir() + "/veld";
  ASSERT_EQ(RunProgram({veld, "reqlog", "--csv", LogDir() + Today() + "AppLog.zdb"}, {}, &out), 0)
      << out;
  EXPECT_NE(out.find("40"), std::string::npos) << out;
  EXPECT_NE(out.find("41"), std::string::npos) << out;
  EXPECT_NE(out.find("0000"), std::string::npos) << out;
  EXPECT_NE(out.find("op1"), std::string::npos) << out;
  EXPECT_NE(out.find("000003000"), std::string::npos) << out;

  // The day's signature logs hold the verified reply, and it checks out.
  EXPECT_EQ(ReadFile(LogDir() + Today() + "SigIndex.dat").size(), 57u);
  EXPECT_EQ(ReadFile(LogDir() + Today() + "SigData.dat").size(), data.size() + 256);
  EXPECT_EQ(RunProgram({veld, "siglog", LogDir(), "--date", Today(), "--cert",
                        root_.Sub("etc/kestra-sim/server.pem")},
                       {}, &out),
            0)
      << out;
}

TEST_F(BusinessTest, OperatorWithoutTheRightIsRefusedAndNothingReachesTheServer) {
  Setup({"--service-right", "op1:BANK:ECHO"});
  Start();
  WriteFile(root_.Sub("request.dat"), "not for you");
  std::string out;
  EXPECT_EQ(Request("TRANSFER", root_.Sub("request.dat"), {}, &out), 1) << out;
  EXPECT_NE(out.find("E001"), std::string::npos) << out;
  EXPECT_NE(out.find("该操作员无此权限!"), std::string::npos) << out;
  EXPECT_EQ(SimOut().find("service=BANK/TRANSFER"), std::string::npos) << SimOut();
  // The session went on: the next request with the right is answered.
  EXPECT_EQ(Request("ECHO", root_.Sub("request.dat"), {}, &out), 0) << out;
}

TEST_F(BusinessTest, FileOperationsOutsideTheOperatorsMailboxAreRefused) {
  Setup({"--ext-ftp-right", "--ext-right", "BANK:FTP_UP:01:0", "--service-right", "op1:BANK:FTP_UP",
         "--ftp-right", "group:grp1:MB01:*:1111", "--ftp-right", "user:op1:MB01:*.dat:1000"});
  Start();
  struct Case {
    const char* file;
    int status;
  };
  const Case cases[] = {
      {"MB01\\report.dat", 0}, {"MB02\\report.dat", 1}, {"MB01\\report.txt", 1}, {"report.dat", 1}};
  for (const Case& c : cases) {
    WriteFile(root_.Sub("upload.dat"), FileOperation(c.file));
    std::string out;
    EXPECT_EQ(Request("FTP_UP", root_.Sub("upload.dat"), {}, &out), c.status) << c.file << out;
    if (c.status != 0) {
      EXPECT_NE(out.find("E001"), std::string::npos) << out;
    }
  }
  EXPECT_EQ(SimOut().find("MB02"), std::string::npos);
}

TEST_F(BusinessTest, TwentyMebibytesCrossBothWaysCompressedThroughFileBuffers) {
  Setup({"--service-right", "op1:BANK:ECHO"});
  testing::SetRegistryNumber(root_, "MaxFrameMemory", 1 << 20);  // larger frames in files
  Start("[Behaviour]\nForceZip = 2\n");
  std::string data(20 << 20, '\0');
  std::mt19937 random(7);
  // Compressible but not trivially: runs of random letters.
  for (size_t i = 0; i < data.size(); i += 64) {
    const char c = static_cast<char>('a' + random() % 26);
    for (size_t j = i; j < i + 64 && j < data.size(); ++j) data[j] = static_cast<char>(c + (j % 3));
  }
  WriteFile(root_.Sub("big.dat"), data);
  std::string out;
  ASSERT_EQ(
      Request("ECHO", root_.Sub("big.dat"), {"--sign", "--out", root_.Sub("big-reply.dat")}, &out),
      0)
      << out << GateOut();
  EXPECT_TRUE(ReadFile(root_.Sub("big-reply.dat")) == data);
  EXPECT_NE(SimOut().find("signature good"), std::string::npos);
  EXPECT_EQ(ReadFile(LogDir() + Today() + "SigData.dat").size(), data.size() + 256);
  // Once the gateway has stopped, no buffer or signing file is left behind.
  gate_.Signal(SIGINT);
  EXPECT_EQ(gate_.Wait(60000), 0);
  std::string left;
  for (const auto& entry : fs::directory_iterator(gate_path_ + "Temp")) {
    left += entry.path().filename().string() + " ";
  }
  EXPECT_EQ(left, "");
}

// The files that hold large frames have no name: a gateway killed in the middle of a
// 20 MiB transfer leaves nothing readable in Temp/, and a start-up removes the named
// buffer files an older version left there and the temporary files of cut-off saves.
TEST_F(BusinessTest, KilledDuringALargeTransferLeavesNoFileBehind) {
  Setup({"--service-right", "op1:BANK:ECHO"});
  testing::SetRegistryNumber(root_, "MaxFrameMemory", 1 << 20);
  Start();
  WriteFile(root_.Sub("big.dat"), std::string(20 << 20, 'q'));
  ChildProcess client;
  ASSERT_TRUE(client.Start(
      {testing::BinDir() + "/veld", "request", "-u", "op1", "--port", std::to_string(gate_port_),
       "--password-file", root_.Sub("op1.pw"), "--domain", "BANK", "--name", "ECHO", "--type", "01",
       "--data-file", root_.Sub("big.dat"), "--timeout", "120"},
      {}, root_.Sub("client.out")));
  // The gateway holds the frame in a file below Temp/ (a descriptor there, no name).
  bool held = false;
  for (int round = 0; round < 20000 && !held && client.Wait(0) == -1; ++round) {
    held = TempFilesHeld() > 0;
    if (!held) usleep(1000);  // polls the descriptor table until the file appears
  }
  ASSERT_TRUE(held) << GateOut();
  const pid_t killed = gate_.pid();
  gate_.Signal(SIGKILL);
  gate_.Wait(10000);
  client.Wait(30000);
  const auto names_in_temp = [&] {
    std::string names;
    for (const auto& entry : fs::directory_iterator(gate_path_ + "Temp")) {
      names += entry.path().filename().string() + " ";
    }
    return names;
  };
  EXPECT_EQ(names_in_temp(), "");

  WriteFile(gate_path_ + "Temp/fzxyAbC123.tmp", "left by an older version");
  // A table save the kill cut off leaves its temporary file beside the table.
  const std::string cut_save = gate_path_ + "Data/User.dat.tmp" + std::to_string(killed) + "-42";
  WriteFile(cut_save, "half a table");
  ASSERT_TRUE(gate_.Start({testing::BinDir() + "/veldgate", "-debug", "GATE0001", "secret", "1234"},
                          {"VELDGATE_ROOT=" + root_.path()}, root_.Sub("gate2.out")));
  ASSERT_TRUE(testing::WaitForListening(gate_port_, 20000));
  EXPECT_EQ(names_in_temp(), "");
  EXPECT_NE(ReadFile(root_.Sub("gate2.out")).find("removed 1 stale buffer files from Temp"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(cut_save));
  EXPECT_NE(
      ReadFile(root_.Sub("gate2.out")).find("removed 1 temporary files of interrupted writes"),
      std::string::npos);
}

// A session that stays logged in after a frame of file size keeps none of its buffer
// files: they go once the frame is done. The reply to a message the gateway answers
// itself (a type it does not know) shows it has gone back to waiting on the session; that
// message replaces only the client-side buffers, so the server-side ones must have been
// dropped by then on their own.
TEST_F(BusinessTest, LoggedInSessionKeepsNoBufferFileAfterALargeFrame) {
  Setup({"--service-right", "op1:BANK:ECHO"});
  testing::SetRegistryNumber(root_, "MaxFrameMemory", 1 << 20);  // larger frames in files
  Start();
  std::string data(3 << 20, '\0');
  std::mt19937 random(11);
  for (char& c : data) c = static_cast<char>(random());  // does not compress

  client::ClientSession session;
  client::ClientError error;
  client::Credentials credentials;
  credentials.user = "op1";
  credentials.password = "pw1";
  client::LogonReply logon;
  ASSERT_TRUE(session.Connect("127.0.0.1", gate_port_, 30000, &error)) << error.text;
  ASSERT_TRUE(session.Logon(credentials, &logon, &error)) << error.text << GateOut();
  const auto exchange = [&](const char* msgtype, const std::string& sent, std::string* echoed) {
    client::RequestFields fields = testing::EchoFields(client::WireUserId("op1"));
    fields.msgtype = msgtype;
    fields.client_trans_id = "1";
    client::ReceivedMessage reply;
    AnsHead answer{};
    if (!testing::SendEcho(session, fields, sent, &reply, &answer, echoed, &error)) {
      return "failed: " + error.text;
    }
    return std::string(reply.msgtype) + " " + std::string(answer.RetCode, 4);
  };
  std::string echoed;
  ASSERT_EQ(exchange("40", data, &echoed), "41 0000") << GateOut();
  EXPECT_TRUE(echoed == data) << echoed.size();
  std::string local;
  const std::string answered = exchange("EZ", "", &local);
  ASSERT_EQ(answered.substr(0, 3), "E7 ") << answered;

  EXPECT_EQ(TempFilesHeld(), 0);
  std::string left;
  for (const auto& entry : fs::directory_iterator(gate_path_ + "Temp")) {
    left += entry.path().filename().string() + " ";
  }
  EXPECT_EQ(left, "");
  EXPECT_TRUE(session.Logout(&error)) << error.text;
}

}  // namespace
}  // namespace veld
