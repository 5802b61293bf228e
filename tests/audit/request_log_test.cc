// The request log store: the bytes of a new pair, appends and record counts, refusal of
// damaged headers, the contents of request and reply records, the day's rollover, many
// writers at once, a full disk, and the veld reqlog reader run as a process.
#include "audit/request_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_util.h"
#include "platform/memory_registry.h"
#include "platform/paths.h"
#include "platform/text_encoding.h"
#include "session/gateway.h"
#include "support/child_process.h"
#include "support/platform_fakes.h"
#include "support/test_support.h"
#include "support/transport_fixture.h"

namespace veld {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempRoot;
using testing::WriteFile;

// Reads four bytes at offset as a little-endian value, low byte first, then casts the unsigned
// result to int32 so a stored -1 comes back as -1; for example, bytes D0 07 00 00 give 2000. The
// caller must keep offset + 4 within the string.
int32_t Le32(const std::string& bytes, size_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
  return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                              (uint32_t{p[3]} << 24));
}

// Writes value in the order Le32 reads it, overwriting four bytes already in the string;
// operator[] does no bounds check, so offset + 4 must not exceed the string's size.
void PutLe32(std::string* bytes, size_t offset, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Every text is shorter than its array, and snprintf truncates and NUL-terminates, so each field
// ends at its text. The Note holds GBK bytes, not UTF-8.
ReqHead SampleRequest(const std::string& trans_id) {
  ReqHead h{};
  snprintf(h.TransId, sizeof h.TransId, "%s", trans_id.c_str());
  snprintf(h.ClientTransId, sizeof h.ClientTransId, "C0001");
  snprintf(h.ServiceDomain, sizeof h.ServiceDomain, "TRADE");
  snprintf(h.ServiceName, sizeof h.ServiceName, "ORDER");
  snprintf(h.ServiceType, sizeof h.ServiceType, "01");
  snprintf(h.UserId, sizeof h.UserId, "GRP1");
  snprintf(h.OperatorId, sizeof h.OperatorId, "OP01");
  snprintf(h.DataSize, sizeof h.DataSize, "000000123");
  h.SigFlag = '1';
  snprintf(h.Note, sizeof h.Note, "%s", platform::Utf8ToGbk("买入 note").c_str());
  return h;
}

// Its RetCode E101 and 21-character Note are what the record test later finds in RETCODE and
// Note1.
AnsHead SampleReply() {
  AnsHead h{};
  snprintf(h.TransId, sizeof h.TransId, "T-REPLY");
  snprintf(h.ClientTransId, sizeof h.ClientTransId, "C0002");
  snprintf(h.ServiceDomain, sizeof h.ServiceDomain, "TRADE");
  snprintf(h.ServiceName, sizeof h.ServiceName, "ORDER");
  snprintf(h.ServiceType, sizeof h.ServiceType, "01");
  snprintf(h.RetCode, sizeof h.RetCode, "E101");
  snprintf(h.DataSize, sizeof h.DataSize, "42");
  h.SigFlag = '0';
  snprintf(h.Note, sizeof h.Note, "refused by the server");
  return h;
}

// A gateway on a temporary GatePath with a clock the test sets.
class RequestLogTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, not list order: root_, clock_, registry_, status_ and
  // parts_ all come before g_, so everything the GatewayEnvironment refers to exists when g_ is
  // built.
  RequestLogTest()
      : registry_(platform::NewMemoryRegistry()),
        g_(GatewayEnvironment{platform::InstancePaths(root_.path()), *registry_, clock_, status_,
                              parts_}) {
    g_.szGatePath = root_.path() + "/gate/";
    platform::MakeDirs(g_.szGatePath + "Log");
    g_.log.SetConsole(nullptr);
    g_.log.SetGatePath(g_.szGatePath);
    // The clock is set before the gate log opens, so the file's day, 20260301, matches the clock's
    // day.
    clock_.SetLocal(2026, 3, 1, 10, 0, 0);
    g_.log.OpenGateLog(g_.szGatePath + "Log/Gate20260301.log");
  }

  // Gives the pair's path without suffix, here szGatePath + "Log/" + date + "AppLog"; the .zdb and
  // .zid files each add their own suffix.
  std::string Base(const char* date) const { return RequestLogBase(g_, date); }

  // Every gateway log line written so far, all days.
  std::string GateLogText() const {
    std::string text;
    // rfind at position 0 is a prefix test, so only files named Gate... are read and the request
    // log pairs in the same directory are skipped. Iteration order is unspecified, which is
    // harmless because callers only search the text.
    for (const auto& entry : fs::directory_iterator(g_.szGatePath + "Log")) {
      if (entry.path().filename().string().rfind("Gate", 0) == 0) {
        text += ReadFile(entry.path().string());
      }
    }
    return text;
  }

  TempRoot root_;
  testing::FakeClock clock_;
  std::unique_ptr<platform::MemoryRegistry> registry_;
  testing::SilentStatus status_;
  testing::UnusedParts parts_;
  Gateway g_;
};

