// SimServer: the simulator as one object. Binds its three listeners (TLS gateway links,
// fast FTP, HTTPS), runs one accept thread and one thread per connection, and stops them
// all. Owns the shared state (SimCore) and every thread. Start and Stop are called from
// one controlling thread; the ports may be read from any thread after Start.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kestra-sim/sim_config.h"
#include "kestra-sim/sim_core.h"
#include "platform/socket.h"

namespace veld::sim {

class SimServer final {
 public:
  // Builds the TLS context from `config` and opens its log file. Returns the server, or
  // null with the reason in *error.
  static std::unique_ptr<SimServer> Create(SimConfig config, std::string* error);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Binds and listens on the configured address and ports (0: any free port) and starts
  // the accept thread. Returns true, or false with the reason in *error.
  bool Start(std::string* error);
  // Ends every connection and thread; returns when all have ended. Idempotent.
  void Stop();

  uint16_t tls_port() const { return tls_port_; }
  uint16_t ftp_port() const { return ftp_port_; }
  uint16_t https_port() const { return https_port_; }
  SimCore& core() { return *core_; }

 private:
  explicit SimServer(std::unique_ptr<SimCore> core) : core_(std::move(core)) {}
  void AcceptLoop();
  void Spawn(int which, platform::UniqueFd fd, std::string peer);
  void ReapFinished(bool all);

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::unique_ptr<SimCore> core_;
  platform::UniqueFd listeners_[3];  // tls, ftp, https
  uint16_t tls_port_ = 0, ftp_port_ = 0, https_port_ = 0;
  std::thread acceptor_;
  std::list<Worker> workers_;  // used by the accept thread, then by Stop after the join
};

}  // namespace veld::sim
