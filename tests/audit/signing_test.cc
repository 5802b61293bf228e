// Signing client frames with the gateway's key, verifying server frames against the
// certificate of a real TLS peer, the day's signature logs (offsets, full disk, a day
// that ends mid-entry, concurrent sessions) and the client's own signing service.
#include "audit/signing.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "audit/request_log.h"
#include "audit/sig_log.h"
#include "platform/file_util.h"
#include "services/local_dispatch.h"
#include "signing_fixture.h"

namespace veld::testing {
namespace {

using qelt::testing::Pattern;

constexpr char kToday[] = "20260504";
constexpr int64_t kBig = kFzxyFileThreshold + 1000;  // puts a frame's buffer in a file

class SigningTest : public TransportTest {
 protected:
  SigningTest() {
    gateway_.hPriKey = SharedKey(TestIdentity::Get().gateway_key());
    OpenRequestLog(gateway_, RequestLogBase(gateway_, kToday));
    session_ = std::make_unique<TestSession>(gateway_, "OPER0001");
  }
  ~SigningTest() override { CloseRequestLog(gateway_); }

  SessionRecord& s() { return session_->s; }

  int Forward(const std::string& frame, bool reply = false) {
    Fill(*s().DesInBuf, frame);
    const FrameView view = FrameView::ReadClient(*s().DesInBuf);
    const SessionFrames frames{*s().DesInBuf, *s().SslOutBuf, s().user_code, s().ssl.get()};
    return reply ? SigReplyData(gateway_, view, frames) : SigRequestData(gateway_, view, frames);
  }
  int Verify(const std::string& payload, bool request = false) {
    Fill(*s().SslInBuf, ServerFrame(payload));
    const FrameView view = FrameView::ReadServer(*s().SslInBuf);
    if (request) {
      return VerifyRequestData(gateway_, view,
                               {*s().SslInBuf, *s().DesOutBuf, s().user_code, s().ssl.get()});
    }
    s().server_frame = view;
    return VerifyServerFrame(gateway_, s());
  }

  std::string LogPath(const char* suffix) const {
    return gateway_.szGatePath + "Log/" + kToday + suffix;
  }
  std::string SigData() const { return ReadFile(LogPath(kSigDataSuffix)); }
  std::string SigIndex() const { return ReadFile(LogPath(kSigIndexSuffix)); }
  std::vector<SigIndexEntry> Records() const {
    const std::string index = SigIndex();
    EXPECT_EQ(index.size() % kSigIndexRecordLen, 0u);
    std::vector<SigIndexEntry> entries;
    for (size_t at = 0; at + kSigIndexRecordLen <= index.size(); at += kSigIndexRecordLen) {
      SigIndexEntry e;
      EXPECT_TRUE(DecodeSigIndexRecord(reinterpret_cast<const uint8_t*>(index.data() + at), &e));
      entries.push_back(e);
    }
    return entries;
  }
  uint64_t RequestLogSize() const {
    return platform::FileSize(RequestLogBase(gateway_, kToday) + ".zdb");
  }
  std::vector<std::string> SigTempFiles() const {
    std::vector<std::string> names = TempFiles();
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) {
                                 return n.size() < 4 || n.substr(n.size() - 4) != ".sig";
                               }),
                names.end());
    return names;
  }
  // The refusal the client received: MSGTYPE, RETCODE and Note.
  void ExpectRefusal(const char* msgtype, const char* code, const char* note_utf8) {
    const std::string plain = session_->ClientReceives(gateway_);
    ASSERT_GE(plain.size(), kTxbLen + kMsgHeadLen);
    EXPECT_EQ(plain.substr(kTxbLen, 2), msgtype);
    AnsHead head{};
    ASSERT_EQ(DecodeRecord(plain.data() + kTxbLen + 2, kAnsHeadLen, kAnsHeadIn, &head), 1);
    EXPECT_STREQ(head.RetCode, code);
    EXPECT_EQ(std::string(head.Note).rfind(platform::Utf8ToGbk(note_utf8), 0), 0u) << head.Note;
  }

  std::unique_ptr<TestSession> session_;
};

