// Sessions end to end: kestra-sim, veldgate and workstation clients as real processes and
// peers on loopback, each test on its own instance made by veldgate-setup.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echo_request.h"
#include "platform/registry.h"
#include "simulator.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "veldclient/client_session.h"

namespace veld {
namespace {

using testing::ChildProcess;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempRoot;

// Counts matches of `what`, and they may overlap because each search restarts one character after
// the last match. For example, Count("aaaa", "aa") finds offsets 0, 1 and 2 and returns 3. The
// tests use it on whole log texts to count events such as logoffs or link resets.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each test starts the simulator and the gateway itself rather than in SetUp. Some tests must
// first change the registry or the simulator's files, and those changes only take effect if they
// come before the processes start.
class SessionsTest : public testing::InstanceTest {
 protected:
  void SetUp() override {
    std::string out;
    // Besides the default operator, the instance gets service operator svc1 (password spw) with
    // right BANK:QUOTE and gives op1 right BANK:ECHO. The service logon case and the echo traffic
    // rely on these rights, and svc1 asking for OTHER is refused for lacking one.
    ASSERT_EQ(testing::SetupInstance(
                  root_, "GATE0001", gate_port_, sim_port_,
                  testing::OperatorInGroup({"--operator", "svc1:spw", "--service-right",
                                            "svc1:BANK:QUOTE", "--service-right", "op1:BANK:ECHO"}),
                  &out),
              0)
        << out;
    // The address-table test writes the file the simulator serves under this folder, so it must be
    // set before any simulator starts.
    sim_dir_ = root_.Sub("etc/kestra-sim/");
  }

  // The gateway is killed outright, but the simulator gets SIGTERM and is waited for, so its
  // output is complete before both outputs are checked for an empty sanitizer report.
  void TearDown() override {
    gate_.Signal(SIGKILL);
    sim_.Signal(SIGTERM);
    sim_.Wait(5000);
    EXPECT_EQ(testing::SanitizerReport(GateOut()), "");
    EXPECT_EQ(testing::SanitizerReport(SimOut()), "");
  }

  // The default version matches what the setup gives the gateway, so logon downloads nothing.
  // Passing another version, as the address-table test does, makes them differ.
  void StartSimulator(const std::string& table_version = "0000000000") {
    ASSERT_TRUE(testing::StartSimulator(sim_, root_, sim_port_, table_version));
  }

  void StartGateway() {
    ASSERT_TRUE(
        gate_.Start({testing::BinDir() + "/veldgate", "-debug", "GATE0001", "secret", "1234"},
                    {"VELDGATE_ROOT=" + root_.path()}, root_.Sub("gate.out")));
    ASSERT_TRUE(testing::WaitForListening(gate_port_, 20000)) << GateOut();
  }

  // The gateway's console copy of its log (shown as UTF-8).
  std::string GateOut() const { return ReadFile(root_.Sub("gate.out")); }
  std::string SimOut() const { return ReadFile(root_.Sub("sim.out")); }

  // Logs in; returns the client's verdict with `reply` and `error` filled.
  bool Logon(client::ClientSession& session, const client::Credentials& who, bool console,
             client::LogonReply* reply, client::ClientError* error) {
    // Console (administrator) logons use the port right after the workstation port, e.g.
    // gate_port_ 4000 gives 4001. Logon is only tried if Connect succeeds, and either step fills
    // `error` on failure.
    uint16_t port = static_cast<uint16_t>(gate_port_ + (console ? 1 : 0));
    return session.Connect("127.0.0.1", port, 15000, error) && session.Logon(who, reply, error);
  }

