/*
 * Runs the gateway administration commands: users, business and file-transfer rights, groups, the
 * gateway PIN and gateway information. Most commands first check their options into a fixed-width
 * record through Filler. Admin::Open then reads every password or PIN needed, connects and logs
 * on, and only after that are "E6" requests sent through Ask, with each answer read whole into
 * memory. A non-"0000" RETCODE goes to Refused, a malformed answer to Failed, and a good one is
 * printed by Finish; all three log out. RunAdmin picks the command function by its full text.
 */
#include "veld_admin.h"

#include <openssl/crypto.h>

#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qelt/digest.h"
#include "veld_output.h"
#include "veldclient/admin_records.h"
#include "veldclient/client_session.h"
#include "veldclient/message.h"

namespace veld::cli {
namespace {

using client::ClientError;
using client::ClientSession;
using client::ClientStatus;

// The longest PIN that ReadPin accepts; any length from one to this passes.
constexpr size_t kPinLen = 8;

// Zero or negative seconds mean no limit (-1 to the transport); otherwise the value is converted
// to milliseconds and truncated, so 2.5 gives 2500.
int TimeoutMs(double seconds) { return seconds <= 0 ? -1 : static_cast<int>(seconds * 1000); }

// A secret kept only as long as the command runs; its bytes are wiped when it goes.
class Secret {
 public:
  Secret() = default;
  // Copying is deleted so that one buffer holds the secret and only that buffer needs wiping.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }
  // Readers such as ReadPassword write straight into the held string through this pointer.
  std::string* get() { return &text_; }
  const std::string& text() const { return text_; }
  void Wipe() {
    // OPENSSL_cleanse overwrites the bytes in place before clear, which on its own would only
    // reset the size.
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
  }

 private:
  std::string text_;
};

// An answer of the gateway, its data held in memory.
struct Answer {
  std::string msgtype;
  AnsHead head{};
  std::string data;
  // RETCODE is the first four bytes of RetCode, taken untrimmed; ok() accepts only "0000".
  std::string retcode() const { return std::string(head.RetCode, 4); }
  bool ok() const { return retcode() == "0000"; }
  std::string note() const {
    // Reads the Note field without its last byte, then trims it and converts it from GBK to UTF-8
    // for display.
    return client::GbkField(std::string_view(head.Note, sizeof head.Note - 1));
  }
};

// Display width of UTF-8 text: wide (CJK and other East Asian) characters count two.
size_t DisplayWidth(const std::string& text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the UTF-8 sequence length; 3- and 4-byte sequences count two columns and
    // the others one. So "操作" (six bytes) is 4 wide and "é" is 1.
    size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    width += len >= 3 ? 2 : 1;
    i += len;
  }
  return width;
}

// A table for a person: a header line and aligned columns, each line indented by two.
class Table {
 public:
  explicit Table(std::vector<std::string> headers) : rows_{std::move(headers)} {}
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  std::string Text() const {
    // There is one column per header, and each width is the widest cell in that column, header
    // included.
    std::vector<size_t> widths(rows_[0].size(), 0);
    for (const auto& row : rows_) {
      for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
    std::string out;
    for (const auto& row : rows_) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        line += "  " + row[i];
        // Every cell but the last is padded to its column width. Headers {"USER","NAME"} with the
        // row {"ab","x"} print "  USER  NAME" and "  ab    x".
        if (i + 1 < row.size()) line.append(widths[i] - DisplayWidth(row[i]), ' ');
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
    // A table with only the header row is an empty list and is shown as "(none)".
    if (rows_.size() == 1) out += "  (none)\n";
    return out;
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

// One JSON object from key/value texts, in the given order.
using Fields = std::vector<std::pair<std::string, std::string>>;
std::string JsonObject(const Fields& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ",";
    // Every value is written as a JSON string, numbers included.
    out += JsonString(fields[i].first) + ":" + JsonString(fields[i].second);
  }
  return out + "}";
}

std::string JsonArray(const std::vector<Fields>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += JsonObject(items[i]);
  }
  return out + "]";
}

// A list of records: a table for a person, an array of objects for --json.
void AddList(Report* report, const std::string& key, const std::vector<std::string>& headers,
             const std::vector<Fields>& items) {
  Table table(headers);
  for (const Fields& item : items) {
    std::vector<std::string> cells;
    // Cells are taken in each item's field order, so that order must match `headers`.
    for (const auto& field : item) cells.push_back(field.second);
    table.Row(std::move(cells));
  }
  report->Number("count", static_cast<int64_t>(items.size()));
  // Raw receives both forms: the JSON array for --json and the table text for a person.
  report->Raw(key, JsonArray(items), table.Text());
}

void AddFields(Report* report, const Fields& fields) {
  for (const auto& [key, value] : fields) report->Text(key, value);
}

Fields UserFields(const client::UserLine& u) {
  return {{"user", u.user},     {"group", u.group},   {"name", u.name},     {"field4", u.field4},
          {"field6", u.field6}, {"field7", u.field7}, {"field8", u.field8}, {"field9", u.field9}};
}

Fields GroupFields(const client::GroupLine& g) {
  return {{"group", g.group},   {"name", g.name},     {"field2", g.field2}, {"field4", g.field4},
          {"field6", g.field6}, {"field7", g.field7}, {"field8", g.field8}, {"field9", g.field9}};
}

Fields FtpFields(const client::FtpRightLine& r) {
  return {{"code", r.code},
          {"mailbox", r.mailbox},
          {"path", r.path},
          {"rights", r.rights},
          {"grants", client::RightsText(r.rights)}};
}

// The command's run: the login, the requests and the printing, with the options.
class Admin {
 public:
  // Holds references only, so the options must outlive the Admin.
  Admin(const CommonOptions& common, const AdminOptions& options) : c(common), o(options) {}

  const CommonOptions& c;
  const AdminOptions& o;

  int Usage(const std::string& text) const {
    return ReportFailure({ClientStatus::kUsage, text}, c.json);
  }

