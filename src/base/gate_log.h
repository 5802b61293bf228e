// The gateway log: one text file per day, "<GatePath>Log/GateYYYYMMDD.log", each line
// the 14-digit local time, '-' and the message (which carries its own "\r\n"); every
// message is also shown on the console and, when a journal is set, sent to it with the
// calling thread's session (platform/journal.h). The file part runs under the log lock,
// so lines of different threads never interleave. Safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace veld::platform {
class Clock;
class Journal;
}  // namespace veld::platform

namespace veld {

class GateLogger final {
 public:
  // `clock` must outlive the logger. Messages go to the console only until
  // OpenGateLog is called.
  explicit GateLogger(const platform::Clock& clock);
  ~GateLogger();
  GateLogger(const GateLogger&) = delete;
  GateLogger& operator=(const GateLogger&) = delete;

  // The folder that holds Log/ (GatePath, ending with '/').
  void SetGatePath(const std::string& gate_path);

  // OpenGateLog: remembers `path` as the current log file and opens it for appending
  // (created with mode 0644 when missing). Returns the handle (>= 1), or -1 on failure;
  // either way the handle is kept and later messages go through the day check.
  int OpenGateLog(const std::string& path);

  // CloseGateLog: closes the file; later messages reach the console only.
  void CloseGateLog();

  // ReopenGateLog: when a log file is in use (or its open failed), closes it and opens
  // the current day's file afresh, so a file moved away (log rotation) is left alone and
  // the next lines go to a new file of that name. Returns the handle as OpenGateLog does;
  // 0 when no log file is in use (nothing is opened).
  int ReopenGateLog();

  // Where every message is also sent (null: nowhere, the default). Set it before other
  // threads log; the journal must outlive the logger or be unset first.
  void SetJournal(platform::Journal* journal) { journal_.store(journal); }

  // Where the console copy goes (stdout by default; null: nowhere). The copy is
  // converted from GBK to UTF-8 for display.
  void SetConsole(FILE* console) { console_ = console; }

  // GateLog: formats the message, shows it on the console and appends it to the day's
  // file. `format` is source text (UTF-8) and becomes GBK; the arguments are put in as
  // they are, so texts from files and peers (GBK) stay GBK. Returns the number of characters shown.
  // A message is cut at 1008 characters.
  int Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int LogV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  // Show: a console-only message (nothing reaches the file), for the lines the gateway
  // prints to its console while the log file records other things. Same format rules.
  void Show(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The current handle: 0 no file, below 0 a failed open, else open.
  int handle() const;
  // The name of the file the handle refers to.
  std::string file_name() const;

 private:
  // The day's file name for `now`, below gate_path_. REQUIRES: lock_ held.
  std::string DailyLogName(const struct tm& now) const;

  const platform::Clock& clock_;
  FILE* console_ = stdout;
  std::atomic<platform::Journal*> journal_{nullptr};
  mutable std::mutex lock_;  // the log lock; guards everything below
  int hGateLog_ = 0;
  std::string szGateLogName_;
  std::string gate_path_;
};

// GateLog(log, format, ...): the form every part of the gateway logs with.
int GateLog(GateLogger& log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// FormatDate: "%04d%02d%02d" of the clock's local date into `buffer` (at least 9 bytes).
void FormatDate(const platform::Clock& clock, char* buffer);

// FormatTimestamp: "%04d%02d%02d%02d%02d%02d", 14 characters, into `buffer` (at least
// 15 bytes).
void FormatTimestamp(const platform::Clock& clock, char* buffer);

// TrimRight: removes trailing spaces in place.
void TrimRight(char* text);

// ToUpper: ASCII upper case in place (GBK second bytes are left alone).
void ToUpper(char* text);

}  // namespace veld
