/*
 * Sends each service error to syslog as one LOG_ERR line, title and text joined by a space,
 * opening and closing the log around every call.
 */
#include "platform/event_log.h"

#include <syslog.h>

namespace veld::platform {
namespace {

class SyslogEventLog final : public EventLog {
 public:
  void ReportError(const std::string& title, const std::string& text) override {
    openlog("VeldGateService", LOG_PID | LOG_NDELAY | LOG_CONS, LOG_DAEMON);
    syslog(LOG_ERR, "%s %s", title.c_str(), text.c_str());
    closelog();
  }
};

}  // namespace

std::unique_ptr<EventLog> NewSyslogEventLog() { return std::make_unique<SyslogEventLog>(); }

}  // namespace veld::platform
