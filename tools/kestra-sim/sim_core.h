// State shared by the simulator's connections: configuration, TLS context and signing key,
// frame codec, log, stop flag, id counters, registered services with the requests routed
// to them, business-hall accounts, served files. Owned by SimServer for its whole life;
// every member is safe for concurrent use (locked ones name their lock).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kestra-sim/sim_config.h"
#include "kestra-sim/sim_frame.h"
#include "kestra-sim/sim_log.h"
#include "qelt/ossl_ptr.h"

namespace veld::sim {

class Connection;

// A request routed to a registered service, waiting for the service's reply.
struct RoutedRequest {
  std::weak_ptr<Connection> origin;
  std::string trans_id;
};

struct SimCore {
  SimCore(SimConfig c, qelt::SslCtxPtr ctx)
      : config(std::move(c)), ssl_ctx(std::move(ctx)), codec(config.temp_dir) {}

  const SimConfig config;
  const qelt::SslCtxPtr ssl_ctx;  // TLS for the gateway links and the HTTPS endpoint
  FrameCodec codec;
  SimLog log;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> next_session{1};
  std::atomic<uint64_t> next_trans{1};
  std::atomic<uint64_t> next_signed{1};  // numbers the files kept in config.signed_dir

  // Server key that signs replies (owned by ssl_ctx).
  EVP_PKEY* sign_key() const { return SSL_CTX_get0_privatekey(ssl_ctx.get()); }

  std::mutex services_lock;
  // "DOMAIN(16)NAME(16)" -> the service session that registered it. Guarded by
  // services_lock, as is `routed`.
  std::map<std::string, std::weak_ptr<Connection>> services;
  // Requests handed to a service session, oldest first, per service session.
  std::map<const Connection*, std::vector<RoutedRequest>> routed;

  std::mutex hall_lock;
  // Business-hall accounts: account -> rights; and their password digests. Guarded by
  // hall_lock; start from the configuration.
  std::map<std::string, std::vector<HallRight>> hall_rights{config.hall};
  std::map<std::string, std::string> hall_passwords;

  std::mutex files_lock;  // serialises uploads into config.files_dir
};

// The key of a service in SimCore::services: domain and name, each space-padded to 16.
std::string ServiceKey(const std::string& domain, const std::string& name);

}  // namespace veld::sim
