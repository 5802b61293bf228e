// The veld commands that read the gateway's own logs on the gateway machine, without
// logging in: the request log (reqlog) and the day's signature logs (siglog). Main thread.
#pragma once

#include <string>

namespace veld::cli {

struct ReqlogOptions {
  std::string file;  // the .zdb data file (or its base path without extension)
  bool csv = false;  // CSV instead of an aligned table
  bool json = false;
};

struct SiglogOptions {
  std::string dir;        // the gateway's Log folder
  std::string date;       // YYYYMMDD; empty: today
  std::string cert_file;  // the central server's certificate (PEM or DER)
  bool json = false;
};

// RunReqlog: prints every record of the request log. Exit status as the other commands
// (0, 2 usage, 7 local file error).
int RunReqlog(const ReqlogOptions& options);

// RunSiglog: checks every entry of the day's signature logs against the certificate and
// prints one line per entry and a summary. 0 when every entry verifies, 1 when one does
// not, 7 when a file cannot be read or is damaged.
int RunSiglog(const SiglogOptions& options);

}  // namespace veld::cli
