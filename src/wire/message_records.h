// Shared message records: the client and server frame prefixes, the request and reply headers and
// the logon bodies, each a native struct with its decode (In) and encode (Out) table.
// Constant data; safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/record_codec.h"

namespace veld {

// Fixed sizes of a message: MSGTYPE, MSGTYPE plus header, and a signature.
inline constexpr size_t kMsgTypeLen = 2;
inline constexpr size_t kMsgHeadLen = 128;
inline constexpr size_t kSigLen = 128;

// Session kinds: who a client session is, as the logon answer's Kind and the logoff carry
// it.
enum SessionKind : int32_t {
  kKindOperator = 0,
  kKindGroupLeader = 1,
  kKindGateAdmin = 2,
  kKindService = 3,
  kKindFastFtp = 4,
};

// Client frame prefix: the size of what follows, the compression flag and the size
// before compression.
struct TxbHead {
  int32_t PkgSize;  // bytes after the prefix
  char ZipFlag;     // '0' plain, else compressed
  int32_t OrgSize;  // bytes before compression
  char TxbFiller[9];
};
inline constexpr size_t kTxbLen = 17;
inline constexpr FieldDesc kTxbHeadIn[] = {Field(4, 'A', 'N'), Field(1, 'A', 'A'),
                                           Field(4, 'A', 'N'), Field(8, 'A', 'C'), kEndOfTable};
inline constexpr FieldDesc kTxbHeadOut[] = {Field(4, 'N', 'B'), Field(1, 'A', 'A'),
                                            Field(4, 'N', 'B'), Field(8, 'C', 'A'), kEndOfTable};
static_assert(LayoutMatches({kTxbHeadIn, kTxbHeadOut},
                            {offsetof(TxbHead, PkgSize), offsetof(TxbHead, ZipFlag),
                             offsetof(TxbHead, OrgSize), offsetof(TxbHead, TxbFiller)},
                            sizeof(TxbHead)));
static_assert(WireSize(kTxbHeadIn) == kTxbLen && WireSize(kTxbHeadOut) == kTxbLen);

// Server frame prefix.
struct SslHead {
  int32_t PkgSize;  // bytes after the prefix
  char ZipFlag;
  int32_t OrgSize;
};
inline constexpr size_t kSslHeadLen = 9;
inline constexpr FieldDesc kSslHeadIn[] = {Field(4, 'A', 'N'), Field(1, 'A', 'A'),
                                           Field(4, 'A', 'N'), kEndOfTable};
inline constexpr FieldDesc kSslHeadOut[] = {Field(4, 'N', 'B'), Field(1, 'A', 'A'),
                                            Field(4, 'N', 'B'), kEndOfTable};
static_assert(LayoutMatches({kSslHeadIn, kSslHeadOut},
                            {offsetof(SslHead, PkgSize), offsetof(SslHead, ZipFlag),
                             offsetof(SslHead, OrgSize)},
                            sizeof(SslHead)));
static_assert(WireSize(kSslHeadIn) == kSslHeadLen && WireSize(kSslHeadOut) == kSslHeadLen);

// Request header after the 2-character MSGTYPE of a request.
struct ReqHead {
  char TransId[17];
  char ClientTransId[11];
  char ServiceDomain[17];
  char ServiceName[17];
  char ServiceType[3];
  char UserId[9];
  char OperatorId[9];
  char DataSize[10];  // decimal text: data bytes after the header
  char SigFlag;       // '1': a signature follows the data
  char Note[41];
};
inline constexpr size_t kReqHeadLen = 126;
inline constexpr FieldDesc kReqHeadIn[] = {
    Field(16, 'A', 'C'), Field(10, 'A', 'C'), Field(16, 'A', 'C'), Field(16, 'A', 'C'),
    Field(2, 'A', 'C'),  Field(8, 'A', 'C'),  Field(8, 'A', 'C'),  Field(9, 'A', 'C'),
    Field(1, 'A', 'A'),  Field(40, 'A', 'C'), kEndOfTable};
inline constexpr FieldDesc kReqHeadOut[] = {
    Field(16, 'C', 'A'), Field(10, 'C', 'A'), Field(16, 'C', 'A'), Field(16, 'C', 'A'),
    Field(2, 'C', 'A'),  Field(8, 'C', 'A'),  Field(8, 'C', 'A'),  Field(9, 'C', 'A'),
    Field(1, 'A', 'A'),  Field(40, 'C', 'A'), kEndOfTable};
static_assert(LayoutMatches({kReqHeadIn, kReqHeadOut},
                            {offsetof(ReqHead, TransId), offsetof(ReqHead, ClientTransId),
                             offsetof(ReqHead, ServiceDomain), offsetof(ReqHead, ServiceName),
                             offsetof(ReqHead, ServiceType), offsetof(ReqHead, UserId),
                             offsetof(ReqHead, OperatorId), offsetof(ReqHead, DataSize),
                             offsetof(ReqHead, SigFlag), offsetof(ReqHead, Note)},
                            sizeof(ReqHead)));
static_assert(WireSize(kReqHeadIn) == kReqHeadLen && WireSize(kReqHeadOut) == kReqHeadLen);

// Reply header after the 2-character MSGTYPE of a reply.
struct AnsHead {
  char TransId[17];
  char ClientTransId[11];
  char ServiceDomain[17];
  char ServiceName[17];
  char ServiceType[3];
  char RetCode[5];    // "0000" success, else a status code
  char DataSize[10];  // decimal text: data bytes after the header
  char SigFlag;
  char Note[53];
};
inline constexpr size_t kAnsHeadLen = 126;
inline constexpr FieldDesc kAnsHeadIn[] = {
    Field(16, 'A', 'C'), Field(10, 'A', 'C'), Field(16, 'A', 'C'), Field(16, 'A', 'C'),
    Field(2, 'A', 'C'),  Field(4, 'A', 'C'),  Field(9, 'A', 'C'),  Field(1, 'A', 'A'),
    Field(52, 'A', 'C'), kEndOfTable};
inline constexpr FieldDesc kAnsHeadOut[] = {
    Field(16, 'C', 'A'), Field(10, 'C', 'A'), Field(16, 'C', 'A'), Field(16, 'C', 'A'),
    Field(2, 'C', 'A'),  Field(4, 'C', 'A'),  Field(9, 'C', 'A'),  Field(1, 'A', 'A'),
    Field(52, 'C', 'A'), kEndOfTable};
static_assert(LayoutMatches({kAnsHeadIn, kAnsHeadOut},
                            {offsetof(AnsHead, TransId), offsetof(AnsHead, ClientTransId),
                             offsetof(AnsHead, ServiceDomain), offsetof(AnsHead, ServiceName),
                             offsetof(AnsHead, ServiceType), offsetof(AnsHead, RetCode),
                             offsetof(AnsHead, DataSize), offsetof(AnsHead, SigFlag),
                             offsetof(AnsHead, Note)},
                            sizeof(AnsHead)));
static_assert(WireSize(kAnsHeadIn) == kAnsHeadLen && WireSize(kAnsHeadOut) == kAnsHeadLen);

// Client logon request (MSGTYPE "E0" person, "E8" registered service).
struct CliLogon {
  char UserId[9];          // user code, group code or gate user name
  char PasswordProof[33];  // 32 lower-case hex characters
  char ProductInfo[87];    // product, version and service identity by position
};
inline constexpr size_t kCliLogonLen = 126;
inline constexpr FieldDesc kCliLogonIn[] = {Field(8, 'A', 'C'), Field(32, 'A', 'C'),
                                            Field(86, 'A', 'C'), kEndOfTable};
inline constexpr FieldDesc kCliLogonOut[] = {Field(8, 'C', 'A'), Field(32, 'C', 'A'),
                                             Field(86, 'C', 'A'), kEndOfTable};
static_assert(LayoutMatches({kCliLogonIn, kCliLogonOut},
                            {offsetof(CliLogon, UserId), offsetof(CliLogon, PasswordProof),
                             offsetof(CliLogon, ProductInfo)},
                            sizeof(CliLogon)));
static_assert(WireSize(kCliLogonIn) == kCliLogonLen && WireSize(kCliLogonOut) == kCliLogonLen);

// Client logon reply (MSGTYPE "E1", "E9" for a service logon). On a refusal the
// fields from ServerField5 to GateUser are empty.
struct CliLogonAns {
  char Result;           // 'S' success; 'F' refused by the gateway; else the server's result
  char ServerField5[9];  // field 5 of the server's logon reply
  char Version[9];       // "0.1"
  char ServerField6[9];  // field 6 of the server's logon reply
  char ServerField7[7];  // field 7 of the server's logon reply
  char SessionId[9];     // server-side identifier (server field 4)
  char GateUser[9];
  char Kind;  // session kind as a byte 0..4; '0' server refusal; ' ' gateway refusal
  char Message[79];
};
inline constexpr size_t kCliLogonAnsLen = 126;
inline constexpr FieldDesc kCliLogonAnsIn[] = {
    Field(1, 'A', 'A'),  Field(8, 'A', 'C'), Field(8, 'A', 'C'), Field(8, 'A', 'C'),
    Field(6, 'A', 'C'),  Field(8, 'A', 'C'), Field(8, 'A', 'C'), Field(1, 'A', 'A'),
    Field(78, 'A', 'C'), kEndOfTable};
inline constexpr FieldDesc kCliLogonAnsOut[] = {
    Field(1, 'A', 'A'),  Field(8, 'C', 'A'), Field(8, 'C', 'A'), Field(8, 'C', 'A'),
    Field(6, 'C', 'A'),  Field(8, 'C', 'A'), Field(8, 'C', 'A'), Field(1, 'A', 'A'),
    Field(78, 'C', 'A'), kEndOfTable};
static_assert(LayoutMatches({kCliLogonAnsIn, kCliLogonAnsOut},
                            {offsetof(CliLogonAns, Result), offsetof(CliLogonAns, ServerField5),
                             offsetof(CliLogonAns, Version), offsetof(CliLogonAns, ServerField6),
                             offsetof(CliLogonAns, ServerField7), offsetof(CliLogonAns, SessionId),
                             offsetof(CliLogonAns, GateUser), offsetof(CliLogonAns, Kind),
                             offsetof(CliLogonAns, Message)},
                            sizeof(CliLogonAns)));
static_assert(WireSize(kCliLogonAnsIn) == kCliLogonAnsLen &&
              WireSize(kCliLogonAnsOut) == kCliLogonAnsLen);

// Logon request to the central server (MSGTYPE "10", "14" for a service session;
// also the body of the logoff "12"/"16").
struct SrvLogon {
  char CertUser[9];  // certificate user of the gateway's certificate
  char UserCode[9];
  char GatePassword[9];
  char ServiceDomain[17];  // service sessions only
  char ServiceName[17];    // service sessions only
  char Product[71];        // product number (8) and version (7) at the start
};
inline constexpr size_t kSrvLogonLen = 126;
inline constexpr FieldDesc kSrvLogonIn[] = {
    Field(8, 'A', 'C'),  Field(8, 'A', 'C'),  Field(8, 'A', 'C'), Field(16, 'A', 'C'),
    Field(16, 'A', 'C'), Field(70, 'A', 'C'), kEndOfTable};
inline constexpr FieldDesc kSrvLogonOut[] = {
    Field(8, 'C', 'A'),  Field(8, 'C', 'A'),  Field(8, 'C', 'A'), Field(16, 'C', 'A'),
    Field(16, 'C', 'A'), Field(70, 'C', 'A'), kEndOfTable};
static_assert(LayoutMatches({kSrvLogonIn, kSrvLogonOut},
                            {offsetof(SrvLogon, CertUser), offsetof(SrvLogon, UserCode),
                             offsetof(SrvLogon, GatePassword), offsetof(SrvLogon, ServiceDomain),
                             offsetof(SrvLogon, ServiceName), offsetof(SrvLogon, Product)},
                            sizeof(SrvLogon)));
static_assert(WireSize(kSrvLogonIn) == kSrvLogonLen && WireSize(kSrvLogonOut) == kSrvLogonLen);

// Central server's logon reply (MSGTYPE "11", "15").
struct SrvLogonAns {
  char Field1[17];
  char Field2[17];
  char Result;        // 'S' accepted
  char SessionId[9];  // server-side identifier of the session
  char Field5[9];
  char Field6[9];
  char Field7[7];
  char Field8;
  char Message[63];  // begins with the 10-character address-table version
};
inline constexpr size_t kSrvLogonAnsLen = 126;
inline constexpr FieldDesc kSrvLogonAnsIn[] = {
    Field(16, 'A', 'C'), Field(16, 'A', 'C'), Field(1, 'A', 'A'), Field(8, 'A', 'C'),
    Field(8, 'A', 'C'),  Field(8, 'A', 'C'),  Field(6, 'A', 'C'), Field(1, 'A', 'A'),
    Field(62, 'A', 'C'), kEndOfTable};
inline constexpr FieldDesc kSrvLogonAnsOut[] = {
    Field(16, 'C', 'A'), Field(16, 'C', 'A'), Field(1, 'A', 'A'), Field(8, 'C', 'A'),
    Field(8, 'C', 'A'),  Field(8, 'C', 'A'),  Field(6, 'C', 'A'), Field(1, 'A', 'A'),
    Field(62, 'C', 'A'), kEndOfTable};
static_assert(LayoutMatches({kSrvLogonAnsIn, kSrvLogonAnsOut},
                            {offsetof(SrvLogonAns, Field1), offsetof(SrvLogonAns, Field2),
                             offsetof(SrvLogonAns, Result), offsetof(SrvLogonAns, SessionId),
                             offsetof(SrvLogonAns, Field5), offsetof(SrvLogonAns, Field6),
                             offsetof(SrvLogonAns, Field7), offsetof(SrvLogonAns, Field8),
                             offsetof(SrvLogonAns, Message)},
                            sizeof(SrvLogonAns)));
static_assert(WireSize(kSrvLogonAnsIn) == kSrvLogonAnsLen &&
              WireSize(kSrvLogonAnsOut) == kSrvLogonAnsLen);

}  // namespace veld
