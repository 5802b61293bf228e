// veld admin run as a process against a scripted gateway: the exact request bodies of the
// operator, group and PIN services (offsets, widths, padding, password digests computed
// here with the openssl command line), the reading of data replies into tables and JSON,
// refusals with their code, text and exit status, and that no secret is taken from the
// command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_gateway.h"
#include "platform/text_encoding.h"
#include "support/child_process.h"

namespace veld::client {
namespace {

using testing::FakeConn;
using testing::FakeGateway;
using testing::Pad;

std::string Veld() { return veld::testing::BinDir() + "/veld"; }

struct VeldRun {
  int status = -1;
  std::string output;  // stdout and stderr
};

// The veld binary is put in front of the arguments and 60000 is passed to RunProgram as its limit.
VeldRun RunVeld(std::vector<std::string> args) {
  args.insert(args.begin(), Veld());
  VeldRun run;
  run.status = veld::testing::RunProgram(args, {}, &run.output, 60000);
  return run;
}

std::string Spaces(size_t n) { return std::string(n, ' '); }
// The gateway's text is GBK, so names and notes written here in UTF-8 are converted before they go
// into expected bodies or scripted answers.
std::string Gbk(const char* utf8) { return platform::Utf8ToGbk(utf8); }

// One admin command against a fake gateway that logs `user` in with the password "pw",
// answers the requests in turn with `answers` (whole payloads: MSGTYPE, header, data) and
// the logout. The requests it read are kept, as plain payloads.
class AdminRun {
 public:
  // The secrets are written to files because veld admin takes passwords and PINs only from files;
  // each AdminRun gets its own temporary root.
  AdminRun(const std::string& user, std::vector<std::string> answers)
      : user_(user), answers_(std::move(answers)) {
    veld::testing::WriteFile(root_.Sub("pw"), "pw\n");
    veld::testing::WriteFile(root_.Sub("newpw"), "n3wSecret\n");
    veld::testing::WriteFile(root_.Sub("oldpin"), "1234\n");
    veld::testing::WriteFile(root_.Sub("newpin"), "abcd5678\n");
  }

  // A new gateway is started for each run; its handler logs the user in, then for each scripted
  // answer reads one request, keeps it and sends the answer, and finally accepts the logout.
  VeldRun Run(const std::vector<std::string>& command, bool json = false) {
    FakeGateway gateway([this](FakeConn& conn) {
      const auto seen = testing::AcceptLogon(conn, root_.path(), user_, "pw");
      for (const std::string& answer : answers_) {
        const std::string request = conn.ReadPlain(seen.key);
        // An empty read means the client sent no further request, for instance after a refusal or
        // a check that ends the command; the handler then returns without waiting for a logout.
        if (request.empty()) return;
        requests_.push_back(request);
        conn.SendPlain(seen.key, answer);
      }
      testing::AcceptLogout(conn, seen.key);
    });
    std::vector<std::string> args = {"admin"};
    args.insert(args.end(), command.begin(), command.end());
    // The login options go after the command, with a timeout of 5 so a client that waits for an
    // answer never given still ends.
    for (const std::string& a : {std::string("--port"), std::to_string(gateway.port()),
                                 std::string("-u"), user_, std::string("--password-file"),
                                 root_.Sub("pw"), std::string("--timeout"), std::string("5")}) {
      args.push_back(a);
    }
    if (json) args.push_back("--json");
    const VeldRun run = RunVeld(args);
    // Joining waits for the gateway's handler to finish, so requests_ holds every request it read
    // before the caller looks at it.
    gateway.Join();
    return run;
  }