TEST_F(RequestLogTest, CreateWritesTheSchemaHeaderAndAnEmptyIndex) {
  const std::string base = Base("20260301");
  EXPECT_EQ(base, g_.szGatePath + "Log/20260301AppLog");
  ASSERT_EQ(CreateAppLog(base), 1);

  const std::string data = ReadFile(base + ".zdb");
  // 968 bytes is a 16-byte file header of four int32s plus 14 descriptors of 68 bytes each: 16 +
  // 952.
  ASSERT_EQ(data.size(), 968u);
  EXPECT_EQ(Le32(data, 0), 2000);
  EXPECT_EQ(Le32(data, 4), 14);
  // 198 is the sum of all 14 widths: Note1, the last field, starts at 146 and is 52 wide.
  EXPECT_EQ(Le32(data, 8), 198);
  EXPECT_EQ(Le32(data, 12), 0);
  struct Desc {
    int index;
    const char* name;
    int32_t width, offset;
  };
  for (const Desc& d :
       {Desc{0, "TransId", 16, 0}, Desc{5, "UserId", 8, 60}, Desc{9, "Note", 40, 86},
        Desc{10, "DateTime", 14, 126}, Desc{13, "Note1", 52, 146}}) {
    // Descriptor d starts at 16 + index*68 and holds width, offset and a 60-byte NUL-padded name.
    // Note, at index 9, sits at 628 with offset 86, because SigFlag ends at 85 + 1.
    const size_t at = 16 + static_cast<size_t>(d.index) * 68;
    EXPECT_EQ(Le32(data, at), d.width) << d.name;
    EXPECT_EQ(Le32(data, at + 4), d.offset) << d.name;
    const std::string name = data.substr(at + 8, 60);
    EXPECT_EQ(name, std::string(d.name) + std::string(60 - strlen(d.name), '\0'));
  }
  EXPECT_TRUE(platform::FileExists(base + ".zid"));
  EXPECT_EQ(platform::FileSize(base + ".zid"), 0u);

  // A second create of the same day is refused and leaves the pair alone.
  EXPECT_EQ(CreateAppLog(base), 0);
  // LogCreate itself reports the clash as kExists whatever schema it is given, and the byte
  // comparison shows the existing header was not rewritten.
  ReqLogFieldDesc field{};
  field.width = 4;
  int error = 0;
  EXPECT_EQ(LogCreate(base, &field, 1, 0, &error), nullptr);
  EXPECT_EQ(error, reqlog_error::kExists);
  EXPECT_EQ(ReadFile(base + ".zdb"), data);
}

