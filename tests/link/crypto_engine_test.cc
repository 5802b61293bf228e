// The crypto start-up on instances made by the setup tool: the PIN check, the SSL context
// with its certificate checks, refusals with their texts, and the export of the
// certificate through the sample device library.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "link/cert_check.h"
#include "link/crypto_engine.h"
#include "link/device_export.h"
#include "link_fixture.h"
#include "platform/file_util.h"
#include "platform/profile_file.h"
#include "qelt/cert_file.h"
#include "qelt/qelt.h"
#include "support/fake_central_server.h"
#include "veldgate-setup/instance_setup.h"

namespace veld::testing {
namespace {

// Seconds in one day, used to shift validity dates.
constexpr int64_t kDay = 86400;

void CopyPadded(char* field, const std::string& text) {
  // Gateway identity fields hold 8 bytes, space-padded and NUL-terminated, so `field` needs at
  // least 9 bytes. "gate1" becomes "gate1   ", and longer text is cut to 8 bytes.
  memset(field, ' ', 8);
  memcpy(field, text.data(), std::min<size_t>(text.size(), 8));
  field[8] = '\0';
}

class CryptoEngineTest : public LinkTest {
 protected:
  // Releases the context, key and engine, even when a test stops early, so that no handles outlive
  // the test.
  ~CryptoEngineTest() override { EndCryptoEngine(*g_); }

  setup::SetupOptions Options(const std::string& name = "inst") {
    setup::SetupOptions o;
    // Each instance goes in its own named directory below the test root, so one test can make
    // several instances side by side.
    o.root = root_.Sub(name);
    o.gate_user = "gate1";
    o.pin = "1234";
    o.sample_device_lib = VELD_SAMPLE_DEVICE_LIB;
    return o;
  }

  // Makes the instance and points the gateway at it with the instance's own identity.
  void Make(const setup::SetupOptions& o) {
    std::string error;
    // MakeInstance fills layout_. On failure the ASSERT leaves only Make, and the calling test
    // continues with the layout it had.
    ASSERT_EQ(setup::MakeInstance(o, nullptr, &layout_, &error), 1) << error;
    g_->szGatePath = layout_.gate_path;
    // The device password of the options becomes the identity's extra field.
    Identity(o.gate_user, o.pin, o.device_password);
  }

  void Identity(const std::string& user, const std::string& pin, const std::string& extra = "") {
    CopyPadded(g_->szGateUser, user);
    CopyPadded(g_->szGatePin, pin);
    // The extra field is zero-filled, not space-padded like user and PIN, and takes at most 8
    // bytes.
    memset(g_->szGateExtra, 0, sizeof g_->szGateExtra);
    memcpy(g_->szGateExtra, extra.data(), std::min<size_t>(extra.size(), 8));
  }

  std::string Device(const char* name) const { return layout_.device_dir + name; }
  // The device configuration file; refusal and export tests edit or remove its entries.
  std::string Conf() const { return layout_.gate_path + "localpub/tolm.conf"; }
  std::string StartupError() { return ReadFile(root_.Sub("var/lib/veldgate/veldgate.err")); }

