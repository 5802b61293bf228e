/*
 * Tests of the group-manager service, which handles group requests sent through the local
 * dispatcher. The fixture seeds all six right tables, saves each one encrypted under the gateway
 * PIN, and loads them back. Each Request frames an E6 message into the session's input buffer,
 * runs HandleLocalMessage and reads the E7 reply from the other end of a socketpair. Render turns
 * every table into sorted, trimmed, slash-joined lines. That lets tests compare whole states
 * regardless of list order, and Stored also checks that memory matches a fresh load from disk.
 * Unsavable makes one table refuse saves, so tests can check refusals and rollback.
 */
#include "services/group_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "config/permission_tables.h"
#include "platform/text_encoding.h"
#include "services/client_frames.h"
#include "services/group_ftp_rights.h"
#include "services/local_dispatch.h"
#include "services/session_record.h"
#include "support/transport_fixture.h"
#include "wire/frame_view.h"
#include "wire/message_records.h"

namespace veld::testing {
namespace {

using platform::Utf8ToGbk;

// Serves as the gateway PIN and as the key for every table save and load, so Disk() can read back
// what the fixture wrote.
constexpr char kPin[] = "PIN12345";
// 32 characters each, the width of the digest field in GroupBody, so a digest fills the field
// without padding.
const std::string kDigest1(32, 'a');
const std::string kDigest2(32, 'b');

// `text` cut or padded with spaces to `width`.
std::string Pad(const std::string& text, size_t width) {
  // Cuts first, then pads, so Pad("G1", 8) gives "G1" plus six spaces and Pad("toolong", 3) gives
  // "too".
  std::string out = text.substr(0, width);
  out.resize(width, ' ');
  return out;
}

// The 197-byte group request body, field by field.
struct GroupFields {
  // Empty fields become all spaces once padded, and kind defaults to one space. The widths in
  // GroupBody add up to 40+15+8+10+32+8+8+8+1+32+16+16+2+1 = 197.
  std::string code = "";
  std::string digest = "";
  std::string domain = "";
  std::string name = "";
  std::string type = "";
  std::string kind = " ";
  std::string field1 = "Sales desk";
  std::string field2 = "0571-8888";
  std::string field4 = "2026050401";
  std::string field6 = "F6";
  std::string field7 = "F7";
  std::string field8 = "F8";
  std::string field9 = "9";
};

// The layout runs field1, field2, code, field4, digest, fields 6 to 9, a 32-byte blank run, then
// domain, name, type and kind. The code therefore sits at offset 55 and the digest at offset 73.
std::string GroupBody(const GroupFields& f) {
  return Pad(f.field1, 40) + Pad(f.field2, 15) + Pad(f.code, 8) + Pad(f.field4, 10) +
         Pad(f.digest, 32) + Pad(f.field6, 8) + Pad(f.field7, 8) + Pad(f.field8, 8) +
         Pad(f.field9, 1) + std::string(32, ' ') + Pad(f.domain, 16) + Pad(f.name, 16) +
         Pad(f.type, 2) + Pad(f.kind, 1);
}

// The digest stays blank and every other field keeps its GroupFields default, which is enough for
// requests that only look up a group.
std::string CodeBody(const std::string& code) { return GroupBody({.code = code}); }

std::string RightBody(const std::string& code, const std::string& name, const std::string& type,
                      const std::string& kind = "S") {
  // Group-right requests reuse the group body and fill only the service domain, name, type and
  // right kind behind the fixed group fields.
  return GroupBody({.code = code, .domain = "KESTRA", .name = name, .type = type, .kind = kind});
}

// A 70-byte group FTP right.
std::string FtpBody(const std::string& code, const std::string& file_class,
                    const std::string& pattern, const std::string& rights) {
  // 8 + 8 + 50 + 4 = 70 bytes. Modify requests send two of these back to back, 140 bytes.
  return Pad(code, 8) + Pad(file_class, 8) + Pad(pattern, 50) + Pad(rights, 4);
}

std::string Trim(const char* text) {
  std::string s(text);
  // Only trailing spaces go. For an all-space field find_last_not_of gives npos, npos + 1 wraps to
  // 0, and the string is emptied. Leading spaces stay.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// The six tables rendered as sorted text lines, fields trimmed and joined by '/'.
struct Tables {
  // The member order matches the order Render passes the lists in.
  std::vector<std::string> groups, users, user_rights, group_rights, user_ftp, group_ftp;
  // The defaulted comparison checks all six vectors, so one extra or missing line in any table
  // fails an EXPECT_EQ.
  bool operator==(const Tables&) const = default;
};

// googletest calls this to print Tables values when an expectation fails, one table per line with
// each record in brackets.
void PrintTo(const Tables& t, std::ostream* os) {
  const auto list = [os](const char* name, const std::vector<std::string>& lines) {
    *os << "\n  " << name << ":";
    for (const std::string& line : lines) *os << " [" << line << "]";
  };
  list("groups", t.groups);
  list("users", t.users);
  list("user_rights", t.user_rights);
  list("group_rights", t.group_rights);
  list("user_ftp", t.user_ftp);
  list("group_ftp", t.group_ftp);
}

// A group's line: code, digest and fields 1, 2, 4, 6, 7, 8 and 9.
std::string GroupLine(const std::vector<std::string>& fields) {
  // Joins with '/' exactly as Line(GroupRecord) does. {"G1", digest, "First group", "", "", "",
  // "", "", "1"} gives "G1/<digest>/First group//////1".
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) line += (i == 0 ? "" : "/") + fields[i];
  return line;
}

// Field9 is a single char and is written as is, untrimmed. Field3, the blank run and the right
// fields of the body are not part of a group's line.
std::string Line(const GroupRecord& r) {
  return Trim(r.GroupCode) + "/" + Trim(r.PasswordDigest) + "/" + Trim(r.Field1) + "/" +
         Trim(r.Field2) + "/" + Trim(r.Field4) + "/" + Trim(r.Field6) + "/" + Trim(r.Field7) + "/" +
         Trim(r.Field8) + "/" + std::string(1, r.Field9);
}
// The operator's digest is left out, so only the membership is compared.
std::string Line(const UserRecord& r) { return Trim(r.UserCode) + "/" + Trim(r.GroupCode); }
std::string Line(const UserRightRecord& r) {
  return Trim(r.GroupCode) + "/" + Trim(r.UserCode) + "/" + Trim(r.ServiceDomain) + "/" +
         Trim(r.ServiceName) + "/" + Trim(r.ServiceType);
}
std::string Line(const GroupRightRecord& r) {
  return Trim(r.GroupCode) + "/" + Trim(r.ServiceDomain) + "/" + Trim(r.ServiceName) + "/" +
         Trim(r.ServiceType) + "/" + std::string(1, r.RightKind);
}
std::string Line(const FtpRightRecord& r) {
  return Trim(r.Code) + "/" + Trim(r.FileClass) + "/" + Trim(r.PathPattern) + "/" + Trim(r.Rights);
}

template <class T>
std::vector<std::string> Lines(const TypedList<T>& list) {
  std::vector<std::string> lines;
  // Sorting removes the effect of AddHead, which puts the newest record first, so expectations can
  // be written in any order.
  for (const T* r : list) lines.push_back(Line(*r));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Aggregate initialisation fills Tables members in declaration order, which these six lists
// follow.
Tables Render(const RightTableSet& set) {
  return {Lines(set.GroupList),      Lines(set.UserList),         Lines(set.UserRightList),
          Lines(set.GroupRightList), Lines(set.UserFtpRightList), Lines(set.GroupFtpRightList)};
}

// Load results are not checked here. A table that fails to load shows up as a difference in the
// rendered lines instead.
void LoadAll(RightTableSet& set) {
  LoadUserTable(set, kPin);
  LoadGroupTable(set, kPin);
  LoadUserRightTable(set, kPin);
  LoadGroupRightTable(set, kPin);
  LoadUserFtpRightTable(set, kPin);
  LoadGroupFtpRightTable(set, kPin);
}

class GroupManagerTest : public TransportTest {
 protected:
  GroupManagerTest() {
    // The gateway PIN must equal kPin, because Disk() builds a fresh table set from szGatePin and
    // reads what Seed saved under kPin.
    memcpy(gateway_.szGatePin, kPin, sizeof gateway_.szGatePin);
    // Turns the file-service extension on. With '0', every FTP-related request is refused first,
    // as the refusal cases show.
    gateway_.GateConfig.ExtFtpRight = '1';
    WriteFile(gateway_.szGatePath + "Data/.keep", "");
    int fds[2];
    // fds[0] becomes the session's client socket, where the service writes replies. fds[1] is the
    // end the test reads them from.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[1];
    // Every request defaults to coming from gateway administrator B001 unless a test calls As.
    session_ = NewSession(kKindGateAdmin, "B001");
    session_->client_socket = fds[0];
    session_->DesInBuf = NewBuffer();
    session_->DesOutBuf = NewBuffer();
    // The 16-byte session key that ReadReply uses to decode the replies written to the client
    // socket.
    memcpy(session_->session_key, "0123456789abcdef", 16);
    Seed();
  }
  ~GroupManagerTest() override {
    // Empties the thread list of the sessions the tests registered. Those sessions are owned by
    // the tests' own unique_ptrs.
    gateway_.PtrThreadList.RemoveAll(0);
    close(session_->client_socket);
    close(client_);
  }

  static std::unique_ptr<SessionRecord> NewSession(int kind, const char* user) {
    auto s = std::make_unique<SessionRecord>();
    s->kind = kind;
    snprintf(s->user_code, sizeof s->user_code, "%s", user);
    // Sessions start linked. Tests detect a logout by the status changing to kSslWait.
    s->ssl_status = kSslLinked;
    return s;
  }

  RightTableSet& set() { return gateway_.RightTableSet; }

  // Two groups with operators, rights and FTP rights in every table, saved and loaded
  // back, so the lists hold what a started gateway holds.
  void Seed() {
    // G1 has a name and Field9 '1', while G2 has only a digest and Field9 '2'. Codes are padded to
    // 8 with "%-8s", like every stored code.
    Put(set().GroupList, GroupRecord{}, [](GroupRecord& r) {
      snprintf(r.GroupCode, sizeof r.GroupCode, "%-8s", "G1");
      snprintf(r.PasswordDigest, sizeof r.PasswordDigest, "%s", kDigest1.c_str());
      snprintf(r.Field1, sizeof r.Field1, "%-40s", "First group");
      r.Field9 = '1';
    });
    Put(set().GroupList, GroupRecord{}, [](GroupRecord& r) {
      snprintf(r.GroupCode, sizeof r.GroupCode, "%-8s", "G2");
      snprintf(r.PasswordDigest, sizeof r.PasswordDigest, "%s", kDigest2.c_str());
      r.Field9 = '2';
    });
    // OP1 and OP2 belong to G1 and OP3 to G2, so deleting G1 must keep OP3 and its rights.
    for (const auto& member : {std::pair{"OP1", "G1"}, {"OP2", "G1"}, {"OP3", "G2"}}) {
      const char* user = member.first;
      const char* group = member.second;
      Put(set().UserList, UserRecord{}, [&](UserRecord& r) {
        snprintf(r.UserCode, sizeof r.UserCode, "%-8s", user);
        snprintf(r.GroupCode, sizeof r.GroupCode, "%-8s", group);
        snprintf(r.PasswordDigest, sizeof r.PasswordDigest, "%s", kDigest1.c_str());
      });
    }
    // OP1 holds SVC 01 and OTHER 01, OP2 holds SVC 02, and OP3 holds SVC 01 under G2. The
    // withdrawal tests rely on exactly this spread.
    UserRight("G1", "OP1", "SVC", "01");
    UserRight("G1", "OP2", "SVC", "02");
    UserRight("G1", "OP1", "OTHER", "01");
    UserRight("G2", "OP3", "SVC", "01");
    // G1 holds SVC 01 and 02 of kind 'S', SVC 01 of kind 'Q', and OTHER of every type. G2 holds
    // SVC of every type. The 'Q' right shows that kinds are kept apart.
    GroupRight("G1", "SVC", "01", 'S');
    GroupRight("G1", "SVC", "02", 'S');
    GroupRight("G1", "SVC", "01", 'Q');
    GroupRight("G1", "OTHER", "**", 'S');
    GroupRight("G2", "SVC", "**", 'S');
    // G1's group FTP right uses the eight-star class and "*.*" with all four rights, which covers
    // any single right later asked for G1.
    Ftp(set().UserFtpRightList, "OP1", "MAIL", "*.txt", "1100");
    Ftp(set().UserFtpRightList, "OP3", "MAIL", "*.*", "1111");
    Ftp(set().GroupFtpRightList, "G1", "********", "*.*", "1111");
    Ftp(set().GroupFtpRightList, "G2", "MAIL", "*.*", "0100");
    // Saves every encrypted table id from 0 up to kEncryptedTableCount - 1. The id is streamed so
    // a failing save names its table.
    for (int id = 0; id < kEncryptedTableCount; ++id) {
      ASSERT_TRUE(SaveTableOf(set(), static_cast<TableId>(id), kPin)) << id;
    }
    ReleaseRightTables(set());
    LoadAll(set());
    // The snapshot that refusal and rollback tests expect the tables to return to.
    seeded_ = Render(set());
    // Two group FTP rights after the reload show that the last table loaded back.
    ASSERT_EQ(seeded_.group_ftp.size(), 2u);
  }

  template <class T, class Fill>
  static void Put(TypedList<T>& list, T record, Fill fill) {
    // The record is filled by value, and the list gets a new heap copy. AddHead must return a
    // positive value, or the seed stops.
    fill(record);
    ASSERT_GT(list.AddHead(new T(record)), 0);
  }
  void UserRight(const char* group, const char* user, const char* name, const char* type) {
    Put(set().UserRightList, UserRightRecord{}, [&](UserRightRecord& r) {
      snprintf(r.GroupCode, sizeof r.GroupCode, "%-8s", group);
      snprintf(r.UserCode, sizeof r.UserCode, "%-8s", user);
      snprintf(r.ServiceDomain, sizeof r.ServiceDomain, "%-16s", "KESTRA");
      snprintf(r.ServiceName, sizeof r.ServiceName, "%-16s", name);
      // Types are two characters such as "01" or "**", so no padding is needed. RightText and kind
      // are fixed because the rendered lines leave them out.
      snprintf(r.ServiceType, sizeof r.ServiceType, "%s", type);
      snprintf(r.RightText, sizeof r.RightText, "001");
      r.RightKind = 'S';
    });
  }
  void GroupRight(const char* group, const char* name, const char* type, char kind) {
    Put(set().GroupRightList, GroupRightRecord{}, [&](GroupRightRecord& r) {
      snprintf(r.GroupCode, sizeof r.GroupCode, "%-8s", group);
      snprintf(r.ServiceDomain, sizeof r.ServiceDomain, "%-16s", "KESTRA");
      snprintf(r.ServiceName, sizeof r.ServiceName, "%-16s", name);
      snprintf(r.ServiceType, sizeof r.ServiceType, "%s", type);
      r.RightKind = kind;
    });
  }
  // Serves both user and group FTP lists, since they share one record type. The code field holds
  // an operator or a group code depending on the list.
  static void Ftp(TypedList<FtpRightRecord>& list, const char* code, const char* file_class,
                  const char* pattern, const char* rights) {
    Put(list, FtpRightRecord{}, [&](FtpRightRecord& r) {
      snprintf(r.Code, sizeof r.Code, "%-8s", code);
      snprintf(r.FileClass, sizeof r.FileClass, "%-8s", file_class);
      snprintf(r.PathPattern, sizeof r.PathPattern, "%-50s", pattern);
      snprintf(r.Rights, sizeof r.Rights, "%s", rights);
    });
  }

  // The tables as a gateway started now would load them from disk under the PIN.
  Tables Disk() {
    std::mutex serial_lock;
    // A separate set with its own mutex, built from the gateway path and PIN. It reads only what
    // was saved, not what is in memory.
    RightTableSet fresh(gateway_.szGatePath, gateway_.szGatePin, log(), serial_lock);
    LoadAll(fresh);
    return Render(fresh);
  }
  // The tables in memory, checked to be what the disk holds.
  Tables Stored() {
    const Tables memory = Render(set());
    // Any change a reply reports as done must already be on disk, so a save that was skipped shows
    // up here.
    EXPECT_EQ(memory, Disk()) << "memory and disk differ";
    return memory;
  }

  // Sends one GROUP_MANAGER request of `type` with `body` (DataSize as given, else the
  // body's length) and returns the reply.
  ClientReply Request(const std::string& type, const std::string& body,
                      const char* data_size = nullptr) {
    ReqHead head{};
    // Fixed ids, so every reply can be checked to echo the same client transaction id.
    snprintf(head.TransId, sizeof head.TransId, "T000000000000042");
    snprintf(head.ClientTransId, sizeof head.ClientTransId, "C000000007");
    snprintf(head.ServiceDomain, sizeof head.ServiceDomain, "GATE_MANAGER    ");
    snprintf(head.ServiceName, sizeof head.ServiceName, "GROUP_MANAGER   ");
    snprintf(head.ServiceType, sizeof head.ServiceType, "%s", type.c_str());
    // A given size lets a test announce a length that differs from the body the frame holds.
    if (data_size != nullptr) {
      snprintf(head.DataSize, sizeof head.DataSize, "%s", data_size);
    } else {
      // Nine zero-padded digits: a 197-byte body gives "000000197".
      snprintf(head.DataSize, sizeof head.DataSize, "%09zu", body.size());
    }
    head.SigFlag = '0';
    // The body and head go into the session's input buffer as an E6 frame, and HandleLocalMessage
    // reads it back from there.
    Fill(*session_->DesInBuf, ClientFrame("E6", head, body));
    // The dispatcher returns 1 for every request here, refused ones included, so refusals are
    // judged only by the reply.
    EXPECT_EQ(HandleLocalMessage(gateway_, *session_, FrameView::ReadClient(*session_->DesInBuf)),
              1);
    ClientReply reply = ReadReply(client_, session_->session_key, *NewBuffer());
    EXPECT_EQ(reply.msgtype, "E7");
    // The reply echoes the type padded to two characters, so even an unknown type such as "x1"
    // comes back unchanged.
    EXPECT_STREQ(reply.head.ServiceType, Pad(type, 2).c_str());
    EXPECT_STREQ(reply.head.ClientTransId, "C000000007");
    return reply;
  }

  // Expects `reply` to carry `code` and the UTF-8 `note` (GBK on the wire).
  static void ExpectReply(const ClientReply& reply, const char* code, const char* note) {
    // The note is compared in GBK, as it travels. Refusals and plain acknowledgements carry a zero
    // DataSize and no data.
    EXPECT_STREQ(reply.head.RetCode, code) << Utf8ToGbk(note);
    EXPECT_EQ(reply.note, Utf8ToGbk(note)) << code;
    EXPECT_STREQ(reply.head.DataSize, "000000000");
    EXPECT_TRUE(reply.data.empty());
  }
  static void ExpectOk(const ClientReply& reply) { ExpectReply(reply, "0000", ""); }

  void As(int kind, const char* user) {
    // Switches the one test session to another role and user, so each request is judged as coming
    // from that caller.
    session_->kind = kind;
    snprintf(session_->user_code, sizeof session_->user_code, "%s", user);
  }

  // Leaves `id` as a table that exists but did not load completely: its saves are refused.
  void Unsavable(TableId id) { set().load[id] = TableLoad::kIncomplete; }

  std::unique_ptr<SessionRecord> session_;
  // The test's end of the socketpair. -1 until the constructor opens it.
  int client_ = -1;
  Tables seeded_;
};

template <class T>
void Erase(std::vector<T>& lines, const T& line) {
  // Removes only the first equal line and stops the helper if none is found, so a duplicated line
  // must be erased twice.
  const auto it = std::find(lines.begin(), lines.end(), line);
  ASSERT_NE(it, lines.end()) << line;
  lines.erase(it);
}

void Insert(std::vector<std::string>& lines, const std::string& line) {
  // Re-sorts so the vector stays in the same order Render produces.
  lines.push_back(line);
  std::sort(lines.begin(), lines.end());
}

TEST_F(GroupManagerTest, RefusalsComeInTheirOrderAndChangeNothing) {
  const std::string ftp = FtpBody("G1", "MAIL", "*.doc", "1000");
  // The cases are listed in the order the service checks them. A body that would also fail a later
  // check shows that an earlier check wins.
  const struct {
    int kind;
    const char* user;
    char ext_ftp;
    std::string type;
    std::string body;
    const char* code;
    const char* note;
  } cases[] = {
      // The file-service switch comes first, whatever the role and the body.
      {kKindGateAdmin, "B001", '0', "09", CodeBody("G1"), "E001", "网关未启用文件服务扩展权限!"},
      {kKindGroupLeader, "G1", '0', "10", "", "E001", "网关未启用文件服务扩展权限!"},
      {kKindGateAdmin, "B001", '0', "12", ftp + ftp, "E001", "网关未启用文件服务扩展权限!"},
      // FTP-right changes: the records, then the administrator.
      {kKindGroupLeader, "G1", '1', "10", ftp.substr(0, 69), "E111", "无效的DataSize!"},
      {kKindGateAdmin, "B001", '1', "12", ftp + ftp.substr(0, 69), "E111", "无效的DataSize!"},
      {kKindGroupLeader, "G1", '1', "11", ftp, "E001", "只有网关管理员才有此权限!"},
      {kKindService, "SVC1", '1', "10", ftp, "E001", "只有网关管理员才有此权限!"},
      // Types no group service has.
      {kKindGateAdmin, "B001", '1', "07", CodeBody("G1"), "EA01", "无效的业务类型!"},
      {kKindGateAdmin, "B001", '1', "13", CodeBody("G1"), "EA01", "无效的业务类型!"},
      {kKindGateAdmin, "B001", '1', "x1", CodeBody("G1"), "EA01", "无效的业务类型!"},
      // The group body, then the roles.
      {kKindGateAdmin, "B001", '1', "03", CodeBody("G1").substr(0, 196), "E111", "无效的DataSize!"},
      {kKindGroupLeader, "G1", '1', "01", CodeBody("G1"), "E001", "只有网关管理员才有此权限!"},
      {kKindService, "SVC1", '1', "00", CodeBody("G9"), "E001", "只有网关管理员才有此权限!"},
      {kKindGroupLeader, "G1", '1', "03", CodeBody("G2"), "E001", "该操作员无此权限!"},
      {kKindGroupLeader, "G1", '1', "02", CodeBody("g1"), "E001", "该操作员无此权限!"},
      {kKindGroupLeader, "G1", '1', "09", CodeBody("G2"), "E001", "该操作员无此权限!"},
      {kKindGroupLeader, "G1", '1', "08", CodeBody("G1"), "E001", "该操作员无此权限!"},
      // The dispatcher keeps operators out of every group service.
      {kKindOperator, "OP1", '1', "08", CodeBody("G1"), "E001", "只有组长才有此权限!"},
      // Missing groups.
      {kKindGateAdmin, "B001", '1', "04", CodeBody("G9"), "E009", "该组不存在!"},
      {kKindGateAdmin, "B001", '1', "01", CodeBody("G9"), "E009", "该组不存在!"},
      {kKindService, "SVC1", '1', "02", CodeBody("G9"), "E009", "该组不存在!"},
      {kKindGateAdmin, "B001", '1', "05", RightBody("G9", "SVC", "03"), "E009", "该组不存在!"},
      {kKindGateAdmin, "B001", '1', "10", FtpBody("G9", "MAIL", "*", "1000"), "E009",
       "该组不存在!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " kind " + std::to_string(c.kind));
    As(c.kind, c.user);
    // The switch is set per case, because only the first three cases turn the file-service
    // extension off.
    gateway_.GateConfig.ExtFtpRight = c.ext_ftp;
    ExpectReply(Request(c.type, c.body), c.code, c.note);
  }
  // A DataSize that announces less than the body the frame holds is a short body too.
  As(kKindGateAdmin, "B001");
  // The body is 197 bytes but DataSize announces 196, so the announced size is what gets checked.
  ExpectReply(Request("04", CodeBody("G1"), "000000196"), "E111", "无效的DataSize!");
  // None of the refusals above may leave a change in memory or on disk.
  EXPECT_EQ(Stored(), seeded_);
}

TEST_F(GroupManagerTest, GroupLeaderWorksOnItsOwnGroup) {
  As(kKindGroupLeader, "G1");
  const ClientReply reply = Request("03", CodeBody("G1"));
  EXPECT_STREQ(reply.head.RetCode, "0000");
  // 172 = 4 × 43. Each right line is 8 + 16 + 16 + 2 + 1 bytes: code, domain, name, type and kind.
  // G2's right is not included.
  ASSERT_STREQ(reply.head.DataSize, "000000172");  // four rights of 43 bytes
  std::vector<std::string> lines;
  for (size_t at = 0; at < reply.data.size(); at += kGroupRightLineLen) {
    lines.push_back(reply.data.substr(at, kGroupRightLineLen));
  }
  std::sort(lines.begin(), lines.end());
  const std::vector<std::string> expected = {
      "G1      KESTRA          OTHER           **S", "G1      KESTRA          SVC             01Q",
      "G1      KESTRA          SVC             01S", "G1      KESTRA          SVC             02S"};
  EXPECT_EQ(lines, expected);

  // A leader logged in with its code padded by spaces is the same leader.
  As(kKindGroupLeader, "G1      ");
  // Type 02 replaces only the digest. The body's other fields, such as "Sales desk", are not
  // applied, so "First group" stays.
  ExpectOk(Request("02", GroupBody({.code = "G1", .digest = std::string(32, 'c')})));
  Tables expected_tables = seeded_;
  Erase(expected_tables.groups,
        GroupLine({"G1", kDigest1, "First group", "", "", "", "", "", "1"}));
  Insert(expected_tables.groups,
         GroupLine({"G1", std::string(32, 'c'), "First group", "", "", "", "", "", "1"}));
  EXPECT_EQ(Stored(), expected_tables);
}

TEST_F(GroupManagerTest, AddGroupRefusesTakenCodesAndStoresTheRecord) {
  // Codes match regardless of case, and a group code may not equal an operator code either, so
  // "g1" and "op3" are both taken.
  ExpectReply(Request("00", CodeBody("g1")), "E008", "该组已经存在!");
  ExpectReply(Request("00", CodeBody("op3")), "E008", "该名称已经被操作员使用!");
  EXPECT_EQ(Stored(), seeded_);

  ExpectOk(Request("00", GroupBody({.code = "G3", .digest = kDigest2})));
  Tables expected = seeded_;
  // Every descriptive field of the body is stored, and the defaults supply fields 1, 2, 4 and 6 to
  // 9.
  Insert(expected.groups, "G3/" + kDigest2 + "/Sales desk/0571-8888/2026050401/F6/F7/F8/9");
  EXPECT_EQ(Stored(), expected);
}

TEST_F(GroupManagerTest, ModifyGroupRewritesEveryField) {
  // Fields 6 to 8 come from their defaults, so the old empty values are replaced too, together
  // with the digest and Field9.
  ExpectOk(Request("04", GroupBody({.code = "G2",
                                    .digest = kDigest1,
                                    .field1 = "Renamed",
                                    .field2 = "F2",
                                    .field4 = "F4",
                                    .field9 = "X"})));
  Tables expected = seeded_;
  Erase(expected.groups, GroupLine({"G2", kDigest2, "", "", "", "", "", "", "2"}));
  Insert(expected.groups, "G2/" + kDigest1 + "/Renamed/F2/F4/F6/F7/F8/X");
  EXPECT_EQ(Stored(), expected);
}

TEST_F(GroupManagerTest, GroupListCarriesEveryGroupButNoDigest) {
  ExpectOk(Request("00", GroupBody({.code = "G3", .digest = kDigest2})));
  As(kKindService, "SVC1");
  const ClientReply reply = Request("08", CodeBody(""));
  EXPECT_STREQ(reply.head.RetCode, "0000");
  // 390 = 3 × 130. A group line is the first 130 bytes of the group body, from field1 through
  // field9.
  EXPECT_STREQ(reply.head.DataSize, "000000390");
  ASSERT_EQ(reply.data.size(), 390u);
  EXPECT_EQ(reply.data.find(kDigest1), std::string::npos);
  EXPECT_EQ(reply.data.find(kDigest2), std::string::npos);
  std::vector<std::string> lines;
  for (size_t at = 0; at < reply.data.size(); at += kGroupLineLen) {
    lines.push_back(reply.data.substr(at, kGroupLineLen));
  }
  std::sort(lines.begin(), lines.end());
  // G2's line: blank name and phone (55), its code, then field4, the blanked digest and fields 6
  // to 8 (10 + 32 + 24), then Field9 '2'.
  EXPECT_EQ(lines[0], Pad("", 55) + "G2      " + Pad("", 10 + 32 + 24) + "2");
  EXPECT_EQ(lines[1], Pad("First group", 40) + Pad("", 15) + "G1      " + Pad("", 10) +
                          std::string(32, ' ') + Pad("", 24) + "1");
  // G3 was added with kDigest2, yet its line matches a body with an empty digest, because the
  // digest is blanked in lists.
  EXPECT_EQ(lines[2], GroupBody({.code = "G3"}).substr(0, kGroupLineLen));
}

TEST_F(GroupManagerTest, RightForEveryTypeReplacesTheSpecificOnes) {
  // A right for every type ("**") removes the group's specific SVC rights of the same kind 'S'.
  ExpectOk(Request("05", RightBody("G1", "SVC", "**")));
  Tables expected = seeded_;
  Erase(expected.group_rights, std::string("G1/KESTRA/SVC/01/S"));
  Erase(expected.group_rights, std::string("G1/KESTRA/SVC/02/S"));
  Insert(expected.group_rights, "G1/KESTRA/SVC/**/S");  // the kind 'Q' right stays
  EXPECT_EQ(Stored(), expected);

  for (const char* type : {"03", "**"}) {
    // Once "**" is held, neither a new specific type nor a second "**" of the same kind is
    // accepted.
    ExpectReply(Request("05", RightBody("G1", "SVC", type)), "E012", "该权限已经存在!");
  }
  ExpectReply(Request("05", RightBody("G1", "SVC", "01", "Q")), "E012", "该权限已经存在!");
  // Kind 'Q' is judged apart from 'S': 01 Q is already held, but 03 Q is new.
  ExpectOk(Request("05", RightBody("G1", "SVC", "03", "Q")));
  Insert(expected.group_rights, "G1/KESTRA/SVC/03/Q");
  EXPECT_EQ(Stored(), expected);
}

TEST_F(GroupManagerTest, WithdrawnRightTakesTheOperatorsRightsAlong) {
  ExpectReply(Request("06", RightBody("G1", "SVC", "03")), "E007", "该权限不存在!");
  // Withdrawal looks for the exact type. OTHER is held only as "**", so OTHER 01 is reported
  // missing.
  ExpectReply(Request("06", RightBody("G1", "OTHER", "01")), "E007", "该权限不存在!");
  EXPECT_EQ(Stored(), seeded_);

  // A specific type: the operators' rights of that type only.
  ExpectOk(Request("06", RightBody("G1", "SVC", "02")));
  Tables expected = seeded_;
  Erase(expected.group_rights, std::string("G1/KESTRA/SVC/02/S"));
  Erase(expected.user_rights, std::string("G1/OP2/KESTRA/SVC/02"));
  EXPECT_EQ(Stored(), expected);

  // Every type: the group's operators' rights of every type for that name; another
  // group's operators keep theirs.
  ExpectOk(Request("05", RightBody("G1", "SVC", "**")));
  // Adding "**" first replaces the remaining SVC 01 'S' right. Withdrawing it then removes OP1's
  // SVC 01 but keeps OP1's OTHER right, G2's OP3 right and G1's 'Q' right.
  ExpectOk(Request("06", RightBody("G1", "SVC", "**")));
  Erase(expected.group_rights, std::string("G1/KESTRA/SVC/01/S"));
  Erase(expected.user_rights, std::string("G1/OP1/KESTRA/SVC/01"));
  EXPECT_EQ(Stored(), expected);
  EXPECT_EQ(expected.user_rights,
            (std::vector<std::string>{"G1/OP1/KESTRA/OTHER/01", "G2/OP3/KESTRA/SVC/01"}));
}

TEST_F(GroupManagerTest, DeletingAGroupRemovesAllItHeldAndEndsItsSessions) {
  auto leader = NewSession(kKindGroupLeader, "G1");
  // Stored as "g1" padded, to show that session codes are compared after trimming and without
  // regard to case.
  auto leader_other_spelling = NewSession(kKindGroupLeader, "g1      ");
  auto op1 = NewSession(kKindOperator, "OP1");
  auto op2 = NewSession(kKindOperator, "op2");
  auto op3 = NewSession(kKindOperator, "OP3");
  // Registered services log in as operators: one of the group's ends with it.
  auto service_op2 = NewSession(kKindService, "OP2");
  auto service_op3 = NewSession(kKindService, "OP3");
  auto other_leader = NewSession(kKindGroupLeader, "G2");
  auto admin_named_g1 = NewSession(kKindGateAdmin, "G1");
  // The requesting session is registered too, so the test can check that the administrator doing
  // the deletion stays linked.
  for (SessionRecord* r : {leader.get(), leader_other_spelling.get(), op1.get(), op2.get(),
                           op3.get(), service_op2.get(), service_op3.get(), other_leader.get(),
                           admin_named_g1.get(), session_.get()}) {
    ASSERT_GE(gateway_.PtrThreadList.AddHead(r), 0);
  }

  ExpectOk(Request("01", CodeBody("G1")));
  // Only G2's records are left in each table: G1, its operators, both kinds of rights and the FTP
  // rights of OP1 and G1 are all removed.
  const Tables expected = {{GroupLine({"G2", kDigest2, "", "", "", "", "", "", "2"})},
                           {"OP3/G2"},
                           {"G2/OP3/KESTRA/SVC/01"},
                           {"G2/KESTRA/SVC/**/S"},
                           {"OP3/MAIL/*.*/1111"},
                           {"G2/MAIL/*.*/0100"}};
  EXPECT_EQ(Stored(), expected);
  for (const SessionRecord* r :
       {leader.get(), leader_other_spelling.get(), op1.get(), op2.get(), service_op2.get()}) {
    EXPECT_EQ(r->ssl_status.load(), kSslWait) << r->user_code << " kind " << r->kind;
  }
  for (const SessionRecord* r :
       {op3.get(), service_op3.get(), other_leader.get(), admin_named_g1.get(), session_.get()}) {
    EXPECT_EQ(r->ssl_status.load(), kSslLinked) << r->user_code << " kind " << r->kind;
  }
  // The group is gone, so a second deletion finds nothing to delete.
  ExpectReply(Request("01", CodeBody("G1")), "E009", "该组不存在!");
}

TEST_F(GroupManagerTest, DeletionStoppedByATableKeepsWhatWasNotStored) {
  auto leader = NewSession(kKindGroupLeader, "G1");
  auto op1 = NewSession(kKindOperator, "OP1");
  ASSERT_GE(gateway_.PtrThreadList.AddHead(leader.get()), 0);
  ASSERT_GE(gateway_.PtrThreadList.AddHead(op1.get()), 0);
  // The state after the right tables are stored but the operators are not: only G2's user and
  // group rights and FTP rights remain.
  Tables rights_gone = seeded_;
  rights_gone.user_rights = {"G2/OP3/KESTRA/SVC/01"};
  rights_gone.user_ftp = {"OP3/MAIL/*.*/1111"};
  rights_gone.group_rights = {"G2/KESTRA/SVC/**/S"};
  rights_gone.group_ftp = {"G2/MAIL/*.*/0100"};

  // The first table of the cascade: nothing changes.
  Unsavable(kUserRightTableId);
  // The user-right table is stored first, so when it fails nothing at all has been removed.
  ExpectReply(Request("01", CodeBody("G1")), "E010", "删除组失败!");
  EXPECT_EQ(Stored(), seeded_);
  set().load[kUserRightTableId] = TableLoad::kComplete;

  // The operators cannot be removed: every right is gone, the accounts stay.
  Unsavable(kUserTableId);
  // The rights are stored and stay removed, but the operators are kept, and no session is logged
  // out before the operators are removed.
  ExpectReply(Request("01", CodeBody("G1")), "E010", "删除组失败!");
  EXPECT_EQ(Stored(), rights_gone);
  EXPECT_EQ(leader->ssl_status.load(), kSslLinked);
  EXPECT_EQ(op1->ssl_status.load(), kSslLinked);
  set().load[kUserTableId] = TableLoad::kComplete;

  // The group record cannot be removed: its operators are gone and logged out.
  Unsavable(kGroupTableId);
  // The operators are stored and their sessions end, but the leader stays linked while its group
  // record still exists.
  ExpectReply(Request("01", CodeBody("G1")), "E010", "删除组失败!");
  Tables operators_gone = rights_gone;
  operators_gone.users = {"OP3/G2"};
  EXPECT_EQ(Stored(), operators_gone);
  EXPECT_EQ(op1->ssl_status.load(), kSslWait);
  EXPECT_EQ(leader->ssl_status.load(), kSslLinked);
}

TEST_F(GroupManagerTest, ChangeThatCannotBeSavedIsAnsweredAndUndone) {
  const std::string ftp = FtpBody("G1", "********", "*.*", "1111");
  const struct {
    TableId table;
    std::string type;
    std::string body;
    const char* code;
    const char* note;
  } cases[] = {
      {kGroupTableId, "00", CodeBody("G3"), "E003", "增加用户组失败!"},
      {kGroupTableId, "02", GroupBody({.code = "G1", .digest = kDigest2}), "EEEE",
       "保存权限表失败!"},
      {kGroupTableId, "04", GroupBody({.code = "G1", .field1 = "New"}), "EEEE", "保存权限表失败!"},
      {kGroupRightTableId, "05", RightBody("G1", "SVC", "**"), "EEEE", "保存权限表失败!"},
      {kUserRightTableId, "06", RightBody("G1", "SVC", "01"), "EEEE", "保存权限表失败!"},
      {kGroupFtpRightTableId, "10", FtpBody("G2", "MAIL", "*.*", "1000"), "EEEE",
       "保存权限表失败!"},
      {kGroupFtpRightTableId, "11", ftp, "EEEE", "保存权限表失败!"},
      {kGroupFtpRightTableId, "12", FtpBody("G1", "MAIL", "*.*", "0001") + ftp, "EEEE",
       "保存权限表失败!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Each case blocks only the table its change must be saved to, and the memory must return to
    // the seed, as the Stored check shows.
    Unsavable(c.table);
    ExpectReply(Request(c.type, c.body), c.code, c.note);
    EXPECT_EQ(Stored(), seeded_);
    set().load[c.table] = TableLoad::kComplete;
  }
  // The group right itself cannot be saved: the operators lost theirs, the group keeps it.
  Unsavable(kGroupRightTableId);
  // Withdrawal changes the operators' rights before the group right, so OP1's SVC 01 is already
  // stored when the group-right save fails.
  ExpectReply(Request("06", RightBody("G1", "SVC", "01")), "EEEE", "保存权限表失败!");
  Tables expected = seeded_;
  Erase(expected.user_rights, std::string("G1/OP1/KESTRA/SVC/01"));
  EXPECT_EQ(Stored(), expected);
}

TEST(FtpRightCoversTest, ClassRightsAndPatternMustAllCover) {
  const auto right = [](const char* file_class, const char* pattern, const char* rights) {
    FtpRightRecord r{};
    snprintf(r.Code, sizeof r.Code, "G1      ");
    snprintf(r.FileClass, sizeof r.FileClass, "%s", file_class);
    snprintf(r.PathPattern, sizeof r.PathPattern, "%s", pattern);
    snprintf(r.Rights, sizeof r.Rights, "%s", rights);
    return r;
  };
  const struct {
    FtpRightRecord held;
    FtpRightRecord wanted;
    bool covers;
  } cases[] = {
      {right("********", "*.*", "1111"), right("ABC", "report.txt", "0100"), true},
      {right("ABC     ", "  *.txt  ", "1100"), right(" ABC", "a.txt   ", "1000"), true},
      {right("ABC", "a?.txt", "0100"), right("ABC", "ab.txt", "0100"), true},
      {right("ABC", "*", "1111"), right("ABD", "a.txt", "1000"), false},
      {right("*", "*", "1111"), right("ABD", "a.txt", "1000"), false},
      {right("ABC", "*.txt", "0111"), right("ABC", "a.txt", "1000"), false},
      {right("ABC", "*.txt", "1110"), right("ABC", "a.txt", "0001"), false},
      {right("ABC", "*.txt", "1111"), right("ABC", "a.doc", "1000"), false},
      {right("ABC", "*.txt", "11"), right("ABC", "a.txt", "1000"), false},
      {right("ABC", "a.txt", "1111"), right("ABC", "*.txt", "1000"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FtpRightCovers(c.held, c.wanted), c.covers)
        << c.held.FileClass << "|" << c.held.PathPattern << "|" << c.held.Rights << " vs "
        << c.wanted.FileClass << "|" << c.wanted.PathPattern << "|" << c.wanted.Rights;
  }
}

TEST_F(GroupManagerTest, GroupFtpRightsAreListedGrantedChangedAndWithdrawn) {
  const std::string g1_all = FtpBody("G1", "********", "*.*", "1111");
  // Covered by the group's "********" "*.*" "1111".
  ExpectReply(Request("10", FtpBody("G1", "ABC", "any.doc", "0100")), "E012", "该权限已经存在!");
  // Another group's right covers nothing of G1.
  ExpectOk(Request("10", FtpBody("G2", "ABC", "a.txt", "0100")));
  Tables expected = seeded_;
  Insert(expected.group_ftp, "G2/ABC/a.txt/0100");
  EXPECT_EQ(Stored(), expected);

  // Narrowed to mailbox ABC; a right of another mailbox is new then.
  ExpectReply(
      Request("12", FtpBody("G1", "ABC", "", "0101") + FtpBody("G1", "********", "*.*", "1110")),
      "E007", "该权限不存在!");
  // The first record supplies the new class and rights. Its pattern is not used, so the stored
  // right keeps "*.*", as expected below.
  ExpectOk(Request("12", FtpBody("G1", "ABC", "ignored", "0101") + g1_all));
  // With G1's right narrowed to class ABC, nothing covers XYZ any more, so it can be added.
  ExpectOk(Request("10", FtpBody("G1", "XYZ", "*.txt", "1000")));
  Erase(expected.group_ftp, std::string("G1/********/*.*/1111"));
  Insert(expected.group_ftp, "G1/ABC/*.*/0101");
  Insert(expected.group_ftp, "G1/XYZ/*.txt/1000");
  EXPECT_EQ(Stored(), expected);

  As(kKindGroupLeader, "G1");
  const ClientReply list = Request("09", CodeBody("G1"));
  EXPECT_STREQ(list.head.RetCode, "0000");
  // 140 = 2 × 70: only G1's two FTP rights, in the 70-byte request layout.
  EXPECT_STREQ(list.head.DataSize, "000000140");
  std::vector<std::string> lines = {list.data.substr(0, 70), list.data.substr(70)};
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{FtpBody("G1", "ABC", "*.*", "0101"),
                                             FtpBody("G1", "XYZ", "*.txt", "1000")}));

  As(kKindGateAdmin, "B001");
  // Withdrawal needs the exact rights too: "1100" does not match the held "1000".
  ExpectReply(Request("11", FtpBody("G1", "XYZ", "*.txt", "1100")), "E007", "该权限不存在!");
  // Leading and trailing spaces in the class and pattern are ignored when the right to withdraw is
  // looked up.
  ExpectOk(Request("11", FtpBody("G1", " XYZ", "*.txt  ", "1000")));
  Erase(expected.group_ftp, std::string("G1/XYZ/*.txt/1000"));
  EXPECT_EQ(Stored(), expected);
}

}  // namespace
}  // namespace veld::testing
