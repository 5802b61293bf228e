// Business-hall records: the management request body and the reply items.
// Native struct plus In/Out table each. Constant data; safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/record_codec.h"

namespace veld {

// Business-hall management request body (account and right changes and queries).
struct YYTManageBody {
  // Each char array is one byte longer than its wire width in the tables below (9 for Field(8,
  // ...)). One-character members map to 1-byte fields directly.
  char GateUser[9];
  char OperatorCode[9];
  char OperatorField4[65];  // the operator record's 10-character field
  char OperatorName[65];
  char PasswordDigest[33];
  char Field6;  // always '1'
  char Field7;  // '1' add right, '0' query, else unset (0)
  char RightKind;
  char ServiceDomain[17];
  char ServiceName[17];
  char ServiceType[3];
  char ActingUser[11];
  char Filler40[41];
  char Filler80[81];
};
// The sum of the table widths: 8+8+64+64+32+1+1+1+16+16+2+10+40+80 = 343.
inline constexpr size_t kYYTManageBodyLen = 343;
// One entry per member in declaration order, ended by kEndOfTable. The Out table swaps the two
// letters of each text field, and the one-character fields carry 'A','A' in both.
inline constexpr FieldDesc kYYTManageBodyIn[] = {
    Field(8, 'A', 'C'),  Field(8, 'A', 'C'),  Field(64, 'A', 'C'), Field(64, 'A', 'C'),
    Field(32, 'A', 'C'), Field(1, 'A', 'A'),  Field(1, 'A', 'A'),  Field(1, 'A', 'A'),
    Field(16, 'A', 'C'), Field(16, 'A', 'C'), Field(2, 'A', 'C'),  Field(10, 'A', 'C'),
    Field(40, 'A', 'C'), Field(80, 'A', 'C'), kEndOfTable};
inline constexpr FieldDesc kYYTManageBodyOut[] = {
    Field(8, 'C', 'A'),  Field(8, 'C', 'A'),  Field(64, 'C', 'A'), Field(64, 'C', 'A'),
    Field(32, 'C', 'A'), Field(1, 'A', 'A'),  Field(1, 'A', 'A'),  Field(1, 'A', 'A'),
    Field(16, 'C', 'A'), Field(16, 'C', 'A'), Field(2, 'C', 'A'),  Field(10, 'C', 'A'),
    Field(40, 'C', 'A'), Field(80, 'C', 'A'), kEndOfTable};
// Hands both tables, the offsets of all 14 members in declaration order and the struct size to
// LayoutMatches, so the build stops when that check rejects them, for example after members or
// entries are reordered.
static_assert(
    LayoutMatches({kYYTManageBodyIn, kYYTManageBodyOut},
                  {offsetof(YYTManageBody, GateUser), offsetof(YYTManageBody, OperatorCode),
                   offsetof(YYTManageBody, OperatorField4), offsetof(YYTManageBody, OperatorName),
                   offsetof(YYTManageBody, PasswordDigest), offsetof(YYTManageBody, Field6),
                   offsetof(YYTManageBody, Field7), offsetof(YYTManageBody, RightKind),
                   offsetof(YYTManageBody, ServiceDomain), offsetof(YYTManageBody, ServiceName),
                   offsetof(YYTManageBody, ServiceType), offsetof(YYTManageBody, ActingUser),
                   offsetof(YYTManageBody, Filler40), offsetof(YYTManageBody, Filler80)},
                  sizeof(YYTManageBody)));
static_assert(WireSize(kYYTManageBodyIn) == kYYTManageBodyLen &&
              WireSize(kYYTManageBodyOut) == kYYTManageBodyLen);

// One item of a business-hall management reply.
struct WSYYT_REP {
  char Field1[9];
  char Field2[9];
  char Field3;
  char RightKind;
  char ServiceDomain[17];
  char ServiceName[17];
  char ServiceType[3];
  char ResultCode[5];  // decimal text; 0 = done
  char Message[41];
};
// 8+8+1+1+16+16+2+4+40 = 96.
inline constexpr size_t kWsyytRepLen = 96;
inline constexpr FieldDesc kWSYYT_REPIn[] = {
    Field(8, 'A', 'C'),  Field(8, 'A', 'C'),  Field(1, 'A', 'A'), Field(1, 'A', 'A'),
    Field(16, 'A', 'C'), Field(16, 'A', 'C'), Field(2, 'A', 'C'), Field(4, 'A', 'C'),
    Field(40, 'A', 'C'), kEndOfTable};
inline constexpr FieldDesc kWSYYT_REPOut[] = {
    Field(8, 'C', 'A'),  Field(8, 'C', 'A'),  Field(1, 'A', 'A'), Field(1, 'A', 'A'),
    Field(16, 'C', 'A'), Field(16, 'C', 'A'), Field(2, 'C', 'A'), Field(4, 'C', 'A'),
    Field(40, 'C', 'A'), kEndOfTable};
static_assert(LayoutMatches({kWSYYT_REPIn, kWSYYT_REPOut},
                            {offsetof(WSYYT_REP, Field1), offsetof(WSYYT_REP, Field2),
                             offsetof(WSYYT_REP, Field3), offsetof(WSYYT_REP, RightKind),
                             offsetof(WSYYT_REP, ServiceDomain), offsetof(WSYYT_REP, ServiceName),
                             offsetof(WSYYT_REP, ServiceType), offsetof(WSYYT_REP, ResultCode),
                             offsetof(WSYYT_REP, Message)},
                            sizeof(WSYYT_REP)));
static_assert(WireSize(kWSYYT_REPIn) == kWsyytRepLen && WireSize(kWSYYT_REPOut) == kWsyytRepLen);
// All members are char, so there is no padding: 9+9+1+1+17+17+3+5+41 = 103, seven bytes more than
// the wire form, one for each array.
static_assert(sizeof(WSYYT_REP) == 103);

}  // namespace veld
