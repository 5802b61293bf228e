/*
 * Tests the two transfers that pack a frame's payload for the central server and expand it again.
 * Each test builds a buffer holding a 9-byte SslHead (PkgSize, ZipFlag, OrgSize) and then the
 * payload, runs TransToKestra or TransFromKestra on it, reads the head back with HeadOf and
 * compares the whole Content. Packing picks ZipFlag by plain length: '0' up to 4096 bytes, '1'
 * (zlib) up to 16384, and '2' (gzip) above that. A refused transfer must leave the frame and the
 * set of temp files as they were and log a known line. Gzip output is checked against the gzip
 * command through Pipe.
 */
#include "wire/kestra_transfer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "support/transport_fixture.h"
#include "wire/frame_prefix.h"
#include "wire/fzxy_buf.h"

namespace veld {
namespace {

using testing::ReadFile;
using testing::WriteFile;

class KestraTransferTest : public testing::TransportTest {
 protected:
  // Encodes PkgSize, ZipFlag and OrgSize through kSslHeadOut into kSslHeadLen bytes; if
  // EncodeRecord refuses, the test fails but the zero-filled string is still returned.
  static std::string Prefix(uint32_t pkg, char flag, uint32_t org) {
    SslHead head{ToField32(pkg), flag, ToField32(org)};
    std::string wire(kSslHeadLen, '\0');
    EXPECT_EQ(EncodeRecord(head, kSslHeadOut, wire.data(), wire.size()), 1);
    return wire;
  }
  // On a failed read the test fails and a zero-initialised head comes back, so the field checks
  // after it compare against zeros.
  static SslHead HeadOf(FzxyBuf& buffer) {
    SslHead head{};
    EXPECT_TRUE(ReadSslHead(buffer, &head));
    return head;
  }
  // A buffer holding a frame with `flag`, `org` and the packed bytes.
  std::unique_ptr<FzxyBuf> Frame(char flag, uint32_t org, const std::string& packed) {
    auto buffer = NewBuffer();
    // PkgSize is always the length of `packed`, so the frame is consistent whatever flag and
    // OrgSize a test picks.
    Fill(*buffer, Prefix(static_cast<uint32_t>(packed.size()), flag, org) + packed);
    return buffer;
  }
  static std::string Zlib(const std::string& plain) {
    // compressBound gives the worst-case size; compress sets `len` to the bytes it wrote, and the
    // string is cut to that.
    uLongf len = compressBound(plain.size());
    std::string out(len, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &len,
                       reinterpret_cast<const Bytef*>(plain.data()), plain.size()),
              Z_OK);
    out.resize(len);
    return out;
  }
  // Runs a shell command over `input` and returns its output.
  std::string Pipe(const std::string& command, const std::string& input) {
    // Both files sit under root_ and are overwritten on each call; a nonzero exit fails the test
    // and names the command.
    const std::string in = root_.Sub("pipe.in"), out = root_.Sub("pipe.out");
    WriteFile(in, input);
    EXPECT_EQ(std::system((command + " < " + in + " > " + out).c_str()), 0) << command;
    return ReadFile(out);
  }
};

TEST_F(KestraTransferTest, FlagFollowsPayloadSizeAndEveryFormRoundTrips) {
  struct Case {
    uint32_t size;
    char flag;
  };
  // The sizes sit on each side of the thresholds: 4096 and 4097 cross from plain to zlib, and
  // 16384 and 16385 from zlib to gzip.
  for (Case c : {Case{0, '0'}, Case{4096, '0'}, Case{4097, '1'}, Case{16384, '1'}, Case{16385, '2'},
                 Case{0x300000, '2'}}) {
    SCOPED_TRACE(c.size);
    const std::string plain = Payload(c.size, c.size);
    // A frame as the gateway builds it: PkgSize the plain length, the rest unset.
    auto buffer = Frame('x', 0, plain);
    ASSERT_EQ(TransToKestra(*buffer), 1);
    SslHead head = HeadOf(*buffer);
    EXPECT_EQ(head.ZipFlag, c.flag);
    EXPECT_EQ(WireSize32(head.OrgSize), c.size);
    // The 9 is the head length: the buffer holds the head plus exactly PkgSize payload bytes.
    EXPECT_EQ(int64_t{WireSize32(head.PkgSize)} + 9, buffer->GetSize());
    if (c.flag != '0') {
      EXPECT_LT(WireSize32(head.PkgSize), c.size);
    }

    ASSERT_EQ(TransFromKestra(*buffer, kDefaultMaxFrameSize), 1);
    // Expansion sets PkgSize to the plain length and keeps the flag, so for 4097 the frame becomes
    // Prefix(4097, '1', 4097) plus the bytes.
    EXPECT_EQ(Content(*buffer), Prefix(c.size, c.flag, c.size) + plain);
    // Destroying the buffer first means any temp file it held must be gone by the check that
    // follows.
    buffer.reset();
    EXPECT_TRUE(TempFiles().empty());
  }
}

// Every zlib level packs to a frame that expands to the same bytes, in memory and in a
// file; level 0 stores, the others pack.
TEST_F(KestraTransferTest, EveryLevelRoundTrips) {
  std::string plain;
  // The text repeats "TransId N;" with N cycling through 977 values, so it compresses well; the
  // loop stops once it reaches 0x280000 bytes.
  for (int i = 0; plain.size() < 0x280000; ++i) plain += "TransId " + std::to_string(i % 977) + ";";
  // By the thresholds above, 10000 bytes packs with zlib and the two larger sizes with gzip.
  for (uint32_t size : {uint32_t{10000}, uint32_t{200000}, uint32_t{0x280000}}) {
    // Besides 0 to 9 the list has -1, zlib's default level, and 42, outside zlib's range; both
    // must still pack and expand.
    for (int level : {0, 1, 6, 9, -1, 42}) {
      SCOPED_TRACE(std::to_string(size) + " level " + std::to_string(level));
      auto buffer = Frame('x', 0, plain.substr(0, size));
      ASSERT_EQ(TransToKestra(*buffer, level), 1);
      if (level == 0) {
        // Level 0 stores without compressing, so the stored form plus its framing outgrows the
        // input.
        EXPECT_GT(buffer->GetSize(), int64_t{size});
      } else {
        EXPECT_LT(buffer->GetSize(), int64_t{size} / 4);
      }
      ASSERT_EQ(TransFromKestra(*buffer, kDefaultMaxFrameSize), 1);
      EXPECT_EQ(Content(*buffer).substr(9), plain.substr(0, size));
    }
  }
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(KestraTransferTest, GzipPayloadIsAGzipFileBothWays) {
  // What the gateway packs, gzip unpacks.
  const std::string plain = Payload(100000, 7);
  // 100000 bytes is above 16384, so the frame must come out as gzip.
  auto buffer = Frame('0', 0, plain);
  ASSERT_EQ(TransToKestra(*buffer), 1);
  ASSERT_EQ(HeadOf(*buffer).ZipFlag, '2');
  EXPECT_EQ(Pipe("gzip -dc", Content(*buffer).substr(9)), plain);

  // What gzip packs (with a file name in its header, and as two members one after the
  // other, as `cat a.gz b.gz` gives), the gateway unpacks.
  const std::string first = Pipe("gzip -c -9", plain);
  const std::string second = Pipe("gzip -c -1", "tail");
  WriteFile(root_.Sub("named"), plain);
  ASSERT_EQ(std::system(("gzip -c " + root_.Sub("named") + " > " + root_.Sub("named.gz")).c_str()),
            0);
  const std::string named = ReadFile(root_.Sub("named.gz"));
  ASSERT_EQ(named[3] & 0x08, 0x08);  // FNAME: the header carries the file name
  for (const std::string* packed : {&first, &named}) {
    auto frame = Frame('2', 100000, *packed);
    ASSERT_EQ(TransFromKestra(*frame, kDefaultMaxFrameSize), 1);
    EXPECT_EQ(Content(*frame).substr(9), plain);
  }
  // OrgSize 100004 is 100000 plus the four bytes of "tail", so expansion must read on past the end
  // of the first member.
  auto two = Frame('2', 100004, first + second);
  ASSERT_EQ(TransFromKestra(*two, kDefaultMaxFrameSize), 1);
  EXPECT_EQ(Content(*two).substr(9), plain + "tail");
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(KestraTransferTest, CorruptOrMislabelledDataFailsWithTheLogLineAndNoFile) {
  const std::string plain = Payload(20000, 3);
  const std::string zlib = Zlib(plain);
  const std::string gzip = Pipe("gzip -c", plain);
  std::string zlib_bad = zlib;
  zlib_bad[zlib.size() / 2] ^= 0x55;
  std::string gzip_bad_crc = gzip;
  gzip_bad_crc[gzip.size() - 6] ^= 1;  // the CRC of the trailer
  // This is the size whose expansion the full-disk test below shows failing under a 64 KiB
  // file-size limit.
  const std::string big_plain = Payload(0x300000, 9);
  std::string big_gzip = Pipe("gzip -c", big_plain);
  big_gzip[big_gzip.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    char flag;
    uint32_t org;
    std::string packed;
    const char* log_line;
  };
  // Some cases set OrgSize off the true 20000: gzip asked for 20010 reads to the end and gzread
  // returns 0, while too small a size gives the length-mismatch line.
  const Case cases[] = {
      {"zlib corrupt", '1', 20000, zlib_bad, "Unzip error!\r\n"},
      {"zlib cut short", '1', 20000, zlib.substr(0, zlib.size() - 10), "Unzip error!\r\n"},
      {"zlib longer than OrgSize", '1', 19999, zlib, "Unzip error:Unziplen!=SrcSize!\r\n"},
      {"zlib shorter than OrgSize", '1', 20001, zlib, "Unzip error:Unziplen!=SrcSize!\r\n"},
      {"gzip bad crc", '2', 20000, gzip_bad_crc, "gzread file return -1,want to read Length=20000"},
      {"gzip cut short", '2', 20000, gzip.substr(0, 100), "gzread file return -1,want to read"},
      {"gzip shorter than OrgSize", '2', 20010, gzip, "gzread file return 0,want to read"},
      {"gzip longer than OrgSize", '2', 100, gzip, "Unzip error:Unziplen!=SrcSize!\r\n"},
      {"not gzip at all", '2', 20000, plain, "gzread file return -1"},
      {"big gzip corrupt", '2', 0x300000, big_gzip, "gzread file return -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = Frame(c.flag, c.org, c.packed);
    const std::string before = Content(*frame);
    // The snapshot lets the check below demand that no temp file is added or removed.
    const auto files_before = TempFiles();
    EXPECT_EQ(TransFromKestra(*frame, kDefaultMaxFrameSize), 0);
    EXPECT_EQ(Content(*frame), before);
    EXPECT_EQ(TempFiles(), files_before);
    EXPECT_TRUE(Logged(c.log_line));
  }
}

TEST_F(KestraTransferTest, FullDiskFailsExpansionCleanlyAndSendsPackingPlain) {
  const std::string big_plain = Payload(0x300000, 4);
  auto big = Frame('2', 0x300000, Pipe("gzip -c", big_plain));
  // The packed input is in memory, so only the expansion can run into the file limit.
  ASSERT_TRUE(big->in_memory());
  // Large enough that its packed form needs a file too.
  const std::string mid_plain = Payload(0x300000, 5);
  auto mid = Frame('0', 0, mid_plain);
  // A child process with a file-size limit of 64 KiB stands in for a full disk.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; with it ignored
    // the write fails with an error instead.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1 << 16, 1 << 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    if (TransFromKestra(*big, kDefaultMaxFrameSize) != 0) _exit(10);
    if (HeadOf(*big).ZipFlag != '2') _exit(11);
    // The packed frame's file cannot be written: the frame goes out whole and plain.
    if (TransToKestra(*mid) != 1) _exit(12);
    SslHead head = HeadOf(*mid);
    if (head.ZipFlag != '0' || WireSize32(head.OrgSize) != 0x300000) _exit(13);
    if (Content(*mid).substr(9) != mid_plain) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Files the child created and could not fill must have been removed.
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(Logged("memcpy error in function TransFromKestra()!\r\n"));
  EXPECT_TRUE(Logged("gzwrite file:"));
}

TEST_F(KestraTransferTest, RefusesFramesWhoseSizesDoNotHold) {
  const std::string zlib = Zlib(Payload(5000));
  auto overstated = NewBuffer();
  // PkgSize is one past the bytes present.
  Fill(*overstated, Prefix(static_cast<uint32_t>(zlib.size()) + 1, '1', 5000) + zlib);
  EXPECT_EQ(TransFromKestra(*overstated, kDefaultMaxFrameSize), 0);  // PkgSize past the end
  auto understated = NewBuffer();
  Fill(*understated, Prefix(static_cast<uint32_t>(zlib.size()) - 1, '1', 5000) + zlib);
  EXPECT_EQ(TransFromKestra(*understated, kDefaultMaxFrameSize), 0);

  auto bomb = Frame('1', 5000, zlib);
  // MaxFrameSize one below OrgSize refuses before inflating and logs both numbers.
  EXPECT_EQ(TransFromKestra(*bomb, 4999), 0);
  EXPECT_TRUE(Logged("TransFromKestra: OrgSize=5000 exceeds MaxFrameSize=4999\r\n"));

  auto stub = NewBuffer();
  // Three bytes, fewer than a head, are refused in both directions.
  Fill(*stub, "abc");
  EXPECT_EQ(TransFromKestra(*stub, kDefaultMaxFrameSize), 0);
  EXPECT_EQ(TransToKestra(*stub), 0);

  auto past_end = NewBuffer();
  // The head claims 5000 payload bytes, but only 5 follow.
  Fill(*past_end, Prefix(5000, '0', 0) + "short");
  EXPECT_EQ(TransToKestra(*past_end), 0);
}

TEST_F(KestraTransferTest, PlainAndUnknownFlagsExpandToThemselves) {
  // The flags '0', '3' and ' ' leave the frame as it is and succeed; OrgSize 77 is not checked
  // against the 7-byte payload.
  for (char flag : {'0', '3', ' '}) {
    auto frame = Frame(flag, 77, "payload");
    const std::string before = Content(*frame);
    EXPECT_EQ(TransFromKestra(*frame, kDefaultMaxFrameSize), 1);
    EXPECT_EQ(Content(*frame), before);
  }
}

}  // namespace
}  // namespace veld