TEST_F(RequestLogTest, RefusedArgumentsCreateNoFiles) {
  int error = 0;
  // Pads with x to exactly 251 characters, which needs root_.path() to be shorter than 250.
  const std::string too_long = root_.path() + "/" + std::string(251 - root_.path().size() - 1, 'x');
  ASSERT_EQ(too_long.size(), 251u);
  ReqLogFieldDesc field{};
  field.width = 4;
  EXPECT_EQ(LogCreate(too_long, &field, 1, 0, &error), nullptr);
  EXPECT_EQ(error, reqlog_error::kPathTooLong);
  EXPECT_EQ(LogOpen(too_long, &error), nullptr);
  EXPECT_EQ(error, reqlog_error::kPathTooLong);

  // A schema the store could not read back is refused before any file is made.
  const std::string base = root_.path() + "/odd";
  ReqLogFieldDesc fields[2]{};
  // The zero width of the second field alone refuses the first schema.
  fields[0].width = 5;
  fields[1].width = 0;
  EXPECT_EQ(LogCreate(base, fields, 2, 0, &error), nullptr);
  fields[1].width = 3;
  EXPECT_EQ(LogCreate(base, fields, 2, 2, &error), nullptr);  // key beyond the fields
  EXPECT_FALSE(platform::FileExists(base + ".zdb"));
  EXPECT_FALSE(platform::FileExists(base + ".zid"));

  // Missing files.
  EXPECT_EQ(LogOpen(base, &error), nullptr);
  EXPECT_EQ(error, reqlog_error::kOpenFailed);
}

TEST_F(RequestLogTest, AppendsLandAfterTheHeaderAndReopenCountsThem) {
  const std::string base = Base("20260301");
  ASSERT_EQ(CreateAppLog(base), 1);
  int error = 0;
  std::unique_ptr<ReqLogHandle> h = LogOpen(base, &error);
  ASSERT_NE(h, nullptr);
  // header_len is the 968 bytes the create wrote; records are counted from there.
  EXPECT_EQ(h->header_len, 968);
  EXPECT_EQ(h->record_count, 0);
  uint8_t record[kReqLogStoredLen];
  for (int i = 0; i < 3; ++i) {
    // Each stored record is kReqLogStoredLen, 202 bytes: the 198 field bytes plus a 4-byte tail.
    // TransId comes first, so the records begin with T0, T1 and T2.
    BuildReqLogRecord(SampleRequest("T" + std::to_string(i)), "40", "20260301100000", record);
    ASSERT_EQ(LogAppend(*h, record, sizeof record), 1);
  }
  // LogClose takes the handle by move, so h stays empty until the reopen assigns it.
  LogClose(std::move(h));

  const std::string data = ReadFile(base + ".zdb");
  ASSERT_EQ(data.size(), 968u + 3 * 202);
  EXPECT_EQ(data.substr(968, 2), "T0");
  EXPECT_EQ(data.substr(968 + 2 * 202, 2), "T2");

  h = LogOpen(base, &error);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->record_count, 3);
  EXPECT_EQ(h->trailing_bytes, 0);
  EXPECT_EQ(h->index_count, 0);
  std::string fields;
  // Numbering starts at 0, so 1 is the second record, returned as its 198 field bytes without the
  // tail. Asking for 3, one past the last, returns 0.
  ASSERT_EQ(LogReadRecord(*h, 1, &fields), 1);
  EXPECT_EQ(fields.substr(0, 2), "T1");
  EXPECT_EQ(fields.size(), 198u);
  EXPECT_EQ(LogReadRecord(*h, 3, &fields), 0);

  // A cut-off last record opens, is not counted, and is reported to the reader.
  WriteFile(base + ".zdb", data + std::string(50, 'x'));
  h = LogOpen(base, &error);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->record_count, 3);
  EXPECT_EQ(h->trailing_bytes, 50);
}

