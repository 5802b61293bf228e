// Service bodies: the server link's file and transaction-id records and the bodies and answer
// lines of the local services. Native struct plus In/Out table each.
// Constant data; safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/record_codec.h"

namespace veld {

// File request record after the ReqHead of a file request (and after the AnsHead of its
// reply); the head of a file-operation request that the right check reads. Name bytes follow.
struct FileReq {
  // A byte count is kept in a plain char, which may be signed, so a count of 200 would come out as
  // -56 unless it is widened through unsigned char first.
  char NameLength;  // byte count of the (first) file name, read as unsigned char
  char PathLength;  // byte count of the local path / second name
  int32_t Reserved;
  int32_t Offset;
  int32_t ChunkSize;  // in a reply: data bytes returned
};
// 14 is 1+1+4+4+4, the widths in both tables below. The native struct can be larger, because
// alignment may pad it after the two chars, so the layout check is given real member offsets and
// sizeof rather than assuming the two match.
inline constexpr size_t kFileReqLen = 14;
// The two counts use the pair 'A','A' in both tables. The three 32-bit fields read 'A','N' here
// but 'N','B' in the Out table, so the integer entries are not a plain swap of the In letters, as
// the text entries of the later records are.
inline constexpr FieldDesc kFileReqIn[] = {Field(1, 'A', 'A'), Field(1, 'A', 'A'),
                                           Field(4, 'A', 'N'), Field(4, 'A', 'N'),
                                           Field(4, 'A', 'N'), kEndOfTable};
inline constexpr FieldDesc kFileReqOut[] = {Field(1, 'A', 'A'), Field(1, 'A', 'A'),
                                            Field(4, 'N', 'B'), Field(4, 'N', 'B'),
                                            Field(4, 'N', 'B'), kEndOfTable};
// Compilation stops unless LayoutMatches accepts both tables against the member offsets, listed in
// declaration order, and sizeof. Any member added, removed or moved must be changed in the struct,
// in both tables and in this list together.
static_assert(LayoutMatches({kFileReqIn, kFileReqOut},
                            {offsetof(FileReq, NameLength), offsetof(FileReq, PathLength),
                             offsetof(FileReq, Reserved), offsetof(FileReq, Offset),
                             offsetof(FileReq, ChunkSize)},
                            sizeof(FileReq)));
// Ties kFileReqLen to the tables, so a width changed without the constant, or the constant without
// the widths, stops the build.
static_assert(WireSize(kFileReqIn) == kFileReqLen && WireSize(kFileReqOut) == kFileReqLen);

// Transaction-id request body (MSGTYPE "22").
struct TransQuery {
  // Each char array is one byte wider than its wire field (SessionId[9] against Field(8)). The
  // struct therefore totals 9+17+17+3+5+81 = 132 bytes, while the wire body is 126.
  char SessionId[9];
  char ServiceDomain[17];
  char ServiceName[17];
  char ServiceType[3];
  char Field5[5];  // "0001"
  char Filler[81];
};
// 126 = 8+16+16+2+4+80.
inline constexpr size_t kTransQueryLen = 126;
// Every member is text. The In pairs are 'A','C' and the Out pairs reverse them to 'C','A', with
// one entry per member in declaration order and kEndOfTable after the last.
inline constexpr FieldDesc kTransQueryIn[] = {
    Field(8, 'A', 'C'), Field(16, 'A', 'C'), Field(16, 'A', 'C'), Field(2, 'A', 'C'),
    Field(4, 'A', 'C'), Field(80, 'A', 'C'), kEndOfTable};
inline constexpr FieldDesc kTransQueryOut[] = {
    Field(8, 'C', 'A'), Field(16, 'C', 'A'), Field(16, 'C', 'A'), Field(2, 'C', 'A'),
    Field(4, 'C', 'A'), Field(80, 'C', 'A'), kEndOfTable};
// Same check as for FileReq. The six offsets must stay in the order of the six table entries.
static_assert(LayoutMatches({kTransQueryIn, kTransQueryOut},
                            {offsetof(TransQuery, SessionId), offsetof(TransQuery, ServiceDomain),
                             offsetof(TransQuery, ServiceName), offsetof(TransQuery, ServiceType),
                             offsetof(TransQuery, Field5), offsetof(TransQuery, Filler)},
                            sizeof(TransQuery)));
static_assert(WireSize(kTransQueryIn) == kTransQueryLen &&
              WireSize(kTransQueryOut) == kTransQueryLen);

// Transaction-id reply body.
struct TransAnswer {
  char Field1[9];
  char RetCode[5];  // "0000" success
  char TransId[17];
  // SigFlag is a lone char with no extra array byte, so its native size and wire width are both 1.
  // Both tables give it 'A','A' unreversed, as for every one-byte field in this file.
  char SigFlag;
  char Field5[5];
  // Message[94] carries a 93-byte wire field. 8+4+16+1+4+93 = 126, the same body length as
  // TransQuery.
  char Message[94];
};
inline constexpr size_t kTransAnswerLen = 126;
inline constexpr FieldDesc kTransAnswerIn[] = {
    Field(8, 'A', 'C'), Field(4, 'A', 'C'),  Field(16, 'A', 'C'), Field(1, 'A', 'A'),
    Field(4, 'A', 'C'), Field(93, 'A', 'C'), kEndOfTable};
// The Out table mirrors the In table entry for entry: the text pairs are reversed and the single
// SigFlag entry is left as 'A','A'.
inline constexpr FieldDesc kTransAnswerOut[] = {
    Field(8, 'C', 'A'), Field(4, 'C', 'A'),  Field(16, 'C', 'A'), Field(1, 'A', 'A'),
    Field(4, 'C', 'A'), Field(93, 'C', 'A'), kEndOfTable};
static_assert(LayoutMatches({kTransAnswerIn, kTransAnswerOut},
                            {offsetof(TransAnswer, Field1), offsetof(TransAnswer, RetCode),
                             offsetof(TransAnswer, TransId), offsetof(TransAnswer, SigFlag),
                             offsetof(TransAnswer, Field5), offsetof(TransAnswer, Message)},
                            sizeof(TransAnswer)));
static_assert(WireSize(kTransAnswerIn) == kTransAnswerLen &&
              WireSize(kTransAnswerOut) == kTransAnswerLen);

// Operator management request body.
struct OperatorRecord {
  char Name[41];  // UserRecord::Name
  char GroupCode[9];
  char UserCode[9];
  char PasswordDigest[33];  // of a new user
  char Field4[11];
  char OldPasswordDigest[33];
  char NewPasswordDigest[33];
  char Field6[9];
  char Field7[9];
  char Field8[9];
  // Field9 and RightKind are the only single chars here. They are the two 'A','A' entries in each
  // table, at the 11th and 16th positions.
  char Field9;
  char ServiceDomain[17];  // of a right
  char ServiceName[17];
  char ServiceType[3];
  // RightText[4] carries a 3-byte wire field, the 15th table entry.
  char RightText[4];
  char RightKind;
};
// 225 = 40+8+8+32+10+32+32+8+8+8+1+16+16+2+3+1, summed in member order from Name to RightKind.
inline constexpr size_t kOperatorRecordLen = 225;
// Sixteen entries, four to a line, one per member. A width here must stay one less than the
// matching array size, except for the two single chars, which are width 1.
inline constexpr FieldDesc kOperatorRecordIn[] = {
    Field(40, 'A', 'C'), Field(8, 'A', 'C'),  Field(8, 'A', 'C'),  Field(32, 'A', 'C'),
    Field(10, 'A', 'C'), Field(32, 'A', 'C'), Field(32, 'A', 'C'), Field(8, 'A', 'C'),
    Field(8, 'A', 'C'),  Field(8, 'A', 'C'),  Field(1, 'A', 'A'),  Field(16, 'A', 'C'),
    Field(16, 'A', 'C'), Field(2, 'A', 'C'),  Field(3, 'A', 'C'),  Field(1, 'A', 'A'),
    kEndOfTable};
inline constexpr FieldDesc kOperatorRecordOut[] = {
    Field(40, 'C', 'A'), Field(8, 'C', 'A'),  Field(8, 'C', 'A'),  Field(32, 'C', 'A'),
    Field(10, 'C', 'A'), Field(32, 'C', 'A'), Field(32, 'C', 'A'), Field(8, 'C', 'A'),
    Field(8, 'C', 'A'),  Field(8, 'C', 'A'),  Field(1, 'A', 'A'),  Field(16, 'C', 'A'),
    Field(16, 'C', 'A'), Field(2, 'C', 'A'),  Field(3, 'C', 'A'),  Field(1, 'A', 'A'),
    kEndOfTable};
// The list holds all sixteen members in declaration order. A skipped or swapped offset fails the
// build, not the run.
static_assert(
    LayoutMatches({kOperatorRecordIn, kOperatorRecordOut},
                  {offsetof(OperatorRecord, Name), offsetof(OperatorRecord, GroupCode),
                   offsetof(OperatorRecord, UserCode), offsetof(OperatorRecord, PasswordDigest),
                   offsetof(OperatorRecord, Field4), offsetof(OperatorRecord, OldPasswordDigest),
                   offsetof(OperatorRecord, NewPasswordDigest), offsetof(OperatorRecord, Field6),
                   offsetof(OperatorRecord, Field7), offsetof(OperatorRecord, Field8),
                   offsetof(OperatorRecord, Field9), offsetof(OperatorRecord, ServiceDomain),
                   offsetof(OperatorRecord, ServiceName), offsetof(OperatorRecord, ServiceType),
                   offsetof(OperatorRecord, RightText), offsetof(OperatorRecord, RightKind)},
                  sizeof(OperatorRecord)));
static_assert(WireSize(kOperatorRecordIn) == kOperatorRecordLen &&
              WireSize(kOperatorRecordOut) == kOperatorRecordLen);

// Group management request body: a group record, then a group right.
struct GroupRequestBody {
  char Field1[41];
  // Field2[16] carries 15 wire bytes. This is the only 15-wide field in this file, so it must not
  // be "corrected" to 16 in one table alone.
  char Field2[16];
  char GroupCode[9];
  char Field4[11];
  char PasswordDigest[33];
  char Field6[9];
  char Field7[9];
  char Field8[9];
  char Field9;
  // Unused still fills 32 wire bytes between Field9 and ServiceDomain. Dropping it from the struct
  // or the tables would shift every right field after it.
  char Unused[33];
  char ServiceDomain[17];
  char ServiceName[17];
  char ServiceType[3];  // "**": every type
  char RightKind;
};
// 197 = 40+15+8+10+32+8+8+8+1+32+16+16+2+1. The group record part runs up to Unused, and the right
// part follows.
inline constexpr size_t kGroupRequestBodyLen = 197;
// Fourteen entries. The 'A','A' pairs at positions 9 and 14 are the single chars Field9 and
// RightKind.
inline constexpr FieldDesc kGroupRequestBodyIn[] = {
    Field(40, 'A', 'C'), Field(15, 'A', 'C'), Field(8, 'A', 'C'),  Field(10, 'A', 'C'),
    Field(32, 'A', 'C'), Field(8, 'A', 'C'),  Field(8, 'A', 'C'),  Field(8, 'A', 'C'),
    Field(1, 'A', 'A'),  Field(32, 'A', 'C'), Field(16, 'A', 'C'), Field(16, 'A', 'C'),
    Field(2, 'A', 'C'),  Field(1, 'A', 'A'),  kEndOfTable};
inline constexpr FieldDesc kGroupRequestBodyOut[] = {
    Field(40, 'C', 'A'), Field(15, 'C', 'A'), Field(8, 'C', 'A'),  Field(10, 'C', 'A'),
    Field(32, 'C', 'A'), Field(8, 'C', 'A'),  Field(8, 'C', 'A'),  Field(8, 'C', 'A'),
    Field(1, 'A', 'A'),  Field(32, 'C', 'A'), Field(16, 'C', 'A'), Field(16, 'C', 'A'),
    Field(2, 'C', 'A'),  Field(1, 'A', 'A'),  kEndOfTable};
static_assert(LayoutMatches(
    {kGroupRequestBodyIn, kGroupRequestBodyOut},
    {offsetof(GroupRequestBody, Field1), offsetof(GroupRequestBody, Field2),
     offsetof(GroupRequestBody, GroupCode), offsetof(GroupRequestBody, Field4),
     offsetof(GroupRequestBody, PasswordDigest), offsetof(GroupRequestBody, Field6),
     offsetof(GroupRequestBody, Field7), offsetof(GroupRequestBody, Field8),
     offsetof(GroupRequestBody, Field9), offsetof(GroupRequestBody, Unused),
     offsetof(GroupRequestBody, ServiceDomain), offsetof(GroupRequestBody, ServiceName),
     offsetof(GroupRequestBody, ServiceType), offsetof(GroupRequestBody, RightKind)},
    sizeof(GroupRequestBody)));
static_assert(WireSize(kGroupRequestBodyIn) == kGroupRequestBodyLen &&
              WireSize(kGroupRequestBodyOut) == kGroupRequestBodyLen);

// One line of the online-session list.
struct OnlineRecord {
  char UserCode[9];
  char ConnectTime[15];  // YYYYMMDDhhmmss
  char RequestTime[15];  // YYYYMMDDhhmmss
  char PeerAddress[21];
  char PeerPort[6];
  // SessionId[10] carries 9 wire bytes, the last field of a 70-byte line.
  char SessionId[10];  // server-side identifier
};
// 70 = 8+14+14+20+5+9. Each of the two time stamps takes all 14 wire bytes, with the extra array
// byte after them.
inline constexpr size_t kOnlineRecordLen = 70;
inline constexpr FieldDesc kOnlineRecordIn[] = {
    Field(8, 'A', 'C'), Field(14, 'A', 'C'), Field(14, 'A', 'C'), Field(20, 'A', 'C'),
    Field(5, 'A', 'C'), Field(9, 'A', 'C'),  kEndOfTable};
inline constexpr FieldDesc kOnlineRecordOut[] = {
    Field(8, 'C', 'A'), Field(14, 'C', 'A'), Field(14, 'C', 'A'), Field(20, 'C', 'A'),
    Field(5, 'C', 'A'), Field(9, 'C', 'A'),  kEndOfTable};
static_assert(LayoutMatches({kOnlineRecordIn, kOnlineRecordOut},
                            {offsetof(OnlineRecord, UserCode), offsetof(OnlineRecord, ConnectTime),
                             offsetof(OnlineRecord, RequestTime),
                             offsetof(OnlineRecord, PeerAddress), offsetof(OnlineRecord, PeerPort),
                             offsetof(OnlineRecord, SessionId)},
                            sizeof(OnlineRecord)));
static_assert(WireSize(kOnlineRecordIn) == kOnlineRecordLen &&
              WireSize(kOnlineRecordOut) == kOnlineRecordLen);

// One line of the service catalogue list.
struct ServiceCatalogRecord {
  char ServiceDomain[17];
  char ServiceName[17];
  char ServiceType[3];
  char Description[61];
  char Flag;
};
// 95 = 16+16+2+60+1. Flag is the only single char.
inline constexpr size_t kServiceCatalogRecordLen = 95;
inline constexpr FieldDesc kServiceCatalogRecordIn[] = {Field(16, 'A', 'C'), Field(16, 'A', 'C'),
                                                        Field(2, 'A', 'C'),  Field(60, 'A', 'C'),
                                                        Field(1, 'A', 'A'),  kEndOfTable};
inline constexpr FieldDesc kServiceCatalogRecordOut[] = {Field(16, 'C', 'A'), Field(16, 'C', 'A'),
                                                         Field(2, 'C', 'A'),  Field(60, 'C', 'A'),
                                                         Field(1, 'A', 'A'),  kEndOfTable};
static_assert(LayoutMatches({kServiceCatalogRecordIn, kServiceCatalogRecordOut},
                            {offsetof(ServiceCatalogRecord, ServiceDomain),
                             offsetof(ServiceCatalogRecord, ServiceName),
                             offsetof(ServiceCatalogRecord, ServiceType),
                             offsetof(ServiceCatalogRecord, Description),
                             offsetof(ServiceCatalogRecord, Flag)},
                            sizeof(ServiceCatalogRecord)));
static_assert(WireSize(kServiceCatalogRecordIn) == kServiceCatalogRecordLen &&
              WireSize(kServiceCatalogRecordOut) == kServiceCatalogRecordLen);

// Gateway information answer.
struct GateInfoAnswer {
  char Version[9];
  char NetType;  // one decimal digit
};
// 9 = 8+1, while the struct is 10 bytes: Version[9] plus NetType.
inline constexpr size_t kGateInfoAnswerLen = 9;
inline constexpr FieldDesc kGateInfoAnswerIn[] = {Field(8, 'A', 'C'), Field(1, 'A', 'A'),
                                                  kEndOfTable};
inline constexpr FieldDesc kGateInfoAnswerOut[] = {Field(8, 'C', 'A'), Field(1, 'A', 'A'),
                                                   kEndOfTable};
static_assert(LayoutMatches({kGateInfoAnswerIn, kGateInfoAnswerOut},
                            {offsetof(GateInfoAnswer, Version), offsetof(GateInfoAnswer, NetType)},
                            sizeof(GateInfoAnswer)));
static_assert(WireSize(kGateInfoAnswerIn) == kGateInfoAnswerLen &&
              WireSize(kGateInfoAnswerOut) == kGateInfoAnswerLen);

// Certificate information answer.
struct CertInfoAnswer {
  char Version[9];
  char NetType;         // one decimal digit
  char CertEndDate[9];  // YYYYMMDD
  char Today[9];        // YYYYMMDD
  char Device[21];
  char LongIdentifier;  // '1' when the identification text has 16+ characters
  char ExtFtpRight;
};
// 47 = 8+1+8+8+20+1+1. NetType, LongIdentifier and ExtFtpRight are the three single chars, each
// 'A','A' in both tables.
inline constexpr size_t kCertInfoAnswerLen = 47;
// The two YYYYMMDD dates take 8 wire bytes each, one less than their 9-byte arrays.
inline constexpr FieldDesc kCertInfoAnswerIn[] = {
    Field(8, 'A', 'C'),  Field(1, 'A', 'A'), Field(8, 'A', 'C'), Field(8, 'A', 'C'),
    Field(20, 'A', 'C'), Field(1, 'A', 'A'), Field(1, 'A', 'A'), kEndOfTable};
inline constexpr FieldDesc kCertInfoAnswerOut[] = {
    Field(8, 'C', 'A'),  Field(1, 'A', 'A'), Field(8, 'C', 'A'), Field(8, 'C', 'A'),
    Field(20, 'C', 'A'), Field(1, 'A', 'A'), Field(1, 'A', 'A'), kEndOfTable};
static_assert(LayoutMatches({kCertInfoAnswerIn, kCertInfoAnswerOut},
                            {offsetof(CertInfoAnswer, Version), offsetof(CertInfoAnswer, NetType),
                             offsetof(CertInfoAnswer, CertEndDate), offsetof(CertInfoAnswer, Today),
                             offsetof(CertInfoAnswer, Device),
                             offsetof(CertInfoAnswer, LongIdentifier),
                             offsetof(CertInfoAnswer, ExtFtpRight)},
                            sizeof(CertInfoAnswer)));
static_assert(WireSize(kCertInfoAnswerIn) == kCertInfoAnswerLen &&
              WireSize(kCertInfoAnswerOut) == kCertInfoAnswerLen);

// PIN change request body; both PINs space-padded to 8.
struct PinChangeBody {
  char OldPin[9];
  char NewPin[9];
};
// 16 = 8+8. The struct is 18 bytes, one extra per PIN array.
inline constexpr size_t kPinChangeBodyLen = 16;
inline constexpr FieldDesc kPinChangeBodyIn[] = {Field(8, 'A', 'C'), Field(8, 'A', 'C'),
                                                 kEndOfTable};
inline constexpr FieldDesc kPinChangeBodyOut[] = {Field(8, 'C', 'A'), Field(8, 'C', 'A'),
                                                  kEndOfTable};
static_assert(LayoutMatches({kPinChangeBodyIn, kPinChangeBodyOut},
                            {offsetof(PinChangeBody, OldPin), offsetof(PinChangeBody, NewPin)},
                            sizeof(PinChangeBody)));
// A change to either PIN width must move kPinChangeBodyLen with it, or this assertion fails.
static_assert(WireSize(kPinChangeBodyIn) == kPinChangeBodyLen &&
              WireSize(kPinChangeBodyOut) == kPinChangeBodyLen);

}  // namespace veld
