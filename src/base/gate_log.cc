#include "base/gate_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/journal.h"
#include "platform/paths.h"
#include "platform/text_encoding.h"

namespace veld {
namespace {

constexpr size_t kLineBuffer = 1024;
constexpr size_t kStampLength = 14;

// Writes `value` (already below 10^width) as `width` decimal digits.
void PutDigits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10u);
    value /= 10u;
  }
}

void FormatLocal(const struct tm& t, char* buffer, bool with_time) {
  // Each field is brought into its range first, so the text always has its fixed width.
  // Written digit by digit: this runs for every logged line and every relayed frame.
  PutDigits(buffer, static_cast<unsigned>(t.tm_year + 1900) % 10000u, 4);
  PutDigits(buffer + 4, static_cast<unsigned>(t.tm_mon + 1) % 100u, 2);
  PutDigits(buffer + 6, static_cast<unsigned>(t.tm_mday) % 100u, 2);
  if (!with_time) {
    buffer[8] = '\0';
    return;
  }
  PutDigits(buffer + 8, static_cast<unsigned>(t.tm_hour) % 100u, 2);
  PutDigits(buffer + 10, static_cast<unsigned>(t.tm_min) % 100u, 2);
  PutDigits(buffer + 12, static_cast<unsigned>(t.tm_sec) % 100u, 2);
  buffer[14] = '\0';
}

}  // namespace

GateLogger::GateLogger(const platform::Clock& clock) : clock_(clock) {}

GateLogger::~GateLogger() { CloseGateLog(); }

void GateLogger::SetGatePath(const std::string& gate_path) {
  std::lock_guard<std::mutex> guard(lock_);
  gate_path_ = gate_path;
}

static int OpenAppend(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0 && fd < 3) {
    // Handle 0 means "no log file"; keep the log clear of the standard descriptors.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
  }
  return fd < 0 ? -1 : fd;
}

int GateLogger::OpenGateLog(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  if (hGateLog_ > 0) close(hGateLog_);
  szGateLogName_ = path;
  hGateLog_ = OpenAppend(path);
  return hGateLog_;
}

void GateLogger::CloseGateLog() {
  std::lock_guard<std::mutex> guard(lock_);
  if (hGateLog_ > 0) close(hGateLog_);
  hGateLog_ = 0;
}

int GateLogger::ReopenGateLog() {
  std::lock_guard<std::mutex> guard(lock_);
  if (hGateLog_ == 0) return 0;
  if (hGateLog_ > 0) close(hGateLog_);
  if (!gate_path_.empty()) szGateLogName_ = DailyLogName(clock_.LocalNow());
  hGateLog_ = OpenAppend(szGateLogName_);
  return hGateLog_;
}

std::string GateLogger::DailyLogName(const struct tm& now) const {
  char date[9];
  FormatLocal(now, date, false);
  return gate_path_ + platform::gate_files::kDailyLogPrefix + date + ".log";
}

int GateLogger::handle() const {
  std::lock_guard<std::mutex> guard(lock_);
  return hGateLog_;
}

std::string GateLogger::file_name() const {
  std::lock_guard<std::mutex> guard(lock_);
  return szGateLogName_;
}

int GateLogger::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int shown = LogV(format, args);
  va_end(args);
  return shown;
}

void GateLogger::Show(const char* format, ...) {
  if (console_ == nullptr) return;
  // Arguments are GBK like the log's, so the format goes to GBK first and the whole
  // message back to UTF-8 for display.
  const std::string gbk_format = platform::Utf8ToGbk(format);
  char message[kLineBuffer];
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int formatted = vsnprintf(message, sizeof message, gbk_format.c_str(), args);
#pragma GCC diagnostic pop
  va_end(args);
  if (formatted < 0) return;
  const std::string text =
      platform::GbkToUtf8(std::string_view(message, strnlen(message, sizeof message)));
  fprintf(console_, "%s", text.c_str());
  fflush(console_);
}

int GateLogger::LogV(const char* format, va_list args) {
  char message[kLineBuffer - kStampLength - 1];
  // The format is source text (UTF-8); the log is GBK. Conversion keeps every '%'
  // directive as it is, since no GBK byte sequence contains a '%' byte.
  std::string gbk_format;
  for (const char* p = format; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) {
      gbk_format = platform::Utf8ToGbk(format);
      break;
    }
  }
  va_list copy;
  va_copy(copy, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int formatted =
      vsnprintf(message, sizeof message, gbk_format.empty() ? format : gbk_format.c_str(), copy);
#pragma GCC diagnostic pop
  va_end(copy);
  if (formatted < 0) return formatted;
  size_t length = strnlen(message, sizeof message);

  int shown = 0;
  if (console_ != nullptr) {
    std::string text = platform::GbkToUtf8(std::string_view(message, length));
    shown = fprintf(console_, "%s", text.c_str());
    fflush(console_);
  }
  if (platform::Journal* journal = journal_.load(); journal != nullptr) {
    journal->Send(platform::JournalEntryFor(std::string_view(message, length),
                                            platform::CurrentLogContext()));
  }

  std::lock_guard<std::mutex> guard(lock_);
  if (hGateLog_ == 0) return shown;
  struct tm now = clock_.LocalNow();
  std::string today = DailyLogName(now);
  if (today != szGateLogName_) {
    szGateLogName_ = today;
    if (hGateLog_ > 0) close(hGateLog_);
    hGateLog_ = OpenAppend(today);
  }
  if (hGateLog_ < 1) return shown;
  char line[kLineBuffer];
  FormatLocal(now, line, true);
  line[kStampLength] = '-';
  memcpy(line + kStampLength + 1, message, length);
  ssize_t ignored = write(hGateLog_, line, kStampLength + 1 + length);
  (void)ignored;  // a lost log line has nowhere else to be reported
  return shown;
}

int GateLog(GateLogger& log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int shown = log.LogV(format, args);
  va_end(args);
  return shown;
}

void FormatDate(const platform::Clock& clock, char* buffer) {
  FormatLocal(clock.LocalNow(), buffer, false);
}

void FormatTimestamp(const platform::Clock& clock, char* buffer) {
  FormatLocal(clock.LocalNow(), buffer, true);
}

void TrimRight(char* text) {
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
}

void ToUpper(char* text) {
  for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p != 0; ++p) {
    if (*p >= 0x80 && p[1] != 0) {
      ++p;  // a GBK character: its second byte may look like a lower-case letter
      continue;
    }
    if (*p >= 'a' && *p <= 'z') *p = static_cast<unsigned char>(*p - 'a' + 'A');
  }
}

}  // namespace veld
