// A gateway with permission tables the test fills, one session whose client end the test
// reads, operator-management requests built as a workstation sends them, and a scripted
// central server the session can be linked to for the business-hall requests.
// Test thread only (the central server runs on its own thread until Unlink).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/hall_rights.h"
#include "config/permission_tables.h"
#include "config/right_search.h"
#include "link/server_link.h"
#include "platform/text_encoding.h"
#include "services/central_peer.h"
#include "services/client_frames.h"
#include "services/client_link.h"
#include "services/local_dispatch.h"
#include "services/session_record.h"
#include "support/transport_fixture.h"
#include "wire/frame_view.h"
#include "wire/service_records.h"

namespace veld::testing {

// Digests of 32 characters.
inline std::string Digest(char c) { return std::string(32, c); }

class OperatorTest : public TransportTest {
 protected:
  OperatorTest() {
    signal(SIGPIPE, SIG_IGN);  // as in the gateway: a closed peer is an error result
    memcpy(gateway_.szGateUser, "GATE0001", 9);
    memcpy(gateway_.szGatePin, "1234    ", 9);
    gateway_.GateConfig.ExtFtpRight = '1';
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[1];
    // A reply that never comes fails the test instead of holding it.
    const timeval patience{20, 0};
    setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    s_.client_socket = fds[0];
    InitSessionBuffers(gateway_, s_);
    memcpy(s_.session_key, "0123456789abcdef", 16);
    s_.ssl_status = kSslLinked;
    s_.ssl_idle_rounds = 50;
    As(kKindGroupLeader, "LEAD01", "LEAD01");
  }
  ~OperatorTest() override {
    Unlink();
    gateway_.PtrThreadList.RemoveAll(0);
    gateway_.RightTableSet.PtrWsyytQxList.DeleteAll();
    close(s_.client_socket);
    close(client_);
  }

  // The session's identity.
  void As(int kind, const char* user, const char* group) {
    s_.kind = kind;
    snprintf(s_.user_code, sizeof s_.user_code, "%s", user);
    snprintf(s_.group_code, sizeof s_.group_code, "%s", group);
  }