  // Reads the login password, then (through `secrets`) what the command sets, then
  // connects and logs in. 0, or the exit status after reporting the failure.
  int Open(const std::function<bool(ClientError*)>& secrets = {}) {
    ClientError error;
    client::Credentials who;
    who.user = c.user;
    who.product = c.product;
    who.version = c.version;
    // Checked before any prompt, so a missing user fails without asking for a password.
    if (c.user.empty()) return Usage("no user: give --user CODE");
    // The login password is read first and the command's own secrets after it, so every prompt
    // comes before a connection is opened.
    if (!ReadPassword(c.password_file, "Password for " + c.user, password_.get(), &error) ||
        (secrets && !secrets(&error))) {
      return ReportFailure(error, c.json);
    }
    who.password = password_.text();
    // The console is reached on the next port up: port 7000 with --console connects to 7001.
    const uint16_t port = c.console ? static_cast<uint16_t>(c.port + 1) : c.port;
    client::LogonReply reply;
    // Logon runs only after Connect succeeds; a failure of either is reported the same way.
    const bool in = session_.Connect(c.host, port, TimeoutMs(c.timeout_s), &error) &&
                    session_.Logon(who, &reply, &error);
    // The copy in `who` is wiped whether or not the logon worked; password_ itself is kept for
    // LoginDigest.
    OPENSSL_cleanse(who.password.data(), who.password.size());
    if (!in) return ReportFailure(error, c.json);
    return 0;
  }

  // The digest of the login password (the old password of a password change).
  std::string LoginDigest() const { return qelt::PasswordDigest(password_.text()); }

  // Sends one "E6" request to GATE_MANAGER and reads its answer ("E7" or "F1").
  bool Ask(const char* service, const char* type, const std::string& body, Answer* answer,
           ClientError* error) {
    client::RequestFields fields;
    // Every admin request is an "E6" to the gateway manager domain; the service name and type say
    // what to do.
    fields.msgtype = "E6";
    fields.domain = client::kGateManager;
    fields.name = service;
    fields.type = type;
    // Both user fields carry the login user as its 8-byte wire identifier.
    fields.user_id = client::WireUserId(c.user);
    fields.operator_id = client::WireUserId(c.user);
    client::MemorySource source(body);
    // The body length goes into the head's DataSize, then the body itself is streamed from memory.
    if (!session_.Send(client::BuildRequestHead(fields, body.size()), &source, body.size(),
                       error)) {
      return false;
    }
    // The whole reply data is collected into answer->data, and the decoded head goes into
    // answer->head.
    client::MemorySink sink(&answer->data);
    client::ReceivedMessage message;
    if (!session_.ReceiveReply(&message, &answer->head, &sink, error)) return false;
    answer->msgtype = message.msgtype;
    // Both E7 and F1 count as answers here; whether the gateway refused is judged later by the
    // caller from RETCODE.
    if (message.msgtype != "E7" && message.msgtype != "F1") {
      return client::Fail(
          error, ClientStatus::kProtocol,
          "the gateway answered with message type " + message.msgtype + " instead of E7");
    }
    return true;
  }

  // Ask, reporting a failure; the exit status, 0 when an answer arrived.
  int Request(const char* service, const char* type, const std::string& body, Answer* answer) {
    ClientError error;
    // Only transport or protocol failures are reported here; a refusal inside a valid answer
    // returns 0 and is left to the caller.
    if (!Ask(service, type, body, answer, &error)) return ReportFailure(error, c.json);
    return 0;
  }

  // The gateway said no: logs out and prints the code and its text (`extra` fields
  // too, for what was learnt before). Returns the exit status for a refusal.
  int Refused(const Answer& answer, const Fields& extra = {}, const std::string& hint = "") {
    ClientError ignored;
    session_.Logout(&ignored);  // the gateway may have ended the session itself
    std::string text = "refused with RETCODE " + answer.retcode() + ": " + answer.note();
    if (!hint.empty()) text += " (" + hint + ")";
    if (c.json) {
      Fields fields = {{"command", o.command},
                       {"retcode", answer.retcode()},
                       {"note", answer.note()},
                       {"error", text}};
      // The extra fields follow the four fixed ones, so values learnt earlier appear after the
      // error in the JSON.
      fields.insert(fields.end(), extra.begin(), extra.end());
      // Built by hand rather than through Report, so that "ok" is false and "status" is "refused"
      // come first, all on one line.
      std::string json = "{\"ok\":false,\"status\":\"refused\"";
      for (const auto& [key, value] : fields)
        json += "," + JsonString(key) + ":" + JsonString(value);
      std::cout << json << "}\n";
      std::cout.flush();
    } else {
      // A person sees the extra fields on stdout and the refusal text on stderr.
      if (!extra.empty()) {
        Report report(false);
        AddFields(&report, extra);
        report.Print();
      }
      std::cerr << "veld: error: " << text << "\n";
    }
    return client::ExitCodeFor(ClientStatus::kRefused);
  }

  // A failure found in the answer itself (a bad record, a missing group).
  int Failed(ClientStatus status, const std::string& text) {
    ClientError ignored;
    // Logs out first, because the session is still open after an answer was read.
    session_.Logout(&ignored);
    return ReportFailure({status, text}, c.json);
  }

  // A report for this command: "ok" and the command first.
  Report Start() const {
    Report report(c.json);
    // "ok" appears only in JSON; a person's report starts with the command.
    if (c.json) report.Bool("ok", true);
    report.Text("command", o.command);
    return report;
  }

  // Logs out and prints the report. A failed logout is reported after it.
  int Finish(Report& report) {
    ClientError error;
    const bool out = session_.Logout(&error);
    // In JSON the logout failure is added to the report, which still prints because the command
    // itself worked.
    if (!out && c.json) report.Text("logout_error", error.text);
    report.Print();
    if (out) return 0;
    if (!c.json) std::cerr << "veld: error: logout failed: " << error.text << "\n";
    // The exit status then follows the logout failure rather than the command's success.
    return client::ExitCodeFor(error.status);
  }

