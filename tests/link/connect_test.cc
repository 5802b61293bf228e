/*
 * Tests ConnectToKestra, TcpConnect and PickRandomAddress against real loopback sockets.
 * ConnectTest sets its values through SetText and SetDword, shortens every wait, and replaces the
 * ICMP ping with a stub that counts pings per host and answers unless the host is in silent_.
 * Connect primes result_ and calls ConnectToKestra with the fixture's context, result buffer,
 * socket slot, address list and options. Each test then checks the return value, the GBK result
 * text read back as UTF-8, the log lines, the ping counts and the socket left in sock_.
 */
#include "link/connect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "link/dialup.h"
#include "link/link_fixture.h"
#include "platform/icmp.h"

namespace veld {
namespace {

using platform::GbkToUtf8;
using testing::LoopbackListener;
using testing::OwnedList;

// Expected success text: it names both host and port and ends in CRLF, the form written into
// result_.
std::string Connected(const char* host, int port) {
  return std::string("连接登记公司地址: ") + host + " 端口:" + std::to_string(port) + " 成功!\r\n";
}
// Expected failure text: unlike Connected it names only the host.
std::string Failed(const char* host) {
  return std::string("连接登记公司地址: ") + host + " 失败!请与网关管理员联系!\r\n";
}

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() { return testing::FreePort(); }

class ConnectTest : public testing::LinkTest {
 protected:
  // Defaults for every test: the server is on loopback and NetType is DDN, so proxy settings stay
  // unused unless a test changes NetType.
  ConnectTest() {
    SetText("KestraIp", "127.0.0.1");
    SetDword("NetType", kNetDdn);
    // 100 ms per wait and 5 waits per attempt; the unanswered-address test relies on these values
    // for its 500 ms lower bound.
    options_.timeouts.wait_ms = 100;
    options_.timeouts.direct_waits = 5;
    options_.timeouts.socks4_waits = 5;
    options_.timeouts.socks5_waits = 5;
    options_.timeouts.proxy_reply_waits = 20;
    // Hosts answer unless listed in silent_; every ping is counted by host.
    options_.ping = [this](LinkContext&, const char* host) {
      std::lock_guard<std::mutex> hold(mutex_);
      ++pings_[host];
      return silent_.count(host) != 0 ? 0 : 1;
    };
  }

  int Connect(AddrList& list) {
    // result_ is primed with "x", so a test that expects "" proves the call wrote an empty text
    // and did not just leave the buffer alone.
    result_[0] = 'x';
    result_[1] = '\0';
    return ConnectToKestra(*g_, result_, &sock_, list, options_);
  }
  // result_ holds GBK bytes; converting to UTF-8 lets tests compare against the readable literals
  // above.
  std::string Result() const { return GbkToUtf8(result_); }

