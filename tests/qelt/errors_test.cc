/*
 * Tests the error reporting built on the OpenSSL error queue. QELT_SSL_GetLastError returns a
 * failure code and removes it, so the next call gives 0. QELT_SSL_FormatErrMsg writes a code's
 * text into a caller buffer, cut to fit. DrainOpensslErrors joins every queued entry with "; " and
 * leaves the queue empty.
 */
#include "qelt/errors.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstring>

#include "qelt/cert_info.h"
#include "qelt/password.h"
#include "qelt_test_util.h"

namespace veld::qelt {
namespace {

TEST(ErrorsTest, LastFailureCodeAndTextThenQueueIsEmpty) {
  char out[64];
  uint32_t out_len = sizeof(out);
  // Input without the "Salted__" header makes decryption fail and put its reason on the queue.
  ASSERT_EQ(QELT_PasswordDecrypt("pin", "not salted at all, not salted!!!", 32, out, &out_len), -1);
  unsigned long code = QELT_SSL_GetLastError();
  ASSERT_NE(code, 0u);
  char text[256];
  ASSERT_EQ(QELT_SSL_FormatErrMsg(code, text), 1);
  EXPECT_STREQ(text, "qelt: missing Salted__ header");
  EXPECT_EQ(QELT_SSL_GetLastError(), 0u);
  ASSERT_EQ(QELT_SSL_FormatErrMsg(0, text), 1);
  EXPECT_STREQ(text, "no error recorded");
}

TEST(ErrorsTest, FormatCutsToTheBufferAndRefusesNone) {
  char text[8];
  // The 'x' fill shows that the text is cut to 7 characters with its terminator inside the 8-byte
  // buffer.
  std::memset(text, 'x', sizeof(text));
  ASSERT_EQ(QELT_SSL_FormatErrMsg(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED), text),
            1);
  EXPECT_EQ(std::strlen(text), 7u);
  EXPECT_EQ(QELT_SSL_FormatErrMsg(1, std::span<char>()), -1);
}

TEST(ErrorsTest, DrainJoinsEveryEntryWithDetailAndEmptiesQueue) {
  veld::testing::TempRoot root;
  CertInfo info;
  ASSERT_EQ(QELT_GetCertInfo(root.Sub("missing.der"), 0, &info), -1);
  // A missing file queues more than one entry, the system error carrying the path among them.
  std::string text = DrainOpensslErrors();
  EXPECT_NE(text.find("missing.der"), std::string::npos) << text;  // fopen detail kept
  EXPECT_NE(text.find("; "), std::string::npos) << text;           // system and BIO entries
  EXPECT_EQ(DrainOpensslErrors(), "");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace veld::qelt
