#include "service/run_gateway.h"

#include <dirent.h>
#include <malloc.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/startup_error.h"
#include "config/file_switch.h"
#include "platform/clock.h"
#include "platform/crash_handler.h"
#include "platform/exit_status.h"
#include "platform/file_util.h"
#include "platform/socket.h"
#include "platform/text_encoding.h"
#include "service/accept_loop.h"
#include "service/end_session.h"
#include "service/gateway_parts.h"
#include "service/reload.h"
#include "service/service_status.h"
#include "session/gateway.h"
#include "wire/fzxy_buf.h"

namespace veld {
namespace {

using platform::gate_files::kConfigDir;

// Fills an 8-character identity field: at most 8 characters of `text`, space-padded.
void CopyPadded(char* field, const char* text) {
  memset(field, ' ', 8);
  size_t n = strnlen(text, 8);
  memcpy(field, text, n);
  field[8] = '\0';
}

// Reads the gate identity from the start parameters. false: the count is wrong.
bool ReadGateIdentity(Gateway& g, int argc, char** argv) {
  const char* user;
  const char* password;
  const char* pin;
  const char* extra = nullptr;
  if (argc >= 5 && strcasecmp(argv[1], "-debug") == 0) {
    user = argv[2];
    password = argv[3];
    pin = argv[4];
    if (argc >= 6) extra = argv[5];
  } else if (argc == 5) {
    user = argv[1];
    password = argv[2];
    pin = argv[3];
    extra = argv[4];
  } else if (argc == 4) {
    user = argv[1];
    password = argv[2];
    pin = argv[3];
  } else {
    memset(g.szGateUser, 0, sizeof g.szGateUser);
    memset(g.szGatePassword, 0, sizeof g.szGatePassword);
    return false;
  }
  CopyPadded(g.szGateUser, user);
  CopyPadded(g.szGatePassword, password);
  CopyPadded(g.szGatePin, pin);
  memset(g.szGateExtra, 0, sizeof g.szGateExtra);
  if (extra != nullptr) memcpy(g.szGateExtra, extra, strnlen(extra, 8));
  return true;
}

// Logs `text` (GBK) and writes it to the start-up error file.
void LogAndRecord(Gateway& g, const char* text) {
  GateLog(g.log, "%s", text);
  WriteStartupError(g, text);
}

// Caps the malloc arenas at the MallocArenas setting (0: the C library's own limit).
// Runs before any session thread starts: glibc fixes its limit once the first threads
// have taken arenas of their own.
void CapMallocArenas(Gateway& g) {
  const int32_t arenas = g.GateConfig.MallocArenas;
  if (arenas > 0 && mallopt(M_ARENA_MAX, arenas) != 1) {
    GateLog(g.log, "mallopt(M_ARENA_MAX,%d) error\r\n", static_cast<int>(arenas));
  }
}

// Sets the message buffers' memory limits from MaxFrameMemory and MaxBufferMemory. A frame
// of MaxFrameMemory data bytes stays in memory with its prefix, header, signature and the
// packing's worst case on top (64 KiB of room); 0 puts every frame in a file.
void ApplyBufferLimits(Gateway& g) {
  constexpr int64_t kFrameRoom = 0x10000;
  const int64_t frame = g.GateConfig.MaxFrameMemory;
  g.bufferBudget.SetLimits(frame > 0 ? frame + kFrameRoom : 0, g.GateConfig.MaxBufferMemory);
}

// Raises the soft descriptor limit to the hard one: each session holds a client socket
// and a server link, so the usual soft limit of 1,024 would stop the gateway at about
// 500 sessions.
void RaiseDescriptorLimit(Gateway& g) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    GateLog(g.log, "getrlimit(RLIMIT_NOFILE) error %d\r\n", errno);
    return;
  }
  const rlim_t before = limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      GateLog(g.log, "setrlimit(RLIMIT_NOFILE,%llu) error %d\r\n",
              static_cast<unsigned long long>(limit.rlim_max), errno);
      limit.rlim_cur = before;
    }
  }
  GateLog(g.log, "RLIMIT_NOFILE soft=%llu (was %llu),hard=%llu\r\n",
          static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(before),
          static_cast<unsigned long long>(limit.rlim_max));
}

