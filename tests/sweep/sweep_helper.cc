// sweep_helper: the child program of the crash and I/O-error sweeps. It runs one of the
// gateway's file operations through the product's own code on a GatePath the test made,
// so the test can kill it at any moment or load the fault shim into it:
//   table-loop GATE READY_FD  load the user and group tables, then save new versions of
//                             both for ever; before each save the file
//                             "<GATE>Progress-<table>" gets "HAVE NEXT" (the version in
//                             the file and the one being saved); one byte on READY_FD
//                             once the loop starts
//   table-save GATE           load both tables, save the next version of the user table;
//                             exit 0 when the save reported success, 1 otherwise
//   pin-change GATE OLD NEW   load the tables under OLD, change the PIN to NEW as the
//                             administration service does; exit 0 on success, 1 otherwise
//   pin-loop GATE A B READY_FD  find which of A and B opens the PIN file, load the tables
//                             under it, then change the PIN to the other one and back for
//                             ever; one byte on READY_FD once the loop starts and
//                             one after each change
//   reqlog GATE COUNT         open the day's request log as start-up does, then write
//                             COUNT records (TransId T000..); exit 0
//   siglog GATE COUNT         append COUNT signature-log entries; exit 0 when every
//                             append reported success, 1 otherwise
// The gateway log goes to "<GATE>Log/" as the gateway writes it. Single-threaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "audit/request_log.h"
#include "audit/sig_log.h"
#include "config/gate_pin.h"
#include "config/permission_tables.h"
#include "platform/memory_registry.h"
#include "platform/paths.h"
#include "services/pin_service.h"
#include "session/gateway.h"
#include "support/platform_fakes.h"
#include "support/transport_fixture.h"
#include "sweep/sweep_tables.h"

namespace veld::testing {
namespace {

// A Gateway over in-memory platform services on the test's GatePath, as the transport
// tests build it, with a fixed day for the log files.
struct HelperGateway {
  explicit HelperGateway(const std::string& gate)
      : registry(platform::NewMemoryRegistry()),
        gateway(GatewayEnvironment{platform::InstancePaths(gate + "instance"), *registry, clock,
                                   status, parts}) {
    clock.SetLocal(2026, 5, 4, 10, 0, 0);
    gateway.szGatePath = gate;
    gateway.log.SetConsole(nullptr);
    gateway.log.SetGatePath(gate);
    gateway.log.OpenGateLog(gate + "Log/VeldGate.log");
    memcpy(gateway.szGatePin, kSweepPin, 9);
  }
  FakeClock clock;
  SilentStatus status;
  UnusedParts parts;
  std::unique_ptr<platform::Registry> registry;
  Gateway gateway;
};

// Starts the fault shim's counting when the shim is loaded (see fault_shim.cc), so that
// only the operation under test is counted, not the loads before it.
void ArmFaults() {
  using Arm = void (*)();
  auto arm = reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "veld_fault_arm"));
  if (arm != nullptr) arm();
}

void WriteProgress(const std::string& path, int have, int next) {
  char line[32];
  const int len = snprintf(line, sizeof line, "%010d %010d\n", have, next);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) _exit(3);
  // One write of a fixed length: a kill leaves the previous line or this one.
  if (pwrite(fd, line, static_cast<size_t>(len), 0) != len) _exit(3);
  close(fd);
}

int TableLoop(const std::string& gate, int ready_fd) {
  HelperGateway h(gate);
  RightTableSet& set = h.gateway.RightTableSet;
  int user = LoadSweepUsers(set);
  int group = LoadSweepGroups(set);
  if (user < 0 || group < 0) return 2;
  const char ready = 'r';
  if (write(ready_fd, &ready, 1) != 1) return 3;
  for (;;) {
    WriteProgress(gate + "Progress-user", user, user + 1);
    FillSweepUsers(set, user + 1);
    if (SaveUserTable(set, kSweepPin) <= 0) return 4;
    ++user;
    WriteProgress(gate + "Progress-group", group, group + 1);
    FillSweepGroups(set, group + 1);
    if (SaveGroupTable(set, kSweepPin) <= 0) return 4;
    ++group;
    if (write(ready_fd, &ready, 1) != 1) return 3;
  }
}

