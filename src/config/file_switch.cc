#include "config/file_switch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/file_util.h"

namespace veld {
namespace {

constexpr char kNewSuffix[] = ".new";
constexpr char kUndoSuffix[] = ".undo";
constexpr char kOldSuffix[] = ".old";
constexpr char kJournalHeader[] = "VELDGATE FILE SWITCH";
constexpr char kSwitching[] = "switching";
constexpr char kSwitched[] = "switched";
constexpr unsigned kDefaultMode = 0600;
constexpr uint64_t kMaxJournal = 1u << 20;

// One file of a switch as the journal lists it.
struct Entry {
  std::string name;
  bool existed = false;
  bool keep_old = false;
};

// A name the journal may list: relative, no "..", one line, no NUL (the file acted on
// would not be the one checked), and not the journal itself however spelled (a recovery
// that removed it and then failed would leave the next start nothing to finish).
bool NameAllowed(const std::string& name) {
  constexpr std::string_view kNotInNames("\n\r\0", 3);
  if (name.empty() || name.front() == '/' || name.find_first_of(kNotInNames) != std::string::npos) {
    return false;
  }
  std::istringstream parts(name);
  std::string part;
  std::string path;
  while (std::getline(parts, part, '/')) {
    if (part == "..") return false;
    if (part.empty() || part == ".") continue;
    path += (path.empty() ? "" : "/") + part;
  }
  return path != kSwitchJournal;
}

std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Makes the renames and removals in the folders of `entries` (and the journal's) durable.
void SyncFolders(const std::string& base, const std::vector<Entry>& entries) {
  std::set<std::string> folders{ParentOf(base + kSwitchJournal)};
  for (const Entry& e : entries) folders.insert(ParentOf(base + e.name));
  for (const std::string& folder : folders) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
  }
}

bool WriteJournal(const std::string& base, const char* state, const std::vector<Entry>& entries,
                  std::string* error) {
  std::string text = std::string(kJournalHeader) + "\nstate " + state + "\n";
  for (const Entry& e : entries) {
    text += std::string("file ") + (e.existed ? "1" : "0") + " " + (e.keep_old ? "1" : "0") + " " +
            e.name + "\n";
  }
  text += "end\n";
  return platform::WriteFileAtomically(base + kSwitchJournal, text, kDefaultMode, error);
}

// Reads the journal: false with *error when it is not one this code wrote.
bool ReadJournal(const std::string& base, std::string* state, std::vector<Entry>* entries,
                 std::string* error) {
  const std::string path = base + kSwitchJournal;
  std::string text;
  if (!platform::ReadWholeFile(path, &text, kMaxJournal)) {
    *error = "cannot read " + path;
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  bool ended = false;
  if (!std::getline(lines, line) || line != kJournalHeader || !std::getline(lines, line) ||
      line.rfind("state ", 0) != 0) {
    *error = path + " is not a switch journal";
    return false;
  }
  *state = line.substr(6);
  while (std::getline(lines, line)) {
    if (line == "end") {
      ended = true;
      break;
    }
    Entry e;
    if (line.size() < 10 || line.compare(0, 5, "file ") != 0 ||
        (line[5] != '0' && line[5] != '1') || line[6] != ' ' ||
        (line[7] != '0' && line[7] != '1') || line[8] != ' ') {
      break;
    }
    e.existed = line[5] == '1';
    e.keep_old = line[7] == '1';
    e.name = line.substr(9);
    if (!NameAllowed(e.name)) break;
    entries->push_back(e);
  }
  if (!ended || lines.peek() != EOF || (*state != kSwitching && *state != kSwitched)) {
    *error = path + " is damaged";
    return false;
  }
  return true;
}

// Removes `path`; a missing file is fine.
bool Remove(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

// Renames `undo` over `path`. While the file was not yet replaced both are names of the
// same file, and rename() leaves both in place: the second name is then removed.
bool PutBack(const std::string& undo, const std::string& path) {
  struct stat u {};
  struct stat p {};
  if (stat(undo.c_str(), &u) == 0 && stat(path.c_str(), &p) == 0 && u.st_dev == p.st_dev &&
      u.st_ino == p.st_ino) {
    return Remove(undo);
  }
  return rename(undo.c_str(), path.c_str()) == 0;
}

// Puts every previous content back (see the header). True when all are back and the
// journal (if any) is gone; otherwise *error names the first file that is not.
bool Undo(const std::string& base, const std::vector<Entry>& entries, std::string* error) {
  bool ok = true;
  auto fail = [&](const std::string& what) {
    if (ok) *error = what + ": " + platform::ErrnoText(errno);
    ok = false;
  };
  for (const Entry& e : entries) {
    const std::string path = base + e.name;
    if (e.existed) {
      // A missing ".undo" was renamed back already (by an earlier, interrupted undo).
      const std::string undo = path + kUndoSuffix;
      if (platform::FileExists(undo) && !PutBack(undo, path)) fail("cannot put back " + path);
    } else if (!Remove(path)) {
      fail("cannot remove " + path);
    }
    Remove(path + kNewSuffix);  // a stray ".new" is never read
  }
  SyncFolders(base, entries);
  if (ok && !Remove(base + kSwitchJournal)) fail("cannot remove " + base + kSwitchJournal);
  return ok;
}

// The clean-up after the switch: ".undo" names become ".old" or go. Returns false with
// *error naming the first that failed; the switch stands either way.
bool CleanUp(const std::string& base, const std::vector<Entry>& entries, std::string* error) {
  bool ok = true;
  for (const Entry& e : entries) {
    if (!e.existed) continue;
    const std::string path = base + e.name;
    const std::string undo = path + kUndoSuffix;
    if (!platform::FileExists(undo)) continue;
    const bool done =
        e.keep_old ? rename(undo.c_str(), (path + kOldSuffix).c_str()) == 0 : Remove(undo);
    if (!done && ok) {
      *error = "cannot clean up " + undo + ": " + platform::ErrnoText(errno);
      ok = false;
    }
  }
  SyncFolders(base, entries);
  return ok;
}

// Removes the ".new" and ".undo" files a switch that is given up wrote.
void Discard(const std::string& base, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    Remove(base + e.name + kNewSuffix);
    Remove(base + e.name + kUndoSuffix);
  }
}

}  // namespace

SwitchResult SwitchFiles(const std::string& base, const std::vector<SwitchedFile>& files,
                         SwitchFailure* failure, const std::function<void(int)>& after_step) {
  SwitchFailure local;
  SwitchFailure& f = failure != nullptr ? *failure : local;
  f = SwitchFailure{};
  auto step = [&](int n) {
    if (after_step) after_step(n);
  };
  // The journal of a switch that could not be undone belongs to the next start.
  if (platform::FileExists(base + kSwitchJournal)) {
    f.error = "an earlier switch is not finished (" + base + kSwitchJournal + ")";
    return SwitchResult::kNotStaged;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (!NameAllowed(files[i].name)) {
      f.file = i;
      f.error = "not a file name below the gateway folder: " + files[i].name;
      return SwitchResult::kNotStaged;
    }
  }
  std::vector<Entry> entries;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string path = base + files[i].name;
    struct stat st {};
    const bool existed = stat(path.c_str(), &st) == 0;
    entries.push_back(Entry{files[i].name, existed, files[i].keep_old});
    const unsigned mode = existed ? (st.st_mode & 07777) : kDefaultMode;
    // Steps 1 and 2: the new content beside the file, and a second name for the present.
    if (!platform::WriteFileAtomically(path + kNewSuffix, files[i].content, mode, &f.error)) {
      f.file = i;
      Discard(base, entries);
      return SwitchResult::kNotStaged;
    }
    const std::string undo = path + kUndoSuffix;
    if (existed && (!Remove(undo) || link(path.c_str(), undo.c_str()) != 0)) {
      f.file = i;
      f.error = "cannot keep the previous " + path + ": " + platform::ErrnoText(errno);
      Discard(base, entries);
      return SwitchResult::kNotStaged;
    }
  }
  SyncFolders(base, entries);
  // Step 3: from here on a crash is undone at the next start.
  if (!WriteJournal(base, kSwitching, entries, &f.error)) {
    Discard(base, entries);
    Remove(base + kSwitchJournal);
    return SwitchResult::kNotStaged;
  }
  step(0);

