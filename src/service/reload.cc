/*
 * Carries out the two administration signals for a running gateway. ReloadGateway and
 * ReportSessions each hold signalWorkLock for their whole run, so they never overlap, and they do
 * nothing unless the open flag is set and no stop is under way. A reload reopens the logs, then
 * replaces the permission tables, the address lists and the hall rights in that order. Each new
 * set is built without the lock readers use, swapped in under that lock, and the old contents are
 * freed once the lock is let go. The report builds its lines under sessionTableLock and writes
 * them to the log only after releasing it.
 */
#include "service/reload.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "audit/request_log.h"
#include "base/gate_log.h"
#include "config/address_table.h"
#include "config/hall_rights.h"
#include "config/table_reload.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "session/gateway.h"

namespace veld {
namespace {

using platform::gate_files::kConfigDir;

// Turns a session's kind code into the word used in the report; any code outside the five known
// kinds reads "unknown", so the format never gets a null.
const char* KindName(int32_t kind) {
  switch (kind) {
    case kKindOperator:
      return "operator";
    case kKindGroupLeader:
      return "group leader";
    case kKindGateAdmin:
      return "gate administrator";
    case kKindService:
      return "service";
    case kKindFastFtp:
      return "fast FTP";
    default:
      return "unknown";
  }
}

// Gives the server-link column: kSslLinked reads "up", kSslWait reads "ending", and every other
// status reads "not yet".
const char* LinkName(int32_t ssl_status) {
  switch (ssl_status) {
    case kSslLinked:
      return "up";
    case kSslWait:
      return "ending";
    default:
      return "not yet";
  }
}

// Shows an empty field as "-" so every column of a report line stays visible; text must not be
// null.
const char* OrDash(const char* text) { return text[0] != '\0' ? text : "-"; }

// A failed reopen is only logged, not returned, so the reload goes on to the tables whatever
// happens here.
void ReopenLogs(Gateway& g) {
  if (g.log.ReopenGateLog() < 0) {
    GateLog(g.log, "reopen: gate log %s could not be opened\r\n", g.log.file_name().c_str());
  } else {
    GateLog(g.log, "reopened: gate log %s\r\n", g.log.file_name().c_str());
  }
  // Sized for eight characters and the terminator.
  char date[9];
  FormatDate(g.clock, date);
  // The base name is built from the current date, so a reload on a new day opens that day's
  // request log.
  const std::string base = RequestLogBase(g, date);
  if (OpenRequestLog(g, base)) {
    GateLog(g.log, "reopened: request log %s\r\n", base.c_str());
  } else {
    GateLog(g.log, "reopen: request log %s could not be opened\r\n", base.c_str());
  }
}

// ReloadRightTables runs with rightTableLock held exclusively, so no reader sees a half-replaced
// set. The counts are logged only after the lock is released.
void ReloadTables(Gateway& g) {
  RightTableCounts counts;
  std::string why;
  int reloaded;
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    reloaded = ReloadRightTables(g.RightTableSet, g.szGatePin, &counts, &why);
  }
  // Only a return of 1 counts as loaded; any other value keeps the tables in use, and why gives
  // the reason.
  if (reloaded != 1) {
    GateLog(g.log, "permission tables not reloaded, the tables in use stay: %s\r\n", why.c_str());
    return;
  }
  GateLog(g.log,
          "reloaded: %d users, %d groups, %d user rights, %d group rights, %d user file rights, "
          "%d group file rights, %d extended rights\r\n",
          counts.users, counts.groups, counts.user_rights, counts.group_rights,
          counts.user_ftp_rights, counts.group_ftp_rights, counts.ext_rights);
}

// The address lists are read off to the side and swapped in under addrTableLock; a
// connection picks its address as a copy under that lock, so it has the old or the new list.
void ReloadAddressLists(Gateway& g) {
  const std::string path = g.szGatePath + kConfigDir + g.GateConfig.AddressFile;
  // A missing file keeps all four lists in use; none of them is replaced on its own.
  if (!platform::FileExists(path)) {
    GateLog(g.log, "address table %s not found, the address lists in use stay\r\n", path.c_str());
    return;
  }
  const int net_type = g.GateConfig.NetType;
  // These are filled with no lock held, so connections keep using the current lists while the file
  // is read.
  AddrList client, server, fast_ftp, hall;
  LoadClientAddrList(path.c_str(), net_type, g.nCertKind, &client);
  LoadServerAddrList(path.c_str(), net_type, &server);
  LoadFastFtpAddrList(path.c_str(), net_type, &fast_ftp);
  LoadWsyytServerList(path.c_str(), net_type, &hall);
  // Taken before the swap, because after Swap these locals hold the previous lists.
  const int counts[] = {client.GetCount(), server.GetCount(), fast_ftp.GetCount(), hall.GetCount()};
  {
    // Only the four swaps run under the lock, so a connection copying its address waits as briefly
    // as possible.
    std::lock_guard<std::mutex> guard(g.addrTableLock);
    g.ClientAddrList.Swap(client);
    g.ServerAddrList.Swap(server);
    g.FastFtpAddrList.Swap(fast_ftp);
    g.PtrHttpServerList.Swap(hall);
  }
  // The locals now hold the replaced lists; they are freed after addrTableLock is released.
  for (AddrList* old : {&client, &server, &fast_ftp, &hall}) ReleaseAddrList(old);
  GateLog(g.log,
          "reloaded: %d client addresses, %d service addresses, %d fast-FTP addresses, %d "
          "business-hall servers\r\n",
          counts[0], counts[1], counts[2], counts[3]);
}

// Loads into a local list. Any result other than 1 leaves the hall rights in RightTableSet as they
// are.
void ReloadHallRights(Gateway& g) {
  const std::string path = g.szGatePath + kConfigDir + platform::gate_files::kHallRightsFile;
  YytqxList rights;
  if (LoadYytqxConf(path.c_str(), &rights) != 1) {
    GateLog(g.log, "business-hall rights %s not reloaded, the rights in use stay\r\n",
            path.c_str());
    return;
  }
  const int count = rights.GetCount();
  {
    // The hall rights live inside RightTableSet, so the swap takes the same exclusive lock as the
    // permission tables.
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    g.RightTableSet.PtrWsyytQxList.Swap(rights);
  }
  // After the swap, rights holds the previous list, which is dropped outside the lock.
  rights.DeleteAll();
  GateLog(g.log, "reloaded: %d business-hall rights\r\n", count);
}

}  // namespace

