// The event log for service errors: syslog, facility LOG_DAEMON, ident VeldGateService.
// Written only when the service itself fails, never on a hot path. Safe for concurrent
// use.
#pragma once

#include <memory>
#include <string>

namespace veld::platform {

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Writes one error event made of two strings (a title and the caller's text).
  virtual void ReportError(const std::string& title, const std::string& text) = 0;
};

std::unique_ptr<EventLog> NewSyslogEventLog();

}  // namespace veld::platform
