// Search helpers over the permission-table lists: codes of users and groups compare on
// their first 8 characters, space-padded and upper-cased; extended rights compare their
// three texts exactly. No state of their own; the caller holds the permission-table lock
// (shared is enough) for the whole search and while it uses the records found.
#pragma once

#include "base/typed_list.h"
#include "config/ext_rights.h"
#include "wire/table_records.h"

namespace veld {

// Position value that starts a continued search at the head of the list.
inline constexpr int kSearchStart = -1;

// Width on which user and group codes compare.
inline constexpr size_t kCodeCompareLen = 8;

// CodesEqual: true when the first 8 characters of `a` and of `b`, each padded with spaces
// to 8 and upper-cased (GBK second bytes untouched), are the same. False when either is null.
bool CodesEqual(const char* a, const char* b);

// FindUser / FindGroup: the first record from the head whose user code (group code for
// groups) equals `code`, or null.
UserRecord* FindUser(const TypedList<UserRecord>& list, const char* code);
GroupRecord* FindGroup(const TypedList<GroupRecord>& list, const char* code);

// Continued searches. *pos is the index of a list node: set it to kSearchStart to begin
// at the head, pass it back unchanged for the following match. A match sets *pos to its
// index and is returned; when nothing further matches the result is null and *pos is the
// index of the last node examined. A null `pos` (or `code`/`key`) gives null.
// Removing the record found shifts the later ones: start again after a removal.

// NextUserOfGroup: users whose group code equals `group_code`.
UserRecord* NextUserOfGroup(const TypedList<UserRecord>& list, const char* group_code, int* pos);

// NextRightOfUser: user rights whose user code equals `user_code`.
UserRightRecord* NextRightOfUser(const TypedList<UserRightRecord>& list, const char* user_code,
                                 int* pos);

// NextByFirstCode: records whose first field (an 8-character code) equals `code`: group
// rights by group code, file-transfer rights by user or group code, user rights by group
// code.
GroupRightRecord* NextByFirstCode(const TypedList<GroupRightRecord>& list, const char* code,
                                  int* pos);
FtpRightRecord* NextByFirstCode(const TypedList<FtpRightRecord>& list, const char* code, int* pos);
UserRightRecord* NextByFirstCode(const TypedList<UserRightRecord>& list, const char* code,
                                 int* pos);

// FindExtRight: extended rights whose domain, name and type equal the key's exactly
// (case-sensitive). When a search starts (*pos == kSearchStart) the key's three texts are
// stripped of spaces and tabs at both ends, in place.
ExtRightRecord* FindExtRight(const ExtRightList& list, ExtRightRecord* key, int* pos);

}  // namespace veld
