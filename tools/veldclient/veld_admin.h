// veld admin: the command line of the gate administrator and the group leaders (and, for
// their own records and password, the operators) for the gateway's local services:
// operators, their business and file-transfer rights, groups and their rights, the PIN,
// and the gateway's information. Each command logs in, sends its "E6" requests to
// GATE_MANAGER, prints the answer as a table or one JSON object, and logs out.
// Main thread only.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "veld_commands.h"

namespace CLI {
class App;
}

namespace veld::cli {

// What the command line of one admin command said.
struct AdminOptions {
  std::string command;  // "user add", "group ftp-right list", ...
  std::string code;     // the user or group the command is about
  // Descriptive fields of a user or group record (UTF-8).
  std::string name, field2, field4, field6, field7, field8, field9;
  std::string group;  // user list: the group to list
  // A business right.
  std::string domain, service_name, type, text, kind;
  // A file-transfer right, and for a change the values it gets.
  std::string mailbox, path, rights, new_mailbox, new_rights;
  bool all = false;      // ftp-right list: every operator of the leader's group
  bool replace = false;  // group change: send only the fields given, the rest blank
  // Files whose first line is the secret a command sets (else asked without echo).
  std::string new_password_file, old_pin_file, new_pin_file;
  std::set<std::string> given;  // the record-field options that were given ("--name", ...)
};

// Adds "admin" with its command tree to `app`; `add_common` gives each command the login
// options. The chosen command's name lands in admin->command when it is parsed. Returns
// the "admin" subcommand.
CLI::App* AddAdminCommands(CLI::App* app, AdminOptions* admin,
                           const std::function<void(CLI::App*)>& add_common);

// Runs the parsed admin command; returns the exit status.
int RunAdmin(const CommonOptions& common, const AdminOptions& admin);

}  // namespace veld::cli