TEST_F(SigningTest, ClientFrameNeedsAtLeastMsgTypeAndHeader) {
  const std::string header = "40" + ReqHeader("OPER0001", "000000000", '0');
  EXPECT_EQ(Forward(ClientFrame(header.substr(0, 127))), 0);
  EXPECT_TRUE(Logged("无效的PKGSIZE长度:127!"));

  ASSERT_EQ(Forward(ClientFrame(header)), 1);
  EXPECT_EQ(Content(*s().SslOutBuf), ServerFrame(header));
}

TEST_F(SigningTest, RequestOfAnotherOperatorIsDroppedUnlogged) {
  ASSERT_EQ(Forward(ClientFrame("40" + ReqHeader("OPER0001", "000000000", '0'))), 1);
  const uint64_t logged = RequestLogSize();
  EXPECT_GT(logged, 0u);

  EXPECT_EQ(Forward(ClientFrame("40" + ReqHeader("OPER0002", "000000000", '0'))), 0);
  EXPECT_TRUE(Logged("无效的用户名:OperatorId=OPER0002,UserId=USER0001"));
  EXPECT_EQ(RequestLogSize(), logged);
}

// The gateway's signature covers MSGTYPE, header and data, is appended after the data and
// counted in PkgSize; the openssl command line accepts it. A service session's reply is
// signed the same way.
TEST_F(SigningTest, SignedClientFrameCarriesTheGatewaySignature) {
  struct Case {
    int64_t n;
    bool reply;
  };
  for (const Case& c : {Case{0, false}, Case{3000, false}, Case{kBig, false}, Case{700, true}}) {
    SCOPED_TRACE(c.n);
    const size_t n = static_cast<size_t>(c.n);
    const std::string head =
        c.reply ? "42" + AnsHeader(Digits9(n), '1') : "40" + ReqHeader("OPER0001", Digits9(n), '1');
    const std::string payload = head + Pattern(n);
    ASSERT_EQ(Forward(ClientFrame(payload), c.reply), 1);
    EXPECT_EQ(s().DesInBuf->in_memory(), c.n < kFzxyFileThreshold);
    const std::string out = Content(*s().SslOutBuf);
    ASSERT_EQ(out.size(), kSslHeadLen + payload.size() + kSigLen);
    SslHead prefix{};
    ASSERT_EQ(DecodeRecord(out.data(), kSslHeadLen, kSslHeadIn, &prefix), 1);
    EXPECT_EQ(WireSize32(prefix.PkgSize), n + 256);
    EXPECT_EQ(out.compare(kSslHeadLen, payload.size(), payload), 0);
    EXPECT_TRUE(OpensslVerifies(root_.path(), gateway_.hPriKey.get(), payload,
                                out.substr(kSslHeadLen + payload.size())));
  }
  EXPECT_TRUE(SigTempFiles().empty());
}

// The signature is appended by the gateway, so a signed frame must be exactly MSGTYPE,
// header and the data its header announces, and DataSize must be a count.
TEST_F(SigningTest, SignedRequestWhoseSizesDisagreeIsDropped) {
  struct Case {
    const char* data_size;
    size_t data_bytes;
  };
  for (const Case& c : {Case{"000000010", 9}, Case{"000000010", 11}, Case{"00000001x", 10},
                        Case{"999999999", 10}, Case{"000000010", 10 + 128}}) {
    SCOPED_TRACE(c.data_size);
    EXPECT_EQ(Forward(ClientFrame("40" + ReqHeader("OPER0001", c.data_size, '1') +
                                  Pattern(c.data_bytes))),
              0);
  }
  EXPECT_TRUE(Logged("签名数据长度不正确"));
}

TEST_F(SigningTest, UnsignedServerFrameReachesTheClientByteForByte) {
  const std::string payload = "41" + AnsHeader(Digits9(500), '0') + Pattern(500);
  ASSERT_EQ(Verify(payload), 1);
  EXPECT_EQ(Content(*s().DesOutBuf), ClientFrame(payload));
  EXPECT_FALSE(platform::FileExists(LogPath(kSigDataSuffix)));
}