// The flag is set under the lock that the reload and the report hold throughout, which is what
// makes CloseSignalWork wait for one in progress.
void OpenSignalWork(Gateway& g) {
  std::lock_guard<std::mutex> guard(g.signalWorkLock);
  g.bSignalWorkOpen = true;
}

void CloseSignalWork(Gateway& g) {
  std::lock_guard<std::mutex> guard(g.signalWorkLock);
  g.bSignalWorkOpen = false;
}

// A second SIGHUP or SIGUSR1 arriving meanwhile blocks on signalWorkLock until every step below
// has finished. bServiceStopping is checked too, because a stop can be asked for before
// CloseSignalWork runs.
void ReloadGateway(Gateway& g) {
  std::lock_guard<std::mutex> guard(g.signalWorkLock);
  if (!g.bSignalWorkOpen || g.bServiceStopping) {
    GateLog(g.log, "SIGHUP ignored: the gateway is starting or stopping\r\n");
    return;
  }
  GateLog(g.log, "SIGHUP: reopening the log files, reloading the tables and address lists\r\n");
  ReopenLogs(g);
  ReloadTables(g);
  ReloadAddressLists(g);
  ReloadHallRights(g);
  // Counts every reload that got past the check, whatever the outcome of each step; ReportSessions
  // prints this counter.
  ++g.nReloads;
  GateLog(g.log, "SIGHUP: reload done\r\n");
}

void ReportSessions(Gateway& g) {
  std::lock_guard<std::mutex> guard(g.signalWorkLock);
  if (!g.bSignalWorkOpen || g.bServiceStopping) {
    GateLog(g.log, "SIGUSR1 ignored: the gateway is starting or stopping\r\n");
    return;
  }
  // The lines are made under the session-table lock (the fields shown are written under
  // it, or before the logon is marked) and written after it is let go.
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> table(g.sessionTableLock);
    for (const SessionRecord* r : g.PtrThreadList) {
      // Null entries in the thread list are skipped and do not count as connections.
      if (r == nullptr) continue;
      const int32_t kind = r->kind.load();
      // A name is shown only for a session that has logged on or is of the fast-FTP kind.
      const bool known = r->logged_in.load() || kind == kKindFastFtp;
      // A non-empty session id labels the time column "logon"; without one it reads "connected".
      const bool linked = r->session_id[0] != '\0';
      // %.8s reads at most 8 bytes of user_code, so that field needs no terminator; user holds
      // those 8 bytes plus the terminator.
      char user[9] = "-";
      if (known && r->user_code[0] != '\0') {
        snprintf(user, sizeof user, "%.8s", r->user_code);
        TrimRight(user);  // held space-padded
      }
      // Each %s has a precision bound, so the fields stay short; snprintf cuts anything past 255
      // bytes.
      char line[256];
      snprintf(line, sizeof line,
               "session: user=%s kind=%s peer=%.15s:%.5s %s=%.14s server link=%s "
               "session id=%.8s\r\n",
               OrDash(user), KindName(kind), OrDash(r->peer_address), OrDash(r->peer_port),
               linked ? "logon" : "connected", OrDash(r->connect_time),
               LinkName(r->ssl_status.load()), OrDash(r->session_id));
      lines.emplace_back(line);
    }
  }
  // A MaxSessions of zero or less means the built-in default is in effect, and that default is
  // what gets reported.
  const int max_sessions =
      g.GateConfig.MaxSessions > 0 ? g.GateConfig.MaxSessions : kDefaultMaxSessions;
  // The connection count is the number of lines gathered above. Each counter is loaded on its own,
  // so the counters are not one consistent snapshot.
  GateLog(g.log,
          "sessions: %zu connections, %d logged on (MaxSessions %d); since start-up: %llu "
          "logons, %llu connections ended without a logon, %llu logons refused at MaxSessions, "
          "%llu reloads\r\n",
          lines.size(), g.nLoggedIn.load(), max_sessions,
          static_cast<unsigned long long>(g.nLogons.load()),
          static_cast<unsigned long long>(g.nNoLogon.load()),
          static_cast<unsigned long long>(g.nSessionsFull.load()),
          static_cast<unsigned long long>(g.nReloads.load()));
  // The per-connection lines follow the summary line and are written without sessionTableLock.
  for (const std::string& line : lines) GateLog(g.log, "%s", line.c_str());
}

}  // namespace veld