int TableSave(const std::string& gate) {
  HelperGateway h(gate);
  RightTableSet& set = h.gateway.RightTableSet;
  const int user = LoadSweepUsers(set);
  if (user < 0 || LoadSweepGroups(set) < 0) return 2;
  FillSweepUsers(set, user + 1);
  ArmFaults();
  return SaveUserTable(set, kSweepPin) > 0 ? 0 : 1;
}

int PinChange(const std::string& gate, const char* old_pin, const char* new_pin) {
  HelperGateway h(gate);
  char from[9];
  char to[9];
  snprintf(from, sizeof from, "%-8s", old_pin);
  snprintf(to, sizeof to, "%-8s", new_pin);
  memcpy(h.gateway.szGatePin, from, 9);
  LoadRightTables(h.gateway.RightTableSet, from);
  ArmFaults();
  const PinAnswer answer = ChangePin(h.gateway, from, to);
  return strcmp(answer.code, "0000") == 0 ? 0 : 1;
}

int PinLoop(const std::string& gate, const char* a, const char* b, int ready_fd) {
  HelperGateway h(gate);
  char pins[2][9];
  snprintf(pins[0], sizeof pins[0], "%-8s", a);
  snprintf(pins[1], sizeof pins[1], "%-8s", b);
  int now = CheckPinFile(gate, PinText(pins[0])) == kPinOk ? 0 : 1;
  if (CheckPinFile(gate, PinText(pins[now])) != kPinOk) return 2;
  memcpy(h.gateway.szGatePin, pins[now], 9);
  LoadRightTables(h.gateway.RightTableSet, pins[now]);
  const char ready = 'r';
  if (write(ready_fd, &ready, 1) != 1) return 3;
  for (;;) {
    const PinAnswer answer = ChangePin(h.gateway, pins[now], pins[1 - now]);
    if (strcmp(answer.code, "0000") != 0) return 4;
    now = 1 - now;
    if (write(ready_fd, &ready, 1) != 1) return 3;
  }
}

int RequestLog(const std::string& gate, int count) {
  HelperGateway h(gate);
  ArmFaults();
  // As start-up does; the gateway runs on when the log cannot be opened.
  OpenRequestLog(h.gateway, RequestLogBase(h.gateway, "20260504"));
  for (int i = 0; i < count; ++i) {
    ReqHead head{};
    snprintf(head.TransId, sizeof head.TransId, "T%015d", i);
    snprintf(head.ServiceDomain, sizeof head.ServiceDomain, "TRADE");
    snprintf(head.DataSize, sizeof head.DataSize, "000000010");
    head.SigFlag = '0';
    WriteReqLog(h.gateway, head, "E6");
  }
  CloseRequestLog(h.gateway);
  return 0;
}

int SigLog(const std::string& gate, int count) {
  HelperGateway h(gate);
  ArmFaults();
  bool all = true;
  for (int i = 0; i < count; ++i) {
    std::string signed_bytes(kMsgHeadLen + 2 + 10 + i, static_cast<char>('a' + i));
    uint8_t signature[kSigLen];
    memset(signature, 'S', sizeof signature);
    char trans[17];
    snprintf(trans, sizeof trans, "T%015d", i);
    SigEntrySource source;
    source.bytes = reinterpret_cast<const uint8_t*>(signed_bytes.data());
    source.signed_len = static_cast<int64_t>(signed_bytes.size());
    source.signature = signature;
    all = AppendSigEntry(h.gateway, "20260504100000", trans, "CERT00001", source) && all;
  }
  return all ? 0 : 1;
}

}  // namespace
}  // namespace veld::testing

int main(int argc, char** argv) {
  using namespace veld::testing;
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  const std::string gate = argv[2];
  if (mode == "table-loop" && argc == 4) return TableLoop(gate, atoi(argv[3]));
  if (mode == "table-save") return TableSave(gate);
  if (mode == "pin-change" && argc == 5) return PinChange(gate, argv[3], argv[4]);
  if (mode == "pin-loop" && argc == 6) return PinLoop(gate, argv[3], argv[4], atoi(argv[5]));
  if (mode == "reqlog" && argc == 4) return RequestLog(gate, atoi(argv[3]));
  if (mode == "siglog" && argc == 4) return SigLog(gate, atoi(argv[3]));
  return 64;
}
