// The veld subcommands: each takes its parsed options, talks to the gateway through the
// veldclient library, prints its result and returns the process exit status. Main thread.
#pragma once

#include <cstdint>
#include <string>

namespace veld::cli {

// Options every command that logs in shares.
struct CommonOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8888;
  bool console = false;  // gate administrator: connect to port + 1
  std::string user;
  std::string password_file;
  double timeout_s = 30;
  bool json = false;
  std::string product = "VELD0001";
  std::string version = "1.00.00";
};

struct RequestOptions {
  std::string msgtype;
  std::string domain, name, type;
  std::string trans_id, client_trans_id, operator_id;
  std::string note;  // UTF-8
  bool sign = false;
  std::string data_file;
  std::string data_text;  // UTF-8, sent as GBK (local requests)
  std::string out_file;
  std::string signature_out;
};

struct ServeOptions {
  std::string domain, name;
  std::string reply_file;
  bool echo = false;
  std::string retcode = "0000";
  std::string note;
  int count = 0;  // requests to answer; 0: until the connection ends
  std::string save_dir;
  bool sign = false;  // SigFlag '1' on the answers: the gateway signs them
};

struct HttpOptions {
  uint16_t http_port = 0;  // 0: GatePort + 2
  std::string get_path;    // "": copy standard input and output instead of one GET
  std::string out_file;    // "": the body goes to standard output
};

struct FtpOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8021;
  std::string user;
  std::string domain = "KESTRA";
  std::string name = "FTP_A_BULLET";
  uint32_t chunk = 1u << 20;
  double timeout_s = 30;
  bool json = false;
  bool no_progress = false;
  bool progress = false;
};

// Logs in (as a registered service when `service_domain` is not empty) and out again.
int RunLogin(const CommonOptions& common, const std::string& service_domain,
             const std::string& service_name);
int RunRequest(const CommonOptions& common, const RequestOptions& request, bool local);
int RunServe(const CommonOptions& common, const ServeOptions& serve);
int RunFtpPut(const FtpOptions& ftp, const std::string& local, const std::string& remote);
int RunFtpGet(const FtpOptions& ftp, const std::string& remote, const std::string& local);
int RunHttp(const CommonOptions& common, const HttpOptions& http);

}  // namespace veld::cli
