// Permission-table records: the fixed-width form is both the plain text of an encrypted table
// file record and the wire form in service replies. Native struct plus In/Out table each.
// Constant data; safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/record_codec.h"

namespace veld {

// Operator (user table record, USER_TABLE_LEN on disk).
struct UserRecord {
  // Each array is one byte longer than its wire field (41 for a 40-character field); the
  // single-character fields are the exception.
  char Name[41];
  char GroupCode[9];
  char UserCode[9];  // login name
  char Field4[11];
  char PasswordDigest[33];  // 32 lower-case hex characters
  char Field6[9];
  char Field7[9];
  char Field8[9];
  // A bare char with no terminator byte, matching its 1-wide field.
  char Field9;
};
// 40+8+8+10+32+8+8+8+1 = 123, the sum of the field widths below.
inline constexpr size_t kUserTableLen = 123;
// Each field's width is its array size minus one. The Out table mirrors this one with the two
// codes swapped, except for the final 1-character field, which is 'A','A' in both tables.
inline constexpr FieldDesc kUserRecordIn[] = {
    Field(40, 'A', 'C'), Field(8, 'A', 'C'), Field(8, 'A', 'C'), Field(10, 'A', 'C'),
    Field(32, 'A', 'C'), Field(8, 'A', 'C'), Field(8, 'A', 'C'), Field(8, 'A', 'C'),
    Field(1, 'A', 'A'),  kEndOfTable};
inline constexpr FieldDesc kUserRecordOut[] = {
    Field(40, 'C', 'A'), Field(8, 'C', 'A'), Field(8, 'C', 'A'), Field(10, 'C', 'A'),
    Field(32, 'C', 'A'), Field(8, 'C', 'A'), Field(8, 'C', 'A'), Field(8, 'C', 'A'),
    Field(1, 'A', 'A'),  kEndOfTable};
// Gives LayoutMatches both tables, the member offsets in table order and the struct size.
// Reordering or resizing a member without changing the tables is then checked when the code
// compiles.
static_assert(LayoutMatches({kUserRecordIn, kUserRecordOut},
                            {offsetof(UserRecord, Name), offsetof(UserRecord, GroupCode),
                             offsetof(UserRecord, UserCode), offsetof(UserRecord, Field4),
                             offsetof(UserRecord, PasswordDigest), offsetof(UserRecord, Field6),
                             offsetof(UserRecord, Field7), offsetof(UserRecord, Field8),
                             offsetof(UserRecord, Field9)},
                            sizeof(UserRecord)));
// Keeps the fixed-width length constant equal to the sum of the table widths, in both directions.
static_assert(WireSize(kUserRecordIn) == kUserTableLen &&
              WireSize(kUserRecordOut) == kUserTableLen);

// Group (group table record); its leader logs in with GroupCode.
struct GroupRecord {
  char Field1[41];
  // Holds 16 bytes for a 15-character field, so this struct is 7 bytes longer on the wire than
  // UserRecord.
  char Field2[16];
  char GroupCode[9];
  char Field4[11];
  char PasswordDigest[33];  // the leader's, 32 lower-case hex characters
  char Field6[9];
  char Field7[9];
  char Field8[9];
  char Field9;
};
// 40+15+8+10+32+8+8+8+1 = 130.
inline constexpr size_t kGroupTableLen = 130;
inline constexpr FieldDesc kGroupRecordIn[] = {
    Field(40, 'A', 'C'), Field(15, 'A', 'C'), Field(8, 'A', 'C'), Field(10, 'A', 'C'),
    Field(32, 'A', 'C'), Field(8, 'A', 'C'),  Field(8, 'A', 'C'), Field(8, 'A', 'C'),
    Field(1, 'A', 'A'),  kEndOfTable};
inline constexpr FieldDesc kGroupRecordOut[] = {
    Field(40, 'C', 'A'), Field(15, 'C', 'A'), Field(8, 'C', 'A'), Field(10, 'C', 'A'),
    Field(32, 'C', 'A'), Field(8, 'C', 'A'),  Field(8, 'C', 'A'), Field(8, 'C', 'A'),
    Field(1, 'A', 'A'),  kEndOfTable};
// The same compile-time tie between table order, member offsets and struct size as for UserRecord.
static_assert(LayoutMatches({kGroupRecordIn, kGroupRecordOut},
                            {offsetof(GroupRecord, Field1), offsetof(GroupRecord, Field2),
                             offsetof(GroupRecord, GroupCode), offsetof(GroupRecord, Field4),
                             offsetof(GroupRecord, PasswordDigest), offsetof(GroupRecord, Field6),
                             offsetof(GroupRecord, Field7), offsetof(GroupRecord, Field8),
                             offsetof(GroupRecord, Field9)},
                            sizeof(GroupRecord)));
static_assert(WireSize(kGroupRecordIn) == kGroupTableLen &&
              WireSize(kGroupRecordOut) == kGroupTableLen);

// A business service a user may call (user right record).
struct UserRightRecord {
  char GroupCode[9];
  char UserCode[9];
  // The 16-character wire field holds "*ALL" followed by padding.
  char ServiceDomain[17];  // "*ALL" padded: every domain
  char ServiceName[17];
  char ServiceType[3];  // "**": every type
  // Three characters on the wire; the array holds 4 bytes.
  char RightText[4];    // third character '1' grants the exact type
  char RightKind;       // 'S' service right
};
// 8+8+16+16+2+3+1 = 54.
inline constexpr size_t kUserRightTableLen = 54;
inline constexpr FieldDesc kUserRightRecordIn[] = {
    Field(8, 'A', 'C'), Field(8, 'A', 'C'), Field(16, 'A', 'C'), Field(16, 'A', 'C'),
    Field(2, 'A', 'C'), Field(3, 'A', 'C'), Field(1, 'A', 'A'),  kEndOfTable};
inline constexpr FieldDesc kUserRightRecordOut[] = {
    Field(8, 'C', 'A'), Field(8, 'C', 'A'), Field(16, 'C', 'A'), Field(16, 'C', 'A'),
    Field(2, 'C', 'A'), Field(3, 'C', 'A'), Field(1, 'A', 'A'),  kEndOfTable};
// Seven members, seven fields; the offsets are listed in table order.
static_assert(
    LayoutMatches({kUserRightRecordIn, kUserRightRecordOut},
                  {offsetof(UserRightRecord, GroupCode), offsetof(UserRightRecord, UserCode),
                   offsetof(UserRightRecord, ServiceDomain), offsetof(UserRightRecord, ServiceName),
                   offsetof(UserRightRecord, ServiceType), offsetof(UserRightRecord, RightText),
                   offsetof(UserRightRecord, RightKind)},
                  sizeof(UserRightRecord)));
static_assert(WireSize(kUserRightRecordIn) == kUserRightTableLen &&
              WireSize(kUserRightRecordOut) == kUserRightTableLen);

// A business service a group may call (group right record).
struct GroupRightRecord {
  char GroupCode[9];
  char ServiceDomain[17];
  char ServiceName[17];
  char ServiceType[3];  // "**": every type
  char RightKind;
};
// 8+16+16+2+1 = 43. This record has no user code and no right text.
inline constexpr size_t kGroupRightTableLen = 43;
inline constexpr FieldDesc kGroupRightRecordIn[] = {Field(8, 'A', 'C'),  Field(16, 'A', 'C'),
                                                    Field(16, 'A', 'C'), Field(2, 'A', 'C'),
                                                    Field(1, 'A', 'A'),  kEndOfTable};
inline constexpr FieldDesc kGroupRightRecordOut[] = {Field(8, 'C', 'A'),  Field(16, 'C', 'A'),
                                                     Field(16, 'C', 'A'), Field(2, 'C', 'A'),
                                                     Field(1, 'A', 'A'),  kEndOfTable};
// The same layout check for the five group-right fields.
static_assert(
    LayoutMatches({kGroupRightRecordIn, kGroupRightRecordOut},
                  {offsetof(GroupRightRecord, GroupCode), offsetof(GroupRightRecord, ServiceDomain),
                   offsetof(GroupRightRecord, ServiceName), offsetof(GroupRightRecord, ServiceType),
                   offsetof(GroupRightRecord, RightKind)},
                  sizeof(GroupRightRecord)));
static_assert(WireSize(kGroupRightRecordIn) == kGroupRightTableLen &&
              WireSize(kGroupRightRecordOut) == kGroupRightTableLen);

// A file-transfer right of a user or a group.
struct FtpRightRecord {
  // Holds either kind of code, so the record alone does not tell a user from a group.
  char Code[9];          // user code or group code
  char FileClass[9];     // mailbox; "********" every mailbox
  // The pattern's 50 characters are the widest field in these tables.
  char PathPattern[51];  // glob pattern
  char Rights[5];        // upload, download, rename, delete: '1' grants
};
// 8+8+50+4 = 70. This record has no trailing single-character field.
inline constexpr size_t kFtpRightTableLen = 70;
inline constexpr FieldDesc kFtpRightRecordIn[] = {
    Field(8, 'A', 'C'), Field(8, 'A', 'C'), Field(50, 'A', 'C'), Field(4, 'A', 'C'), kEndOfTable};
inline constexpr FieldDesc kFtpRightRecordOut[] = {
    Field(8, 'C', 'A'), Field(8, 'C', 'A'), Field(50, 'C', 'A'), Field(4, 'C', 'A'), kEndOfTable};
// Four fields and four offsets; the end marker only closes each table.
static_assert(LayoutMatches({kFtpRightRecordIn, kFtpRightRecordOut},
                            {offsetof(FtpRightRecord, Code), offsetof(FtpRightRecord, FileClass),
                             offsetof(FtpRightRecord, PathPattern),
                             offsetof(FtpRightRecord, Rights)},
                            sizeof(FtpRightRecord)));
static_assert(WireSize(kFtpRightRecordIn) == kFtpRightTableLen &&
              WireSize(kFtpRightRecordOut) == kFtpRightTableLen);

}  // namespace veld
