// Every program answers --version with its name and the project's one version, and
// ends with status 0 without doing anything else (no instance, no ports, no files).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_support.h"
#include "veld_version.h"

namespace veld::testing {
namespace {

TEST(ProgramVersionTest, EveryProgramPrintsItsNameAndTheProjectVersion) {
  TempRoot root;
  // An instance root with nothing in it: a program that went past --version to read
  // settings or listen would fail or print more.
  const std::vector<std::string> env = {"VELDGATE_ROOT=" + root.path()};
  for (const char* program :
       {"veldgate", "veldgate-start", "veldgate-setup", "kestra-sim", "veld"}) {
    SCOPED_TRACE(program);
    std::string output;
    int status = RunProgram({BinDir() + "/" + program, "--version"}, env, &output, 10000);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, std::string(program) + " " + VELD_VERSION + "\n");
  }
}

}  // namespace
}  // namespace veld::testing
