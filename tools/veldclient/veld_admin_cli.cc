// The command tree of `veld admin` with its options and help texts: each command says
// who may use it, what it changes on the gateway, and gives an example.
#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "veld_admin.h"

namespace veld::cli {
namespace {

// Shared text that is appended to the footer of every leaf command and of "admin" itself, so each
// command's --help ends with the same note on how secrets are read.
constexpr char kPasswords[] =
    "Passwords and PINs are never taken from the command line: veld asks for them without "
    "echo (a new one twice), or reads the first line of the file given with "
    "--password-file (the login), --new-password-file, --old-pin-file or --new-pin-file.";

// The options that fill the descriptive fields of a user or group record.
const std::vector<std::string> kRecordOptions = {"--name",   "--field2", "--field4", "--field6",
                                                 "--field7", "--field8", "--field9"};

// Builds the command tree over one AdminOptions. Every option it adds writes straight into a field
// of *admin_, so that object must outlive parsing and the run. All commands share those fields,
// which works because require_subcommand(1) at each level lets only one leaf be chosen.
class Tree {
 public:
  // Keeps the pointer and a reference to the caller's function; nothing is copied, so the Tree
  // must not outlive add_common.
  Tree(AdminOptions* admin, const std::function<void(CLI::App*)>& add_common)
      : admin_(admin), add_common_(add_common) {}

  // A command `name` under `parent`, called `full` ("group right grant"), with the login
  // options, who may use it, what it does and an example.
  CLI::App* Leaf(CLI::App* parent, const std::string& name, const std::string& full,
                 const std::string& who, const std::string& what, const std::string& example) {
    // The help line is the description with the users appended, e.g. what "Lists every group." and
    // who "the gate administrator" give "Lists every group.\nWho may use it: the gate
    // administrator."
    CLI::App* cmd = parent->add_subcommand(name, what + "\nWho may use it: " + who + ".");
    // Only leaves get the login options; branches get none, so "veld admin group -u X" has nowhere
    // to put -u.
    add_common_(cmd);
    // The leaf's footer is the example, then the password note, then the refusal note, each
    // separated by a blank line or newline.
    cmd->footer("Example:\n  " + example + "\n\n" + kPasswords +
                "\nA refusal prints its RETCODE and text and ends with status 1.");
    // The pointer is copied into a local so the lambda captures it by value rather than capturing
    // this: the Tree is a local of AddAdminCommands and is gone by the time CLI11 runs the
    // callback after parsing.
    AdminOptions* admin = admin_;
    // Runs only for the leaf that was chosen. It records the full path, e.g. "group right grant",
    // which is how the chosen command reaches admin->command.
    cmd->callback([admin, cmd, full] {
      admin->command = full;
      // get_option_no_throw returns nullptr where a leaf lacks the option (e.g. --field2 on user
      // commands), so each leaf is checked against the whole list. The match is by option name
      // only, so on right commands, where --name fills service_name, "--name" also lands in given.
      for (const std::string& option : kRecordOptions) {
        const CLI::Option* given = cmd->get_option_no_throw(option);
        // count() > 0 tells a given option from one left at its empty default, so `--name ''`
        // counts as given even though admin->name stays empty.
        if (given != nullptr && given->count() > 0) admin->given.insert(option);
      }
    });
    return cmd;
  }

  // A branch only groups leaves: require_subcommand(1) makes e.g. "veld admin group" alone a parse
  // error, and the empty footer gives branches no example.
  CLI::App* Branch(CLI::App* parent, const std::string& name, const std::string& what) {
    CLI::App* cmd = parent->add_subcommand(name, what);
    cmd->require_subcommand(1);
    cmd->footer("");
    return cmd;
  }

  // The name has no leading dash ("USER", "GROUP"), so CLI11 makes it a positional argument. Every
  // command writes it into the same admin_->code. With required false it may be left out, and code
  // then stays empty.
  void Code(CLI::App* cmd, const char* name, const char* what, bool required = true) {
    auto* opt = cmd->add_option(name, admin_->code, what);
    if (required) opt->required();
  }

