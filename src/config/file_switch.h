// FileSwitch: replaces several files below one folder as one unit, so that a failure or a
// crash at any moment leaves either every previous content or every new one. The PIN
// change uses it to put the PIN file, the key file and the six tables under the new PIN
// together.
//
// How a switch goes, in this order:
//   1. every new content is written and synced beside its file as "<file>.new";
//   2. every file that exists gets a second name "<file>.undo" (a hard link to its
//      present content);
//   3. the journal <base>Data/FileSwitch.jnl is written, state "switching", listing the
//      files (and which of them existed);
//   4. each "<file>.new" is renamed over its file;
//   5. the journal is rewritten with state "switched";
//   6. each "<file>.undo" becomes "<file>.old" (files that keep their previous content)
//      or is removed, and the journal is removed.
// A failure in steps 1-3 removes what the switch wrote and changes nothing; a failure in
// steps 4-5 renames every "<file>.undo" back (a file that did not exist is removed).
// A crash leaves the journal when it happens in steps 3-6: start-up calls
// RecoverFileSwitch before it reads any of these files, which undoes a "switching"
// journal (the switch never reported success, so the previous contents count) and
// finishes a "switched" one. A crash in steps 1-2 leaves stray "<file>.new" and
// "<file>.undo" files that nothing reads; the next switch replaces them.
// Callers serialise switches below one folder (the PIN change holds the permission
// tables' lock); start-up recovers before any switch can start.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace veld {

// The journal, below the base folder.
inline constexpr char kSwitchJournal[] = "Data/FileSwitch.jnl";

struct SwitchedFile {
  std::string name;       // below the base folder, e.g. "Data/GatePin.dat"; no ".."
  std::string content;    // the new content
  bool keep_old = false;  // the previous content stays as "<name>.old"
};

enum class SwitchResult {
  kSwitched,    // every file holds its new content
  kNotStaged,   // a new content could not be written beforehand: nothing changed
  kRolledBack,  // the switch failed part-way: every file holds its previous content again
  kStuck,       // the switch failed and the previous contents could not all be put back:
                // the journal stays, and the next start puts them back
};

struct SwitchFailure {
  size_t file = static_cast<size_t>(-1);  // index of the file that failed; -1: the journal
  std::string error;                      // what failed, for the log
};

// SwitchFiles: switches `files` (below `base`, which ends with '/') as described above.
// New files get the mode of the file they replace, or 0600. `after_step`, when set, is
// called after each step that a crash could interrupt: 0 once the journal exists, k after
// the k-th rename, n+1 once the journal says "switched", n+2 after the clean-up (n files).
// On any result but kSwitched, *failure (when not null) says what failed; with kSwitched
// it may still name a clean-up that failed (a stray ".undo" file).
SwitchResult SwitchFiles(const std::string& base, const std::vector<SwitchedFile>& files,
                         SwitchFailure* failure = nullptr,
                         const std::function<void(int)>& after_step = {});

enum class RecoverResult {
  kNothing,   // no journal: no switch was interrupted
  kUndone,    // an interrupted switch was undone: every file holds its previous content
  kFinished,  // a switch interrupted in its clean-up was finished: the new contents stay
  kFailed,    // the journal is unreadable or a file could not be put back (*error says
              // which); the journal stays
};

// RecoverFileSwitch: brings the files of an interrupted switch below `base` to one state,
// as described above. Start-up thread, before any of the files is read.
RecoverResult RecoverFileSwitch(const std::string& base, std::string* error);

}  // namespace veld