  setup::InstanceLayout layout_;
};

std::string Gbk(const char* utf8) { return platform::Utf8ToGbk(utf8); }

// ---------------------------------------------------------------------------- CheckPin

TEST_F(CryptoEngineTest, CheckPinSortsPinFilesByCause) {
  // A good PIN file is exactly 32 bytes. The cases below vary the file and the PIN and expect
  // CheckPin to sort them into ok, wrong, missing or damaged.
  Make(Options());
  const std::string pin_file = layout_.gate_path + "Data/GatePin.dat";
  const std::string good = ReadFile(pin_file);
  ASSERT_EQ(good.size(), 32u);
  // Seals `text` under `password` with 48 bytes of room, then trims the buffer to the length
  // written. The unpadded PIN "1234" differs from the padded "1234    " that Identity produces, so
  // that file reads as a wrong PIN.
  auto sealed = [](const std::string& password, const std::string& text) {
    std::string out(text.size() + 48, '\0');
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(qelt::QELT_PasswordEncrypt(password, text.data(), static_cast<uint32_t>(text.size()),
                                         out.data(), &len),
              1);
    out.resize(len);
    return out;
  };
  struct Case {
    const char* name;
    const char* pin;
    std::function<void()> spoil;
    int expected;
  } cases[] = {
      {"right PIN", "1234", [] {}, kPinOk},
      {"wrong PIN", "4321", [] {}, kPinWrong},
      {"PIN without its padding is another PIN", "1234",
       [&] { WriteFile(pin_file, sealed("1234", "VELDBASE GATE!")); }, kPinWrong},
      {"another text under the right PIN", "1234",
       [&] { WriteFile(pin_file, sealed("1234    ", "VELDBASE GATE?")); }, kPinWrong},
      {"short plain text", "1234", [&] { WriteFile(pin_file, sealed("1234    ", "VELD")); },
       kPinWrong},
      {"missing file", "1234", [&] { unlink(pin_file.c_str()); }, kPinNoFile},
      {"nine bytes", "1234", [&] { WriteFile(pin_file, good.substr(0, 9)); }, kPinDamaged},
      {"cut inside a block", "1234", [&] { WriteFile(pin_file, good.substr(0, 27)); }, kPinDamaged},
      {"no magic", "1234", [&] { WriteFile(pin_file, std::string(32, 'x')); }, kPinDamaged},
      {"longer than any PIN file", "1234", [&] { WriteFile(pin_file, good + good); }, kPinDamaged},
      {"flipped cipher byte", "1234",
       [&] {
         std::string bad = good;
         // Flipping one bit of the last byte keeps the length and shape intact, so the result is a
         // wrong PIN rather than a damaged file.
         bad[31] ^= 0x40;
         WriteFile(pin_file, bad);
       },
       kPinWrong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The good file is restored before each case, so cases do not affect each other.
    WriteFile(pin_file, good);
    c.spoil();
    Identity("gate1", c.pin);
    EXPECT_EQ(CheckPin(*g_), c.expected);
  }
}

// ----------------------------------------------------------- certificate checks (pure)

TEST(CertCheckTest, KindFollowsTheIdentificationLength) {
  // A 15-character identification gives kind 0 and root.pem; 16 characters give kind 1 and
  // root.der.
  qelt::CertInfo info;
  snprintf(info.id_text, sizeof info.id_text, "%s", "123456789012345");
  EXPECT_EQ(CertKindOf(info), 0);
  EXPECT_STREQ(RootFileOf(CertKindOf(info)), "root.pem");
  snprintf(info.id_text, sizeof info.id_text, "%s", "1234567890123456");
  EXPECT_EQ(CertKindOf(info), 1);
  EXPECT_STREQ(RootFileOf(CertKindOf(info)), "root.der");
}

TEST(CertCheckTest, BothEndDaysAreValid) {
  const time_t now = time(nullptr);
  char today[9];
  // Today's local date as 8 digits plus NUL. Both end days count as valid: a certificate valid
  // only today passes, while one that ended yesterday or begins tomorrow fails.
  LocalDateOf(now, today);
  struct Case {
    int64_t from, to;
    bool valid;
  } cases[] = {
      {now, now, true},  // valid from today until today
      {now - 400 * kDay, now + kDay, true},
      {now - 400 * kDay, now - kDay, false},  // ended yesterday
      {now + kDay, now + 400 * kDay, false},  // begins tomorrow
  };
  for (const Case& c : cases) {
    qelt::CertInfo info;
    info.valid_from = c.from;
    info.valid_to = c.to;
    EXPECT_EQ(CertValidOn(info, today), c.valid) << c.from - now << " " << c.to - now;
  }
}

// All 8 bytes are compared: NUL padding, a change of case or a ninth character all mismatch.
TEST(CertCheckTest, UserComparesAllEightBytes) {
  qelt::CertInfo info;
  memcpy(info.cert_user, "gate1   ", 8);
  EXPECT_TRUE(CertUserMatches(info, "gate1   "));
  EXPECT_FALSE(CertUserMatches(info, "gate1\0\0\0"));
  EXPECT_FALSE(CertUserMatches(info, "GATE1   "));
  EXPECT_FALSE(CertUserMatches(info, "gate10  "));
}

// ------------------------------------------------------------------------ InitSslCtx

// Runs one TLS handshake between the gateway's context and a server presenting `cert`
// and `key` that asks for a client certificate verified against `client_root`. Returns
// the commonName the server saw, or "" when the handshake failed.
std::string Handshake(SSL_CTX* client_ctx, const std::string& cert, const std::string& key,
                      const std::string& client_root) {
  // The server sits at the other end of a socket pair and asks for a client certificate checked
  // against `client_root`. Its callback stores the 8-byte user field of the certificate it
  // received.
  FakeCentralServer server(FakeCentralServer::kSocketPair,
                           {.cert_file = cert, .key_file = key, .client_ca_file = client_root});
  std::string seen;
  server.Run([&seen](FakeCentralServer::Link& link) {
    qelt::X509Ptr peer(SSL_get1_peer_certificate(link.ssl()));
    qelt::CertInfo info;
    if (peer && qelt::QELT_GetCertInfoEx(peer.get(), &info) == 1) {
      seen.assign(info.cert_user, sizeof info.cert_user);
    }
    link.Shutdown();
  });
  platform::UniqueFd gateway_end = server.TakeGatewayEnd();
  qelt::SslPtr ssl(SSL_new(client_ctx));
  SSL_set_fd(ssl.get(), gateway_end.get());
  bool connected = SSL_connect(ssl.get()) == 1;
  if (connected) {
    char byte;
    // Waits for the server's close, so the callback has finished with the peer certificate before
    // the result is used.
    SSL_read(ssl.get(), &byte, 1);  // the server's close after it has seen the certificate
  }
  // A failed handshake leaves OpenSSL errors queued on this thread; clearing them keeps later
  // checks free of them.
  ERR_clear_error();
  gateway_end.Reset();
  server.Join();
  // Returns "" after a failed handshake, even if the callback already stored a name.
  return connected ? seen : "";
}

TEST_F(CryptoEngineTest, ContextPresentsTheGatewayCertificateAndVerifiesTheServer) {
  Make(Options());
  // A successful InitSslCtx keeps the context, key and engine, and writes no start-up error.
  ASSERT_EQ(InitSslCtx(*g_), 0) << Logged();
  EXPECT_NE(g_->hSslCtx, nullptr);
  EXPECT_NE(g_->hPriKey, nullptr);
  EXPECT_NE(g_->hEngine, nullptr);
  EXPECT_EQ(g_->nCertKind, 1);
  EXPECT_TRUE(LogHas("Da_ssl_int!\r\n"));
  EXPECT_EQ(StartupError(), "");

  const std::string sim = layout_.sim_dir;
  // The server sees the gateway's padded user, "gate1   ".
  EXPECT_EQ(Handshake(g_->hSslCtx, sim + "server.pem", sim + "server.key", sim + "root.pem"),
            "gate1   ");

  // A server whose certificate comes from another CA is refused by the gateway.
  setup::InstanceLayout other;
  std::string error;
  setup::SetupOptions o = Options("other");
  ASSERT_EQ(setup::MakeInstance(o, nullptr, &other, &error), 1) << error;
  // The server trusts the gateway's root, but its own certificate comes from the other instance's
  // CA, so the gateway refuses and the result is "".
  EXPECT_EQ(Handshake(g_->hSslCtx, other.sim_dir + "server.pem", other.sim_dir + "server.key",
                      sim + "root.pem"),
            "");

  // The key kept for signing is the certificate's.
  qelt::X509Ptr cert = qelt::LoadCertificateFile(Device("signcert.der"));
  // The private key kept for signing must match the certificate in signcert.der.
  EXPECT_EQ(X509_check_private_key(cert.get(), g_->hPriKey.get()), 1);
}

// Kind 1 verifies the server against root.der, kind 0 against root.pem: a root of
// another CA in the chosen file makes the server's certificate untrusted.
TEST_F(CryptoEngineTest, CertificateKindChoosesTheRootFile) {
  struct Case {
    int kind;
    const char* spoiled;  // replaced by the root of another CA
    bool server_trusted;
  } cases[] = {
      {1, "root.pem", true},
      {0, "root.der", true},
      {1, "root.der", false},
      {0, "root.pem", false},
  };
  // This instance only supplies root files of a foreign CA for spoiling.
  setup::InstanceLayout other;
  std::string error;
  ASSERT_EQ(setup::MakeInstance(Options("other"), nullptr, &other, &error), 1) << error;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.spoiled);
    // A new instance per case (kind0 to kind3), so a spoiled root does not carry over to later
    // cases.
    setup::SetupOptions o = Options("kind" + std::to_string(n++));
    o.cert_kind = c.kind;
    Make(o);
    WriteFile(Device(c.spoiled), ReadFile(other.device_dir + c.spoiled));
    ASSERT_EQ(InitSslCtx(*g_), 0) << Logged();
    EXPECT_EQ(g_->nCertKind, c.kind);
    EXPECT_EQ(Handshake(g_->hSslCtx, layout_.sim_dir + "server.pem", layout_.sim_dir + "server.key",
                        layout_.sim_dir + "root.pem"),
              c.server_trusted ? "gate1   " : "");
    // Releases this case's context before the next InitSslCtx; the destructor ends only the last
    // one.
    EndCryptoEngine(*g_);
  }
}

TEST_F(CryptoEngineTest, KeyHeldInTheDeviceOpensWithTheDevicePassword) {
  setup::SetupOptions o = Options();
  o.key_in_device = true;
  o.device_password = "dev-pw";
  Make(o);
  // With the key held in the device, setup writes no signkey.der.
  EXPECT_FALSE(platform::FileExists(Device("signkey.der")));
  ASSERT_EQ(InitSslCtx(*g_), 0) << Logged();
  EndCryptoEngine(*g_);

  // Only the extra field changes; a wrong device password makes key retrieval fail with its text
  // and log line.
  Identity("gate1", "1234", "wrong");
  EXPECT_EQ(InitSslCtx(*g_), -1);
  EXPECT_EQ(StartupError(), Gbk("获取私钥失败!"));
  EXPECT_TRUE(LogHas("QELT_E_Get_PriKey error："));
}

// Every refusal: its start-up error text, its log line, and nothing kept.
TEST_F(CryptoEngineTest, RefusalsWriteTheAdministratorsText) {
  struct Case {
    const char* name;
    std::function<void(setup::SetupOptions&)> options;
    std::function<void()> spoil;
    const char* text;
    const char* log;
  };
  setup::InstanceLayout other;
  std::string error;
  ASSERT_EQ(setup::MakeInstance(Options("other"), nullptr, &other, &error), 1) << error;
  // Each case gets its own instance and may change the setup options, spoil the files after setup,
  // or both.
  const Case cases[] = {
      {"certificate of another gate user", [](setup::SetupOptions&) {},
       [&] { Identity("gate2", "1234"); }, "您输入的用户名与用户证书不匹配!",
       "您输入的用户名:gate2   与用户证书(gate1   )不匹配!\r\n"},
      {"expired certificate",
       [](setup::SetupOptions& o) {
         // Validity started 400 days ago and ended two days ago, so today lies outside it.
         o.not_before = time(nullptr) - 400 * kDay;
         o.not_after = time(nullptr) - 2 * kDay;
       },
       [] {},
       "当前系统日期超出了证书有效期范围无法登录到VELD服务器,可能是系统日期设置不正确或证书已过期!",
       "Certificate valid from "},
      {"wrong PIN for the key file", [](setup::SetupOptions&) {},
       [&] { Identity("gate1", "9999"); }, "解密私钥文件失败,可能是Pin码不对正确或私钥文件被破坏!",
       "decrypt privateKey_buf Error!\r\n"},
      {"missing key file", [](setup::SetupOptions&) {},
       [&] { unlink(Device("signkey.der").c_str()); },
       "解密私钥文件失败,可能是Pin码不对正确或私钥文件被破坏!",
       "fopen() Error,解密私钥文件失败!\r\n"},
      {"key of another certificate", [](setup::SetupOptions&) {},
       [&] { WriteFile(Device("signkey.der"), ReadFile(other.device_dir + "signkey.der")); },
       "绑定密钥失败,可能是私钥与用户证书不匹配!", "QELT_SSL_SetupCtx error："},
      {"missing root", [](setup::SetupOptions&) {}, [&] { unlink(Device("root.der").c_str()); },
       "绑定密钥失败,可能是私钥与用户证书不匹配!", "QELT_SSL_SetupCtx error："},
      {"damaged certificate", [](setup::SetupOptions&) {},
       [&] { WriteFile(Device("signcert.der"), "not a certificate"); }, "获取证书信息失败!",
       "QELT_GetCertInfo error!\r\n"},
      {"missing certificate, export disabled", [](setup::SetupOptions&) {},
       [&] { unlink(Device("signcert.der").c_str()); }, "用户证书证书文件不存在!",
       "尝试从设备中导出用户证书失败!\r\n"},
      {"no default device", [](setup::SetupOptions&) {},
       [&] { platform::WriteProfileString("Default", "device", nullptr, Conf()); },
       "从配置文件读取默认加密设备错误!", "Read default device from ini file error!\r\n"},
      {"no key storage type", [](setup::SetupOptions&) {},
       [&] { platform::WriteProfileString("soft", "PriKeyFromFile", nullptr, Conf()); },
       "从配置文件读取私钥存储类型错误!",
       "Read 'PriKeyFromFile' from ini file error,default device: soft!\r\n"},
      {"device without configuration file", [](setup::SetupOptions&) {},
       [&] { unlink(Conf().c_str()); }, "从配置文件读取默认加密设备错误!",
       "Read default device from ini file error!\r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setup::SetupOptions o = Options("case" + std::to_string(n++));
    c.options(o);
    Make(o);
    c.spoil();
    // Removing the error file first makes StartupError show only what this call wrote.
    unlink(root_.Sub("var/lib/veldgate/veldgate.err").c_str());
    EXPECT_EQ(InitSslCtx(*g_), -1);
    EXPECT_EQ(StartupError(), Gbk(c.text));
    EXPECT_TRUE(LogHas(c.log)) << Logged();
    // A refusal keeps none of the context, key or engine.
    EXPECT_EQ(g_->hSslCtx, nullptr);
    EXPECT_EQ(g_->hPriKey, nullptr);
    EXPECT_EQ(g_->hEngine, nullptr);
  }
}

// ---------------------------------------------------------------- export from device

TEST_F(CryptoEngineTest, MissingCertificateIsExportedFromTheSampleDevice) {
  setup::SetupOptions o = Options();
  o.sample_device = true;
  // With the sample device, a certificate file removed after setup is exported again, byte for
  // byte the same.
  Make(o);
  const std::string cert = ReadFile(Device("signcert.der"));
  unlink(Device("signcert.der").c_str());
  ASSERT_EQ(InitSslCtx(*g_), 0) << Logged();
  EXPECT_EQ(ReadFile(Device("signcert.der")), cert);
  EXPECT_TRUE(LogHas("系统正在尝试从设备中导出用户证书...!\r\n"));
  EXPECT_FALSE(LogHas("尝试从设备中导出用户证书失败!"));
}

TEST_F(CryptoEngineTest, ExportKeepsThePreviousFileAndHonoursTheDevicePassword) {
  setup::SetupOptions o = Options();
  o.sample_device = true;
  o.device_password = "devpw";
  Make(o);
  const std::string cert_path = Device("signcert.der");
  const std::string device_cert = ReadFile(cert_path);
  WriteFile(cert_path, "old content");
  // The file is read-only, yet a successful export still replaces it and keeps the old content in
  // a .bak file.
  chmod(cert_path.c_str(), 0444);

  // A wrong device password returns 0 and leaves the existing file untouched.
  EXPECT_EQ(ExportUserCert(g_->log, cert_path, Conf(), "wrong"), 0);
  EXPECT_EQ(ReadFile(cert_path), "old content");
  EXPECT_EQ(ExportUserCert(g_->log, cert_path, Conf(), "devpw"), 1);
  EXPECT_EQ(ReadFile(cert_path), device_cert);
  EXPECT_EQ(ReadFile(cert_path + ".bak"), "old content");
}

TEST_F(CryptoEngineTest, ExportRefusals) {
  setup::SetupOptions o = Options();
  o.sample_device = true;
  Make(o);
  const std::string cert_path = Device("signcert.der");
  // The certificate the sample device hands out; the oversize case replaces it.
  const std::string device_cert_path = layout_.gate_path + "localpub/device/1/signcert.der";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* log;  // "" : no log line
  } cases[] = {
      {"export disabled",
       [&] { platform::WriteProfileString("soft", "SaveCertEnabled", "0", Conf()); }, ""},
      {"library missing",
       [&] { platform::WriteProfileString("soft", "DevLib", "/nonexistent/libdev.so", Conf()); },
       "load dll:/nonexistent/libdev.so error\r\n"},
      {"library without the export",
       [&] { platform::WriteProfileString("soft", "DevLib", "libz.so.1", Conf()); },
       "GetProcAddress error(function:TOLM_M_Read)!"},
      {"no library named", [&] { platform::WriteProfileString("soft", "DevLib", "", Conf()); },
       "Read Ini file("},
      {"device number without a device",
       [&] { platform::WriteProfileString("soft", "DevNum", "7", Conf()); }, ""},
      {"certificate larger than the device can hand out",
       [&] { WriteFile(device_cert_path, std::string(2049, 'c')); }, ""},
  };
  const std::string conf_text = ReadFile(Conf());
  const std::string device_cert = ReadFile(device_cert_path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration and the device certificate are restored before each case, so only that
    // case's change is in effect.
    WriteFile(Conf(), conf_text);
    WriteFile(device_cert_path, device_cert);
    c.spoil();
    WriteFile(cert_path, "old");
    // Taking the log size beforehand lets the check look only at the lines this export added.
    size_t logged = Logged().size();
    // Every refusal returns 0 and leaves the old file in place; where the case's log entry is
    // empty, nothing may be logged at all.
    EXPECT_EQ(ExportUserCert(g_->log, cert_path, Conf(), ""), 0);
    EXPECT_EQ(ReadFile(cert_path), "old");
    std::string added = Logged().substr(logged);
    if (c.log[0] == '\0') {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find(c.log), std::string::npos) << added;
    }
  }
}

