// The refusal log: writes the log lines of refused connections and logons so that one
// peer cannot flood the gateway log. A line repeated for the same peer address within the
// same second is counted instead of written; the count is written as one summary line
// ("... repeated N times") when that line is next written, when any refusal is logged a
// second or more after the last repeat, or at the next Flush (once a second). The Gateway owns one;
// session threads call it concurrently (its lock is held only while a line is counted or written).
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace veld {

class GateLogger;

namespace platform {
class Clock;
}

// The most address-and-line pairs remembered; past it, lines are written as they come.
inline constexpr size_t kRefusalLinesMax = 10000;

class RefusalLog {
 public:
  RefusalLog(GateLogger& log, const platform::Clock& clock) : log_(log), clock_(clock) {}
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Writes `line` (a whole log line in GBK, "\r\n" included, written as it is) for the
  // peer `address`, or counts it when the same line was written for that address within
  // the current second.
  void Write(const std::string& address, const std::string& line);

  // Writes every pending summary (the maintenance timer calls it once a second), so a
  // count is written although no later line comes; counting goes on afresh.
  void Flush();

 private:
  struct Entry {
    time_t written = 0;  // when the line was last written
    int repeats = 0;     // counted since
  };
  using Key = std::pair<std::string, std::string>;  // address, line

  // Writes the summary of `key` when lines were counted.
  void WriteSummary(const Key& key, const Entry& entry);
  // Summarises and forgets every entry whose second has passed.
  void Sweep(time_t now);

  GateLogger& log_;
  const platform::Clock& clock_;
  std::mutex lock_;
  std::map<Key, Entry> entries_;
  time_t swept_ = 0;
};

}  // namespace veld
