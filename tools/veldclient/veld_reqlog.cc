#include <cstdio>

#include "veld_logs.h"

namespace veld::cli {

int RunReqlog(const ReqlogOptions&) {
  fprintf(stderr, "veld reqlog: not available yet\n");
  return 2;
}

}  // namespace veld::cli
