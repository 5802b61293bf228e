/*
 * Checks how the gate configuration is loaded from a registry. LoadGateConfig fills a GateConfig
 * from named values, uses a default where a value is missing, too long or out of range, and logs
 * one line for some of those defaults. LoadProxySettings fills the proxy block and decrypts its
 * hex-stored password. ReadRegString and WriteRegString are the low-level string accessors. The
 * fixture writes the logger's console copy into an in-memory stream, so each test can compare the
 * logged lines. Most tests use an in-memory registry; the .reg tests read a file through
 * NewRegFileRegistry and also collect the named problems.
 */
#include "config/gate_config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gate_log.h"
#include "platform/clock.h"
#include "platform/memory_registry.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text_encoding.h"
#include "qelt/password.h"
#include "support/test_support.h"

namespace veld {
namespace {

using platform::RegType;

// A registry, a logger writing to a file in a temporary folder, and helpers to read the
// log lines back without their time stamps.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // open_memstream updates console_text_ and console_size_ on every fflush, which is what
    // LogLines relies on.
    console_ = open_memstream(&console_text_, &console_size_);
    ASSERT_NE(console_, nullptr);
    log_.SetConsole(console_);
  }
  void TearDown() override {
    // The console is detached before the stream closes, so the logger never writes to a closed
    // FILE.
    log_.SetConsole(nullptr);
    fclose(console_);
    // The buffer from open_memstream belongs to the caller and may be freed only after fclose.
    free(console_text_);
  }

  void SetText(const char* name, const std::string& text) {
    // A fatal assertion in a helper returns only from the helper; the test itself goes on after a
    // failed write.
    ASSERT_EQ(registry_->CreateKey()->SetString(name, text), platform::RegStatus::kOk);
  }
  void SetDword(const char* name, uint32_t value) {
    ASSERT_EQ(registry_->CreateKey()->SetDword(name, value), platform::RegStatus::kOk);
  }

  // The messages logged so far, in order (the console copy, in UTF-8), and forgets them.
  std::vector<std::string> LogLines() {
    // Without this flush the memstream buffer and size would not yet include the latest messages.
    fflush(console_);
    // consumed_ marks what earlier calls returned, so each call sees only the text logged since
    // the last one.
    std::string text(console_text_ + consumed_, console_size_ - consumed_);
    consumed_ = console_size_;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      // Lines end in "\r\n"; a last piece without one still counts, so "a\r\nb" gives {"a","b"}
      // and "a\r\n" gives {"a"}.
      size_t end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      // When no separator was found, start passes the end of the text and the loop stops.
      start = end + 2;
    }
    return lines;
  }

  // The loader returns 1 when it could open the key and 0 when it used the emergency defaults, so
  // tests that make the key fail pass 0.
  GateConfig Load(int expected = 1) {
    GateConfig config;
    // Every byte starts as 0x5A, so a field the loader never writes reads back as that pattern
    // instead of passing as a zero default.
    memset(&config, 0x5A, sizeof config);  // the loader must set every field
    EXPECT_EQ(LoadGateConfig(*registry_, log_, "/var/lib/veldgate/", &config), expected);
    return config;
  }

  FILE* console_ = nullptr;
  char* console_text_ = nullptr;
  size_t console_size_ = 0;
  size_t consumed_ = 0;
  // Members are built in declaration order, so the clock exists before log_ takes a reference to
  // it.
  std::unique_ptr<platform::Clock> clock_ = platform::NewSystemClock();
  GateLogger log_{*clock_};
  std::unique_ptr<platform::MemoryRegistry> registry_ = platform::NewMemoryRegistry();
};

