/*
 * Keeps the gateway's six PIN-encrypted tables (users, groups, user and group rights, user and
 * group file-transfer rights) in the lists of a RightTableSet, together with an extension table
 * that is read without the PIN. Each file is a run of fixed-length records, and each record is
 * encrypted on its own with a key made from the PIN. The table's spec row fixes the record length,
 * the log lines and how an empty save is treated. Loading records in set.load whether the file was
 * missing, read completely or read only in part, and every save checks that state first, so a
 * table that did not load completely is never written over. A successful non-empty save writes the
 * file and raises the table serial under serialLock.
 */
#include "config/permission_tables.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/gate_log.h"
#include "config/table_serial.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "qelt/constants.h"
#include "qelt/symmetric.h"

namespace veld {
namespace {

// Table files hold password digests: readable by the gateway's own user only.
constexpr unsigned kTableFileMode = 0600;
// A table larger than this is not read (and so not saved over).
constexpr uint64_t kMaxTableFile = 64u << 20;

// There is one row per encrypted table, looked up as kSpecs[id], so the rows must stay in the
// order of TableId.
struct TableSpec {
  const char* file;
  // This is the length of one record both plain and encrypted: decryption and encryption must each
  // give back exactly this many bytes.
  size_t record_len;
  const char* decrypt_error;  // null: a record that does not decrypt ends the load silently
  // Logged when a record fails to encode or to encrypt; see log_later_failures.
  const char* encrypt_error;
  bool empty_save_ok;       // an empty list empties the table and gives 0 (else -1)
  bool log_later_failures;  // also log an encryption failure after the first record
};

// Only the group and group-right tables log a record that fails to decrypt. Only the user and
// group tables treat an empty save as success. Only the user-right table logs an encryption
// failure just when it happens on the first record.
constexpr TableSpec kSpecs[kEncryptedTableCount] = {
    {table_files::kUserTable, kUserTableLen, nullptr,
     "Encrypt usertable error!len!=USER_TABLE_LEN\r\n", true, true},
    {table_files::kGroupTable, kGroupTableLen,
     "QELT_Decrypt GROUPTABLE_LEN error!len!=GROUPTABLE_LEN\r\n",
     "Encrypt GROUPTABLE_LEN error!len!=GROUPTABLE_LEN\r\n", true, true},
    {table_files::kUserRightTable, kUserRightTableLen, nullptr,
     "Encrypt USERRIGHTTABLE_LEN error!len!=USERRIGHTTABLE_LEN\r\n", false, false},
    {table_files::kGroupRightTable, kGroupRightTableLen,
     "QELT_Decrypt GROUPRIGHTTABLE_LEN error!len!=GROUPRIGHTTABLE_LEN\r\n",
     "Encrypt GROUPRIGHTTABLE error!len!=GROUPRIGHTTABLE_LEN\r\n", false, true},
    {table_files::kUserFtpRightTable, kFtpRightTableLen, nullptr,
     "Encrypt FTP_RIGHT_TABLE_LEN error!len!=FTP_RIGHT_TABLE_LEN\r\n", false, true},
    {table_files::kGroupFtpRightTable, kFtpRightTableLen, nullptr,
     "Encrypt FTP_RIGHT_TABLE error!len!=FTP_RIGHT_TABLE_LEN\r\n", false, true},
};

// The table key: the PIN as held, that is cut or padded with spaces to 8 characters.
qelt::KeyRecord PinKey(const char* pin) {
  char padded[qelt::kTableKeyLen + 1];
  // The key text is always exactly 8 bytes: "1234" becomes "1234" followed by four spaces, and
  // "123456789" becomes "12345678".
  std::snprintf(padded, sizeof padded, "%-8.8s", pin);
  return qelt::MakeTableKey(std::string_view(padded, qelt::kTableKeyLen));
}

// A save may replace what is on disk only when that content is known (see TableLoad).
bool SavePermitted(const RightTableSet& set, TableId id, const std::string& path) {
  // kIncomplete covers a partial load, a failed read and a load made without a PIN, and any of
  // these blocks the save.
  switch (set.load[id]) {
    case TableLoad::kComplete:
      return true;
    case TableLoad::kIncomplete:
      return false;
    case TableLoad::kNotLoaded:
    case TableLoad::kMissing:
      break;
  }
  // For a table that was never loaded or was missing at load time, the save goes ahead only if no
  // file exists now, so a file that appeared since then is not overwritten by a list that never
  // saw it.
  return !platform::FileExists(path);
}

bool WriteTableFile(RightTableSet& set, const std::string& path, std::string_view image) {
  std::string error;
  // On failure the error text is logged and false is returned; the callers then leave the table's
  // load state unchanged.
  if (platform::WriteFileAtomically(path, image, kTableFileMode, &error)) return true;
  GateLog(set.log, "Write table error:%s\r\n", error.c_str());
  return false;
}

// Counts one save: TableSerial + 1, written to the serial file.
void CountSave(RightTableSet& set) {
  std::lock_guard<std::mutex> guard(set.serialLock);
  // The counter stops at INT_MAX rather than overflowing. It is raised even when writing the
  // serial file fails, and that failure is only logged.
  if (set.TableSerial < INT_MAX) ++set.TableSerial;
  std::string error;
  if (!WriteTableSerial(set.szGatePath + platform::gate_files::kSerialFile, set.TableSerial,
                        &error)) {
    GateLog(set.log, "Write table serial error:%s\r\n", error.c_str());
  }
}

// Fills `list` from the encrypted image of a table file; see LoadTableImage.
template <class Record>
int DecodeImage(RightTableSet& set, TableId id, TypedList<Record>& list, const FieldDesc* in,
                std::string_view image, const char* pin) {
  const TableSpec& spec = kSpecs[id];
  list.DeleteAll();
  // The list is emptied and the table marked incomplete before anything else, so each early return
  // below (no PIN, a bad record, no memory) leaves the table unsaveable.
  set.load[id] = TableLoad::kIncomplete;
  // With a null PIN this call only empties the list, which LoadTable relies on for missing or
  // unreadable files.
  if (pin == nullptr) return -1;

  const qelt::KeyRecord key = PinKey(pin);
  const size_t len = spec.record_len;
  // Only whole records are counted: a 250-byte image with 100-byte records gives 2 records here
  // and leaves a 50-byte tail.
  const size_t records = image.size() / len;
  std::vector<uint8_t> plain(len);
  int loaded = 0;
  for (size_t i = 0; i < records; ++i) {
    uint32_t out_len = static_cast<uint32_t>(len);
    // A record that does not decrypt to exactly len bytes ends the load with the records read so
    // far, and the table stays incomplete.
    if (qelt::QELT_Decrypt(qelt::kAlgTableCipher, &key, nullptr, 0, image.data() + i * len,
                           static_cast<uint32_t>(len), plain.data(), &out_len) != 1 ||
        out_len != len) {
      if (spec.decrypt_error != nullptr) GateLog(set.log, "%s", spec.decrypt_error);
      return loaded;
    }
    Record* record = new (std::nothrow) Record{};
    if (record == nullptr) return loaded;
    // Each record goes to the head, so the list holds the records in the reverse of their file
    // order. A record that does not decode, or cannot be added, is deleted here because the list
    // never took it.
    if (DecodeRecord(plain.data(), len, in, record) != 1 || list.AddHead(record) < 0) {
      delete record;
      return loaded;
    }
    ++loaded;
  }
  // A tail shorter than a record is a record cut off (a write that never finished): the
  // records before it are usable, but the table is not complete.
  if (image.size() % len != 0) return loaded;
  // Only an image whose records all decoded and that has no tail marks the table complete; an
  // empty image does too, giving 0.
  set.load[id] = TableLoad::kComplete;
  return loaded;
}

int LoadTable(RightTableSet& set, TableId id, const char* pin) {
  const std::string path = TablePath(set, id);
  std::string image;
  if (!platform::FileExists(path)) {
    // A missing file empties the list. The state is then set to kMissing, replacing the
    // kIncomplete the call left, so a later save may create the file.
    LoadTableImage(set, id, image, nullptr);  // empties the list
    set.load[id] = TableLoad::kMissing;
    return -1;
  }
  // A null PIN, or a failed or oversized read, also empties the list but leaves the table
  // kIncomplete, so the file on disk is not overwritten later.
  if (pin == nullptr || !platform::ReadWholeFile(path, &image, kMaxTableFile)) {
    LoadTableImage(set, id, std::string_view(), nullptr);
    return -1;
  }
  const int loaded = LoadTableImage(set, id, image, pin);
  // The backup is taken only of a table that loaded completely, so a damaged table never
  // replaces the last good copy. A failed copy does not stop the gateway.
  if (set.load[id] == TableLoad::kComplete) {
    // The backup is the encrypted image as it was read, written beside the table with the same
    // mode.
    platform::WriteFileAtomically(path + table_files::kBackupSuffix, image, kTableFileMode);
  }
  return loaded;
}

// Encrypts every record of `list` under `pin` into *image (nothing written). Returns the
// record count, or -1 after the table's log line when a record does not encrypt.
template <class Record>
int EncryptList(RightTableSet& set, TableId id, const TypedList<Record>& list, const FieldDesc* out,
                const char* pin, std::string* image) {
  const TableSpec& spec = kSpecs[id];
  const qelt::KeyRecord key = PinKey(pin);
  const size_t len = spec.record_len;
  image->clear();
  // Room for count × len bytes is reserved up front; a negative count reserves nothing.
  image->reserve(len * static_cast<size_t>(list.GetCount() > 0 ? list.GetCount() : 0));
  std::vector<uint8_t> plain(len);
  std::vector<uint8_t> cipher(len);
  int handled = 0;
  for (const Record* record : list) {
    uint32_t out_len = static_cast<uint32_t>(len);
    if (EncodeRecord(*record, out, plain.data(), len) != 1 ||
        qelt::QELT_Encrypt(qelt::kAlgTableCipher, &key, nullptr, 0, plain.data(),
                           static_cast<uint32_t>(len), cipher.data(), &out_len) != 1 ||
        out_len != len) {
      // A failure on the first record is always logged. A failure after some records were already
      // encrypted is logged only when the table's spec asks for it, which the user-right table's
      // spec does not.
      if (handled == 0 || spec.log_later_failures) GateLog(set.log, "%s", spec.encrypt_error);
      // On failure the caller gets an empty image along with the -1.
      image->clear();
      return -1;
    }
    image->append(reinterpret_cast<const char*>(cipher.data()), len);
    ++handled;
  }
  return handled;
}

template <class Record>
int SaveTable(RightTableSet& set, TableId id, const TypedList<Record>& list, const FieldDesc* out,
              const char* pin, bool* written = nullptr) {
  const TableSpec& spec = kSpecs[id];
  if (written != nullptr) *written = false;
  const std::string path = TablePath(set, id);
  // The load-state check comes before the PIN check, so a refused save is logged even when no PIN
  // is given.
  if (!SavePermitted(set, id, path)) {
    GateLog(set.log, "%s was not loaded completely, not saved\r\n", spec.file);
    return -1;
  }
  if (pin == nullptr) return -1;
  // An empty list writes an empty file and marks the table complete, but counts no save. The four
  // right tables still return -1 although the file was written, which is why SaveTableOf reports
  // `written` instead of the return value.
  if (list.GetCount() <= 0) {
    if (!WriteTableFile(set, path, std::string_view())) return -1;
    set.load[id] = TableLoad::kComplete;
    if (written != nullptr) *written = true;
    return spec.empty_save_ok ? 0 : -1;
  }

  // Nothing is written when a record does not encrypt: the table keeps its previous
  // content rather than losing the records after that one.
  std::string image;
  const int handled = EncryptList(set, id, list, out, pin, &image);
  if (handled < 0) return -1;
  // A failed write returns -1 and leaves the load state as it was.
  if (!WriteTableFile(set, path, image)) return -1;
  set.load[id] = TableLoad::kComplete;
  // The serial is raised only after the file is written, once per save, whatever the record count.
  CountSave(set);
  if (written != nullptr) *written = true;
  return handled;
}

template <class Record>
int AddRecord(RightTableSet& set, TypedList<Record>& list, Record* record, int save_flag,
              int (*save)(RightTableSet&, const char*)) {
  // The record is put at the head of the list first. When save_flag is 1 and the whole table then
  // fails to save, the head record, which is the one just added, is taken off again so the list is
  // back as it was.
  if (record == nullptr || list.AddHead(record) < 0) return -1;
  // The save uses the PIN held in the set; any other save_flag keeps the record in memory only.
  if (save_flag == 1 && save(set, set.szGatePin) == -1) {
    list.RemoveHead(0);
    return -1;
  }
  // On success the result is the list's new count, not the save's result.
  return list.GetCount();
}

}  // namespace

// Destroying the set deletes every record in its lists.
RightTableSet::~RightTableSet() { ReleaseRightTables(*this); }

std::string TablePath(const RightTableSet& set, TableId id) {
  // The path is the gate path, then the data folder, then the spec's file name.
  return set.szGatePath + platform::gate_files::kDataDir + kSpecs[id].file;
}

int LoadTableImage(RightTableSet& set, TableId id, std::string_view image, const char* pin) {
  // This switch fixes which list and field layout each id uses, and both file-transfer tables
  // share one layout. An id outside the six returns -1 and changes nothing.
  switch (id) {
    case kUserTableId:
      return DecodeImage(set, id, set.UserList, kUserRecordIn, image, pin);
    case kGroupTableId:
      return DecodeImage(set, id, set.GroupList, kGroupRecordIn, image, pin);
    case kUserRightTableId:
      return DecodeImage(set, id, set.UserRightList, kUserRightRecordIn, image, pin);
    case kGroupRightTableId:
      return DecodeImage(set, id, set.GroupRightList, kGroupRightRecordIn, image, pin);
    case kUserFtpRightTableId:
      return DecodeImage(set, id, set.UserFtpRightList, kFtpRightRecordIn, image, pin);
    case kGroupFtpRightTableId:
      return DecodeImage(set, id, set.GroupFtpRightList, kFtpRightRecordIn, image, pin);
    case kEncryptedTableCount:
      break;
  }
  return -1;
}

int LoadUserTable(RightTableSet& set, const char* pin) { return LoadTable(set, kUserTableId, pin); }
int LoadGroupTable(RightTableSet& set, const char* pin) {
  return LoadTable(set, kGroupTableId, pin);
}
int LoadUserRightTable(RightTableSet& set, const char* pin) {
  return LoadTable(set, kUserRightTableId, pin);
}
int LoadGroupRightTable(RightTableSet& set, const char* pin) {
  return LoadTable(set, kGroupRightTableId, pin);
}
int LoadUserFtpRightTable(RightTableSet& set, const char* pin) {
  return LoadTable(set, kUserFtpRightTableId, pin);
}
int LoadGroupFtpRightTable(RightTableSet& set, const char* pin) {
  return LoadTable(set, kGroupFtpRightTableId, pin);
}

// The extension table takes no PIN and keeps no load state. It is read by the overload that takes
// a file path and a list.
int LoadExtRightTable(RightTableSet& set) {
  return LoadExtRightTable(
      set.szGatePath + platform::gate_files::kDataDir + table_files::kExtRightTable,
      &set.ExtRightList);
}

int SaveUserTable(RightTableSet& set, const char* pin) {
  return SaveTable(set, kUserTableId, set.UserList, kUserRecordOut, pin);
}
int SaveGroupTable(RightTableSet& set, const char* pin) {
  return SaveTable(set, kGroupTableId, set.GroupList, kGroupRecordOut, pin);
}
int SaveUserRightTable(RightTableSet& set, const char* pin) {
  return SaveTable(set, kUserRightTableId, set.UserRightList, kUserRightRecordOut, pin);
}
int SaveGroupRightTable(RightTableSet& set, const char* pin) {
  return SaveTable(set, kGroupRightTableId, set.GroupRightList, kGroupRightRecordOut, pin);
}
int SaveUserFtpRightTable(RightTableSet& set, const char* pin) {
  return SaveTable(set, kUserFtpRightTableId, set.UserFtpRightList, kFtpRightRecordOut, pin);
}
int SaveGroupFtpRightTable(RightTableSet& set, const char* pin) {
  return SaveTable(set, kGroupFtpRightTableId, set.GroupFtpRightList, kFtpRightRecordOut, pin);
}

// Only whether the file was written is reported. An empty right table whose save returns -1
// therefore still gives true, and a refused or failed save gives false.
bool SaveTableOf(RightTableSet& set, TableId id, const char* pin) {
  bool written = false;
  switch (id) {
    case kUserTableId:
      SaveTable(set, id, set.UserList, kUserRecordOut, pin, &written);
      break;
    case kGroupTableId:
      SaveTable(set, id, set.GroupList, kGroupRecordOut, pin, &written);
      break;
    case kUserRightTableId:
      SaveTable(set, id, set.UserRightList, kUserRightRecordOut, pin, &written);
      break;
    case kGroupRightTableId:
      SaveTable(set, id, set.GroupRightList, kGroupRightRecordOut, pin, &written);
      break;
    case kUserFtpRightTableId:
      SaveTable(set, id, set.UserFtpRightList, kFtpRightRecordOut, pin, &written);
      break;
    case kGroupFtpRightTableId:
      SaveTable(set, id, set.GroupFtpRightList, kFtpRightRecordOut, pin, &written);
      break;
    case kEncryptedTableCount:
      break;
  }
  return written;
}

int EncryptTableImage(RightTableSet& set, TableId id, const char* pin, std::string* image) {
  // Builds the encrypted image without writing it, for a caller that writes the file itself and
  // then calls TableFileReplaced. The same load-state check as a save applies first.
  image->clear();
  if (id < 0 || id >= kEncryptedTableCount || pin == nullptr) return -1;
  if (!SavePermitted(set, id, TablePath(set, id))) {
    GateLog(set.log, "%s was not loaded completely, not saved\r\n", kSpecs[id].file);
    return -1;
  }
  switch (id) {
    case kUserTableId:
      return EncryptList(set, id, set.UserList, kUserRecordOut, pin, image);
    case kGroupTableId:
      return EncryptList(set, id, set.GroupList, kGroupRecordOut, pin, image);
    case kUserRightTableId:
      return EncryptList(set, id, set.UserRightList, kUserRightRecordOut, pin, image);
    case kGroupRightTableId:
      return EncryptList(set, id, set.GroupRightList, kGroupRightRecordOut, pin, image);
    case kUserFtpRightTableId:
      return EncryptList(set, id, set.UserFtpRightList, kFtpRightRecordOut, pin, image);
    case kGroupFtpRightTableId:
      return EncryptList(set, id, set.GroupFtpRightList, kFtpRightRecordOut, pin, image);
    case kEncryptedTableCount:
      break;
  }
  return -1;
}

// Called after such a file is written: the table becomes complete, and a save is counted only for
// a non-empty image, just as SaveTable counts none for an empty list.
void TableFileReplaced(RightTableSet& set, TableId id, int records) {
  if (id < 0 || id >= kEncryptedTableCount) return;
  set.load[id] = TableLoad::kComplete;
  if (records > 0) CountSave(set);
}

int AddUser(RightTableSet& set, UserRecord* record, int save_flag) {
  return AddRecord(set, set.UserList, record, save_flag, SaveUserTable);
}
int AddGroup(RightTableSet& set, GroupRecord* record, int save_flag) {
  return AddRecord(set, set.GroupList, record, save_flag, SaveGroupTable);
}

int LoadSerial(RightTableSet& set) {
  // The serial is read under serialLock, so this read cannot interleave with CountSave.
  std::lock_guard<std::mutex> guard(set.serialLock);
  set.TableSerial = ReadTableSerial(set.szGatePath + platform::gate_files::kSerialFile);
  return set.TableSerial;
}

// The results are not checked: each load leaves its own state in set.load, and that state governs
// later saves.
void LoadRightTables(RightTableSet& set, const char* pin) {
  LoadUserTable(set, pin);
  LoadUserRightTable(set, pin);
  LoadGroupTable(set, pin);
  LoadGroupRightTable(set, pin);
  LoadUserFtpRightTable(set, pin);
  LoadGroupFtpRightTable(set, pin);
  LoadExtRightTable(set);
}

void ReleaseRightTables(RightTableSet& set) {
  set.UserList.DeleteAll();
  set.GroupList.DeleteAll();
  set.UserRightList.DeleteAll();
  set.GroupRightList.DeleteAll();
  set.UserFtpRightList.DeleteAll();
  set.GroupFtpRightList.DeleteAll();
  set.ExtRightList.DeleteAll();
  // After a release every table counts as never loaded, so a later save goes ahead only where no
  // file exists.
  for (TableLoad& state : set.load) state = TableLoad::kNotLoaded;
}

}  // namespace veld
