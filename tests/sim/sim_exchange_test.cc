// Every exchange of the simulator, driven by a TLS peer that presents a gateway
// certificate and speaks server frames.
#include <cstring>
#include <filesystem>
#include <thread>

#include "sim/sim_fixture.h"
#include "wire/hall_records.h"
#include "wire/record_codec.h"
#include "wire/service_records.h"

namespace veld::sim::testing {
namespace {

using veld::testing::ReadFile;
using veld::testing::WriteFile;

// The "10" gateway logon is answered by "11". The answer's 8-character session id is what the
// trans-id queries in the download loop send.
TEST_F(SimTest, GatewayLogonTransIdDownloadAndLogoff) {
  StartSim(BaseConfig());
  // With 40000 bytes the download takes chunks of 15360, 15360 and 9280, and a fourth request at
  // offset 40000 returns an empty chunk.
  const Bytes table = Pattern(40000);
  WriteFile(root_.Sub("files/Config/address.conf"), std::string(table.begin(), table.end()));
  Peer p;
  Connect(p);
  ASSERT_TRUE(p.Send(LogonMsg("10", "GATE0001", "GATE0001", "gatepass")));
  Received r;
  ASSERT_TRUE(p.Recv(&r));
  EXPECT_EQ(r.type(), "11");
  const SrvLogonAns a = DecodeLogonAns(r.msg);
  ASSERT_EQ(a.Result, 'S') << a.Message;
  EXPECT_EQ(std::string(a.Message, 10), "2026121201");
  const std::string session(a.SessionId, 8);

  // Chunks of 15360 until a reply returns no bytes, as the gateway downloads its table.
  Bytes got;
  for (uint32_t offset = 0;;) {
    // Each chunk first asks for a fresh TransId. The answer is decoded after skipping the two-byte
    // message type at the front of the message.
    ASSERT_TRUE(p.Send(TransQueryMsg(session, "KESTRA", "FTP_A_BULLET", "04")));
    ASSERT_TRUE(p.Recv(&r));
    TransAnswer t{};
    // A TransId is expected to be exactly 16 characters long.
    DecodeRecord(r.msg.data() + 2, kTransAnswerLen, kTransAnswerIn, &t);
    ASSERT_STREQ(t.RetCode, "0000");
    EXPECT_EQ(std::strlen(t.TransId), 16u);
    ASSERT_TRUE(p.Send(RequestMsg("40", "KESTRA", "FTP_A_BULLET", "04", t.TransId,
                                  FileBody("Config\\address.conf", offset, 15360))));
    ASSERT_TRUE(p.Recv(&r));
    EXPECT_EQ(r.type(), "41");
    const AnsHead h = DecodeAns(r.msg);
    ASSERT_STREQ(h.RetCode, "0000") << h.Note;
    const Bytes data = DataOf(r.msg);
    FileReq f{};
    ASSERT_GE(data.size(), kFileReqLen);
    DecodeRecord(data.data(), kFileReqLen, kFileReqIn, &f);
    // The reply data is a FileReq record, followed by NameLength bytes of name, followed by the
    // chunk, so the chunk starts after the record and the name.
    const size_t skip = kFileReqLen + static_cast<unsigned char>(f.NameLength);
    // The data must end exactly where the chunk ends, with nothing after it.
    ASSERT_EQ(data.size(), skip + static_cast<uint32_t>(f.ChunkSize));
    if (f.ChunkSize == 0) break;
    // A full 15360 is expected unless fewer bytes remain. At offset 30720 that leaves 40000 -
    // 30720 = 9280.
    EXPECT_EQ(f.ChunkSize, offset + 15360 <= 40000 ? 15360 : 40000 - static_cast<int>(offset));
    got.insert(got.end(), data.begin() + static_cast<long>(skip), data.end());
    offset += static_cast<uint32_t>(f.ChunkSize);
  }
  EXPECT_EQ(got, table);

  // The "12" logoff is answered by "13".
  ASSERT_TRUE(p.Send(LogonMsg("12", "GATE0001", "GATE0001", "gatepass")));
  ASSERT_TRUE(p.Recv(&r));
  EXPECT_EQ(r.type(), "13");
  // Drain counts the bytes that arrive within the wait and returns -1 once the simulator closes.
  // Here 0 means the link stays open and nothing more follows.
  EXPECT_EQ(p.Drain(300), 0) << "logoff gets exactly one reply";
  EXPECT_NE(Log().find("logon client cert=GATE0001 user=GATE0001 product=GATE00011.50.00"),
            std::string::npos);
}

// Every case runs on a fresh connection made with the default gate certificate. A "14" service
// logon is answered with "15" and needs a service domain and name. The fourth case names GATE0002
// on a link whose certificate belongs to another gate, and it is refused.
TEST_F(SimTest, LogonRefusalsAndServiceLogon) {
  StartSim(BaseConfig());
  struct Case {
    const char* what;
    Bytes msg;
    char result;
    const char* reply;
  } cases[] = {
      {"client accepted", LogonMsg("10", "GATE0001", "OPER02", "gatepass"), 'S', "11"},
      {"unknown user", LogonMsg("10", "GATE0001", "NOBODY", "gatepass"), 'F', "11"},
      {"wrong gate password", LogonMsg("10", "GATE0001", "OPER01", "wrong"), 'F', "11"},
      {"certificate user of another gate", LogonMsg("10", "GATE0002", "OPER01", "pass2"), 'F',
       "11"},
      {"service", LogonMsg("14", "GATE0001", "OPER01", "gatepass", "SVCDOM", "SVCNAME"), 'S', "15"},
      {"service without a name", LogonMsg("14", "GATE0001", "OPER01", "gatepass"), 'F', "15"},
  };
  for (const Case& c : cases) {
    Peer p;
    Connect(p);
    ASSERT_TRUE(p.Send(c.msg)) << c.what;
    Received r;
    ASSERT_TRUE(p.Recv(&r)) << c.what;
    EXPECT_EQ(r.type(), c.reply) << c.what;
    const SrvLogonAns a = DecodeLogonAns(r.msg);
    EXPECT_EQ(a.Result, c.result) << c.what << ": " << a.Message;
    // Only an accepted logon carries an 8-character session id.
    if (c.result == 'S') {
      EXPECT_EQ(std::strlen(a.SessionId), 8u) << c.what;
    }
  }
  // Business traffic before a logon ends the connection.
  Peer early;
  Connect(early);
  // A "40" sent before any logon makes the simulator close, which Drain reports as -1.
  ASSERT_TRUE(early.Send(RequestMsg("40", "D", "N", "01", "1", Pattern(10))));
  EXPECT_EQ(early.Drain(2000), -1);
}

// Requests to the ECHO service are answered 40→41, 50→52, 54→56 and 60→61. The last case signs
// with the second gate's key on the first gate's link. It is refused with E111 and logged as a bad
// signature.
TEST_F(SimTest, EchoServiceAnswersEveryBusinessTypeSignedOrNot) {
  StartSim(BaseConfig());
  Peer p;
  Connect(p);
  Logon(p);
  auto gate_key = LoadKey(pki_.Path("gate.key"));
  auto other_key = LoadKey(pki_.Path("gate2.key"));
  struct Case {
    const char* request;
    const char* reply;
    EVP_PKEY* key;
    const char* retcode;
  } cases[] = {
      {"40", "41", nullptr, "0000"},         {"50", "52", nullptr, "0000"},
      {"54", "56", gate_key.get(), "0000"},  {"60", "61", gate_key.get(), "0000"},
      {"40", "41", other_key.get(), "E111"},  // signed with a key that is not the link's
  };
  for (const Case& c : cases) {
    // Each pattern is seeded with the first character of the request type.
    const Bytes data = Pattern(300, static_cast<uint8_t>(c.request[0]));
    ASSERT_TRUE(p.Send(RequestMsg(c.request, "ANY", "ECHO", "01", "T1", data, c.key)));
    Received r;
    ASSERT_TRUE(p.Recv(&r)) << c.request;
    EXPECT_EQ(r.type(), c.reply);
    const AnsHead h = DecodeAns(r.msg);
    EXPECT_STREQ(h.RetCode, c.retcode) << c.request;
    // The TransId comes back padded with blanks to 16 characters.
    EXPECT_STREQ(h.TransId, "T1              ");
    // A refused request has no echoed data or signature to check.
    if (std::string(c.retcode) != "0000") continue;
    EXPECT_EQ(DataOf(r.msg), data) << c.request;
    // A reply is signed only when its request was signed. It is checked against the certificate
    // the server presented in the handshake.
    EXPECT_EQ(h.SigFlag, c.key ? '1' : '0');
    if (c.key) {
      EXPECT_TRUE(SignatureGood(r.msg, p.server_certificate())) << c.request;
    }
  }
  EXPECT_NE(Log().find("signature BAD"), std::string::npos);
}

// Whatever form the request uses, the reply form depends only on size. 100 bytes go back plain
// ('0'), 6000 bytes go as '1', and 20000 and 3000000 bytes go as '2'.
TEST_F(SimTest, ZipFlagFormsBothWays) {
  StartSim(BaseConfig());
  Peer p;
  Connect(p);
  Logon(p);
  // Replies are packed by size like the gateway packs; every request form is accepted.
  struct Case {
    char sent;
    size_t data;
    char expected_reply;
  } cases[] = {{'0', 100, '0'},  {'1', 100, '0'},   {'2', 100, '0'},    {'1', 6000, '1'},
               {'2', 6000, '1'}, {'0', 20000, '2'}, {'2', 3000000, '2'}};
  for (const Case& c : cases) {
    const Bytes data = Pattern(c.data, static_cast<uint8_t>(c.sent));
    ASSERT_TRUE(p.Send(RequestMsg("40", "ANY", "ECHO", "01", "Z", data), c.sent));
    Received r;
    // The 3000000-byte case gets a longer 20000 wait to come back.
    ASSERT_TRUE(p.Recv(&r, 20000)) << c.sent << " " << c.data;
    EXPECT_EQ(r.zip, c.expected_reply) << c.sent << " " << c.data;
    EXPECT_EQ(DataOf(r.msg), data) << c.sent << " " << c.data;
  }
}

// With force_zip set, a 10-byte reply that would otherwise go back plain goes in the forced form.
// The server is stopped at the end of each round because StartSim is called again for the next
// form.
TEST_F(SimTest, ForceZipSendsEveryReplyInThatForm) {
  for (char form : {'1', '2'}) {
    SimConfig c = BaseConfig();
    c.behaviour.force_zip = form;
    StartSim(c);
    Peer p;
    Connect(p);
    Logon(p);
    ASSERT_TRUE(p.Send(RequestMsg("50", "ANY", "ECHO", "01", "Z", Pattern(10))));
    Received r;
    ASSERT_TRUE(p.Recv(&r));
    EXPECT_EQ(r.zip, form);
    EXPECT_EQ(DataOf(r.msg), Pattern(10));
    server_->Stop();
  }
}

// A "20" header of blanks asks for an SSL reset, and the simulator acknowledges it with "21". The
// peer then runs a new TLS handshake on the same socket, which the unchanged fd confirms. An echo
// afterwards shows the logon survived. Two rounds show the reset can be repeated.
TEST_F(SimTest, SslResetRunsAFreshHandshakeOnTheSameConnection) {
  StartSim(BaseConfig());
  Peer p;
  Connect(p);
  Logon(p);
  const int fd = p.fd();
  for (int round = 0; round < 2; ++round) {
    Bytes reset(kMsgHeadLen, ' ');
    std::memcpy(reset.data(), "20", 2);
    ASSERT_TRUE(p.Send(reset));
    Received r;
    ASSERT_TRUE(p.Recv(&r));
    ASSERT_EQ(r.type(), "21");
    std::string error;
    ASSERT_TRUE(p.ResetTls(&error)) << error;
    EXPECT_EQ(p.fd(), fd);
    ASSERT_TRUE(p.Send(RequestMsg("40", "ANY", "ECHO", "01", "R", Pattern(50))));
    ASSERT_TRUE(p.Recv(&r));
    EXPECT_EQ(DataOf(r.msg), Pattern(50));
  }
  EXPECT_NE(Log().find("SSL reset done, new handshake ok"), std::string::npos);

  // A reset must not swap the gate behind a logged-on link.
  Bytes reset(kMsgHeadLen, ' ');
  std::memcpy(reset.data(), "20", 2);
  ASSERT_TRUE(p.Send(reset));
  Received r;
  ASSERT_TRUE(p.Recv(&r));
  ASSERT_EQ(r.type(), "21");
  // The reset handshake is redone with the second gate's certificate while the link is logged on
  // as the first gate. The simulator ends the connection and logs the new certificate user. The
  // result of ResetTls is ignored because the link may already be dropping.
  p.UseCertificate(pki_.Path("gate2.pem"), pki_.Path("gate2.key"));
  p.ResetTls();
  EXPECT_EQ(p.Drain(2000), -1);
  EXPECT_NE(Log().find("SSL reset brought certificate user 'GATE0002'"), std::string::npos);
}

// A service logged on from the second gate under BANKDOM/PAYSVC receives client requests for that
// domain and name instead of the echo. Signatures are replaced by the server's on the way in each
// direction. The service's "41" reply, matched by TransId TR7, goes back to the client.
TEST_F(SimTest, RequestsForARegisteredServiceAreRoutedAndAnsweredBack) {
  StartSim(BaseConfig());
  Peer service;
  Connect(service, "gate2");
  ASSERT_TRUE(service.Send(LogonMsg("14", "GATE0002", "OPER01", "pass2", "BANKDOM", "PAYSVC")));
  Received r;
  ASSERT_TRUE(service.Recv(&r));
  ASSERT_EQ(DecodeLogonAns(r.msg).Result, 'S');

  Peer client;
  Connect(client);
  Logon(client);
  auto gate_key = LoadKey(pki_.Path("gate.key"));
  auto service_key = LoadKey(pki_.Path("gate2.key"));
  const Bytes data = Pattern(500);
  ASSERT_TRUE(
      client.Send(RequestMsg("40", "BANKDOM", "PAYSVC", "02", "TR7", data, gate_key.get())));
  // The service gets the request signed by the server, not by the other gate.
  ASSERT_TRUE(service.Recv(&r));
  EXPECT_EQ(r.type(), "40");
  EXPECT_TRUE(SignatureGood(r.msg, service.server_certificate()));
  ASSERT_TRUE(service.Send(ReplyMsg("41", "TR7", "0000", Pattern(77), service_key.get())));
  ASSERT_TRUE(client.Recv(&r));
  EXPECT_EQ(r.type(), "41");
  EXPECT_STREQ(DecodeAns(r.msg).TransId, "TR7             ");
  EXPECT_EQ(DataOf(r.msg), Pattern(77));
  EXPECT_TRUE(SignatureGood(r.msg, client.server_certificate()));

  // Once the service logs off, the same request is echoed.
  ASSERT_TRUE(service.Send(LogonMsg("16", "GATE0002", "OPER01", "pass2")));
  ASSERT_TRUE(service.Recv(&r));
  EXPECT_EQ(r.type(), "17");
  ASSERT_TRUE(client.Send(RequestMsg("40", "BANKDOM", "PAYSVC", "02", "TR8", data)));
  ASSERT_TRUE(client.Recv(&r));
  EXPECT_EQ(DataOf(r.msg), data);
  EXPECT_EQ(std::string(DecodeAns(r.msg).Note).substr(0, 5), "echo ");
}

// delay_reply_ms = 600 holds the "21" back. The client request is sent 150 ms after the service's
// reset, so the routed "50" must reach the service first. The service then completes its TLS reset
// and answers with "52", and the reply reaches the client.
TEST_F(SimTest, TrafficForAServiceGoesOutBeforeItsResetAcknowledgement) {
  SimConfig c = BaseConfig();
  c.behaviour.delay_reply_ms = 600;
  StartSim(c);
  Peer service;
  Connect(service, "gate2");
  ASSERT_TRUE(service.Send(LogonMsg("14", "GATE0002", "OPER01", "pass2", "BANKDOM", "PAYSVC")));
  Received r;
  ASSERT_TRUE(service.Recv(&r));
  Peer client;
  Connect(client);
  Logon(client);
  Bytes reset(kMsgHeadLen, ' ');
  std::memcpy(reset.data(), "20", 2);
  ASSERT_TRUE(service.Send(reset));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Routed while the simulator holds the "21" back.
  ASSERT_TRUE(client.Send(RequestMsg("50", "BANKDOM", "PAYSVC", "02", "Q1", Pattern(40))));
  ASSERT_TRUE(service.Recv(&r));
  EXPECT_EQ(r.type(), "50");
  ASSERT_TRUE(service.Recv(&r));
  EXPECT_EQ(r.type(), "21");
  ASSERT_TRUE(service.ResetTls());
  ASSERT_TRUE(service.Send(ReplyMsg("52", "Q1", "0000", Pattern(3))));
  ASSERT_TRUE(client.Recv(&r));
  EXPECT_EQ(r.type(), "52");
  EXPECT_EQ(DataOf(r.msg), Pattern(3));
}

// GateUser is always GATE0001 and Field6 is always '1'. RightKind is '2' only when field7 is '1'
// and 0 otherwise. snprintf cuts each string to its field size. The record is encoded into exactly
// kYYTManageBodyLen bytes.
Bytes HallBody(const std::string& account, char field7, const std::string& digest,
               const std::string& domain = "", const std::string& name = "",
               const std::string& type = "") {
  YYTManageBody b{};
  std::snprintf(b.GateUser, sizeof b.GateUser, "GATE0001");
  std::snprintf(b.OperatorCode, sizeof b.OperatorCode, "%s", account.c_str());
  std::snprintf(b.PasswordDigest, sizeof b.PasswordDigest, "%s", digest.c_str());
  b.Field6 = '1';
  b.Field7 = field7;
  b.RightKind = field7 == '1' ? '2' : 0;
  std::snprintf(b.ServiceDomain, sizeof b.ServiceDomain, "%s", domain.c_str());
  std::snprintf(b.ServiceName, sizeof b.ServiceName, "%s", name.c_str());
  std::snprintf(b.ServiceType, sizeof b.ServiceType, "%s", type.c_str());
  Bytes out(kYYTManageBodyLen);
  EncodeRecord(b, kYYTManageBodyOut, out.data(), out.size());
  return out;
}

// The reply data is split into whole WSYYT_REP records. The integer division drops any trailing
// partial record.
std::vector<WSYYT_REP> Items(const Bytes& msg) {
  const Bytes data = DataOf(msg);
  std::vector<WSYYT_REP> items(data.size() / kWsyytRepLen);
  for (size_t i = 0; i < items.size(); ++i) {
    DecodeRecord(data.data() + i * kWsyytRepLen, kWsyytRepLen, kWSYYT_REPIn, &items[i]);
  }
  return items;
}

// Each request goes to VELD_MANAGER type 08. Field7 '0' lists the account's rights and '1' adds a
// right. With field7 0, the fields that are filled choose the action. A service names a right to
// delete, a digest alone changes the password, and nothing deletes the account.
TEST_F(SimTest, BusinessHallRequestsChangeAndListTheAccounts) {
  StartSim(BaseConfig());
  Peer p;
  Connect(p);
  Logon(p);
  auto ask = [&](const Bytes& body) {
    EXPECT_TRUE(p.Send(RequestMsg("40", "KESTRA", "VELD_MANAGER", "08", "H", body)));
    Received r;
    EXPECT_TRUE(p.Recv(&r));
    EXPECT_EQ(r.type(), "41");
    EXPECT_STREQ(DecodeAns(r.msg).RetCode, "0000");
    return Items(r.msg);
  };
  auto items = ask(HallBody("OPER01", '0', ""));
  ASSERT_EQ(items.size(), 1u);
  // Service names come back padded with blanks to 16 characters.
  EXPECT_STREQ(items[0].ServiceName, "QUERY           ");
  items = ask(HallBody("OPER01", '1', std::string(32, 'a'), "KESTRA", "TRADE", "02"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_STREQ(items[0].ResultCode, "0000");
  EXPECT_EQ(ask(HallBody("OPER01", '0', "")).size(), 2u);
  items = ask(HallBody("OPER01", 0, "", "KESTRA", "QUERY", "01"));  // delete a right
  EXPECT_STREQ(items[0].ResultCode, "0000");
  items = ask(HallBody("OPER01", '0', ""));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_STREQ(items[0].ServiceName, "TRADE           ");
  EXPECT_EQ(items[0].RightKind, '2');
  items = ask(HallBody("OPER01", 0, std::string(32, 'b')));  // change the password
  EXPECT_STREQ(items[0].ResultCode, "0000");
  items = ask(HallBody("OPER01", 0, ""));  // delete the account
  EXPECT_STREQ(items[0].ResultCode, "0000");
  EXPECT_TRUE(ask(HallBody("OPER01", '0', "")).empty());
  // An operator without a business-hall account has nothing to delete there.
  items = ask(HallBody("NOBODY", 0, ""));
  EXPECT_STREQ(items[0].ResultCode, "0000");
  EXPECT_STREQ(items[0].Message, "no business-hall account                ");
}

TEST_F(SimTest, BusinessHallRequestsNamedByField7AndTheRefusalSwitch) {
  // The kind byte is patched in the encoded body, because HallBody writes 0 for it unless field7
  // is '1'.
  constexpr size_t kKindAt = 178;  // field 8 of the body, the right's kind
  auto ask = [](Peer& p, const Bytes& body) {
    EXPECT_TRUE(p.Send(RequestMsg("40", "KESTRA", "VELD_MANAGER", "08", "H", body)));
    Received r;
    EXPECT_TRUE(p.Recv(&r));
    return Items(r.msg);
  };
  SimConfig config = BaseConfig();
  config.hall["OPER02"] = {HallRight{"KESTRA", "TRADE", "02", '2'}};
  StartSim(config);
  {
    Peer p;
    Connect(p);
    Logon(p);
    // The gateway names each request in field 7: '2' withdraws a right of that kind only,
    // '3' changes the password, '5' deletes the account.
    Bytes del_right = HallBody("OPER02", '2', "", "KESTRA", "TRADE", "02");
    del_right[kKindAt] = '1';
    // Kind '1' does not match the right's kind '2', so nothing is withdrawn and the result is
    // "0002".
    EXPECT_STREQ(ask(p, del_right)[0].ResultCode, "0002");
    del_right[kKindAt] = '2';
    EXPECT_STREQ(ask(p, del_right)[0].ResultCode, "0000");
    EXPECT_STREQ(ask(p, HallBody("OPER02", '3', std::string(32, 'c')))[0].ResultCode, "0000");
    EXPECT_STREQ(ask(p, HallBody("OPER02", '5', ""))[0].ResultCode, "0000");
    EXPECT_TRUE(ask(p, HallBody("OPER02", '0', "")).empty());
  }
  server_->Stop();

  // With the refusal switch every request gets its result code and nothing changes.
  config.behaviour.hall_refuse = 12;
  StartSim(config);
  Peer p;
  Connect(p);
  Logon(p);
  for (char op : {'5', '0'}) {
    const auto items = ask(p, HallBody("OPER01", op, ""));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_STREQ(items[0].ResultCode, "0012");
    EXPECT_EQ(std::string(items[0].Message).rfind("refused by the simulator", 0), 0u);
  }
  EXPECT_NE(Log().find("business hall DelYYTUsr account=OPER01 service=// items=1 (refused)"),
            std::string::npos);
}

// Each case spoils one file or folder of a valid config. SimServer::Create must then fail and give
// a message.
TEST_F(SimTest, RefusesToStartWithoutItsFiles) {
  const struct {
    const char* what;
    void (*spoil)(SimConfig&);
  } cases[] = {
      {"no certificate", [](SimConfig& c) { c.certificate += ".missing"; }},
      {"key of another certificate", [](SimConfig& c) { c.private_key = pki_.Path("gate.key"); }},
      {"no CA", [](SimConfig& c) { c.ca += ".missing"; }},
      {"no folder for large frames", [](SimConfig& c) { c.temp_dir = "/nonexistent/"; }},
  };
  for (const auto& k : cases) {
    SimConfig c = BaseConfig();
    k.spoil(c);
    std::string error;
    EXPECT_FALSE(SimServer::Create(c, &error)) << k.what;
    EXPECT_FALSE(error.empty()) << k.what;
  }
}

// Handshakes with no client certificate, or with one not issued by the CA, fail and are logged. A
// proper peer can still log on afterwards.
TEST_F(SimTest, HandshakeNeedsACertificateFromItsCa) {
  StartSim(BaseConfig());
  Peer none;
  EXPECT_FALSE(none.ConnectTls(server_->tls_port(), "", "", pki_.Path("ca.pem")));
  Peer rogue;
  EXPECT_FALSE(rogue.ConnectTls(server_->tls_port(), pki_.Path("rogue.pem"), pki_.Path("rogue.key"),
                                pki_.Path("ca.pem")));
  Peer good;
  Connect(good);
  Logon(good);
  EXPECT_NE(Log().find("handshake refused"), std::string::npos);
}

// Each bad prefix is sent on its own logged-on connection, which must close. The bystander link
// stays usable afterwards. The prefix lambda encodes an SslHead with PkgSize, ZipFlag and OrgSize.
TEST_F(SimTest, BadPrefixesEndOnlyThatConnection) {
  SimConfig c = BaseConfig();
  c.max_frame = 1 << 20;
  StartSim(c);
  Peer bystander;
  Connect(bystander);
  Logon(bystander);
  auto prefix = [](uint32_t pkg, char zip, uint32_t org) {
    SslHead h{static_cast<int32_t>(pkg), zip, static_cast<int32_t>(org)};
    Bytes b(kSslHeadLen);
    EncodeRecord(h, kSslHeadOut, b.data(), b.size());
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"unknown ZipFlag", prefix(128, 'x', 128)},
      {"PkgSize beyond the limit", prefix(0xFFFFFFF0u, '0', 0xFFFFFFF0u)},
      {"OrgSize beyond the limit", prefix(100, '1', (1 << 20) + 1)},
      {"plain frame with two sizes", prefix(128, '0', 64)},
      {"empty frame", prefix(0, '0', 0)},
      {"corrupt zlib data",
       [&] {
         // The prefix claims 20 packed bytes of form '1'. The 20 bytes that follow are all 0xEE.
         Bytes b = prefix(20, '1', 128);
         b.resize(b.size() + 20, 0xEE);
         return b;
       }()},
      {"DataSize not digits",
       [&] {
         Bytes m = RequestMsg("40", "A", "B", "01", "T", Pattern(4));
         // 2+16+10+16+16+2+8+8 = 78 is where the nine-character DataSize field sits in the
         // message. "12x456789" puts a letter into it.
         std::memcpy(m.data() + 2 + 16 + 10 + 16 + 16 + 2 + 8 + 8, "12x456789", 9);
         Bytes b = prefix(static_cast<uint32_t>(m.size()), '0', static_cast<uint32_t>(m.size()));
         b.insert(b.end(), m.begin(), m.end());
         return b;
       }()},
  };
  for (const Case& k : cases) {
    Peer p;
    Connect(p);
    Logon(p);
    ASSERT_TRUE(p.SendRaw(k.bytes.data(), k.bytes.size())) << k.what;
    EXPECT_EQ(p.Drain(3000), -1) << k.what << ": the connection must end";
  }
  ASSERT_TRUE(bystander.Send(RequestMsg("40", "ANY", "ECHO", "01", "B", Pattern(9))));
  Received r;
  ASSERT_TRUE(bystander.Recv(&r));
  EXPECT_EQ(DataOf(r.msg), Pattern(9));
  const std::string log = Log();
  EXPECT_NE(log.find("bad frame prefix, connection ended: bad ZipFlag"), std::string::npos);
  EXPECT_NE(log.find("frame too large"), std::string::npos);
  EXPECT_NE(log.find("DataSize is not nine digits"), std::string::npos);
}

// Each switch runs on its own server, which is stopped before the next case. RefuseLogon answers
// 'F' and WrongReplyType answers with type "99". CloseMidFrame sends part of a frame and closes,
// so Drain returns -1. SilentMidFrame sends part and goes quiet, so Drain returns a positive
// count. DelayReplyMs makes the 'S' arrive at least 400 ms after the logon was sent.
TEST_F(SimTest, FaultSwitches) {
  struct Case {
    const char* what;
    void (*set)(SimBehaviour&);
  } cases[] = {
      {"RefuseLogon", [](SimBehaviour& b) { b.refuse_logon = true; }},
      {"WrongReplyType", [](SimBehaviour& b) { b.wrong_reply_type = true; }},
      {"CloseMidFrame", [](SimBehaviour& b) { b.close_mid_frame = true; }},
      {"SilentMidFrame", [](SimBehaviour& b) { b.silent_mid_frame = true; }},
      {"DelayReplyMs", [](SimBehaviour& b) { b.delay_reply_ms = 400; }},
  };
  for (const Case& k : cases) {
    SimConfig c = BaseConfig();
    k.set(c.behaviour);
    StartSim(c);
    Peer p;
    Connect(p);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.Send(LogonMsg("10", "GATE0001", "OPER01", "gatepass"))) << k.what;
    const std::string name = k.what;
    if (name == "CloseMidFrame" || name == "SilentMidFrame") {
      Bytes got;
      const int n = p.Drain(1500, &got);
      if (name == "CloseMidFrame") {
        EXPECT_EQ(n, -1) << "closed after half a frame";
      } else {
        EXPECT_GT(n, 0) << "half a frame, then silence";
      }
      EXPECT_FALSE(got.empty());
    } else {
      Received r;
      ASSERT_TRUE(p.Recv(&r)) << k.what;
      const SrvLogonAns a = DecodeLogonAns(r.msg);
      if (name == "RefuseLogon") {
        EXPECT_EQ(a.Result, 'F');
      }
      if (name == "WrongReplyType") {
        EXPECT_EQ(r.type(), "99");
      }
      if (name == "DelayReplyMs") {
        EXPECT_EQ(a.Result, 'S');
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
      }
    }
    server_->Stop();
  }
}

// With bad_signature set, a signed reply keeps SigFlag '1' but fails verification against the
// server certificate.
TEST_F(SimTest, BadSignatureSwitchCorruptsSignedReplies) {
  SimConfig c = BaseConfig();
  c.behaviour.bad_signature = true;
  StartSim(c);
  Peer p;
  Connect(p);
  Logon(p);
  auto key = LoadKey(pki_.Path("gate.key"));
  ASSERT_TRUE(p.Send(RequestMsg("40", "ANY", "ECHO", "01", "S", Pattern(64), key.get())));
  Received r;
  ASSERT_TRUE(p.Recv(&r));
  EXPECT_EQ(DecodeAns(r.msg).SigFlag, '1');
  EXPECT_FALSE(SignatureGood(r.msg, p.server_certificate()));
}

// The fast-FTP port is plain TCP and needs no logon. The upload goes in two parts at offsets 0 and
// 20000, sent in form '2', and the stored file must be the whole 30000 bytes.
TEST_F(SimTest, FastFtpStoresUploadsAndServesDownloads) {
  StartSim(BaseConfig());
  Peer p;
  ASSERT_TRUE(p.ConnectTcp(server_->ftp_port()));
  const Bytes content = Pattern(30000);
  const Bytes first(content.begin(), content.begin() + 20000);
  const Bytes second(content.begin() + 20000, content.end());
  Received r;
  for (auto [offset, part] : {std::pair{0u, first}, std::pair{20000u, second}}) {
    ASSERT_TRUE(p.Send(RequestMsg("40", "KESTRA", "FTP_A_BULLET", "01", "U",
                                  FileBody("MBOX\\up.dat", offset, 0, part)),
                       '2'));
    ASSERT_TRUE(p.Recv(&r));
    ASSERT_STREQ(DecodeAns(r.msg).RetCode, "0000") << DecodeAns(r.msg).Note;
  }
  EXPECT_EQ(ReadFile(root_.Sub("files/MBOX/up.dat")), std::string(content.begin(), content.end()));
  ASSERT_TRUE(p.Send(RequestMsg("40", "KESTRA", "FTP_A_BULLET", "04", "D",
                                FileBody("MBOX\\up.dat", 25000, 15360))));
  ASSERT_TRUE(p.Recv(&r));
  const Bytes data = DataOf(r.msg);
  // Here the name takes twice its character count in the reply.
  const size_t skip = kFileReqLen + 2 * std::strlen("MBOX\\up.dat");
  ASSERT_EQ(data.size(), skip + 5000);
  EXPECT_TRUE(
      std::equal(data.begin() + static_cast<long>(skip), data.end(), content.begin() + 25000));
  // Names that leave the served folder are refused; the link goes on.
  for (const char* bad : {"..\\secret", "\\etc\\passwd", "a\\..\\..\\b"}) {
    ASSERT_TRUE(
        p.Send(RequestMsg("40", "KESTRA", "FTP_A_BULLET", "04", "D", FileBody(bad, 0, 10))));
    ASSERT_TRUE(p.Recv(&r));
    EXPECT_STREQ(DecodeAns(r.msg).RetCode, "E002") << bad;
  }
  ASSERT_TRUE(p.Send(RequestMsg("60", "ANY", "ECHO", "01", "E", Pattern(5))));
  ASSERT_TRUE(p.Recv(&r));
  EXPECT_EQ(r.type(), "61");
}

// A workstation pointed at the fast-FTP port sends client frames: refused at the first
// one with a line that says so, instead of misreading the bytes that follow.
TEST_F(SimTest, FastFtpEndsALinkThatSendsClientFrames) {
  StartSim(BaseConfig());
  Peer p;
  ASSERT_TRUE(p.ConnectTcp(server_->ftp_port()));
  const Bytes msg = RequestMsg("40", "KESTRA", "FTP_A_BULLET", "04", "D", FileBody("a.dat", 0, 10));
  // A TxbHead prefix of kTxbLen bytes, with an eight-blank field, is what a client frame starts
  // with. The simulator logs it and closes.
  TxbHead head{static_cast<int32_t>(msg.size()), '0', static_cast<int32_t>(msg.size()), "        "};
  Bytes frame(kTxbLen);
  EncodeRecord(head, kTxbHeadOut, frame.data(), frame.size());
  frame.insert(frame.end(), msg.begin(), msg.end());
  ASSERT_TRUE(p.SendRaw(frame.data(), frame.size()));
  EXPECT_EQ(p.Drain(3000), -1);
  EXPECT_NE(Log().find("blank MSGTYPE, a client frame (17-byte prefix)?"), std::string::npos)
      << Log();
}

// Two requests are sent in one write. The first has a 5-byte body. The second asks for Connection:
// close, so the simulator closes after answering it. The response echoes each request line with
// its body on the next line.
TEST_F(SimTest, HttpsEndpointAnswersTheBusinessHallRelay) {
  StartSim(BaseConfig());
  Peer p;
  std::string error;
  ASSERT_TRUE(p.ConnectTls(server_->https_port(), pki_.Path("gate.pem"), pki_.Path("gate.key"),
                           pki_.Path("ca.pem"), &error))
      << error;
  const std::string request =
      "POST /hall/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /second HTTP/1.1\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(p.SendRaw(request.data(), request.size()));
  Bytes got;
  EXPECT_EQ(p.Drain(3000, &got), -1);
  const std::string text(got.begin(), got.end());
  EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("POST /hall/login HTTP/1.1\nhello"), std::string::npos) << text;
  EXPECT_NE(text.find("GET /second HTTP/1.1"), std::string::npos) << text;
}

}  // namespace
}  // namespace veld::sim::testing
