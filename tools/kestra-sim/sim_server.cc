/*
 * Builds the simulator's shared state, listens on three ports and runs one worker thread per
 * accepted connection. Create checks the TLS material, the temp folder and the log file before any
 * socket exists. Start then binds the listeners in the order tls, ftp, https and launches
 * AcceptLoop. AcceptLoop hands each accepted socket to Spawn and joins workers whose done flag is
 * set. Stop raises the shared stop flag, joins the accept thread and then every worker.
 */
#include "kestra-sim/sim_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "kestra-sim/sim_connection.h"
#include "kestra-sim/sim_https.h"
#include "kestra-sim/sim_link.h"

namespace veld::sim {

std::unique_ptr<SimServer> SimServer::Create(SimConfig config, std::string* error) {
  qelt::SslCtxPtr ctx = NewServerContext(config.certificate, config.private_key, config.ca, error);
  if (!ctx) return nullptr;
  if (access(config.temp_dir.c_str(), W_OK) != 0) {
    *error = "the folder for large frames " + config.temp_dir + " is not writable";
    return nullptr;
  }
  // Copied because `config` is moved into the core on the next line.
  const std::string log_file = config.log_file;
  auto core = std::make_unique<SimCore>(std::move(config), std::move(ctx));
  if (!log_file.empty() && !core->log.Open(log_file)) {
    *error = "cannot open the log file " + log_file;
    return nullptr;
  }
  return std::unique_ptr<SimServer>(new SimServer(std::move(core)));
}

SimServer::~SimServer() { Stop(); }

bool SimServer::Start(std::string* error) {
  const SimConfig& c = core_->config;
  // Index i pairs each configured port with its field and its slot in listeners_, so 0 is tls, 1
  // is ftp and 2 is https, the values Spawn tests.
  const uint16_t ports[3] = {c.tls_port, c.ftp_port, c.https_port};
  uint16_t* bound[3] = {&tls_port_, &ftp_port_, &https_port_};
  for (int i = 0; i < 3; ++i) {
    platform::UniqueFd fd = platform::NewTcpSocket();
    if (!fd.valid()) {
      *error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    int rc = platform::BindIpv4(fd.get(), c.address, ports[i]);
    // Thousands of sessions may connect at once (the end-to-end bench): a short queue
    // would drop their connects and delay each by a second or more.
    if (rc == 0) rc = platform::Listen(fd.get(), SOMAXCONN);
    if (rc != 0) {
      *error = "cannot listen on " + c.address + ":" + std::to_string(ports[i]) + ": " +
               std::strerror(rc);
      return false;
    }
    platform::SetNonBlocking(fd.get(), true);
    *bound[i] = platform::LocalPort(fd.get());
    listeners_[i] = std::move(fd);
  }
  core_->log.Line("listening tls=%u ftp=%u https=%u", tls_port_, ftp_port_, https_port_);
  // Started only after all three listeners exist, so AcceptLoop never polls an invalid descriptor.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void SimServer::AcceptLoop() {
  while (!core_->stop.load()) {
    pollfd p[3];
    for (int i = 0; i < 3; ++i) p[i] = {listeners_[i].get(), POLLIN, 0};
    // The 200 ms timeout bounds how long Stop waits for this loop to see the stop flag, and idle
    // passes still reap finished workers.
    if (poll(p, 3, 200) <= 0) {
      ReapFinished(false);
      continue;
    }
    for (int i = 0; i < 3; ++i) {
      if (p[i].revents == 0) continue;
      std::string address, port;
      const int fd = platform::AcceptConnection(listeners_[i].get(), &address, &port);
      if (fd < 0) continue;
      Spawn(i, platform::UniqueFd(fd), address + ":" + port);
    }
    ReapFinished(false);
  }
}

void SimServer::Spawn(int which, platform::UniqueFd fd, std::string peer) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  SimCore* core = core_.get();
  std::thread t;
  // which is the listener index: 2 is HTTPS; 0 makes a TLS connection and 1 an FTP one.
  if (which == 2) {
    t = std::thread([core, done, peer, fd = std::move(fd)]() mutable {
      ServeHttps(*core, std::move(fd), peer);
      done->store(true);
    });
  } else {
    auto conn = std::make_shared<Connection>(*core, std::move(fd), which == 0, std::move(peer));
    t = std::thread([conn, done]() mutable {
      conn->Run();
      // The thread's reference is dropped before done is set.
      conn.reset();
      done->store(true);
    });
  }
  workers_.push_back(Worker{std::move(t), std::move(done)});
}

void SimServer::ReapFinished(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    // With all set, join blocks until that worker returns; otherwise only workers already marked
    // done are joined, so the accept loop never waits on a live connection.
    if (all || it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void SimServer::Stop() {
  // The accept thread must be joined before workers_ is touched, because that thread also uses the
  // list. A second call finds nothing joinable and no workers, so it does nothing.
  core_->stop.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  ReapFinished(true);
  for (auto& l : listeners_) l.Reset();
}

}  // namespace veld::sim
