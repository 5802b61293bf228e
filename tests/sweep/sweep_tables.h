// Versioned permission tables for the crash and I/O-error sweeps: the user and group
// tables hold kSweepRecords records that all carry one version number, so a load shows
// at once which save the file holds, or that it holds a mix; and the PIN-protected files
// (PIN file, key file) around them. Shared by the sweep tests and their helper program;
// the caller holds the set as the savers require (one thread).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/gate_log.h"
#include "config/gate_pin.h"
#include "config/permission_tables.h"
#include "platform/file_util.h"
#include "qelt/constants.h"
#include "qelt/password.h"
#include "support/pin_seal.h"
#include "support/platform_fakes.h"
#include "support/test_support.h"

namespace veld::testing {

inline constexpr char kSweepPin[9] = "sw33p-PN";
inline constexpr int kSweepRecords = 5;

// The version all records of `list` carry (read from `field` as "V<number>"); 0 for an
// empty list, -1 for a count other than kSweepRecords or records of different versions.
template <class Record, size_t N>
int SweepVersion(const TypedList<Record>& list, char (Record::*field)[N]) {
  if (list.GetCount() == 0) return 0;
  if (list.GetCount() != kSweepRecords) return -1;
  int version = -1;
  for (Record* record : list) {
    const char* text = record->*field;
    if (text[0] != 'V') return -1;
    const int v = atoi(text + 1);
    if (version != -1 && v != version) return -1;
    version = v;
  }
  return version;
}

inline void FillSweepUsers(RightTableSet& set, int version) {
  set.UserList.DeleteAll();
  for (int i = 0; i < kSweepRecords; ++i) {
    auto* record = new UserRecord{};
    snprintf(record->Name, sizeof record->Name, "V%d", version);
    snprintf(record->GroupCode, sizeof record->GroupCode, "G%03d", i);
    snprintf(record->UserCode, sizeof record->UserCode, "U%03d", i);
    memset(record->PasswordDigest, 'a', 32);
    set.UserList.AddHead(record);
  }
}

inline void FillSweepGroups(RightTableSet& set, int version) {
  set.GroupList.DeleteAll();
  for (int i = 0; i < kSweepRecords; ++i) {
    auto* record = new GroupRecord{};
    snprintf(record->Field1, sizeof record->Field1, "V%d", version);
    snprintf(record->GroupCode, sizeof record->GroupCode, "G%03d", i);
    memset(record->PasswordDigest, 'b', 32);
    set.GroupList.AddHead(record);
  }
}

// Loads the table with the product's loader: its version (0 when the file does not
// exist), or -1 when the file exists but does not load whole as one version.
inline int LoadSweepUsers(RightTableSet& set, const char* pin = kSweepPin) {
  const bool exists = platform::FileExists(TablePath(set, kUserTableId));
  const int loaded = LoadUserTable(set, pin);
  if (!exists) return loaded == -1 ? 0 : -1;
  if (set.load[kUserTableId] != TableLoad::kComplete) return -1;
  return SweepVersion(set.UserList, &UserRecord::Name);
}

inline int LoadSweepGroups(RightTableSet& set, const char* pin = kSweepPin) {
  const bool exists = platform::FileExists(TablePath(set, kGroupTableId));
  const int loaded = LoadGroupTable(set, pin);
  if (!exists) return loaded == -1 ? 0 : -1;
  if (set.load[kGroupTableId] != TableLoad::kComplete) return -1;
  return SweepVersion(set.GroupList, &GroupRecord::Field1);
}

// The tables of a GatePath as a test process loads them, with a silent gateway log.
struct SweepTableSet {
  explicit SweepTableSet(const std::string& gate_path, const char* table_pin = kSweepPin)
      : gate(gate_path) {
    snprintf(pin, sizeof pin, "%-8s", table_pin);
    log.SetConsole(nullptr);
  }
  FakeClock clock;
  GateLogger log{clock};
  std::mutex serial_lock;
  std::string gate;
  char pin[9] = "";
  RightTableSet set{gate, pin, log, serial_lock};
};

// Version 1 of both tables saved under `pin` by the gateway's own savers.
inline void SaveFirstTables(const std::string& gate, const char* pin) {
  SweepTableSet tables(gate, pin);
  ASSERT_EQ(LoadSweepUsers(tables.set, tables.pin), 0);
  ASSERT_EQ(LoadSweepGroups(tables.set, tables.pin), 0);
  FillSweepUsers(tables.set, 1);
  FillSweepGroups(tables.set, 1);
  ASSERT_EQ(SaveUserTable(tables.set, tables.pin), kSweepRecords);
  ASSERT_EQ(SaveGroupTable(tables.set, tables.pin), kSweepRecords);
}

inline const std::string& KeyBytes() {
  static const std::string key = [] {
    std::string k;
    for (int i = 0; i < 300; ++i) k += static_cast<char>(i * 13 + 5);
    return k;
  }();
  return key;
}

// The PIN-protected files of an instance under kSweepPin: the device configuration, the
// key file and the PIN file (the tables come from SaveFirstTables).
inline void LayPinFiles(const std::string& gate) {
  WriteFile(gate + "localpub/tolm.conf", "[Default]\ndevice=soft\n[soft]\nPriKeyFromFile=1\n");
  WriteFile(DeviceFilePath(gate, "soft", kKeyFileName),
            testing::SealWithPin(kSweepPin, KeyBytes()));
  WriteFile(PinFilePath(gate), testing::SealWithPin(kSweepPin, kPinFileText));
}

// Every PIN-protected file below `gate` opens under `pin`, the tables as `version`.
inline void ExpectAllUnder(const std::string& gate, const char* pin, int version) {
  EXPECT_EQ(CheckPinFile(gate, pin), kPinOk) << "PIN file not under " << pin;
  EXPECT_EQ(testing::OpenWithPin(pin, ReadFile(DeviceFilePath(gate, "soft", kKeyFileName))),
            KeyBytes())
      << "key file not under " << pin;
  SweepTableSet tables(gate, pin);
  EXPECT_EQ(LoadSweepUsers(tables.set, tables.pin), version) << "user table not under " << pin;
  EXPECT_EQ(LoadSweepGroups(tables.set, tables.pin), version) << "group table not under " << pin;
}

}  // namespace veld::testing