TEST_F(ConfigTest, EmptyKeyGivesEveryDefaultAndLogsInOrder) {
  GateConfig c = Load();
  EXPECT_STREQ(c.GatePath, "/var/lib/veldgate/");
  EXPECT_STREQ(c.KestraIp, kDefaultKestraIp);
  EXPECT_STREQ(c.Tel, kDefaultDialUpTel);
  EXPECT_STREQ(c.UserName, "remote");
  EXPECT_STREQ(c.DeviceName, "");
  EXPECT_STREQ(c.PassWord, "");
  EXPECT_EQ(c.KestraPort, 20040);
  EXPECT_EQ(c.GatePort, 8888);
  EXPECT_EQ(c.FastFTPPort, 8021);
  EXPECT_EQ(c.ResetTime, 360000);
  EXPECT_EQ(c.DisConnectTime, 30);
  EXPECT_EQ(c.NoUserTime, 300);
  EXPECT_EQ(c.NetType, kNetDialUp);
  EXPECT_EQ(c.SslType, 0);
  EXPECT_STREQ(c.DialUpName, "GateDialup");
  EXPECT_STREQ(c.AddressFile, "address.conf");
  EXPECT_EQ(c.ExtFtpRight, '0');
  EXPECT_EQ(c.ProxyType, 0);
  EXPECT_EQ(c.Proxy.ProxyType, 0);
  EXPECT_STREQ(c.Proxy.ProxyHost, "");
  EXPECT_EQ(c.TcpNoDelay, 1);

  // Only these nine defaulted fields produce a log line, in this order; the other fields take
  // their defaults silently.
  const std::vector<std::string> expected = {
      "读取注册表失败!使用默认配置:gatepath!",   "读取注册表失败!使用默认配置:KestraIp!",
      "读取注册表失败!使用默认配置ResetTime!",   "读取注册表失败!使用默认配置KestraPort!",
      "读取注册表失败!使用默认配置GatePort!",    "读取注册表失败!使用默认配置FastFTPPort!",
      "读取注册表失败!使用默认配置:SslType!",    "读取注册表失败!使用默认配置:DisConnectTime!",
      "读取注册表失败!使用默认配置:DialUpName!",
  };
  EXPECT_EQ(LogLines(), expected);
}

TEST_F(ConfigTest, UnopenableKeyGivesEmergencyDefaultsWithNetTypeZero) {
  // Key creation now fails, so the loader takes its emergency branch.
  registry_->set_create_fails(true);
  // That branch differs from the empty-key defaults: NetType and FastFTPPort become 0, DialUpName
  // is empty, and a single line is logged.
  GateConfig c = Load(0);
  EXPECT_STREQ(c.KestraIp, kEmergencyKestraIp);
  EXPECT_STREQ(c.GatePath, "/var/lib/veldgate/");
  EXPECT_EQ(c.KestraPort, 20040);
  EXPECT_EQ(c.GatePort, 8888);
  EXPECT_EQ(c.NetType, 0);
  EXPECT_EQ(c.FastFTPPort, 0);
  EXPECT_EQ(c.TcpNoDelay, 1);  // the sockets behave the same without the key
  EXPECT_STREQ(c.DialUpName, "");
  EXPECT_EQ(LogLines(), std::vector<std::string>{"读取注册表失败!使用默认配置!"});

  ProxySettings proxy;
  memset(&proxy, 0x5A, sizeof proxy);
  // The proxy loader also reports 0 and leaves type and host cleared, instead of leaving the 0x5A
  // pattern.
  EXPECT_EQ(LoadProxySettings(*registry_, log_, &proxy), 0);
  EXPECT_EQ(proxy.ProxyType, 0);
  EXPECT_STREQ(proxy.ProxyHost, "");
}

