// TableChange: one change of a permission-table list that is either stored or not made at
// all. The services take records out, put new ones in and change records in place through
// it, then Save: when the table file now holds the list, the records taken out are deleted;
// when it does not, the list is put back exactly as it was (order, contents, no new
// records), so memory never holds a change the file does not. A change neither saved nor
// committed is undone when the object goes.
// REQUIRES: rightTableLock held exclusively for the object's whole life; the list is not
// changed other than through the object meanwhile.
#pragma once

#include <memory>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/typed_list.h"
#include "config/permission_tables.h"

namespace veld {

template <class T>
class TableChange {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  TableChange(RightTableSet& set, TypedList<T>& list, TableId id)
      : set_(set), list_(list), id_(id) {
    for (T* record : list_) before_.push_back(record);
  }
  ~TableChange() {
    if (!settled_) Undo();
  }
  TableChange(const TableChange&) = delete;
  TableChange& operator=(const TableChange&) = delete;

  // Takes the record at `pos` out of the list; it is deleted once the change is stored.
  // Positions after it stay valid, `pos` does not.
  bool Remove(Position pos) {
    T* record = list_.GetAt(pos);
    if (record == nullptr || list_.RemoveAt(pos) < 0) return false;
    removed_.push_back(record);
    return true;
  }

  // Takes every record for which `match(record)` holds out of the list, as Remove does.
  // Returns how many were taken out.
  template <class Match>
  size_t RemoveIf(Match match) {
    size_t count = 0;
    Position pos = list_.GetHeadPosition();
    while (pos != nullptr) {
      Position next = pos;
      if (list_.GetNext(&next) == nullptr) next = nullptr;
      const T* record = list_.GetAt(pos);
      if (record != nullptr && match(*record) && Remove(pos)) ++count;
      pos = next;
    }
    return count;
  }

  // Puts `record` at the head of the list; dropped again if the change is not stored.
  bool Add(std::unique_ptr<T> record) {
    if (!record || list_.AddHead(record.get()) < 0) return false;
    record.release();
    ++added_;
    return true;
  }

  // Remembers the content of `record` (a record of the list) before the caller changes it.
  void Touch(T* record) { touched_.emplace_back(record, *record); }

  bool changed() const { return !removed_.empty() || added_ > 0 || !touched_.empty(); }
  size_t removed() const { return removed_.size(); }

  // Saves the table under `pin`. True when the file holds the list (the change is kept);
  // false when nothing was written (the change is undone). No change at all saves nothing
  // and is true.
  bool Save(const char* pin) {
    if (!changed()) {
      settled_ = true;
      return true;
    }
    if (SaveTableOf(set_, id_, pin)) {
      Commit();
      return true;
    }
    Undo();
    return false;
  }

 private:
  void Commit() {
    for (T* record : removed_) delete record;
    removed_.clear();
    settled_ = true;
  }

  void Undo() {
    for (auto it = touched_.rbegin(); it != touched_.rend(); ++it) *it->first = it->second;
    // Records in the list now that were not there before are the ones added.
    const std::unordered_set<T*> kept(before_.begin(), before_.end());
    std::vector<T*> added;
    for (T* record : list_) {
      if (kept.count(record) == 0) added.push_back(record);
    }
    list_.RemoveAll(0);
    for (T* record : added) delete record;
    for (auto it = before_.rbegin(); it != before_.rend(); ++it) {
      if (list_.AddHead(*it) < 0) delete *it;  // no memory: the record cannot be kept
    }
    removed_.clear();
    settled_ = true;
  }

  RightTableSet& set_;
  TypedList<T>& list_;
  TableId id_;
  std::vector<T*> before_;  // the list's records in order, head first
  std::vector<T*> removed_;
  std::vector<std::pair<T*, T>> touched_;
  int added_ = 0;
  bool settled_ = false;
};

}  // namespace veld