// Removes the temporary files that writes cut off by a crash or a kill left beside the
// files they were replacing (tables, PIN and key files, the address table, the settings):
// the files themselves always hold the old or the new content.
void RemoveOrphanedWrites(Gateway& g, const std::string& gate_path) {
  std::vector<std::string> dirs = {gate_path,
                                   gate_path + platform::gate_files::kDataDir,
                                   gate_path + platform::gate_files::kPublicDir,
                                   gate_path + kConfigDir,
                                   gate_path + "localpub/",
                                   g.paths.SettingsDir(),
                                   g.paths.StateDir()};
  if (DIR* ssl = opendir((gate_path + "ssl").c_str())) {
    while (const dirent* e = readdir(ssl)) {
      if (e->d_name[0] != '.') dirs.push_back(gate_path + "ssl/" + e->d_name);
    }
    closedir(ssl);
  }
  int removed = 0;
  for (const std::string& dir : dirs) removed += platform::RemoveOrphanedTempFiles(dir);
  if (removed > 0) {
    GateLog(g.log, "removed %d temporary files of interrupted writes\r\n", removed);
  }
}

// The steps of start-up up to the accept loop. Returns kRun when the loop may start,
// kShutdown when start-up failed after the shared state was made, and kReturn when it
// failed at a step that returns at once; *status is then the exit status of the cause
// (platform/exit_status.h). The listening ports are bound before the gateway logs on to
// the central server, so a port in use ends the start before anything is sent there.
enum class StartResult { kRun, kShutdown, kReturn };