  std::string File(const char* name) const { return root_.Sub(name); }
  // The stored-password digest of `password`, computed by openssl.
  std::string Digest(std::string password) const {
    // Passwords under 8 characters are space-padded to 8 before hashing, so "pw" is hashed as "pw"
    // and six spaces; longer ones are hashed as they are.
    if (password.size() < 8) password.resize(8, ' ');
    return testing::OpensslHashHex(root_.path(), password);
  }
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  veld::testing::TempRoot root_;
  std::string user_;
  std::vector<std::string> answers_;
  std::vector<std::string> requests_;
};

// MSGTYPE and header of an answer of `data.size()` bytes, then the data.
std::string Answer(const std::string& msgtype, const std::string& retcode,
                   const std::string& note_gbk, const std::string& data = "") {
  // The head's data size is taken from data.size(), so the scripted answer always announces
  // exactly the bytes that follow.
  return testing::ReplyHead(msgtype, retcode, note_gbk, data.size()) + data;
}

// Ok is an E7 answer with RETCODE 0000, no note and no data, which every change in these tests
// expects.
std::string Ok() { return Answer("E7", "0000", ""); }

// The request header fields that matter: MSGTYPE, domain, name, type, user, DataSize.
struct Head {
  std::string msgtype, domain, name, type, user;
  size_t data_size;
};
// Offsets follow the 128-byte request head: MSGTYPE 0, domain 28, name 44, type 60, user 62 and
// the 9-digit DataSize at 78; std::stoul throws when the size is not digits.
Head HeadOf(const std::string& request) {
  return Head{request.substr(0, 2),   request.substr(28, 16),
              request.substr(44, 16), request.substr(60, 2),
              request.substr(62, 8),  static_cast<size_t>(std::stoul(request.substr(78, 9)))};
}

// The 225-byte operator body, field by field (spec offsets in the comments).
struct OperatorBody {
  std::string name, group, user, digest, field4, old_digest, new_digest, field6, field7, field8;
  char field9 = ' ';
  std::string domain, service, type, text;
  char kind = ' ';
  // Widths add up to 225; fields left unset go out as spaces, field9 and kind default to one space
  // each.
  std::string Bytes() const {
    return Pad(name, 40) + Pad(group, 8) + Pad(user, 8) + Pad(digest, 32) +  // 0, 40, 48, 56
           Pad(field4, 10) + Pad(old_digest, 32) + Pad(new_digest, 32) +     // 88, 98, 130
           Pad(field6, 8) + Pad(field7, 8) + Pad(field8, 8) +                // 162, 170, 178
           std::string(1, field9) + Pad(domain, 16) + Pad(service, 16) +     // 186, 187, 203
           Pad(type, 2) + Pad(text, 3) + std::string(1, kind);               // 219, 221, 224
  }
};

// The 197-byte group body.
struct GroupBody {
  std::string name, field2, group, field4, digest, field6, field7, field8;
  char field9 = ' ';
  std::string domain, service, type;
  char kind = ' ';
  // Widths add up to 197: 40 + 15 + 8 + 10 + 32 + 8 + 8 + 8 + 1, then 32 bytes that are always
  // blank, then 16 + 16 + 2 + 1.
  std::string Bytes() const {
    return Pad(name, 40) + Pad(field2, 15) + Pad(group, 8) + Pad(field4, 10) + Pad(digest, 32) +
           Pad(field6, 8) + Pad(field7, 8) + Pad(field8, 8) + std::string(1, field9) + Spaces(32) +
           Pad(domain, 16) + Pad(service, 16) + Pad(type, 2) + std::string(1, kind);
  }
};

std::string FtpRight(const std::string& code, const std::string& mailbox, const std::string& path,
                     const std::string& rights) {
  // The rights are appended unpadded, so with four characters one entry is 8 + 8 + 50 + 4 = 70
  // bytes; the change case puts two entries back to back.
  return Pad(code, 8) + Pad(mailbox, 8) + Pad(path, 50) + rights;
}

// A 123-byte user record as the gateway lists it: the digest blank.
std::string UserLine(const std::string& name_gbk, const std::string& group, const std::string& user,
                     const std::string& field4) {
  // 40 + 8 + 8 + 10 + 32 + 8 + 16 + 1 = 123 bytes; the 16 blanks and the last space stand where
  // field7, field8 and field9 read as empty in the JSON below.
  return Pad(name_gbk, 40) + Pad(group, 8) + Pad(user, 8) + Pad(field4, 10) + Spaces(32) +
         Pad("F6", 8) + Spaces(16) + " ";
}

std::string GroupLine(const std::string& name_gbk, const std::string& field2,
                      const std::string& group, const std::string& field4) {
  // Same shape with the 15-byte field2, giving 130 bytes; field6 is "G6" and the last byte,
  // field9, is 'Z'.
  return Pad(name_gbk, 40) + Pad(field2, 15) + Pad(group, 8) + Pad(field4, 10) + Spaces(32) +
         Pad("G6", 8) + Spaces(16) + "Z";
}

TEST(VeldAdmin, EveryChangeSendsItsBodyByteForByte) {
  struct Case {
    const char* what;
    const char* user;  // who logs in
    std::vector<std::string> command;
    const char* service;
    const char* type;
    std::string body;  // built below from the layouts; digests need the run's openssl
  };
  // This AdminRun is never run: it supplies only its files and Digest, which needs the openssl
  // command line in its temporary root.
  AdminRun digests("X", {});
  const std::string new_digest = digests.Digest("n3wSecret");
  const std::string login_digest = digests.Digest("pw");
  OperatorBody add;
  add.name = Gbk("张三");
  add.group = "GRP1";
  add.user = "OP02";
  add.digest = new_digest;
  add.field4 = "F4";
  add.field9 = 'Y';
  OperatorBody del;
  del.user = "OP02";
  OperatorBody passwd;
  passwd.user = "OP01";
  passwd.old_digest = login_digest;
  passwd.new_digest = new_digest;
  OperatorBody grant;
  grant.user = "OP02";
  grant.domain = "KESTRA";
  grant.service = "QUERY";
  grant.type = "01";
  grant.text = "001";
  grant.kind = 'S';
  // Revoke starts from the grant body, adds the group and clears the text; change keeps the group
  // blank and sends the new text.
  OperatorBody revoke = grant;
  revoke.group = "GRP1";
  revoke.text = "";
  OperatorBody change = grant;
  change.text = "011";
  GroupBody group_add;
  group_add.group = "GRP2";
  group_add.name = Gbk("二组");
  group_add.field2 = "desk";
  group_add.digest = new_digest;
  GroupBody group_passwd;
  group_passwd.group = "GRP2";
  group_passwd.digest = new_digest;
  GroupBody group_grant;
  group_grant.group = "GRP2";
  group_grant.domain = "KESTRA";
  group_grant.service = "QUERY";
  group_grant.type = "**";
  group_grant.kind = 'S';
  GroupBody group_del;
  group_del.group = "GRP2";
  const std::string pw = "--new-password-file";

  // Each case names who logs in, the admin command, and the service name, type code and body it
  // must produce; the PIN body is the old PIN padded to 8 followed by the new one, unpadded.
  const std::vector<Case> cases = {
      {"user add",
       "GRP1",
       {"user", "add", "OP02", "--name", "张三", "--field4", "F4", "--field9", "Y", pw,
        digests.File("newpw")},
       "OPERATOR_MANAGER",
       "03",
       add.Bytes()},
      {"user del", "GRP1", {"user", "del", "OP02"}, "OPERATOR_MANAGER", "04", del.Bytes()},
      {"user passwd",
       "OP01",
       {"user", "passwd", pw, digests.File("newpw")},
       "OPERATOR_MANAGER",
       "08",
       passwd.Bytes()},
      {"right grant",
       "GRP1",
       {"right", "grant", "OP02", "--domain", "KESTRA", "--name", "QUERY", "--type", "01"},
       "OPERATOR_MANAGER",
       "09",
       grant.Bytes()},
      {"right revoke",
       "GRP1",
       {"right", "revoke", "OP02", "--domain", "KESTRA", "--name", "QUERY", "--type", "01"},
       "OPERATOR_MANAGER",
       "10",
       revoke.Bytes()},
      {"right change",
       "GRP1",
       {"right", "change", "OP02", "--domain", "KESTRA", "--name", "QUERY", "--type", "01",
        "--text", "011"},
       "OPERATOR_MANAGER",
       "12",
       change.Bytes()},
      {"ftp-right grant",
       "GRP1",
       {"ftp-right", "grant", "OP02", "--mailbox", "MB01", "--path", "*.txt", "--rights", "0100"},
       "OPERATOR_MANAGER",
       "14",
       FtpRight("OP02", "MB01", "*.txt", "0100")},
      {"ftp-right change",
       "GRP1",
       {"ftp-right", "change", "OP02", "--mailbox", "MB01", "--path", "*.txt", "--rights", "0100",
        "--new-rights", "1100"},
       "OPERATOR_MANAGER",
       "16",
       FtpRight("OP02", "MB01", "*.txt", "1100") + FtpRight("OP02", "MB01", "*.txt", "0100")},
      {"group add",
       "GATE0001",
       {"group", "add", "GRP2", "--name", "二组", "--field2", "desk", pw, digests.File("newpw")},
       "GROUP_MANAGER",
       "00",
       group_add.Bytes()},
      {"group del", "GATE0001", {"group", "del", "GRP2"}, "GROUP_MANAGER", "01", group_del.Bytes()},
      {"group passwd",
       "GATE0001",
       {"group", "passwd", "GRP2", pw, digests.File("newpw")},
       "GROUP_MANAGER",
       "02",
       group_passwd.Bytes()},
      {"group right grant",
       "GATE0001",
       {"group", "right", "grant", "GRP2", "--domain", "KESTRA", "--name", "QUERY", "--type", "**"},
       "GROUP_MANAGER",
       "05",
       group_grant.Bytes()},
      {"group ftp-right revoke",
       "GATE0001",
       {"group", "ftp-right", "revoke", "GRP2", "--mailbox", "********", "--path", "*.*",
        "--rights", "1111"},
       "GROUP_MANAGER",
       "11",
       FtpRight("GRP2", "********", "*.*", "1111")},
      {"pin change",
       "GATE0001",
       {"pin", "change", "--old-pin-file", digests.File("oldpin"), "--new-pin-file",
        digests.File("newpin")},
       "PIN_SERVICE",
       "00",
       "1234    abcd5678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh gateway with a single Ok answer, so exactly one request is expected
    // and a second one would find no answer.
    AdminRun run(c.user, {Ok()});
    const VeldRun veld = run.Run(c.command);
    EXPECT_EQ(veld.status, 0) << veld.output;
    ASSERT_EQ(run.requests().size(), 1u) << veld.output;
    const std::string& request = run.requests()[0];
    const Head head = HeadOf(request);
    // Every change goes out as MSGTYPE E6 to domain GATE_MANAGER, with the service in the name
    // field and the login user in the user field.
    EXPECT_EQ(head.msgtype, "E6");
    EXPECT_EQ(head.domain, Pad("GATE_MANAGER", 16));
    EXPECT_EQ(head.name, Pad(c.service, 16));
    EXPECT_EQ(head.type, c.type);
    EXPECT_EQ(head.user, Pad(c.user, 8));
    EXPECT_EQ(head.data_size, c.body.size());
    // The body starts right after the 128-byte head.
    EXPECT_EQ(request.substr(128), c.body);
    // Secrets travel as digests only.
    EXPECT_EQ(request.find("n3wSecret"), std::string::npos);
    EXPECT_NE(veld.output.find("result: "), std::string::npos) << veld.output;
  }
}

TEST(VeldAdmin, ListsPrintTablesAndJson) {
  const std::string users =
      UserLine(Gbk("张三"), "GRP1", "OP01", "F4") + UserLine("Li Si", "GRP1", "OP02", "");
  {
    // Run once without --json to check the table form; the table shows the GBK name converted back
    // to UTF-8.
    AdminRun run("GRP1", {Answer("E7", "0000", "", users)});
    const VeldRun veld = run.Run({"user", "list"});
    EXPECT_EQ(veld.status, 0) << veld.output;
    ASSERT_EQ(run.requests().size(), 1u);
    EXPECT_EQ(HeadOf(run.requests()[0]).type, "07");
    // The user-list request carries the logged-in leader's group at body offset 40, the group
    // field of the operator body.
    EXPECT_EQ(run.requests()[0].substr(128 + 40, 8), "GRP1    ");  // the leader's group
    EXPECT_NE(veld.output.find("count: 2"), std::string::npos) << veld.output;
    EXPECT_NE(veld.output.find("  OP01  GRP1   张三   F4"), std::string::npos) << veld.output;
    EXPECT_NE(veld.output.find("  OP02  GRP1   Li Si"), std::string::npos) << veld.output;
  }
  struct Case {
    const char* what;
    const char* user;
    std::vector<std::string> command;
    std::vector<std::string> answers;
    const char* json;  // what the one JSON object holds after "ok" and "command"
  };
  // Each case is run with --json; the expected text is only a part of the one object, so it may
  // end inside an array. The info case needs two answers because the command sends two requests,
  // the second answer repeating the first and adding the certificate date, today, device and two
  // flags.
  const std::vector<Case> cases = {
      {"users",
       "GRP1",
       {"user", "list"},
       {Answer("E7", "0000", "", users)},
       R"("group":"GRP1","count":2,"users":[{"user":"OP01","group":"GRP1","name":"张三","field4":"F4","field6":"F6","field7":"","field8":"","field9":""},)"},
      {"one user",
       "OP01",
       {"user", "show", "op01"},
       {Answer("F1", "0000", "", users.substr(0, 123))},
       R"("user":"OP01","group":"GRP1","name":"张三","field4":"F4")"},
      {"groups",
       "GATE0001",
       {"group", "list"},
       {Answer("E7", "0000", "",
               GroupLine("One", "desk", "GRP1", "") + GroupLine("", "", "GRP2", "x"))},
       R"("count":2,"groups":[{"group":"GRP1","name":"One","field2":"desk","field4":"","field6":"G6","field7":"","field8":"","field9":"Z"},{"group":"GRP2")"},
      {"operator rights",
       "GRP1",
       {"right", "list", "OP01"},
       {Answer("F1", "0000", "",
               Pad("", 8) + Pad("OP01", 8) + Pad("KESTRA", 16) + Pad("HALL", 16) + "02" + "0  " +
                   "S" + Pad("GRP1", 8) + Pad("OP01", 8) + Pad("KESTRA", 16) + Pad("QUERY", 16) +
                   "01" + "001" + "S")},
       R"("user":"OP01","count":2,"rights":[{"group":"","user":"OP01","domain":"KESTRA","name":"HALL","type":"02","text":"0","kind":"S"},{"group":"GRP1")"},
      {"group rights",
       "GRP1",
       {"group", "right", "list", "GRP1"},
       {Answer("E7", "0000", "", Pad("GRP1", 8) + Pad("KESTRA", 16) + Pad("QUERY", 16) + "**S")},
       R"("count":1,"rights":[{"group":"GRP1","domain":"KESTRA","name":"QUERY","type":"**","kind":"S"}])"},
      {"file rights of a group's operators",
       "GRP1",
       {"ftp-right", "list", "--all"},
       {Answer("F1", "0000", "", FtpRight("OP01", "MB01", "*.txt", "1100"))},
       R"("of":"every operator of group GRP1","count":1,"ftp_rights":[{"code":"OP01","mailbox":"MB01","path":"*.txt","rights":"1100","grants":"upload, download"}])"},
      {"mailboxes",
       "GRP1",
       {"mailboxes"},
       {Answer("E7", "0000", "", std::string("MB01\0\0\0\0", 8) + "MAILBOX2")},
       R"("count":2,"mailboxes":[{"mailbox":"MB01"},{"mailbox":"MAILBOX2"}])"},
      {"information",
       "OP01",
       {"info"},
       {Answer("E7", "0000", "", "1.02.03 2"),
        Answer("E7", "0000", "",
               "1.02.03 2" + std::string("20271231") + "20260115" + Pad("SoftDevice", 20) + "01")},
       R"("version":"1.02.03","net_type":"2","cert_end_date":"20271231","today":"20260115","device":"SoftDevice","long_identifier":"0","ext_ftp_right":"1"})"},
      {"service catalogue",
       "OP01",
       {"services"},
       {Answer("E7", "0000", "", "")},
       R"("count":0,"services":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AdminRun run(c.user, c.answers);
    const VeldRun veld = run.Run(c.command, true);
    EXPECT_EQ(veld.status, 0) << veld.output;
    // rfind with position 0 only matches at the start, so the output must begin with this object
    // rather than merely contain it.
    EXPECT_EQ(veld.output.rfind("{\"ok\":true,\"command\":", 0), 0u) << veld.output;
    EXPECT_NE(veld.output.find(c.json), std::string::npos) << veld.output;
  }
  // The request of the file-right list of a group's operators names every user.
  AdminRun all("GRP1", {Answer("F1", "0000", "", "")});
  all.Run({"ftp-right", "list", "--all"});
  ASSERT_EQ(all.requests().size(), 1u);
  // Offset 48 of the body is the user field of the operator layout, filled with eight asterisks to
  // mean every user.
  EXPECT_EQ(all.requests()[0].substr(128 + 48, 8), "********");
}

TEST(VeldAdmin, RefusalsShowTheirCodeAndTextAndEndWithStatusOne) {
  const std::string exists = Gbk("该用户已经存在!");
  // A non-zero RETCODE with a GBK note is a refusal: status 1, and the note printed in UTF-8 after
  // its code.
  AdminRun text("GRP1", {Answer("E7", "E002", exists)});
  VeldRun veld = text.Run({"user", "del", "OP02"});
  EXPECT_EQ(veld.status, 1) << veld.output;
  EXPECT_NE(veld.output.find("veld: error: refused with RETCODE E002: 该用户已经存在!"),
            std::string::npos)
      << veld.output;

  AdminRun json("GRP1", {Answer("E7", "E001", Gbk("只有组长才有此权限!"))});
  veld = json.Run({"mailboxes"}, true);
  EXPECT_EQ(veld.status, 1) << veld.output;
  // With --json a refusal is one object that begins with ok false, status refused, the command,
  // the RETCODE and the converted note.
  EXPECT_EQ(veld.output.rfind("{\"ok\":false,\"status\":\"refused\",\"command\":\"mailboxes\","
                              "\"retcode\":\"E001\",\"note\":\"只有组长才有此权限!\"",
                              0),
            0u)
      << veld.output;

  // The certificate part refused: what the first answer told is still shown.
  AdminRun info("OP01", {Answer("E7", "0000", "", "1.02.03 2"),
                         Answer("E7", "E008", Gbk("获取证书信息失败!"))});
  veld = info.Run({"info"});
  EXPECT_EQ(veld.status, 1) << veld.output;
  EXPECT_NE(veld.output.find("version: 1.02.03"), std::string::npos) << veld.output;
  EXPECT_NE(veld.output.find("RETCODE E008: 获取证书信息失败!"), std::string::npos);

  // Data that is no whole number of records is no valid answer.
  AdminRun torn("GRP1", {Answer("E7", "0000", "", std::string(100, 'x'))});
  // 100 bytes is no multiple of the 123-byte user record, so the answer is rejected with status 6
  // rather than partly read.
  veld = torn.Run({"user", "list"});
  EXPECT_EQ(veld.status, 6) << veld.output;
  EXPECT_NE(veld.output.find("no whole number of 123-byte user"), std::string::npos);
}

TEST(VeldAdmin, GroupChangeKeepsTheFieldsNotGiven) {
  // The group as the gateway lists it, then the change is accepted.
  AdminRun run("GATE0001", {Answer("E7", "0000", "",
                                   GroupLine("Old", "desk", "GRP0", "") +
                                       GroupLine(Gbk("二组"), "front", "GRP2", "F4")),
                            Ok()});
  const VeldRun veld = run.Run(
      {"group", "change", "grp2", "--field4", "NEW4", "--new-password-file", run.File("newpw")});
  EXPECT_EQ(veld.status, 0) << veld.output;
  ASSERT_EQ(run.requests().size(), 2u) << veld.output;
  EXPECT_EQ(HeadOf(run.requests()[0]).type, "08");
  EXPECT_EQ(HeadOf(run.requests()[1]).type, "04");
  // The expected body is GRP2's listed record with the given field4 and the new digest laid over
  // it; the group is sent as typed, lowercase, though the listed record was found as GRP2.
  GroupBody expected;
  expected.name = Gbk("二组");
  expected.field2 = "front";
  expected.group = "grp2";
  expected.field4 = "NEW4";
  expected.digest = run.Digest("n3wSecret");
  expected.field6 = "G6";
  expected.field9 = 'Z';
  EXPECT_EQ(run.requests()[1].substr(128), expected.Bytes());

  // With --replace nothing is read and the fields not given go blank.
  AdminRun replace("GRP2", {Ok()});
  replace.Run({"group", "change", "GRP2", "--replace", "--name", "Mine", "--new-password-file",
               replace.File("newpw")});
  ASSERT_EQ(replace.requests().size(), 1u);
  GroupBody blank;
  blank.name = "Mine";
  blank.group = "GRP2";
  blank.digest = replace.Digest("n3wSecret");
  EXPECT_EQ(replace.requests()[0].substr(128), blank.Bytes());

  // A group that is not there is not changed.
  AdminRun missing("GATE0001", {Answer("E7", "0000", "", GroupLine("Old", "", "GRP0", ""))});
  const VeldRun none = missing.Run(
      {"group", "change", "GRP9", "--name", "x", "--new-password-file", missing.File("newpw")});
  // Only the list request was sent; the change is not, and the command ends with status 1.
  EXPECT_EQ(none.status, 1) << none.output;
  EXPECT_EQ(missing.requests().size(), 1u);
  EXPECT_NE(none.output.find("no group GRP9"), std::string::npos);
}

// Secrets on the command line and values that do not fit their fields are refused with
// status 2 before anything is sent: the port has no listener, so a try would end with 3.
TEST(VeldAdmin, NoSecretFromTheCommandLineAndNoBadValueIsSent) {
  veld::testing::TempRoot root;
  veld::testing::WriteFile(root.Sub("pw"), "pw\n");
  veld::testing::WriteFile(root.Sub("long"), "123456789\n");
  // A free port with no listener: a command that got as far as connecting would fail there rather
  // than hang.
  const std::string port = std::to_string(veld::testing::FreePort());
  const std::vector<std::string> login = {"--port",          port,          "-u", "GATE0001",
                                          "--password-file", root.Sub("pw")};
  struct Case {
    std::vector<std::string> command;
    const char* message;
  };
  // The first four cases give a secret on the command line, as an option or as an extra argument;
  // the rest give values that do not fit their fields.
  const std::vector<Case> cases = {
      {{"user", "add", "OP02", "--password", "secret"}, "--password"},
      {{"user", "passwd", "--new-password", "secret"}, "--new-password"},
      {{"pin", "change", "--pin", "1234"}, "--pin"},
      {{"user", "add", "OP02", "secret"}, "secret"},
      // Too long a PIN is refused before any connection is tried.
      {{"pin", "change", "--old-pin-file", root.Sub("long"), "--new-pin-file", root.Sub("long")},
       "must be 1 to 8 characters"},
      {{"ftp-right", "grant", "OP02", "--mailbox", "MB", "--path", "*", "--rights", "12"},
       "four characters 0 or 1"},
      {{"user", "add", "OPERATOR09"}, "longer than 8 bytes"},
      {{"user", "add", "OP02", "--name", "\xF0\x9F\x98\x80"}, "a character GBK cannot write"},
      {{"right", "grant", "OP02", "--domain", "KESTRA", "--name", "Q", "--type", "1"},
       "--type must be 2 characters"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"admin"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    args.insert(args.end(), login.begin(), login.end());
    const VeldRun run = RunVeld(args);
    EXPECT_EQ(run.status, 2) << c.message << ": " << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
  // Without a terminal and without a file there is no new password to be had.
  std::vector<std::string> detached = {
      "/usr/bin/setsid", "-w", Veld(), "admin", "user", "add", "OP02"};
  detached.insert(detached.end(), login.begin(), login.end());
  std::string output;
  EXPECT_EQ(veld::testing::RunProgram(detached, {}, &output, 30000), 2) << output;
  EXPECT_NE(output.find("give --new-password-file FILE"), std::string::npos) << output;
}

TEST(VeldAdmin, EveryCommandsHelpSaysWhoMayUseItWithAnExample) {
  const std::vector<std::vector<std::string>> commands = {{"user", "add"},
                                                          {"user", "del"},
                                                          {"user", "show"},
                                                          {"user", "list"},
                                                          {"user", "passwd"},
                                                          {"right", "grant"},
                                                          {"right", "revoke"},
                                                          {"right", "change"},
                                                          {"right", "list"},
                                                          {"ftp-right", "grant"},
                                                          {"ftp-right", "revoke"},
                                                          {"ftp-right", "change"},
                                                          {"ftp-right", "list"},
                                                          {"group", "add"},
                                                          {"group", "del"},
                                                          {"group", "change"},
                                                          {"group", "passwd"},
                                                          {"group", "list"},
                                                          {"group", "show"},
                                                          {"pin", "change"},
                                                          {"info"},
                                                          {"mailboxes"},
                                                          {"services"},
                                                          {"group", "right", "grant"},
                                                          {"group", "right", "list"},
                                                          {"group", "ftp-right", "change"}};
  // The command is copied by value, so "admin" and "--help" are added to a copy and not to the
  // list.
  for (std::vector<std::string> command : commands) {
    command.insert(command.begin(), "admin");
    command.push_back("--help");
    const VeldRun run = RunVeld(command);
    // For one-word commands such as info, command[2] is "--help", which still makes the trace name
    // unique.
    SCOPED_TRACE(command[1] + " " + command[2]);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("Who may use it: "), std::string::npos) << run.output;
    // Each help text must say who may use the command and give at least one example that starts
    // with "veld admin".
    EXPECT_NE(run.output.find("Example:\n  veld admin "), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace veld::client