TEST_F(RequestLogTest, DamagedHeadersAreRefused) {
  const std::string base = Base("20260301");
  ASSERT_EQ(CreateAppLog(base), 1);
  // With one blank record the file is 1170 bytes. The 14 real descriptors fit, while a field count
  // of 20 needs 16 + 20*68 = 1376 bytes.
  const std::string good = ReadFile(base + ".zdb") + std::string(202, ' ');
  struct Case {
    const char* what;
    size_t offset;  // where the int32 goes; SIZE_MAX: cut the file to `value` bytes
    int32_t value;
  };
  // desc3 = 220 is ServiceName, width 16 at offset 42. That offset is 26 + 16 from the field
  // before it, so 41 breaks the running sum.
  const size_t desc3 = 16 + 3 * 68;
  // Each case changes one int32 or cuts the file. Cutting to 500 bytes stops inside the eighth
  // descriptor (16 + 7*68 = 492), and an INT32_MAX width overflows when the widths are summed.
  const Case cases[] = {
      {"magic not 2000", 0, 1999},
      {"shorter than the file header", SIZE_MAX, 10},
      {"cut inside the descriptors", SIZE_MAX, 500},
      {"no fields", 4, 0},
      {"negative field count", 4, -3},
      {"more than 1000 fields", 4, 1001},
      {"more descriptors than the file holds", 4, 20},
      {"record length not the sum of widths", 8, 197},
      {"key index at the field count", 12, 14},
      {"negative key index", 12, -1},
      {"a zero width", desc3, 0},
      {"a negative width", desc3, -16},
      {"an offset out of step", desc3 + 4, 41},
      {"a width that overflows", desc3, INT32_MAX},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    if (c.offset == SIZE_MAX) {
      bytes.resize(static_cast<size_t>(c.value));
    } else {
      PutLe32(&bytes, c.offset, c.value);
    }
    WriteFile(base + ".zdb", bytes);
    // error starts at 77, so the check shows LogOpen itself sets it to 0 for a damaged header.
    int error = 77;
    EXPECT_EQ(LogOpen(base, &error), nullptr) << c.what;
    EXPECT_EQ(error, 0) << c.what;
    EXPECT_EQ(LogOpenReadOnly(base, &error), nullptr) << c.what;
  }
  // Opening the restored bytes shows each refusal came from its single change.
  WriteFile(base + ".zdb", good);
  int error = 0;
  EXPECT_NE(LogOpen(base, &error), nullptr);
}

TEST(RequestLogRecord, RequestAndReplyRecordsHoldTheirFields) {
  uint8_t record[kReqLogStoredLen];
  // Each field is padded with spaces to its width; for the GBK Note, the byte length, not the
  // character count, decides the padding.
  BuildReqLogRecord(SampleRequest("T-REQUEST"), "40", "20260301101112", record);
  const std::string req(reinterpret_cast<const char*>(record), sizeof record);
  const std::string note = platform::Utf8ToGbk("买入 note");
  const std::string expected_req =
      "T-REQUEST       "  // TransId
      "C0001     "        // ClientTransId
      "TRADE           "  // ServiceDomain
      "ORDER           "  // ServiceName
      "01"                // ServiceType
      "GRP1    "          // UserId
      "OP01    "          // OperatorId
      "000000123"         // DataSize
      "1" +               // SigFlag
      note +
      std::string(40 - note.size(), ' ') +  // Note
      "20260301101112"                      // DateTime
      "40"                                  // MSGTYPE
      + std::string(4 + 52 + 4, ' ');       // RETCODE, Note1, the tail
  EXPECT_EQ(req, expected_req);

  // The login id goes into OperatorId and is NUL-padded. The reply's UserId and Note stay blank,
  // its DataSize is left-aligned, and its own note text goes into Note1 after RETCODE.
  BuildReqLogRecord(SampleReply(), "41", "OP7", "20260301101113", record);
  const std::string ans(reinterpret_cast<const char*>(record), sizeof record);
  const std::string expected_ans = std::string(
                                       "T-REPLY         "
                                       "C0002     "
                                       "TRADE           "
                                       "ORDER           "
                                       "01"
                                       "        ") +                  // UserId: spaces
                                   std::string("OP7\0\0\0\0\0", 8) +  // login id, NUL-padded
                                   "42       "                        // DataSize
                                   "0" +
                                   std::string(40, ' ') +  // SigFlag, Note
                                   "20260301101113"
                                   "41"
                                   "E101"
                                   "refused by the server" +
                                   std::string(52 - 21 + 4, ' ');
  EXPECT_EQ(ans, expected_ans);

  // A short MSGTYPE or a missing login id never reads past its text.
  BuildReqLogRecord(SampleReply(), "4", nullptr, "20260301101113", record);
  // Offset 68 is OperatorId and 140 is MSGTYPE: a null login id leaves eight NULs, and the
  // one-character type gets a trailing space.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record) + 68, 8), std::string(8, '\0'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record) + 140, 2), "4 ");
}

