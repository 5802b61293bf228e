// veldgate: the gateway service executable.
//
// The C library keeps for every thread a cache of the small blocks that thread freed (up
// to seven of each size up to 1 KiB), which only that thread can use again. With one
// thread per session, and sessions that wait most of their time after a logon that freed
// many such blocks, these caches were a quarter of an idle session's memory. The gateway
// therefore runs with the cache off: when GLIBC_TUNABLES is not set, main sets it and runs
// the program again in place (same process, same arguments); the variable is then taken
// out again so the commands the gateway runs do not inherit it. A GLIBC_TUNABLES of the
// administrator's own (not empty) is left as it is. Run again through /proc/self/exe, the
// process would be named "exe" in ps, top and the journal: it takes its own name back.
// "--version" is answered here, before anything else runs.
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include "service/service_host.h"
#include "veld_version.h"

namespace {

constexpr char kTunables[] = "glibc.malloc.tcache_count=0";

void RunWithoutThreadCaches(char** argv) {
  const char* tunables = getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && *tunables != '\0') {
    if (strcmp(tunables, kTunables) == 0) {  // ours: applied, this is the second run
      unsetenv("GLIBC_TUNABLES");
      std::string name = argv[0] != nullptr ? argv[0] : "veldgate";
      prctl(PR_SET_NAME, basename(name.data()), 0, 0, 0);
    }
    return;
  }
  if (setenv("GLIBC_TUNABLES", kTunables, 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Not run again (no /proc): the gateway runs as it is, with the caches.
  unsetenv("GLIBC_TUNABLES");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("veldgate %s\n", VELD_VERSION);
    return 0;
  }
  RunWithoutThreadCaches(argv);
  return veld::VeldGateMain(argc, argv);
}