  std::string sim_dir_;
};

// msgtype and kind are what the logon reply must carry. The case with kind 3 is the one the
// simulator logs as "logon service" instead of "logon client".
struct LoginCase {
  const char* name;
  client::Credentials who;
  bool console;
  const char* msgtype;
  int kind;
};

// Lets gtest print a failing parameter by its name.
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class EveryKindLogsInTest : public SessionsTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(EveryKindLogsInTest, GetsTheLogonReplyThroughTheServer) {
  StartSimulator();
  StartGateway();
  const LoginCase& c = GetParam();
  client::ClientSession session;
  client::LogonReply reply;
  client::ClientError error;
  ASSERT_TRUE(Logon(session, c.who, c.console, &reply, &error)) << error.text << GateOut();
  EXPECT_EQ(reply.msgtype, c.msgtype);
  EXPECT_EQ(reply.result, 'S');
  EXPECT_EQ(reply.kind, c.kind);
  EXPECT_EQ(reply.gate_user, "GATE0001");
  // Only the first character is checked, because the rest of the SessionId is chosen by the
  // simulator.
  EXPECT_EQ(reply.session_id.substr(0, 1), "S");  // the simulator's SessionId
  EXPECT_NE(SimOut().find(std::string(c.kind == 3 ? "logon service" : "logon client") +
                          " cert=GATE0001 user=" + c.who.user),
            std::string::npos)
      << SimOut();
}

client::Credentials Person(const char* user, const char* password) {
  client::Credentials who;
  who.user = user;
  who.password = password;
  return who;
}

// The domain is always BANK, matching the service rights the setup granted, so only the service
// name decides whether the logon is allowed.
client::Credentials Service(const char* user, const char* password, const char* name) {
  client::Credentials who = Person(user, password);
  who.service = true;
  who.service_domain = "BANK";
  who.service_name = name;
  return who;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EveryKindLogsInTest,
    ::testing::Values(LoginCase{"operator", Person("op1", "pw1"), false, "E1", 0},
                      LoginCase{"group_leader", Person("GRP1", "gpw"), false, "E1", 1},
                      LoginCase{"gate_administrator", Person("GATE0001", "secret"), true, "E1", 2},
                      LoginCase{"service", Service("svc1", "spw", "QUOTE"), false, "E9", 3}),
    [](const ::testing::TestParamInfo<LoginCase>& param) { return param.param.name; });

// Five refusals are tried in turn, each on a fresh session: bad password, unknown user, an
// unlicensed service, a non-administrator on the console port, and a bad administrator password.
TEST_F(SessionsTest, RefusedLoginsGetNothingAndLeaveTheirLogLines) {
  StartSimulator();
  StartGateway();
  struct Refusal {
    client::Credentials who;
    bool console;
    const char* log_line;  // UTF-8, "" when the refusal writes none of its own
  };
  const Refusal refusals[] = {
      {Person("op1", "wrong"), false, ""},
      {Person("nobody", "pw1"), false, ""},
      {Service("svc1", "spw", "OTHER"), false, "无权注册服务!"},
      {Person("op1", "pw1"), true, "网关管理员必须是和网点代码一致!"},
      {Person("GATE0001", "wrong"), true, "网关管理员密码无效!"},
  };
  for (const Refusal& r : refusals) {
    client::ClientSession session;
    client::LogonReply reply;
    client::ClientError error;
    EXPECT_FALSE(Logon(session, r.who, r.console, &reply, &error)) << r.who.user;
    EXPECT_EQ(error.status, client::ClientStatus::kRefused) << r.who.user << " " << error.text;
    // An empty log_line means that refusal writes only the generic password line, so there is
    // nothing specific to look for.
    if (r.log_line[0] != '\0') {
      EXPECT_NE(GateOut().find(r.log_line), std::string::npos) << r.log_line;
    }
  }
  // All five refusals write the generic line, including the two console ones and the service one
  // that also write their own, hence at least 5.
  EXPECT_GE(Count(GateOut(), "check client password error!"), 5);
  // Each names the address and the user it refused.
  for (const char* user : {"op1", "nobody", "svc1", "GATE0001"}) {
    EXPECT_NE(
        GateOut().find(std::string("check client password error!:IP=127.0.0.1,UserName=") + user),
        std::string::npos)
        << user;
  }
  // Nothing reached the server for them.
  EXPECT_EQ(SimOut().find("logon client cert=GATE0001 user=nobody"), std::string::npos);
}

TEST_F(SessionsTest, StoppingTheGatewayEndsLinkedSessionsAndLogsThemOff) {
  StartSimulator();
  StartGateway();
  client::ClientSession first, second;
  client::LogonReply reply;
  client::ClientError error;
  ASSERT_TRUE(Logon(first, Person("op1", "pw1"), false, &reply, &error)) << error.text;
  ASSERT_TRUE(Logon(second, Person("GATE0001", "secret"), true, &reply, &error)) << error.text;
  // SIGINT asks for an orderly stop. Exit status 0 within 60 s, plus a simulator logoff for both
  // the workstation and the console session, shows linked sessions are logged off on the way out.
  gate_.Signal(SIGINT);
  EXPECT_EQ(gate_.Wait(60000), 0);
  std::string sim = SimOut();
  EXPECT_NE(sim.find("logoff client user=op1"), std::string::npos) << sim;
  EXPECT_NE(sim.find("logoff client user=GATE0001"), std::string::npos) << sim;
  EXPECT_NE(GateOut().find("Service is ended! Thank you use VeldGate!"), std::string::npos);
}

// Workstations keep sending business requests while the gateway is told to stop: each
// session ends with its connection closed by the gateway (none is left waiting), each is
// logged off at the server, and the gateway exits cleanly.
TEST_F(SessionsTest, StoppingTheGatewayWhileSessionsSendBusinessFramesEndsThemAll) {
  StartSimulator();
  StartGateway();
  constexpr int kSessions = 4;
  struct Sender {
    int answered = 0;
    client::ClientError error;
  };
  std::vector<Sender> senders(kSessions);
  std::mutex mutex;
  std::condition_variable changed;
  int settled = 0;  // senders that had their first answer, or failed before it
  const auto settle = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    ++settled;
    changed.notify_all();
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      Sender& sender = senders[static_cast<size_t>(i)];
      client::ClientSession session;
      client::LogonReply reply;
      // Sizes on both sides of the compression threshold.
      const std::string data(1000 + 5000 * static_cast<size_t>(i), static_cast<char>('a' + i));
      if (Logon(session, Person("op1", "pw1"), false, &reply, &sender.error)) {
        const client::RequestFields fields = testing::EchoFields("op1");
        // The loop only ends when a send fails or an echo differs, so each sender runs until the
        // gateway drops its connection.
        for (;;) {
          client::ReceivedMessage message;
          AnsHead head{};
          std::string echoed;
          if (!testing::SendEcho(session, fields, data, &message, &head, &echoed, &sender.error)) {
            break;
          }
          if (echoed != data) {
            sender.error.text = "echo differs";
            break;
          }
          if (++sender.answered == 1) settle();
        }
      }
      if (sender.answered == 0) settle();
    });
  }
  bool flowing;
  {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for with a predicate returns false if 60 s pass before every sender settled. The result
    // is asserted only after the threads are joined, because returning from the test with joinable
    // threads would terminate the program.
    flowing =
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return settled == kSessions; });
  }
  gate_.Signal(SIGINT);
  const int exit_status = gate_.Wait(60000);
  // A negative status is treated as the gateway not having exited in time. It is then killed,
  // because the senders only stop when their connection fails and join would otherwise wait
  // forever.
  if (exit_status < 0) gate_.Signal(SIGKILL);  // the senders end once their peer is gone
  for (std::thread& t : threads) t.join();

  ASSERT_TRUE(flowing);
  EXPECT_EQ(exit_status, 0) << GateOut();
  for (const Sender& sender : senders) {
    EXPECT_GE(sender.answered, 1) << sender.error.text;
    // Every sender must end with its connection lost, not refused or timed out, which is what
    // shows none was left waiting.
    EXPECT_EQ(sender.error.status, client::ClientStatus::kLost) << sender.error.text;
  }
  // Exactly one logoff per session: none missed and none logged twice.
  EXPECT_EQ(Count(SimOut(), "logoff client user=op1"), kSessions) << SimOut();
  EXPECT_NE(GateOut().find("Service is ended! Thank you use VeldGate!"), std::string::npos);
}

