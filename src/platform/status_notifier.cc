/*
 * Sends sd_notify messages and tells a systemd notify launch by NOTIFY_SOCKET.
 */
#include "platform/status_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace veld::platform {
namespace {

class SystemdNotifier final : public StatusNotifier {
 public:
  // sd_notify returns 0 when no manager listens, which counts as success; only a negative result
  // is false.
  bool Notify(const std::string& message) override { return sd_notify(0, message.c_str()) >= 0; }
};

}  // namespace

std::unique_ptr<StatusNotifier> NewSystemdNotifier() { return std::make_unique<SystemdNotifier>(); }

bool StartedByServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0';
}

}  // namespace veld::platform
