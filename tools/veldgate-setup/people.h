// The people an instance starts with: operators, groups with their leaders, the service
// rights of operators and the file rights of operators and groups, written into the
// encrypted permission tables of a made instance (so a demo or a test can log in at once),
// and the file services of the extended-right table. One call at a time per instance.
#pragma once

#include <string>
#include <vector>

namespace veld::setup {

struct Person {
  std::string code;      // user or group code, 1 to 8 characters
  std::string password;  // the person's password
  std::string group;     // operators: their group code (may be empty)
};

struct ServiceRight {
  std::string user;    // user code
  std::string domain;  // service domain, up to 16 characters ("*ALL": every domain)
  std::string name;    // service name, up to 16 characters
  std::string type;    // service type, up to 2 characters ("**": every type)
};

// A file right of a user or a group.
struct FileRight {
  bool group = false;   // true: the group file-right table, false: the user one
  std::string code;     // user or group code, 1 to 8 characters
  std::string mailbox;  // 1 to 8 characters; "********": every mailbox
  std::string pattern;  // glob pattern of file names, 1 to 50 characters
  std::string rights;   // 4 characters: upload, download, rename, delete ('1' grants)
};

// A file service and the file right it needs.
struct FileService {
  std::string domain;  // 1 to 16 characters
  std::string name;    // 1 to 16 characters
  std::string type;    // 1 to 2 characters
  char index = '0';    // '0' upload, '1' download, '2' rename, '3' delete
};

// Parses "CODE:PASSWORD[:GROUP]" into *person; false with *error for a malformed text.
bool ParsePerson(const std::string& text, Person* person, std::string* error);

// Parses "USER:DOMAIN:NAME[:TYPE]" (TYPE default "**"); false with *error when malformed.
bool ParseServiceRight(const std::string& text, ServiceRight* right, std::string* error);

// Parses "user|group:CODE:MAILBOX:PATTERN:RIGHTS" (the pattern may hold colons); false
// with *error when malformed.
bool ParseFileRight(const std::string& text, FileRight* right, std::string* error);

// Parses "DOMAIN:NAME:TYPE:INDEX"; false with *error when malformed or when a part would
// not read back from the extended-right table as given (separators, spaces at its ends).
bool ParseFileService(const std::string& text, FileService* service, std::string* error);

// Adds the operators, groups and service rights to the tables of the instance whose
// GatePath is `gate_path` (ends with '/'), sealed under `pin`. Existing records are kept.
// Returns 1, or 0 with *error when a table cannot be loaded or saved.
int AddPeople(const std::string& gate_path, const std::string& pin,
              const std::vector<Person>& operators, const std::vector<Person>& groups,
              const std::vector<ServiceRight>& rights, std::string* error);

// Adds the file rights to the user and group file-right tables of the instance (sealed
// under `pin`) and appends the file services to its "Data/ExtRightTable.dat". Existing
// records and lines are kept. Returns 1, or 0 with *error when a table cannot be loaded,
// saved or appended to.
int AddFileRights(const std::string& gate_path, const std::string& pin,
                  const std::vector<FileRight>& rights, const std::vector<FileService>& services,
                  std::string* error);

}  // namespace veld::setup