TEST_F(RequestLogTest, WriteReqLogRollsOverAtMidnightAndAfterTheFileIsRemoved) {
  clock_.SetLocal(2026, 3, 1, 23, 59, 59);
  ASSERT_TRUE(OpenRequestLog(g_, Base("20260301")));
  EXPECT_EQ(WriteReqLog(g_, SampleRequest("T-DAY1"), "40"), 1);

  clock_.SetLocal(2026, 3, 2, 0, 0, 1);
  // With the clock past midnight, this write goes into a new 20260302 pair, so the first day's
  // pair keeps only T-DAY1.
  EXPECT_EQ(WriteReqLog(g_, SampleReply(), "41", "OP01"), 1);
  EXPECT_EQ(WriteReqLog(g_, SampleRequest("T-DAY2"), "40"), 1);

  const std::string day1 = ReadFile(Base("20260301") + ".zdb");
  const std::string day2 = ReadFile(Base("20260302") + ".zdb");
  ASSERT_EQ(day1.size(), 968u + 202);
  ASSERT_EQ(day2.size(), 968u + 2 * 202);
  EXPECT_EQ(day1.substr(968, 6), "T-DAY1");
  // Offset 126 is DateTime, taken from the clock at each write.
  EXPECT_EQ(day1.substr(968 + 126, 14), "20260301235959");
  EXPECT_EQ(day2.substr(968, 7), "T-REPLY");
  EXPECT_EQ(day2.substr(968 + 126, 14), "20260302000001");
  EXPECT_EQ(day2.substr(968 + 202, 6), "T-DAY2");
  EXPECT_TRUE(platform::FileExists(Base("20260302") + ".zid"));

  // The day's data file removed while running (its index left behind): a fresh pair from
  // the next second on.
  ASSERT_EQ(unlink((Base("20260302") + ".zdb").c_str()), 0);
  clock_.SetLocal(2026, 3, 2, 0, 0, 2);
  // This write rebuilds a data file holding only T-FRESH, and the gate log must carry no LogOpen
  // Error! line.
  EXPECT_EQ(WriteReqLog(g_, SampleRequest("T-FRESH"), "40"), 1);
  const std::string fresh = ReadFile(Base("20260302") + ".zdb");
  ASSERT_EQ(fresh.size(), 968u + 202);
  EXPECT_EQ(fresh.substr(968, 7), "T-FRESH");
  EXPECT_EQ(GateLogText().find("LogOpen Error!"), std::string::npos);

  // A start-up on a day whose files already exist opens them and appends after them, also
  // when the (entry-less) index file went missing.
  CloseRequestLog(g_);
  EXPECT_EQ(g_.hReqLog, nullptr);
  ASSERT_EQ(unlink((Base("20260302") + ".zid").c_str()), 0);
  ASSERT_TRUE(OpenRequestLog(g_, Base("20260302")));
  // The reopen counts the single T-FRESH record already in the data file and creates the .zid
  // again.
  EXPECT_EQ(g_.hReqLog->record_count, 1);
  EXPECT_TRUE(platform::FileExists(Base("20260302") + ".zid"));
  CloseRequestLog(g_);
}

