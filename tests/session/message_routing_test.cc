// The routing decision by MSGTYPE and kind of session.
#include "session/message_routing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "link/server_link.h"
#include "services/client_link.h"
#include "services/session_record.h"
#include "support/transport_fixture.h"
#include "wire/frame_view.h"

namespace veld {
namespace {

struct RouteCase {
  int32_t kind;
  const char* msgtype;
  int client;  // ClassifyClientType
  int server;  // ClassifyServerType
};

TEST(MessageRoutingTest, ClassifiesByTypeAndKindOfSession) {
  const RouteCase cases[] = {
      // Persons: business requests are checked, replies verified.
      {kKindOperator, "40", kRouteChecked, kRouteDeliver},
      {kKindOperator, "50", kRouteChecked, kRouteDeliver},
      {kKindGroupLeader, "54", kRouteChecked, kRouteDeliver},
      {kKindGateAdmin, "60", kRouteChecked, kRouteDeliver},
      {kKindOperator, "41", kRouteRelay, kRouteVerified},
      {kKindOperator, "52", kRouteRelay, kRouteVerified},
      {kKindOperator, "56", kRouteRelay, kRouteVerified},
      {kKindOperator, "61", kRouteRelay, kRouteVerified},
      // Anything else is relayed unchanged; the logoff's answer is swallowed.
      {kKindOperator, "42", kRouteRelay, kRouteDeliver},
      {kKindOperator, "21", kRouteRelay, kRouteDeliver},
      {kKindOperator, "12", kRouteRelay, kRouteSwallow},
      {kKindOperator, "D9", kRouteRelay, kRouteDeliver},
      // From "E0" up, byte-wise, the gateway answers itself.
      {kKindOperator, "E0", kRouteLocal, kRouteDeliver},
      {kKindGateAdmin, "E5", kRouteLocal, kRouteDeliver},
      {kKindGroupLeader, "F0", kRouteLocal, kRouteDeliver},
      {kKindOperator, "e1", kRouteLocal, kRouteDeliver},
      // Services: the roles turn round, and nothing is local.
      {kKindService, "41", kRouteChecked, kRouteDeliver},
      {kKindService, "52", kRouteChecked, kRouteDeliver},
      {kKindService, "54", kRouteChecked, kRouteVerified},
      {kKindService, "61", kRouteChecked, kRouteDeliver},
      {kKindService, "40", kRouteRelay, kRouteVerified},
      {kKindService, "50", kRouteRelay, kRouteVerified},
      {kKindService, "60", kRouteRelay, kRouteVerified},
      {kKindService, "56", kRouteRelay, kRouteDeliver},
      {kKindService, "E6", kRouteRelay, kRouteDeliver},
      {kKindService, "12", kRouteRelay, kRouteDeliver},
  };
  for (const RouteCase& c : cases) {
    const auto* type = reinterpret_cast<const uint8_t*>(c.msgtype);
    EXPECT_EQ(ClassifyClientType(c.kind, type), c.client) << c.kind << " " << c.msgtype;
    EXPECT_EQ(ClassifyServerType(c.kind, type), c.server) << c.kind << " " << c.msgtype;
  }
}

// Server frames outside the checked path: what reaches the client and what the gateway says.
class ServerRoutingTest : public testing::TransportTest {
 protected:
  ServerRoutingTest() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    session_.client_socket = fds[0];
    peer_ = fds[1];
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    InitSessionBuffers(gateway_, session_);
    console_ = tmpfile();
    log().SetConsole(console_);
  }
  ~ServerRoutingTest() override {
    log().SetConsole(nullptr);
    fclose(console_);
    close(session_.client_socket);
    close(peer_);
  }

  // Routes one header-only server frame of `msgtype`; returns the bytes the client got.
  std::string Route(const char* msgtype) {
    char head[kMsgHeadLen - kMsgTypeLen];
    memset(head, ' ', sizeof head);
    EXPECT_EQ(BuildKestraFrame(*session_.SslInBuf, msgtype, head, nullptr, 0), 1);
    session_.server_frame = FrameView::ReadServer(*session_.SslInBuf);
    EXPECT_EQ(RouteServerMessage(gateway_, session_), 1);
    std::string got;
    pollfd p{peer_, POLLIN, 0};
    while (poll(&p, 1, 100) == 1) {
      char bytes[4096];
      const ssize_t n = read(peer_, bytes, sizeof bytes);
      if (n <= 0) break;
      got.append(bytes, static_cast<size_t>(n));
    }
    return got;
  }

  std::string Console() {
    fflush(console_);
    rewind(console_);
    std::string text;
    for (int c = fgetc(console_); c != EOF; c = fgetc(console_)) text += static_cast<char>(c);
    return text;
  }

  SessionRecord session_;
  int peer_ = -1;
  FILE* console_ = nullptr;
};

TEST_F(ServerRoutingTest, LogoffAnswerIsSwallowedAndAStrayResetAnswerIsRelayed) {
  EXPECT_EQ(Route("12"), "");
  EXPECT_NE(Console().find("SslReset..\r\n"), std::string::npos) << Console();
  EXPECT_EQ(LogText().find("SslReset\r\n"), std::string::npos);

  // Header-only frame: 17-byte prefix plus 128 bytes, encrypted to 136.
  EXPECT_EQ(Route("21").size(), kTxbLen + 136);
  EXPECT_NE(LogText().find("SslReset\r\n"), std::string::npos) << LogText();

  // For a service "12" is ordinary traffic.
  session_.kind = kKindService;
  EXPECT_EQ(Route("12").size(), kTxbLen + 136);
}

}  // namespace
}  // namespace veld
