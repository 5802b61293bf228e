// fuzz-deps: veld_service veld_wire veld_config veld_platform
// Hands arbitrary client frames to the local services as a session's router does, on a
// gateway with small permission tables (two groups, two operators, their rights and
// file-transfer rights, one business-hall right; ExtFtpRight '1') stored in a temporary
// folder made once (in /dev/shm where it exists, so that saves cost little).
// Input: byte 0 chooses the session (bits 0-1: operator, group leader, gate administrator,
// registered service), whether the prefix is built for the rest (bit 2; otherwise the
// rest is the whole frame, prefix included, as it came) and whether every table refuses
// its saves (bit 3). The frame is viewed with FrameView::ReadClient and handed to
// HandleLocalMessage; no session has a server link, so the business-hall forwards refuse.
// Properties (abort() when violated):
//   - a frame with a request header gets exactly one reply, any other none; each reply is
//     a whole frame that decrypts under the session key, with a known RETCODE and a
//     DataSize that counts the data it carries;
//   - the session table and every table list hold each record once and count them right;
//     user and group codes stay unique, every right names an existing user or group and
//     every operator an existing group;
//   - each table file holds exactly what its list holds; when saves are refused, no list
//     changed at all;
//   - a session whose user or group no longer exists has been told to end.
// The tables go back to their seed every 4096 runs, when a list grows past 48 records and
// after a session was told to end (a real session would be gone). The folder is removed
// at exit.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/hall_rights.h"
#include "config/permission_tables.h"
#include "config/right_search.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/memory_registry.h"
#include "platform/paths.h"
#include "service/gateway_parts.h"
#include "service/service_status.h"
#include "services/client_link.h"
#include "services/local_dispatch.h"
#include "session/gateway.h"
#include "wire/frame_prefix.h"
#include "wire/frame_view.h"
#include "wire/fzxy_buf.h"
#include "wire/message_records.h"
#include "wire/record_codec.h"
#include "wire/txb_cipher.h"

