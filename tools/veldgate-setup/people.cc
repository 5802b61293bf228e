/*
 * Turns the colon-separated command-line texts for operators, groups, service rights, file rights
 * and file services into records, then adds them to an existing instance's permission tables.
 * AddPeople and AddFileRights each build a RightTableSet on GatePath with the PIN space-padded to
 * eight characters. They load the serial and the tables they touch, put the new records at the
 * head of the in-memory lists, and save only the tables that received records. File services do
 * not go through RightTableSet: they are appended as '|'-separated lines to the extended-right
 * table. Either function returns 1 at once when it has nothing to add.
 */
#include "veldgate-setup/people.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/gate_log.h"
#include "config/ext_rights.h"
#include "config/permission_tables.h"
#include "config/right_search.h"
#include "platform/clock.h"
#include "qelt/digest.h"

namespace veld::setup {
namespace {

// Splits at every colon and keeps empty parts: "a::b" gives "a", "" and "b", and an empty text
// gives one empty part, so the result is never empty. When colon is npos, substr takes the rest of
// the text.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

// Copies `text` into a fixed field of `size` bytes (width size - 1), space-padded.
template <size_t N>
void SetPadded(char (&field)[N], const std::string& text) {
  // The format "%-*.*s" with width and precision N - 1 left-justifies, pads with spaces and
  // truncates. For example, with N = 9, "op1" becomes "op1" followed by five spaces, then the
  // terminating NUL.
  snprintf(field, N, "%-*.*s", static_cast<int>(N - 1), static_cast<int>(N - 1), text.c_str());
}

// The limit of 8 matches the padded code fields, whose width is 8.
bool CodeOk(const std::string& code) { return !code.empty() && code.size() <= 8; }

}  // namespace

bool ParsePerson(const std::string& text, Person* person, std::string* error) {
  std::vector<std::string> parts = Split(text);
  // A password that holds ':' yields extra parts and is refused, since only two or three parts are
  // accepted.
  if (parts.size() < 2 || parts.size() > 3 || !CodeOk(parts[0]) || parts[1].empty() ||
      (parts.size() == 3 && parts[2].size() > 8)) {
    *error = "expected CODE:PASSWORD[:GROUP] with a code of 1 to 8 characters: " + text;
    return false;
  }
  person->code = parts[0];
  person->password = parts[1];
  person->group = parts.size() == 3 ? parts[2] : "";
  return true;
}

bool ParseServiceRight(const std::string& text, ServiceRight* right, std::string* error) {
  std::vector<std::string> parts = Split(text);
  if (parts.size() < 3 || parts.size() > 4 || !CodeOk(parts[0]) || parts[1].empty() ||
      parts[1].size() > 16 || parts[2].empty() || parts[2].size() > 16 ||
      (parts.size() == 4 && (parts[3].empty() || parts[3].size() > 2))) {
    *error = "expected USER:DOMAIN:NAME[:TYPE] (domain and name up to 16, type up to 2): " + text;
    return false;
  }
  right->user = parts[0];
  right->domain = parts[1];
  right->name = parts[2];
  right->type = parts.size() == 4 ? parts[3] : "**";
  return true;
}

bool ParseFileRight(const std::string& text, FileRight* right, std::string* error) {
  std::vector<std::string> parts = Split(text);
  std::string pattern;
  // The parts from index 3 up to the last but one are joined again with ':'. For example,
  // "user:op1:MAIL1:a:b:1100" gives the pattern "a:b" and the rights "1100". With fewer than 5
  // parts, the pattern stays empty and the text is refused below.
  if (parts.size() >= 5) {
    pattern = parts[3];
    for (size_t i = 4; i + 1 < parts.size(); ++i) pattern += ":" + parts[i];
  }
  const std::string& rights = parts.back();
  if (parts.size() < 5 || (parts[0] != "user" && parts[0] != "group") || !CodeOk(parts[1]) ||
      !CodeOk(parts[2]) || pattern.empty() || pattern.size() > 50 || rights.size() != 4) {
    *error =
        "expected user|group:CODE:MAILBOX:PATTERN:RIGHTS (code and mailbox up to 8, pattern "
        "up to 50, rights 4 characters): " +
        text;
    return false;
  }
  right->group = parts[0] == "group";
  right->code = parts[1];
  right->mailbox = parts[2];
  right->pattern = pattern;
  right->rights = rights;
  return true;
}

bool ParseFileService(const std::string& text, FileService* service, std::string* error) {
  std::vector<std::string> parts = Split(text);
  ExtRightRecord record{};
  // The line is built exactly as the extended-right table stores it and is read back through
  // ParseExtRightLine. The index must be a single character.
  bool ok =
      parts.size() == 4 && parts[3].size() == 1 &&
      ParseExtRightLine(parts[0] + "|" + parts[1] + "|" + parts[2] + "|" + parts[3], &record) == 1;
  // The table must give back exactly what was asked for.
  ok = ok && parts[0] == record.ServiceDomain && parts[1] == record.ServiceName &&
       parts[2] == record.ServiceType;
  if (!ok) {
    *error =
        "expected DOMAIN:NAME:TYPE:INDEX (domain and name up to 16, type up to 2, index 0 "
        "upload, 1 download, 2 rename, 3 delete; no | or tab): " +
        text;
    return false;
  }
  service->domain = parts[0];
  service->name = parts[1];
  service->type = parts[2];
  // The index comes from the record that was read back, not from the raw text.
  service->index = record.RightIndex;
  return true;
}

int AddPeople(const std::string& gate_path, const std::string& pin,
              const std::vector<Person>& operators, const std::vector<Person>& groups,
              const std::vector<ServiceRight>& rights, std::string* error) {
  if (operators.empty() && groups.empty() && rights.empty()) return 1;
  std::unique_ptr<platform::Clock> clock = platform::NewSystemClock();
  GateLogger log(*clock);
  log.SetConsole(nullptr);
  std::mutex serial_lock;
  // Nine bytes hold the PIN padded to eight characters plus the NUL. A PIN longer than eight
  // characters is cut to eight.
  char padded_pin[9];
  SetPadded(padded_pin, pin);
  RightTableSet set(gate_path, padded_pin, log, serial_lock);
  // The serial and all three tables are loaded before any change, so the saves below write the
  // existing records together with the new ones.
  LoadSerial(set);
  LoadUserTable(set, padded_pin);
  LoadGroupTable(set, padded_pin);
  LoadUserRightTable(set, padded_pin);

  for (const Person& p : groups) {
    auto* record = new GroupRecord{};
    SetPadded(record->Field1, p.code);
    // The group code fills both Field1 and GroupCode.
    SetPadded(record->GroupCode, p.code);
    snprintf(record->PasswordDigest, sizeof record->PasswordDigest, "%s",
             qelt::PasswordDigest(p.password).c_str());
    set.GroupList.AddHead(record);
  }
  for (const Person& p : operators) {
    auto* record = new UserRecord{};
    SetPadded(record->Name, p.code);
    // An operator given without a group gets a GroupCode of eight spaces.
    SetPadded(record->GroupCode, p.group);
    SetPadded(record->UserCode, p.code);
    snprintf(record->PasswordDigest, sizeof record->PasswordDigest, "%s",
             qelt::PasswordDigest(p.password).c_str());
    set.UserList.AddHead(record);
  }
  for (const ServiceRight& r : rights) {
    auto* record = new UserRightRecord{};
    std::string group;
    // Operators are added before this loop, so a right may name an operator from this same call.
    // The whole list is scanned, and the last match sets the group; with no match, the group stays
    // empty and is padded to spaces.
    for (UserRecord* user : set.UserList) {
      if (CodesEqual(user->UserCode, r.user.c_str())) group = user->GroupCode;
    }
    SetPadded(record->GroupCode, group);
    SetPadded(record->UserCode, r.user);
    SetPadded(record->ServiceDomain, r.domain);
    SetPadded(record->ServiceName, r.name);
    SetPadded(record->ServiceType, r.type);
    // Every service right written here gets the text "001" and the kind 'S'.
    SetPadded(record->RightText, "001");
    record->RightKind = 'S';
    set.UserRightList.AddHead(record);
  }
  // Only tables that received records are saved, in the order groups, users, rights. The first
  // failure stops the saves after it.
  if ((!groups.empty() && SaveGroupTable(set, padded_pin) < 0) ||
      (!operators.empty() && SaveUserTable(set, padded_pin) < 0) ||
      (!rights.empty() && SaveUserRightTable(set, padded_pin) < 0)) {
    *error = "cannot save the permission tables in " + gate_path + "Data/";
    return 0;
  }
  return 1;
}

int AddFileRights(const std::string& gate_path, const std::string& pin,
                  const std::vector<FileRight>& rights, const std::vector<FileService>& services,
                  std::string* error) {
  if (!services.empty()) {
    const std::string path = gate_path + "Data/" + table_files::kExtRightTable;
    // Append mode keeps the existing lines and creates the file if it is missing. The index is
    // streamed as a char, so a service "D:N:T:1" becomes the line "D|N|T|1".
    std::ofstream table(path, std::ios::app | std::ios::binary);
    for (const FileService& f : services) {
      table << f.domain << '|' << f.name << '|' << f.type << '|' << f.index << '\n';
    }
    table.close();
    // The stream state is tested after close, so a failed open, write or flush all report an
    // error.
    if (!table) {
      *error = "cannot append to " + path;
      return 0;
    }
  }
  // The services are appended before the file rights are handled, so they stay appended even if
  // saving a file-right table fails below.
  if (rights.empty()) return 1;
  std::unique_ptr<platform::Clock> clock = platform::NewSystemClock();
  GateLogger log(*clock);
  log.SetConsole(nullptr);
  std::mutex serial_lock;
  char padded_pin[9];
  SetPadded(padded_pin, pin);
  RightTableSet set(gate_path, padded_pin, log, serial_lock);
  LoadSerial(set);
  LoadUserFtpRightTable(set, padded_pin);
  LoadGroupFtpRightTable(set, padded_pin);
  bool users = false;
  bool groups = false;
  for (const FileRight& r : rights) {
    auto* record = new FtpRightRecord{};
    SetPadded(record->Code, r.code);
    SetPadded(record->FileClass, r.mailbox);
    SetPadded(record->PathPattern, r.pattern);
    SetPadded(record->Rights, r.rights);
    (r.group ? set.GroupFtpRightList : set.UserFtpRightList).AddHead(record);
    (r.group ? groups : users) = true;
  }
  // Each file-right table is saved only when this call added a record to it.
  if ((users && SaveUserFtpRightTable(set, padded_pin) < 0) ||
      (groups && SaveGroupFtpRightTable(set, padded_pin) < 0)) {
    *error = "cannot save the file-right tables in " + gate_path + "Data/";
    return 0;
  }
  return 1;
}

}  // namespace veld::setup