  // Tables. Each record goes to the head of its list, as a load or a service puts it.
  RightTableSet& tables() { return gateway_.RightTableSet; }
  template <class T>
  void Put(TypedList<T>& list, const T& record) {
    std::unique_lock<std::shared_mutex> lock(gateway_.rightTableLock);
    ASSERT_GT(list.AddHead(new T(record)), 0);
  }
  void User(const char* code, const char* group, char digest = 'a', const char* name = "Name") {
    UserRecord u{};
    snprintf(u.Name, sizeof u.Name, "%-40s", name);
    snprintf(u.GroupCode, sizeof u.GroupCode, "%-8s", group);
    snprintf(u.UserCode, sizeof u.UserCode, "%-8s", code);
    snprintf(u.Field4, sizeof u.Field4, "F4-%-7s", code);
    snprintf(u.PasswordDigest, sizeof u.PasswordDigest, "%s", Digest(digest).c_str());
    snprintf(u.Field6, sizeof u.Field6, "F6      ");
    snprintf(u.Field7, sizeof u.Field7, "F7      ");
    snprintf(u.Field8, sizeof u.Field8, "F8      ");
    u.Field9 = '9';
    Put(tables().UserList, u);
  }
  void Group(const char* code) {
    GroupRecord g{};
    snprintf(g.GroupCode, sizeof g.GroupCode, "%-8s", code);
    Put(tables().GroupList, g);
  }
  static UserRightRecord RightRecord(const char* group, const char* user, const char* domain,
                                     const char* name, const char* type, const char* text,
                                     char kind) {
    UserRightRecord r{};
    snprintf(r.GroupCode, sizeof r.GroupCode, "%-8s", group);
    snprintf(r.UserCode, sizeof r.UserCode, "%-8s", user);
    snprintf(r.ServiceDomain, sizeof r.ServiceDomain, "%-16s", domain);
    snprintf(r.ServiceName, sizeof r.ServiceName, "%-16s", name);
    snprintf(r.ServiceType, sizeof r.ServiceType, "%-2s", type);
    snprintf(r.RightText, sizeof r.RightText, "%-3s", text);
    r.RightKind = kind;
    return r;
  }
  void UserRight(const char* user, const char* domain, const char* name, const char* type,
                 char kind = 'S', const char* text = "001") {
    Put(tables().UserRightList, RightRecord("LEAD01", user, domain, name, type, text, kind));
  }
  void GroupRight(const char* group, const char* domain, const char* name, const char* type,
                  char kind = 'S') {
    GroupRightRecord r{};
    snprintf(r.GroupCode, sizeof r.GroupCode, "%-8s", group);
    snprintf(r.ServiceDomain, sizeof r.ServiceDomain, "%-16s", domain);
    snprintf(r.ServiceName, sizeof r.ServiceName, "%-16s", name);
    snprintf(r.ServiceType, sizeof r.ServiceType, "%-2s", type);
    r.RightKind = kind;
    Put(tables().GroupRightList, r);
  }
  static FtpRightRecord Ftp(const char* code, const char* mailbox, const char* pattern,
                            const char* rights) {
    FtpRightRecord r{};
    snprintf(r.Code, sizeof r.Code, "%-8s", code);
    snprintf(r.FileClass, sizeof r.FileClass, "%-8s", mailbox);
    snprintf(r.PathPattern, sizeof r.PathPattern, "%-50s", pattern);
    snprintf(r.Rights, sizeof r.Rights, "%s", rights);
    return r;
  }
  // The business-hall rights of yytqx.conf: "DOMAIN/NAME/TYPE/KIND" each.
  void HallRights(const std::vector<std::string>& rights) {
    std::string text = "[yytqx]\nNUMBER=" + std::to_string(rights.size()) + "\n";
    for (size_t i = 0; i < rights.size(); ++i) {
      const std::string& r = rights[i];
      const size_t a = r.find('/'), b = r.find('/', a + 1), c = r.find('/', b + 1);
      text += "[yytqx_" + std::to_string(i + 1) + "]\ndomain=" + r.substr(0, a) +
              "\nname=" + r.substr(a + 1, b - a - 1) + "\ntype=" + r.substr(b + 1, c - b - 1) +
              "\ncs=" + r.substr(c + 1) + "\n";
    }
    const std::string path = root_.Sub("yytqx.conf");
    WriteFile(path, text);
    std::unique_lock<std::shared_mutex> lock(gateway_.rightTableLock);
    ASSERT_EQ(LoadYytqxConf(path.c_str(), &tables().PtrWsyytQxList), 1);
  }
  // Makes the next save of table `id` fail, as a table that did not load completely does.
  void FailSaves(TableId id) {
    std::unique_lock<std::shared_mutex> lock(gateway_.rightTableLock);
    tables().load[id] = TableLoad::kIncomplete;
  }