StartResult StartUp(Gateway& g, ListenSockets& sockets, int argc, char** argv, int* status) {
  *status = platform::kExitFailure;
  platform::SetCrashReportPath(g.paths.CrashReportFile());
  platform::InstallCrashHandler();

  LoadGateConfig(g.registry, g.log, g.paths.DefaultGatePath().c_str(), &g.GateConfig);
  CapMallocArenas(g);
  g.parts.LoadSerial(g);

  const std::string gate_path = g.GateConfig.GatePath;
  for (const char* dir : {"", platform::gate_files::kLogDir, platform::gate_files::kDataDir,
                          platform::gate_files::kPublicDir, kConfigDir,
                          platform::gate_files::kGateLogDir, platform::gate_files::kTempDir}) {
    platform::MakeDirs(gate_path + dir);
  }
  g.szGatePath = gate_path;
  g.log.SetGatePath(gate_path);
  if (g.log.OpenGateLog(gate_path + platform::gate_files::kStartupLog) < 1) {
    GateLog(g.log, "Can not open logfile\r\n");
  }
  ApplyBufferLimits(g);
  const int stale = RemoveStaleBufferFiles(gate_path + platform::gate_files::kTempDir);
  if (stale > 0) GateLog(g.log, "removed %d stale buffer files from Temp\r\n", stale);
  RemoveOrphanedWrites(g, gate_path);

  GateLog(g.log, "Welcome to veldgate!\r\n");
  RaiseDescriptorLimit(g);
  GateLog(g.log, "InitIcmp....\r\n");
  if (!g.parts.InitIcmp(g)) {
    GateLog(g.log, "Icmp Error\r\n");
    g.log.CloseGateLog();
    WriteStartupError(g, GBK("初始化ICMP出错!\r\n"));
    return StartResult::kReturn;
  }
  GateLog(g.log, "InitWinInet....\r\n");
  if (!g.parts.InitWinInet(g)) GateLog(g.log, "InitWinInet failed, veldgate use RasDial() \r\n");

  if (!g.status.ReportStatusToSCMgr(ServiceState::kStartPending, 0, 3000)) {
    return StartResult::kShutdown;
  }
  GateLog(g.log, "InitSslLib....\r\n");

  if (!ReadGateIdentity(g, argc, argv)) {
    WriteStartupError(g, GBK("无效的用户名及密码!\r\n"));
    *status = platform::kExitUsage;
    return StartResult::kReturn;
  }

  // A PIN change cut off by a crash is brought to one state before the PIN file is read:
  // undone (the previous PIN opens every file) or finished (the new one does).
  std::string switch_error;
  const RecoverResult recovered = RecoverFileSwitch(g.szGatePath, &switch_error);
  if (recovered == RecoverResult::kFailed) {
    *status = platform::kExitPin;
    GateLog(g.log, "Interrupted PIN change not recovered: %s\r\n", switch_error.c_str());
    LogAndRecord(g, GBK("PIN更改中断后无法恢复文件,请检查Data/FileSwitch.jnl!\r\n"));
    return StartResult::kReturn;
  }
  if (recovered == RecoverResult::kUndone) {
    GateLog(g.log,
            "An interrupted PIN change was undone: the files are under the previous PIN\r\n");
  } else if (recovered == RecoverResult::kFinished) {
    GateLog(g.log, "An interrupted PIN change was finished: the files are under the new PIN\r\n");
  }

  *status = platform::kExitPin;
  switch (g.parts.CheckPin(g)) {
    case -3:
      GateLog(g.log, "无效的PIN\r\n");
      // After a recovery the administrator learns which PIN the files are under.
      WriteStartupError(g, recovered == RecoverResult::kUndone
                               ? GBK("无效的Pin!上次PIN更改未完成,文件仍使用原PIN!\r\n")
                           : recovered == RecoverResult::kFinished
                               ? GBK("无效的Pin!上次PIN更改已完成,文件已使用新PIN!\r\n")
                               : GBK("无效的Pin!\r\n"));
      return StartResult::kReturn;
    case -2:
      LogAndRecord(g, GBK("Pin文件被破坏,或无效!\r\n"));
      return StartResult::kReturn;
    case -1:
      LogAndRecord(g, GBK("Pin尚未初始化!\r\n"));
      return StartResult::kReturn;
    default:
      break;
  }

  *status = platform::kExitFailure;
  GateLog(g.log, "InitSslCtx ......\r\n");
  g.nCertKind = 1;
  if (g.parts.InitSslCtx(g) == -1) {
    *status = platform::kExitCrypto;
    GateLog(g.log, "InitSslCtx error!\r\n");
    GateLog(g.log, "\n ssl init failed!\r\n");
    g.log.CloseGateLog();
    return StartResult::kReturn;
  }
  GateLog(g.log, "InitSslCtx OK!\r\n");
  if (!g.status.ReportStatusToSCMgr(ServiceState::kStartPending, 0, 3000)) {
    return StartResult::kShutdown;
  }

  if (!BindListenSockets(g, sockets)) {
    *status = platform::kExitPortInUse;
    return StartResult::kShutdown;
  }

  const std::string address_file = gate_path + kConfigDir + g.GateConfig.AddressFile;
  if (!platform::FileExists(address_file)) {
    GateLog(g.log, "服务器地址配置文件:%s不存在,系统使用默认的服务器地址登录\r\n",
            address_file.c_str());
  }
  g.parts.LoadClientAddrList(g, address_file);

  char message[256] = "";
  int logon = g.parts.GateLogon(g, message);
  message[sizeof message - 1] = '\0';
  if (logon < 0) {
    GateLog(g.log, "%s\r\n", message);
    WriteStartupError(g, (std::string(message) + "\r\n").c_str());
    *status = platform::kExitCentral;
    return StartResult::kShutdown;
  }
  WriteStartupError(g, message);
  if (logon > 0) g.parts.LoadClientAddrList(g, address_file);
  g.parts.LoadServerAddrLists(g, address_file);

  std::string failed_list;
  if (!g.parts.LoadHallLists(g, address_file,
                             gate_path + kConfigDir + platform::gate_files::kHallRightsFile,
                             &failed_list)) {
    GateLog(g.log, "malloc %s error!\r\n", failed_list.c_str());
    return StartResult::kShutdown;
  }

  if (!ListenOnSockets(g, sockets)) {
    *status = platform::kExitPortInUse;
    return StartResult::kShutdown;
  }

  if (!g.status.ReportStatusToSCMgr(ServiceState::kStartPending, 0, 3000)) {
    return StartResult::kShutdown;
  }
  if (!g.hServerStopEvent.valid()) {
    LogAndRecord(g, "create event error:hServerStopEvent\r\n");
    return StartResult::kShutdown;
  }
  if (!g.status.ReportStatusToSCMgr(ServiceState::kStartPending, 0, 3000)) {
    LogAndRecord(g, "reportstatustoscmgr !\r\n");
    return StartResult::kShutdown;
  }
  if (!g.status.ReportStatusToSCMgr(ServiceState::kStartPending, 0, 3000)) {
    GateLog(g.log, "report status error!\r\n");
    return StartResult::kShutdown;
  }
  if (!g.status.ReportStatusToSCMgr(ServiceState::kRunning, 0, 0)) {
    GateLog(g.log, "report status service error!\r\n");
    return StartResult::kShutdown;
  }

  g.parts.LoadRightTables(g);
  GateLog(g.log, "Service is started!\r\n");
  if (!g.hCertUpdateEvent.valid()) return StartResult::kShutdown;

  char stamp[15];
  FormatTimestamp(g.clock, stamp);
  std::string request_log =
      gate_path + platform::gate_files::kLogDir + std::string(stamp, 8) + "AppLog";
  if (!g.parts.OpenRequestLog(g, request_log)) GateLog(g.log, "LogOpen error!");
  g.tLastActive = g.clock.Now();
  g.parts.StartMaintenanceTimer(g);
  *status = platform::kExitOk;
  return StartResult::kRun;
}

