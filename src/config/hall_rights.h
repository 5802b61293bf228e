// Business-hall configuration read at start-up: which business rights belong to the online
// business hall ("Public/Config/yytqx.conf", PtrWsyytQxList in the table set), so that
// granting or withdrawing one is mirrored to the central server, and which business-hall
// servers the HTTP relay may reach (a section of the address table, PtrHttpServerList).
// Entries are made with new and belong to their list. The loaders keep no state; the
// caller holds the lock of the list it fills (the lists are only read once loaded).
#pragma once

#include "base/typed_list.h"
#include "config/address_table.h"
#include "wire/table_records.h"

namespace veld {

// One business-hall right of yytqx.conf, in section order.
struct YytqxEntry {
  char ServiceDomain[17];  // "%-16s", cut to 16
  char ServiceName[17];    // "%-16s", cut to 16
  char ServiceType[3];     // "%-2s", cut to 2
  char Kind;               // first character of `cs`; 0 when the key is missing or empty
  char Description[256];   // at most 255 characters
};

using YytqxList = TypedList<YytqxEntry>;

// Entries beyond this many are not read: each key is a read of the whole file, and a
// NUMBER far beyond any real file must not hold start-up for hours.
inline constexpr int kMaxYytqxEntries = 1000;

// LoadYytqxConf: deletes the list's entries, then reads NUMBER of section "yytqx" from the
// profile file at `path` and one entry per section "yytqx_1" .. "yytqx_<n>" (keys
// domain, name, type, cs, desc; each read with an empty default, at most 259 characters,
// trailing blanks removed). A section or key that is missing still gives its entry, with
// blank or empty fields. Returns 1 (also for a missing file or NUMBER below 1: the list
// is then empty); 0 for a null argument or an entry that cannot be added (the list is
// then emptied).
int LoadYytqxConf(const char* path, YytqxList* list);

// IsWsyytRight: 1 when some entry has the padded ServiceDomain (16), ServiceName (16),
// ServiceType (2) and the kind of `right`; else 0 (also for an empty list). Walks from the
// head and stops at the first match.
int IsWsyytRight(const YytqxList& list, const UserRightRecord& right);

// LoadWsyytServerList: deletes the list's entries and loads the business-hall servers of
// the address table at `path` from the section of `net_type`: 0 "WSYYT_DDNClient",
// 1 "WSYYT_dialupClient", 2 "WSYYT_SDHClient", 3 "WSYYT_InternetClient". Returns what
// LoadAddrSection returns (1 also for a missing file or section); 0 for another network
// type (the list stays empty) or a null argument.
int LoadWsyytServerList(const char* path, int net_type, AddrList* list);

}  // namespace veld
