// The administration signals of a running gateway, with kestra-sim, veldgate and
// workstation clients as real processes: SIGHUP reloads the permission tables from their
// files without ending the sessions logged in and reopens the logs after a log rotation
// moved them; SIGUSR1 writes the session table to the log.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "simulator.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "veldclient/byte_stream.h"
#include "veldclient/client_session.h"
#include "veldclient/message.h"

namespace veld {
namespace {

using testing::ReadFile;
using testing::TempRoot;
using testing::WriteFile;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits until `done` holds for the content of `path`, woken by inotify each time the file
// is written to. False after `timeout_ms`.
bool WaitForFile(const std::string& path, const std::function<bool(const std::string&)>& done,
                 int timeout_ms) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  const bool watched = inotify_add_watch(fd, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE) >= 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool met = false;
  while (watched && !(met = done(ReadFile(path)))) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    pollfd event{fd, POLLIN, 0};
    if (left <= 0 || poll(&event, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
  }
  close(fd);
  return met;
}

client::Credentials Person(const char* user, const char* password) {
  client::Credentials who;
  who.user = user;
  who.password = password;
  return who;
}

class SignalsTest : public testing::InstanceTest {
 protected:
  void SetUp() override {
    std::string out;
    ASSERT_EQ(
        testing::SetupInstance(root_, "GATE0001", gate_port_, sim_port_,
                               {"--operator", "op1:pw1", "--service-right", "op1:BANK:ECHO"}, &out),
        0)
        << out;
    ASSERT_TRUE(testing::StartSimulator(sim_, root_, sim_port_));
    ASSERT_TRUE(
        gate_.Start({testing::BinDir() + "/veldgate", "-debug", "GATE0001", "secret", "1234"},
                    {"VELDGATE_ROOT=" + root_.path()}, root_.Sub("gate.out")));
    ASSERT_TRUE(testing::WaitForListening(gate_port_, 20000)) << GateOut();
  }

  void TearDown() override {
    gate_.Signal(SIGKILL);
    sim_.Signal(SIGTERM);
    sim_.Wait(5000);
    EXPECT_EQ(testing::SanitizerReport(GateOut()), "");
  }

  // The gateway's console copy of its log (UTF-8).
  std::string GateOut() const { return ReadFile(root_.Sub("gate.out")); }
  std::string GatePath(const std::string& relative) const {
    return root_.Sub("var/lib/veldgate/" + relative);
  }

  // Sends `signal` and waits until the console shows `line` once more than before.
  void SignalAndWait(int signal, const std::string& line) {
    const int before = Count(GateOut(), line);
    gate_.Signal(signal);
    ASSERT_TRUE(WaitForFile(
        root_.Sub("gate.out"), [&](const std::string& out) { return Count(out, line) > before; },
        30000))
        << GateOut();
  }

  bool Logon(client::ClientSession& session, const client::Credentials& who,
             client::ClientError* error) {
    client::LogonReply reply;
    return session.Connect("127.0.0.1", gate_port_, 15000, error) &&
           session.Logon(who, &reply, error);
  }

  // One ECHO request on `session`; true when the echo came back whole.
  bool Echo(client::ClientSession& session, const std::string& data, client::ClientError* error) {
    client::RequestFields fields;
    fields.domain = "BANK";
    fields.name = "ECHO";
    fields.type = "01";
    fields.user_id = "op1";
    fields.operator_id = "op1";
    client::MemorySource source(data);
    client::ReceivedMessage message;
    AnsHead head{};
    std::string echoed;
    client::MemorySink sink(&echoed);
    return session.Send(client::BuildRequestHead(fields, data.size()), &source, data.size(),
                        error) &&
           session.ReceiveReply(&message, &head, &sink, error) && echoed == data;
  }

  // The day files of the gateway log (Log/Gate*.log) and their content.
  std::vector<std::pair<std::string, std::string>> DayLogs() const {
    std::vector<std::pair<std::string, std::string>> logs;
    DIR* dir = opendir(GatePath("Log").c_str());
    if (dir == nullptr) return logs;
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.rfind("Gate", 0) == 0 && name.size() > 4 &&
          name.compare(name.size() - 4, 4, ".log") == 0) {
        logs.emplace_back(name, ReadFile(GatePath("Log/" + name)));
      }
    }
    closedir(dir);
    return logs;
  }
};