  // The codes of a list's records, head first ("code" trimmed).
  std::vector<std::string> UserCodes() {
    std::vector<std::string> codes;
    for (const UserRecord* u : tables().UserList) codes.push_back(Trim(u->UserCode));
    return codes;
  }
  static std::string Trim(const std::string& text) {
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  // Reloads table `id` from its file into a fresh set and returns its record count.
  int StoredCount(TableId id) {
    std::mutex serial;
    RightTableSet fresh(gateway_.szGatePath, gateway_.szGatePin, gateway_.log, serial);
    switch (id) {
      case kUserTableId:
        return LoadUserTable(fresh, gateway_.szGatePin);
      case kUserRightTableId:
        return LoadUserRightTable(fresh, gateway_.szGatePin);
      case kUserFtpRightTableId:
        return LoadUserFtpRightTable(fresh, gateway_.szGatePin);
      default:
        return -2;
    }
  }

  // Requests.
  static OperatorRecord Body(const char* user_code, const char* group = "LEAD01") {
    OperatorRecord b{};
    snprintf(b.Name, sizeof b.Name, "New operator");
    snprintf(b.GroupCode, sizeof b.GroupCode, "%s", group);
    snprintf(b.UserCode, sizeof b.UserCode, "%s", user_code);
    snprintf(b.PasswordDigest, sizeof b.PasswordDigest, "%s", Digest('n').c_str());
    snprintf(b.Field4, sizeof b.Field4, "0123456789");
    snprintf(b.Field6, sizeof b.Field6, "six");
    snprintf(b.Field7, sizeof b.Field7, "seven");
    snprintf(b.Field8, sizeof b.Field8, "eight");
    b.Field9 = 'Y';
    return b;
  }
  static OperatorRecord RightBody(const char* user_code, const char* domain, const char* name,
                                  const char* type, char kind = 'S', const char* text = "001") {
    OperatorRecord b = Body(user_code);
    snprintf(b.ServiceDomain, sizeof b.ServiceDomain, "%s", domain);
    snprintf(b.ServiceName, sizeof b.ServiceName, "%s", name);
    snprintf(b.ServiceType, sizeof b.ServiceType, "%s", type);
    snprintf(b.RightText, sizeof b.RightText, "%s", text);
    b.RightKind = kind;
    return b;
  }
  template <class Record>
  static std::string Wire(const Record& record, const FieldDesc* out, size_t len) {
    std::string wire(len, ' ');
    EncodeRecord(record, out, wire.data(), len);
    return wire;
  }
  static std::string Wire(const OperatorRecord& b) {
    return Wire(b, kOperatorRecordOut, kOperatorRecordLen);
  }
  static std::string Wire(const FtpRightRecord& r) {
    return Wire(r, kFtpRightRecordOut, kFtpRightTableLen);
  }
  // An OPERATOR_MANAGER request of `type` with `data`.
  static std::string Request(const char* type, const std::string& data = "") {
    ReqHead head{};
    snprintf(head.TransId, sizeof head.TransId, "T000000000000042");
    snprintf(head.ClientTransId, sizeof head.ClientTransId, "C000000007");
    snprintf(head.ServiceDomain, sizeof head.ServiceDomain, "GATE_MANAGER");
    snprintf(head.ServiceName, sizeof head.ServiceName, "OPERATOR_MANAGER");
    snprintf(head.ServiceType, sizeof head.ServiceType, "%s", type);
    snprintf(head.DataSize, sizeof head.DataSize, "%09zu", data.size());
    head.SigFlag = '0';
    return ClientFrame("E6", head, data);
  }
  int Handle(const std::string& frame) {
    Fill(*s_.DesInBuf, frame);
    return HandleLocalMessage(gateway_, s_, FrameView::ReadClient(*s_.DesInBuf));
  }
  ClientReply Receive() { return ReadReply(client_, s_.session_key, *NewBuffer()); }
  // Handles `frame` and returns the status reply, checking it is "E7" without data.
  ClientReply Status(const std::string& frame) {
    EXPECT_EQ(Handle(frame), 1);
    ClientReply reply = Receive();
    EXPECT_EQ(reply.msgtype, "E7");
    EXPECT_STREQ(reply.head.DataSize, "000000000");
    return reply;
  }
  static std::string Gbk(const char* utf8) { return platform::Utf8ToGbk(utf8); }

  // Links the session to a scripted central server answering with `answer`, after `setup`
  // has set its other behaviour.
  void Link(CentralPeer::Answerer answer,
            const std::function<void(CentralPeer&)>& setup = nullptr) {
    client_ctx_ = LinkIdentity::Get().Context(false);
    gateway_.hSslCtx = client_ctx_.get();
    peer_ = std::make_unique<CentralPeer>();
    if (setup) setup(*peer_);
    peer_->Start(std::move(answer));
    char message[256] = "";
    ASSERT_EQ(SslConnect(gateway_, message, &s_.ssl, client_ctx_.get(), &s_.server_socket,
                         peer_->Connector(), s_.ssl_idle_rounds),
              1)
        << message;
    s_.server_link_up = true;
    snprintf(s_.session_id, sizeof s_.session_id, "S0000001");
  }
  // Closes the link and waits for the central server's thread; its record stays readable.
  void Unlink() {
    s_.ssl.reset();
    s_.server_socket.Reset();
    s_.server_link_up = false;
    if (peer_) peer_->Join();
  }
  // A central server that does every change.
  static HallAnswer Done(const YYTManageBody&) {
    return HallAnswer{"0000", "", Items({HallItem("0000")}), {}};
  }

  SessionRecord s_;
  int client_ = -1;
  qelt::SslCtxPtr client_ctx_;
  std::unique_ptr<CentralPeer> peer_;
};

}  // namespace veld::testing
