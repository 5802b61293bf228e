// fuzz-deps: veld_config veld_platform
// Feeds arbitrary bytes to the start-up recovery of an interrupted file switch as its
// journal (Data/FileSwitch.jnl) in a fresh gateway folder that holds the files a journal
// names ("Data/GatePin.dat", the tables, the key file, with their ".undo", ".new" and
// ".old" companions), then recovers three times, as three starts would. Beside the
// gateway folder lie files of the same names, which a journal that escaped its folder
// would reach.
// Properties: no crash; nothing outside the gateway folder changes (the parent folder's
// names, kinds, inodes, sizes and change times stay as they were, the gateway folder stays
// a folder); a recovery that undid or finished a switch removed its journal, and the next
// finds nothing to do; a recovery that failed says why and keeps the journal, so the next
// start meets it again.
// Everything lives in one temporary folder (in /dev/shm where it exists), removed at exit.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "config/file_switch.h"
#include "platform/file_util.h"

namespace {

using veld::RecoverResult;

void Check(bool holds, const char* what) {
  if (holds) return;
  fprintf(stderr, "file_switch_journal_fuzz: %s\n", what);
  abort();
}

std::string& RootPath() {
  static std::string root;
  return root;
}
void RemoveRoot() {
  std::error_code ignored;
  if (!RootPath().empty()) std::filesystem::remove_all(RootPath(), ignored);
}

void Write(const std::string& path, std::string_view content) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  FILE* f = fopen(path.c_str(), "wb");
  Check(f != nullptr, "cannot write a fixture file");
  Check(fwrite(content.data(), 1, content.size(), f) == content.size(), "short fixture write");
  fclose(f);
}

// The files a journal may name, each with its companions.
constexpr const char* kNames[] = {"Data/GatePin.dat", "Data/UserTable.dat", "Data/GroupTable.dat",
                                  "ssl/soft/signkey.der", "victim"};

// What a folder holds: kind and identity by path below it ("/" marks a folder); the
// subfolder `skip` is listed as a folder but not entered.
void List(const std::string& dir, const std::string& prefix, const std::string& skip,
          std::map<std::string, std::string>* out) {
  DIR* d = opendir((dir + prefix).c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = prefix + name;
    struct stat st {};
    if (lstat((dir + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[rel + "/"] = "";
      if (rel != skip) List(dir, rel + "/", skip, out);
    } else if (S_ISREG(st.st_mode)) {
      // A file written or replaced gets a new inode, size or change time.
      (*out)[rel] = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    } else {
      (*out)[rel] = "?";  // nothing else belongs here
    }
  }
  closedir(d);
}

struct Fixture {
  Fixture() {
    const char* tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : P_tmpdir;
    std::string pattern = std::string(tmp) + "/veld-file-switch-fuzz-XXXXXX";
    Check(mkdtemp(pattern.data()) != nullptr, "no temporary folder");
    root = pattern + "/";
    RootPath() = pattern;
    atexit(RemoveRoot);
    base = root + "gate/";
    // The same names outside the gateway folder.
    for (const char* name : kNames) {
      for (const char* suffix : {"", ".undo", ".new", ".old"}) {
        Write(root + name + suffix, std::string("outside ") + name + suffix);
      }
    }
    Lay("");
    List(root, "", "gate", &outside_before);
  }

  // A gateway folder as an interrupted switch leaves it, with `journal` as its journal.
  void Lay(std::string_view journal) {
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
    for (const char* name : kNames) {
      Write(base + name, std::string("new ") + name);
      Write(base + name + ".undo", std::string("previous ") + name);
    }
    Write(base + "Data/GatePin.dat.new", "staged pin");
    Write(base + "Data/UserTable.dat.old", "older users");
    Write(base + veld::kSwitchJournal, journal);
  }

  void CheckOutside() {
    std::map<std::string, std::string> now;
    List(root, "", "gate", &now);
    Check(now == outside_before, "a file outside the gateway folder changed");
  }

  std::string root;
  std::string base;
  std::map<std::string, std::string> outside_before;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  fixture->Lay(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string journal = fixture->base + veld::kSwitchJournal;

  // Recovered as successive starts would, until one finds nothing to do.
  RecoverResult previous = RecoverResult::kFailed;
  for (int start = 0; start < 3; ++start) {
    std::string error;
    const RecoverResult result = veld::RecoverFileSwitch(fixture->base, &error);
    fixture->CheckOutside();
    if (start == 0) Check(result != RecoverResult::kNothing, "a journal went unseen");
    if (previous != RecoverResult::kFailed) {
      Check(result == RecoverResult::kNothing, "a finished recovery left work behind");
      break;
    }
    if (result == RecoverResult::kFailed) {
      Check(!error.empty(), "a failed recovery gave no reason");
      Check(veld::platform::FileExists(journal), "a failed recovery lost its journal");
    } else {
      Check(!veld::platform::FileExists(journal), "a recovery left its journal");
    }
    previous = result;
  }
  return 0;
}