  ConnectOptions options_;
  std::mutex mutex_;
  std::map<std::string, int> pings_;
  std::set<std::string> silent_;
  char result_[256];
  // Receives the connected socket on success; tests check that it stays invalid after a failure.
  platform::UniqueFd sock_;
};

TEST_F(ConnectTest, SingleAddressConnectsWithABlockingSocket) {
  LoopbackListener kestra;
  SetDword("KestraPort", kestra.port());
  // Uses the real ICMP echo, so the test is skipped where no ICMP socket can be opened.
  options_.ping = nullptr;  // the real ICMP echo
  if (!platform::IcmpAvailable()) GTEST_SKIP() << "no ICMP socket may be opened here";
  OwnedList empty;
  // The fixed clock value must reappear in tLastActive, showing that a success stamps the context
  // with the fixture's clock.
  clock_.Set(1700000000);
  ASSERT_EQ(Connect(empty), 1) << Logged();
  EXPECT_EQ(Result(), Connected("127.0.0.1", kestra.port()));
  EXPECT_TRUE(LogHas("Ping 127.0.0.1!\r\n"));
  EXPECT_TRUE(LogHas("ping:127.0.0.1 成功!\r\n"));
  EXPECT_TRUE(LogHas("connecting to host=127.0.0.1,port=" + std::to_string(kestra.port())));
  EXPECT_TRUE(LogHas(Connected("127.0.0.1", kestra.port()) + "\r\n"));
  EXPECT_EQ(g_->tLastActive, 1700000000);

  ASSERT_TRUE(sock_.valid());
  // The socket is handed back in blocking mode, so later sends and receives on it block normally.
  EXPECT_EQ(fcntl(sock_.get(), F_GETFL) & O_NONBLOCK, 0);
  platform::UniqueFd peer = kestra.Accept();
  ASSERT_TRUE(peer.valid());
  ASSERT_EQ(send(sock_.get(), "hello", 5, 0), 5);
  EXPECT_EQ(testing::ReadSome(peer.get(), 5), "hello");
}

// Each frame's last short segment must leave at once: the server connection carries
// TCP_NODELAY unless the TcpNoDelay setting turns it off.
TEST_F(ConnectTest, ServerSocketCarriesNoDelayUnlessTurnedOff) {
  LoopbackListener kestra;
  SetDword("KestraPort", kestra.port());
  OwnedList empty;
  // Three rounds on one fixture: -1 leaves TcpNoDelay unset (default on), then 1 and 0. A stored
  // value persists, so the unset round must run first.
  for (const auto& [stored, expected] : {std::pair{-1, 1}, std::pair{1, 1}, std::pair{0, 0}}) {
    if (stored >= 0) SetDword("TcpNoDelay", static_cast<uint32_t>(stored));
    ASSERT_EQ(Connect(empty), 1) << Logged();
    int value = -1;
    socklen_t length = sizeof value;
    ASSERT_EQ(getsockopt(sock_.get(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_EQ(value != 0 ? 1 : 0, expected) << "TcpNoDelay " << stored;
    // Accepts the queued connection so the listener's backlog is drained before the next round;
    // peer closes at the end of the iteration.
    platform::UniqueFd peer = kestra.Accept();
  }
}

TEST_F(ConnectTest, SingleAddressClosedPortFailsAfterOneAttempt) {
  int port = ClosedPort();
  SetDword("KestraPort", static_cast<uint32_t>(port));
  OwnedList empty;
  EXPECT_EQ(Connect(empty), 0);
  EXPECT_EQ(Result(), Failed("127.0.0.1"));
  EXPECT_FALSE(sock_.valid());
  // A refused port ends the attempt at once: exactly one connecting line, with no retry over the
  // remaining waits.
  EXPECT_EQ(LogCount("connecting to host="), 1);
}

TEST_F(ConnectTest, UnansweredAddressGivesUpAfterItsWaits) {
  // A listener whose queue is full drops further SYNs: the connect stays pending.
  LoopbackListener kestra(0);
  platform::UniqueFd filler = platform::NewTcpSocket();
  // This connection fills the zero-length queue, so the later connect to the same port stays
  // pending instead of being refused.
  ASSERT_EQ(TcpConnect(*g_, &filler, "127.0.0.1", kestra.port(), 0), 1);
  SetDword("KestraPort", kestra.port());
  OwnedList empty;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Connect(empty), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Result(), Failed("127.0.0.1"));
  // 5 waits × 100 ms = 500 ms is the least time before giving up; the 4 s bound shows that it
  // stops soon after.
  EXPECT_GE(took, std::chrono::milliseconds(5 * 100));
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST_F(ConnectTest, PendingConnectGivesUpWhenTheGatewayStops) {
  LoopbackListener kestra(0);
  platform::UniqueFd filler;
  ASSERT_EQ(TcpConnect(*g_, &filler, "127.0.0.1", kestra.port(), 0), 1);
  // Raises bServiceStopping 300 ms in, while TcpConnect is still waiting on the pending connect.
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_->bServiceStopping = 1;
  });
  platform::UniqueFd fd;
  auto start = std::chrono::steady_clock::now();
  // Cleared so that ECANCELED can only come from this call.
  errno = 0;
  EXPECT_EQ(TcpConnect(*g_, &fd, "127.0.0.1", kestra.port(), 1000, 100), 0);
  EXPECT_EQ(errno, ECANCELED);
  // The stop flag ends the wait early: well before 3 s, although the pending connect would
  // otherwise keep waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  stopper.join();

  OwnedList empty;
  // The flag is still set, so ConnectToKestra stops before connecting, writes an empty text and
  // logs the user stop.
  EXPECT_EQ(Connect(empty), 0);
  EXPECT_EQ(Result(), "");
  EXPECT_TRUE(LogHas("User stop VELDGate servcie \r\n"));
}

TEST_F(ConnectTest, TcpConnectResolvesNamesAndRefusesUnknownOnes) {
  LoopbackListener kestra;
  platform::UniqueFd fd;
  // localhost is resolved by name, while the reserved .invalid domain never resolves; the closed
  // port reports ECONNREFUSED through errno.
  EXPECT_EQ(TcpConnect(*g_, &fd, "localhost", kestra.port(), 3, 100), 1);
  EXPECT_EQ(TcpConnect(*g_, &fd, "no-such-host.invalid", kestra.port(), 3, 100), 0);
  EXPECT_EQ(TcpConnect(*g_, &fd, "127.0.0.1", ClosedPort(), 3, 100), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
}

// Every entry answers pings but refuses connections: each is pinged and tried once, and because
// picks are random the failure text may name any of them.
TEST_F(ConnectTest, ListWhoseEntriesAllRefuseEndsAfterOneAttemptEach) {
  OwnedList list;
  Add(list, "127.0.0.1", ClosedPort());
  Add(list, "127.0.0.2", ClosedPort());
  Add(list, "127.0.0.3", ClosedPort());
  EXPECT_EQ(Connect(list), 0);
  EXPECT_EQ(LogCount("connecting to host="), 3);
  EXPECT_EQ(pings_,
            (std::map<std::string, int>{{"127.0.0.1", 1}, {"127.0.0.2", 1}, {"127.0.0.3", 1}}));
  std::string result = Result();
  EXPECT_TRUE(result == Failed("127.0.0.1") || result == Failed("127.0.0.2") ||
              result == Failed("127.0.0.3"))
      << result;
}

// Entry .2 answers but refuses and is not tried again; the silent entries are skipped in pass one
// and tried without a new ping in pass two. So .1 always ends connected, and each host is pinged
// exactly once per round.
TEST_F(ConnectTest, SilentEntriesAreTriedWithoutPingInTheSecondPass) {
  LoopbackListener kestra;
  OwnedList list;
  Add(list, "127.0.0.1", kestra.port());  // silent but accepting
  Add(list, "127.0.0.2", ClosedPort());   // answers but refuses: excluded for good
  Add(list, "127.0.0.3", ClosedPort());   // silent and refusing
  silent_ = {"127.0.0.1", "127.0.0.3"};
  // Repeat: the order of the picks is random, the outcome must not be.
  for (int round = 0; round < 5; ++round) {
    pings_.clear();
    ASSERT_EQ(Connect(list), 1) << Logged();
    EXPECT_EQ(Result(), Connected("127.0.0.1", kestra.port()));
    EXPECT_EQ(pings_,
              (std::map<std::string, int>{{"127.0.0.1", 1}, {"127.0.0.2", 1}, {"127.0.0.3", 1}}));
    // Takes the accepted connection off the queue so the next round starts from an empty backlog.
    kestra.Accept();
  }
  EXPECT_EQ(LogCount("ping:127.0.0.1 失败!"), 5);
}

TEST_F(ConnectTest, EveryEntryFailsAcrossBothPasses) {
  OwnedList list;
  Add(list, "127.0.0.2", ClosedPort());
  Add(list, "127.0.0.3", ClosedPort());
  silent_ = {"127.0.0.2", "127.0.0.3"};
  EXPECT_EQ(Connect(list), 0);
  // Pass one pings each once and connects to none; pass two connects to each once.
  EXPECT_EQ(LogCount("connecting to host="), 2);
  // Both hosts were pinged; only the number of hosts is checked here, not the count per host.
  EXPECT_EQ(pings_.size(), 2u);
  EXPECT_NE(Result().find(" 失败!请与网关管理员联系!\r\n"), std::string::npos);
}

TEST_F(ConnectTest, ListReloadedDuringTheCallEndsWithTheUpdatingText) {
  OwnedList list;
  Add(list, "127.0.0.2", ClosedPort());
  Add(list, "127.0.0.3", ClosedPort());
  // The stub changes the list under addrTableLock while the call is running; ConnectToKestra
  // notices the change and ends with the table-updating text instead of trying more entries.
  options_.ping = [&](LinkContext& g, const char*) {
    std::lock_guard<std::mutex> hold(g.addrTableLock);
    Add(list, "127.0.0.4", 1);  // the timer reloads the table meanwhile
    return 0;
  };
  EXPECT_EQ(Connect(list), 0);
  EXPECT_EQ(Result(), "VELD网关管理正在更新服务器地址表,请稍候再尝试登录服务器!\r\n");
}

TEST_F(ConnectTest, DialUpWhenTheHostIsSilent) {
  LoopbackListener kestra;
  SetDword("KestraPort", kestra.port());
  SetDword("NetType", kNetDialUp);
  SetText("DialUpName", "Branch Line");
  std::string record = root_.Sub("dial.txt");
  // %s in DialCommand is replaced by DialUpName; the record file shows that a name with a space
  // arrives as one argument. The two scripts differ in their last argument, 1 for the failing dial
  // and 0 for the working one.
  SetText("DialCommand", Script("dial-fail", record, 1) + " call %s");
  silent_ = {"127.0.0.1"};
  OwnedList empty;

  // Dialling fails: no list, so the call ends with an empty text.
  EXPECT_EQ(Connect(empty), 0);
  EXPECT_EQ(Result(), "");
  EXPECT_TRUE(LogHas("RasDial ! \r\n"));
  EXPECT_TRUE(LogHas("拨号出错:Branch Line\r\n"));
  EXPECT_EQ(testing::ReadFile(record), "call\nBranch Line\n--\n");  // the name is one argument
  EXPECT_EQ(LogCount("connecting to host="), 0);

  // Dialling works but the host stays silent: with one address it is connected anyway.
  SetText("DialCommand", Script("dial-ok", record, 0) + " %s");
  ASSERT_EQ(Connect(empty), 1) << Logged();
  EXPECT_EQ(Result(), Connected("127.0.0.1", kestra.port()));
  EXPECT_EQ(pings_["127.0.0.1"], 3);  // once for the failed dial, twice around the good one
}

// DialUpName is not set, so the log shows the default name GateDialup. The failed dial is logged
// once per entry, and pass two still tries each entry.
TEST_F(ConnectTest, FailedDialIsRetriedForEveryListEntry) {
  SetDword("NetType", kNetDialUp);
  std::string record = root_.Sub("dial.txt");
  SetText("DialCommand", Script("dial-fail", record, 1));
  OwnedList list;
  Add(list, "127.0.0.2", ClosedPort());
  Add(list, "127.0.0.3", ClosedPort());
  silent_ = {"127.0.0.2", "127.0.0.3"};
  EXPECT_EQ(Connect(list), 0);
  EXPECT_EQ(LogCount("拨号出错:GateDialup\r\n"), 2);
  EXPECT_EQ(LogCount("connecting to host="), 2);  // the second pass still connects
}

TEST_F(ConnectTest, ProxyIsUsedOnlyOnTheInternetAndItsTypeMustBeKnown) {
  LoopbackListener kestra;
  SetDword("KestraPort", kestra.port());
  SetDword("ProxyType", 3);
  SetText("ProxyHost", "127.0.0.1");
  // The proxy port is closed, so any use of the proxy would make the connect fail.
  SetDword("ProxyPort", static_cast<uint32_t>(ClosedPort()));
  OwnedList empty;
  ASSERT_EQ(Connect(empty), 1);  // DDN: the proxy is ignored
  EXPECT_FALSE(LogHas("SOCK5"));

  // On the Internet net type the proxy type is read; 7 is unknown, so the call ends with an empty
  // text and the invalid-proxy log line.
  SetDword("NetType", kNetInternet);
  SetDword("ProxyType", 7);
  EXPECT_EQ(Connect(empty), 0);
  EXPECT_EQ(Result(), "");
  EXPECT_TRUE(LogHas("代理类型无效!\r\n"));
}

// An empty list yields 0. Add puts new entries at the head, so index 0 carries port 2. With seed
// 7, 64 picks must reach both indexes, which shows the picks vary even within one second.
TEST_F(ConnectTest, PickRandomAddressCopiesAnEntry) {
  OwnedList list;
  std::mt19937 random(7);
  ServerAddress entry{};
  int index = -1;
  EXPECT_EQ(PickRandomAddress(*g_, list, random, &entry, &index), 0);
  Add(list, "127.0.0.1", 1);
  Add(list, "127.0.0.2", 2);
  std::set<int> seen;
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(PickRandomAddress(*g_, list, random, &entry, &index), 1);
    EXPECT_EQ(entry.port, index == 0 ? 2 : 1);  // the head is the newest entry
    seen.insert(index);
  }
  EXPECT_EQ(seen, (std::set<int>{0, 1}));  // calls within one second still vary
}

}  // namespace
}  // namespace veld