  // The descriptive fields of a record; `group` adds the group record's field 2.
  void RecordFields(CLI::App* cmd, bool group) {
    // Limits such as "up to 40 bytes" appear only in help text; nothing here checks the length or
    // the encoding.
    cmd->add_option("--name", admin_->name,
                    group ? "the group's name (field 1, up to 40 bytes GBK)"
                          : "the operator's name (field 1, up to 40 bytes GBK)");
    // Only group records get field 2; user commands have no --field2 option, so it never lands in
    // given for them.
    if (group) cmd->add_option("--field2", admin_->field2, "field 2 (up to 15 bytes)");
    cmd->add_option("--field4", admin_->field4, "field 4 (up to 10 bytes)");
    cmd->add_option("--field6", admin_->field6, "field 6 (up to 8 bytes)");
    cmd->add_option("--field7", admin_->field7, "field 7 (up to 8 bytes)");
    cmd->add_option("--field8", admin_->field8, "field 8 (up to 8 bytes)");
    cmd->add_option("--field9", admin_->field9, "field 9 (one character)");
  }

  // Sets only the path of the file; when the option is absent, new_password_file stays empty.
  void NewPassword(CLI::App* cmd, const char* whose) {
    cmd->add_option("--new-password-file", admin_->new_password_file,
                    std::string("read ") + whose +
                        " from the first line of FILE (default: ask twice without echo)");
  }

  // A business right: domain, name, type, kind, and (operators only) the 3-character text.
  void Right(CLI::App* cmd, bool text, bool text_required = false,
             const char* text_default = nullptr) {
    // domain, name and type are required for grant, revoke and change alike. --name here fills
    // service_name, not the record's name.
    cmd->add_option("--domain", admin_->domain, "ServiceDomain of the right (up to 16)")
        ->required();
    cmd->add_option("--name", admin_->service_name, "ServiceName of the right (up to 16)")
        ->required();
    cmd->add_option("--type", admin_->type,
                    "ServiceType of the right (2 characters; ** for every type)")
        ->required();
    // kind is set to "S" before its option is added so capture_default_str shows "S" in the help,
    // and it stays "S" when --kind is not given.
    admin_->kind = "S";
    cmd->add_option("--kind", admin_->kind, "right kind, one character (S: service right)")
        ->capture_default_str();
    // Only operator rights carry the text; group right commands pass text false and have no
    // --text.
    if (text) {
      std::string help =
          "the right's 3-character text (its third character 1 grants the exact "
          "type)";
      // text_default goes into the help string only; admin_->text is not set here and stays empty
      // when --text is absent.
      if (text_default != nullptr) help += std::string("; default ") + text_default;
      auto* opt = cmd->add_option("--text", admin_->text, help);
      // Only right change passes text_required true, since a new text is the whole of that change.
      if (text_required) opt->required();
    }
  }

  // A file-transfer right; `change` adds the values it gets.
  void FtpRight(CLI::App* cmd, bool change) {
    // mailbox, path and rights together name an existing right for revoke and change, and the new
    // right for grant.
    cmd->add_option("--mailbox", admin_->mailbox,
                    "mailbox (file class) the right applies to; ******** for every mailbox")
        ->required();
    cmd->add_option("--path", admin_->path, "path pattern (glob, up to 50 bytes), e.g. *.txt")
        ->required();
    cmd->add_option("--rights", admin_->rights,
                    "four characters 0/1: upload, download, rename, delete (e.g. 1100)")
        ->required();
    // For a change both new values are optional; the path has no new value, matching the help
    // texts' "the path stays".
    if (change) {
      cmd->add_option("--new-mailbox", admin_->new_mailbox, "the mailbox the right gets");
      cmd->add_option("--new-rights", admin_->new_rights, "the rights it gets (four 0/1)");
    }
  }

