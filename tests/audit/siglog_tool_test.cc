// `veld siglog` as a process over signature logs the gateway's own code wrote: all good,
// one corrupted entry, a damaged index, missing files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "audit/sig_log.h"
#include "signing_fixture.h"
#include "support/child_process.h"
#include "wire/sig_log_reader.h"

namespace veld::testing {
namespace {

class SiglogToolTest : public TransportTest {
 protected:
  SiglogToolTest() : session_(gateway_, "OPER0001") {
    cert_file_ = root_.path() + "/server.pem";
    WriteCertPem(cert_file_, ServerCert());
    // Three entries, the last one verified through a temporary file.
    sizes_ = {10, 3000, static_cast<size_t>(kFzxyFileThreshold) + 500};
    for (size_t i = 0; i < sizes_.size(); ++i) {
      const std::string trans_id = "T00000000000000" + std::to_string(i + 1);
      Fill(*session_.s.SslInBuf,
           ServerFrame(SignedReply(sizes_[i], static_cast<unsigned>(i), false, trans_id.c_str())));
      session_.s.server_frame = FrameView::ReadServer(*session_.s.SslInBuf);
      EXPECT_EQ(VerifyServerFrame(gateway_, session_.s), 1);
    }
  }

  std::string LogDir() const { return gateway_.szGatePath + "Log"; }
  std::string DataPath() const { return LogDir() + "/20260504" + kSigDataSuffix; }
  std::string IndexPath() const { return LogDir() + "/20260504" + kSigIndexSuffix; }

  int Siglog(std::vector<std::string> extra, std::string* output, const char* date = "20260504") {
    std::vector<std::string> args = {BinDir() + "/veld", "siglog", LogDir(), "--cert",
                                     cert_file_,         "--date", date};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(args, {"TMPDIR=" + root_.path()}, output);
  }

  TestSession session_;
  std::string cert_file_;
  std::vector<size_t> sizes_;
};

TEST_F(SiglogToolTest, ChecksEveryEntryTheGatewayWrote) {
  std::string out;
  ASSERT_EQ(Siglog({}, &out), 0) << out;
  EXPECT_NE(out.find("20260504100000  T000000000000001  offset 0  length 266  OK"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("T000000000000002  offset 266  length 3256  OK"), std::string::npos);
  EXPECT_NE(out.find("T000000000000003  offset 3522  length 2097908  OK"), std::string::npos);
  EXPECT_NE(out.find("3 entries: 3 OK, 0 BAD, 0 damaged"), std::string::npos);

  ASSERT_EQ(Siglog({"--json"}, &out), 0) << out;
  EXPECT_EQ(out.find('{'), 0u) << out;
  EXPECT_NE(out.find("\"ok\":3,\"bad\":0,\"damaged\":0"), std::string::npos) << out;
}

TEST_F(SiglogToolTest, CorruptedEntryIsBadAndTheOthersStayGood) {
  std::string data = ReadFile(DataPath());
  data[266 + 200] = static_cast<char>(data[266 + 200] ^ 1);  // inside the second entry's data
  WriteFile(DataPath(), data);
  std::string out;
  ASSERT_EQ(Siglog({}, &out), 1) << out;
  EXPECT_NE(out.find("T000000000000001  offset 0  length 266  OK"), std::string::npos) << out;
  EXPECT_NE(out.find("T000000000000002  offset 266  length 3256  BAD"), std::string::npos);
  EXPECT_NE(out.find("3 entries: 2 OK, 1 BAD, 0 damaged"), std::string::npos);
}

TEST_F(SiglogToolTest, DamagedOrMissingFilesAreFileErrors) {
  std::string out;
  const std::string index = ReadFile(IndexPath());
  WriteFile(IndexPath(), index + "2026050410");  // a partial record
  EXPECT_EQ(Siglog({}, &out), 7) << out;
  EXPECT_NE(out.find("partial record of 10 bytes"), std::string::npos) << out;

  // A record pointing past the end of SigData.dat.
  std::string beyond = index.substr(0, kSigIndexRecordLen);
  beyond.replace(kSigIndexOffsetAt, kSigIndexNumberLen, "999999000");
  WriteFile(IndexPath(), index + beyond);
  EXPECT_EQ(Siglog({}, &out), 7) << out;
  EXPECT_NE(out.find("offset 999999000  length 266  DAMAGED"), std::string::npos) << out;

  ASSERT_EQ(unlink(DataPath().c_str()), 0);
  EXPECT_EQ(Siglog({}, &out), 7) << out;
  EXPECT_EQ(Siglog({}, &out, "20260505"), 7) << out;
  EXPECT_EQ(Siglog({}, &out, "2026-05-05"), 2) << out;
}

// The reader over bytes alone: records that are not numbers, or that point outside the
// data, are damaged, never read.
TEST(SigLogReaderTest, UndecodableOrOutOfRangeRecordsAreDamaged) {
  const std::string good_time = "20260504100000T000000000000001012345678";
  const std::vector<std::string> records = {
      good_time + "00000000x000000266",  // offset not a number
      good_time + "000000000000000255",  // shorter than header and signature
      good_time + "000000001000000266",  // runs one byte past the data
      good_time + "999999999999999999",  // both at the limit
  };
  std::string index;
  for (const std::string& r : records) index += r;
  MemorySigData data(std::string(266, 'x'));
  const SigLogReport report = CheckSigLog(index, data, ServerKey(), "/tmp");
  ASSERT_EQ(report.entries.size(), records.size());
  EXPECT_EQ(report.damaged, 4);
  EXPECT_EQ(report.partial_bytes, 0u);
}

}  // namespace
}  // namespace veld::testing
