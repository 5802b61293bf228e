#include "qelt/ssl_ctx.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <csignal>

#include <string>

#include "qelt/errors.h"
#include "qelt_test_util.h"
#include "support/fake_central_server.h"

namespace veld::qelt {
namespace {

using veld::testing::FakeCentralServer;
using veld::testing::TempRoot;
using veld::testing::TestIdentity;

// The test identity's CA with its server and gateway certificates (1024-bit RSA, as in
// production), and an unrelated second root.
class SslCtxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A peer that gives up closes its end; a write to it must fail, not kill the test.
    signal(SIGPIPE, SIG_IGN);
    root_ = std::make_unique<TempRoot>();
    Id().WriteTo(root_->path());  // root.der and root.pem among them
    EvpPkeyPtr other_key = veld::testing::MakeRsaKey(1024);
    X509Ptr other = veld::testing::MakeCert({"Other Root", "", 9, 0, 0, true}, other_key.get(),
                                            nullptr, nullptr);
    veld::testing::WriteCertPem(root_->Sub("other.pem"), other.get());
  }
  static void TearDownTestSuite() { root_.reset(); }

  static const TestIdentity& Id() { return TestIdentity::Get(); }

  struct Outcome {
    bool client_ok = false;
    bool server_ok = false;
    std::string client_cn_seen_by_server;
    int version = 0;
    long verify_result = X509_V_OK;
  };

  // Handshakes `client` against the central server's side, which requires a client
  // certificate from the test CA and speaks at most `server_max`, then sends one byte.
  static Outcome Handshake(SSL_CTX* client, int server_max) {
    FakeCentralServer server(FakeCentralServer::kSocketPair,
                             {.client_ca = Id().ca(), .max_version = server_max});
    Outcome out;
    server.Run([&out](FakeCentralServer::Link& link) {
      out.server_ok = link.Read(1) == "x";
      X509Ptr peer(SSL_get1_peer_certificate(link.ssl()));
      if (peer) {
        char cn[64] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer.get()), NID_commonName, cn,
                                  sizeof(cn));
        out.client_cn_seen_by_server = cn;
      }
    });
    {
      platform::UniqueFd gateway_end = server.TakeGatewayEnd();
      SslPtr ssl(SSL_new(client));
      SSL_set_fd(ssl.get(), gateway_end.get());
      out.client_ok = SSL_connect(ssl.get()) == 1 && SSL_write(ssl.get(), "x", 1) == 1;
      out.version = SSL_version(ssl.get());
      out.verify_result = SSL_get_verify_result(ssl.get());
    }  // the end closes: unblocks the server when the client gave up
    server.Join();
    return out;
  }

  static SslCtxPtr ClientCtx(const std::string& root_file, int protocols = 3) {
    return QELT_SSL_SetupCtx(root_->Sub(root_file), Id().gateway_key(), Id().gateway_cert(), 0, 0,
                             0, kGatewayCipherList, protocols);
  }

  static inline std::unique_ptr<TempRoot> root_;
};

TEST_F(SslCtxTest, HandshakeWithClientCertificateOverTls12AndTls13) {
  struct Case {
    const char* root_file;
    int server_max;
  };
  for (const Case& c : {Case{"root.der", TLS1_3_VERSION}, Case{"root.pem", TLS1_2_VERSION}}) {
    SslCtxPtr client = ClientCtx(c.root_file);
    ASSERT_TRUE(client) << DrainOpensslErrors();
    Outcome out = Handshake(client.get(), c.server_max);
    EXPECT_TRUE(out.client_ok) << c.root_file;
    EXPECT_TRUE(out.server_ok) << c.root_file;
    EXPECT_EQ(out.version, c.server_max) << c.root_file;
    // The server name "KESTRA01" was never checked against the address.
    EXPECT_EQ(out.client_cn_seen_by_server, "GATE0001");
  }
}

TEST_F(SslCtxTest, ServerChainFromAnotherRootIsRefused) {
  SslCtxPtr client = ClientCtx("other.pem");
  ASSERT_TRUE(client);
  Outcome out = Handshake(client.get(), TLS1_3_VERSION);
  EXPECT_FALSE(out.client_ok);
  EXPECT_FALSE(out.server_ok);
  EXPECT_NE(out.verify_result, X509_V_OK);
  char text[256];
  ASSERT_EQ(QELT_SSL_FormatErrMsg(QELT_SSL_GetLastError(), text), 1);
  EXPECT_NE(std::string(text).find("certificate verify failed"), std::string::npos) << text;
}

TEST_F(SslCtxTest, SetupRefusesMismatchedKeyAndBadArguments) {
  EXPECT_FALSE(QELT_SSL_SetupCtx(root_->Sub("root.der"), Id().server_key(), Id().gateway_cert(), 0,
                                 0, 0, kGatewayCipherList, 3));
  EXPECT_NE(QELT_SSL_GetLastError(), 0u);  // the reason is there for the log
  EXPECT_FALSE(ClientCtx("missing.der"));
  EXPECT_FALSE(ClientCtx("root.der", 0));
  EXPECT_FALSE(ClientCtx("root.der", 4));
  EXPECT_FALSE(QELT_SSL_SetupCtx(root_->Sub("root.der"), Id().gateway_key(), Id().gateway_cert(), 0,
                                 0, 0, "NO-SUCH", 3));
  EXPECT_FALSE(QELT_SSL_SetupCtx(root_->Sub("root.der"), Id().gateway_key(), Id().gateway_cert(), 1,
                                 0, 0, kGatewayCipherList, 3));
  EXPECT_FALSE(QELT_SSL_SetupCtx(root_->Sub("root.der"), nullptr, Id().gateway_cert(), 0, 0, 0,
                                 kGatewayCipherList, 3));
}

}  // namespace
}  // namespace veld::qelt
