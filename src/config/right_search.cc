/*
 * Lookups over the permission-table lists, all built on NextMatch, which walks a list from an
 * index and returns the first record a predicate accepts while keeping the caller's position.
 * Codes compare through CodesEqual on their CompareForm, and extended rights compare their three
 * fixed-size texts exactly. The find functions restart at the head on each call, while the Next
 * functions continue from the position the caller hands back.
 */
#include "config/right_search.h"

#include <cstdio>
#include <cstring>

#include "base/gate_log.h"

namespace veld {
namespace {

// The compare form of a code: 8 characters, space-padded, upper case.
void CompareForm(const char* code, char (&out)[kCodeCompareLen + 1]) {
  // A code longer than kCodeCompareLen is cut to its first 8 characters. A shorter one stops at
  // its NUL and the rest is filled with spaces, so "abc" becomes "ABC     ".
  size_t n = 0;
  while (n < kCodeCompareLen && code[n] != '\0') {
    out[n] = code[n];
    ++n;
  }
  std::memset(out + n, ' ', kCodeCompareLen - n);
  out[kCodeCompareLen] = '\0';
  ToUpper(out);
}

// Walks `list` from the node after index *pos and returns the first record `match`
// accepts, keeping *pos as the search helpers promise.
template <class Record, class Match>
Record* NextMatch(const TypedList<Record>& list, int* pos, Match match) {
  if (pos == nullptr) return nullptr;
  // kSearchStart (-1) reaches index 0 through *pos + 1, and any lower value also starts at the
  // head. For example, a match at index 1 left *pos at 1, so the next call starts at 2.
  int index = *pos < kSearchStart ? 0 : *pos + 1;
  Position node = list.FindIndex(index);
  while (node != nullptr) {
    Record* record = list.GetAt(node);
    *pos = index;
    if (match(record)) return record;
    if (list.GetNext(&node) == nullptr) break;
    ++index;
  }
  return nullptr;
}

std::string_view Strip(const char* text) {
  std::string_view view(text);
  while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
  while (!view.empty() && (view.back() == ' ' || view.back() == '\t')) view.remove_suffix(1);
  return view;
}

// Strips a NUL-terminated text held in `field` in place.
template <size_t N>
void StripInPlace(char (&field)[N]) {
  // Forces a terminator into the last byte so that Strip never reads past the field.
  field[N - 1] = '\0';
  const std::string_view kept = Strip(field);
  // memmove is needed because the kept text lies inside field itself.
  std::memmove(field, kept.data(), kept.size());
  field[kept.size()] = '\0';
}

template <size_t N>
bool SameText(const char (&a)[N], const char (&b)[N]) {
  // Both arrays have the same size N, so strncmp stops at the first NUL or after N bytes.
  return std::strncmp(a, b, N) == 0;
}

}  // namespace

bool CodesEqual(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  char left[kCodeCompareLen + 1];
  char right[kCodeCompareLen + 1];
  CompareForm(a, left);
  CompareForm(b, right);
  return std::memcmp(left, right, kCodeCompareLen) == 0;
}

UserRecord* FindUser(const TypedList<UserRecord>& list, const char* code) {
  if (code == nullptr) return nullptr;
  int pos = kSearchStart;
  return NextMatch(list, &pos,
                   [code](const UserRecord* r) { return CodesEqual(r->UserCode, code); });
}

GroupRecord* FindGroup(const TypedList<GroupRecord>& list, const char* code) {
  if (code == nullptr) return nullptr;
  int pos = kSearchStart;
  return NextMatch(list, &pos,
                   [code](const GroupRecord* r) { return CodesEqual(r->GroupCode, code); });
}

UserRecord* NextUserOfGroup(const TypedList<UserRecord>& list, const char* group_code, int* pos) {
  if (group_code == nullptr) return nullptr;
  return NextMatch(list, pos, [group_code](const UserRecord* r) {
    return CodesEqual(r->GroupCode, group_code);
  });
}

UserRightRecord* NextRightOfUser(const TypedList<UserRightRecord>& list, const char* user_code,
                                 int* pos) {
  if (user_code == nullptr) return nullptr;
  return NextMatch(list, pos, [user_code](const UserRightRecord* r) {
    return CodesEqual(r->UserCode, user_code);
  });
}

GroupRightRecord* NextByFirstCode(const TypedList<GroupRightRecord>& list, const char* code,
                                  int* pos) {
  if (code == nullptr) return nullptr;
  return NextMatch(list, pos,
                   [code](const GroupRightRecord* r) { return CodesEqual(r->GroupCode, code); });
}

FtpRightRecord* NextByFirstCode(const TypedList<FtpRightRecord>& list, const char* code, int* pos) {
  if (code == nullptr) return nullptr;
  return NextMatch(list, pos,
                   [code](const FtpRightRecord* r) { return CodesEqual(r->Code, code); });
}

UserRightRecord* NextByFirstCode(const TypedList<UserRightRecord>& list, const char* code,
                                 int* pos) {
  if (code == nullptr) return nullptr;
  return NextMatch(list, pos,
                   [code](const UserRightRecord* r) { return CodesEqual(r->GroupCode, code); });
}

ExtRightRecord* FindExtRight(const ExtRightList& list, ExtRightRecord* key, int* pos) {
  if (key == nullptr || pos == nullptr) return nullptr;
  // Stripping only on the first call keeps the key as the later calls of the same search compare
  // it. The records' own fields are never stripped, so a record whose texts carry outer spaces
  // does not match.
  if (*pos == kSearchStart) {
    StripInPlace(key->ServiceDomain);
    StripInPlace(key->ServiceName);
    StripInPlace(key->ServiceType);
  }
  return NextMatch(list, pos, [key](const ExtRightRecord* r) {
    return SameText(r->ServiceDomain, key->ServiceDomain) &&
           SameText(r->ServiceName, key->ServiceName) && SameText(r->ServiceType, key->ServiceType);
  });
}

}  // namespace veld