// A certificate exported during the context step is checked like the one it replaces:
// a device holding another gate user's certificate does not get the gateway started.
TEST_F(CryptoEngineTest, ExportedCertificateOfAnotherUserIsRefused) {
  setup::SetupOptions other_options = Options("other");
  other_options.gate_user = "gate2";
  setup::InstanceLayout other;
  std::string error;
  ASSERT_EQ(setup::MakeInstance(other_options, nullptr, &other, &error), 1) << error;

  setup::SetupOptions o = Options();
  o.sample_device = true;
  Make(o);
  // The key file holds gate2's key (same PIN), the device gate2's certificate: the
  // certificate file (gate1's) does not fit the key, so the device is asked.
  WriteFile(Device("signkey.der"), ReadFile(other.device_dir + "signkey.der"));
  WriteFile(layout_.gate_path + "localpub/device/1/signcert.der",
            ReadFile(other.device_dir + "signcert.der"));
  // The certificate exported from the device belongs to gate2, so the user check refuses it with
  // the mismatch text and no context is kept.
  EXPECT_EQ(InitSslCtx(*g_), -1);
  EXPECT_EQ(StartupError(), Gbk("您输入的用户名与用户证书不匹配!"));
  EXPECT_EQ(g_->hSslCtx, nullptr);
}

}  // namespace
}  // namespace veld::testing