namespace {

using veld::TableId;

constexpr uint8_t kKey[16] = {7, 1, 4, 2, 8, 5, 7, 1, 3, 9, 2, 6, 5, 3, 5, 8};
constexpr char kSeedPin[] = "1234    ";
constexpr int kReseedEvery = 4096;
constexpr int kMaxRecords = 48;

class NoStatus final : public veld::ServiceStatus {
 public:
  bool ReportStatusToSCMgr(veld::ServiceState, int, int) override { return true; }
  void ReportServiceError(const std::string&) override {}
};

void Check(bool holds, const char* what) {
  if (holds) return;
  fprintf(stderr, "local_services_fuzz: %s\n", what);
  abort();
}

// The temporary root, removed at exit (a crash leaves it for inspection).
std::string& RootPath() {
  static std::string root;
  return root;
}
void RemoveRoot() {
  std::error_code ignored;
  if (!RootPath().empty()) std::filesystem::remove_all(RootPath(), ignored);
}

std::string MakeRoot() {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : P_tmpdir;
  std::string pattern = std::string(base) + "/veld-local-services-fuzz-XXXXXX";
  Check(mkdtemp(pattern.data()) != nullptr, "no temporary folder");
  RootPath() = pattern;
  atexit(RemoveRoot);
  return pattern;
}

void Write(const std::string& path, const std::string& text) {
  Check(veld::platform::MakeDirs(path.substr(0, path.rfind('/'))) &&
            veld::platform::WriteFileAtomically(path, text, 0600),
        "cannot write a fixture file");
}

// Record makers, space-padded as the tables hold codes.
veld::UserRecord User(const char* code, const char* group, char digest) {
  veld::UserRecord u{};
  snprintf(u.Name, sizeof u.Name, "%-40s", code);
  snprintf(u.GroupCode, sizeof u.GroupCode, "%-8s", group);
  snprintf(u.UserCode, sizeof u.UserCode, "%-8s", code);
  snprintf(u.Field4, sizeof u.Field4, "0123456789");
  memset(u.PasswordDigest, digest, 32);
  snprintf(u.Field6, sizeof u.Field6, "%-8s", "");
  snprintf(u.Field7, sizeof u.Field7, "%-8s", "");
  snprintf(u.Field8, sizeof u.Field8, "%-8s", "");
  u.Field9 = '1';
  return u;
}
veld::GroupRecord Group(const char* code, char digest) {
  veld::GroupRecord g{};
  snprintf(g.Field1, sizeof g.Field1, "%-40s", code);
  snprintf(g.GroupCode, sizeof g.GroupCode, "%-8s", code);
  memset(g.PasswordDigest, digest, 32);
  g.Field9 = '1';
  return g;
}
veld::UserRightRecord UserRight(const char* group, const char* user, const char* domain,
                                const char* name, const char* type) {
  veld::UserRightRecord r{};
  snprintf(r.GroupCode, sizeof r.GroupCode, "%-8s", group);
  snprintf(r.UserCode, sizeof r.UserCode, "%-8s", user);
  snprintf(r.ServiceDomain, sizeof r.ServiceDomain, "%-16s", domain);
  snprintf(r.ServiceName, sizeof r.ServiceName, "%-16s", name);
  snprintf(r.ServiceType, sizeof r.ServiceType, "%-2s", type);
  snprintf(r.RightText, sizeof r.RightText, "001");
  r.RightKind = 'S';
  return r;
}
veld::GroupRightRecord GroupRight(const char* group, const char* domain, const char* name,
                                  const char* type) {
  veld::GroupRightRecord r{};
  snprintf(r.GroupCode, sizeof r.GroupCode, "%-8s", group);
  snprintf(r.ServiceDomain, sizeof r.ServiceDomain, "%-16s", domain);
  snprintf(r.ServiceName, sizeof r.ServiceName, "%-16s", name);
  snprintf(r.ServiceType, sizeof r.ServiceType, "%-2s", type);
  r.RightKind = 'S';
  return r;
}
veld::FtpRightRecord FtpRight(const char* code, const char* mailbox, const char* pattern,
                              const char* rights) {
  veld::FtpRightRecord r{};
  snprintf(r.Code, sizeof r.Code, "%-8s", code);
  snprintf(r.FileClass, sizeof r.FileClass, "%-8s", mailbox);
  snprintf(r.PathPattern, sizeof r.PathPattern, "%-50s", pattern);
  snprintf(r.Rights, sizeof r.Rights, "%s", rights);
  return r;
}

template <class T>
void Put(veld::TypedList<T>& list, const T& record) {
  Check(list.AddHead(new T(record)) > 0, "cannot seed a table");
}

// The encoded records of a list, head first.
template <class T>
std::vector<std::string> Encoded(const veld::TypedList<T>& list, const veld::FieldDesc* out,
                                 size_t len) {
  std::vector<std::string> records;
  for (const T* r : list) {
    std::string wire(len, '\0');
    Check(veld::EncodeRecord(*r, out, wire.data(), len) == 1, "a record does not encode");
    records.push_back(std::move(wire));
  }
  return records;
}

using Image = std::vector<std::vector<std::string>>;  // per table id

Image Snapshot(const veld::RightTableSet& t) {
  Image image(veld::kEncryptedTableCount);
  image[veld::kUserTableId] = Encoded(t.UserList, veld::kUserRecordOut, veld::kUserTableLen);
  image[veld::kGroupTableId] = Encoded(t.GroupList, veld::kGroupRecordOut, veld::kGroupTableLen);
  image[veld::kUserRightTableId] =
      Encoded(t.UserRightList, veld::kUserRightRecordOut, veld::kUserRightTableLen);
  image[veld::kGroupRightTableId] =
      Encoded(t.GroupRightList, veld::kGroupRightRecordOut, veld::kGroupRightTableLen);
  image[veld::kUserFtpRightTableId] =
      Encoded(t.UserFtpRightList, veld::kFtpRightRecordOut, veld::kFtpRightTableLen);
  image[veld::kGroupFtpRightTableId] =
      Encoded(t.GroupFtpRightList, veld::kFtpRightRecordOut, veld::kFtpRightTableLen);
  return image;
}

// Every list holds each record once and counts what it holds.
template <class T>
void CheckList(const veld::TypedList<T>& list) {
  std::set<const T*> seen;
  int walked = 0;
  for (const T* r : list) {
    Check(r != nullptr && seen.insert(r).second, "a record is in a list twice");
    ++walked;
  }
  Check(walked == list.GetCount(), "a list's count is not what it holds");
}

class Fixture {
 public:
  Fixture()
      : clock_(veld::platform::NewSystemClock()),
        registry_(veld::platform::NewMemoryRegistry()),
        root_(MakeRoot()),
        gateway_(veld::GatewayEnvironment{veld::platform::InstancePaths(root_), *registry_, *clock_,
                                          status_, parts_}) {
    signal(SIGPIPE, SIG_IGN);
    veld::Gateway& g = gateway_;
    g.log.SetConsole(nullptr);
    g.szGatePath = root_ + "/gate/";
    g.GateConfig.MaxFrameSize = 0x10000;
    g.GateConfig.ExtFtpRight = '1';
    memcpy(g.szGateUser, "GATE0001", 9);
    memcpy(g.szGatePassword, "gatepw  ", 9);
    Write(g.szGatePath + veld::platform::gate_files::kTempDir + ".keep", "");
    // A device whose key the device holds: the PIN change switches the PIN file and tables.
    Write(g.szGatePath + veld::platform::gate_files::kDeviceFile,
          "[Default]\ndevice=soft\n[soft]\nPriKeyFromFile=0\n");
    Write(g.szGatePath + veld::platform::gate_files::kMailboxFile,
          "[MailBox]\nNumber=2\n1=MAILBOX1\n2=OUTBOX\n");
    Write(g.szGatePath + "Public/Config/ServiceCatalog",
          "[Services]\nNumber=1\n[Service_1]\nDomain=TRADE\nName=ORDER\nType=01\n"
          "Description=Orders\nFlag=1\n");
    auto* hall = new veld::YytqxEntry{};
    snprintf(hall->ServiceDomain, sizeof hall->ServiceDomain, "%-16s", "HALL");
    snprintf(hall->ServiceName, sizeof hall->ServiceName, "%-16s", "QUERY");
    snprintf(hall->ServiceType, sizeof hall->ServiceType, "01");
    hall->Kind = 'S';
    Check(g.RightTableSet.PtrWsyytQxList.AddHead(hall) > 0, "cannot seed the hall rights");

    int fds[2];
    Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "no socket pair");
    client_ = fds[1];
    fcntl(client_, F_SETFL, O_NONBLOCK);
    const struct {
      int kind;
      const char* user;
      const char* group;
    } identities[] = {{veld::kKindOperator, "OPER01", "LEAD01"},
                      {veld::kKindGroupLeader, "LEAD01", "LEAD01"},
                      {veld::kKindGateAdmin, "GATE0001", ""},
                      {veld::kKindService, "OPER02", "LEAD01"}};
    for (size_t i = 0; i < 4; ++i) {
      auto& s = sessions_[i];
      s = std::make_unique<veld::SessionRecord>();
      s->client_socket = fds[0];
      memcpy(s->session_key, kKey, sizeof kKey);
      veld::InitSessionBuffers(g, *s);
      s->kind = identities[i].kind;
      snprintf(s->user_code, sizeof s->user_code, "%s", identities[i].user);
      snprintf(group_codes_[i], sizeof group_codes_[i], "%s", identities[i].group);
      snprintf(s->session_id, sizeof s->session_id, "S000000%zu", i + 1);
    }
    // The session table in the order above.
    for (size_t i = 4; i-- > 0;) {
      Check(g.PtrThreadList.AddHead(sessions_[i].get()) > 0, "cannot seed the session table");
    }
    snprintf(sessions_[3]->service_domain, sizeof sessions_[3]->service_domain, "TRADE");
    snprintf(sessions_[3]->service_name, sizeof sessions_[3]->service_name, "ORDER");
    scratch_ = std::make_unique<veld::FzxyBuf>(g.log);
    scratch_->Init(g.szGatePath + veld::platform::gate_files::kTempDir);
    Reseed();
  }

