/*
 * Writes timestamped lines to an optional append-mode file and to standard error, under one mutex.
 */
#include "kestra-sim/sim_log.h"

#include <cstdarg>
#include <ctime>

namespace veld::sim {

SimLog::~SimLog() {
  if (file_) std::fclose(file_);
}

bool SimLog::Open(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  if (file_) std::fclose(file_);
  // With glibc, the "e" mode opens the file close-on-exec. Any earlier file was closed just
  // before.
  file_ = std::fopen(path.c_str(), "ae");
  return file_ != nullptr;
}

void SimLog::Line(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Formatting happens before the lock is taken; text over 1023 bytes is cut.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const time_t now = std::time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::lock_guard<std::mutex> hold(lock_);
  if (file_) {
    std::fprintf(file_, "%s %s\n", stamp, text);
    // Flushed after every line so readers of the file see it at once.
    std::fflush(file_);
  }
  if (echo_) std::fprintf(stderr, "%s %s\n", stamp, text);
}

}  // namespace veld::sim
