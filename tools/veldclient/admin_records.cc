/*
 * Converts between the client's records and the fixed-width GBK bodies of the administration
 * messages. Encode and the *Body functions pack a record into a space-filled buffer. PutText and
 * PutChar check user text before it goes into a record field. The Parse* functions cut reply data
 * into whole records, decode each one and turn its fields into UTF-8 through Text and Raw.
 * SameCode and RightsText compare codes and describe rights strings for display.
 */
#include "veldclient/admin_records.h"

#include <cctype>
#include <cstring>

#include "platform/text_encoding.h"
#include "veldclient/message.h"
#include "wire/record_codec.h"

namespace veld::client {
namespace {

template <class Record>
std::string Encode(const Record& record, const FieldDesc* table, size_t len) {
  // Pre-filled with spaces, so any byte EncodeRecord leaves unwritten reads as blank.
  std::string out(len, ' ');
  EncodeRecord(record, table, out.data(), out.size());
  return out;
}

// A decoded C-string field for display.
template <size_t N>
std::string Text(const char (&field)[N]) {
  // strnlen bounds the read at N, so a field filled to the end without a NUL is still read whole.
  return GbkField(std::string_view(field, strnlen(field, N)));
}

// A one-character field for display: "" when blank; otherwise read as GBK like the texts,
// so that a lead byte without its second byte reads as '?' and the line stays UTF-8.
std::string Raw(char c) {
  if (c == ' ' || c == '\0') return "";
  return platform::GbkToUtf8(std::string_view(&c, 1));
}

// Splits `data` into records of `len` bytes and decodes each with `table`.
template <class Record, class Line, class Convert>
bool ParseAll(std::string_view data, size_t len, const FieldDesc* table, const char* what,
              std::vector<Line>* out, std::string* error, Convert convert) {
  // Empty data passes this check and yields no lines.
  if (data.size() % len != 0) {
    *error = "the reply's " + std::to_string(data.size()) + " data bytes are no whole number of " +
             std::to_string(len) + "-byte " + what;
    return false;
  }
  // Cleared first. After a decode failure, out holds the records parsed before it.
  out->clear();
  for (size_t at = 0; at < data.size(); at += len) {
    Record record{};
    // DecodeRecord reports success with 1; any other result fails the whole reply.
    if (DecodeRecord(data.data() + at, len, table, &record) != 1) {
      *error = std::string("cannot read a ") + what + " record";
      return false;
    }
    out->push_back(convert(record));
  }
  return true;
}

}  // namespace

bool PutText(char* field, size_t room, std::string_view text, const char* what,
             std::string* error) {
  // The field is empty first, so it holds no partial text when the call fails.
  field[0] = '\0';
  const std::string gbk = platform::Utf8ToGbk(text);
  // A character that does not come back unchanged from GBK, or an embedded NUL, is refused rather
  // than stored changed.
  if (platform::GbkToUtf8(gbk) != text || gbk.find('\0') != std::string::npos) {
    *error =
        std::string(what) + " \"" + std::string(text) + "\" holds a character GBK cannot write";
    return false;
  }
  // One byte is kept for the NUL. Example: room 9 allows 8 GBK bytes, which is four Chinese
  // characters at two bytes each. room must be at least 1.
  if (gbk.size() > room - 1) {
    *error = std::string(what) + " \"" + std::string(text) + "\" is longer than " +
             std::to_string(room - 1) + " bytes (GBK)";
    return false;
  }
  std::memcpy(field, gbk.data(), gbk.size());
  field[gbk.size()] = '\0';
  return true;
}

bool PutChar(char* field, std::string_view text, const char* what, std::string* error) {
  // Empty text means a blank one-character field.
  if (text.empty()) {
    *field = ' ';
    return true;
  }
  const auto c = static_cast<unsigned char>(text[0]);
  // Only one printable ASCII character from '!' to '~' is accepted; a space, a control byte or any
  // non-ASCII byte is refused.
  if (text.size() != 1 || c < 0x21 || c > 0x7e) {
    *error = std::string(what) + " must be one character, \"" + std::string(text) + "\" is not";
    return false;
  }
  *field = static_cast<char>(c);
  return true;
}

bool ValidRights(std::string_view rights) {
  // Exactly four flags, each '0' or '1', in the order RightsText names them, for example "1100".
  if (rights.size() != 4) return false;
  for (const char c : rights) {
    if (c != '0' && c != '1') return false;
  }
  return true;
}

std::string OperatorBody(const OperatorRecord& record) {
  return Encode(record, kOperatorRecordOut, kOperatorRecordLen);
}

std::string GroupBody(const GroupRequestBody& record) {
  return Encode(record, kGroupRequestBodyOut, kGroupRequestBodyLen);
}

std::string FtpRightBody(const FtpRightRecord& record) {
  return Encode(record, kFtpRightRecordOut, kFtpRightTableLen);
}

std::string PinBody(const PinChangeBody& record) {
  return Encode(record, kPinChangeBodyOut, kPinChangeBodyLen);
}

// Field9 and RightKind start as spaces so they encode as blank, the same value Raw shows as "".
OperatorRecord BlankOperator() {
  OperatorRecord r{};
  r.Field9 = ' ';
  r.RightKind = ' ';
  return r;
}

GroupRequestBody BlankGroupBody() {
  GroupRequestBody r{};
  r.Field9 = ' ';
  r.RightKind = ' ';
  return r;
}

bool ParseUsers(std::string_view data, std::vector<UserLine>* out, std::string* error) {
  return ParseAll<UserRecord>(
      data, kUserTableLen, kUserRecordIn, "user", out, error, [](const UserRecord& r) {
        return UserLine{Text(r.Name),   Text(r.GroupCode), Text(r.UserCode), Text(r.Field4),
                        Text(r.Field6), Text(r.Field7),    Text(r.Field8),   Raw(r.Field9)};
      });
}

bool ParseGroups(std::string_view data, std::vector<GroupLine>* out, std::string* error) {
  return ParseAll<GroupRecord>(
      data, kGroupTableLen, kGroupRecordIn, "group", out, error, [](const GroupRecord& r) {
        return GroupLine{Text(r.Field1), Text(r.Field2), Text(r.GroupCode), Text(r.Field4),
                         Text(r.Field6), Text(r.Field7), Text(r.Field8),    Raw(r.Field9)};
      });
}

bool ParseUserRights(std::string_view data, std::vector<UserRightLine>* out, std::string* error) {
  return ParseAll<UserRightRecord>(
      data, kUserRightTableLen, kUserRightRecordIn, "user right", out, error,
      [](const UserRightRecord& r) {
        return UserRightLine{Text(r.GroupCode),   Text(r.UserCode),    Text(r.ServiceDomain),
                             Text(r.ServiceName), Text(r.ServiceType), Text(r.RightText),
                             Raw(r.RightKind)};
      });
}

bool ParseGroupRights(std::string_view data, std::vector<GroupRightLine>* out, std::string* error) {
  return ParseAll<GroupRightRecord>(
      data, kGroupRightTableLen, kGroupRightRecordIn, "group right", out, error,
      [](const GroupRightRecord& r) {
        return GroupRightLine{Text(r.GroupCode), Text(r.ServiceDomain), Text(r.ServiceName),
                              Text(r.ServiceType), Raw(r.RightKind)};
      });
}

bool ParseFtpRights(std::string_view data, std::vector<FtpRightLine>* out, std::string* error) {
  return ParseAll<FtpRightRecord>(
      data, kFtpRightTableLen, kFtpRightRecordIn, "file-transfer right", out, error,
      [](const FtpRightRecord& r) {
        return FtpRightLine{Text(r.Code), Text(r.FileClass), Text(r.PathPattern), Text(r.Rights)};
      });
}

bool ParseServices(std::string_view data, std::vector<ServiceLine>* out, std::string* error) {
  return ParseAll<ServiceCatalogRecord>(
      data, kServiceCatalogRecordLen, kServiceCatalogRecordIn, "service", out, error,
      [](const ServiceCatalogRecord& r) {
        return ServiceLine{Text(r.ServiceDomain), Text(r.ServiceName), Text(r.ServiceType),
                           Text(r.Description), Raw(r.Flag)};
      });
}

bool ParseMailboxes(std::string_view data, std::vector<std::string>* out, std::string* error) {
  // Each mailbox name takes 8 bytes, so 24 bytes of data give three names.
  constexpr size_t kMailboxLen = 8;
  if (data.size() % kMailboxLen != 0) {
    *error = "the reply's " + std::to_string(data.size()) +
             " data bytes are no whole number of 8-byte mailbox names";
    return false;
  }
  out->clear();
  for (size_t at = 0; at < data.size(); at += kMailboxLen) {
    out->push_back(GbkField(data.substr(at, kMailboxLen)));
  }
  return true;
}

bool ParseGateInfo(std::string_view data, GateInfo* out, std::string* error) {
  GateInfoAnswer a{};
  // The length is checked before decoding, so a reply of the wrong size fails with the size it
  // had.
  if (data.size() != kGateInfoAnswerLen ||
      DecodeRecord(data.data(), data.size(), kGateInfoAnswerIn, &a) != 1) {
    *error = "the gateway information is " + std::to_string(data.size()) + " bytes, not 9";
    return false;
  }
  *out = GateInfo{Text(a.Version), Raw(a.NetType)};
  return true;
}

bool ParseCertInfo(std::string_view data, CertInfo* out, std::string* error) {
  CertInfoAnswer a{};
  if (data.size() != kCertInfoAnswerLen ||
      DecodeRecord(data.data(), data.size(), kCertInfoAnswerIn, &a) != 1) {
    *error = "the certificate information is " + std::to_string(data.size()) + " bytes, not 47";
    return false;
  }
  *out = CertInfo{Text(a.Version), Raw(a.NetType),        Text(a.CertEndDate), Text(a.Today),
                  Text(a.Device),  Raw(a.LongIdentifier), Raw(a.ExtFtpRight)};
  return true;
}

bool SameCode(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    // Both codes are cut to 8 characters, padded with spaces and uppercased. "abc" equals "ABC
    // ", and "ABCDEFGHX" equals "abcdefgh" because the ninth character is ignored.
    std::string out(s.substr(0, 8));
    out.resize(8, ' ');
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  return norm(a) == norm(b);
}

std::string RightsText(std::string_view rights) {
  static constexpr const char* kNames[] = {"upload", "download", "rename", "delete"};
  std::string out;
  // Only the positions present are read. Example: "1100" gives "upload, download", while "0000" or
  // "" gives "none".
  for (size_t i = 0; i < 4 && i < rights.size(); ++i) {
    if (rights[i] != '1') continue;
    if (!out.empty()) out += ", ";
    out += kNames[i];
  }
  return out.empty() ? "none" : out;
}

}  // namespace veld::client
