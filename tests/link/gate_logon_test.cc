// The gateway's own logon on an instance made by the setup tool: against kestra-sim as a
// real process (logon, address-table download in chunks, versions, refusals), and the
// download's checks of the server's replies against the fake central server.
#include "link/gate_logon.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "link/crypto_engine.h"
#include "link_fixture.h"
#include "platform/file_util.h"
#include "support/child_process.h"
#include "veldgate-setup/instance_setup.h"
#include "wire/frame_prefix.h"

namespace veld::testing {
namespace {

// Fills a fixed 8-character field and then a terminator at index 8, so `field` needs at least 9
// bytes: the text is cut at 8 bytes and padded with spaces, so "gate1" becomes "gate1" plus three
// spaces.
void CopyPadded(char* field, const std::string& text) {
  memset(field, ' ', 8);
  memcpy(field, text.data(), std::min<size_t>(text.size(), 8));
  field[8] = '\0';
}

// Address-table bytes that differ from position to position.
std::string Table(size_t size) {
  std::string s(size, '\0');
  // Letter index is (i*7 + i/97) mod 26: i=0 gives 'a', i=1 gives 'h', i=97 gives 680 mod 26 = 4,
  // so 'e'. The i/97 term breaks the 26-byte period, so a chunk written at a wrong offset shows up
  // as a changed file.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 97) % 26);
  return s;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  // The search resumes one past the last match, so overlapping matches are counted too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class GateLogonTest : public LinkTest {
 protected:
  GateLogonTest() {
    // Ignored, so a write to a socket the simulator has closed fails with an error instead of
    // ending the test process.
    signal(SIGPIPE, SIG_IGN);
    setup::SetupOptions o;
    o.root = root_.Sub("inst");
    o.gate_user = "gate1";
    o.pin = "1234";
    std::string error;
    // MakeInstance returns 1 on success and fills `layout_` with the gate and simulator
    // directories that every test below uses.
    EXPECT_EQ(setup::MakeInstance(o, nullptr, &layout_, &error), 1) << error;
    g_->szGatePath = layout_.gate_path;
    CopyPadded(g_->szGateUser, "gate1");
    CopyPadded(g_->szGatePin, "1234");
    // Must match the `gate1 = gatepass` entry that StartSim writes into sim.ini; the refusal test
    // changes it to get a refused logon.
    CopyPadded(g_->szGatePassword, "gatepass");
    g_->GateConfig.NetType = kNetInternet;
    g_->GateConfig.MaxFrameSize = kDefaultMaxFrameSize;
    EXPECT_EQ(InitSslCtx(*g_), 0) << Logged();
    // The ping hook reports every host as answering, so no ICMP socket is needed.
    options_.connect.ping = [](LinkContext&, const char*) { return 1; };
    options_.connect.timeouts.direct_waits = 5;
    options_.idle_rounds = 25;
    address_file_ = layout_.gate_path + "Public/Config/address.conf";
  }
  // The simulator gets SIGTERM and a bounded wait, so it does not outlive the test. Entries that
  // Add allocated are freed here, and the crypto engine set up by InitSslCtx is ended.
  ~GateLogonTest() override {
    if (sim_.pid() > 0) {
      sim_.Signal(SIGTERM);
      sim_.Wait(5000);
    }
    g_->ClientAddrList.DeleteAll();
    EndCryptoEngine(*g_);
  }

  // Starts kestra-sim with the instance's server certificate, announcing `version` and
  // serving `table` as Config\address.conf (none when empty), plus `extra` settings.
  void StartSim(const std::string& version, const std::string& table,
                const std::string& extra = "") {
    const std::string dir = layout_.sim_dir;
    platform::MakeDirs(dir + "files/Config/");
    // With an empty `table` no file is written, and the simulator then has no address file to
    // serve.
    if (!table.empty()) WriteFile(dir + "files/Config/address.conf", table);
    WriteFile(dir + "sim.ini",
              "[Server]\nCertificate = server.pem\nPrivateKey = server.key\n"
              "CaCertificate = root.pem\nTableVersion = " +
                  version + "\nFilesDir = files\nTempDir = " + root_.path() +
                  "\n[Gates]\ngate1 = gatepass\n[Users]\n* = 1\n" + extra);
    sim_log_ = root_.Sub("sim.log");
    const std::string out = root_.Sub("sim.out");
    ASSERT_TRUE(sim_.Start(
        {BinDir() + "/kestra-sim", "--config", dir + "sim.ini", "--log", sim_log_}, {}, out))
        << "kestra-sim is built with the link tests";
    unsigned tls = 0, ftp = 0, https = 0;
    // Polls the simulator's stdout up to 200 times at 50 ms, about ten seconds, for its
    // "listening" line. A line without all three ports counts as not yet seen, so tls goes back to
    // 0 and the wait goes on.
    for (int i = 0; i < 200 && tls == 0; ++i) {
      const std::string text = ReadFile(out);
      const size_t at = text.find("listening tls=");
      if (at == std::string::npos ||
          sscanf(text.c_str() + at, "listening tls=%u ftp=%u https=%u", &tls, &ftp, &https) != 3) {
        tls = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ASSERT_NE(tls, 0u) << ReadFile(out);
    // Only the TLS port is used. It goes to the head of the gateway's client address list.
    Add(g_->ClientAddrList, "127.0.0.1", static_cast<int>(tls));
  }

  std::string Version() {
    char text[20] = "";
    uint32_t length = sizeof text;
    // Empty when GateConfigVersion was never written to the in-memory registry. A successful
    // download stores the announced version there.
    return ReadRegString(*registry_, "GateConfigVersion", text, &length) ? text : "";
  }
  std::string SimLog() { return ReadFile(sim_log_); }

  setup::InstanceLayout layout_;
  GateLogonOptions options_;
  ChildProcess sim_;
  std::string sim_log_;
  std::string address_file_;
  // Holds the message GateLogon and SslConnect report to the user. Tests compare it as GBK text.
  char message_[256] = "";
};

TEST_F(GateLogonTest, DownloadsANewerAddressTableInChunksAndSkipsACurrentOne) {
  // 40000 bytes with 15360-byte chunks: requests at 0, 15360 and 30720 (the last gets
  // 40000-30720=9280 bytes), then one at 40000 that gets 0 bytes and ends the download, which
  // makes four downloads.
  const std::string table = Table(40000);
  StartSim("2026121201", table);
  const std::string old_table = ReadFile(address_file_);
  // The setup tool already wrote an address file, so the download must replace an existing one.
  ASSERT_FALSE(old_table.empty());

  EXPECT_EQ(GateLogon(*g_, message_, options_), 1) << Logged();
  EXPECT_TRUE(LogHas("CreateSSL OK!"));
  EXPECT_TRUE(LogHas("PDTID & VERSION: GATE0001 & 1.50.00"));
  EXPECT_EQ(ReadFile(address_file_), table);
  // No partial file is left next to the address file after a finished download.
  EXPECT_FALSE(platform::FileExists(address_file_ + ".part"));
  EXPECT_EQ(Version(), "2026121201");
  const std::string log = SimLog();
  EXPECT_EQ(Count(log, "download Config\\address.conf"), 4) << log;
  EXPECT_NE(log.find("offset=0 bytes=15360"), std::string::npos);
  EXPECT_NE(log.find("offset=15360 bytes=15360"), std::string::npos);
  EXPECT_NE(log.find("offset=30720 bytes=9280"), std::string::npos);
  EXPECT_NE(log.find("offset=40000 bytes=0"), std::string::npos);
  // The default service name carries FTP_A_BULLET, with the reply's gate user and the configured
  // operator.
  EXPECT_NE(log.find("service=KESTRA/FTP_A_BULLET/04 user=KESTRA operator=gate1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("recv 12"), std::string::npos) << "the logon ends with a logoff";

  // The versions agree now: no download.
  EXPECT_EQ(GateLogon(*g_, message_, options_), 1) << Logged();
  // Still four: the second logon asked for nothing.
  EXPECT_EQ(Count(SimLog(), "download Config\\address.conf"), 4);

  // A missing file is fetched whatever the versions say, for the service UserType names.
  unlink(address_file_.c_str());
  // With UserType 2 the service name changes to FTP_SG_BULLET, which the simulator log must show.
  SetText("UserType", "2");
  EXPECT_EQ(GateLogon(*g_, message_, options_), 1) << Logged();
  EXPECT_EQ(ReadFile(address_file_), table);
  EXPECT_NE(SimLog().find("FTP_SG_BULLET/04"), std::string::npos);
}

TEST_F(GateLogonTest, AnAnnouncedVersionThatMatchesTheDefaultNeedsNoDownload) {
  StartSim("0000000000", Table(100));
  const std::string old_table = ReadFile(address_file_);
  EXPECT_EQ(GateLogon(*g_, message_, options_), 1) << Logged();
  EXPECT_EQ(ReadFile(address_file_), old_table);
  EXPECT_EQ(Count(SimLog(), "download"), 0);
  // The registry version stays unset because nothing was downloaded.
  EXPECT_EQ(Version(), "");
}

TEST_F(GateLogonTest, RefusalsAndFailedDownloadsKeepTheFileAndTheVersion) {
  StartSim("2026121201", "");  // the server has no address file
  const std::string old_table = ReadFile(address_file_);
  // 0 means the logon itself succeeded but the table update failed. The message is compared in
  // GBK, the encoding the gateway uses for messages.
  EXPECT_EQ(GateLogon(*g_, message_, options_), 0) << Logged();
  EXPECT_EQ(std::string(message_),
            platform::Utf8ToGbk("更新服务器地址配置文件:Config\\address.conf失败!"));
  EXPECT_TRUE(LogHas("取配置文件Config\\address.conf失败:"));
  EXPECT_EQ(ReadFile(address_file_), old_table);
  EXPECT_FALSE(platform::FileExists(address_file_ + ".part"));
  EXPECT_EQ(Version(), "");

  // A wrong gate password: the logon is refused with the server's reason.
  CopyPadded(g_->szGatePassword, "wrongpw");
  // -1 means the logon was refused. The message must start with the refusal prefix: rfind at
  // position 0 tests only the start.
  EXPECT_EQ(GateLogon(*g_, message_, options_), -1);
  EXPECT_EQ(std::string(message_).rfind(platform::Utf8ToGbk("登录失败:"), 0), 0u) << message_;
  EXPECT_TRUE(LogHas("LogonReply Error: "));
  EXPECT_EQ(ReadFile(address_file_), old_table);

  // No server at all.
  g_->ClientAddrList.DeleteAll();
  // FreePort gives a port nobody listens on, so the TLS connection cannot be made and the logon
  // fails with -1.
  Add(g_->ClientAddrList, "127.0.0.1", FreePort());
  EXPECT_EQ(GateLogon(*g_, message_, options_), -1);
  EXPECT_TRUE(LogHas("CreateSSL error!"));
}

// ------------------------------------------------- replies of the fake central server

// How the peer spoils its file replies.
struct Spoil {
  // Used as the trace label. The case named "good" is the only one expected to succeed.
  const char* name;
  const char* log = nullptr;  // the line the failure is logged with
  const char* retcode = "0000";
  int extra_count = 0;   // bytes claimed beyond those sent, from the second chunk on
  int name_length = -1;  // echoed name length (-1: the request's)
  int over_chunk = 0;    // bytes sent beyond the chunk asked for
  int close_at = -1;     // offset at which the peer closes the link
  // Answers the transaction request with a complete frame whose body is too short.
  bool short_trans = false;
  // Replaces the file reply with a complete frame shorter than its answer head.
  bool short_reply = false;
};

std::string FileAnswer(const std::string& frame, const std::string& table, const Spoil& spoil) {
  // Bytes 9 and 10 hold the frame type. "22" is the transaction request, answered with "23". Every
  // other frame is treated as a file request whose FileReq record starts at byte 137, with the
  // file name after it.
  const std::string type = frame.substr(9, 2);
  if (type == "22") {
    if (spoil.short_trans) {  // a whole frame, too short for the answer's body
      std::string reply = ServerFrame("23", "", "").substr(0, 20);
      // The head of the cut 20-byte frame is re-encoded, so the frame reads as whole and the
      // gateway must reject it as too short rather than wait for more.
      EncodeRecord(SslHead{11, '0', 11}, kSslHeadOut, reply.data(), kSslHeadLen);
      return reply;
    }
    TransAnswer a{};
    snprintf(a.RetCode, sizeof a.RetCode, "0000");
    snprintf(a.TransId, sizeof a.TransId, "0000000000000001");
    a.SigFlag = '0';
    std::string body(kTransAnswerLen, '\0');
    EncodeRecord(a, kTransAnswerOut, body.data(), body.size());
    return ServerFrame("23", body, "");
  }
  FileReq req{};
  DecodeRecord(frame.data() + 137, kFileReqLen, kFileReqIn, &req);
  // An empty answer sends nothing back. With close_at 15360 the first chunk is served and the
  // gateway's second request fails with a receive error.
  if (spoil.close_at >= 0 && req.Offset >= spoil.close_at) return "";
  const size_t at = std::min<size_t>(static_cast<size_t>(req.Offset), table.size());
  const size_t count =
      std::min<size_t>(table.size() - at, static_cast<size_t>(req.ChunkSize + spoil.over_chunk));
  AnsHead head{};
  snprintf(head.RetCode, sizeof head.RetCode, "%s", spoil.retcode);
  snprintf(head.Note, sizeof head.Note, "no such file");
  std::string head_wire(kAnsHeadLen, '\0');
  EncodeRecord(head, kAnsHeadOut, head_wire.data(), head_wire.size());
  const std::string name = frame.substr(137 + kFileReqLen);
  FileReq got = req;
  if (spoil.name_length >= 0) got.NameLength = static_cast<char>(spoil.name_length);
  // The extra count is added only from offset 1 on, so the first chunk is honest and the gateway
  // must catch the lie on a later one.
  got.ChunkSize = static_cast<int32_t>(count) + (req.Offset > 0 ? spoil.extra_count : 0);
  std::string data(kFileReqLen, '\0');
  EncodeRecord(got, kFileReqOut, data.data(), kFileReqLen);
  // The file reply's body is the echoed request, then the echoed name, then the data bytes.
  std::string reply = ServerFrame("41", head_wire, data + name + table.substr(at, count));
  if (spoil.short_reply) reply = ServerFrame("41", "", "").substr(0, 60);
  if (spoil.short_reply) {
    // The cut 60-byte frame gets a re-encoded head so it reads as whole while holding less than an
    // answer head.
    EncodeRecord(SslHead{51, '0', 51}, kSslHeadOut, reply.data(), kSslHeadLen);
  }
  return reply;
}

TEST_F(GateLogonTest, DownloadUsesOnlyRepliesThatHoldWhatTheyAnnounce) {
  const std::string table = Table(20000);
  const Spoil cases[] = {
      {.name = "good"},
      {.name = "refused",
       .log = "取配置文件Config\\address.conf失败:no such file\r\n",
       .retcode = "E404"},
      {.name = "count beyond the frame", .log = "malformed reply", .extra_count = 5},
      {.name = "name length beyond the frame", .log = "malformed reply", .name_length = 250},
      {.name = "more than the chunk asked for", .log = "malformed reply", .over_chunk = 100},
      {.name = "link lost after the first chunk", .log = "ssl recv error", .close_at = 15360},
      {.name = "short transaction answer", .log = "reply too short", .short_trans = true},
      {.name = "reply shorter than its head", .log = "malformed reply", .short_reply = true},
  };
  const std::string old_table = ReadFile(address_file_);
  for (const Spoil& spoil : cases) {
    SCOPED_TRACE(spoil.name);
    const bool good = std::string(spoil.name) == "good";
    // The log keeps growing across cases, so each case must raise the count of its line rather
    // than merely find it.
    const int logged_before = spoil.log != nullptr ? LogCount(spoil.log) : 0;
    qelt::SslPtr ssl;
    platform::UniqueFd sock;
    {
      // The instance's own server certificate, which the gateway's context trusts.
      FakeCentralServer server(FakeCentralServer::kSocketPair,
                               {.cert_file = layout_.sim_dir + "server.pem",
                                .key_file = layout_.sim_dir + "server.key"});
      // Every frame the gateway sends is answered by FileAnswer for this case's spoil.
      server.Serve([&](const std::string& frame) { return FileAnswer(frame, table, spoil); });
      // ConnectorTo hands the gateway its end of the socket pair. The server's certificate comes
      // from the instance, so the gateway's context accepts it.
      ASSERT_EQ(SslConnect(*g_, message_, &ssl, g_->hSslCtx, &sock, ConnectorTo(server), 25), 1)
          << message_;
      GateLogonReply reply;
      CopyPadded(reply.szGateUser, "KESTRA");
      CopyPadded(reply.gate_user, "gate1");
      // DownloadFile returns 1 only for the good case. Every spoiled reply must end it with 0.
      EXPECT_EQ(DownloadFile(*g_, ssl.get(), reply, address_file_, "Config\\address.conf", 25),
                good ? 1 : 0);
      // The gateway's SSL object and socket are released inside the block, before the server is
      // destroyed at its end.
      ssl.reset();
      sock.Reset();
    }
    // A failed download must leave the old file exactly as it was.
    EXPECT_EQ(ReadFile(address_file_), good ? table : old_table);
    if (spoil.log != nullptr) {
      EXPECT_GT(LogCount(spoil.log), logged_before);
    }
    EXPECT_FALSE(platform::FileExists(address_file_ + ".part"));
    // Restores the old table, so the later cases again compare against `old_table`.
    if (good) WriteFile(address_file_, old_table);
  }
}

}  // namespace
}  // namespace veld::testing