TEST_F(ConfigTest, StoredValuesAreTakenAndGatePathGetsOneSlash) {
  struct Case {
    const char* stored;
    const char* expected;
  };
  // A path that lacks a final slash gains one, and a path that already has one is not given a
  // second.
  for (const Case& c : {Case{"/srv/veld", "/srv/veld/"}, Case{"/srv/veld/", "/srv/veld/"}}) {
    SetText("GatePath", c.stored);
    EXPECT_STREQ(Load().GatePath, c.expected) << c.stored;
  }
  SetText("KestraIp", "10.1.2.3");
  SetDword("KestraPort", 30040);
  SetDword("NetType", 3);
  // A stored 0 is taken as is; here it is not treated as missing.
  SetDword("ResetTime", 0);
  SetText("DialUpName", "Branch Line");
  // Only the first character of the text is kept, so "1abc" gives '1'.
  SetText("ExtFtpRight", "1abc");
  // An empty string is handled like a missing value and gives the default.
  SetText("AddressFile", "");
  GateConfig c = Load();
  EXPECT_STREQ(c.KestraIp, "10.1.2.3");
  EXPECT_EQ(c.KestraPort, 30040);
  EXPECT_EQ(c.NetType, kNetInternet);
  EXPECT_EQ(c.ResetTime, 0);
  EXPECT_STREQ(c.DialUpName, "Branch Line");
  EXPECT_EQ(c.ExtFtpRight, '1');
  EXPECT_STREQ(c.AddressFile, "address.conf");  // empty counts as missing

  // TcpNoDelay: 0 turns it off, any other number is on.
  for (const auto& [stored, expected] : {std::pair{0u, 0}, std::pair{1u, 1}, std::pair{7u, 1}}) {
    SetDword("TcpNoDelay", stored);
    EXPECT_EQ(Load().TcpNoDelay, expected) << stored;
  }
}

TEST_F(ConfigTest, ValuesBeyondTheirReadLimitFallBackToDefaults) {
  // The read limits count the terminator: 30 characters need 31 bytes and are refused, while 29
  // characters need exactly 30 and fit.
  SetText("KestraIp", std::string(30, '1'));  // 31 bytes with the terminator: over 30
  SetText("PassWord", std::string(16, 'p'));  // over 16
  SetText("Tel", std::string(29, '7'));       // exactly 30 bytes: fits
  // "8888 and more" needs 14 bytes, which is more than the 4-byte number read, so the default is
  // used and logged.
  SetText("GatePort", "8888 and more");       // a text where a number belongs: over 4 bytes
  GateConfig c = Load();
  EXPECT_STREQ(c.KestraIp, kDefaultKestraIp);
  // The over-long password falls back to its default, which is empty.
  EXPECT_STREQ(c.PassWord, "");
  EXPECT_EQ(std::string(c.Tel), std::string(29, '7'));
  EXPECT_EQ(c.GatePort, 8888);
  std::vector<std::string> lines = LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "读取注册表失败!使用默认配置:KestraIp!"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "读取注册表失败!使用默认配置GatePort!"),
            lines.end());
}

// 0 is a value of its own (the C library's limit), not a missing one; only a negative or
// missing value, or a key that cannot be opened, gives the default.
TEST_F(ConfigTest, MallocArenasKeepsZeroAndFallsBackOnNegative) {
  // With nothing stored, the default is used.
  EXPECT_EQ(Load().MallocArenas, kDefaultMallocArenas);
  const struct {
    uint32_t stored;
    int32_t expected;
  } cases[] = {{0, 0}, {1, 1}, {8, 8}, {0xFFFFFFFF, kDefaultMallocArenas}};
  for (const auto& c : cases) {
    SetDword("MallocArenas", c.stored);
    EXPECT_EQ(Load().MallocArenas, c.expected) << c.stored;
  }
  registry_->set_create_fails(true);
  // The emergency branch also gives the default here, not 0.
  EXPECT_EQ(Load(0).MallocArenas, kDefaultMallocArenas);
}

