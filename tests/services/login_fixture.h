// Pieces of the login tests: a Gateway with tables the test fills, a session on one end
// of a socket pair whose other end the test drives as the client, and CheckClientPassword
// run on its own thread as the session thread would. Test thread only.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "config/permission_tables.h"
#include "qelt/digest.h"
#include "services/operator_login.h"
#include "support/transport_fixture.h"
#include "veldclient/logon_crypto.h"

namespace veld::testing {

class LoginTest : public TransportTest {
 protected:
  LoginTest() {
    memcpy(gateway_.szGateUser, "B001    ", 9);
    memcpy(gateway_.szGatePassword, "gatepw  ", 9);
    gateway_.GateConfig.LoginTimeout = 60;
    NewConnection(kKindOperator);
  }
  ~LoginTest() override { CloseConnection(); }

  // A fresh session of `kind` (0 operator port, 2 local console port) and its client end.
  void NewConnection(int kind) {
    CloseConnection();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    session_ = std::make_unique<SessionRecord>();
    session_->client_socket = fds[0];
    session_->kind = kind;
    client_ = fds[1];
    snprintf(session_->peer_address, sizeof session_->peer_address, "10.0.0.7");
    snprintf(message_, sizeof message_, "untouched");
  }
  void CloseConnection() {
    if (worker_.joinable()) worker_.join();
    if (session_) close(session_->client_socket);
    session_.reset();
    if (client_ >= 0) close(client_);
    client_ = -1;
  }

  void AddUser(const char* code, const char* group, const char* password) {
    auto* user = new UserRecord{};
    snprintf(user->UserCode, sizeof user->UserCode, "%-8s", code);
    snprintf(user->GroupCode, sizeof user->GroupCode, "%-8s", group);
    snprintf(user->PasswordDigest, sizeof user->PasswordDigest, "%s",
             qelt::PasswordDigest(password).c_str());
    std::unique_lock<std::shared_mutex> lock(gateway_.rightTableLock);
    ASSERT_GT(::veld::AddUser(gateway_.RightTableSet, user, 0), 0);
  }
  void AddGroup(const char* code, const char* password) {
    auto* group = new GroupRecord{};
    snprintf(group->GroupCode, sizeof group->GroupCode, "%-8s", code);
    snprintf(group->PasswordDigest, sizeof group->PasswordDigest, "%s",
             qelt::PasswordDigest(password).c_str());
    std::unique_lock<std::shared_mutex> lock(gateway_.rightTableLock);
    ASSERT_GT(::veld::AddGroup(gateway_.RightTableSet, group, 0), 0);
  }
  // A user right, put at the head of the list (the table order the search walks).
  void AddRight(const char* user, const char* domain, const char* name, char kind) {
    auto* right = new UserRightRecord{};
    snprintf(right->UserCode, sizeof right->UserCode, "%-8s", user);
    snprintf(right->ServiceDomain, sizeof right->ServiceDomain, "%-16s", domain);
    snprintf(right->ServiceName, sizeof right->ServiceName, "%-16s", name);
    snprintf(right->ServiceType, sizeof right->ServiceType, "**");
    right->RightKind = kind;
    std::unique_lock<std::shared_mutex> lock(gateway_.rightTableLock);
    ASSERT_GE(gateway_.RightTableSet.UserRightList.AddHead(right), 0);
  }

  // Starts CheckClientPassword on the gateway end.
  void StartLogin() {
    worker_ = std::thread([this] { result_ = CheckClientPassword(gateway_, *session_, message_); });
  }
  int FinishLogin() {
    worker_.join();
    return result_;
  }

  // The client's side: reads the challenge (empty when none came).
  std::string ReadChallenge() {
    std::string challenge(16, '\0');
    size_t got = 0;
    while (got < challenge.size()) {
      ssize_t n = recv(client_, challenge.data() + got, challenge.size() - got, 0);
      if (n <= 0) return "";
      got += static_cast<size_t>(n);
    }
    return challenge;
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // A whole client logon: challenge, proof over `password`'s digest, frame. Returns the
  // login's result; `fields` may preset product, version and the service identity.
  // With `upper_case_proof` the proof is sent in upper-case hex.
  int LogOn(const std::string& user, const std::string& password, client::LogonFields fields = {},
            bool upper_case_proof = false) {
    StartLogin();
    challenge_ = ReadChallenge();
    EXPECT_EQ(challenge_.size(), 16u);
    stored_ = qelt::PasswordDigest(password);
    fields.user_id = user;
    fields.proof = client::LogonProof(stored_, challenge_);
    if (upper_case_proof) {
      for (char& c : fields.proof) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    if (fields.product.empty()) fields.product = "VELD0001";
    if (fields.version.empty()) fields.version = "1.00.00";
    Send(client::BuildLogonFrame(fields));
    return FinishLogin();
  }

  // The key the client derives for the last LogOn.
  std::string ClientKey(const std::string& user) {
    client::SessionKey key = {};
    const std::string proof = client::LogonProof(stored_, challenge_);
    EXPECT_TRUE(
        client::DeriveSessionKey(proof, client::WireUserId(user), challenge_, stored_, key));
    return std::string(reinterpret_cast<const char*>(key), sizeof key);
  }
  std::string SessionKey() const {
    return std::string(reinterpret_cast<const char*>(session_->session_key),
                       sizeof session_->session_key);
  }

  std::unique_ptr<SessionRecord> session_;
  int client_ = -1;
  std::thread worker_;
  int result_ = -1;
  char message_[256] = "untouched";
  std::string challenge_;
  std::string stored_;
};

}  // namespace veld::testing