 private:
  // The options every command writes into; not owned.
  AdminOptions* admin_;
  // A reference to the caller's function, valid only while AddAdminCommands runs; the leaf
  // callbacks do not use it.
  const std::function<void(CLI::App*)>& add_common_;
};

}  // namespace

// t lives only for this call, while the commands it builds keep pointing into *admin for parsing
// and RunAdmin.
CLI::App* AddAdminCommands(CLI::App* app, AdminOptions* admin,
                           const std::function<void(CLI::App*)>& add_common) {
  Tree t(admin, add_common);
  CLI::App* top = app->add_subcommand(
      "admin",
      "Administer the gateway's operators, groups, rights and PIN through its local services.\n"
      "  user ...       operators: add, delete, show, list, change one's own password\n"
      "  right ...      an operator's business rights\n"
      "  ftp-right ...  an operator's file-transfer rights\n"
      "  group ...      groups, their leaders' passwords, business and file-transfer rights\n"
      "  pin change     the gateway's PIN\n"
      "  info, mailboxes, services   what the gateway tells about itself\n"
      "Operators log in with their user code, group leaders with their group code, the gate\n"
      "administrator with the gate user name on the console port (--console). Each command's\n"
      "--help says who may use it. Lists print as tables, or as one JSON object with --json.");
  // Without a subcommand, "veld admin" alone fails to parse instead of running nothing.
  top->require_subcommand(1);
  top->footer(std::string("Example:\n  veld admin user list -u GRP1\n\n") + kPasswords +
              "\nA refusal by the gateway prints its RETCODE and text and ends with status 1.");

  // Operators.
  CLI::App* user = t.Branch(top, "user", "operators: add, delete, show, list, change a password");
  CLI::App* c = t.Leaf(user, "add", "user add", "a group leader, for his own group",
                       "Adds an operator to the leader's group (the group is the login code), "
                       "with the password asked for. Fields not given stay blank.",
                       "veld admin user add OP02 -u GRP1 --name 'Zhang San'");
  // Up to 8 characters is help text only; it is not checked here.
  t.Code(c, "USER", "code of the new operator (up to 8)");
  t.RecordFields(c, false);
  t.NewPassword(c, "the new operator's password");
  c = t.Leaf(user, "del", "user del", "a group leader, for operators of his group",
             "Deletes an operator with his business and file-transfer rights and ends his "
             "first open session.",
             "veld admin user del OP02 -u GRP1");
  t.Code(c, "USER", "code of the operator");
  c = t.Leaf(user, "show", "user show",
             "an operator (himself), a group leader (his group), the gate administrator (anyone)",
             "Shows one operator's record (the password digest is never shown).",
             "veld admin user show OP02 -u GRP1");
  t.Code(c, "USER", "code of the operator");
  c = t.Leaf(
      user, "list", "user list", "a group leader (his group), the gate administrator (--group)",
      "Lists the operators of a group.", "veld admin user list -u GATE0001 --console --group GRP1");
  // --group fills admin->group; when absent it stays empty and the help names the login code as
  // the default.
  c->add_option("--group", admin->group,
                "group to list (default: the login code, which is a leader's group)");
  // No Code: the operator whose password changes is the login user.
  c = t.Leaf(user, "passwd", "user passwd",
             "an operator, for his own password (a group leader uses group passwd)",
             "Changes the login user's own password; the login password is the old one.",
             "veld admin user passwd -u OP02");
  t.NewPassword(c, "the new password");

  // Business rights of operators.
  CLI::App* right = t.Branch(top, "right", "an operator's business rights");
  c = t.Leaf(right, "grant", "right grant", "a group leader, for operators of his group",
             "Grants an operator a business service that his group holds.",
             "veld admin right grant OP02 -u GRP1 --domain KESTRA --name QUERY --type 01");
  t.Code(c, "USER", "code of the operator");
  // The text is optional here and its help shows "default 001"; type, domain and name are still
  // required.
  t.Right(c, true, false, "001");
  c = t.Leaf(right, "revoke", "right revoke", "a group leader, for operators of his group",
             "Withdraws an operator's business right (same domain, name, type and kind).",
             "veld admin right revoke OP02 -u GRP1 --domain KESTRA --name QUERY --type 01");
  t.Code(c, "USER", "code of the operator");
  // Revoke accepts --text but does not require it; the help says a right is matched by domain,
  // name, type and kind.
  t.Right(c, true);
  c = t.Leaf(right, "change", "right change", "a group leader, for operators of his group",
             "Gives an operator's business right a new 3-character text.",
             "veld admin right change OP02 -u GRP1 --domain KESTRA --name QUERY --type 01 "
             "--text 001");
  t.Code(c, "USER", "code of the operator");
  // text_required true: change fails to parse without --text.
  t.Right(c, true, true);
  // list has no right options; only the operator code is given.
  c = t.Leaf(right, "list", "right list",
             "an operator (himself), a group leader, the gate administrator",
             "Lists an operator's business rights: those the business hall reports, then the "
             "gateway's own.",
             "veld admin right list OP02 -u GRP1");
  t.Code(c, "USER", "code of the operator");

  // File-transfer rights of operators.
  CLI::App* ftp = t.Branch(top, "ftp-right", "an operator's file-transfer rights");
  // Grant, revoke and change all take the same three identifying options; only change adds
  // --new-mailbox and --new-rights.
  c = t.Leaf(ftp, "grant", "ftp-right grant", "a group leader, for operators of his group",
             "Grants an operator a file-transfer right that his group's rights cover. Needs "
             "the gateway's ExtFtpRight setting.",
             "veld admin ftp-right grant OP02 -u GRP1 --mailbox MB01 --path '*.txt' "
             "--rights 0100");
  t.Code(c, "USER", "code of the operator");
  t.FtpRight(c, false);
  c = t.Leaf(ftp, "revoke", "ftp-right revoke", "a group leader, for operators of his group",
             "Withdraws the operator's file-transfer right with this mailbox, path and rights.",
             "veld admin ftp-right revoke OP02 -u GRP1 --mailbox MB01 --path '*.txt' "
             "--rights 0100");
  t.Code(c, "USER", "code of the operator");
  t.FtpRight(c, false);
  c = t.Leaf(ftp, "change", "ftp-right change", "a group leader, for operators of his group",
             "Changes the mailbox or rights of the operator's file-transfer right named by "
             "--mailbox, --path and --rights; the path stays.",
             "veld admin ftp-right change OP02 -u GRP1 --mailbox MB01 --path '*.txt' "
             "--rights 0100 --new-rights 1100");
  t.Code(c, "USER", "code of the operator");
  t.FtpRight(c, true);
  c = t.Leaf(ftp, "list", "ftp-right list",
             "an operator (himself), a group leader (--all: every operator of his group), the "
             "gate administrator",
             "Lists an operator's file-transfer rights.", "veld admin ftp-right list OP02 -u GRP1");
  // Optional positional: `veld admin ftp-right list -u OP02` leaves code empty.
  t.Code(c, "USER", "code of the operator (default: the login user)", false);
  // --all is a flag with no value; admin->all stays false unless it is given.
  c->add_flag("--all", admin->all, "the rights of every operator of the leader's group");

  // Groups.
  CLI::App* group = t.Branch(top, "group", "groups and their rights");
  c = t.Leaf(group, "add", "group add", "the gate administrator",
             "Adds a group; its leader logs in with the group code and the password asked "
             "for. Fields not given stay blank.",
             "veld admin group add GRP2 -u GATE0001 --console --name 'Second desk'");
  t.Code(c, "GROUP", "code of the new group (up to 8)");
  // Group records get field 2 besides the fields that operators have.
  t.RecordFields(c, true);
  t.NewPassword(c, "the leader's password");
  c = t.Leaf(group, "del", "group del", "the gate administrator",
             "Deletes a group with its operators, their rights and the group's rights, and "
             "ends the sessions of the leader and the operators.",
             "veld admin group del GRP2 -u GATE0001 --console");
  t.Code(c, "GROUP", "code of the group");
  // group change is the one command whose help relies on given: without --replace, fields not
  // given are filled from the group read first.
  c = t.Leaf(group, "change", "group change",
             "the gate administrator; a group leader for his own group with --replace",
             "Changes a group's fields. The gateway replaces all of them and the leader's "
             "password at once, so veld asks for the leader's password (give the present one "
             "to keep it) and first reads the group so that fields not given keep their value; "
             "with --replace fields not given become blank.",
             "veld admin group change GRP2 -u GATE0001 --console --name 'Front desk'");
  t.Code(c, "GROUP", "code of the group");
  t.RecordFields(c, true);
  t.NewPassword(c, "the leader's password");
  // replace is a flag; when false the group is read first, per the help text.
  c->add_flag("--replace", admin->replace,
              "do not read the group first: fields not given become blank");
  c = t.Leaf(group, "passwd", "group passwd",
             "the gate administrator; a group leader for his own group",
             "Sets the password of a group's leader.",
             "veld admin group passwd GRP2 -u GATE0001 --console");
  // Optional, so a leader can set his own group's password without naming the group.
  t.Code(c, "GROUP", "code of the group (default: the login code)", false);
  t.NewPassword(c, "the leader's new password");
  // list takes no code; it covers every group.
  c = t.Leaf(group, "list", "group list", "the gate administrator",
             "Lists every group (password digests are never shown).",
             "veld admin group list -u GATE0001 --console");
  c = t.Leaf(group, "show", "group show", "the gate administrator", "Shows one group's record.",
             "veld admin group show GRP2 -u GATE0001 --console");
  t.Code(c, "GROUP", "code of the group");

  // A branch under a branch, so these leaves are three words deep and their full names begin
  // "group right".
  CLI::App* group_right = t.Branch(group, "right", "a group's business rights");
  c = t.Leaf(group_right, "grant", "group right grant",
             "the gate administrator; a group leader for his own group",
             "Grants a group a business service; type ** replaces the group's rights of single "
             "types for that service.",
             "veld admin group right grant GRP2 -u GATE0001 --console --domain KESTRA "
             "--name QUERY --type '**'");
  t.Code(c, "GROUP", "code of the group");
  // text false: group business rights have no --text option.
  t.Right(c, false);
  c = t.Leaf(group_right, "revoke", "group right revoke",
             "the gate administrator; a group leader for his own group",
             "Withdraws a group's business right and the operators' rights that came from it.",
             "veld admin group right revoke GRP2 -u GATE0001 --console --domain KESTRA "
             "--name QUERY --type '**'");
  t.Code(c, "GROUP", "code of the group");
  t.Right(c, false);
  c = t.Leaf(group_right, "list", "group right list",
             "the gate administrator; a group leader for his own group",
             "Lists a group's business rights.",
             "veld admin group right list GRP2 -u GATE0001 --console");
  t.Code(c, "GROUP", "code of the group");

  // The group file-transfer branch reuses the same FtpRight options as the operator one.
  CLI::App* group_ftp = t.Branch(group, "ftp-right", "a group's file-transfer rights");
  c = t.Leaf(group_ftp, "grant", "group ftp-right grant", "the gate administrator",
             "Grants a group a file-transfer right. Needs the gateway's ExtFtpRight setting.",
             "veld admin group ftp-right grant GRP2 -u GATE0001 --console --mailbox '********' "
             "--path '*.*' --rights 1111");
  t.Code(c, "GROUP", "code of the group");
  t.FtpRight(c, false);
  c = t.Leaf(group_ftp, "revoke", "group ftp-right revoke", "the gate administrator",
             "Withdraws the group's file-transfer right with this mailbox, path and rights.",
             "veld admin group ftp-right revoke GRP2 -u GATE0001 --console --mailbox '********' "
             "--path '*.*' --rights 1111");
  t.Code(c, "GROUP", "code of the group");
  t.FtpRight(c, false);
  c = t.Leaf(group_ftp, "change", "group ftp-right change", "the gate administrator",
             "Changes the mailbox or rights of the group's file-transfer right named by "
             "--mailbox, --path and --rights; the path stays.",
             "veld admin group ftp-right change GRP2 -u GATE0001 --console --mailbox MB01 "
             "--path '*.*' --rights 1111 --new-rights 0100");
  t.Code(c, "GROUP", "code of the group");
  t.FtpRight(c, true);
  c = t.Leaf(group_ftp, "list", "group ftp-right list",
             "the gate administrator; a group leader for his own group",
             "Lists a group's file-transfer rights. Needs the gateway's ExtFtpRight setting.",
             "veld admin group ftp-right list GRP2 -u GATE0001 --console");
  t.Code(c, "GROUP", "code of the group");

  // The PIN and the gateway's own information.
  CLI::App* pin = t.Branch(top, "pin", "the gateway's PIN");
  // The PIN options are added directly rather than through NewPassword, since they fill
  // old_pin_file and new_pin_file.
  c = t.Leaf(pin, "change", "pin change", "the gate administrator (on the console port)",
             "Changes the gateway's PIN (1 to 8 characters): the PIN file, the key file and "
             "the permission tables go under the new PIN, and the gateway must be started "
             "with it from then on.",
             "veld admin pin change -u GATE0001 --console");
  c->add_option("--old-pin-file", admin->old_pin_file,
                "read the present PIN from the first line of FILE (default: ask without echo)");
  c->add_option("--new-pin-file", admin->new_pin_file,
                "read the new PIN from the first line of FILE (default: ask twice without "
                "echo)");
  // Leaves may sit right under "admin"; their full name is one word, and the returned pointer is
  // not needed because they take only the login options.
  t.Leaf(top, "info", "info", "everyone who can log in",
         "Shows the gateway's version, NetType, the end date of its certificate, today's "
         "date on the gateway, its crypto device and its ExtFtpRight setting.",
         "veld admin info -u OP01");
  t.Leaf(top, "mailboxes", "mailboxes", "a group leader",
         "Lists the mailboxes the gateway knows (for file-transfer rights).",
         "veld admin mailboxes -u GRP1");
  t.Leaf(top, "services", "services", "everyone who can log in",
         "Lists the gateway's service catalogue.", "veld admin services -u OP01");
  // Returned so the caller can tell when "admin" was chosen.
  return top;
}

}  // namespace veld::cli
