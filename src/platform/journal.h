// The systemd journal: every gateway log line also goes there, in UTF-8 with a priority
// and the fields of the session a thread works for, when the gateway runs under systemd.
// The daily GBK log files stay as they are; this is a second, readable copy for
// `journalctl -u VeldGateService`.
//
// Journal is the interface the gateway log writes through: the systemd implementation
// (sd_journal_sendv) and a recording fake for tests. Implementations are safe to call
// from any thread. JournalEntryFor turns one log message into the entry's fields; the
// thread-local LogContext names the session of the calling thread (set by the session
// layer through ScopedLogContext, read here).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veld::platform {

// The session a thread works for: empty fields are not sent.
struct LogContext {
  std::string user;  // the logged-in user (GBK, as the log holds it)
  std::string peer;  // the client's address
};

// The calling thread's context (empty outside a session thread).
const LogContext& CurrentLogContext();

// Sets the calling thread's peer for its life and clears the whole context when it goes,
// so a worker thread that serves another connection later starts clean.
class ScopedLogContext final {
 public:
  explicit ScopedLogContext(std::string_view peer);
  ~ScopedLogContext();
  ScopedLogContext(const ScopedLogContext&) = delete;
  ScopedLogContext& operator=(const ScopedLogContext&) = delete;

  // Names the user once the logon is accepted (a code held space-padded loses the spaces).
  void SetUser(std::string_view user);
};

// One journal entry: "NAME=value" fields, values in UTF-8.
using JournalFields = std::vector<std::string>;

// Syslog priorities (sys/syslog.h) the gateway's lines get.
inline constexpr int kJournalErr = 3;
inline constexpr int kJournalWarning = 4;
inline constexpr int kJournalInfo = 6;

// JournalPriority: the priority of a log message, from its words: kJournalErr when it
// names an error or a failure ("error", "fail", "失败", "错误", "出错", "异常"),
// kJournalWarning when it names a refusal or something invalid, missing or lost
// ("refus", "invalid", "lost", "can not", "cannot", "not found", "无效", "拒绝",
// "不存在", "无权"), kJournalInfo otherwise. ASCII words match in any letter case.
// `utf8` is the message in UTF-8.
int JournalPriority(std::string_view utf8);

// JournalEntryFor: the fields of the entry for one log message `gbk_message` (GBK, as the
// log file gets it, with its own line end): MESSAGE (UTF-8, trailing "\r" and "\n" cut),
// PRIORITY (JournalPriority), SYSLOG_IDENTIFIER=veldgate, and VELD_USER / VELD_PEER from
// `context` when they are set (UTF-8).
JournalFields JournalEntryFor(std::string_view gbk_message, const LogContext& context);

class Journal {
 public:
  virtual ~Journal() = default;
  // Sends one entry. A lost entry is not reported: the log file has the line.
  virtual void Send(const JournalFields& fields) = 0;
};

// The systemd journal (sd_journal_sendv).
std::unique_ptr<Journal> NewSystemdJournal();

// True when the process runs as a systemd unit: INVOCATION_ID or JOURNAL_STREAM is set.
bool RunningUnderSystemd();

// True when standard output is the journal's stream (JOURNAL_STREAM names its device and
// inode): a console copy there would put every line into the journal twice.
bool StdoutIsJournal();

// A journal that keeps what it is sent, for tests.
class RecordingJournal final : public Journal {
 public:
  void Send(const JournalFields& fields) override {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.push_back(fields);
  }
  std::vector<JournalFields> entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<JournalFields> entries_;
};

}  // namespace veld::platform
