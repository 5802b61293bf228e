// Injected I/O errors in the gateway's file writes: the helper program runs one operation
// (a permission-table save, a PIN change, request-log records, signature-log entries)
// with the fault shim loaded, first to count the open, write, fsync and rename calls the
// operation makes on its files, then once for every one of those calls failing in turn
// (and for writes also a disk that fills part-way). After each run the files must hold
// the previous or the new content whole, a failure must be reported and logged, and the
// next operation without a fault must succeed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/file_switch.h"
#include "config/gate_pin.h"
#include "platform/paths.h"
#include "platform/text_encoding.h"
#include "qelt/constants.h"
#include "qelt/password.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "sweep/sweep_tables.h"
#include "wire/req_log_file.h"
#include "wire/sig_log_format.h"

namespace veld::testing {
namespace {

constexpr char kNewPin[] = "n3w-PIN0";

struct Counts {
  long calls[4] = {};  // open, write, fsync, rename
  long injected = 0;
};
constexpr const char* kKinds[] = {"open", "write", "fsync", "rename"};

// One run of the helper with the shim loaded.
struct FaultRun {
  int exit = -1;
  Counts counts;
  std::string output;
};

FaultRun RunHelper(const std::string& root, const std::vector<std::string>& args,
                   const std::string& match, const std::string& kind, long n, bool full) {
  const std::string report = root + "/shim.report";
  unlink(report.c_str());
  const char* asan = getenv("ASAN_OPTIONS");
  std::vector<std::string> env = {
      "LD_PRELOAD=" + BinDir() + "/libveld_fault_shim.so",
      "VELD_FAULT_MATCH=" + match,
      "VELD_FAULT_CALL=" + kind,
      "VELD_FAULT_N=" + std::to_string(n),
      std::string("VELD_FAULT_FULL=") + (full ? "1" : "0"),
      "VELD_FAULT_ARM=later",
      "VELD_FAULT_REPORT=" + report,
      // The shim comes before the sanitizer runtime in a sanitizer build.
      std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0",
  };
  std::vector<std::string> argv = {BinDir() + "/sweep_helper"};
  argv.insert(argv.end(), args.begin(), args.end());
  FaultRun run;
  run.exit = RunProgram(argv, env, &run.output);
  const std::string line = ReadFile(report);
  sscanf(line.c_str(), "open=%ld write=%ld fsync=%ld rename=%ld ftruncate=%*d injected=%ld",
         &run.counts.calls[0], &run.counts.calls[1], &run.counts.calls[2], &run.counts.calls[3],
         &run.counts.injected);
  return run;
}

// The text of the gateway logs below `gate`.
std::string GateLogText(const std::string& gate) {
  std::string text;
  DIR* dir = opendir((gate + "Log").c_str());
  if (dir == nullptr) return text;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
      text += ReadFile(gate + "Log/" + name);
    }
  }
  closedir(dir);
  return text;
}

// Names in `folder` that hold `part`.
std::vector<std::string> FilesWith(const std::string& folder, const std::string& part) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    if (strstr(e->d_name, part.c_str()) != nullptr) names.push_back(e->d_name);
  }
  closedir(dir);
  return names;
}

// What one sweep did, for the report.
struct SweepTally {
  long operations = 0;
  long injected = 0;
  long failed = 0;     // runs that reported failure
  long succeeded = 0;  // runs whose fault did not stop the operation
};

