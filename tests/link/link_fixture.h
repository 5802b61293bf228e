// A gateway on a fresh instance root with in-memory settings and its log captured, and
// the ways a link test reaches the stand-ins of the central server. Test thread only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/address_table.h"
#include "link/server_link.h"
#include "platform/memory_registry.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "platform/text_encoding.h"
#include "service/gateway_parts.h"
#include "service/service_status.h"
#include "session/gateway.h"
#include "support/fake_central_server.h"
#include "support/platform_fakes.h"
#include "support/test_support.h"

namespace veld::testing {

class QuietStatus final : public ServiceStatus {
 public:
  bool ReportStatusToSCMgr(ServiceState, int, int) override { return true; }
  void ReportServiceError(const std::string&) override {}
};

// The connector SslConnect uses to reach `server` over its socket pair: hands out the
// gateway's end once.
inline KestraConnector ConnectorTo(FakeCentralServer& server) {
  return [&server](char*, platform::UniqueFd* sock) {
    *sock = server.TakeGatewayEnd();
    return 1;
  };
}

// Reads up to `size` bytes from `fd` within `timeout_ms`.
inline std::string ReadSome(int fd, size_t size, int timeout_ms = 5000) {
  std::string out;
  while (out.size() < size) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) break;
    char buffer[256];
    ssize_t n = recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() {
    console_ = open_memstream(&console_text_, &console_size_);
    g_ = std::make_unique<Gateway>(GatewayEnvironment{platform::InstancePaths(root_.path()),
                                                      *registry_, clock_, status_, parts_});
    g_->log.SetConsole(console_);
  }
  ~LinkTest() override {
    g_->log.SetConsole(nullptr);
    fclose(console_);
    free(console_text_);
  }

  void SetText(const char* name, const std::string& text) {
    ASSERT_EQ(registry_->CreateKey()->SetString(name, text), platform::RegStatus::kOk);
  }
  void SetDword(const char* name, uint32_t value) {
    ASSERT_EQ(registry_->CreateKey()->SetDword(name, value), platform::RegStatus::kOk);
  }

  // Everything logged so far, in UTF-8.
  std::string Logged() {
    fflush(console_);
    return std::string(console_text_, console_size_);
  }
  bool LogHas(const std::string& utf8) { return Logged().find(utf8) != std::string::npos; }
  int LogCount(const std::string& utf8) {
    std::string text = Logged();
    int count = 0;
    for (size_t at = text.find(utf8); at != std::string::npos; at = text.find(utf8, at + 1)) {
      ++count;
    }
    return count;
  }

  // A shell script in the root that appends its arguments, one per line and then a line
  // "--", to `record`, and exits with `status`.
  std::string Script(const std::string& name, const std::string& record, int status) {
    std::string path = root_.Sub(name);
    WriteFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record +
                        "'; done\necho -- >> '" + record + "'\nexit " + std::to_string(status) +
                        "\n");
    chmod(path.c_str(), 0755);
    return path;
  }

  // Adds an entry to `list` (at the head, as the loaders do).
  static void Add(AddrList& list, const char* host, int port) {
    auto* entry = new ServerAddress{};
    snprintf(entry->host, sizeof entry->host, "%s", host);
    entry->port = port;
    list.AddHead(entry);
  }

  TempRoot root_;
  std::unique_ptr<platform::MemoryRegistry> registry_ = platform::NewMemoryRegistry();
  FakeClock clock_;
  QuietStatus status_;
  BasicGatewayParts parts_;
  FILE* console_ = nullptr;
  char* console_text_ = nullptr;
  size_t console_size_ = 0;
  std::unique_ptr<Gateway> g_;
};

}  // namespace veld::testing

namespace veld::testing {

// An address list that frees its entries when it goes away.
struct OwnedList : AddrList {
  ~OwnedList() { DeleteAll(); }
};

}  // namespace veld::testing