TEST_F(ConfigTest, GuardLimitsTakePositiveValuesElseTheirDefaults) {
  const struct {
    const char* name;
    // A pointer to a member lets one loop check each limit field of the loaded struct.
    int32_t GateConfig::*field;
    int32_t fallback;
  } limits[] = {{"MaxSessions", &GateConfig::MaxSessions, 10000},
                {"LoginFailLimit", &GateConfig::LoginFailLimit, 5},
                {"LoginFailWindow", &GateConfig::LoginFailWindow, 300},
                {"ServerConnectTimeout", &GateConfig::ServerConnectTimeout, 30},
                {"ServerIdleTimeout", &GateConfig::ServerIdleTimeout, 3000}};
  for (const auto& limit : limits) {
    SCOPED_TRACE(limit.name);
    // Before anything is stored, each limit has its own fallback.
    EXPECT_EQ(Load().*limit.field, limit.fallback);
    // Both 0 and 0xFFFFFFFF (-1 as signed) are refused, because only positive values count.
    for (uint32_t stored : {0u, 0xFFFFFFFFu}) {
      SetDword(limit.name, stored);
      EXPECT_EQ(Load().*limit.field, limit.fallback) << stored;
    }
    SetDword(limit.name, 7);
    EXPECT_EQ(Load().*limit.field, 7);
  }
  registry_->set_create_fails(true);
  // The emergency defaults use the same fallbacks for every limit.
  const GateConfig emergency = Load(0);
  for (const auto& limit : limits) EXPECT_EQ(emergency.*limit.field, limit.fallback) << limit.name;
}

TEST(ProxyPassHexTest, DecodesPairsHighNibbleFirstWithTheOriginalCharacterRule) {
  struct Case {
    const char* hex;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {"00ff7a", {0x00, 0xFF, 0x7A}},
      {"abc", {0xAB, 0x90}},  // 'c' paired with the terminator: 0xC0 + (0 - '0')
      {"AB", {0x8B}},         // upper case: ('A' - 0x57) << 4 + ('B' - 0x57), modulo 256
      {"", {}},
  };
  for (const Case& c : cases) {
    unsigned char out[8] = {};
    // The return value is the number of bytes written; the empty case writes none.
    size_t n = DecodeProxyPassHex(c.hex, out);
    EXPECT_EQ(std::vector<unsigned char>(out, out + n), c.bytes) << c.hex;
  }
}

// The stored form of a proxy password: the encrypted bytes as lower-case hex.
std::string EncryptProxyPass(const std::string& plain) {
  unsigned char sealed[256];
  // sealed_length goes in as the buffer's capacity and comes back as the length of the sealed
  // bytes.
  uint32_t sealed_length = sizeof sealed;
  // A result of 1 means success; any other result fails the test, but the hex is still built from
  // whatever came back.
  EXPECT_EQ(qelt::QELT_PasswordEncrypt(kProxyPassKey, plain.data(),
                                       static_cast<uint32_t>(plain.size()), sealed, &sealed_length),
            1);
  std::string hex;
  char pair[3];
  for (uint32_t i = 0; i < sealed_length; ++i) {
    // "%02x" gives two lower-case digits; pair holds them plus the terminator.
    snprintf(pair, sizeof pair, "%02x", sealed[i]);
    hex += pair;
  }
  return hex;
}

TEST_F(ConfigTest, ProxyBlockIsReadOnlyWithAProxyType) {
  SetText("ProxyHost", "127.0.0.1");
  SetDword("ProxyPort", 1080);
  SetText("ProxyUser", "branch");
  SetText("ProxyPass", EncryptProxyPass("secret"));
  ProxySettings proxy;
  // With no ProxyType stored the loader still returns 1, but it clears host, port, user and
  // password even though they are stored.
  ASSERT_EQ(LoadProxySettings(*registry_, log_, &proxy), 1);
  EXPECT_EQ(proxy.ProxyType, 0);
  EXPECT_STREQ(proxy.ProxyHost, "");
  EXPECT_EQ(proxy.ProxyPort, 0);
  EXPECT_STREQ(proxy.ProxyUser, "");
  EXPECT_STREQ(proxy.ProxyPass, "");

  // Once a nonzero type is present, the rest of the block is read and the password is decrypted.
  SetDword("ProxyType", 3);
  ASSERT_EQ(LoadProxySettings(*registry_, log_, &proxy), 1);
  EXPECT_EQ(proxy.ProxyType, 3);
  EXPECT_STREQ(proxy.ProxyHost, "127.0.0.1");
  EXPECT_EQ(proxy.ProxyPort, 1080);
  EXPECT_STREQ(proxy.ProxyUser, "branch");
  EXPECT_STREQ(proxy.ProxyPass, "secret");
}

