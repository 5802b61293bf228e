// kestra-sim: a central-server simulator for gateways under test. Reads its configuration
// file, listens for gateway TLS links, fast FTP and HTTPS, prints the ports it listens
// on, and runs until SIGTERM or SIGINT.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "kestra-sim/sim_config.h"
#include "kestra-sim/sim_server.h"
#include "veld_version.h"

// Parses options, loads the INI configuration, lets each option given on the command line override
// it, then runs the server until a stop signal.
int main(int argc, char** argv) {
  CLI::App app{
      "kestra-sim: a central server for trying a gateway offline. It accepts TLS links\n"
      "from gateways that present a client certificate issued by its CA, and answers\n"
      "client logon \"10\"/\"11\", service logon \"14\"/\"15\", gateway logon with the\n"
      "address-table version, logoff \"12\"/\"16\", the SSL reset \"20\"/\"21\" with a fresh\n"
      "handshake, transaction ids \"22\", file download, business-hall requests and\n"
      "business traffic (routed to registered services, else echoed, signatures checked\n"
      "and replies signed). It also serves fast FTP (plain TCP) and an HTTPS endpoint for\n"
      "the business-hall relay. Once ready it prints one line\n"
      "  listening tls=PORT ftp=PORT https=PORT\n"
      "and logs what it receives to standard error and to the log file. SIGTERM or\n"
      "SIGINT stops it."};
  app.footer(veld::sim::ConfigHelpText());
  std::string config_file;
  std::string log_file;
  std::string address;
  // -1 marks a port left off the command line; the range checks admit only 0 to 65535, so the
  // overrides below apply just to ports that were given.
  int tls_port = -1, ftp_port = -1, https_port = -1;
  app.add_option("--config", config_file, "configuration file (INI, see below)")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--port", tls_port, "TLS port for gateway links (0: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--ftp-port", ftp_port, "fast-FTP port (0: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--https-port", https_port, "HTTPS port for the business hall (0: any)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--address", address, "address to listen on (default 127.0.0.1)");
  app.add_option("--log", log_file, "log file of what was received (appended)");
  app.set_version_flag("--version", "kestra-sim " VELD_VERSION);
  // CLI11_PARSE returns from main itself on a parse error, or after printing help or the version.
  CLI11_PARSE(app, argc, argv);

  veld::sim::SimConfig config;
  std::string error;
  // Exit status 2 means the configuration did not load; status 1 below means the server could not
  // be created or started.
  if (!veld::sim::LoadSimConfig(config_file, &config, &error)) {
    std::fprintf(stderr, "kestra-sim: %s\n", error.c_str());
    return 2;
  }
  if (tls_port >= 0) config.tls_port = static_cast<uint16_t>(tls_port);
  if (ftp_port >= 0) config.ftp_port = static_cast<uint16_t>(ftp_port);
  if (https_port >= 0) config.https_port = static_cast<uint16_t>(https_port);
  if (!address.empty()) config.address = address;
  if (!log_file.empty()) config.log_file = log_file;

  // Signals are taken by sigwait below; every thread inherits the blocked set.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocking before the server starts any thread means no thread handles SIGTERM or SIGINT itself,
  // so sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto server = veld::sim::SimServer::Create(std::move(config), &error);
  if (!server || !server->Start(&error)) {
    std::fprintf(stderr, "kestra-sim: %s\n", error.c_str());
    return 1;
  }
  // Reports the ports actually bound, which differ from the configuration where 0 asked for any
  // free port.
  std::printf("listening tls=%u ftp=%u https=%u\n", server->tls_port(), server->ftp_port(),
              server->https_port());
  // Flushing lets a process reading stdout through a pipe see the line at once instead of waiting
  // on the buffer.
  std::fflush(stdout);
  int sig = 0;
  // The main thread blocks here until SIGTERM or SIGINT; the signal number is logged before the
  // server stops.
  sigwait(&stop_signals, &sig);
  server->core().log.Line("stopping on signal %d", sig);
  server->Stop();
  return 0;
}
