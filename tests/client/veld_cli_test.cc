// The veld program run as a process against a scripted gateway: help texts, readable and
// JSON output, and a clear message with its own exit status for every refusal, lost
// connection, time-out and missing input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_gateway.h"
#include "platform/text_encoding.h"
#include "support/child_process.h"

namespace veld::client {
namespace {

using testing::FakeConn;
using testing::FakeGateway;

// Full path of the veld binary in the test build's binary directory; every run in this file starts
// it from here.
std::string Veld() { return veld::testing::BinDir() + "/veld"; }

// Outcome of one run: status stays -1 until RunProgram fills it in, and output holds what the
// program printed.
struct VeldRun {
  int status = -1;
  std::string output;
};

// Puts the binary path in front, so callers pass only veld's own arguments, then runs it with an
// empty second argument and a limit of 60000 handed to RunProgram.
VeldRun RunVeld(std::vector<std::string> args) {
  args.insert(args.begin(), Veld());
  VeldRun run;
  run.status = veld::testing::RunProgram(args, {}, &run.output, 60000);
  return run;
}

// Arguments that log in as OP01 with the password in a file under `root`.
std::vector<std::string> LoginArgs(const veld::testing::TempRoot& root, uint16_t port,
                                   const std::string& command) {
  // Rewrites the same "pw" file on each call, so several calls on one root share it; the gateway
  // scripts expect the password "pw".
  veld::testing::WriteFile(root.Sub("pw"), "pw\n");
  // The command comes first so veld sees the subcommand before its options; "--timeout 2" keeps
  // the time-out case below short.
  return {command,           "--port",       std::to_string(port), "-u", "OP01",
          "--password-file", root.Sub("pw"), "--timeout",          "2"};
}

TEST(VeldCli, HelpExplainsEveryCommand) {
  // Top-level help must name every subcommand, the shared options and the exit-status section.
  const VeldRun top = RunVeld({"--help"});
  EXPECT_EQ(top.status, 0);
  for (const char* word : {"login", "request", "local", "serve", "ftp", "http", "--json",
                           "--password-file", "Exit status"}) {
    EXPECT_NE(top.output.find(word), std::string::npos) << word;
  }
  // ftp takes a second word, so its put and get help are checked apart.
  const std::vector<std::vector<std::string>> commands = {
      {"login"}, {"request"}, {"local"}, {"serve"}, {"ftp", "put"}, {"ftp", "get"}, {"http"}};
  // Taken by value so push_back changes a copy and not the list being walked.
  for (std::vector<std::string> command : commands) {
    command.push_back("--help");
    const VeldRun run = RunVeld(command);
    EXPECT_EQ(run.status, 0) << command[0];
    EXPECT_NE(run.output.find("Usage:"), std::string::npos) << command[0];
  }
  // A request given only --domain must fail with status 2, the same status the detached login
  // below gets for having no password.
  const VeldRun bad = RunVeld({"request", "--domain", "X"});
  EXPECT_EQ(bad.status, 2);
}

TEST(VeldCli, LoginAsServicePrintsTheLogonReplyAndLogsOut) {
  veld::testing::TempRoot root;
  bool logged_out = false;
  // The script plays the gateway side of the connection: it checks the logon, sends the reply,
  // then waits for the logout.
  FakeGateway gateway([&](FakeConn& conn) {
    const auto seen = testing::ReadLogon(conn, root.path(), "OP01", "pw");
    // In a service logon, offset 59 of the frame holds the service domain and name, each padded to
    // 16 characters.
    EXPECT_EQ(seen.frame.substr(59, 32), testing::Pad("KESTRA", 16) + testing::Pad("FEED", 16));
    // Kind '\3' in the logon reply is what the JSON output must report as kind 3, "registered
    // service".
    conn.SendPlain(seen.key, testing::LogonReplyPayload("E9", 'S', '\3', "SID00009", "hi"));
    // The flag is set only when the client's next message is an "EA" logout, which the script
    // answers with "EB".
    if (conn.ReadPlain(seen.key).substr(0, 2) == "EA") {
      logged_out = true;
      conn.SendPlain(seen.key, testing::ReplyHead("EB", "    ", "  ", 0));
    }
  });
  auto args = LoginArgs(root, gateway.port(), "login");
  for (const char* a : {"--service-domain", "KESTRA", "--service-name", "FEED", "--json"}) {
    args.push_back(a);
  }
  const VeldRun run = RunVeld(args);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\"session_id\":\"SID00009\",\"kind\":3,\"kind_name\":"
                            "\"registered service\""),
            std::string::npos)
      << run.output;
  // Join waits for the script to end, so logged_out is read only after the script can no longer
  // set it.
  gateway.Join();
  EXPECT_TRUE(logged_out);
}

