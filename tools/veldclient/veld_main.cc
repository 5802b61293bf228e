// veld: the workstation's command line for the VeldGate gateway. Logs in (operator, group
// leader, gate administrator on the console port, registered service), sends business and
// local requests, serves requests as a registered service, moves files over fast FTP and
// opens the business-hall relay. Every failure ends with a message and a non-zero status.
#include <CLI/CLI.hpp>
#include <string>

#include "veld_admin.h"
#include "veld_commands.h"
#include "veld_logs.h"
#include "veld_version.h"
#include "veldclient/client_status.h"

namespace {

using veld::cli::CommonOptions;

// Binds one subcommand's logon options into the single shared CommonOptions. Every logging-in
// subcommand writes to the same struct, so only the values of the subcommand actually parsed reach
// its Run function. The user option is required on each of these subcommands, so leaving it out
// fails parsing with the usage status.
void AddCommon(CLI::App* cmd, CommonOptions* c) {
  cmd->add_option("--host", c->host, "gateway address")->capture_default_str();
  cmd->add_option("--port", c->port, "gateway client port (GatePort)")->capture_default_str();
  // The flag leaves the --port value unchanged; the field still holds GatePort.
  cmd->add_flag("--console", c->console,
                "log in as the gate administrator on the local console port (GatePort + 1)");
  cmd->add_option("-u,--user", c->user, "user code, group code or gate user name")->required();
  cmd->add_option("--password-file", c->password_file,
                  "read the password from the first line of FILE (default: ask on the terminal "
                  "without echo)");
  cmd->add_option("--timeout", c->timeout_s, "seconds to wait for the gateway (0: no limit)")
      ->capture_default_str();
  cmd->add_option("--product", c->product, "product number sent at logon (8 characters)")
      ->capture_default_str();
  cmd->add_option("--product-version", c->version, "version sent at logon (7 characters)")
      ->capture_default_str();
}

// Shared by request and local. Each binds its own RequestOptions, so the identical option names
// never overwrite each other. The ExistingFile check runs at parse time, so a missing --data-file
// ends with the usage status, not the local-file status.
void AddRequestFields(CLI::App* cmd, veld::cli::RequestOptions* r) {
  cmd->add_option("--trans-id", r->trans_id, "TransId (16 characters)");
  cmd->add_option("--client-trans-id", r->client_trans_id, "ClientTransId (10 characters)");
  cmd->add_option("--operator", r->operator_id, "OperatorId (default: the user)");
  cmd->add_option("--note", r->note, "Note of the request (sent as GBK)");
  cmd->add_option("--data-file", r->data_file, "send the content of FILE as the data (streamed)")
      ->check(CLI::ExistingFile);
  cmd->add_option("-o,--out", r->out_file, "write the reply data to FILE (streamed)");
  cmd->add_option("--signature-out", r->signature_out,
                  "write the reply's 128-byte signature, when it has one, to FILE");
}

}  // namespace

