// The extended-right table "Data/ExtRightTable.dat": a text file the administrator edits
// that names, per file service (domain, name, type), which file right it needs. Parsed
// into ExtRightRecord elements (made with new, owned by the list). The functions keep no
// state; the caller holds the permission-table lock for writing while the list changes.
#pragma once

#include <string>
#include <string_view>

#include "base/typed_list.h"

namespace veld {

// One file service and the file right it needs; zero-filled before use.
struct ExtRightRecord {
  char ServiceDomain[17];  // at most 16 characters
  char ServiceName[17];    // at most 16 characters
  char ServiceType[3];     // at most 2 characters
  char RightIndex;         // '0' upload, '1' download, '2' rename, '3' delete
};

using ExtRightList = TypedList<ExtRightRecord>;

inline constexpr size_t kExtDomainMax = 16;
inline constexpr size_t kExtNameMax = 16;
inline constexpr size_t kExtTypeMax = 2;

// ParseExtRightLine: one line without its line end. The line is stripped of spaces and
// tabs at both ends; an empty line or one starting with '#' gives 0 (skip). Otherwise a
// run of tabs is one separator, as is '|', and the line must hold domain, name and type
// (at most 16, 16 and 2 characters) followed by a part whose first character, '0' to '3',
// is the right index (the rest of the line is ignored); then *record is filled (zeroed
// first) and the result is 1. A malformed line gives -1 and leaves *record zeroed.
int ParseExtRightLine(std::string_view line, ExtRightRecord* record);

// ParseExtRightText: parses every line of `text` ("\n" or "\r\n" ends a line) and adds
// each record at the head of `list`, so the list holds them in reverse file order. The
// list is not emptied first. Returns the list's count, or -1 at the first malformed line
// or failed allocation (the records before it stay in the list) or for a null list.
int ParseExtRightText(std::string_view text, ExtRightList* list);

// LoadExtRightTable: deletes the list's records, then parses the file at `path`. Returns
// the list's count, or -1 when the file cannot be read (the list stays empty) or a line
// is malformed (the lines before it stay loaded).
int LoadExtRightTable(const std::string& path, ExtRightList* list);

}  // namespace veld
