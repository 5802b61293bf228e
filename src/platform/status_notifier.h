// Status reports to the service manager: sd_notify messages (READY=1, STOPPING=1,
// EXTEND_TIMEOUT_USEC=, STATUS=). Outside systemd there is no one to tell and a report
// still succeeds. Implementations are safe for concurrent use.
#pragma once

#include <memory>
#include <string>

namespace veld::platform {

class StatusNotifier {
 public:
  virtual ~StatusNotifier() = default;
  // Sends one notification (newline-separated assignments). Returns false only when a
  // service manager is listening and the message could not be delivered.
  virtual bool Notify(const std::string& message) = 0;
};

std::unique_ptr<StatusNotifier> NewSystemdNotifier();

// True when the process was started by systemd as a notify service (NOTIFY_SOCKET set).
bool StartedByServiceManager();

}  // namespace veld::platform