  int Run(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    veld::SessionRecord& s = *sessions_[control & 3];
    const bool rebuild = (control & 4) != 0;
    const bool refuse_saves = (control & 8) != 0;
    ++data;
    --size;
    if (!Load(s, data, size, rebuild)) return 0;

    veld::Gateway& g = gateway_;
    veld::RightTableSet& t = g.RightTableSet;
    const Image before = Snapshot(t);
    veld::TableLoad states[veld::kEncryptedTableCount];
    memcpy(states, t.load, sizeof states);
    if (refuse_saves) {
      for (veld::TableLoad& state : t.load) state = veld::TableLoad::kIncomplete;
    }
    const veld::FrameView view = veld::FrameView::ReadClient(*s.DesInBuf);
    const int expected = view.has_head() && view.request() != nullptr ? 1 : 0;
    veld::HandleLocalMessage(g, s, view);
    if (refuse_saves) memcpy(t.load, states, sizeof states);

    Check(ReadReplies() == expected, "not one reply per request");
    CheckSessionTable();
    CheckTables(before, refuse_saves);
    CheckIdentities();
    ++runs_;
    if (runs_ % kReseedEvery == 0 || Oversized() || AnyTold()) Reseed();
    return 0;
  }

 private:
  // Puts the frame in the session's DesInBuf: the input as it stands, or a plain prefix
  // announcing the input followed by it.
  bool Load(veld::SessionRecord& s, const uint8_t* data, size_t size, bool rebuild) {
    veld::FzxyBuf& in = *s.DesInBuf;
    const int64_t prefix = rebuild ? veld::frame::kClientPrefix : 0;
    const auto total = prefix + static_cast<int64_t>(size);
    if (in.SetSize(total) != total) return false;
    if (rebuild) {
      uint8_t head[veld::kTxbLen];
      Check(veld::EncodeRecord(veld::PlainTxbHead(static_cast<int64_t>(size)), veld::kTxbHeadOut,
                               head, sizeof head) == 1,
            "cannot build a prefix");
      in.MemcpyToFzxy(0, head, prefix);
    }
    return size == 0 ||
           in.MemcpyToFzxy(prefix, data, static_cast<int64_t>(size)) == static_cast<int64_t>(size);
  }