// Runs the operation once per call of each kind, and once more per write with a disk that
// fills. `prepare` makes a fresh GatePath and returns it; `check` judges a run on it.
class IoFaultTest : public ::testing::Test {
 protected:
  void Sweep(const char* what, const std::string& match,
             const std::function<std::string(int)>& prepare,
             const std::function<std::vector<std::string>(const std::string&)>& args,
             const std::function<void(const std::string&, const FaultRun&)>& check) {
    int round = 0;
    const std::string gate0 = prepare(round++);
    const FaultRun counted = RunHelper(root_.path(), args(gate0), match, "none", 0, false);
    ASSERT_EQ(counted.counts.injected, 0);
    ASSERT_NO_FATAL_FAILURE(check(gate0, counted));
    ASSERT_EQ(counted.exit, 0) << counted.output;
    SweepTally tally;
    for (int k = 0; k < 4; ++k) {
      tally.operations += counted.counts.calls[k];
      for (int full = 0; full <= (k == 1 ? 1 : 0); ++full) {
        for (long n = 1; n <= counted.counts.calls[k]; ++n) {
          SCOPED_TRACE(std::string(what) + ": " + kKinds[k] + " #" + std::to_string(n) +
                       (full ? " (disk full)" : ""));
          const std::string gate = prepare(round++);
          const FaultRun run = RunHelper(root_.path(), args(gate), match, kKinds[k], n, full);
          ASSERT_EQ(run.counts.injected, 1) << run.output;
          ++tally.injected;
          ++(run.exit == 0 ? tally.succeeded : tally.failed);
          ASSERT_NO_FATAL_FAILURE(check(gate, run));
        }
      }
    }
    printf(
        "[sweep] %s: %ld calls swept (open %ld, write %ld, fsync %ld, rename %ld), %ld "
        "errors injected: %ld reported as failures, %ld absorbed\n",
        what, tally.operations, counted.counts.calls[0], counted.counts.calls[1],
        counted.counts.calls[2], counted.counts.calls[3], tally.injected, tally.failed,
        tally.succeeded);
    RecordProperty(std::string(what) + "_injected", static_cast<int>(tally.injected));
  }

  std::string FreshGate(int round) {
    const std::string gate = root_.path() + "/g" + std::to_string(round) + "/";
    WriteFile(gate + "Data/.keep", "");
    WriteFile(gate + "Log/.keep", "");
    return gate;
  }

  TempRoot root_;
};

TEST_F(IoFaultTest, TableSaveKeepsOldTableAndReportsEveryFailure) {
  Sweep(
      "table save", "/Data",
      [&](int round) {
        const std::string gate = FreshGate(round);
        SaveFirstTables(gate, kSweepPin);
        return gate;
      },
      [](const std::string& gate) {
        return std::vector<std::string>{"table-save", gate};
      },
      [](const std::string& gate, const FaultRun& run) {
        SweepTableSet tables(gate);
        const int version = LoadSweepUsers(tables.set);
        if (run.exit == 0) {
          EXPECT_EQ(version, 2) << "a save reported as done did not store the table";
        } else {
          EXPECT_EQ(run.exit, 1) << run.output;
          EXPECT_EQ(version, 1) << "a failed save changed the table";
          EXPECT_NE(GateLogText(gate).find("Write table error:"), std::string::npos);
        }
        EXPECT_EQ(LoadSweepGroups(tables.set), 1);
        EXPECT_TRUE(FilesWith(gate + "Data", ".tmp").empty()) << "a temporary file stayed";
        // The next save goes through.
        FillSweepUsers(tables.set, 3);
        EXPECT_EQ(SaveUserTable(tables.set, tables.pin), kSweepRecords);
      });
}

TEST_F(IoFaultTest, PinChangeLeavesOnePinOverAllFiles) {
  Sweep(
      "PIN change", "/Data:/ssl/",
      [&](int round) {
        const std::string gate = FreshGate(round);
        LayPinFiles(gate);
        SaveFirstTables(gate, kSweepPin);
        return gate;
      },
      [](const std::string& gate) {
        return std::vector<std::string>{"pin-change", gate, kSweepPin, kNewPin};
      },
      [](const std::string& gate, const FaultRun& run) {
        // What start-up does before it reads any of these files.
        std::string error;
        EXPECT_NE(RecoverFileSwitch(gate, &error), RecoverResult::kFailed) << error;
        const char* pin = run.exit == 0 ? kNewPin : kSweepPin;
        if (run.exit != 0) {
          EXPECT_EQ(run.exit, 1) << run.output;
          EXPECT_NE(GateLogText(gate).find("ModifyPin:"), std::string::npos);
        }
        ExpectAllUnder(gate, pin, 1);
      });
}

// The request log's records below `gate`: their TransIds in file order; fails the test
// when the data file does not end on a whole record.
std::vector<std::string> RequestLogIds(const std::string& gate) {
  std::vector<std::string> ids;
  const std::string path = gate + "Log/20260504AppLog" + kReqLogDataExt;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return ids;
  const std::string bytes = ReadFile(path);
  EXPECT_GE(bytes.size(), kReqLogHeaderLen) << "a request log without its header";
  if (bytes.size() < kReqLogHeaderLen) return ids;
  EXPECT_EQ((bytes.size() - kReqLogHeaderLen) % kReqLogStoredLen, 0u) << "a torn record";
  for (size_t at = kReqLogHeaderLen; at + kReqLogStoredLen <= bytes.size();
       at += kReqLogStoredLen) {
    ids.push_back(bytes.substr(at, 16));
  }
  return ids;
}

