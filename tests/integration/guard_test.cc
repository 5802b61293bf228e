// The gateway under load and attack, end to end: a central server that stops answering,
// a descriptor limit reached by connections that never log on, and MaxSessions. Real
// processes on loopback, each test on its own instance made by veldgate-setup.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "echo_request.h"
#include "platform/registry.h"
#include "platform/socket.h"
#include "qelt/digest.h"
#include "simulator.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "veldclient/client_session.h"
#include "veldclient/logon_crypto.h"

namespace veld {
namespace {

using testing::ChildProcess;
using testing::ReadFile;
using testing::TempRoot;
using Clock = std::chrono::steady_clock;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Descriptors the process `pid` holds open now; -1 when they cannot be listed.
int OpenDescriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// Polls `done` every 20 ms until it holds or `limit` passes; true when it held.
template <class Condition>
bool WaitUntil(Condition done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A plain TCP connection to the gateway from this process; -1 when refused.
platform::UniqueFd Dial(uint16_t port) {
  platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fd.Reset();
  return fd;
}

class GuardTest : public testing::InstanceTest {
 protected:
  void SetUp() override {
    std::string out;
    ASSERT_EQ(testing::SetupInstance(root_, "GATE0001", gate_port_, sim_port_,
                                     testing::OperatorInGroup({"--service-right", "op1:BANK:ECHO"}),
                                     &out),
              0)
        << out;
  }

  void TearDown() override {
    sim_.Signal(SIGCONT);
    gate_.Signal(SIGKILL);
    sim_.Signal(SIGTERM);
    sim_.Wait(5000);
    EXPECT_EQ(testing::SanitizerReport(GateOut()), "");
    EXPECT_EQ(testing::SanitizerReport(SimOut()), "");
  }

  void StartSimulator() { ASSERT_TRUE(testing::StartSimulator(sim_, root_, sim_port_)); }

  // Starts the gateway; with `descriptors` > 0 under that soft and hard descriptor limit.
  void StartGateway(int descriptors = 0) {
    std::vector<std::string> argv;
    if (descriptors > 0) {
      const std::string limit = std::to_string(descriptors);
      argv = {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"};
    }
    for (const char* word : {"/veldgate", "-debug", "GATE0001", "secret", "1234"}) {
      argv.push_back(word[0] == '/' ? testing::BinDir() + word : word);
    }
    ASSERT_TRUE(gate_.Start(argv, {"VELDGATE_ROOT=" + root_.path()}, root_.Sub("gate.out")));
    ASSERT_TRUE(testing::WaitForListening(gate_port_, 20000)) << GateOut();
  }

  std::string GateOut() const { return ReadFile(root_.Sub("gate.out")); }
  std::string SimOut() const { return ReadFile(root_.Sub("sim.out")); }

  bool Logon(client::ClientSession& session, const char* user, const char* password,
             client::LogonReply* reply, client::ClientError* error) {
    client::Credentials who;
    who.user = user;
    who.password = password;
    return session.Connect("127.0.0.1", gate_port_, 15000, error) &&
           session.Logon(who, reply, error);
  }

  // One echo through a logged-on session.
  static bool Echo(client::ClientSession& session, const std::string& data,
                   client::ClientError* error) {
    client::ReceivedMessage message;
    AnsHead head{};
    std::string echoed;
    return testing::SendEcho(session, testing::EchoFields("op1"), data, &message, &head, &echoed,
                             error) &&
           echoed == data;
  }
};

// The central server stops (its port still takes connections, nothing answers): a
// workstation that gives up while its logon waits for the server link takes the session
// thread and its descriptors with it at once, not after the idle limit.
TEST_F(GuardTest, LogonWaitingForAStoppedServerEndsWhenItsClientLeaves) {
  StartSimulator();
  StartGateway();
  {
    // A logon that works first, so the gateway's own start-up traffic is over.
    client::ClientSession session;
    client::LogonReply reply;
    client::ClientError error;
    ASSERT_TRUE(Logon(session, "op1", "pw1", &reply, &error)) << error.text;
  }
  ASSERT_TRUE(WaitUntil([&] { return Count(GateOut(), "removefromthread table is ok!") >= 1; },
                        std::chrono::seconds(30)));
  const int idle_descriptors = OpenDescriptors(gate_.pid());
  ASSERT_GT(idle_descriptors, 0);
  sim_.Signal(SIGSTOP);

  constexpr int kClients = 5;
  std::vector<platform::UniqueFd> clients;
  for (int i = 0; i < kClients; ++i) {
    platform::UniqueFd fd = Dial(gate_port_);
    ASSERT_TRUE(fd.valid());
    std::string challenge(16, '\0');
    ASSERT_EQ(recv(fd.get(), challenge.data(), 16, MSG_WAITALL), 16);
    client::LogonFields fields;
    fields.user_id = "op1";
    fields.proof = client::LogonProof(qelt::PasswordDigest("pw1"), challenge);
    fields.product = "VELD0001";
    fields.version = "1.00.00";
    const std::string frame = client::BuildLogonFrame(fields);
    ASSERT_EQ(send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    clients.push_back(std::move(fd));
  }
  // Every logon has reached the server link (the stopped server took the connections).
  ASSERT_TRUE(WaitUntil([&] { return Count(GateOut(), "操作员登录成功") >= 1 + kClients; },
                        std::chrono::seconds(30)))
      << GateOut();
  ASSERT_TRUE(
      WaitUntil([&] { return OpenDescriptors(gate_.pid()) >= idle_descriptors + 2 * kClients; },
                std::chrono::seconds(10)));
  const int ended_before = Count(GateOut(), "removefromthread table is ok!");

  const auto left = Clock::now();
  clients.clear();  // the workstations give up
  ASSERT_TRUE(WaitUntil(
      [&] { return Count(GateOut(), "removefromthread table is ok!") >= ended_before + kClients; },
      std::chrono::seconds(25)))
      << GateOut();
  EXPECT_LT(Clock::now() - left, std::chrono::seconds(5));
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(gate_.pid()) <= idle_descriptors; },
                        std::chrono::seconds(5)))
      << OpenDescriptors(gate_.pid()) << " open, " << idle_descriptors << " before";
  EXPECT_GE(Count(GateOut(), "the client has closed the connection"), kClients) << GateOut();
}

// Without any client leaving, ServerConnectTimeout ends the wait for a stopped server and
// the workstation gets the refusal.
TEST_F(GuardTest, StoppedServerRefusesTheLogonAfterServerConnectTimeout) {
  testing::SetRegistryNumber(root_, "ServerConnectTimeout", 2);
  StartSimulator();
  StartGateway();
  sim_.Signal(SIGSTOP);
  client::ClientSession session;
  client::LogonReply reply;
  client::ClientError error;
  const auto start = Clock::now();
  EXPECT_FALSE(Logon(session, "op1", "pw1", &reply, &error));
  EXPECT_EQ(error.status, client::ClientStatus::kRefused) << error.text;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));
  EXPECT_NE(GateOut().find("no server link within ServerConnectTimeout"), std::string::npos)
      << GateOut();
}

