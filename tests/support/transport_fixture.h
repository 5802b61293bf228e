// Shared pieces of the transport tests: a gateway log whose file can be read back, a
// Temp folder that can be listed, and a Gateway built over in-memory platform services.
// Test thread only.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/gate_log.h"
#include "platform/memory_registry.h"
#include "platform/paths.h"
#include "platform/text_encoding.h"
#include "service/gateway_parts.h"
#include "service/service_status.h"
#include "session/gateway.h"
#include "support/platform_fakes.h"
#include "support/test_support.h"
#include "wire/fzxy_buf.h"

namespace veld::testing {

// Start-up steps and threads a transport test never reaches.
class UnusedParts final : public GatewayParts {
 public:
  // Every stub that reports a result reports failure (false, -1 or nullptr), so a start-up step
  // reached by mistake fails instead of seeming to succeed.
  void LoadSerial(Gateway&) override {}
  bool InitIcmp(Gateway&) override { return false; }
  bool InitWinInet(Gateway&) override { return false; }
  int CheckPin(Gateway&) override { return -1; }
  int InitSslCtx(Gateway&) override { return -1; }
  void LoadClientAddrList(Gateway&, const std::string&) override {}
  int GateLogon(Gateway&, char*) override { return -1; }
  void LoadServerAddrLists(Gateway&, const std::string&) override {}
  bool LoadHallLists(Gateway&, const std::string&, const std::string&, std::string*) override {
    return false;
  }
  void LoadRightTables(Gateway&) override {}
  bool OpenRequestLog(Gateway&, const std::string&) override { return false; }
  const void* RequestLogHandle(Gateway&) override { return nullptr; }
  void CloseRequestLog(Gateway&) override {}
  void StartMaintenanceTimer(Gateway&) override {}
  void HangUp(Gateway&) override {}
  void ReleaseCrypto(Gateway&) override {}
  void ReleaseTables(Gateway&) override {}
  void ClientSessionThread(Gateway&, SessionRecord*) override {}
  void FastFtpThread(Gateway&, SessionRecord*) override {}
  void HttpRelayThread(Gateway&, HttpSessionRecord*) override {}
};

class SilentStatus final : public ServiceStatus {
 public:
  // Every status report succeeds and errors are dropped, so the gateway never stops over
  // service-manager calls.
  bool ReportStatusToSCMgr(ServiceState, int, int) override { return true; }
  void ReportServiceError(const std::string&) override {}
};

class TransportTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, not in the order written here; gateway_ is declared
  // last so the paths, registry, clock, status and parts it is handed already exist.
  TransportTest()
      : registry_(platform::NewMemoryRegistry()),
        gateway_(GatewayEnvironment{platform::InstancePaths(root_.path()), *registry_, clock_,
                                    status_, parts_}) {
    // LogText names the day's log file after this local day; change both together.
    clock_.SetLocal(2026, 5, 4, 10, 0, 0);
    gateway_.szGatePath = root_.path() + "/gate/";
    gateway_.GateConfig.MaxFrameSize = kDefaultMaxFrameSize;
    // WriteFile creates missing directories, so these markers make Temp/ and Log/ exist before the
    // log or any buffer uses them.
    WriteFile(temp_dir() + ".keep", "");
    WriteFile(gateway_.szGatePath + "Log/.keep", "");
    // With no console the log goes only to the file that LogText reads back.
    gateway_.log.SetConsole(nullptr);
    gateway_.log.SetGatePath(gateway_.szGatePath);
    gateway_.log.OpenGateLog(gateway_.szGatePath + "Log/VeldGate.log");
  }

  GateLogger& log() { return gateway_.log; }
  std::string temp_dir() const { return gateway_.szGatePath + platform::gate_files::kTempDir; }

  // The day's gateway log.
  std::string LogText() const { return ReadFile(gateway_.szGatePath + "Log/Gate20260504.log"); }
  // The log file holds GBK text, so the UTF-8 search text is converted before the byte search.
  bool Logged(const char* utf8_text) const {
    return LogText().find(platform::Utf8ToGbk(utf8_text)) != std::string::npos;
  }

  // Files in Temp/ other than the marker.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list.
    if (DIR* d = opendir(temp_dir().c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != ".keep") names.push_back(name);
      }
      closedir(d);
    }
    // Sorted because readdir returns names in no set order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The buffer logs through the gateway's logger and is given the Temp/ folder that TempFiles
  // lists.
  std::unique_ptr<FzxyBuf> NewBuffer() {
    auto buffer = std::make_unique<FzxyBuf>(log());
    buffer->Init(temp_dir());
    return buffer;
  }

  // Bytes that compress somewhat but not trivially.
  static std::string Payload(size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    // A fixed linear congruential sequence, so the same size and seed always give the same bytes;
    // the seed is mixed first so neighbouring seeds start far apart (seed 1 starts x at
    // 2654435762).
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
      x = x * 1103515245u + 12345u;
      // Bits 16 and up pick one of the 19 characters, which keeps the text repetitive enough to
      // compress but not uniform.
      s[i] = static_cast<char>("ABCDEFGH 0123456789"[(x >> 16) % 19]);
    }
    return s;
  }

  // The whole content of a buffer.
  static std::string Content(FzxyBuf& buffer) {
    std::string s(static_cast<size_t>(buffer.GetSize()), '\0');
    // EXPECT, not ASSERT, so a short read is recorded and the string is still returned.
    EXPECT_EQ(buffer.FzxyToMemcpy(s.data(), 0, buffer.GetSize()), buffer.GetSize());
    return s;
  }
  // Makes `buffer` hold exactly `bytes`.
  static void Fill(FzxyBuf& buffer, const std::string& bytes) {
    // An ASSERT failure here only leaves Fill; the calling test keeps running unless it checks for
    // a fatal failure.
    ASSERT_EQ(buffer.SetSize(static_cast<int64_t>(bytes.size())),
              static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(buffer.MemcpyToFzxy(0, bytes.data(), static_cast<int64_t>(bytes.size())),
              static_cast<int64_t>(bytes.size()));
  }

  TempRoot root_;
  FakeClock clock_;
  std::unique_ptr<platform::MemoryRegistry> registry_;
  SilentStatus status_;
  UnusedParts parts_;
  Gateway gateway_;
};

}  // namespace veld::testing
