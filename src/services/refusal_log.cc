#include "services/refusal_log.h"

#include "base/gate_log.h"
#include "platform/clock.h"

namespace veld {

void RefusalLog::WriteSummary(const Key& key, const Entry& entry) {
  if (entry.repeats <= 0) return;
  std::string text = key.second;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  GateLog(log_, "%s repeated %d times\r\n", text.c_str(), entry.repeats);
}

void RefusalLog::Sweep(time_t now) {
  if (now == swept_) return;
  swept_ = now;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.written != now) {
      WriteSummary(it->first, it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void RefusalLog::Flush() {
  const time_t now = clock_.Now();
  std::lock_guard<std::mutex> hold(lock_);
  Sweep(now);
  // Lines of the current second: their count so far is written and counting starts
  // again, so at most one summary a second per line is written.
  for (auto& [key, entry] : entries_) {
    WriteSummary(key, entry);
    entry.repeats = 0;
  }
}

void RefusalLog::Write(const std::string& address, const std::string& line) {
  const time_t now = clock_.Now();
  std::lock_guard<std::mutex> hold(lock_);
  Sweep(now);
  Key key{address, line};
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    ++found->second.repeats;  // the same second: Sweep dropped every older entry
    return;
  }
  GateLog(log_, "%s", line.c_str());
  if (entries_.size() < kRefusalLinesMax) entries_.emplace(std::move(key), Entry{now, 0});
}

}  // namespace veld
