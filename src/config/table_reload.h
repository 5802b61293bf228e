// Reloading the permission tables from their files while the gateway runs (SIGHUP): the
// seven tables are read into a set of their own and swapped into the set in use only when
// every one of them loaded, so a table file that does not open (another PIN, a damaged or
// half-copied file) leaves every table in use as it was. Sessions never see a mix of old
// and new lists: the caller holds rightTableLock exclusively across the read and the swap,
// as every find-change-save of the services does.
#pragma once

#include <string>

#include "config/permission_tables.h"

namespace veld {

// The records of each table after a reload.
struct RightTableCounts {
  int users = 0;
  int groups = 0;
  int user_rights = 0;
  int group_rights = 0;
  int user_ftp_rights = 0;
  int group_ftp_rights = 0;
  int ext_rights = 0;
};

// ReloadRightTables: loads the six encrypted tables under `pin` and the extended rights,
// as LoadRightTables does at start-up but into a set of its own. The new tables replace
// those of `set` (whose records are then deleted) and 1 is returned with *counts filled,
// unless
//   - an encrypted table's file exists but did not load completely (a record that does
//     not decrypt under `pin`, a file cut short or unreadable),
//   - an encrypted table's file is missing although it was loaded before, or
//   - the extended-right file exists but holds a malformed line;
// then 0 is returned, `set` is untouched and *why names the file and the fault. A file
// missing now and at the last load stays an empty table, as at start-up.
// REQUIRES: rightTableLock held exclusively.
int ReloadRightTables(RightTableSet& set, const char* pin, RightTableCounts* counts,
                      std::string* why);

}  // namespace veld
