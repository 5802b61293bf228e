#include "service/installer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/file_util.h"
#include "platform/paths.h"
#include "support/platform_fakes.h"
#include "support/test_support.h"

namespace veld {
namespace {

using platform::UnitState;
using testing::FakeServiceControl;

// Captures what a function prints on a FILE*.
class Capture {
 public:
  Capture() : file_(open_memstream(&buffer_, &size_)) {}
  ~Capture() {
    fclose(file_);
    free(buffer_);
  }
  FILE* file() { return file_; }
  std::string text() {
    fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

class InstallerTest : public ::testing::Test {
 protected:
  testing::TempRoot root_;
  platform::InstancePaths paths_{root_.path()};
  FakeServiceControl control_;
  Capture out_;
};

TEST_F(InstallerTest, InstallWritesANotifyUnitForTheExecutableAndTheRoot) {
  EXPECT_TRUE(InstallService(paths_, control_, "/opt/veld/bin/veldgate", out_.file()));
  EXPECT_EQ(out_.text(), "VeldGate Service installed.\n");
  std::string unit = testing::ReadFile(paths_.UnitFile());
  for (const char* line : {"Description=VeldGate Service\n", "Type=notify\n", "NotifyAccess=main\n",
                           "ExecStart=/opt/veld/bin/veldgate\n", "LimitNOFILE=65536\n",
                           "ExecReload=/bin/kill -HUP $MAINPID\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  EXPECT_NE(unit.find("Environment=VELDGATE_ROOT=" + paths_.root()), std::string::npos);
  EXPECT_EQ(unit.find("[Install]"), std::string::npos);  // started by hand only
  EXPECT_EQ(control_.calls(), std::vector<std::string>{"daemon-reload"});
}

TEST_F(InstallerTest, InstallWithoutSystemdWarnsButInstallsAndASecondInstallFails) {
  control_.reload_ok = false;
  EXPECT_TRUE(InstallService(paths_, control_, "/usr/sbin/veldgate", out_.file()));
  EXPECT_NE(out_.text().find("Warning: systemctl daemon-reload failed"), std::string::npos);
  EXPECT_NE(out_.text().find("VeldGate Service installed.\n"), std::string::npos);
  Capture again;
  EXPECT_FALSE(InstallService(paths_, control_, "/usr/sbin/veldgate", again.file()));
  EXPECT_EQ(again.text(), "CreateService failed - File exists (0x11)\n");
}

TEST_F(InstallerTest, RemovingARunningServiceStopsItFirst) {
  InstallService(paths_, control_, "/usr/sbin/veldgate", out_.file());
  control_.running = true;
  control_.states = {UnitState::kStopPending, UnitState::kStopPending, UnitState::kStopped};
  Capture out;
  EXPECT_TRUE(RemoveService(paths_, control_, out.file(), 1));
  EXPECT_EQ(out.text(),
            "Stopping VeldGate Service...\nVeldGate Service stopped.\nVeldGate Service removed.\n");
  EXPECT_FALSE(platform::FileExists(paths_.UnitFile()));
}

TEST_F(InstallerTest, RemovingAStoppedServicePrintsOnlyTheRemoval) {
  InstallService(paths_, control_, "/usr/sbin/veldgate", out_.file());
  Capture out;
  RemoveService(paths_, control_, out.file(), 1);
  EXPECT_EQ(out.text(), "VeldGate Service removed.\n");
}

TEST_F(InstallerTest, RemovingAServiceThatIsNotInstalledSaysSo) {
  platform::MakeDirs(paths_.UnitDir());
  EXPECT_FALSE(RemoveService(paths_, control_, out_.file(), 1));
  EXPECT_EQ(out_.text(), "OpenService failed - No such file or directory (0x2)\n");
}

}  // namespace
}  // namespace veld