// Good replies reach the client with the server's signature; each one adds its signed
// bytes and signature to SigData.dat and one record pointing at them to SigIndex.dat.
TEST_F(SigningTest, VerifiedRepliesAreRecordedInTheDaysLogs) {
  const std::string first = SignedReply(10, 1, false, "T000000000000001");
  const std::string second = SignedReply(3000, 2, false, "T000000000000002");
  ASSERT_EQ(Verify(first), 1);
  EXPECT_EQ(Content(*s().DesOutBuf), ClientFrame(first));
  ASSERT_EQ(Verify(second), 1);
  EXPECT_EQ(Content(*s().DesOutBuf), ClientFrame(second));

  EXPECT_EQ(SigData(), first + second);
  const std::string index = SigIndex();
  ASSERT_EQ(index.size(), 2 * kSigIndexRecordLen);
  EXPECT_EQ(index.substr(0, kSigIndexRecordLen),
            "20260504100000T000000000000001012345678000000000000000266");
  EXPECT_EQ(index.substr(kSigIndexRecordLen),
            "20260504100000T000000000000002012345678000000266000003256");
  EXPECT_TRUE(session_->ClientGotNothing());
}

TEST_F(SigningTest, FileModeReplyIsVerifiedThroughItsFile) {
  const std::string good = SignedReply(static_cast<size_t>(kBig), 3);
  ASSERT_EQ(Verify(good), 1);
  EXPECT_FALSE(s().SslInBuf->in_memory());
  EXPECT_EQ(Content(*s().DesOutBuf), ClientFrame(good));
  EXPECT_EQ(Verify(SignedReply(static_cast<size_t>(kBig), 3, true)), 0);
  ExpectRefusal("41", "E111", "验证签名出错!");

  const std::vector<SigIndexEntry> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].offset, static_cast<int64_t>(good.size()));
  EXPECT_EQ(SigData().substr(0, good.size()), good);
  EXPECT_TRUE(SigTempFiles().empty());
}

// A failed verification is still recorded, in both files, and refused: a reply with
// "41" E111, a server request to a service session without a word to the client.
TEST_F(SigningTest, BadSignatureIsRecordedAndRefused) {
  const std::string bad = SignedReply(40, 4, true);
  EXPECT_EQ(Verify(bad), 0);
  ExpectRefusal("41", "E111", "验证签名出错!");
  EXPECT_TRUE(Logged("Vert Data error!"));
  EXPECT_EQ(SigData(), bad);
  EXPECT_EQ(Records().size(), 1u);

  std::string request = "30" + ReqHeader("OPER0001", Digits9(40), '1') + Pattern(40);
  request += SignWith(gateway_.hPriKey.get(), request);  // not the server's key
  EXPECT_EQ(Verify(request, true), 0);
  EXPECT_TRUE(Logged("验证签名出错!"));
  EXPECT_TRUE(session_->ClientGotNothing());
  EXPECT_EQ(Records().size(), 2u);
}

// Signed server frames that cannot be checked are refused before anything is recorded.
TEST_F(SigningTest, UncheckableSignedReplyIsRefusedUnrecorded) {
  const std::string unsigned_body = "41" + AnsHeader(Digits9(10), '1') + Pattern(10);
  EXPECT_EQ(Verify(unsigned_body), 0);  // signature missing
  ExpectRefusal("41", "E111", "网关签名标志出错!");
  EXPECT_TRUE(Logged("数据长度不正确无法验证签名!"));

  EXPECT_EQ(Verify("41" + AnsHeader("0000000x0", '1') + Pattern(266)), 0);
  ExpectRefusal("41", "E111", "网关签名标志出错!");

  std::string request = "30" + ReqHeader("OPER0001", Digits9(10), '1') + Pattern(10);
  EXPECT_EQ(Verify(request, true), 0);
  EXPECT_TRUE(Logged("签名标志出错:不验证签名!"));
  EXPECT_TRUE(session_->ClientGotNothing());

  s().ssl.reset();
  EXPECT_EQ(Verify(SignedReply(10)), 0);
  EXPECT_TRUE(Logged("SSL_get_certificate failed"));

  EXPECT_FALSE(platform::FileExists(LogPath(kSigDataSuffix)));
  EXPECT_FALSE(platform::FileExists(LogPath(kSigIndexSuffix)));
}

