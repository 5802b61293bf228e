// The encrypted permission tables: RightTableSet (the ten lists every session reaches, the
// load state of each table and the table serial), the loaders and savers of the six tables
// of fixed-length records encrypted under the PIN, AddUser/AddGroup and the start-up and
// shutdown entry points. Records in the lists are made with new and belong to the list.
// Locks: the Gateway's rightTableLock guards the lists and load states (held exclusively
// for loads, saves and every find-change-save sequence, shared for lookups); serialLock
// guards TableSerial. Only the Gateway entry points and the serial update take a lock.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/typed_list.h"
#include "config/ext_rights.h"
#include "wire/table_records.h"

namespace veld {

class GateLogger;
struct YytqxEntry;            // a business-hall right (config/hall_rights.h)
struct ServiceCatalogRecord;  // an entry of the service catalogue, which nothing fills yet
struct SpareTableRecord;      // list 4 stays empty

// File names in GatePath's "Data/" folder.
namespace table_files {
inline constexpr char kUserTable[] = "UserTable.dat";
inline constexpr char kGroupTable[] = "GroupTable.dat";
inline constexpr char kUserRightTable[] = "UserRightTable.dat";
inline constexpr char kGroupRightTable[] = "GroupRight.dat";
inline constexpr char kUserFtpRightTable[] = "UserFtpRightTable.dat";
inline constexpr char kGroupFtpRightTable[] = "GroupFtpRight.dat";
inline constexpr char kExtRightTable[] = "ExtRightTable.dat";
inline constexpr char kBackupSuffix[] = ".old";  // the copy of a table as last loaded
}  // namespace table_files

// The six encrypted tables.
enum TableId : int {
  kUserTableId,
  kGroupTableId,
  kUserRightTableId,
  kGroupRightTableId,
  kUserFtpRightTableId,
  kGroupFtpRightTableId,
  kEncryptedTableCount
};

// What the last load found. A save may replace the file only when its content is known:
//   kNotLoaded  never loaded (a save may create the file, never replace one)
//   kMissing    the file did not exist (the same rule)
//   kComplete   every record of the file loaded, or the last save wrote the file
//   kIncomplete the file exists but could not be read, a record did not decrypt or the
//               file ends in a part record: saves are refused so that what did not load
//               is not lost
enum class TableLoad { kNotLoaded, kMissing, kComplete, kIncomplete };

struct RightTableSet {
  // The references must outlive the set; the Gateway passes its own members.
  RightTableSet(const std::string& gate_path, const char (&gate_pin)[9], GateLogger& gate_log,
                std::mutex& serial_lock)
      : szGatePath(gate_path), szGatePin(gate_pin), log(gate_log), serialLock(serial_lock) {}
  // Deletes the records of the lists this component fills (0-3, 6-8).
  ~RightTableSet();
  RightTableSet(const RightTableSet&) = delete;
  RightTableSet& operator=(const RightTableSet&) = delete;

  const std::string& szGatePath;  // ends with '/'
  const char (&szGatePin)[9];     // 8 characters, space-padded; changes under rightTableLock
  GateLogger& log;
  std::mutex& serialLock;

  // The ten lists, by their number in the set; guarded by rightTableLock.
  TypedList<UserRecord> UserList;                  // 0 "UserTable.dat"
  TypedList<GroupRecord> GroupList;                // 1 "GroupTable.dat"
  TypedList<UserRightRecord> UserRightList;        // 2 "UserRightTable.dat"
  TypedList<GroupRightRecord> GroupRightList;      // 3 "GroupRight.dat"
  TypedList<SpareTableRecord> SpareList;           // 4 starts and stays empty
  TypedList<ServiceCatalogRecord> ServiceCatalog;  // 5 starts empty; its filler releases it
  TypedList<FtpRightRecord> UserFtpRightList;      // 6 "UserFtpRightTable.dat"
  TypedList<FtpRightRecord> GroupFtpRightList;     // 7 "GroupFtpRight.dat"
  TypedList<ExtRightRecord> ExtRightList;          // 8 "ExtRightTable.dat"
  TypedList<YytqxEntry> PtrWsyytQxList;            // 9 loaded and released with the hall lists

