// Record layouts: every table pair round-trips a wire record unchanged, sizes match the
// catalogue, and the shared records put each wire field into the member of its name.
#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire/all_records.h"
#include "wire/hall_records.h"
#include "wire/message_records.h"
#include "wire/service_records.h"
#include "wire/table_records.h"

namespace veld {
namespace {

TEST(RecordsTest, CatalogueSizesAndNames) {
  // Comparing as sets fails on any record missing, extra or with another size, and each out table
  // must add up to its declared wire size.
  const std::set<std::pair<std::string, size_t>> expected = {
      {"TxbHead", 17},         {"SslHead", 9},
      {"ReqHead", 126},        {"AnsHead", 126},
      {"CliLogon", 126},       {"CliLogonAns", 126},
      {"SrvLogon", 126},       {"SrvLogonAns", 126},
      {"UserRecord", 123},     {"GroupRecord", 130},
      {"UserRightRecord", 54}, {"GroupRightRecord", 43},
      {"FtpRightRecord", 70},  {"FileReq", 14},
      {"TransQuery", 126},     {"TransAnswer", 126},
      {"OperatorRecord", 225}, {"GroupRequestBody", 197},
      {"OnlineRecord", 70},    {"ServiceCatalogRecord", 95},
      {"GateInfoAnswer", 9},   {"CertInfoAnswer", 47},
      {"PinChangeBody", 16},   {"YYTManageBody", 343},
      {"WSYYT_REP", 96},
  };
  std::set<std::pair<std::string, size_t>> actual;
  for (const RecordLayout& r : AllRecordLayouts()) {
    actual.insert({r.name, r.wire_size});
    EXPECT_EQ(WireSize(r.out), r.wire_size) << r.name;
    // The in table must pass as a decode table and the out table as an encode table.
    EXPECT_TRUE(IsDecodeTable(r.in)) << r.name;
    EXPECT_TRUE(IsEncodeTable(r.out)) << r.name;
  }
  EXPECT_EQ(actual, expected);
}

// Wire → native → wire is the identity for every record. The fill avoids NUL, which ends a
// text field by definition; the binary and one-byte fields get every other byte value.
TEST(RecordsTest, EveryRecordRoundTripsVariedBytes) {
  // A fixed seed makes a failing round repeat with the same bytes.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(1, 255);
  for (const RecordLayout& r : AllRecordLayouts()) {
    SCOPED_TRACE(r.name);
    for (int round = 0; round < 8; ++round) {
      std::string wire(r.wire_size, '\0');
      for (char& ch : wire) ch = static_cast<char>(byte(rng));
      // The random fill still runs in round 0 before being replaced, so the generator advances
      // alike for the later rounds.
      if (round == 0) wire.assign(r.wire_size, ' ');  // an all-blank record too
      // Native starts as 0xAA bytes, so a member the decode leaves unset would be re-encoded from
      // filler rather than from the wire.
      std::vector<unsigned char> native(r.native_size, 0xAA);
      // Both calls use the overloads that check the wire and native buffer sizes.
      ASSERT_EQ(DecodeRecord(wire.data(), wire.size(), native.data(), native.size(), r.in), 1);
      std::string back(r.wire_size, '\0');
      ASSERT_EQ(EncodeRecord(native.data(), native.size(), back.data(), back.size(), r.out), 1);
      EXPECT_EQ(back, wire);
    }
    // One byte short is refused before anything is read.
    std::string shorter(r.wire_size - 1, 'x');
    std::vector<unsigned char> native(r.native_size);
    EXPECT_EQ(DecodeRecord(shorter.data(), shorter.size(), native.data(), native.size(), r.in), 0);
  }
}

TEST(RecordsTest, TxbHeadCarriesSizesInNetworkOrder) {
  TxbHead head{};
  head.PkgSize = 128;
  head.ZipFlag = '0';
  head.OrgSize = 0x01020304;
  std::strcpy(head.TxbFiller, "");
  char wire[kTxbLen];
  // PkgSize 128 travels as 00 00 00 80 and OrgSize as 01 02 03 04, with ZipFlag between them and
  // the empty filler padded to eight spaces: 17 bytes, as in the catalogue.
  ASSERT_EQ(EncodeRecord(head, kTxbHeadOut, wire, sizeof(wire)), 1);
  EXPECT_EQ(std::string(wire, kTxbLen),
            std::string("\x00\x00\x00\x80", 4) + "0" + "\x01\x02\x03\x04" + std::string(8, ' '));
  TxbHead back{};
  ASSERT_EQ(DecodeRecord(wire, sizeof(wire), kTxbHeadIn, &back), 1);
  EXPECT_EQ(back.PkgSize, 128);
  EXPECT_EQ(back.OrgSize, 0x01020304);
  // The filler decodes back as eight spaces, not as an empty string.
  EXPECT_STREQ(back.TxbFiller, "        ");
}

// Fields of equal width could be swapped between table and struct without any size check
// noticing; a record with a distinct text per field pins each one to its member.
TEST(RecordsTest, HeadersPutEachFieldIntoItsMember) {
  // The pieces are 16+10+16+16+2+8+8+9+1+40 bytes, the 126 of ReqHead, each with text that can
  // only come from its own field.
  const std::string req = std::string("TRANSID_________") + "CLIENTTRAN" + "DOMAIN__________" +
                          "NAME____________" + "TY" + "USERID__" + "OPERATOR" + "000000042" + "1" +
                          std::string(40, 'n');
  ReqHead rh{};
  ASSERT_EQ(DecodeRecord(req.data(), req.size(), kReqHeadIn, &rh), 1);
  EXPECT_STREQ(rh.TransId, "TRANSID_________");
  EXPECT_STREQ(rh.ClientTransId, "CLIENTTRAN");
  EXPECT_STREQ(rh.ServiceDomain, "DOMAIN__________");
  EXPECT_STREQ(rh.ServiceName, "NAME____________");
  EXPECT_STREQ(rh.ServiceType, "TY");
  EXPECT_STREQ(rh.UserId, "USERID__");
  EXPECT_STREQ(rh.OperatorId, "OPERATOR");
  EXPECT_STREQ(rh.DataSize, "000000042");
  EXPECT_EQ(rh.SigFlag, '1');
  EXPECT_EQ(std::string(rh.Note), std::string(40, 'n'));

  // The same first five fields, then RetCode, DataSize, SigFlag and a 52-byte Note, again 126
  // bytes.
  const std::string ans = std::string("TRANSID_________") + "CLIENTTRAN" + "DOMAIN__________" +
                          "NAME____________" + "TY" + "E001" + "000000000" + "0" +
                          std::string(52, 'm');
  AnsHead ah{};
  ASSERT_EQ(DecodeRecord(ans.data(), ans.size(), kAnsHeadIn, &ah), 1);
  EXPECT_STREQ(ah.RetCode, "E001");
  EXPECT_STREQ(ah.DataSize, "000000000");
  EXPECT_EQ(ah.SigFlag, '0');
  EXPECT_EQ(std::string(ah.Note), std::string(52, 'm'));

  // 8+8+8+16+16+15 bytes of distinct text, then 55 blanks to reach 126.
  const std::string logon = std::string("11111111") + "22222222" + "33333333" + "4444444444444444" +
                            "5555555555555555" + "GATE00011.50.00" + std::string(55, ' ');
  SrvLogon sl{};
  ASSERT_EQ(DecodeRecord(logon.data(), logon.size(), kSrvLogonIn, &sl), 1);
  EXPECT_STREQ(sl.CertUser, "11111111");
  EXPECT_STREQ(sl.UserCode, "22222222");
  EXPECT_STREQ(sl.GatePassword, "33333333");
  EXPECT_STREQ(sl.ServiceDomain, "4444444444444444");
  EXPECT_STREQ(sl.ServiceName, "5555555555555555");
  // Product is compared over its 15 wire bytes only.
  EXPECT_EQ(std::string(sl.Product, 15), "GATE00011.50.00");

  // The first 32 bytes go unchecked; Result and Field8 are single chars and the rest texts, 126
  // bytes in all.
  const std::string answer = std::string(16, 'a') + std::string(16, 'b') + "S" + "SESSIONI" +
                             "55555555" + "66666666" + "777777" + "8" + "2024010199" +
                             std::string(52, 'z');
  SrvLogonAns sa{};
  ASSERT_EQ(DecodeRecord(answer.data(), answer.size(), kSrvLogonAnsIn, &sa), 1);
  EXPECT_EQ(sa.Result, 'S');
  EXPECT_STREQ(sa.SessionId, "SESSIONI");
  EXPECT_STREQ(sa.Field5, "55555555");
  EXPECT_STREQ(sa.Field6, "66666666");
  EXPECT_STREQ(sa.Field7, "777777");
  EXPECT_EQ(sa.Field8, '8');
  EXPECT_EQ(std::string(sa.Message, 10), "2024010199");
}

TEST(RecordsTest, PermissionRecordsPutEachFieldIntoItsMember) {
  // 40+8+8+10+32+8+8+8+1 bytes, the 123 of UserRecord; the leading 40-character field and Field7
  // are not checked here.
  const std::string user = std::string(40, 'N') + "GROUP001" + "USER0001" + "FIELD4____" +
                           std::string(32, 'd') + "FIELD6__" + "FIELD7__" + "FIELD8__" + "9";
  UserRecord u{};
  ASSERT_EQ(DecodeRecord(user.data(), user.size(), kUserRecordIn, &u), 1);
  EXPECT_STREQ(u.GroupCode, "GROUP001");
  EXPECT_STREQ(u.UserCode, "USER0001");
  EXPECT_STREQ(u.Field4, "FIELD4____");
  EXPECT_EQ(std::string(u.PasswordDigest), std::string(32, 'd'));
  EXPECT_STREQ(u.Field6, "FIELD6__");
  EXPECT_STREQ(u.Field8, "FIELD8__");
  EXPECT_EQ(u.Field9, '9');

  // 8+8+16+16+2+3+1 bytes, the 54 of UserRightRecord.
  const std::string right = std::string("GROUP001") + "USER0001" + "DOMAIN__________" +
                            "NAME____________" + "01" + "001" + "S";
  UserRightRecord ur{};
  ASSERT_EQ(DecodeRecord(right.data(), right.size(), kUserRightRecordIn, &ur), 1);
  EXPECT_STREQ(ur.GroupCode, "GROUP001");
  EXPECT_STREQ(ur.UserCode, "USER0001");
  EXPECT_STREQ(ur.RightText, "001");
  EXPECT_EQ(ur.RightKind, 'S');

  // The 50-byte path pattern holds "*.txt" and 45 spaces, so it is compared over its first five
  // bytes; the record totals 70.
  const std::string ftp =
      std::string("USER0001") + "********" + "*.txt" + std::string(45, ' ') + "0100";
  FtpRightRecord fr{};
  ASSERT_EQ(DecodeRecord(ftp.data(), ftp.size(), kFtpRightRecordIn, &fr), 1);
  EXPECT_STREQ(fr.Code, "USER0001");
  EXPECT_STREQ(fr.FileClass, "********");
  EXPECT_EQ(std::string(fr.PathPattern, 5), "*.txt");
  EXPECT_STREQ(fr.Rights, "0100");
}

TEST(RecordsTest, BodiesPutEachFieldIntoItsMember) {
  // The pieces total 225 bytes, with three distinct 32-byte digests so a swap among them would
  // show.
  const std::string op = std::string(40, 'N') + "GROUP001" + "USER0001" + std::string(32, 'p') +
                         "FIELD4____" + std::string(32, 'o') + std::string(32, 'w') + "FIELD6__" +
                         "FIELD7__" + "FIELD8__" + "9" + "DOMAIN__________" + "NAME____________" +
                         "01" + "RT3" + "K";
  OperatorRecord o{};
  ASSERT_EQ(DecodeRecord(op.data(), op.size(), kOperatorRecordIn, &o), 1);
  EXPECT_EQ(std::string(o.PasswordDigest), std::string(32, 'p'));
  EXPECT_STREQ(o.Field4, "FIELD4____");
  EXPECT_EQ(std::string(o.OldPasswordDigest), std::string(32, 'o'));
  EXPECT_EQ(std::string(o.NewPasswordDigest), std::string(32, 'w'));
  EXPECT_STREQ(o.ServiceType, "01");
  EXPECT_STREQ(o.RightText, "RT3");
  EXPECT_EQ(o.RightKind, 'K');

  // Two single-byte lengths, then three 4-byte numbers in network order: 00 00 3c 00 is 0x3c00, or
  // 15360.
  const std::string file_head = std::string("\x0a\x00", 2) +          // name, path lengths
                                std::string("\x00\x00\x00\x00", 4) +  // reserved
                                std::string("\x00\x00\x3c\x00", 4) +  // offset
                                std::string("\x00\x00\x3c\x00", 4);
  FileReq fq{};
  ASSERT_EQ(DecodeRecord(file_head.data(), file_head.size(), kFileReqIn, &fq), 1);
  // The cast to unsigned char keeps the comparison independent of whether char is signed.
  EXPECT_EQ(static_cast<unsigned char>(fq.NameLength), 10);
  EXPECT_EQ(fq.PathLength, 0);
  EXPECT_EQ(fq.Reserved, 0);
  EXPECT_EQ(fq.Offset, 15360);
  EXPECT_EQ(fq.ChunkSize, 15360);

  // 8+8+1+1+16+16+2+4+40 bytes, the 96 of WSYYT_REP.
  const std::string item = std::string("F1111111") + "F2222222" + "3" + "K" + "DOMAIN__________" +
                           "NAME____________" + "01" + "0000" + std::string(40, 'm');
  WSYYT_REP rep{};
  ASSERT_EQ(DecodeRecord(item.data(), item.size(), kWSYYT_REPIn, &rep), 1);
  EXPECT_EQ(rep.Field3, '3');
  EXPECT_EQ(rep.RightKind, 'K');
  EXPECT_STREQ(rep.ResultCode, "0000");
  EXPECT_EQ(std::string(rep.Message), std::string(40, 'm'));

  YYTManageBody body{};
  std::strcpy(body.GateUser, "GATE");
  std::strcpy(body.OperatorCode, "OPER");
  body.Field6 = '1';
  body.Field7 = '\0';  // unset: travels as a zero byte
  char wire[kYYTManageBodyLen];
  ASSERT_EQ(EncodeRecord(body, kYYTManageBodyOut, wire, sizeof(wire)), 1);
  // GateUser and OperatorCode go out as 8-byte texts padded with spaces.
  EXPECT_EQ(std::string(wire, 16), "GATE    OPER    ");
  // Field6 and Field7 are single bytes at wire offsets 176 and 177.
  EXPECT_EQ(wire[8 + 8 + 64 + 64 + 32], '1');
  EXPECT_EQ(wire[8 + 8 + 64 + 64 + 32 + 1], '\0');
}

}  // namespace
}  // namespace veld