TEST_F(ConfigTest, ProxyPasswordSealedWithTheOpensslCommandDecrypts) {
  testing::TempRoot root;
  testing::WriteFile(root.Sub("plain"), "from-openssl");
  // The password is sealed with the openssl command line (salted AES-256-CBC, PBKDF2 with SHA-256,
  // 10000 iterations, kProxyPassKey as passphrase), so the loader must accept that format as well
  // as QELT_PasswordEncrypt's.
  ASSERT_EQ(
      platform::RunCommand({"openssl", "enc", "-aes-256-cbc", "-salt", "-pbkdf2", "-iter", "10000",
                            "-md", "sha256", "-pass", std::string("pass:") + kProxyPassKey, "-in",
                            root.Sub("plain"), "-out", root.Sub("sealed")}),
      0);
  std::string hex;
  // The raw output file is turned into lower-case hex, the form in which ProxyPass is stored.
  for (unsigned char byte : testing::ReadFile(root.Sub("sealed"))) {
    char pair[3];
    snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  SetDword("ProxyType", 3);
  SetText("ProxyPass", hex);
  ProxySettings proxy;
  ASSERT_EQ(LoadProxySettings(*registry_, log_, &proxy), 1);
  EXPECT_STREQ(proxy.ProxyPass, "from-openssl");
}

TEST_F(ConfigTest, ProxyPasswordThatDoesNotDecryptStaysEmptyWithOneLogLine) {
  SetDword("ProxyType", 3);
  // A 40-character host is cut to 30 characters, not refused as KestraIp would be.
  SetText("ProxyHost", std::string(40, 'h'));
  std::string hex = EncryptProxyPass("secret");
  // Upper-case hex digits decode to other bytes under DecodeProxyPassHex's rule ("AB" gives 0x8B),
  // so decryption fails on purpose.
  for (char& ch : hex) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  SetText("ProxyPass", hex);
  ProxySettings proxy;
  ASSERT_EQ(LoadProxySettings(*registry_, log_, &proxy), 1);
  EXPECT_STREQ(proxy.ProxyPass, "");
  EXPECT_EQ(std::string(proxy.ProxyHost), std::string(30, 'h'));
  // The failure leaves the password empty and logs exactly one line, with no default-value lines.
  EXPECT_EQ(LogLines(), std::vector<std::string>{"Decrypt proxy password error!"});
}

TEST_F(ConfigTest, ProxyPasswordBeyondItsReadLimitStaysEmpty) {
  SetDword("ProxyType", 3);
  SetText("ProxyPass", EncryptProxyPass(std::string(45, 'x')));  // 64 bytes, 128 hex digits
  ProxySettings proxy;
  ASSERT_EQ(LoadProxySettings(*registry_, log_, &proxy), 1);
  // 128 hex digits exceed the 100-byte read limit: no password, no decryption attempt.
  EXPECT_STREQ(proxy.ProxyPass, "");
  // The digits are checked against the limit before any decryption, so this is the only line
  // logged.
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{"ProxyPass is longer than 99 bytes; using no password"});
  // 96 digits plus a terminator come to 97 bytes, which is under the 100-byte limit, so this one
  // decrypts.
  SetText("ProxyPass", EncryptProxyPass(std::string(31, 'x')));  // 48 bytes, 96 digits
  ASSERT_EQ(LoadProxySettings(*registry_, log_, &proxy), 1);
  EXPECT_EQ(std::string(proxy.ProxyPass), std::string(31, 'x'));
}