TEST_F(RequestLogTest, ManyWritersNeverInterleaveRecords) {
  ASSERT_TRUE(OpenRequestLog(g_, Base("20260301")));
  // Six threads of 150 writes give 900 records, alternating request and reply by the parity of i,
  // all through g_'s single open pair.
  constexpr int kThreads = 6;
  constexpr int kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        char id[17];
        // Ids like W5-00149 fit the 16-byte TransId, so sscanf can read the thread and index back
        // from the start of each record.
        snprintf(id, sizeof id, "W%d-%05d", t, i);
        if (i % 2 == 0) {
          WriteReqLog(g_, SampleRequest(id), "40");
        } else {
          AnsHead reply = SampleReply();
          snprintf(reply.TransId, sizeof reply.TransId, "%s", id);
          WriteReqLog(g_, reply, "41", "OP01");
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  CloseRequestLog(g_);

  const std::string data = ReadFile(Base("20260301") + ".zdb");
  // 968 + 900*202 = 182768 bytes exactly, so no write was lost or doubled.
  ASSERT_EQ(data.size(), 968u + size_t{kThreads} * kEach * 202);
  std::vector<int> next(kThreads, 0);
  // Each 202-byte step must start with a readable id, and each thread's indices must run 0, 1, 2
  // in order. ClientTransId at 16, MSGTYPE at 140 and the tail at 198 must match the record's
  // kind, so a record mixed from two writes fails.
  for (size_t at = 968; at < data.size(); at += 202) {
    const std::string rec = data.substr(at, 202);
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(rec.c_str(), "W%d-%5d", &t, &i), 2) << "record at " << at;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << "thread " << t << " out of order";
    EXPECT_EQ(rec.substr(140, 2), i % 2 == 0 ? "40" : "41");
    EXPECT_EQ(rec.substr(16, 5), i % 2 == 0 ? "C0001" : "C0002");
    EXPECT_EQ(rec.substr(198), "    ");
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], kEach);
}

TEST_F(RequestLogTest, AFullDiskLosesOneRecordSaysSoAndKeepsRecordsAligned) {
  ASSERT_TRUE(OpenRequestLog(g_, Base("20260301")));
  ASSERT_EQ(WriteReqLog(g_, SampleRequest("T-FIRST"), "40"), 1);

  // No space at all: the record is lost, the gateway log names it, the call still succeeds.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  platform::UniqueFd saved = std::move(g_.hReqLog->data_fd);
  g_.hReqLog->data_fd.Reset(full);
  EXPECT_EQ(WriteReqLog(g_, SampleRequest("T-LOST"), "50"), 1);
  g_.hReqLog->data_fd = std::move(saved);
  const std::string log_text = GateLogText();
  EXPECT_NE(log_text.find("T-LOST"), std::string::npos) << log_text;
  // WriteReqLog still returns 1, so the lost record shows up only in the gate log, by TransId and
  // MSGTYPE.
  EXPECT_NE(log_text.find("MSGTYPE 50"), std::string::npos) << log_text;

  // Space for only half a record: the part written is cut off again.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignoring it turns
  // the oversized write into a failed write instead, and both the limit and the handler are
  // restored afterwards.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = old_limit;
  // The file is now 968 + 202 = 1170 bytes, so a 1270-byte limit leaves room for 100 of T-HALF's
  // 202 bytes.
  small.rlim_cur = 968 + 202 + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_EQ(WriteReqLog(g_, SampleRequest("T-HALF"), "60"), 1);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  sigaction(SIGXFSZ, &old_action, nullptr);
  // Back at 1170 bytes: the 100 bytes that were written have been cut off.
  EXPECT_EQ(platform::FileSize(Base("20260301") + ".zdb"), 968u + 202);
  EXPECT_NE(GateLogText().find("T-HALF"), std::string::npos);

  // The next record lands where a whole record belongs.
  ASSERT_EQ(WriteReqLog(g_, SampleRequest("T-NEXT"), "40"), 1);
  CloseRequestLog(g_);
  const std::string data = ReadFile(Base("20260301") + ".zdb");
  ASSERT_EQ(data.size(), 968u + 2 * 202);
  EXPECT_EQ(data.substr(968, 7), "T-FIRST");
  // T-NEXT at 1170, right after T-FIRST, shows neither failed write shifted the record boundaries.
  EXPECT_EQ(data.substr(968 + 202, 6), "T-NEXT");
}

// The veld program reading a log the gateway wrote.
class ReqlogCommandTest : public RequestLogTest {
 protected:
  int Veld(std::vector<std::string> args, std::string* output) {
    // Puts the veld binary and its reqlog subcommand ahead of the arguments; RunProgram returns
    // the exit status and fills output.
    args.insert(args.begin(), {testing::BinDir() + "/veld", "reqlog"});
    return testing::RunProgram(args, {}, output);
  }
};