  auto give_up = [&](size_t file, const std::string& what) {
    f.file = file;
    f.error = what;
    std::string undo_error;
    if (Undo(base, entries, &undo_error)) return SwitchResult::kRolledBack;
    f.error += "; " + undo_error;
    return SwitchResult::kStuck;
  };
  // Step 4.
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string path = base + entries[i].name;
    if (rename((path + kNewSuffix).c_str(), path.c_str()) != 0) {
      return give_up(i, "cannot replace " + path + ": " + platform::ErrnoText(errno));
    }
    step(static_cast<int>(i) + 1);
  }
  SyncFolders(base, entries);
  // Step 5: from here on a crash is finished at the next start.
  std::string error;
  if (!WriteJournal(base, kSwitched, entries, &error)) {
    return give_up(static_cast<size_t>(-1), error);
  }
  const int n = static_cast<int>(entries.size());
  step(n + 1);
  // Step 6.
  if (!CleanUp(base, entries, &f.error)) f.file = static_cast<size_t>(-1);
  step(n + 2);
  if (!Remove(base + kSwitchJournal)) {
    // A journal left behind only makes the next start redo the clean-up.
    f.error = "cannot remove " + base + kSwitchJournal + ": " + platform::ErrnoText(errno);
  }
  SyncFolders(base, entries);
  return SwitchResult::kSwitched;
}

RecoverResult RecoverFileSwitch(const std::string& base, std::string* error) {
  if (!platform::FileExists(base + kSwitchJournal)) return RecoverResult::kNothing;
  std::string state;
  std::vector<Entry> entries;
  if (!ReadJournal(base, &state, &entries, error)) return RecoverResult::kFailed;
  if (state == kSwitching) {
    return Undo(base, entries, error) ? RecoverResult::kUndone : RecoverResult::kFailed;
  }
  // "switched": the new contents stand; only the clean-up may be missing.
  if (!CleanUp(base, entries, error)) return RecoverResult::kFailed;
  if (!Remove(base + kSwitchJournal)) {
    *error = "cannot remove " + base + kSwitchJournal + ": " + platform::ErrnoText(errno);
    return RecoverResult::kFailed;
  }
  SyncFolders(base, entries);
  return RecoverResult::kFinished;
}

}  // namespace veld