  // Reads what the sessions sent and checks each frame; returns the number of frames.
  int ReadReplies() {
    std::string bytes;
    char chunk[16384];
    for (;;) {
      const ssize_t n = recv(client_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      bytes.append(chunk, static_cast<size_t>(n));
    }
    int frames = 0;
    size_t at = 0;
    while (at < bytes.size()) {
      Check(bytes.size() - at >= veld::kTxbLen, "a reply ends inside its prefix");
      uint32_t pkg = 0;
      memcpy(&pkg, bytes.data() + at, 4);
      const size_t whole = veld::kTxbLen + ntohl(pkg);
      Check(bytes.size() - at >= whole, "a reply is not whole");
      CheckReply(bytes.data() + at, whole);
      at += whole;
      ++frames;
    }
    return frames;
  }

  void CheckReply(const char* frame, size_t len) {
    veld::FzxyBuf& b = *scratch_;
    const auto size = static_cast<int64_t>(len);
    Check(b.SetSize(size) == size && b.MemcpyToFzxy(0, frame, size) == size, "no scratch room");
    Check(veld::DecryptTxb(b, kKey) == 1, "a reply does not decrypt");
    veld::TxbHead prefix{};
    Check(veld::ReadTxbHead(b, &prefix), "a reply has no prefix");
    const int64_t payload = b.GetSize() - veld::frame::kClientPrefix;
    Check(veld::WireSize32(prefix.PkgSize) == payload && prefix.OrgSize == prefix.PkgSize &&
              payload >= veld::frame::kHead,
          "a reply's prefix does not count its payload");
    uint8_t head[veld::kMsgHeadLen];
    Check(b.FzxyToMemcpy(head, veld::frame::kClientPrefix, sizeof head) == sizeof head,
          "a reply has no header");
    veld::AnsHead answer{};
    Check(veld::DecodeRecord(head + veld::kMsgTypeLen, veld::kAnsHeadLen, veld::kAnsHeadIn,
                             &answer) == 1,
          "a reply header does not decode");
    static const char* const kCodes[] = {veld::retcode::kOk,
                                         veld::retcode::kLogout,
                                         veld::retcode::kNoRight,
                                         veld::retcode::kExists,
                                         veld::retcode::kAddFailed,
                                         veld::retcode::kNoUser,
                                         veld::retcode::kDeleteFailed,
                                         veld::retcode::kOldPassword,
                                         veld::retcode::kNoSuchRight,
                                         veld::retcode::kDevice,
                                         veld::retcode::kNoGroup,
                                         veld::retcode::kDeleteGroup,
                                         veld::retcode::kGroupRightExists,
                                         veld::retcode::kKeyEncrypt,
                                         veld::retcode::kKeyWrite,
                                         veld::retcode::kSignData,
                                         veld::retcode::kBadData,
                                         veld::retcode::kNoServiceType,
                                         veld::retcode::kOldPin,
                                         veld::retcode::kCancelled,
                                         veld::retcode::kBadDomain,
                                         veld::retcode::kBadName,
                                         veld::retcode::kBadServiceType,
                                         veld::retcode::kBadMsgType,
                                         veld::retcode::kConfig,
                                         veld::retcode::kBadSessionId};
    bool known = false;
    for (const char* code : kCodes) known = known || memcmp(answer.RetCode, code, 4) == 0;
    Check(known, "a reply's RETCODE is none of the gateway's");
    Check(veld::DigitsField(answer.DataSize, 9) == payload - veld::frame::kHead,
          "a reply's DataSize does not count its data");
  }

  void CheckSessionTable() {
    veld::Gateway& g = gateway_;
    std::lock_guard<std::mutex> guard(g.sessionTableLock);
    CheckList(g.PtrThreadList);
    Check(g.PtrThreadList.GetCount() == 4, "the session table changed");
  }

  void CheckTables(const Image& before, bool refuse_saves) {
    veld::Gateway& g = gateway_;
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    const veld::RightTableSet& t = g.RightTableSet;
    CheckList(t.UserList);
    CheckList(t.GroupList);
    CheckList(t.UserRightList);
    CheckList(t.GroupRightList);
    CheckList(t.UserFtpRightList);
    CheckList(t.GroupFtpRightList);
    for (const veld::UserRecord* u : t.UserList) {
      Check(veld::FindUser(t.UserList, u->UserCode) == u, "two users share a code");
      Check(veld::FindGroup(t.GroupList, u->UserCode) == nullptr, "a user has a group's code");
      Check(veld::FindGroup(t.GroupList, u->GroupCode) != nullptr, "a user's group is gone");
    }
    for (const veld::GroupRecord* gr : t.GroupList) {
      Check(veld::FindGroup(t.GroupList, gr->GroupCode) == gr, "two groups share a code");
    }
    for (const veld::UserRightRecord* r : t.UserRightList) {
      Check(veld::FindUser(t.UserList, r->UserCode) != nullptr, "a right's user is gone");
    }
    for (const veld::FtpRightRecord* r : t.UserFtpRightList) {
      Check(veld::FindUser(t.UserList, r->Code) != nullptr, "a file right's user is gone");
    }
    for (const veld::GroupRightRecord* r : t.GroupRightList) {
      Check(veld::FindGroup(t.GroupList, r->GroupCode) != nullptr, "a right's group is gone");
    }
    for (const veld::FtpRightRecord* r : t.GroupFtpRightList) {
      Check(veld::FindGroup(t.GroupList, r->Code) != nullptr, "a file right's group is gone");
    }

    const Image now = Snapshot(t);
    if (refuse_saves) Check(now == before, "a list changed although its table was not saved");
    for (int id = 0; id < veld::kEncryptedTableCount; ++id) {
      Check(Stored(static_cast<TableId>(id)) == now[id], "a table file differs from its list");
    }
  }

  // The records of table `id`'s file under the present PIN, in the order of the list that
  // was saved (a load puts each record at the head, so it reverses the file's order).
  // REQUIRES: rightTableLock.
  std::vector<std::string> Stored(TableId id) {
    veld::Gateway& g = gateway_;
    std::string file;
    Check(veld::platform::ReadWholeFile(veld::TablePath(g.RightTableSet, id), &file, 1u << 20),
          "a table file cannot be read");
    veld::RightTableSet fresh(g.szGatePath, g.szGatePin, g.log, serial_lock_);
    Check(veld::LoadTableImage(fresh, id, file, g.szGatePin) >= 0 &&
              fresh.load[id] == veld::TableLoad::kComplete,
          "a table file does not load completely");
    std::vector<std::string> records = Snapshot(fresh)[id];
    return {records.rbegin(), records.rend()};
  }

  // A deleted account keeps no session.
  void CheckIdentities() {
    veld::Gateway& g = gateway_;
    std::shared_lock<std::shared_mutex> lock(g.rightTableLock);
    const veld::RightTableSet& t = g.RightTableSet;
    for (const auto& s : sessions_) {
      bool gone = false;
      if (s->kind == veld::kKindGroupLeader) {
        gone = veld::FindGroup(t.GroupList, s->user_code) == nullptr;
      } else if (s->kind == veld::kKindOperator || s->kind == veld::kKindService) {
        gone = veld::FindUser(t.UserList, s->user_code) == nullptr;
      }
      Check(!gone || s->ssl_status.load() == veld::kSslWait,
            "a session of a deleted account was not told to end");
    }
  }

  bool Oversized() {
    const veld::RightTableSet& t = gateway_.RightTableSet;
    return t.UserList.GetCount() > kMaxRecords || t.GroupList.GetCount() > kMaxRecords ||
           t.UserRightList.GetCount() > kMaxRecords || t.GroupRightList.GetCount() > kMaxRecords ||
           t.UserFtpRightList.GetCount() > kMaxRecords ||
           t.GroupFtpRightList.GetCount() > kMaxRecords;
  }

  bool AnyTold() const {
    for (const auto& s : sessions_) {
      if (s->ssl_status.load() == veld::kSslWait) return true;
    }
    return false;
  }

  // The seed tables, saved under the seed PIN, and every session back at its start.
  void Reseed() {
    veld::Gateway& g = gateway_;
    {
      std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
      veld::RightTableSet& t = g.RightTableSet;
      veld::ReleaseRightTables(t);
      memcpy(g.szGatePin, kSeedPin, sizeof kSeedPin);
      // A PIN change that got stuck leaves its journal; the seed replaces its files.
      unlink((g.szGatePath + "Data/FileSwitch.jnl").c_str());
      Put(t.GroupList, Group("GROUP2", 'c'));
      Put(t.GroupList, Group("LEAD01", 'b'));
      Put(t.UserList, User("OPER02", "LEAD01", 'e'));
      Put(t.UserList, User("OPER01", "LEAD01", 'a'));
      Put(t.GroupRightList, GroupRight("GROUP2", "TRADE", "QUOTE", "01"));
      Put(t.GroupRightList, GroupRight("LEAD01", "HALL", "QUERY", "**"));
      Put(t.GroupRightList, GroupRight("LEAD01", "TRADE", "ORDER", "**"));
      Put(t.UserRightList, UserRight("LEAD01", "OPER02", "TRADE", "ORDER", "**"));
      Put(t.UserRightList, UserRight("LEAD01", "OPER01", "TRADE", "ORDER", "01"));
      Put(t.GroupFtpRightList, FtpRight("GROUP2", "MAILBOX1", "*.txt", "1000"));
      Put(t.GroupFtpRightList, FtpRight("LEAD01", "********", "*", "1111"));
      Put(t.UserFtpRightList, FtpRight("OPER01", "MAILBOX1", "*.txt", "1100"));
      for (int id = 0; id < veld::kEncryptedTableCount; ++id) {
        t.load[id] = veld::TableLoad::kComplete;
        Check(veld::SaveTableOf(t, static_cast<TableId>(id), g.szGatePin),
              "cannot save a seed table");
      }
    }
    for (size_t i = 0; i < 4; ++i) {
      sessions_[i]->ssl_status = veld::kSslLinked;
      memcpy(sessions_[i]->group_code, group_codes_[i], sizeof group_codes_[i]);
    }
  }

  std::unique_ptr<veld::platform::Clock> clock_;
  std::unique_ptr<veld::platform::MemoryRegistry> registry_;
  NoStatus status_;
  veld::BasicGatewayParts parts_;  // never called: no start-up runs
  std::string root_;
  veld::Gateway gateway_;
  std::mutex serial_lock_;
  std::unique_ptr<veld::SessionRecord> sessions_[4];
  char group_codes_[4][9] = {};
  int client_ = -1;
  std::unique_ptr<veld::FzxyBuf> scratch_;
  int runs_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once and kept for the process (its folder goes at exit).
  static Fixture* fixture = new Fixture;
  return fixture->Run(data, size);
}