  TableLoad load[kEncryptedTableCount] = {};  // guarded by rightTableLock
  int TableSerial = 0;                        // guarded by serialLock
};

// "<GatePath>Data/<file>" of an encrypted table.
std::string TablePath(const RightTableSet& set, TableId id);

// Loaders. Each deletes the records of its list, then reads the whole file and adds each
// record (decrypted under `pin`, the PIN padded with spaces to 8 characters) at the head,
// so the list holds the records in reverse file order. The first record that does not
// decrypt to its full length ends the load (the group and group-right loaders log it); a
// tail shorter than a record is not loaded. Either leaves the table incomplete. A file
// whose every byte loaded is copied to "<file>.old" (atomically), so the copy is always
// the last table that loaded completely.
// Returns the number of records loaded, or -1 when the file is missing or unreadable (the
// list stays empty) or `pin` is null. Records the outcome in set.load.
// REQUIRES: rightTableLock held exclusively.
int LoadUserTable(RightTableSet& set, const char* pin);
int LoadGroupTable(RightTableSet& set, const char* pin);
int LoadUserRightTable(RightTableSet& set, const char* pin);
int LoadGroupRightTable(RightTableSet& set, const char* pin);
int LoadUserFtpRightTable(RightTableSet& set, const char* pin);
int LoadGroupFtpRightTable(RightTableSet& set, const char* pin);

// LoadTableImage: the decoding part of a load, from the bytes of a table file held in
// memory: deletes the records of table `id`'s list, adds the records of `image` and sets
// set.load[id] to kComplete or kIncomplete as above. No file is touched. Returns the
// number of records loaded, or -1 for a null `pin` (the list is then empty) or an
// unknown `id`. REQUIRES: rightTableLock held exclusively.
int LoadTableImage(RightTableSet& set, TableId id, std::string_view image, const char* pin);

// LoadExtRightTable: deletes the extended-right records and reads "Data/ExtRightTable.dat"
// (see ext_rights.h). Returns the list's count, or -1 for a missing file or a malformed
// line (the lines before it stay loaded). REQUIRES: rightTableLock held exclusively.
int LoadExtRightTable(RightTableSet& set);

// Savers. Each writes every record of its list, head first, encrypted under `pin`, to a
// temporary file that replaces the table only once it is complete and synced; a failure
// or a crash part-way leaves the previous table in place. After a successful save
// TableSerial is incremented and "Data/Serial.dat" rewritten under serialLock.
// Results:
//   n > 0  the number of records written
//   0      user and group tables: the list was empty and the table is now empty
//   -1     the right tables with an empty list (the table is still emptied); an encryption
//          failure (logged with the table's message; the table is untouched); a failed
//          write (logged); a table that exists but did not load completely (logged,
//          untouched); a null `pin`
// Emptying a table does not change TableSerial. REQUIRES: rightTableLock held exclusively.
int SaveUserTable(RightTableSet& set, const char* pin);
int SaveGroupTable(RightTableSet& set, const char* pin);
int SaveUserRightTable(RightTableSet& set, const char* pin);
int SaveGroupRightTable(RightTableSet& set, const char* pin);
int SaveUserFtpRightTable(RightTableSet& set, const char* pin);
int SaveGroupFtpRightTable(RightTableSet& set, const char* pin);

// SaveTableOf: saves table `id` with its saver above. True when the file now holds the
// list: an emptied right table counts as saved (its saver's -1 says only that it is
// empty); false when nothing was written. For the services that must tell a client
// whether its change was stored. REQUIRES: rightTableLock held exclusively.
bool SaveTableOf(RightTableSet& set, TableId id, const char* pin);

// EncryptTableImage: the content table `id`'s saver would write for its list under `pin`
// (the records, head first, each encrypted), made in *image without writing anything, for
// a caller that replaces the file itself (the PIN change switches all six at once).
// Returns the record count (0 and an empty image for an empty list), or -1 with an empty
// image when the saver would refuse: the table's file exists but did not load completely
// (logged as the saver logs it), a record does not encrypt (logged), a null `pin`.
// REQUIRES: rightTableLock held exclusively (the caller's change must not interleave).
int EncryptTableImage(RightTableSet& set, TableId id, const char* pin, std::string* image);

// TableFileReplaced: records that table `id`'s file now holds an image EncryptTableImage
// made of its list with `records` records: the table counts as completely loaded, and a
// non-empty image counts as a save (TableSerial + 1, as the savers count).
// REQUIRES: rightTableLock held exclusively.
void TableFileReplaced(RightTableSet& set, TableId id, int records);

// AddUser / AddGroup: put `record` (made with new) at the head of the user (group) list.
// With save_flag 1 the table is then saved under szGatePin; if that save returns -1 the
// record is taken out of the list again (the caller keeps it) and the result is -1.
// Otherwise the list owns the record and the result is the new count. -1 for a null record
// or a failed insertion (the caller keeps the record). REQUIRES: rightTableLock held
// exclusively.
int AddUser(RightTableSet& set, UserRecord* record, int save_flag);
int AddGroup(RightTableSet& set, GroupRecord* record, int save_flag);

// LoadSerial: reads TableSerial from "Data/Serial.dat" under serialLock (0 when the file
// is missing) and returns it.
int LoadSerial(RightTableSet& set);

// LoadRightTables: loads the seven tables with the PIN in this order: users, user rights,
// groups, group rights, user file-transfer rights, group file-transfer rights, extended
// rights. The results are not checked: a table that cannot be loaded stays empty (and, if
// its file exists, protected from saves). REQUIRES: rightTableLock held exclusively.
void LoadRightTables(RightTableSet& set, const char* pin);

// ReleaseRightTables: deletes the records of lists 0-3 and 6-8 and forgets the load
// states. Lists 4, 5 and 9 belong to their fillers. REQUIRES: rightTableLock held
// exclusively.
void ReleaseRightTables(RightTableSet& set);

}  // namespace veld
