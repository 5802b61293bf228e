/*
 * Tests service installation and removal: InstallService writes a systemd unit and asks the fake
 * control to reload, RemoveService stops a running unit before deleting its file, and UnitFileText
 * and SandboxFor turn an instance's settings into the unit's sandbox lines. Printed messages go to
 * an in-memory FILE* held by Capture, and each test gets a fresh instance root through TempRoot.
 * Unit checks search for substrings, so each expected line includes its newline to match whole
 * lines.
 */
#include "service/installer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "support/platform_fakes.h"
#include "support/test_support.h"

namespace veld {
namespace {

using platform::UnitState;
using testing::FakeServiceControl;

// Captures what a function prints on a FILE*.
class Capture {
 public:
  // buffer_ and size_ are declared before file_, so their default values are already set when
  // open_memstream takes their addresses.
  Capture() : file_(open_memstream(&buffer_, &size_)) {}
  // fclose comes before free because the stream keeps updating buffer_ until it is closed.
  ~Capture() {
    fclose(file_);
    free(buffer_);
  }
  FILE* file() { return file_; }
  std::string text() {
    // open_memstream brings buffer_ and size_ up to date only on a flush or close.
    fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

// paths_ is declared after root_, so its initialiser reads a root that already exists.
class InstallerTest : public ::testing::Test {
 protected:
  testing::TempRoot root_;
  platform::InstancePaths paths_{root_.path()};
  FakeServiceControl control_;
  Capture out_;
  // The instance root as a folder name, ending with '/'.
  std::string RootFolder() const {
    // The root may or may not end with '/', so one is appended only when it is missing; for
    // example "/tmp/x" gives "/tmp/x/".
    const std::string root = paths_.root();
    return root.back() == '/' ? root : root + "/";
  }
};

TEST_F(InstallerTest, InstallWritesANotifyUnitForTheExecutableAndTheRoot) {
  EXPECT_TRUE(InstallService(paths_, control_, "/opt/veld/bin/veldgate", out_.file()));
  // A program outside /usr is named: the unit stops working when it moves.
  EXPECT_EQ(out_.text(),
            "VeldGate Service installed.\nNote: the unit runs /opt/veld/bin/veldgate; moving or "
            "removing it stops the service from starting (the Debian package installs "
            "/usr/bin/veldgate).\n");
  std::string unit = testing::ReadFile(paths_.UnitFile());
  for (const char* line : {"Description=VeldGate Service\n", "Type=notify\n", "NotifyAccess=main\n",
                           "ExecStart=/opt/veld/bin/veldgate\n", "LimitNOFILE=65536\n",
                           "ExecReload=/bin/kill -HUP $MAINPID\n", "ProtectSystem=strict\n",
                           "NoNewPrivileges=yes\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  // Below a root of its own the instance is the root's folder, and no /run folder is made.
  EXPECT_NE(unit.find("ReadWritePaths=-" + RootFolder() + "\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("RuntimeDirectory="), std::string::npos);
  EXPECT_NE(unit.find("Environment=VELDGATE_ROOT=" + paths_.root()), std::string::npos);
  EXPECT_EQ(unit.find("[Install]"), std::string::npos);  // started by hand only
  // The fake control saw only the reload, with no enable or start, which fits the unit having no
  // [Install] section.
  EXPECT_EQ(control_.calls(), std::vector<std::string>{"daemon-reload"});
}

// The sandbox follows the instance: its GatePath outside the root becomes writable, a
// port below 1024 keeps the one capability binding it needs, an owner other than root
// becomes the account the unit runs as.
TEST_F(InstallerTest, SandboxFollowsTheInstance) {
  // The settings are written to the instance's registry file before SandboxFor reads them.
  auto registry = platform::NewRegFileRegistry(paths_.RegistryFile());
  testing::TempRoot elsewhere;
  ASSERT_EQ(registry->CreateKey()->SetString("GatePath", elsewhere.path() + "/gate/"),
            platform::RegStatus::kOk);
  ASSERT_EQ(registry->CreateKey()->SetDword("GatePort", 443), platform::RegStatus::kOk);
  // Writable folders list the instance root first, then the outside GatePath; port 443 is below
  // 1024, so low_port is set.
  const UnitSandbox sandbox = SandboxFor(paths_);
  EXPECT_EQ(sandbox.writable,
            (std::vector<std::string>{RootFolder(), elsewhere.path() + "/gate/"}));
  EXPECT_TRUE(sandbox.low_port);

  // Each case pairs a sandbox with lines the unit must contain and substrings it must not; in the
  // third case the first two strings are empty, and no User= line may appear.
  const struct {
    UnitSandbox sandbox;
    std::vector<std::string> present, absent;
  } cases[] = {
      {{"veldgate", "veldgate", {"/srv/gate/"}, false},
       {"User=veldgate\n", "Group=veldgate\n", "ReadWritePaths=-/srv/gate/\n",
        "CapabilityBoundingSet=\n"},
       {"AmbientCapabilities"}},
      {{"veldgate", "veldgate", {"/srv/gate/", "/data/"}, true},
       {"ReadWritePaths=-/srv/gate/ -/data/\n", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n",
        "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"},
       {}},
      {{"", "", {"/srv/gate/"}, false},
       {"ProtectSystem=strict\n", "PrivateTmp=yes\n"},
       {"User=", "CapabilityBoundingSet="}},
      // A private /tmp would hide an instance below /tmp from the gateway.
      {{"", "", {"/tmp/veld/"}, false}, {"ReadWritePaths=-/tmp/veld/\n"}, {"PrivateTmp="}},
  };
  // Matching is by substring, so an absent "User=" excludes any User line whatever its value.
  for (const auto& c : cases) {
    const std::string unit = UnitFileText(paths_, "/usr/bin/veldgate", c.sandbox);
    for (const std::string& line : c.present) EXPECT_NE(unit.find(line), std::string::npos) << line;
    for (const std::string& line : c.absent) EXPECT_EQ(unit.find(line), std::string::npos) << line;
  }
  // The instance below / gets the folder veldgate-start writes the start parameters to.
  const platform::InstancePaths system_root("/");
  const std::string unit = UnitFileText(system_root, "/usr/bin/veldgate", SandboxFor(system_root));
  EXPECT_NE(unit.find("RuntimeDirectory=veldgate\n"), std::string::npos);
  EXPECT_NE(unit.find("ReadWritePaths=-/etc/veldgate/ -/var/lib/veldgate/ -/run/veldgate/\n"),
            std::string::npos)
      << unit;
}

// A failed daemon-reload only warns, so the install still reports success; the second install
// finds the unit file already there and prints the errno text with its number in hex.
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
  // The fake reports stop pending twice before stopped, so RemoveService must keep polling until
  // it sees the stopped state before it prints the stop line.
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
  // The unit folder exists but the unit file does not, so the failure is for the missing file
  // itself.
  platform::MakeDirs(paths_.UnitDir());
  EXPECT_FALSE(RemoveService(paths_, control_, out_.file(), 1));
  EXPECT_EQ(out_.text(), "OpenService failed - No such file or directory (0x2)\n");
}

}  // namespace
}  // namespace veld