// Builds the whole parser, parses once, then calls exactly one Run function, picked by testing
// which subcommand was parsed. That function's return value becomes the exit status.
int main(int argc, char** argv) {
  CLI::App app{
      "veld - workstation client of the VeldGate gateway.\n"
      "\n"
      "Logs in with the challenge and password proof, encrypts every frame with the session\n"
      "key, and prints replies as readable text (or one JSON object with --json). Passwords\n"
      "are never taken from the command line: veld asks for them without echo, or reads the\n"
      "first line of --password-file.\n"
      "\n"
      "Examples:\n"
      "  veld login -u OP01\n"
      "  veld request -u OP01 --domain KESTRA --name TRADE_QUERY --type 01 \\\n"
      "       --data-file query.dat --out answer.dat\n"
      "  veld local -u BRANCH01 --console --name ONLINE --type 01\n"
      "  veld serve -u SVC01 --domain KESTRA --name PRICE_FEED --reply-file prices.dat\n"
      "  veld ftp put report.dat 'MB01\\report.dat'\n"
      "  veld admin user list -u GRP1\n"
      "\n"
      "Exit status: 0 success, 1 refused (logon refused or RETCODE not 0000), 2 usage,\n"
      "3 cannot connect, 4 connection lost, 5 time-out, 6 protocol error, 7 local file error."};
  // Exactly one top-level subcommand: a bare "veld" or two subcommands is a parse error.
  app.require_subcommand(1);
  app.fallthrough();  // --json may stand before or after the subcommand
  bool json = false;
  // A top-level flag bound to a local variable; it is copied into the option structs only after
  // parsing.
  app.add_flag("--json", json, "print results and errors as one JSON object on stdout");

  // request and local get separate RequestOptions because their defaults differ: MSGTYPE 40 versus
  // E6, and local's domain is preset to GATE_MANAGER.
  CommonOptions common;
  veld::cli::RequestOptions request;
  veld::cli::RequestOptions local;
  veld::cli::ServeOptions serve;
  veld::cli::FtpOptions ftp;
  veld::cli::HttpOptions http_options;

  CLI::App* login = app.add_subcommand(
      "login", "log in, print the logon reply (session id, kind, message) and log out");
  AddCommon(login, &common);
  std::string login_domain, login_name;
  auto* login_domain_opt = login->add_option("--service-domain", login_domain,
                                             "log in as a registered service (E8) of this domain");
  login->add_option("--service-name", login_name, "service name of the E8 logon")
      ->needs(login_domain_opt);
  // With this second needs() the dependency runs both ways: either service option given alone is a
  // usage error. get_option finds --service-name because the statement before added it; CLI11
  // throws when the name is not registered.
  login_domain_opt->needs(login->get_option("--service-name"));

  CLI::App* req = app.add_subcommand(
      "request", "send one business request and print the reply (header fields, RETCODE, Note)");
  AddCommon(req, &common);
  // Set before add_option so that capture_default_str shows 40 in --help, and a request without
  // --msgtype keeps it.
  request.msgtype = "40";
  req->add_option("--msgtype", request.msgtype, "MSGTYPE of the request (40, 50, 54, 60)")
      ->capture_default_str();
  req->add_option("--domain", request.domain, "ServiceDomain")->required();
  req->add_option("--name", request.name, "ServiceName")->required();
  req->add_option("--type", request.type, "ServiceType (2 characters)")->required();
  req->add_flag("--sign", request.sign, "set SigFlag '1': the gateway signs the request");
  AddRequestFields(req, &request);

  CLI::App* loc = app.add_subcommand(
      "local", "send a local request to the gateway itself (E6 and other types from E0 up)");
  AddCommon(loc, &common);
  // Defaults set before binding for the same reason; --data below exists only on local, while
  // request takes its data only from --data-file.
  local.msgtype = "E6";
  local.domain = "GATE_MANAGER";
  loc->add_option("--msgtype", local.msgtype, "MSGTYPE of the request")->capture_default_str();
  loc->add_option("--domain", local.domain, "ServiceDomain")->capture_default_str();
  loc->add_option("--name", local.name,
                  "ServiceName: ONLINE, OPERATOR_MANAGER, GROUP_MANAGER, PIN_SERVICE")
      ->required();
  loc->add_option("--type", local.type, "ServiceType (2 characters)")->required();
  loc->add_option("--data", local.data_text, "send TEXT (converted to GBK) as the data");
  AddRequestFields(loc, &local);

  CLI::App* srv = app.add_subcommand(
      "serve", "log in as a registered service (E8) and answer the requests the server sends");
  AddCommon(srv, &common);
  srv->add_option("--domain", serve.domain, "service domain to register")->required();
  srv->add_option("--name", serve.name, "service name to register")->required();
  // The option pointer is kept so that --echo can exclude it; giving both fails parsing.
  auto* reply_file = srv->add_option("--reply-file", serve.reply_file,
                                     "answer every request with the content of FILE")
                         ->check(CLI::ExistingFile);
  srv->add_flag("--echo", serve.echo, "answer every request with its own data")
      ->excludes(reply_file);
  srv->add_flag("--sign", serve.sign, "set SigFlag '1' on the answers: the gateway signs them");
  srv->add_option("--retcode", serve.retcode, "RETCODE of the answers")->capture_default_str();
  srv->add_option("--note", serve.note, "Note of the answers (sent as GBK)");
  srv->add_option("--count", serve.count, "stop after N requests (0: until the gateway closes)")
      ->capture_default_str();
  // The directory must already exist when parsing.
  srv->add_option("--save-dir", serve.save_dir, "keep each request's data in DIR/request-N.dat")
      ->check(CLI::ExistingDirectory);

  CLI::App* ftp_cmd = app.add_subcommand(
      "ftp", "move files over the fast-FTP port (no logon, no encryption) with a progress bar");
  // "veld ftp" alone is a usage error; put or get must follow.
  ftp_cmd->require_subcommand(1);
  // A lambda instead of AddCommon because fast FTP has no logon, no password and its own host,
  // port and timeout. put and get both bind to the one FtpOptions, and only the parsed one's
  // values are used. The range check rejects a chunk of 0; the default 1u << 20 is 1048576 bytes
  // per request.
  auto add_ftp = [&ftp](CLI::App* cmd) {
    cmd->add_option("--host", ftp.host, "gateway address")->capture_default_str();
    cmd->add_option("--ftp-port", ftp.port, "fast-FTP port (FastFTPPort)")->capture_default_str();
    cmd->add_option("-u,--user", ftp.user, "UserId written into the requests");
    cmd->add_option("--domain", ftp.domain, "ServiceDomain of the file requests")
        ->capture_default_str();
    cmd->add_option("--name", ftp.name, "ServiceName of the file requests")->capture_default_str();
    cmd->add_option("--chunk", ftp.chunk, "bytes per request")
        ->capture_default_str()
        ->check(CLI::Range(1u, 0x7fff0000u));
    cmd->add_option("--timeout", ftp.timeout_s, "seconds to wait for the gateway (0: no limit)")
        ->capture_default_str();
    cmd->add_flag("--no-progress", ftp.no_progress, "draw no progress bar");
    cmd->add_flag("--progress", ftp.progress, "draw the progress bar even when not on a terminal");
  };
  // Positionals are ordered source first: put takes local then remote, while get takes remote then
  // local.
  std::string put_local, put_remote, get_remote, get_local;
  CLI::App* put = ftp_cmd->add_subcommand("put", "upload LOCAL as REMOTE (MAILBOX\\NAME)");
  put->add_option("local", put_local, "local file")->required()->check(CLI::ExistingFile);
  put->add_option("remote", put_remote, "remote file name")->required();
  add_ftp(put);
  CLI::App* get = ftp_cmd->add_subcommand("get", "download REMOTE into LOCAL");
  get->add_option("remote", get_remote, "remote file name")->required();
  get->add_option("local", get_local, "local file")->required();
  add_ftp(get);

  CLI::App* http = app.add_subcommand(
      "http",
      "log in, open the business-hall relay with the session's token, and copy standard input "
      "to it and its answer to standard output (or fetch one page with --get)");
  AddCommon(http, &common);
  http->add_option("--http-port", http_options.http_port, "relay port (default GatePort + 2)");
  auto* get_opt = http->add_option("--get", http_options.get_path,
                                   "send \"GET PATH HTTP/1.1\" (Host, Connection: close) and write "
                                   "the body; the status line goes to standard error");
  // Tied to --get because without it the command copies stdin and stdout, so there is no single
  // body to redirect.
  http->add_option("-o,--output", http_options.out_file,
                   "write the body of --get to FILE instead of standard output")
      ->needs(get_opt);

  // reqlog and siglog bind no CommonOptions: they read files on this machine and never log in.
  veld::cli::ReqlogOptions reqlog;
  CLI::App* reqlog_cmd = app.add_subcommand(
      "reqlog", "print the records of a request log (the gateway's Log/YYYYMMDDAppLog.zdb)");
  reqlog_cmd->add_option("file", reqlog.file, "the .zdb data file")->required();
  reqlog_cmd->add_flag("--csv", reqlog.csv, "print CSV (one header line) instead of a table");

  veld::cli::AdminOptions admin;
  // The callback lets every admin subcommand built inside AddAdminCommands bind the same logon
  // options into common. main holds no pointer to those subcommands and later tests admin.command
  // instead.
  veld::cli::AddAdminCommands(&app, &admin, [&common](CLI::App* cmd) { AddCommon(cmd, &common); });

  veld::cli::SiglogOptions siglog;
  CLI::App* siglog_cmd = app.add_subcommand(
      "siglog",
      "check every entry of a day's signature logs (SigIndex.dat, SigData.dat) against the "
      "central server's certificate");
  siglog_cmd->add_option("dir", siglog.dir, "the gateway's Log folder")->required();
  siglog_cmd->add_option("--date", siglog.date, "day to check, YYYYMMDD (default: today)");
  siglog_cmd->add_option("--cert", siglog.cert_file, "the central server's certificate, PEM or DER")
      ->required();

  // --version, like --help, reaches the ParseError handler, where app.exit returns 0 and the exit
  // status is 0.
  app.set_version_flag("--version", "veld " VELD_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help prints and ends with 0; every real usage mistake ends with status 2.
    return app.exit(e) == 0 ? 0 : veld::client::ExitCodeFor(veld::client::ClientStatus::kUsage);
  }
  // The flag's value is known only now, and both the logging-in commands and ftp need it before
  // their Run call.
  common.json = json;
  ftp.json = json;

  // At most one top-level subcommand parsed, so at most one of these tests is true. put and get
  // are tested directly, since they sit under ftp.
  if (login->parsed()) return veld::cli::RunLogin(common, login_domain, login_name);
  if (req->parsed()) return veld::cli::RunRequest(common, request, false);
  if (loc->parsed()) return veld::cli::RunRequest(common, local, true);
  if (srv->parsed()) return veld::cli::RunServe(common, serve);
  if (put->parsed()) return veld::cli::RunFtpPut(ftp, put_local, put_remote);
  if (get->parsed()) return veld::cli::RunFtpGet(ftp, get_remote, get_local);
  if (http->parsed()) return veld::cli::RunHttp(common, http_options);
  // admin is recognized by a non-empty command string, which AddAdminCommands fills in when one of
  // its subcommands is parsed.
  if (!admin.command.empty()) return veld::cli::RunAdmin(common, admin);
  // Set only here, which is reached only when no logging-in or ftp command matched.
  reqlog.json = json;
  siglog.json = json;
  if (reqlog_cmd->parsed()) return veld::cli::RunReqlog(reqlog);
  if (siglog_cmd->parsed()) return veld::cli::RunSiglog(siglog);
  // Reached only when parsing succeeded but none of the handled subcommands was parsed.
  return veld::client::ExitCodeFor(veld::client::ClientStatus::kUsage);
}
