#include <cstdio>

#include "veld_logs.h"

namespace veld::cli {

int RunSiglog(const SiglogOptions&) {
  fprintf(stderr, "veld siglog: not available yet\n");
  return 2;
}

}  // namespace veld::cli