TEST_F(SignalsTest, HangUpReloadsTheTablesWhileASessionGoesOnAndABadTableKeepsThemAll) {
  // The same instance's tables with a second operator, made by veldgate-setup elsewhere
  // under the same PIN, as an administrator would prepare them.
  TempRoot other;
  std::string out;
  ASSERT_EQ(testing::SetupInstance(other, "GATE0001", gate_port_, sim_port_,
                                   {"--operator", "op1:pw1", "--operator", "op2:pw2",
                                    "--service-right", "op1:BANK:ECHO"},
                                   &out),
            0)
      << out;

  client::ClientSession first;
  client::ClientError error;
  ASSERT_TRUE(Logon(first, Person("op1", "pw1"), &error)) << error.text;
  ASSERT_TRUE(Echo(first, "before the reload", &error)) << error.text;
  {
    client::ClientSession refused;
    EXPECT_FALSE(Logon(refused, Person("op2", "pw2"), &error));
  }
  // A second session keeps relaying requests while the tables and lists are swapped.
  client::ClientSession busy;
  ASSERT_TRUE(Logon(busy, Person("op1", "pw1"), &error)) << error.text;
  std::atomic<bool> stop{false};
  int busy_echoes = 0;
  bool busy_failed = false;
  client::ClientError busy_error;
  std::thread traffic([&] {
    while (!stop) {
      if (!Echo(busy, "echo " + std::to_string(busy_echoes), &busy_error)) {
        busy_failed = true;
        return;
      }
      ++busy_echoes;
    }
  });
  // Stopped and joined also when an assertion ends the test early.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, traffic};

  // Replaced as a copy tool does it: the new file is renamed over the old one.
  for (const char* table : {"UserTable.dat", "UserRightTable.dat"}) {
    const std::string target = GatePath(std::string("Data/") + table);
    WriteFile(target + ".new", ReadFile(other.Sub(std::string("var/lib/veldgate/Data/") + table)));
    ASSERT_EQ(std::rename((target + ".new").c_str(), target.c_str()), 0);
  }
  SignalAndWait(SIGHUP, "SIGHUP: reload done");
  EXPECT_NE(GateOut().find("reloaded: 2 users, 0 groups, 1 user rights"), std::string::npos)
      << GateOut();
  EXPECT_NE(GateOut().find("client addresses"), std::string::npos);

  EXPECT_TRUE(Echo(first, "after the reload", &error)) << error.text;
  {
    client::ClientSession second;
    EXPECT_TRUE(Logon(second, Person("op2", "pw2"), &error)) << error.text;
  }

  // A user table cut short is not taken: every table in use stays, op2 included.
  const std::string users = ReadFile(GatePath("Data/UserTable.dat"));
  WriteFile(GatePath("Data/UserTable.dat"), users.substr(0, users.size() / 2 + 1));
  SignalAndWait(SIGHUP, "SIGHUP: reload done");
  EXPECT_NE(GateOut().find("permission tables not reloaded, the tables in use stay: "
                           "UserTable.dat did not load completely"),
            std::string::npos)
      << GateOut();
  EXPECT_TRUE(Echo(first, "after the refused reload", &error)) << error.text;
  {
    client::ClientSession third;
    EXPECT_TRUE(Logon(third, Person("op2", "pw2"), &error)) << error.text;
  }
  stop = true;
  traffic.join();
  EXPECT_FALSE(busy_failed) << busy_error.text;
  EXPECT_GE(busy_echoes, 1);
}

TEST_F(SignalsTest, HangUpAfterTheDayLogWasMovedStartsANewFileAndUserOneReportsTheSessions) {
  client::ClientSession session;
  client::ClientError error;
  ASSERT_TRUE(Logon(session, Person("op1", "pw1"), &error)) << error.text;

  const auto before = DayLogs();
  ASSERT_EQ(before.size(), 1u);
  const std::string moved = GatePath("Log/" + before[0].first + ".1");
  ASSERT_EQ(std::rename(GatePath("Log/" + before[0].first).c_str(), moved.c_str()), 0);
  SignalAndWait(SIGHUP, "SIGHUP: reload done");

  // The lines after the reopen are in a new day file, none in the moved one.
  const auto after = DayLogs();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].second.find("reopened: gate log"), std::string::npos) << after[0].second;
  EXPECT_NE(after[0].second.find("SIGHUP: reload done"), std::string::npos);
  EXPECT_EQ(ReadFile(moved).find("reopened: gate log"), std::string::npos);

  SignalAndWait(SIGUSR1, "session: user=op1 ");
  const std::string log = DayLogs()[0].second;
  // The connection that found the port open may still be in the table: it is not counted
  // here.
  for (const char* part : {" 1 logged on (MaxSessions ", "since start-up: 1 logons, ",
                           "0 logons refused at MaxSessions, 1 reloads\r\n"}) {
    EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
  }
  EXPECT_NE(log.find("session: user=op1 kind=operator peer=127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("server link=up session id=S"), std::string::npos) << log;
  EXPECT_TRUE(Echo(session, "still linked", &error)) << error.text;
}

}  // namespace
}  // namespace veld