TEST_F(SessionsTest, ResetTimeRenewsTheServerLinkWhileTrafficFlows) {
  // ResetTime is set in the registry before the gateway starts. About 7 s of echoes at 300 ms
  // apart must see at least two link renewals without a single failed request.
  testing::SetRegistryNumber(root_, "ResetTime", 2);
  StartSimulator();
  StartGateway();
  client::ClientSession session;
  client::LogonReply reply;
  client::ClientError error;
  ASSERT_TRUE(Logon(session, Person("op1", "pw1"), false, &reply, &error)) << error.text;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(7);
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    const std::string data = "request " + std::to_string(answered);
    client::ReceivedMessage message;
    AnsHead head{};
    std::string echoed;
    ASSERT_TRUE(testing::SendEcho(session, testing::EchoFields("op1"), data, &message, &head,
                                  &echoed, &error))
        << error.text << GateOut();
    EXPECT_EQ(message.msgtype, "41");
    EXPECT_EQ(echoed, data);
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_GE(answered, 10);
  EXPECT_GE(Count(GateOut(), "SslReset:OK!"), 2) << GateOut();
  EXPECT_GE(Count(SimOut(), "SSL reset done, new handshake ok"), 2);
}

TEST_F(SessionsTest, GatewayLogonDownloadsANewAddressTableInChunksOnlyWhenVersionsDiffer) {
  std::string table(40000, '\0');
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<char>('a' + i % 26);
  // The simulator serves the address file; keep the loopback sections the setup wrote so
  // the gateway can still reach it with the new table.
  std::string current = ReadFile(root_.Sub("var/lib/veldgate/Public/Config/address.conf"));
  // The new content is padded so the file is exactly 40000 bytes, e.g. a 1200-byte current file
  // plus 2 plus 38798. If the current file were over 39998 bytes, the unsigned count would wrap,
  // substr would take the whole table, and the size assertion would fail.
  std::string served = current + "\n;" + table.substr(0, 40000 - current.size() - 2);
  ASSERT_EQ(served.size(), 40000u);
  testing::WriteFile(sim_dir_ + "files/Config/address.conf", served);
  StartSimulator("0000000002");
  StartGateway();
  const std::string file_service = "service=KESTRA/FTP_A_BULLET/04";
  // 40000 bytes arrive as 15360 + 15360 + 9280, and a fourth, empty chunk ends the transfer, so
  // four requests.
  EXPECT_EQ(Count(SimOut(), file_service), 4) << SimOut();  // 15360, 15360, 9280, then 0
  EXPECT_EQ(ReadFile(root_.Sub("var/lib/veldgate/Public/Config/address.conf")), served);
  // The gateway stores the downloaded version, which is what makes the second start below skip the
  // download.
  std::string registry = ReadFile(root_.Sub("etc/veldgate/VELDBASE.reg"));
  EXPECT_NE(registry.find("\"GateConfigVersion\"=\"0000000002\""), std::string::npos) << registry;

  // The same version again: no download.
  gate_.Signal(SIGINT);
  ASSERT_EQ(gate_.Wait(60000), 0);
  // A second gateway starts on the same instance and port once the first has exited, and logs to
  // its own file. An unchanged count of four shows that equal versions fetch nothing.
  ChildProcess again;
  ASSERT_TRUE(again.Start({testing::BinDir() + "/veldgate", "-debug", "GATE0001", "secret", "1234"},
                          {"VELDGATE_ROOT=" + root_.path()}, root_.Sub("gate2.out")));
  ASSERT_TRUE(testing::WaitForListening(gate_port_, 20000));
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(60000), 0);
  EXPECT_EQ(Count(SimOut(), file_service), 4);
}

}  // namespace
}  // namespace veld

