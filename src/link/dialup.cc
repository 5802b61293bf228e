/*
 * Brings the gateway's dial-up link up and down by running the configured commands (pon and poff
 * unless the registry names others) as argument lists, without a shell. DialUp first writes a pppd
 * peers file for the entry, refusing any value that could break out of its quoted option. It then
 * runs the dial command and sets g.dialConnection. HangUp acts only while that marker is set. Both
 * hold g.dialLock, so a dial and a hang-up never run at the same time.
 */
#include "link/dialup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/gate_log.h"
#include "config/gate_config.h"
#include "link/link_context.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace veld {
namespace {

// Whether an executable `name` is found in PATH or /usr/sbin.
bool ProgramInstalled(const char* name) {
  // The PATH directories are searched first; /usr/sbin and /sbin are always tried after them, even
  // when PATH leaves them out.
  std::string dirs = getenv("PATH") != nullptr ? getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Printable ASCII without quotes and backslashes: safe inside a quoted pppd option.
bool SafeOptionText(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    // Bytes above 0x7E fail the test whether char is signed (they are negative, so below 0x20) or
    // unsigned, so non-ASCII text is refused too.
    if (*p < 0x20 || *p > 0x7E || *p == '"' || *p == '\'' || *p == '\\') return false;
  }
  return true;
}

// Letters, digits and the characters of `extra` only; not empty, not starting with '.'
// or '-'.
bool PlainName(const char* text, const char* extra) {
  // A leading '.' rules out "." and "..", and a leading '-' rules out names that look like
  // options.
  if (text[0] == '\0' || text[0] == '.' || text[0] == '-') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
              strchr(extra, *p) != nullptr;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Example: "pon %s" with "my isp" gives {"pon", "my isp"}, and "--x=%s" becomes "--x=my isp". Runs
// of spaces give no empty words, and the argument is never split.
std::vector<std::string> HookCommand(const std::string& command, const std::string& argument) {
  std::vector<std::string> argv;
  size_t start = 0;
  while (start < command.size()) {
    size_t end = command.find(' ', start);
    if (end == std::string::npos) end = command.size();
    if (end > start) {
      std::string word = command.substr(start, end - start);
      std::string filled;
      for (size_t i = 0; i < word.size(); ++i) {
        // Near the end of the word the compare looks only at what is left, so a trailing '%' is
        // copied as it is.
        if (word.compare(i, 2, "%s") == 0) {
          filled += argument;
          ++i;
        } else {
          filled += word[i];
        }
      }
      argv.push_back(filled);
    }
    start = end + 1;
  }
  return argv;
}

std::string ReadHookCommand(LinkContext& g, const char* name, const char* fallback) {
  char text[256];
  uint32_t length = sizeof text;
  // length goes in as the buffer size. A failed read or an empty text falls back, so an empty
  // setting never gives an empty command.
  if (ReadRegString(g.registry, name, text, &length) == 1 && text[0] != '\0') return text;
  return fallback;
}

int PrepareDialEntry(LinkContext& g, const char* entry, const char* tel, const char* user,
                     const char* password, const char* device) {
  if (!ProgramInstalled("pppd")) return 1;
  // Every value is checked before anything is written, so a rejected value leaves an existing
  // peers file untouched.
  if (!PlainName(entry, "._-") || (device[0] != '\0' && !PlainName(device, "/._-")) ||
      !SafeOptionText(tel) || !SafeOptionText(user) || !SafeOptionText(password)) {
    GateLog(g.log, "dial entry %s not written: a value holds characters pppd options cannot\r\n",
            entry);
    return 1;
  }
  std::string text = "# Dial-up entry ";
  text += entry;
  text += ", written by veldgate.\n";
  if (device[0] != '\0') text += std::string(device) + "\n";
  // tel is spliced into the quoted chat script after ATDT. SafeOptionText has kept quotes and
  // backslashes out of it, so it cannot end the quoting early.
  text += "connect \"/usr/sbin/chat -v ABORT BUSY ABORT 'NO CARRIER' '' ATDT";
  text += tel;
  text += " CONNECT ''\"\n";
  text += "user \"" + std::string(user) + "\"\n";
  text += "password \"" + std::string(password) + "\"\n";
  text += "defaultroute\nnoipdefault\nnoauth\n";

  const std::string dir = g.paths.Below("etc/ppp/peers/");
  platform::MakeDirs(dir);
  const std::string path = dir + entry;
  // O_NOFOLLOW refuses a symbolic link in place of the file and O_TRUNC drops the old contents.
  // The 0600 creation mode applies only to a new file, which is why fchmod follows.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 1;
  fchmod(fd, 0600);  // the file holds the password
  ssize_t written = write(fd, text.data(), text.size());
  close(fd);
  // A short write would leave a cut-off entry, so the file is removed. The result is still 1.
  if (written != static_cast<ssize_t>(text.size())) unlink(path.c_str());
  return 1;
}

int DialUp(LinkContext& g, const GateConfig& config) {
  // The mutex is recursive, so a thread that already holds dialLock can call in again without
  // blocking on itself.
  std::lock_guard<std::recursive_mutex> hold(g.dialLock);
  PrepareDialEntry(g, config.DialUpName, config.Tel, config.UserName, config.PassWord,
                   config.DeviceName);
  GateLog(g.log, "RasDial ! \r\n");
  std::vector<std::string> argv =
      HookCommand(ReadHookCommand(g, "DialCommand", kDefaultDialCommand), config.DialUpName);
  // No dial-up monitor exists here to start after the dial.
  if (platform::RunCommand(argv) != 0) return 0;
  // The marker is set only after the command exits with 0. A failed dial leaves the previous
  // value.
  g.dialConnection = kDialConnectionMarker;
  return 1;
}

void HangUp(LinkContext& g) {
  std::lock_guard<std::recursive_mutex> hold(g.dialLock);
  // With no link up there is nothing to drop, and nothing to say about it.
  if (g.dialConnection == 0) return;
  // The entry name comes from the start-up configuration held in g, not from a config that DialUp
  // was given.
  std::vector<std::string> argv = HookCommand(
      ReadHookCommand(g, "HangUpCommand", kDefaultHangUpCommand), g.GateConfig.DialUpName);
  if (platform::RunCommand(argv) == 0) {
    g.dialConnection = 0;
    GateLog(g.log, "RasHangUp:GateDialUp! \r\n");
  } else {
    // The link may still be up: it stays marked, and the next hang-up tries again.
    GateLog(g.log, "RasHangUp! \r\n");
  }
}

int InitWinInet(LinkContext& g) {
  GateLog(g.log, "Can not open wininet.DLL,VELD use RasDial!\r\n");
  return 0;
}

}  // namespace veld