TEST_F(GuardTest, MaxSessionsRefusesFurtherLogonsUntilOneEnds) {
  testing::SetRegistryNumber(root_, "MaxSessions", 1);
  StartSimulator();
  StartGateway();
  client::LogonReply reply;
  client::ClientError error;
  auto first = std::make_unique<client::ClientSession>();
  ASSERT_TRUE(Logon(*first, "op1", "pw1", &reply, &error)) << error.text;

  client::ClientSession second;
  EXPECT_FALSE(Logon(second, "grp1", "gpw", &reply, &error));
  EXPECT_EQ(error.status, client::ClientStatus::kRefused);
  EXPECT_EQ(reply.result, 'F');
  EXPECT_NE(error.text.find("VELD网关登录用户数已达上限,请稍候再尝试登录!"), std::string::npos)
      << error.text;
  EXPECT_NE(GateOut().find("MaxSessions=1 reached:IP=127.0.0.1,UserName=grp1    "),
            std::string::npos)
      << GateOut();

  ASSERT_TRUE(first->Logout(&error)) << error.text;
  first.reset();
  // The slot is free once the first session's thread has ended.
  EXPECT_TRUE(WaitUntil(
      [&] {
        client::ClientSession again;
        client::ClientError ignored;
        return Logon(again, "grp1", "gpw", &reply, &ignored);
      },
      std::chrono::seconds(30)));
}

