// The dial-up link: dialling and hanging up run the commands of the DialCommand and
// HangUpCommand settings (pppd's pon and poff by default) without a shell, under the
// dial lock; the dial-up entry is written as a pppd peers file when pppd is installed.
// Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veld {

struct LinkContext;
struct GateConfig;

// Defaults of the command settings; "%s" stands for the argument (the entry name).
inline constexpr char kDefaultDialCommand[] = "pon %s";
inline constexpr char kDefaultHangUpCommand[] = "poff %s";
inline constexpr char kDefaultRouteDeleteCommand[] = "ip route del %s";

// HookCommand: splits `command` on spaces into program and arguments and puts
// `argument` in place of every "%s", so that it stays one argument whatever it holds.
// An empty command gives an empty list.
std::vector<std::string> HookCommand(const std::string& command, const std::string& argument);

// ReadHookCommand: the command setting `name`, or `fallback` when it is missing or empty.
std::string ReadHookCommand(LinkContext& g, const char* name, const char* fallback);

// The id a successful dial gives the link (g.dialConnection).
inline constexpr uint32_t kDialConnectionMarker = 1000;

// DialUp: brings the dial-up link of `config` (DialUpName, Tel, UserName, PassWord,
// DeviceName) up. Returns 1 when the dial command succeeded (exit status 0), with
// g.dialConnection set; else 0.
int DialUp(LinkContext& g, const GateConfig& config);

// HangUp: when a link is up (g.dialConnection not 0), runs the hang-up command for the
// start-up DialUpName, logs the outcome and, when the command succeeded, clears
// g.dialConnection. With no link up it does nothing and logs nothing.
void HangUp(LinkContext& g);

// PrepareDialEntry: when pppd is installed, writes the peers file
// "<root>etc/ppp/peers/<entry>" (mode 0600) for the entry. Texts that could change
// other options of the file (quotes, backslashes, control bytes; an entry name or device
// that is not a plain file name or path) leave it unwritten, with a log line.
// Errors are ignored: returns 1.
int PrepareDialEntry(LinkContext& g, const char* entry, const char* tel, const char* user,
                     const char* password, const char* device);

// InitWinInet: the dial-up helper library of the original platform does not exist
// here: logs that dialling uses the commands and returns 0.
int InitWinInet(LinkContext& g);

}  // namespace veld