namespace veld {
namespace {

// The command line as an operator and the administrator use it: veld logs in and out, the
// administrator lists the online sessions and ends one by its SessionId.
TEST_F(SessionsTest, AdministratorListsAndEndsSessionsWithVeld) {
  StartSimulator();
  StartGateway();
  testing::WriteFile(root_.Sub("op1.pw"), "pw1\n");
  testing::WriteFile(root_.Sub("admin.pw"), "secret\n");
  const std::string veld = testing::BinDir() + "/veld";
  const std::string port = std::to_string(gate_port_);
  std::string out;
  // veld logs in and out in one run, which gives one of the op1 logoffs counted below.
  EXPECT_EQ(RunProgram({veld, "login", "-u", "op1", "--port", port, "--password-file",
                        root_.Sub("op1.pw")},
                       {}, &out),
            0)
      << out;

  client::ClientSession held;
  client::LogonReply reply;
  client::ClientError error;
  ASSERT_TRUE(Logon(held, Person("op1", "pw1"), false, &reply, &error)) << error.text;
  const std::vector<std::string> admin = {veld,       "local",           "-u",
                                          "GATE0001", "--console",       "--port",
                                          port,       "--password-file", root_.Sub("admin.pw"),
                                          "--name",   "ONLINE"};
  std::vector<std::string> list = admin;
  // Type 01 lists the online sessions. The list must show the held session's SessionId and the
  // administrator's own console session.
  list.insert(list.end(), {"--type", "01"});
  ASSERT_EQ(RunProgram(list, {}, &out), 0) << out;
  EXPECT_NE(out.find(reply.session_id), std::string::npos) << out;  // the held session
  EXPECT_NE(out.find("GATE0001"), std::string::npos) << out;        // and the console itself

  std::vector<std::string> end = admin;
  // Type 02 with a SessionId ends that session. The held client then sees its connection drop.
  end.insert(end.end(), {"--type", "02", "--data", reply.session_id});
  ASSERT_EQ(RunProgram(end, {}, &out), 0) << out;
  // The ended session's thread leaves within its 5-second wake-up and logs it off.
  held.SetTimeout(15000);
  client::ReceivedMessage message;
  AnsHead head{};
  EXPECT_FALSE(held.ReceiveReply(&message, &head, nullptr, &error));
  EXPECT_EQ(error.status, client::ClientStatus::kLost) << error.text;
  // At least two op1 logoffs: one from veld's own login and logout, and one for the ended held
  // session.
  EXPECT_GE(Count(SimOut(), "logoff client user=op1"), 2);

  std::vector<std::string> unknown = admin;
  // An unknown SessionId makes veld exit with 1 and print EF00.
  unknown.insert(unknown.end(), {"--type", "02", "--data", "S9999999"});
  EXPECT_EQ(RunProgram(unknown, {}, &out), 1) << out;
  EXPECT_NE(out.find("EF00"), std::string::npos) << out;
}

}  // namespace
}  // namespace veld