// The settings file as an administrator mistypes it: each bad line or value is named once
// with the file, the line and the value as written, and every other value is used.
TEST_F(ConfigTest, BadLinesAndValuesAreNamedAndEveryOtherValueIsUsed) {
  testing::TempRoot root;
  const std::string path = root.Sub("etc/veldgate/VELDBASE.reg");
  // The trailing numbers are the file's line numbers, which the expected messages below quote.
  testing::WriteFile(path,
                     "Windows Registry Editor Version 5.00\n"
                     "\n"
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELDBASE]\n"
                     "\"GatePath\"=\"/srv/veld/\"\n"      // 4
                     "\"KestraPort\"=\"abc\"\n"           // 5
                     "\"GatePort\"=dword:00100000\n"      // 6
                     "\"FastFTPPort\"=dword:zz\n"         // 7
                     "\"KestraIp\"=\"10.1.2.3\"\n"        // 8
                     "\"ZipLevel\"=dword:0000000a\n"      // 9
                     "\"MaxSessions\"=\"100\"\n"          // 10
                     "\"PassWord\"=\"se\"cret\"\n"        // 11
                     "\"NetType\"=dword:00000003\n"       // 12
                     "\"LoginTimeout\"=dword:00000000\n"  // 13
                     "\"ProxyType\"=dword:00000003\n"     // 14
                     "\"ProxyPort\"=dword:00010000\n"     // 15
                     "\"ProxyHost\"=\"127.0.0.1\"\n");    // 16
  const std::string before = testing::ReadFile(path);
  // The registry here is read from the .reg text file, not from memory.
  std::unique_ptr<platform::Registry> registry = platform::NewRegFileRegistry(path);
  GateConfig c;
  std::vector<std::string> problems;
  // Both loaders append to the same problems vector, so their messages come out in one sequence.
  ASSERT_EQ(LoadGateConfig(*registry, log_, "/var/lib/veldgate/", &c, &problems), 1);
  ASSERT_EQ(LoadProxySettings(*registry, log_, &c.Proxy, &problems), 1);

  EXPECT_STREQ(c.GatePath, "/srv/veld/");
  EXPECT_STREQ(c.KestraIp, "10.1.2.3");
  EXPECT_EQ(c.NetType, kNetInternet);
  EXPECT_EQ(c.KestraPort, 20040);
  EXPECT_EQ(c.GatePort, 8888);
  EXPECT_EQ(c.FastFTPPort, 8021);
  EXPECT_EQ(c.ZipLevel, kDefaultZipLevel);
  EXPECT_EQ(c.MaxSessions, kDefaultMaxSessions);
  EXPECT_EQ(c.LoginTimeout, kDefaultLoginTimeout);
  EXPECT_STREQ(c.PassWord, "");
  EXPECT_EQ(c.Proxy.ProxyType, 3);
  EXPECT_STREQ(c.Proxy.ProxyHost, "127.0.0.1");
  EXPECT_EQ(c.Proxy.ProxyPort, 0);

  const std::string at = path + " line ";
  const std::vector<std::string> expected = {
      at + "7: \"FastFTPPort\"=dword:zz: a dword is 1 to 8 hexadecimal digits "
           "(dword:00004e48 is 20040); line skipped",
      at + "11: \"PassWord\"=(hidden): more follows the text's closing quote; line skipped",
      at + "5: \"KestraPort\"=\"abc\" is not a number; using 20040",
      at + "6: \"GatePort\"=dword:00100000 is 1048576, outside 1-65533; using 8888",
      at + "13: \"LoginTimeout\"=dword:00000000 is 0, not positive; using 60",
      at + "9: \"ZipLevel\"=dword:0000000a is 10, outside 0-9; using 1",
      at + "10: \"MaxSessions\"=\"100\" is a text, not a number; write "
           "\"MaxSessions\"=dword:00000064 for 100; using 10000",
      at + "15: \"ProxyPort\"=dword:00010000 is 65536, outside 1-65535; using 0",
  };
  EXPECT_EQ(problems, expected);
  // Each is logged once, and the system's own text stays beside the value it concerns.
  const std::vector<std::string> lines = LogLines();
  for (const std::string& problem : expected) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), problem), 1) << problem;
  }
  for (const char* text :
       {"读取注册表失败!使用默认配置KestraPort!", "读取注册表失败!使用默认配置FastFTPPort!"}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), text), 1) << text;
  }
  // Loading only reads the file and never rewrites it.
  EXPECT_EQ(testing::ReadFile(path), before);  // reading changes nothing
}