void ShutDown(Gateway& g, ListenSockets& sockets, bool after_loop) {
  // Long waits anywhere give up from here on.
  g.bServiceStopping = 1;
  if (after_loop) {
    sockets.CloseAll();
    EndHttpSession(g);
    EndSession(g);
  }
  JoinAllSessions(g);
  if (after_loop) {
    if (g.hSslCtx != nullptr) {
      GateLog(g.log, "DA_SSL_env_free start\r\n");
      g.parts.ReleaseCrypto(g);
      GateLog(g.log, "DA_SSL_env_free end\r\n");
      GateLog(g.log, "DA_SSL_end end\r\n");
    }
    GateLog(g.log, "Service is normal end!\r\n");
    GateLog(g.log, "LogClose in logfp=%p\r\n", g.parts.RequestLogHandle(g));
    g.parts.CloseRequestLog(g);
    GateLog(g.log, "LogClose out\r\n");
  }
  g.parts.HangUp(g);
  GateLog(g.log, "Service is ended! Thank you use VeldGate!\r\n");
  g.log.CloseGateLog();
  sockets.CloseAll();
  g.parts.ReleaseCrypto(g);
  g.parts.ReleaseTables(g);
  platform::RemoveCrashHandler();
  GateLog(g.log, "end!\r\n");
}

}  // namespace

int RunGateway(Gateway& g, int argc, char** argv) {
  ListenSockets sockets;
  int status = platform::kExitFailure;
  const StartResult started = StartUp(g, sockets, argc, argv, &status);
  // A step that gave up because a stop was asked for meanwhile (the logon, say) ends a
  // stop, not a failed start.
  if (started != StartResult::kRun && g.bServiceStopping != 0) status = platform::kExitOk;
  switch (started) {
    case StartResult::kReturn:
      // Nothing shared was started yet but the crash handler and the workers (none).
      g.bServiceStopping = 1;
      g.workers.JoinAll();
      g.parts.ReleaseCrypto(g);
      platform::RemoveCrashHandler();
      return status;
    case StartResult::kShutdown:
      ShutDown(g, sockets, false);
      return status;
    case StartResult::kRun:
      break;
  }
  OpenSignalWork(g);
  AcceptLoop(g, sockets);
  CloseSignalWork(g);
  ShutDown(g, sockets, true);
  return platform::kExitOk;
}

void StopGateway(Gateway& g) {
  GateLog(g.log, "User stop veldgate service ! \r\n");
  g.hServerStopEvent.Set();
  g.bServiceStopping = 1;
}

void WriteStartupError(Gateway& g, const char* text) { WriteStartupError(g.paths, text); }

}  // namespace veld