// At its descriptor limit the gateway keeps its logged-on sessions, sheds connections
// that never log on, says so in its log, and takes logons again once descriptors free up.
TEST_F(GuardTest, DescriptorLimitShedsUnauthenticatedConnectionsAndRecovers) {
  constexpr int kLimit = 64;
  StartSimulator();
  StartGateway(kLimit);
  EXPECT_NE(GateOut().find("RLIMIT_NOFILE soft=64 (was 64),hard=64"), std::string::npos)
      << GateOut();
  client::LogonReply reply;
  client::ClientError error;
  client::ClientSession working;
  ASSERT_TRUE(Logon(working, "op1", "pw1", &reply, &error)) << error.text;

  // Connections that only take the challenge, more than the gateway can hold.
  std::vector<platform::UniqueFd> idle;
  for (int i = 0; i < 2 * kLimit; ++i) {
    platform::UniqueFd fd = Dial(gate_port_);
    if (fd.valid()) idle.push_back(std::move(fd));
  }
  ASSERT_TRUE(WaitUntil(
      [&] { return GateOut().find("accept() failed with error 24") != std::string::npos; },
      std::chrono::seconds(30)))
      << GateOut();
  EXPECT_NE(GateOut().find("closed the newest connection not logged in"), std::string::npos);
  // At most a line a second about it.
  EXPECT_LT(Count(GateOut(), "accept() failed with error 24"), 40);

  ASSERT_TRUE(Echo(working, "still served", &error)) << error.text;

  idle.clear();
  EXPECT_TRUE(WaitUntil(
      [&] {
        client::ClientSession fresh;
        client::ClientError ignored;
        return Logon(fresh, "grp1", "gpw", &reply, &ignored);
      },
      std::chrono::seconds(60)))
      << GateOut();
  EXPECT_TRUE(Echo(working, "and after", &error)) << error.text;
}

// Password guesses from many connections at once: a handful are checked, the rest wait
// their turn or are refused unchecked, and the log grows by summaries, not a few lines a
// guess.
TEST_F(GuardTest, GuessingFromManyConnectionsIsThrottledAndItsLogBounded) {
  StartSimulator();
  StartGateway();
  const size_t log_before = GateOut().size();
  std::atomic<int> attempts{0};
  const auto until = Clock::now() + std::chrono::seconds(8);
  std::vector<std::thread> guessers;
  for (int t = 0; t < 50; ++t) {
    guessers.emplace_back([&] {
      while (Clock::now() < until) {
        client::ClientSession session;
        client::LogonReply reply;
        client::ClientError error;
        client::Credentials who;
        who.user = "op1";
        who.password = "guess";
        // Each guess gives up at the end of the test's time, as an impatient guesser does.
        const int left_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        if (left_ms <= 0 || !session.Connect("127.0.0.1", gate_port_, left_ms, &error)) break;
        EXPECT_FALSE(session.Logon(who, &reply, &error));
        ++attempts;
      }
    });
  }
  for (std::thread& t : guessers) t.join();

  // The gateway's own log: lines and the refusals of checked guesses, summaries included.
  ASSERT_TRUE(WaitUntil([&] { return Count(GateOut(), "登录失败次数过多") >= 1; },
                        std::chrono::seconds(10)));
  const std::string log = GateOut().substr(log_before);
  int checked = 0;
  const std::string refusal = "用户名或密码无效!:IP=127.0.0.1,UserName=op1     ";
  for (size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at + refusal.size(), end - at - refusal.size());
    checked += line.rfind(" repeated ", 0) == 0 ? std::stoi(line.substr(10)) : 1;
  }
  EXPECT_GE(attempts.load(), 50);
  // Five at once, then one after 1, 2 and 4 s (and the guesses that were in flight).
  EXPECT_LE(checked, 12) << log;
  EXPECT_GE(checked, 5) << log;
  EXPECT_LT(Count(log, "\n"), attempts.load()) << log;
  EXPECT_EQ(Count(log, "登录失败次数过多"), 1) << log;
  // Guesses that would have waited past the window were refused without a check.
  EXPECT_NE(log.find("登录尝试过于频繁,未检查即拒绝!:IP=127.0.0.1,UserName=op1"),
            std::string::npos);
}

}  // namespace
}  // namespace veld