TEST_F(ConfigTest, FileWithoutItsHeaderIsNamedBesideTheSystemText) {
  testing::TempRoot root;
  const std::string path = root.Sub("VELDBASE.reg");
  testing::WriteFile(path, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELDBASE]\n\"GatePort\"=dword:1\n");
  std::unique_ptr<platform::Registry> registry = platform::NewRegFileRegistry(path);
  GateConfig c;
  std::vector<std::string> problems;
  // A file without its header line is refused as a whole, so the loader returns 0 and GatePort
  // keeps its default even though the file sets it.
  EXPECT_EQ(LoadGateConfig(*registry, log_, "/var/lib/veldgate/", &c, &problems), 0);
  EXPECT_EQ(c.GatePort, 8888);
  const std::string why = path + ": the first line is not \"Windows Registry Editor Version 5.00\"";
  EXPECT_EQ(problems, std::vector<std::string>{why});
  // The usual emergency line is logged first, then the reason, with a suffix saying that every
  // setting takes its default.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"读取注册表失败!使用默认配置!",
                                                  why + "; every setting takes its default"}));
}

TEST_F(ConfigTest, ReadRegStringChecksCapacityAndAlwaysTerminates) {
  SetText("GateConfigVersion", "20240101");
  char buffer[16];
  uint32_t length = sizeof buffer;
  ASSERT_EQ(ReadRegString(*registry_, "GateConfigVersion", buffer, &length), 1);
  EXPECT_STREQ(buffer, "20240101");
  // On success the length comes back including the terminator, so 8 characters give 9.
  EXPECT_EQ(length, 9u);

  length = 8;  // the text needs 9 bytes
  // A capacity one byte short of the text plus terminator is refused.
  EXPECT_EQ(ReadRegString(*registry_, "GateConfigVersion", buffer, &length), 0);
  length = sizeof buffer;
  EXPECT_EQ(ReadRegString(*registry_, "Missing", buffer, &length), 0);
  registry_->Put("Empty", RegType::kString, "");
  // An empty stored string is refused like a missing value.
  EXPECT_EQ(ReadRegString(*registry_, "Empty", buffer, &length), 0);

  // Stored without a terminator: terminated when there is room, refused when the text
  // fills the whole buffer.
  registry_->Put("Bare", RegType::kBinary, "abcd");
  memset(buffer, 'z', sizeof buffer);
  length = sizeof buffer;
  // A binary value without a terminator is accepted and given a terminator, because the 16-byte
  // buffer has room for one.
  ASSERT_EQ(ReadRegString(*registry_, "Bare", buffer, &length), 1);
  EXPECT_STREQ(buffer, "abcd");
  length = 4;
  // With a capacity of 4, the four characters leave no room for the terminator, so the read is
  // refused.
  EXPECT_EQ(ReadRegString(*registry_, "Bare", buffer, &length), 0);

  EXPECT_EQ(WriteRegString(*registry_, "GateConfigVersion", "20250101"), 1);
  registry_->set_create_fails(true);
  // WriteRegString still reports 1 when the key cannot be created, but reads through the same
  // failing registry return 0.
  EXPECT_EQ(WriteRegString(*registry_, "GateConfigVersion", "x"), 1);
  EXPECT_EQ(ReadRegString(*registry_, "GateConfigVersion", buffer, &length), 0);
}

}  // namespace
}  // namespace veld
