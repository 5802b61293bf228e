// The random source is made to fail through the legacy method hook, the one way to make
// RAND_bytes fail on demand.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "services/operator_login.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/memory_registry.h"
#include "services/login_fixture.h"
#include "services/logon_frame.h"

namespace veld::testing {
namespace {

// Renders each byte as two lowercase hex digits, so the bytes 0x0a 0xff become "0aff" and a binary
// key can be compared with the text openssl prints.
std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// First 32 hex digits of `openssl dgst -sha256` over `data`; "" when openssl is missing.
std::string OpensslDigest(const std::string& data, const std::string& dir) {
  // The data goes through a file under `dir` because the command reads its input from a path.
  const std::string in = dir + "/digest.in";
  WriteFile(in, data);
  // With -r the line starts with the hex digest and then the file name, so its first 32 characters
  // are the first 16 bytes of the digest; stderr is discarded so a failure only leaves the line
  // empty.
  FILE* p = popen(("openssl dgst -sha256 -r " + in + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return "";
  char line[256] = "";
  // When no line comes back the buffer is emptied, so substr yields "" rather than stale text.
  if (fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
  pclose(p);
  return std::string(line).substr(0, 32);
}

// A 17-byte prefix announcing `size` payload bytes.
std::string Prefix(uint32_t size) {
  // Bytes 0-3 and 5-8 both carry `size` in network byte order, byte 4 is '0' and bytes 9-16 stay
  // spaces; Prefix(128) starts 00 00 00 80 '0' 00 00 00 80.
  std::string prefix(17, ' ');
  const uint32_t be = htonl(size);
  memcpy(prefix.data(), &be, 4);
  prefix[4] = '0';
  memcpy(prefix.data() + 5, &be, 4);
  return prefix;
}

TEST(MakeChallengeTest, SixteenLowerCaseHexCharactersThatDiffer) {
  // Seventeen bytes leave room for the terminating NUL after the sixteen digits.
  char a[17], b[17];
  ASSERT_EQ(MakeChallenge(a), 1);
  ASSERT_EQ(MakeChallenge(b), 1);
  EXPECT_EQ(strlen(a), 16u);
  EXPECT_EQ(strspn(a, "0123456789abcdef"), 16u);
  // Two back-to-back challenges must differ, which a fixed challenge would fail.
  EXPECT_STRNE(a, b);
}

// A random source that always fails, installed for the life of the object.
class FailingRandom {
 public:
  // The current method is saved before the new one is installed; every hook other than bytes and
  // status stays null because method_ is value-initialized.
  FailingRandom() : saved_(RAND_get_rand_method()) {
    method_.bytes = [](unsigned char*, int) { return 0; };
    method_.status = [] { return 0; };
    RAND_set_rand_method(&method_);
  }
  // Restoring the saved method lets later code draw random bytes again, so the object should be
  // scoped tightly around the calls meant to fail.
  ~FailingRandom() { RAND_set_rand_method(saved_); }

 private:
  // The method in effect at construction, put back by the destructor.
  const RAND_METHOD* saved_;
  // Installed by pointer, so it has to live as long as it is the active method; keeping it in the
  // object ties the two lifetimes together.
  RAND_METHOD method_{};
};

TEST_F(LoginTest, FailingRandomSourceRefusesTheLoginWithoutAChallenge) {
  AddUser("OP01", "G1", "secret");
  {
    FailingRandom failing;
    // Starting with "x" lets the next check show that a failed MakeChallenge empties the buffer
    // instead of leaving old text in it.
    char challenge[17] = "x";
    EXPECT_EQ(MakeChallenge(challenge), 0);
    EXPECT_STREQ(challenge, "");
    // The login starts and finishes inside the scope so the session draws its challenge while the
    // random source fails.
    StartLogin();
    EXPECT_EQ(FinishLogin(), 0);
  }
  close(session_->client_socket);  // the session thread closes it after a refusal
  // An empty read shows the refusal came before any challenge was written to the client.
  EXPECT_EQ(ReadChallenge(), "");  // nothing was sent, not even a fixed challenge
  EXPECT_TRUE(Logged("CheckClientPassword: no random data for the challenge:IP=10.0.0.7"));
  session_->client_socket = -1;
}

TEST_F(LoginTest, OperatorGetsTheKeyTheClientAndOpensslDerive) {
  AddUser("OP01", "G1", "secret");
  ASSERT_EQ(LogOn("op01", "secret"), 1);  // codes compare without regard to case
  EXPECT_EQ(session_->kind, kKindOperator);
  EXPECT_STREQ(session_->user_code, "op01    ");  // as received
  EXPECT_STREQ(session_->group_code, "G1      ");
  EXPECT_STREQ(session_->product_id, "VELD0001");
  EXPECT_STREQ(session_->product_version, "1.00.00");
  EXPECT_EQ(message_[0], '\0');
  // The gateway's key must equal the one the client side derives on its own from the same
  // password, challenge and code.
  EXPECT_EQ(SessionKey(), ClientKey("op01"));
  // The key is the digest of the 88 bytes proof, identifier, challenge, stored digest.
  const std::string proof = client::LogonProof(stored_, challenge_);
  // The same bytes are digested again by the openssl command line, independently of the gateway's
  // code.
  const std::string openssl =
      OpensslDigest(proof + "op01    " + challenge_ + stored_, root_.path());
  // Asserting the size stops the test rather than comparing against "" when the command is missing
  // or fails.
  ASSERT_EQ(openssl.size(), 32u) << "the openssl command line is needed";
  // Because the 32 hex digits match, the session key is exactly the first 16 bytes of the SHA-256
  // digest.
  EXPECT_EQ(Hex(SessionKey()), openssl);
  EXPECT_TRUE(
      Logged("操作员登录成功:IP=10.0.0.7,UserName=op01    ,产品号:[VELD0001],版本号:[1.00.00]"));
}

TEST_F(LoginTest, ProductAndVersionAreCutToTheirWidths) {
  AddUser("OP01", "G1", "secret");
  client::LogonFields fields;
  fields.product = "PRODUCT-LONG";
  fields.version = "1.2.3.4.5";
  ASSERT_EQ(LogOn("OP01", "secret", fields), 1);
  EXPECT_STREQ(session_->product_id, "PRODUCT-");
  EXPECT_STREQ(session_->product_version, "1.2.3.4");
}

TEST_F(LoginTest, GroupIsSearchedFirstAndItsLeaderMustSendE0) {
  AddUser("LEAD", "G9", "userpw");
  AddGroup("LEAD", "leaderpw");
  // LEAD is also a user in G9 with another password, yet the group's password succeeds and the
  // session is a group leader, so groups are looked up before users.
  ASSERT_EQ(LogOn("LEAD", "leaderpw"), 1);
  EXPECT_EQ(session_->kind, kKindGroupLeader);
  // A leader's group code is its own code padded to eight characters.
  EXPECT_STREQ(session_->group_code, "LEAD    ");
  EXPECT_EQ(SessionKey(), ClientKey("LEAD"));
  EXPECT_TRUE(Logged("组长登录成功:IP=10.0.0.7,UserName=LEAD    "));
}

TEST_F(LoginTest, GroupLeaderSendingE8IsRefusedWithoutASuccessLine) {
  AddGroup("LEAD", "leaderpw");
  client::LogonFields fields;
  // Setting service makes the frame use the E8 layout with domain and name, which a group leader
  // may not send.
  fields.service = true;
  fields.service_domain = "DOM";
  fields.service_name = "SVC";
  EXPECT_EQ(LogOn("LEAD", "leaderpw", fields), 0);
  // Only the refusal line may appear; a success line written before the message type is checked
  // would fail this.
  EXPECT_FALSE(Logged("组长登录成功"));
  EXPECT_TRUE(Logged("无效的MSGTYPE:IP=10.0.0.7,UserName=LEAD    \r\n"));
}

TEST_F(LoginTest, WrongProofsUnknownCodesAndUpperCaseHexAreRefusedSilently) {
  AddUser("OP01", "G1", "secret");
  AddGroup("GRP1", "grouppw");
  struct Case {
    const char* user;
    const char* password;
    bool upper_case_proof;
  };
  // The cases are a wrong password, an unknown code, a group code answered with a user's password,
  // and the right password whose proof is sent in upper-case hex, which must be rejected although
  // it names the same bytes.
  for (const Case& c : {Case{"OP01", "wrong", false}, Case{"NOBODY", "secret", false},
                        Case{"GRP1", "secret", false}, Case{"OP01", "secret", true}}) {
    SCOPED_TRACE(c.user);
    // Each case gets its own connection and its own challenge.
    NewConnection(kKindOperator);
    EXPECT_EQ(LogOn(c.user, c.password, {}, c.upper_case_proof), 0);
    EXPECT_EQ(message_[0], '\0');
    // Not a byte goes back: an unknown code is refused exactly as a wrong proof is.
    char byte;
    // MSG_DONTWAIT makes recv return -1 at once when nothing is queued; 0 would mean the gateway
    // side had been closed.
    EXPECT_EQ(recv(client_, &byte, 1, MSG_DONTWAIT), -1);
    // One refusal text for every case, with the user and the peer.
    EXPECT_TRUE(Logged((std::string("用户名或密码无效!:IP=10.0.0.7,UserName=") +
                        client::WireUserId(c.user) + "\r\n")
                           .c_str()));
  }
  // Every success text checked in these tests contains this substring, so none of the four cases
  // logged a success of any kind.
  EXPECT_FALSE(Logged("登录成功"));
}

TEST_F(LoginTest, GateAdministratorOnTheConsolePort) {
  // The gate administrator needs no table entry: only the connection kind is set before logging
  // on.
  NewConnection(kKindGateAdmin);
  ASSERT_EQ(LogOn("b001", "gatepw"), 1);
  EXPECT_EQ(session_->kind, kKindGateAdmin);
  // The code is kept in the case it was sent, padded to eight.
  EXPECT_STREQ(session_->user_code, "b001    ");
  EXPECT_EQ(SessionKey(), ClientKey("b001"));
  EXPECT_TRUE(
      Logged("网关管理员登录成功:IP=10.0.0.7,UserName=b001    ,产品号:[VELD0001],版本号[1.00.00]"));
}

TEST_F(LoginTest, GateAdministratorRefusalsAreLogged) {
  AddUser("OP01", "G1", "secret");  // table users do not log in on the console port
  client::LogonFields service;
  service.service = true;
  struct Case {
    const char* user;
    const char* password;
    bool e8;
    const char* line;
  };
  // The cases are another administrator code, a table user, B001 with a wrong password, and B001
  // with the right password but a service frame; each must leave its own log line.
  for (const Case& c :
       {Case{"B002", "gatepw", false,
             "网关管理员必须是和网点代码一致!:IP=10.0.0.7,UserName=B002    \r\n"},
        Case{"OP01", "secret", false,
             "网关管理员必须是和网点代码一致!:IP=10.0.0.7,UserName=OP01    \r\n"},
        Case{"B001", "other", false, "网关管理员密码无效!:IP=10.0.0.7,UserName=B001    \r\n"},
        Case{"B001", "gatepw", true, "无效的MSGTYPE!:IP=10.0.0.7,UserName=B001    \r\n"}}) {
    SCOPED_TRACE(c.line);
    NewConnection(kKindGateAdmin);
    // Default fields send the E0 layout; only the last case sends the service layout.
    EXPECT_EQ(LogOn(c.user, c.password, c.e8 ? service : client::LogonFields{}), 0);
    EXPECT_TRUE(Logged(c.line));
  }
}

TEST_F(LoginTest, ServiceLoginNeedsAServiceRight) {
  AddUser("SVC1", "G1", "svcpw");
  client::LogonFields fields;
  fields.service = true;
  fields.service_domain = "TRADE";
  fields.service_name = "QUOTES";
  fields.product = "SRV00001";
  fields.version = "2.0.0";

  // No right yet: the password is good, the registration is refused, and no success is
  // logged for it.
  EXPECT_EQ(LogOn("SVC1", "svcpw", fields), 0);
  EXPECT_FALSE(Logged("服务登录成功"));
  // Domain and name are logged padded to sixteen characters.
  EXPECT_TRUE(Logged(
      "无权注册服务![TRADE           ],[QUOTES          ]:IP=10.0.0.7,UserName=SVC1    \r\n"));

  // A right with domain "*ALL" and kind 'S' matches the TRADE domain that the frame names.
  AddRight("SVC1", "*ALL", "QUOTES", 'S');
  // A new connection gives the retry its own challenge.
  NewConnection(kKindOperator);
  ASSERT_EQ(LogOn("SVC1", "svcpw", fields), 1);
  EXPECT_EQ(session_->kind, kKindService);
  EXPECT_STREQ(session_->service_domain, "TRADE           ");
  EXPECT_STREQ(session_->service_name, "QUOTES          ");
  EXPECT_STREQ(session_->product_id, "SRV00001");
  EXPECT_STREQ(session_->group_code, "G1      ");
  EXPECT_EQ(SessionKey(), ClientKey("SVC1"));
  // A shorter version is padded with spaces to seven characters: "2.0.0" is logged as "2.0.0  ".
  EXPECT_TRUE(
      Logged("服务登录成功:IP=10.0.0.7,UserName=SVC1    ,产品号:[SRV00001],版本号:[2.0.0  ]"));
}

TEST_F(LoginTest, ServiceRightMatchesDomainNameAndKindExactly) {
  AddRight("OTHER", "TRADE", "QUOTES", 'S');  // another user's right
  AddRight("SVC1", "TRADE", "ORDERS", 'F');   // not a service right
  AddRight("SVC1", "*ALL", "ORDERS", 'S');
  AddRight("SVC1", "TRADE", "QUOTES", 'S');
  // The session code is lower case and unpadded while the rights were stored under "SVC1", so the
  // user is matched without regard to case or padding.
  snprintf(session_->user_code, sizeof session_->user_code, "svc1");
  struct Case {
    const char* domain;
    const char* name;
    int expected;
  };
  // Three pass: the exact TRADE/QUOTES right, and ANY/ORDERS and TRADE/ORDERS through the "*ALL"
  // right rather than the 'F' one. Four fail: a lower-case domain, an unpadded "TRADE", ANY/QUOTES
  // (the QUOTES rights name TRADE or another user) and a lower-case name.
  for (const Case& c :
       {Case{"TRADE           ", "QUOTES          ", 1},
        Case{"ANY             ", "ORDERS          ", 1},
        Case{"TRADE           ", "ORDERS          ", 1},
        Case{"trade           ", "QUOTES          ", 0}, Case{"TRADE", "QUOTES          ", 0},
        Case{"ANY             ", "QUOTES          ", 0},
        Case{"TRADE           ", "quotes          ", 0}}) {
    SCOPED_TRACE(std::string(c.domain) + "/" + c.name);
    EXPECT_EQ(CheckServiceRight(gateway_, *session_, c.domain, c.name), c.expected);
  }
}

TEST_F(LoginTest, PayloadSizesOutsideTheLogonRangeAreRefusedAtOnce) {
  // 0 and 127 lie below the accepted range and 4097 just above it, which reaches 4096 in the next
  // test; the two large values must be refused just as quickly.
  for (uint32_t size : {0u, 127u, 4097u, 0x7fffffffu, 0xffffffffu}) {
    SCOPED_TRACE(size);
    NewConnection(kKindOperator);
    StartLogin();
    ASSERT_EQ(ReadChallenge().size(), 16u);
    const auto start = std::chrono::steady_clock::now();
    Send(Prefix(size));  // nothing follows: a refusal must not wait for the payload
    EXPECT_EQ(FinishLogin(), 0);
    // The five-second bound shows the refusal did not wait for a payload that never comes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // Only the 4097 case's log line is checked.
  EXPECT_TRUE(Logged("CheckClientPassword: logon frame of 4097 bytes refused:IP=10.0.0.7"));
}

TEST_F(LoginTest, LongerPayloadWithinTheCapIsReadWhole) {
  AddUser("OP01", "G1", "secret");
  StartLogin();
  challenge_ = ReadChallenge();
  stored_ = qelt::PasswordDigest("secret");
  client::LogonFields fields;
  fields.user_id = "OP01";
  fields.proof = client::LogonProof(stored_, challenge_);
  fields.product = "VELD0001";
  fields.version = "1.00.00";
  std::string frame = client::BuildLogonFrame(fields);
  // The built frame has a 17-byte prefix and a 128-byte payload; the prefix is swapped for one
  // announcing 4096 and 3968 filler bytes are appended, so the payload is exactly 4096 bytes.
  frame.replace(0, 17, Prefix(4096));
  frame.append(4096 - 128, 'x');
  // The 4113 bytes go out as 42 writes, so the gateway must gather the frame across many reads.
  for (size_t i = 0; i < frame.size(); i += 100) Send(frame.substr(i, 100));  // in pieces
  EXPECT_EQ(FinishLogin(), 1);
  EXPECT_EQ(SessionKey(), ClientKey("OP01"));
}

TEST_F(LoginTest, SilentClientIsDisconnectedAfterTheLoginTimeout) {
  // A one-second timeout keeps the test short; the three-second bound below leaves room for
  // scheduling.
  gateway_.GateConfig.LoginTimeout = 1;
  StartLogin();
  ASSERT_EQ(ReadChallenge().size(), 16u);
  Send(Prefix(128).substr(0, 5));  // a part prefix, then silence
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FinishLogin(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The log line names the configured timeout.
  EXPECT_TRUE(Logged("CheckClientPassword: no logon within 1 seconds:IP=10.0.0.7"));
}

TEST_F(LoginTest, EndRequestAndGatewayStopEndAWaitingLogin) {
  // The first pass ends the wait through the session's end flag, the second through the
  // gateway-wide stop event.
  for (bool stop_event : {false, true}) {
    SCOPED_TRACE(stop_event);
    NewConnection(kKindOperator);
    StartLogin();
    ASSERT_EQ(ReadChallenge().size(), 16u);
    const auto start = std::chrono::steady_clock::now();
    if (stop_event) {
      gateway_.hServerStopEvent.Set();
    } else {
      session_->end_requested = true;
    }
    EXPECT_EQ(FinishLogin(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  // The stop event set in the second pass is cleared, so gateway_ is left as it was found.
  gateway_.hServerStopEvent.Reset();
}

TEST_F(LoginTest, ClientThatClosesMidFrameIsRefused) {
  AddUser("OP01", "G1", "secret");
  StartLogin();
  ASSERT_EQ(ReadChallenge().size(), 16u);
  // Only the prefix and six payload bytes are sent before the client closes, so the gateway sees
  // end of stream mid-payload and must refuse rather than wait.
  Send(Prefix(128) + "E0OP01");
  close(client_);
  // -1 marks the descriptor as already closed.
  client_ = -1;
  EXPECT_EQ(FinishLogin(), 0);
}

// A second session from another address, logging on on its own thread.
struct OtherLogin {
  // The gateway-side record for this login, filled in by the constructor and read by the worker.
  SessionRecord session;
  // The client end of the socket pair; -1 once it has been closed.
  int client = -1;
  std::thread worker;
  // What CheckClientPassword returned; it stays -1 until the worker has finished.
  int result = -1;

  // fds[0] becomes the gateway's socket and fds[1] the client's; the worker starts at once, so the
  // challenge is already queued when Send reads it.
  OtherLogin(Gateway& g, const char* address) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    session.client_socket = fds[0];
    session.kind = kKindOperator;
    client = fds[1];
    // The log lines and the failure throttle see this address for the login.
    snprintf(session.peer_address, sizeof session.peer_address, "%s", address);
    worker = std::thread([this, &g] {
      char message[256];
      result = CheckClientPassword(g, session, message);
    });
  }
  // Closing the client end first makes a worker still waiting on it return, so join cannot hang;
  // the gateway end is closed only once the worker is done with it.
  ~OtherLogin() {
    if (client >= 0) close(client);
    if (worker.joinable()) worker.join();
    close(session.client_socket);
  }
  // Answers the challenge with a frame for `user` whose proof is over `password`.
  void Send(const char* user, const char* password) {
    std::string challenge(16, '\0');
    // MSG_WAITALL blocks until all 16 challenge bytes have arrived.
    ASSERT_EQ(recv(client, challenge.data(), 16, MSG_WAITALL), 16);
    client::LogonFields fields;
    fields.user_id = user;
    fields.proof = client::LogonProof(qelt::PasswordDigest(password), challenge);
    fields.product = "VELD0001";
    fields.version = "1.00.00";
    const std::string frame = client::BuildLogonFrame(fields);
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
    ASSERT_EQ(send(client, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
  }
};

TEST_F(LoginTest, GuessesAreDelayedOnTheirOwnThreadWhileOthersLogOn) {
  AddUser("OP01", "G1", "secret");
  AddUser("OP02", "G1", "other");
  gateway_.GateConfig.LoginFailLimit = 2;
  // Enough failures of OP01 for the longest delay.
  for (int i = 0; i < 8; ++i) gateway_.loginThrottle.Failed("OP01    ", "10.0.0.99", 300);

  // The guesser's address matches the recorded failures, so its attempt is held back on its own
  // worker thread.
  OtherLogin guesser(gateway_, "10.0.0.99");
  guesser.Send("OP01", "guess");
  // Another user from another address logs on while the guess waits.
  const auto start = std::chrono::steady_clock::now();
  // OP02 logs on over the test's own connection on this thread; a delay that blocked other logins
  // would break the five-second bound.
  ASSERT_EQ(LogOn("OP02", "other"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The guesser gives up: its delay ends with it, long before the 30 s.
  close(guesser.client);
  guesser.client = -1;
  // Closing the client end above lets the delayed check return early, so join finishes well before
  // the delay would run out.
  guesser.worker.join();
  EXPECT_EQ(guesser.result, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(Logged("登录失败次数过多,延迟30秒后再检查:IP=10.0.0.99,UserName=OP01    "));
  EXPECT_TRUE(Logged("CheckClientPassword: session ended during the logon:IP=10.0.0.99"));
}

TEST_F(LoginTest, DelayedGoodLogonSucceedsAndClearsTheUsersCount) {
  AddUser("OP01", "G1", "secret");
  // With a limit of 1, a single failure is enough to delay the next attempt.
  gateway_.GateConfig.LoginFailLimit = 1;
  EXPECT_EQ(LogOn("OP01", "wrong"), 0);  // unknown and wrong count alike: see above
  NewConnection(kKindOperator);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(LogOn("OP01", "secret"), 1);
  // The good login is held back for about a second, at least 900 ms, and still succeeds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(SessionKey(), ClientKey("OP01"));
  // OP01 from another address now has no delay: the success cleared the user's count.
  EXPECT_EQ(gateway_.loginThrottle.BeforeAttempt("OP01    ", "10.0.0.1", 1, 300).delay_seconds, 0);
  EXPECT_GT(gateway_.loginThrottle.BeforeAttempt("OP09    ", "10.0.0.7", 1, 300).delay_seconds, 0);
}

TEST(LogonFrameTest, DecodesBothLayoutsByPosition) {
  // The two type characters, eight of user id and 32 of proof fill bytes 0-41; in the E8 layout
  // domain and name fill 42-73, product 74-81 and version 82-88.
  std::string payload =
      "E8ABCDEFGH" + std::string(32, 'p') + "DOMAIN----------NAME------------PRODUCT1VER4567rest";
  // Padding to 128 bytes gives the shortest payload that is accepted.
  payload.resize(128, ' ');
  LogonFrame frame;
  ASSERT_EQ(
      DecodeLogonPayload(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &frame),
      1);
  EXPECT_STREQ(frame.user_id, "ABCDEFGH");
  EXPECT_STREQ(frame.service_domain, "DOMAIN----------");
  EXPECT_STREQ(frame.service_name, "NAME------------");
  EXPECT_STREQ(frame.product, "PRODUCT1");
  EXPECT_STREQ(frame.version, "VER4567");
  // Turning "E8" into "E0" drops the service fields, so product and version are read straight
  // after the proof from "DOMAIN----------", giving "DOMAIN--" and "-------".
  payload[1] = '0';
  ASSERT_EQ(
      DecodeLogonPayload(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &frame),
      1);
  EXPECT_STREQ(frame.product, "DOMAIN--");
  EXPECT_STREQ(frame.version, "-------");
  // The same frame object is reused, so an empty domain shows the E0 decode clears what the E8
  // decode set.
  EXPECT_STREQ(frame.service_domain, "");
  // One byte under 128 fails.
  EXPECT_EQ(DecodeLogonPayload(reinterpret_cast<const uint8_t*>(payload.data()), 127, &frame), 0);
}

TEST(LoginTimeoutSettingTest, RegistryValueOrSixtySeconds) {
  auto registry = platform::NewMemoryRegistry();
  FakeClock clock;
  GateLogger log(clock);
  log.SetConsole(nullptr);
  GateConfig config{};
  // An empty registry gives the 60-second default.
  ASSERT_EQ(LoadGateConfig(*registry, log, "/g/", &config), 1);
  EXPECT_EQ(config.LoginTimeout, 60);
  registry->CreateKey()->SetDword("LoginTimeout", 15);
  ASSERT_EQ(LoadGateConfig(*registry, log, "/g/", &config), 1);
  EXPECT_EQ(config.LoginTimeout, 15);
  // Zero is treated like a missing value, so the default returns instead of a zero timeout.
  registry->CreateKey()->SetDword("LoginTimeout", 0);
  ASSERT_EQ(LoadGateConfig(*registry, log, "/g/", &config), 1);
  EXPECT_EQ(config.LoginTimeout, 60);
}

}  // namespace
}  // namespace veld::testing
