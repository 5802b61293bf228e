// The people an instance starts with: operators, groups with their leaders and the
// service rights of operators, written into the encrypted permission tables of a made
// instance (so a demo or a test can log in at once). One call at a time per instance.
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

// Parses "CODE:PASSWORD[:GROUP]" into *person; false with *error for a malformed text.
bool ParsePerson(const std::string& text, Person* person, std::string* error);

// Parses "USER:DOMAIN:NAME[:TYPE]" (TYPE default "**"); false with *error when malformed.
bool ParseServiceRight(const std::string& text, ServiceRight* right, std::string* error);

// Adds the operators, groups and service rights to the tables of the instance whose
// GatePath is `gate_path` (ends with '/'), sealed under `pin`. Existing records are kept.
// Returns 1, or 0 with *error when a table cannot be loaded or saved.
int AddPeople(const std::string& gate_path, const std::string& pin,
              const std::vector<Person>& operators, const std::vector<Person>& groups,
              const std::vector<ServiceRight>& rights, std::string* error);

}  // namespace veld::setup