// Past 999999999 bytes an offset no longer fits its field: the entry is left out (never a
// wider record), and the frame still goes to the client.
TEST_F(SigningTest, OffsetPastNineDigitsSkipsTheEntry) {
  WriteFile(LogPath(kSigDataSuffix), "");
  ASSERT_EQ(truncate(LogPath(kSigDataSuffix).c_str(), 1000000000), 0);
  ASSERT_EQ(Verify(SignedReply(10)), 1);
  EXPECT_EQ(platform::FileSize(LogPath(kSigDataSuffix)), 1000000000u);
  EXPECT_EQ(SigIndex(), "");
  EXPECT_TRUE(Logged("签名日志已满,记录未写入:TransId=T000000000000001"));
}

// A disk that fills up in the middle of an entry: the partial data is taken back, no
// index record is written, the frame is forwarded, and the next entry lines up again.
TEST_F(SigningTest, FullDiskLosesOnlyThatEntry) {
  // Large enough that the gateway log and the request log stay below the limit.
  const std::string first = SignedReply(40000, 1);
  ASSERT_EQ(Verify(first), 1);

  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = first.size() + 300;  // room for part of the next entry only
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const int result = Verify(SignedReply(500, 2));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(result, 1);
  EXPECT_EQ(SigData(), first);
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_TRUE(Logged("签名日志数据写入失败,记录未写入"));

  const std::string third = SignedReply(20, 3);
  ASSERT_EQ(Verify(third), 1);
  EXPECT_EQ(SigData(), first + third);
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(Records()[1].offset, static_cast<int64_t>(first.size()));
}

// Several sessions verifying at once: every record points at its own entry, the entries
// lie end to end, and each one verifies.
TEST_F(SigningTest, ConcurrentVerificationsKeepOffsetsConsistent) {
  constexpr int kThreads = 4, kEach = 12;
  std::vector<std::unique_ptr<TestSession>> sessions;
  for (int i = 0; i < kThreads; ++i) {
    sessions.push_back(std::make_unique<TestSession>(gateway_, "OPER0001"));
  }
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SessionRecord& rec = sessions[static_cast<size_t>(t)]->s;
      for (int i = 0; i < kEach; ++i) {
        const std::string frame = ServerFrame(
            SignedReply(static_cast<size_t>(50 + 997 * i + t), static_cast<unsigned>(t * 100 + i)));
        rec.SslInBuf->SetSize(static_cast<int64_t>(frame.size()));
        rec.SslInBuf->MemcpyToFzxy(0, frame.data(), static_cast<int64_t>(frame.size()));
        rec.server_frame = FrameView::ReadServer(*rec.SslInBuf);
        if (VerifyServerFrame(gateway_, rec) == 1) ++accepted;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(accepted.load(), kThreads * kEach);

  std::vector<SigIndexEntry> records = Records();
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kEach));
  std::sort(records.begin(), records.end(),
            [](const SigIndexEntry& a, const SigIndexEntry& b) { return a.offset < b.offset; });
  const std::string data = SigData();
  int64_t expected = 0;
  for (const SigIndexEntry& e : records) {
    ASSERT_EQ(e.offset, expected);
    ASSERT_TRUE(SigEntryFits(e, static_cast<int64_t>(data.size())));
    const size_t signed_len = static_cast<size_t>(e.length) - kSigLen;
    int verified = 0;
    EXPECT_EQ(qelt::QELT_Verify(1024, ServerKey(), data.data() + e.offset,
                                static_cast<uint32_t>(signed_len),
                                data.data() + e.offset + signed_len, kSigLen, &verified),
              1);
    EXPECT_EQ(verified, 1);
    expected += e.length;
  }
  EXPECT_EQ(expected, static_cast<int64_t>(data.size()));
}

// A clock that moves one second each time it is read, so entries are made while the day
// changes under them.
class SteppingClock final : public platform::Clock {
 public:
  explicit SteppingClock(time_t start) : now_(start) {}
  time_t Now() const override { return now_++; }

 private:
  mutable std::atomic<time_t> now_;
};