TEST_F(ReqlogCommandTest, PrintsTableCsvAndJson) {
  ASSERT_TRUE(OpenRequestLog(g_, Base("20260301")));
  // Both records are written at the fixture's 10:00:00 clock, hence 20260301100000 in the output.
  WriteReqLog(g_, SampleRequest("T-REQUEST"), "40");
  WriteReqLog(g_, SampleReply(), "41", "OP01");
  CloseRequestLog(g_);
  const std::string file = Base("20260301") + ".zdb";

  std::string out;
  ASSERT_EQ(Veld({file}, &out), 0) << out;
  for (const char* word : {"TransId", "ClientTransId", "Note1", "T-REQUEST", "T-REPLY", "买入 note",
                           "refused by the server", "E101", "20260301100000"}) {
    EXPECT_NE(out.find(word), std::string::npos) << word << "\n" << out;
  }
  // Columns line up: both records start their ClientTransId under the head.
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(out.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 4u) << out;
  // The head's byte position of ClientTransId must also be where each record's value starts.
  const size_t column = lines[0].find("ClientTransId");
  EXPECT_EQ(lines[2].substr(column, 5), "C0001");
  EXPECT_EQ(lines[3].substr(column, 5), "C0002");

  ASSERT_EQ(Veld({Base("20260301"), "--csv"}, &out), 0) << out;  // the base path works too
  // Lines end in CRLF and fields are trimmed of padding, so the reply's blank UserId and Note show
  // as empty fields.
  EXPECT_EQ(out.substr(0, out.find("\r\n")),
            "TransId,ClientTransId,ServiceDomain,ServiceName,ServiceType,UserId,OperatorId,"
            "DataSize,SigFlag,Note,DateTime,MSGTYPE,RETCODE,Note1");
  EXPECT_NE(out.find("\r\nT-REPLY,C0002,TRADE,ORDER,01,,OP01,42,0,,20260301100000,41,E101,"
                     "refused by the server\r\n"),
            std::string::npos)
      << out;

  ASSERT_EQ(Veld({file, "--json"}, &out), 0) << out;
  EXPECT_NE(out.find("\"count\":2"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"TransId\":\"T-REQUEST\",\"ClientTransId\":\"C0001\""), std::string::npos)
      << out;
}

TEST_F(ReqlogCommandTest, RefusesMissingAndDamagedFilesAndReportsACutRecord) {
  std::string out;
  EXPECT_EQ(Veld({root_.path() + "/none.zdb"}, &out), 7);
  EXPECT_NE(out.find("no request log"), std::string::npos) << out;

  const std::string base = Base("20260301");
  ASSERT_EQ(CreateAppLog(base), 1);
  std::string data = ReadFile(base + ".zdb");
  // A field count of 5000 gets the header refused as damaged, with exit status 7, the same as a
  // missing file.
  PutLe32(&data, 4, 5000);
  WriteFile(base + ".zdb", data);
  EXPECT_EQ(Veld({base + ".zdb"}, &out), 7);
  EXPECT_NE(out.find("damaged"), std::string::npos) << out;

  // Restoring the count to 14 repairs the header; one whole record and the first 77 bytes of a
  // copy follow it.
  PutLe32(&data, 4, 14);
  uint8_t record[kReqLogStoredLen];
  BuildReqLogRecord(SampleRequest("T-WHOLE"), "40", "20260301100000", record);
  data.append(reinterpret_cast<const char*>(record), sizeof record);
  data.append(reinterpret_cast<const char*>(record), 77);
  WriteFile(base + ".zdb", data);
  ASSERT_EQ(Veld({base + ".zdb", "--csv"}, &out), 0) << out;
  EXPECT_NE(out.find("77 bytes of a cut-off record"), std::string::npos) << out;
  // The cut copy also begins with T-WHOLE, so a single match shows only the whole record was
  // printed.
  EXPECT_EQ(out.find("T-WHOLE"), out.rfind("T-WHOLE")) << out;
}

}  // namespace
}  // namespace veld
