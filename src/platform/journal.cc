/*
 * Turns gateway log lines into systemd journal entries. JournalEntryFor converts a GBK message to
 * UTF-8, ranks it with JournalPriority by keyword search, and adds the user and peer from the
 * thread-local LogContext. ScopedLogContext sets that context and clears it again. SystemdJournal
 * hands the finished fields to sd_journal_sendv. The environment checks tell whether the process
 * runs under systemd and whether stdout already feeds the journal.
 */
#include "platform/journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <cstdlib>

#include "platform/text_encoding.h"

namespace veld::platform {
namespace {

// One per thread, so the user and peer of one session thread never mix with another's.
thread_local LogContext current_context;

// These are substrings, not whole words: "fail" also matches "failed" and "failure".
constexpr const char* kErrorWords[] = {"error", "fail", "失败", "错误", "出错", "异常"};
constexpr const char* kWarningWords[] = {"refus",     "invalid", "lost", "can not", "cannot",
                                         "not found", "无效",    "拒绝", "不存在",  "无权"};

bool HasAny(const std::string& text, const char* const* words, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (text.find(words[i]) != std::string::npos) return true;
  }
  return false;
}

class SystemdJournal final : public Journal {
 public:
  void Send(const JournalFields& fields) override {
    // Each iovec points into the caller's strings, which must stay alive until sd_journal_sendv
    // returns; its result is dropped.
    std::vector<iovec> parts(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      parts[i].iov_base = const_cast<char*>(fields[i].data());
      parts[i].iov_len = fields[i].size();
    }
    sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
  }
};

bool EnvironmentSet(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset.
  return value != nullptr && value[0] != '\0';
}

}  // namespace

const LogContext& CurrentLogContext() { return current_context; }

ScopedLogContext::ScopedLogContext(std::string_view peer) {
  // Resetting first drops a user left on this thread by an earlier session.
  current_context = LogContext{};
  current_context.peer.assign(peer);
}

ScopedLogContext::~ScopedLogContext() { current_context = LogContext{}; }

void ScopedLogContext::SetUser(std::string_view user) {
  while (!user.empty() && user.back() == ' ') user.remove_suffix(1);
  current_context.user.assign(user);
}

int JournalPriority(std::string_view utf8) {
  std::string lower(utf8);
  for (char& c : lower) {
    // Only ASCII letters are lowered; the bytes of the Chinese words are left as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Error words are tried first, so a line that holds both kinds ranks as an error.
  if (HasAny(lower, kErrorWords, std::size(kErrorWords))) return kJournalErr;
  if (HasAny(lower, kWarningWords, std::size(kWarningWords))) return kJournalWarning;
  return kJournalInfo;
}

JournalFields JournalEntryFor(std::string_view gbk_message, const LogContext& context) {
  // Line ends are cut before conversion so that MESSAGE holds no trailing newline.
  while (!gbk_message.empty() && (gbk_message.back() == '\n' || gbk_message.back() == '\r')) {
    gbk_message.remove_suffix(1);
  }
  const std::string message = GbkToUtf8(gbk_message);
  JournalFields fields;
  fields.reserve(5);
  fields.push_back("MESSAGE=" + message);
  // JournalPriority expects UTF-8, so it gets the converted text, not the GBK input.
  fields.push_back("PRIORITY=" + std::to_string(JournalPriority(message)));
  fields.push_back("SYSLOG_IDENTIFIER=veldgate");
  if (!context.user.empty()) fields.push_back("VELD_USER=" + GbkToUtf8(context.user));
  if (!context.peer.empty()) fields.push_back("VELD_PEER=" + GbkToUtf8(context.peer));
  return fields;
}

std::unique_ptr<Journal> NewSystemdJournal() { return std::make_unique<SystemdJournal>(); }

bool RunningUnderSystemd() {
  return EnvironmentSet("INVOCATION_ID") || EnvironmentSet("JOURNAL_STREAM");
}

bool StdoutIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  // JOURNAL_STREAM holds "device:inode"; stdout is that stream only when fstat of descriptor 1
  // gives the same pair.
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  if (fstat(1, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace veld::platform