  // One change whose answer is a status: asks, then prints `done` or the refusal.
  int Change(const char* service, const char* type, const std::string& body,
             const std::string& done) {
    Answer answer;
    // A non-zero status from Request has already been reported and is passed straight up.
    if (const int rc = Request(service, type, body, &answer); rc != 0) return rc;
    if (!answer.ok()) return Refused(answer);
    Report report = Start();
    report.Text("retcode", answer.retcode());
    report.Text("result", done);
    return Finish(report);
  }

 private:
  // One session serves every request of the command, from Open to the logout in Finish, Refused or
  // Failed.
  ClientSession session_;
  // The login password stays here for the whole run so that LoginDigest can hash it after logon;
  // Secret wipes it when the Admin goes.
  Secret password_;
};

// A new password or PIN: the first line of `file`, or asked twice without echo.
bool ReadNewSecret(const std::string& file, const std::string& prompt, const char* option,
                   std::string* out, ClientError* error) {
  if (!file.empty()) {
    // From a file the value is read once and not confirmed.
    if (!ReadPassword(file, prompt, out, error)) return false;
  } else {
    Secret again;
    if (!ReadPassword("", prompt, out, error) ||
        !ReadPassword("", prompt + " (again)", again.get(), error)) {
      // When no file was given, a usage failure from ReadPassword gets a text that names the
      // option to use instead.
      if (error->status == ClientStatus::kUsage) {
        error->text = std::string("no value for the ") + prompt + ": give " + option +
                      " FILE or run veld on a terminal";
      }
      return false;
    }
    // Entries that differ stop the command before anything reaches the gateway; Secret wipes the
    // second copy.
    if (*out != again.text()) {
      return client::Fail(error, ClientStatus::kUsage, "the two entries differ; nothing was sent");
    }
  }
  // Reached on both paths, so an empty first line in a file is refused too.
  if (out->empty()) {
    return client::Fail(error, ClientStatus::kUsage, std::string("the ") + prompt + " is empty");
  }
  return true;
}

// Fills the text fields from options, stopping at the first that does not fit.
struct Filler {
  std::string error;
  // Once `ok` is false, later calls do nothing, so `error` keeps the first failure in the order
  // the fields were filled.
  bool ok = true;
  template <size_t N>
  void Text(char (&field)[N], const std::string& value, const char* what) {
    if (ok) ok = client::PutText(field, value, what, &error);
  }
  template <size_t N>
  void Code(char (&field)[N], const std::string& value, const char* what) {
    if (!ok) return;
    // A code must be non-empty and contain no space; it is then written like any other text, and
    // "AB 1" fails here.
    if (value.empty() || value.find(' ') != std::string::npos) {
      error = std::string(what) + " must be a code without spaces";
      ok = false;
      return;
    }
    Text(field, value, what);
  }
  void Char(char* field, const std::string& value, const char* what) {
    if (ok) ok = client::PutChar(field, value, what, &error);
  }
  // Checks only the length; nothing is written.
  void Exact(const std::string& value, size_t len, const char* what) {
    if (ok && value.size() != len) {
      error = std::string(what) + " must be " + std::to_string(len) + " characters";
      ok = false;
    }
  }
};

// --- operators -------------------------------------------------------------------------

// The descriptive fields of a user record from the options.
void UserRecordFields(const AdminOptions& o, Filler* f, OperatorRecord* r) {
  f->Text(r->Name, o.name, "--name");
  f->Text(r->Field4, o.field4, "--field4");
  f->Text(r->Field6, o.field6, "--field6");
  f->Text(r->Field7, o.field7, "--field7");
  f->Text(r->Field8, o.field8, "--field8");
  f->Char(&r->Field9, o.field9, "--field9");
}

// The right of the options in an operator body.
void RightFields(const AdminOptions& o, const std::string& text, Filler* f, OperatorRecord* r) {
  f->Text(r->ServiceDomain, o.domain, "--domain");
  f->Text(r->ServiceName, o.service_name, "--name");
  // The service type must be exactly two characters before it is written.
  f->Exact(o.type, 2, "--type");
  f->Text(r->ServiceType, o.type, "--type");
  // An empty text passes and writes an empty field; a given text must be exactly three characters.
  if (!text.empty()) f->Exact(text, 3, "--text");
  f->Text(r->RightText, text, "--text");
  f->Char(&r->RightKind, o.kind, "--kind");
}

int UserAdd(Admin& a) {
  const AdminOptions& o = a.o;
  Filler f;
  // BlankOperator gives the starting record, and only the fields this command sets are filled in.
  OperatorRecord r = client::BlankOperator();
  f.Code(r.UserCode, o.code, "USER");
  // The new user goes into the login user's group, because the group code is the --user value.
  f.Code(r.GroupCode, a.c.user, "the group code (--user)");
  UserRecordFields(o, &f, &r);
  // Option errors are reported before any password is asked for or any connection is made.
  if (!f.ok) return a.Usage(f.error);
  Secret password;
  // The new password is read inside Open, after the login password and before connecting.
  if (const int rc = a.Open([&](ClientError* e) {
        return ReadNewSecret(o.new_password_file, "password of the new user " + o.code,
                             "--new-password-file", password.get(), e);
      });
      rc != 0) {
    return rc;
  }
  // The record carries only the digest of the new password; the plain text is wiped right after.
  client::PutText(r.PasswordDigest, qelt::PasswordDigest(password.text()), "digest", &f.error);
  password.Wipe();
  // Type "03" of the operator manager adds the user, and its answer is only a status.
  return a.Change(client::kOperatorManager, "03", client::OperatorBody(r),
                  "user " + o.code + " added to group " + a.c.user);
}

int UserDel(Admin& a) {
  Filler f;
  OperatorRecord r = client::BlankOperator();
  f.Code(r.UserCode, a.o.code, "USER");
  if (!f.ok) return a.Usage(f.error);
  // Type "04" takes only the user code.
  if (const int rc = a.Open(); rc != 0) return rc;
  return a.Change(client::kOperatorManager, "04", client::OperatorBody(r),
                  "user " + a.o.code + " deleted with its rights");
}

int UserShow(Admin& a) {
  Filler f;
  OperatorRecord r = client::BlankOperator();
  f.Code(r.UserCode, a.o.code, "USER");
  if (!f.ok) return a.Usage(f.error);
  if (const int rc = a.Open(); rc != 0) return rc;
  Answer answer;
  // Type "00" reads one user; any count of records other than one is a protocol failure.
  if (const int rc = a.Request(client::kOperatorManager, "00", client::OperatorBody(r), &answer);
      rc != 0) {
    return rc;
  }
  if (!answer.ok()) return a.Refused(answer);
  std::vector<client::UserLine> users;
  std::string error;
  if (!client::ParseUsers(answer.data, &users, &error)) {
    return a.Failed(ClientStatus::kProtocol, error);
  }
  if (users.size() != 1) {
    return a.Failed(ClientStatus::kProtocol,
                    "the gateway answered with " + std::to_string(users.size()) + " users, not 1");
  }
  Report report = a.Start();
  AddFields(&report, UserFields(users[0]));
  return a.Finish(report);
}

int UserList(Admin& a) {
  // Without --group, the login user's own group is listed.
  const std::string group = a.o.group.empty() ? a.c.user : a.o.group;
  Filler f;
  OperatorRecord r = client::BlankOperator();
  f.Code(r.GroupCode, group, "--group");
  if (!f.ok) return a.Usage(f.error);
  if (const int rc = a.Open(); rc != 0) return rc;
  Answer answer;
  if (const int rc = a.Request(client::kOperatorManager, "07", client::OperatorBody(r), &answer);
      rc != 0) {
    return rc;
  }
  if (!answer.ok()) return a.Refused(answer);
  std::vector<client::UserLine> users;
  std::string error;
  if (!client::ParseUsers(answer.data, &users, &error)) {
    return a.Failed(ClientStatus::kProtocol, error);
  }
  std::vector<Fields> items;
  for (const auto& u : users) items.push_back(UserFields(u));
  Report report = a.Start();
  report.Text("group", group);
  AddList(&report, "users",
          {"USER", "GROUP", "NAME", "FIELD4", "FIELD6", "FIELD7", "FIELD8", "FIELD9"}, items);
  return a.Finish(report);
}

int UserPasswd(Admin& a) {
  Filler f;
  OperatorRecord r = client::BlankOperator();
  // The login user's own password is changed, because UserCode is the --user value.
  f.Code(r.UserCode, a.c.user, "--user");
  if (!f.ok) return a.Usage(f.error);
  Secret password;
  if (const int rc = a.Open([&](ClientError* e) {
        return ReadNewSecret(a.o.new_password_file, "new password of " + a.c.user,
                             "--new-password-file", password.get(), e);
      });
      rc != 0) {
    return rc;
  }
  // The old digest comes from the login password kept in Admin, and the new one from the value
  // just read.
  client::PutText(r.OldPasswordDigest, a.LoginDigest(), "digest", &f.error);
  client::PutText(r.NewPasswordDigest, qelt::PasswordDigest(password.text()), "digest", &f.error);
  password.Wipe();
  return a.Change(client::kOperatorManager, "08", client::OperatorBody(r),
                  "password of " + a.c.user + " changed");
}

// --- business rights of operators ------------------------------------------------------

int RightChange(Admin& a, const char* type, const std::string& text, const char* group_code,
                const std::string& done) {
  Filler f;
  OperatorRecord r = client::BlankOperator();
  f.Code(r.UserCode, a.o.code, "USER");
  // Only revoke passes a group code (the login user); grant and change keep the blank record's
  // value.
  if (group_code != nullptr) f.Code(r.GroupCode, group_code, "the group code (--user)");
  RightFields(a.o, text, &f, &r);
  if (!f.ok) return a.Usage(f.error);
  if (const int rc = a.Open(); rc != 0) return rc;
  return a.Change(client::kOperatorManager, type, client::OperatorBody(r), done);
}

std::string RightName(const AdminOptions& o) {
  return o.domain + "/" + o.service_name + "/" + o.type;
}

int RightGrant(Admin& a) {
  // Without --text, a grant uses "001".
  return RightChange(a, "09", a.o.text.empty() ? "001" : a.o.text, nullptr,
                     "right " + RightName(a.o) + " granted to " + a.o.code);
}

int RightRevoke(Admin& a) {
  return RightChange(a, "10", a.o.text, a.c.user.c_str(),
                     "right " + RightName(a.o) + " withdrawn from " + a.o.code);
}

int RightModify(Admin& a) {
  // A change needs the new text, so it is checked before RightChange builds the record.
  if (a.o.text.empty()) return a.Usage("give the right's new --text");
  return RightChange(a, "12", a.o.text, nullptr,
                     "right " + RightName(a.o) + " of " + a.o.code + " now has text " + a.o.text);
}

int RightList(Admin& a) {
  Filler f;
  OperatorRecord r = client::BlankOperator();
  f.Code(r.UserCode, a.o.code, "USER");
  if (!f.ok) return a.Usage(f.error);
  if (const int rc = a.Open(); rc != 0) return rc;
  Answer answer;
  // Type "11" lists the business rights of the one user named.
  if (const int rc = a.Request(client::kOperatorManager, "11", client::OperatorBody(r), &answer);
      rc != 0) {
    return rc;
  }
  if (!answer.ok()) return a.Refused(answer);
  std::vector<client::UserRightLine> rights;
  std::string error;
  if (!client::ParseUserRights(answer.data, &rights, &error)) {
    return a.Failed(ClientStatus::kProtocol, error);
  }
  std::vector<Fields> items;
  for (const auto& x : rights) {
    items.push_back({{"group", x.group},
                     {"user", x.user},
                     {"domain", x.domain},
                     {"name", x.name},
                     {"type", x.type},
                     {"text", x.text},
                     {"kind", x.kind}});
  }
  Report report = a.Start();
  report.Text("user", a.o.code);
  AddList(&report, "rights", {"GROUP", "USER", "DOMAIN", "NAME", "TYPE", "TEXT", "KIND"}, items);
  return a.Finish(report);
}

// --- file-transfer rights (operators and groups) ----------------------------------------

// The right of the options for `code`; with `changed` the values it gets by a change.
void FtpRecord(const std::string& code, const std::string& mailbox, const std::string& path,
               const std::string& rights, Filler* f, FtpRightRecord* r) {
  f->Code(r->Code, code, "the code");
  f->Text(r->FileClass, mailbox, "--mailbox");
  f->Text(r->PathPattern, path, "--path");
  // Checked only when the earlier fields fit, so the first error stays the one reported.
  if (f->ok && !client::ValidRights(rights)) {
    f->error = "rights \"" + rights +
               "\" must be four characters 0 or 1: upload, download, rename, delete";
    f->ok = false;
  }
  f->Text(r->Rights, rights, "--rights");
}

std::string FtpName(const std::string& mailbox, const std::string& path,
                    const std::string& rights) {
  return mailbox + " " + path + " (" + client::RightsText(rights) + ")";
}

// grant and revoke: one record; change: the new values, then the right as it is.
int FtpChange(Admin& a, const char* service, const char* type, bool change,
              const std::string& done) {
  const AdminOptions& o = a.o;
  Filler f;
  FtpRightRecord held{};
  FtpRecord(o.code, o.mailbox, o.path, o.rights, &f, &held);
  std::string body = client::FtpRightBody(held);
  if (change) {
    // At least one new value is needed; the path itself cannot be changed.
    if (o.new_mailbox.empty() && o.new_rights.empty()) {
      return a.Usage("give --new-mailbox or --new-rights: what the right becomes");
    }
    FtpRightRecord values{};
    // An option that is not given keeps its present value in the new record.
    FtpRecord(o.code, o.new_mailbox.empty() ? o.mailbox : o.new_mailbox, o.path,
              o.new_rights.empty() ? o.rights : o.new_rights, &f, &values);
    // A change sends two records: the new values first, then the right as it is now. --rights 1100
    // --new-rights 1110 sends 1110 and then 1100, both with the same code and path.
    body = client::FtpRightBody(values) + body;
  }
  // Errors from either record are reported before Open.
  if (!f.ok) return a.Usage(f.error);
  if (const int rc = a.Open(); rc != 0) return rc;
  return a.Change(service, type, body, done);
}

int FtpList(Admin& a, const char* service, const char* type, const std::string& body,
            const std::string& whose) {
  if (const int rc = a.Open(); rc != 0) return rc;
  Answer answer;
  if (const int rc = a.Request(service, type, body, &answer); rc != 0) return rc;
  if (!answer.ok()) return a.Refused(answer);
  std::vector<client::FtpRightLine> rights;
  std::string error;
  if (!client::ParseFtpRights(answer.data, &rights, &error)) {
    return a.Failed(ClientStatus::kProtocol, error);
  }
  std::vector<Fields> items;
  for (const auto& x : rights) items.push_back(FtpFields(x));
  Report report = a.Start();
  report.Text("of", whose);
  AddList(&report, "ftp_rights", {"CODE", "MAILBOX", "PATH", "RIGHTS", "GRANTS"}, items);
  return a.Finish(report);
}

int UserFtpGrant(Admin& a) {
  return FtpChange(
      a, client::kOperatorManager, "14", false,
      "file right " + FtpName(a.o.mailbox, a.o.path, a.o.rights) + " granted to " + a.o.code);
}

int UserFtpRevoke(Admin& a) {
  return FtpChange(
      a, client::kOperatorManager, "15", false,
      "file right " + FtpName(a.o.mailbox, a.o.path, a.o.rights) + " withdrawn from " + a.o.code);
}

int UserFtpModify(Admin& a) {
  const AdminOptions& o = a.o;
  return FtpChange(a, client::kOperatorManager, "16", true,
                   "file right " + o.path + " of " + o.code + " changed to " +
                       FtpName(o.new_mailbox.empty() ? o.mailbox : o.new_mailbox, o.path,
                               o.new_rights.empty() ? o.rights : o.new_rights));
}

int UserFtpList(Admin& a) {
  // --all asks for kEveryMailbox; otherwise USER is used, or the login user when USER is not
  // given.
  const std::string code = a.o.all ? client::kEveryMailbox : a.o.code.empty() ? a.c.user : a.o.code;
  // The conflict is checked after `code` is picked; the value picked goes unused when both are
  // given.
  if (a.o.all && !a.o.code.empty()) return a.Usage("give USER or --all, not both");
  Filler f;
  OperatorRecord r = client::BlankOperator();
  if (a.o.all) {
    // The --all value is written with Text, which skips the non-empty and no-space checks of Code.
    f.Text(r.UserCode, code, "USER");
  } else {
    f.Code(r.UserCode, code, "USER");
  }
  if (!f.ok) return a.Usage(f.error);
  // Type "13" lists the file rights of the code in the body.
  return FtpList(a, client::kOperatorManager, "13", client::OperatorBody(r),
                 a.o.all ? "every operator of group " + a.c.user : code);
}

// --- groups ----------------------------------------------------------------------------

// The nine group fields: from `base` (the group as it is) where an option is not given.
void GroupRecordFields(const AdminOptions& o, const client::GroupLine& base, Filler* f,
                       GroupRequestBody* r) {
  // An option counts as given even with an empty value, which then empties its field; the other
  // fields keep their values from `base`.
  auto pick = [&o](const char* option, const std::string& given, const std::string& kept) {
    return o.given.count(option) != 0 ? given : kept;
  };
  f->Text(r->Field1, pick("--name", o.name, base.name), "--name");
  f->Text(r->Field2, pick("--field2", o.field2, base.field2), "--field2");
  f->Text(r->Field4, pick("--field4", o.field4, base.field4), "--field4");
  f->Text(r->Field6, pick("--field6", o.field6, base.field6), "--field6");
  f->Text(r->Field7, pick("--field7", o.field7, base.field7), "--field7");
  f->Text(r->Field8, pick("--field8", o.field8, base.field8), "--field8");
  f->Char(&r->Field9, pick("--field9", o.field9, base.field9), "--field9");
}

int GroupWithPassword(Admin& a, const char* type, const GroupRequestBody& base,
                      const std::string& prompt, const std::string& done) {
  // Works on a copy, so the caller's body stays as it was built.
  GroupRequestBody r = base;
  Secret password;
  // The leader password is read after the login password; only its digest goes into the body, and
  // the plain text is wiped right after.
  if (const int rc = a.Open([&](ClientError* e) {
        return ReadNewSecret(a.o.new_password_file, prompt, "--new-password-file", password.get(),
                             e);
      });
      rc != 0) {
    return rc;
  }
  std::string ignored;
  client::PutText(r.PasswordDigest, qelt::PasswordDigest(password.text()), "digest", &ignored);
  password.Wipe();
  return a.Change(client::kGroupManager, type, client::GroupBody(r), done);
}

int GroupAdd(Admin& a) {
  Filler f;
  GroupRequestBody r = client::BlankGroupBody();
  f.Code(r.GroupCode, a.o.code, "GROUP");
  // An empty GroupLine as the base leaves every field that is not given empty.
  GroupRecordFields(a.o, {}, &f, &r);
  if (!f.ok) return a.Usage(f.error);
  // Type "00" adds the group together with its leader's password digest.
  return GroupWithPassword(a, "00", r, "password of the leader of the new group " + a.o.code,
                           "group " + a.o.code + " added");
}

// A group service whose body names only the group.
int GroupCodeOnly(Admin& a, const char* type, const std::string& done) {
  Filler f;
  GroupRequestBody r = client::BlankGroupBody();
  f.Code(r.GroupCode, a.o.code, "GROUP");
  if (!f.ok) return a.Usage(f.error);
  if (const int rc = a.Open(); rc != 0) return rc;
  return a.Change(client::kGroupManager, type, client::GroupBody(r), done);
}

int GroupDel(Admin& a) {
  // Type "01" needs only the group code.
  return GroupCodeOnly(a, "01",
                       "group " + a.o.code + " deleted with its operators and every right");
}

int GroupPasswd(Admin& a) {
  // Without GROUP the login user's code is used.
  const std::string code = a.o.code.empty() ? a.c.user : a.o.code;
  Filler f;
  GroupRequestBody r = client::BlankGroupBody();
  f.Code(r.GroupCode, code, "GROUP");
  if (!f.ok) return a.Usage(f.error);
  return GroupWithPassword(a, "02", r, "new password of the leader of group " + code,
                           "password of group " + code + " changed");
}

// Every group of the group table, or a failure status (reported).
int ReadGroups(Admin& a, std::vector<client::GroupLine>* groups, bool* refused, Answer* answer) {
  GroupRequestBody r = client::BlankGroupBody();
  // Type "08" with a blank body returns the whole group table.
  if (const int rc = a.Request(client::kGroupManager, "08", client::GroupBody(r), answer);
      rc != 0) {
    return rc;
  }
  *refused = !answer->ok();
  // A refusal is not reported here: the status is 0 with *refused true, and the caller decides how
  // to report it. A non-zero status has already been reported.
  if (*refused) return 0;
  std::string error;
  if (!client::ParseGroups(answer->data, groups, &error)) {
    return a.Failed(ClientStatus::kProtocol, error);
  }
  return 0;
}

int GroupModify(Admin& a) {
  const AdminOptions& o = a.o;
  Filler f;
  GroupRequestBody r = client::BlankGroupBody();
  f.Code(r.GroupCode, o.code, "GROUP");
  GroupRecordFields(o, {}, &f, &r);  // checks the options before anything is asked
  if (!f.ok) return a.Usage(f.error);
  Secret password;
  // A password is read for every change, and its digest is always written into the body.
  if (const int rc = a.Open([&](ClientError* e) {
        return ReadNewSecret(
            o.new_password_file,
            "password of the leader of group " + o.code + " (the present one keeps it)",
            "--new-password-file", password.get(), e);
      });
      rc != 0) {
    return rc;
  }
  // With --replace only the options are sent, and fields that are not given go out empty.
  if (!o.replace) {
    // The change replaces all nine fields: read the group first so that the fields not
    // given keep what they hold.
    std::vector<client::GroupLine> groups;
    bool refused = false;
    Answer answer;
    if (const int rc = ReadGroups(a, &groups, &refused, &answer); rc != 0) return rc;
    if (refused) {
      return a.Refused(answer, {},
                       "the group could not be read to keep the fields not given; a group "
                       "leader gives every field with --replace");
    }
    const client::GroupLine* found = nullptr;
    for (const auto& g : groups) {
      // If several groups match, the last one wins.
      if (client::SameCode(g.group, o.code)) found = &g;
    }
    if (found == nullptr) {
      return a.Failed(ClientStatus::kRefused, "the gateway has no group " + o.code);
    }
    // Refills the record, now with the present values wherever no option was given.
    GroupRecordFields(o, *found, &f, &r);
    // After logon, an error goes through Failed so that the session is logged out.
    if (!f.ok) return a.Failed(ClientStatus::kUsage, f.error);
  }
  std::string ignored;
  client::PutText(r.PasswordDigest, qelt::PasswordDigest(password.text()), "digest", &ignored);
  password.Wipe();
  // Type "04" replaces the group's fields with the record as built.
  return a.Change(client::kGroupManager, "04", client::GroupBody(r),
                  "group " + o.code + " changed");
}

int GroupList(Admin& a, bool one) {
  if (one) {
    Filler f;
    // The probe only checks the form of the code and is never sent.
    GroupRequestBody probe = client::BlankGroupBody();
    f.Code(probe.GroupCode, a.o.code, "GROUP");
    if (!f.ok) return a.Usage(f.error);
  }
  if (const int rc = a.Open(); rc != 0) return rc;
  std::vector<client::GroupLine> groups;
  bool refused = false;
  Answer answer;
  // The whole table is read in both cases; `one` only picks a row from it afterwards.
  if (const int rc = ReadGroups(a, &groups, &refused, &answer); rc != 0) return rc;
  if (refused) return a.Refused(answer);
  Report report = a.Start();
  if (one) {
    const client::GroupLine* found = nullptr;
    for (const auto& g : groups) {
      if (client::SameCode(g.group, a.o.code)) found = &g;
    }
    if (found == nullptr)
      return a.Failed(ClientStatus::kRefused, "the gateway has no group " + a.o.code);
    AddFields(&report, GroupFields(*found));
    return a.Finish(report);
  }
  std::vector<Fields> items;
  for (const auto& g : groups) items.push_back(GroupFields(g));
  AddList(&report, "groups",
          {"GROUP", "NAME", "FIELD2", "FIELD4", "FIELD6", "FIELD7", "FIELD8", "FIELD9"}, items);
  return a.Finish(report);
}

int GroupRightChange(Admin& a, const char* type, const std::string& done) {
  const AdminOptions& o = a.o;
  Filler f;
  GroupRequestBody r = client::BlankGroupBody();
  f.Code(r.GroupCode, o.code, "GROUP");
  f.Text(r.ServiceDomain, o.domain, "--domain");
  f.Text(r.ServiceName, o.service_name, "--name");
  // The same type check as RightFields, but the group body has no right text.
  f.Exact(o.type, 2, "--type");
  f.Text(r.ServiceType, o.type, "--type");
  f.Char(&r.RightKind, o.kind, "--kind");
  if (!f.ok) return a.Usage(f.error);
  if (const int rc = a.Open(); rc != 0) return rc;
  return a.Change(client::kGroupManager, type, client::GroupBody(r), done);
}

int GroupRightList(Admin& a) {
  Filler f;
  GroupRequestBody r = client::BlankGroupBody();
  f.Code(r.GroupCode, a.o.code, "GROUP");
  if (!f.ok) return a.Usage(f.error);
  if (const int rc = a.Open(); rc != 0) return rc;
  Answer answer;
  // Type "03" lists the business rights of the group.
  if (const int rc = a.Request(client::kGroupManager, "03", client::GroupBody(r), &answer);
      rc != 0) {
    return rc;
  }
  if (!answer.ok()) return a.Refused(answer);
  std::vector<client::GroupRightLine> rights;
  std::string error;
  if (!client::ParseGroupRights(answer.data, &rights, &error)) {
    return a.Failed(ClientStatus::kProtocol, error);
  }
  std::vector<Fields> items;
  for (const auto& x : rights) {
    items.push_back({{"group", x.group},
                     {"domain", x.domain},
                     {"name", x.name},
                     {"type", x.type},
                     {"kind", x.kind}});
  }
  Report report = a.Start();
  report.Text("group", a.o.code);
  AddList(&report, "rights", {"GROUP", "DOMAIN", "NAME", "TYPE", "KIND"}, items);
  return a.Finish(report);
}

int GroupFtpList(Admin& a) {
  Filler f;
  GroupRequestBody r = client::BlankGroupBody();
  f.Code(r.GroupCode, a.o.code, "GROUP");
  if (!f.ok) return a.Usage(f.error);
  // Type "09" of the group manager lists the group's file rights through the same path as
  // operators.
  return FtpList(a, client::kGroupManager, "09", client::GroupBody(r), a.o.code);
}

// --- PIN and gateway information -------------------------------------------------------

bool ReadPin(const std::string& file, const std::string& prompt, const char* option, bool twice,
             std::string* pin, ClientError* error) {
  // A new PIN is entered twice through ReadNewSecret, while the present one is read once.
  const bool read = twice ? ReadNewSecret(file, prompt, option, pin, error)
                          : ReadPassword(file, prompt, pin, error);
  if (!read) {
    // ReadNewSecret already rewrites this text, so only a single read without a file needs it
    // here.
    if (!twice && error->status == ClientStatus::kUsage && file.empty()) {
      error->text =
          "no value for the " + prompt + ": give " + option + " FILE or run veld on a terminal";
    }
    return false;
  }
  // A 9-character PIN is refused here, before any connection is made.
  if (pin->empty() || pin->size() > kPinLen) {
    return client::Fail(error, ClientStatus::kUsage,
                        "the " + prompt + " must be 1 to 8 characters");
  }
  return true;
}

int PinChange(Admin& a) {
  Secret old_pin, new_pin;
  // Both PINs are read inside Open, the present one first, before connecting.
  if (const int rc = a.Open([&](ClientError* e) {
        return ReadPin(a.o.old_pin_file, "present PIN of the gateway", "--old-pin-file", false,
                       old_pin.get(), e) &&
               ReadPin(a.o.new_pin_file, "new PIN of the gateway", "--new-pin-file", true,
                       new_pin.get(), e);
      });
      rc != 0) {
    return rc;
  }
  PinChangeBody r{};
  std::string ignored;
  client::PutText(r.OldPin, old_pin.text(), "PIN", &ignored);
  client::PutText(r.NewPin, new_pin.text(), "PIN", &ignored);
  // The PIN texts are wiped once copied into the record, the record once it is encoded, and the
  // body after Change returns, whatever the result.
  old_pin.Wipe();
  new_pin.Wipe();
  std::string body = client::PinBody(r);
  OPENSSL_cleanse(&r, sizeof r);
  const int status =
      a.Change(client::kPinService, "00", body,
               "the gateway's PIN is changed; start it with the new PIN from now on");
  OPENSSL_cleanse(body.data(), body.size());
  return status;
}

int Info(Admin& a) {
  if (const int rc = a.Open(); rc != 0) return rc;
  Answer answer;
  // Type "18" with an empty body returns the version and network type.
  if (const int rc = a.Request(client::kOperatorManager, "18", "", &answer); rc != 0) return rc;
  if (!answer.ok()) return a.Refused(answer);
  client::GateInfo gate;
  std::string error;
  if (!client::ParseGateInfo(answer.data, &gate, &error)) {
    return a.Failed(ClientStatus::kProtocol, error);
  }
  // Kept so that, if the second request is refused, Refused can still print these values.
  const Fields known = {{"version", gate.version}, {"net_type", gate.net_type}};
  Answer cert_answer;
  // A second request on the same session reads the certificate details with type "19".
  if (const int rc = a.Request(client::kOperatorManager, "19", "", &cert_answer); rc != 0) {
    return rc;
  }
  if (!cert_answer.ok()) return a.Refused(cert_answer, known);
  client::CertInfo cert;
  if (!client::ParseCertInfo(cert_answer.data, &cert, &error)) {
    return a.Failed(ClientStatus::kProtocol, error);
  }
  Report report = a.Start();
  AddFields(&report, known);
  AddFields(&report, {{"cert_end_date", cert.cert_end_date},
                      {"today", cert.today},
                      {"device", cert.device},
                      {"long_identifier", cert.long_identifier},
                      {"ext_ftp_right", cert.ext_ftp_right}});
  return a.Finish(report);
}

int Mailboxes(Admin& a) {
  if (const int rc = a.Open(); rc != 0) return rc;
  Answer answer;
  // Type "17" with an empty body returns the mailbox names.
  if (const int rc = a.Request(client::kOperatorManager, "17", "", &answer); rc != 0) return rc;
  if (!answer.ok()) return a.Refused(answer);
  std::vector<std::string> boxes;
  std::string error;
  if (!client::ParseMailboxes(answer.data, &boxes, &error)) {
    return a.Failed(ClientStatus::kProtocol, error);
  }
  std::vector<Fields> items;
  for (const auto& b : boxes) items.push_back({{"mailbox", b}});
  Report report = a.Start();
  AddList(&report, "mailboxes", {"MAILBOX"}, items);
  return a.Finish(report);
}

int Services(Admin& a) {
  if (const int rc = a.Open(); rc != 0) return rc;
  Answer answer;
  // Type "02" with a blank operator body lists the services.
  if (const int rc = a.Request(client::kOperatorManager, "02",
                               client::OperatorBody(client::BlankOperator()), &answer);
      rc != 0) {
    return rc;
  }
  if (!answer.ok()) return a.Refused(answer);
  std::vector<client::ServiceLine> services;
  std::string error;
  if (!client::ParseServices(answer.data, &services, &error)) {
    return a.Failed(ClientStatus::kProtocol, error);
  }
  std::vector<Fields> items;
  for (const auto& s : services) {
    items.push_back({{"domain", s.domain},
                     {"name", s.name},
                     {"type", s.type},
                     {"flag", s.flag},
                     {"description", s.description}});
  }
  Report report = a.Start();
  AddList(&report, "services", {"DOMAIN", "NAME", "TYPE", "FLAG", "DESCRIPTION"}, items);
  return a.Finish(report);
}

}  // namespace

int RunAdmin(const CommonOptions& common, const AdminOptions& options) {
  Admin a(common, options);
  const AdminOptions& o = options;
  // Each lambda captures `a` by reference, so every command uses the one Admin and its session;
  // "group list" and "group show" both go to GroupList.
  const std::map<std::string, std::function<int()>> commands = {
      {"user add", [&] { return UserAdd(a); }},
      {"user del", [&] { return UserDel(a); }},
      {"user show", [&] { return UserShow(a); }},
      {"user list", [&] { return UserList(a); }},
      {"user passwd", [&] { return UserPasswd(a); }},
      {"right grant", [&] { return RightGrant(a); }},
      {"right revoke", [&] { return RightRevoke(a); }},
      {"right change", [&] { return RightModify(a); }},
      {"right list", [&] { return RightList(a); }},
      {"ftp-right grant", [&] { return UserFtpGrant(a); }},
      {"ftp-right revoke", [&] { return UserFtpRevoke(a); }},
      {"ftp-right change", [&] { return UserFtpModify(a); }},
      {"ftp-right list", [&] { return UserFtpList(a); }},
      {"group add", [&] { return GroupAdd(a); }},
      {"group del", [&] { return GroupDel(a); }},
      {"group change", [&] { return GroupModify(a); }},
      {"group passwd", [&] { return GroupPasswd(a); }},
      {"group list", [&] { return GroupList(a, false); }},
      {"group show", [&] { return GroupList(a, true); }},
      {"group right grant",
       [&] {
         return GroupRightChange(a, "05", "right " + RightName(o) + " granted to group " + o.code);
       }},
      {"group right revoke",
       [&] {
         return GroupRightChange(
             a, "06",
             "right " + RightName(o) + " withdrawn from group " + o.code + " and its operators");
       }},
      {"group right list", [&] { return GroupRightList(a); }},
      {"group ftp-right grant",
       [&] {
         return FtpChange(
             a, client::kGroupManager, "10", false,
             "file right " + FtpName(o.mailbox, o.path, o.rights) + " granted to group " + o.code);
       }},
      {"group ftp-right revoke",
       [&] {
         return FtpChange(a, client::kGroupManager, "11", false,
                          "file right " + FtpName(o.mailbox, o.path, o.rights) +
                              " withdrawn from group " + o.code);
       }},
      {"group ftp-right change",
       [&] {
         return FtpChange(a, client::kGroupManager, "12", true,
                          "file right " + o.path + " of group " + o.code + " changed to " +
                              FtpName(o.new_mailbox.empty() ? o.mailbox : o.new_mailbox, o.path,
                                      o.new_rights.empty() ? o.rights : o.new_rights));
       }},
      {"group ftp-right list", [&] { return GroupFtpList(a); }},
      {"pin change", [&] { return PinChange(a); }},
      {"info", [&] { return Info(a); }},
      {"mailboxes", [&] { return Mailboxes(a); }},
      {"services", [&] { return Services(a); }},
  };
  // The lookup needs the exact full text, such as "group right grant".
  const auto it = commands.find(o.command);
  if (it == commands.end()) return a.Usage("no such admin command: " + o.command);
  return it->second();
}

}  // namespace veld::cli
