// The bodies of the gateway's local administration requests and the records of their
// answers, built and read with the wire layouts (wire/service_records.h,
// wire/table_records.h): the operator body (225 bytes), the group body (197), the
// file-transfer right (70), the PIN change (16), and the user, group, right, mailbox,
// service and gateway-information records of the replies. Texts come in as UTF-8 and go
// out as GBK; a text that GBK cannot hold or that is wider than its field is refused
// rather than cut, so a request never names something other than what was typed.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "wire/service_records.h"
#include "wire/table_records.h"

namespace veld::client {

// The service names of GATE_MANAGER that veld admin uses.
inline constexpr char kOperatorManager[] = "OPERATOR_MANAGER";
inline constexpr char kGroupManager[] = "GROUP_MANAGER";
inline constexpr char kPinService[] = "PIN_SERVICE";
inline constexpr char kGateManager[] = "GATE_MANAGER";

// The file class (mailbox) that stands for every mailbox, and the user code that asks
// for the file-transfer rights of every operator of a group.
inline constexpr char kEveryMailbox[] = "********";

// Writes the UTF-8 `text` as GBK into the C-string field `field` of `room` bytes (at most
// room - 1 bytes of GBK). False with `error` naming `what` when the text does not fit or
// holds a character GBK cannot write; `field` is then empty.
bool PutText(char* field, size_t room, std::string_view text, const char* what, std::string* error);

template <size_t N>
bool PutText(char (&field)[N], std::string_view text, const char* what, std::string* error) {
  return PutText(field, N, text, what, error);
}

// A one-character field: ' ' when `text` is empty, its byte when it is one printable
// ASCII character; false with `error` otherwise.
bool PutChar(char* field, std::string_view text, const char* what, std::string* error);

// A right string of four '0'/'1' characters (upload, download, rename, delete).
bool ValidRights(std::string_view rights);

// The wire bytes of a body record. REQUIRES: the record was filled through PutText/PutChar
// or zero-initialised (texts then go out as spaces, raw characters as they stand).
std::string OperatorBody(const OperatorRecord& record);  // 225 bytes
std::string GroupBody(const GroupRequestBody& record);   // 197 bytes
std::string FtpRightBody(const FtpRightRecord& record);  // 70 bytes
std::string PinBody(const PinChangeBody& record);        // 16 bytes

// A zero-initialised record whose raw one-character fields are spaces, so that every
// field a command does not set travels blank.
OperatorRecord BlankOperator();
GroupRequestBody BlankGroupBody();

// Reply records. Each parser splits `data` into records of its length; false with
// `error` when the data is not a whole number of records. Texts are UTF-8, trailing
// spaces and NULs dropped; raw characters that are a space or NUL read as "", others as
// GBK like the texts (a lead byte without its second byte reads as "?"). Password
// digests are never read out of a reply.
struct UserLine {
  std::string name, group, user, field4, field6, field7, field8, field9;
};
struct GroupLine {
  std::string name, field2, group, field4, field6, field7, field8, field9;
};
struct UserRightLine {
  std::string group, user, domain, name, type, text, kind;
};
struct GroupRightLine {
  std::string group, domain, name, type, kind;
};
struct FtpRightLine {
  std::string code, mailbox, path, rights;
};
struct ServiceLine {
  std::string domain, name, type, description, flag;
};
struct GateInfo {
  std::string version, net_type;
};
struct CertInfo {
  std::string version, net_type, cert_end_date, today, device, long_identifier, ext_ftp_right;
};

bool ParseUsers(std::string_view data, std::vector<UserLine>* out, std::string* error);
bool ParseGroups(std::string_view data, std::vector<GroupLine>* out, std::string* error);
bool ParseUserRights(std::string_view data, std::vector<UserRightLine>* out, std::string* error);
bool ParseGroupRights(std::string_view data, std::vector<GroupRightLine>* out, std::string* error);
bool ParseFtpRights(std::string_view data, std::vector<FtpRightLine>* out, std::string* error);
bool ParseServices(std::string_view data, std::vector<ServiceLine>* out, std::string* error);
// Mailbox names, 8 bytes each.
bool ParseMailboxes(std::string_view data, std::vector<std::string>* out, std::string* error);
// Exactly 9 and 47 bytes.
bool ParseGateInfo(std::string_view data, GateInfo* out, std::string* error);
bool ParseCertInfo(std::string_view data, CertInfo* out, std::string* error);

// Codes as the gateway compares them: the first 8 bytes, padded with spaces, upper case.
bool SameCode(std::string_view a, std::string_view b);

// "upload, download" for "1100"; "none" when nothing is granted.
std::string RightsText(std::string_view rights);

}  // namespace veld::client