TEST_F(IoFaultTest, RequestLogKeepsWholeRecordsAndNamesEveryLostOne) {
  constexpr int kRecords = 3;
  Sweep(
      "request log", "AppLog", [&](int round) { return FreshGate(round); },
      [](const std::string& gate) {
        return std::vector<std::string>{"reqlog", gate, std::to_string(kRecords)};
      },
      [&](const std::string& gate, const FaultRun& run) {
        EXPECT_EQ(run.exit, 0) << run.output;
        const std::vector<std::string> ids = RequestLogIds(gate);
        // The records that made it are the helper's, in order, each once.
        int last = -1;
        for (const std::string& id : ids) {
          const int number = atoi(id.c_str() + 1);
          EXPECT_GT(number, last) << id;
          last = number;
        }
        if (ids.size() < static_cast<size_t>(kRecords)) {
          const std::string log = GateLogText(gate);
          EXPECT_TRUE(log.find("WriteReqLog: record lost") != std::string::npos ||
                      log.find("LogOpen Error!") != std::string::npos)
              << "a record went missing without a word";
        }
        // The log goes on: the next record is stored.
        const std::vector<std::string> next = {BinDir() + "/sweep_helper", "reqlog", gate, "1"};
        std::string output;
        ASSERT_EQ(RunProgram(next, {}, &output), 0) << output;
        EXPECT_EQ(RequestLogIds(gate).size(), ids.size() + 1);
      });
}

struct SigEntries {
  std::vector<SigIndexEntry> entries;
  bool consistent = true;
};

// The signature log of the helper's day: every index record decodes, the entries follow
// each other without gaps from offset 0 and end where the data file ends.
SigEntries ReadSigLog(const std::string& gate) {
  SigEntries out;
  const std::string index = ReadFile(gate + "Log/20260504" + kSigIndexSuffix);
  const std::string data = ReadFile(gate + "Log/20260504" + kSigDataSuffix);
  EXPECT_EQ(index.size() % kSigIndexRecordLen, 0u) << "a torn index record";
  int64_t expected_offset = 0;
  for (size_t at = 0; at + kSigIndexRecordLen <= index.size(); at += kSigIndexRecordLen) {
    SigIndexEntry entry;
    EXPECT_TRUE(DecodeSigIndexRecord(reinterpret_cast<const uint8_t*>(index.data() + at), &entry));
    EXPECT_EQ(entry.offset, expected_offset) << "an index record points past orphan data";
    EXPECT_TRUE(SigEntryFits(entry, static_cast<int64_t>(data.size())));
    expected_offset = entry.offset + entry.length;
    out.entries.push_back(entry);
  }
  EXPECT_EQ(static_cast<int64_t>(data.size()), expected_offset) << "data without an index";
  return out;
}

TEST_F(IoFaultTest, SignatureLogLosesOnlyTheFailedEntry) {
  constexpr int kEntries = 3;
  Sweep(
      "signature log", "Sig", [&](int round) { return FreshGate(round); },
      [](const std::string& gate) {
        return std::vector<std::string>{"siglog", gate, std::to_string(kEntries)};
      },
      [&](const std::string& gate, const FaultRun& run) {
        const SigEntries log = ReadSigLog(gate);
        if (run.exit == 0) {
          EXPECT_EQ(log.entries.size(), static_cast<size_t>(kEntries));
        } else {
          EXPECT_EQ(run.exit, 1) << run.output;
          EXPECT_LT(log.entries.size(), static_cast<size_t>(kEntries));
          EXPECT_NE(GateLogText(gate).find(platform::Utf8ToGbk("签名日志")), std::string::npos);
        }
        // The log goes on: the next entry is stored.
        const std::vector<std::string> next = {BinDir() + "/sweep_helper", "siglog", gate, "1"};
        std::string output;
        ASSERT_EQ(RunProgram(next, {}, &output), 0) << output;
        EXPECT_EQ(ReadSigLog(gate).entries.size(), log.entries.size() + 1);
      });
}

}  // namespace
}  // namespace veld::testing