// An entry made across midnight lies wholly in one day's pair of files: its record's time
// names the files it went to and its offset points into that day's data.
TEST_F(SigningTest, EntryMadeAtMidnightStaysInOneDay) {
  FakeClock start;
  start.SetLocal(2026, 5, 4, 23, 59, 50);
  SteppingClock clock(start.Now());
  Gateway g(GatewayEnvironment{platform::InstancePaths(root_.path()), *registry_, clock, status_,
                               parts_});
  g.szGatePath = gateway_.szGatePath;
  g.log.SetConsole(nullptr);
  TestSession session(g, "OPER0001");
  constexpr int kEntries = 12;
  for (int i = 0; i < kEntries; ++i) {
    Fill(*session.s.SslInBuf, ServerFrame(SignedReply(30, static_cast<unsigned>(i))));
    session.s.server_frame = FrameView::ReadServer(*session.s.SslInBuf);
    ASSERT_EQ(VerifyServerFrame(g, session.s), 1);
  }
  size_t total = 0;
  for (const char* day : {"20260504", "20260505"}) {
    const std::string base = g.szGatePath + "Log/" + day;
    const std::string index = ReadFile(base + kSigIndexSuffix);
    const std::string data = ReadFile(base + kSigDataSuffix);
    EXPECT_FALSE(index.empty()) << day;
    int64_t end = 0;
    for (size_t at = 0; at + kSigIndexRecordLen <= index.size(); at += kSigIndexRecordLen) {
      SigIndexEntry e;
      ASSERT_TRUE(DecodeSigIndexRecord(reinterpret_cast<const uint8_t*>(index.data() + at), &e));
      EXPECT_EQ(e.time.substr(0, 8), day);
      EXPECT_EQ(e.offset, end);
      end += e.length;
      ++total;
    }
    EXPECT_EQ(end, static_cast<int64_t>(data.size())) << day;
  }
  EXPECT_EQ(total, static_cast<size_t>(kEntries));
}

// The client's own signing service answers "E7" with the signature over the data part
// alone, in memory and, above 2 MiB, chunk after chunk through a temporary file.
TEST_F(SigningTest, ClientSigningServiceSignsTheDataPart) {
  for (const int64_t n : {int64_t{100}, kBig + kFzxyPiece}) {
    SCOPED_TRACE(n);
    const std::string data = Pattern(static_cast<size_t>(n), 9);
    Fill(*s().DesInBuf,
         ClientFrame("E6" + ReqHeader("OPER0001", Digits9(data.size()), '0') + data));
    ReqHead head{};
    const std::string wire = ReqHeader("OPER0001", Digits9(data.size()), '0');
    ASSERT_EQ(DecodeRecord(wire.data(), kReqHeadLen, kReqHeadIn, &head), 1);

    std::thread client([&] {
      const std::string plain = session_->ClientReceives(gateway_);
      ASSERT_EQ(plain.size(), kTxbLen + kMsgHeadLen + kSigLen);
      EXPECT_EQ(plain.substr(kTxbLen, 2), "E7");
      AnsHead reply{};
      ASSERT_EQ(DecodeRecord(plain.data() + kTxbLen + 2, kAnsHeadLen, kAnsHeadIn, &reply), 1);
      EXPECT_STREQ(reply.RetCode, "0000");
      EXPECT_STREQ(reply.DataSize, "000000128");
      EXPECT_EQ(reply.SigFlag, '0');
      EXPECT_STREQ(reply.TransId, head.TransId);
      EXPECT_STREQ(reply.ClientTransId, head.ClientTransId);
      EXPECT_TRUE(OpensslVerifies(root_.path(), gateway_.hPriKey.get(), data,
                                  plain.substr(kTxbLen + kMsgHeadLen)));
    });
    EXPECT_EQ(DoCliSignData(gateway_, s(), head), 1);
    client.join();
  }
  EXPECT_TRUE(SigTempFiles().empty());
}

TEST_F(SigningTest, ClientSigningServiceReportsSigningFailure) {
  gateway_.hPriKey.reset();  // no key: the signing operation fails
  const std::string wire = ReqHeader("OPER0001", Digits9(10), '0');
  Fill(*s().DesInBuf, ClientFrame("E6" + wire + Pattern(10)));
  ReqHead head{};
  ASSERT_EQ(DecodeRecord(wire.data(), kReqHeadLen, kReqHeadIn, &head), 1);
  EXPECT_EQ(DoCliSignData(gateway_, s(), head), 1);
  ExpectRefusal("E7", "E020", "DoCliSignData:对数据签名失败");
  EXPECT_TRUE(Logged("DoCliSignData:对数据签名失败!"));
}

}  // namespace
}  // namespace veld::testing