TEST(VeldCli, RequestPrintsTheReplyWithItsNoteDecoded) {
  veld::testing::TempRoot root;
  // 30000 bytes of request data, sent after the 128-byte header.
  veld::testing::WriteFile(root.Sub("query.dat"), std::string(30000, 'q'));
  FakeGateway gateway([&](FakeConn& conn) {
    const auto seen = testing::AcceptLogon(conn, root.path(), "OP01", "pw");
    const std::string request = conn.ReadPlain(seen.key);
    // The request must be the 128-byte header followed by the whole data file.
    EXPECT_EQ(request.size(), 128u + 30000u);
    // The note travels GBK-encoded; the client must print it back as the UTF-8 text checked below.
    const std::string note = platform::Utf8ToGbk("查询成功");
    // The last ReplyHead argument, 11, is the length of "answer data" that follows the header.
    conn.SendPlain(seen.key, testing::ReplyHead("41", "0000", note, 11) + "answer data");
    testing::AcceptLogout(conn, seen.key);
  });
  auto args = LoginArgs(root, gateway.port(), "request");
  for (const char* a : {"--domain", "KESTRA", "--name", "QUERY", "--type", "01", "--data-file"}) {
    args.push_back(a);
  }
  args.push_back(root.Sub("query.dat"));
  const VeldRun run = RunVeld(args);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("retcode: 0000"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("note: 查询成功"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("answer data"), std::string::npos) << run.output;
}

TEST(VeldCli, JsonOutputAndReplyDataToAFile) {
  veld::testing::TempRoot root;
  FakeGateway gateway([&](FakeConn& conn) {
    const auto seen = testing::AcceptLogon(conn, root.path(), "OP01", "pw");
    conn.ReadPlain(seen.key);
    // A 40000-byte reply body, declared in the header and sent whole, which --out must write to
    // the file.
    conn.SendPlain(seen.key, testing::ReplyHead("41", "0000", "", 40000) + std::string(40000, 'r'));
    testing::AcceptLogout(conn, seen.key);
  });
  auto args = LoginArgs(root, gateway.port(), "request");
  for (const char* a :
       {"--domain", "KESTRA", "--name", "QUERY", "--type", "01", "--json", "--out"}) {
    args.push_back(a);
  }
  args.push_back(root.Sub("reply.dat"));
  const VeldRun run = RunVeld(args);
  EXPECT_EQ(run.status, 0) << run.output;
  // rfind with position 0 succeeds only when the output starts with this text, so the JSON object
  // is the first thing printed.
  EXPECT_EQ(run.output.rfind("{\"ok\":true,\"msgtype\":\"41\"", 0), 0u) << run.output;
  EXPECT_NE(run.output.find("\"retcode\":\"0000\""), std::string::npos);
  EXPECT_NE(run.output.find("\"data_size\":40000"), std::string::npos);
  EXPECT_EQ(veld::testing::ReadFile(root.Sub("reply.dat")), std::string(40000, 'r'));
}

TEST(VeldCli, EveryFailureHasAMessageAndItsExitStatus) {
  struct Case {
    const char* name;
    FakeGateway::Script script;
    int status;
    const char* message;
  };
  veld::testing::TempRoot root;
  const std::string dir = root.path();
  const std::string refusal_note = platform::Utf8ToGbk("该操作员无此权限!");
  // Each case gives a gateway script, the exit status expected and a fragment of the message: 1
  // for a refused logon or RETCODE, 4 for a lost connection, 5 for a time-out.
  const std::vector<Case> cases = {
      {"wrong password", [&](FakeConn& conn) { testing::ReadLogon(conn, dir, "OP01", "bad"); }, 1,
       "veld: error: logon refused"},
      {"RETCODE refusal",
       [&](FakeConn& conn) {
         const auto seen = testing::AcceptLogon(conn, dir, "OP01", "pw");
         conn.ReadPlain(seen.key);
         // An "E7" reply with RETCODE E001 and a GBK note; the message must carry the code and the
         // note decoded.
         conn.SendPlain(seen.key, testing::ReplyHead("E7", "E001", refusal_note, 0));
         testing::AcceptLogout(conn, seen.key);
       },
       1, "refused with RETCODE E001: 该操作员无此权限!"},
      {"connection lost while waiting for the reply",
       [&](FakeConn& conn) {
         const auto seen = testing::AcceptLogon(conn, dir, "OP01", "pw");
         // The script reads the request and returns without replying, which the client must report
         // as the gateway closing the connection.
         conn.ReadPlain(seen.key);
       },
       4, "veld: error: connection lost: the gateway closed the connection"},
      {"no reply in time",
       [&](FakeConn& conn) {
         const auto seen = testing::AcceptLogon(conn, dir, "OP01", "pw");
         conn.ReadPlain(seen.key);
         // Reading one more byte holds the connection open with no reply, so the client's 2-second
         // time-out fires.
         conn.Read(1);
       },
       5, "veld: error: timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh gateway on a fresh port per case, so no case sees another's connection.
    FakeGateway gateway(c.script);
    auto args = LoginArgs(root, gateway.port(), "request");
    for (const char* a : {"--domain", "KESTRA", "--name", "QUERY", "--type", "01"}) {
      args.push_back(a);
    }
    const VeldRun run = RunVeld(args);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }

  // A free port with nothing listening must give status 3 and "cannot connect".
  const VeldRun refused = RunVeld(LoginArgs(root, veld::testing::FreePort(), "login"));
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.output.find("veld: error: cannot connect"), std::string::npos);

  // Without a terminal and without a password file there is no password to be had.
  const VeldRun detached = [&] {
    VeldRun run;
    // setsid -w runs veld in a new session without a controlling terminal and waits for its exit,
    // and no password file is given.
    run.status = veld::testing::RunProgram({"/usr/bin/setsid", "-w", Veld(), "login", "-u", "OP01"},
                                           {}, &run.output, 30000);
    return run;
  }();
  EXPECT_EQ(detached.status, 2) << detached.output;
  EXPECT_NE(detached.output.find("no password"), std::string::npos) << detached.output;
}

TEST(VeldCli, ConsoleAdministratorListsOnlineSessions) {
  veld::testing::TempRoot root;
  FakeGateway gateway([&](FakeConn& conn) {
    // The logon is accepted with '\2' as the extra AcceptLogon argument, for the console
    // administrator.
    const auto seen = testing::AcceptLogon(conn, root.path(), "OP01", "pw", '\2');
    const std::string request = conn.ReadPlain(seen.key);
    EXPECT_EQ(request.substr(0, 2), "E6");
    // After the 2-character type and 26 further characters come 34 characters: GATE_MANAGER, the
    // name and type, the domain --console supplies.
    EXPECT_EQ(request.substr(2 + 26, 34),
              testing::Pad("GATE_MANAGER", 16) + testing::Pad("ONLINE", 16) + "01");
    // One record of 8 + 14 + 14 + 20 + 5 + 9 = 70 characters, the data size declared in the reply
    // head.
    const std::string record = testing::Pad("OP01", 8) + "20261212101500" + "20261212101612" +
                               testing::Pad("127.0.0.1", 20) + "40000" +
                               testing::Pad("SID00042", 9);
    conn.SendPlain(seen.key, testing::ReplyHead("E7", "0000", "", 70) + record);
    testing::AcceptLogout(conn, seen.key);
  });
  // The console port is GatePort + 1: point --port one below the fake.
  auto args = LoginArgs(root, static_cast<uint16_t>(gateway.port() - 1), "local");
  for (const char* a : {"--console", "--name", "ONLINE", "--type", "01"}) args.push_back(a);
  const VeldRun run = RunVeld(args);
  EXPECT_EQ(run.status, 0) << run.output;
  // Fields must be printed space-separated, the operator name keeping its 8-character padding.
  EXPECT_NE(run.output.find("OP01     20261212101500 20261212101612 127.0.0.1"), std::string::npos)
      << run.output;
}

TEST(VeldCli, ServeAnswersRequestsAsARegisteredService) {
  veld::testing::TempRoot root;
  FakeGateway gateway([&](FakeConn& conn) {
    const auto seen = testing::ReadLogon(conn, root.path(), "OP01", "pw");
    // Offset 17 of the logon frame carries "E8", the message type of a service logon.
    EXPECT_EQ(seen.frame.substr(17, 2), "E8");
    conn.SendPlain(seen.key, testing::LogonReplyPayload("E9", 'S', '\3', "SID00009", ""));
    // A "40" request whose header adds up to 128 characters; "000000004" is the length of the
    // "ping" data that follows.
    const std::string request = "40" + testing::Pad("TX77", 16) + testing::Pad("C7", 10) +
                                testing::Pad("KESTRA", 16) + testing::Pad("PRICE_FEED", 16) + "05" +
                                testing::Pad("OP01", 8) + testing::Pad("OP01", 8) + "000000004" +
                                "0" + testing::Pad("", 40) + "ping";
    conn.SendPlain(seen.key, request);
    const std::string reply = conn.ReadPlain(seen.key);
    EXPECT_EQ(reply.substr(0, 2), "41");
    EXPECT_EQ(reply.substr(2, 16), testing::Pad("TX77", 16));
    // RETCODE sits 60 characters after the 2-character type, and the echoed data starts right
    // after the 128-byte header.
    EXPECT_EQ(reply.substr(2 + 60, 4), "0000");
    EXPECT_EQ(reply.substr(128), "ping");
    // The gateway relays a service's "EA" to the central server and answers nothing: the
    // client must end the link itself rather than wait for an "EB".
    EXPECT_EQ(conn.ReadPlain(seen.key).substr(0, 2), "EA");
    // An empty one-byte read means the client closed the connection after sending "EA".
    EXPECT_EQ(conn.Read(1), "") << "the client did not end the link after its logout";
  });
  auto args = LoginArgs(root, gateway.port(), "serve");
  // --count 1 makes serve stop after one request, so the run ends with the logout checked above.
  for (const char* a : {"--domain", "KESTRA", "--name", "PRICE_FEED", "--echo", "--count", "1"}) {
    args.push_back(a);
  }
  const VeldRun run = RunVeld(args);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("request: 40"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace veld::client
