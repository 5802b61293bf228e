/*
 * Builds a second RightTableSet that shares the path, PIN, log and serial lock of the set in use,
 * and loads every table into it. FaultOf then decides, table by table, whether the fresh result
 * may replace the set in use. Only when no table faults are the seven lists swapped in and the
 * load states copied. Lists 4, 5 and 9 and TableSerial stay as they were.
 */
#include "config/table_reload.h"

#include <algorithm>
#include <iterator>

#include "platform/file_util.h"
#include "platform/paths.h"

namespace veld {
namespace {

// Indexed by TableId, so the order of these names must match that enum.
constexpr const char* kTableFiles[kEncryptedTableCount] = {
    table_files::kUserTable,         table_files::kGroupTable,
    table_files::kUserRightTable,    table_files::kGroupRightTable,
    table_files::kUserFtpRightTable, table_files::kGroupFtpRightTable,
};

bool WasLoaded(TableLoad state) {
  return state == TableLoad::kComplete || state == TableLoad::kIncomplete;
}

// Why the freshly loaded table `id` may not replace the one in use, or "" when it may.
std::string FaultOf(const RightTableSet& in_use, const RightTableSet& fresh, TableId id) {
  const std::string file = kTableFiles[id];
  switch (fresh.load[id]) {
    case TableLoad::kComplete:
      return "";
    case TableLoad::kMissing:
    case TableLoad::kNotLoaded:
      // A file missing now is a fault only if the table in use had read its file. A table that is
      // missing both then and now stays empty.
      return WasLoaded(in_use.load[id]) ? file + " is missing" : "";
    case TableLoad::kIncomplete:
      break;
  }
  return file +
         " did not load completely (a record does not decrypt under the PIN, or the file is "
         "cut short or unreadable)";
}

}  // namespace

int ReloadRightTables(RightTableSet& set, const char* pin, RightTableCounts* counts,
                      std::string* why) {
  RightTableSet fresh(set.szGatePath, set.szGatePin, set.log, set.serialLock);
  RightTableCounts loaded;
  // A -1 from a loader becomes a count of 0. Whether the table may be used is judged from
  // fresh.load, not from these results.
  loaded.users = std::max(LoadUserTable(fresh, pin), 0);
  loaded.user_rights = std::max(LoadUserRightTable(fresh, pin), 0);
  loaded.groups = std::max(LoadGroupTable(fresh, pin), 0);
  loaded.group_rights = std::max(LoadGroupRightTable(fresh, pin), 0);
  loaded.user_ftp_rights = std::max(LoadUserFtpRightTable(fresh, pin), 0);
  loaded.group_ftp_rights = std::max(LoadGroupFtpRightTable(fresh, pin), 0);
  // LoadExtRightTable returns -1 both for a missing file and for a malformed line. The path is
  // kept so the check below can tell the two apart.
  const std::string ext_path =
      set.szGatePath + platform::gate_files::kDataDir + table_files::kExtRightTable;
  const int ext = LoadExtRightTable(fresh);
  loaded.ext_rights = std::max(ext, 0);

  for (int id = 0; id < kEncryptedTableCount; ++id) {
    std::string fault = FaultOf(set, fresh, static_cast<TableId>(id));
    if (!fault.empty()) {
      if (why != nullptr) *why = fault;
      return 0;  // `fresh` takes what it loaded with it
    }
  }
  if (ext < 0 && platform::FileExists(ext_path)) {
    if (why != nullptr) *why = std::string(table_files::kExtRightTable) + " has a malformed line";
    return 0;
  }

  set.UserList.Swap(fresh.UserList);
  set.GroupList.Swap(fresh.GroupList);
  set.UserRightList.Swap(fresh.UserRightList);
  set.GroupRightList.Swap(fresh.GroupRightList);
  set.UserFtpRightList.Swap(fresh.UserFtpRightList);
  set.GroupFtpRightList.Swap(fresh.GroupFtpRightList);
  set.ExtRightList.Swap(fresh.ExtRightList);
  std::copy(std::begin(fresh.load), std::end(fresh.load), std::begin(set.load));
  if (counts != nullptr) *counts = loaded;
  return 1;  // `fresh` now holds the old records and deletes them
}

}  // namespace veld
