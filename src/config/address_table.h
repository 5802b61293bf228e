// The server address table: the profile file "<GatePath>Public/Config/<AddressFile>"
// read into the address lists (client sessions and the gateway logon, service sessions,
// fast FTP), one section per network type and purpose. The loaders do not lock: the
// caller holds the address-table lock while other threads may read the list. Entries
// are made with `new` and belong to the list; ReleaseAddrList frees them.
#pragma once

#include "base/typed_list.h"
#include "config/server_address.h"

namespace veld {

using AddrList = TypedList<ServerAddress>;

// Entries beyond this many in one section are not read.
inline constexpr int kMaxAddrEntries = 1000;

// ParseAddrEntry: one table entry, "host/port". Trailing spaces are cut; the host is the
// text before the first '/', cut to 30 characters; the port is the decimal number at the
// start of the text after the '/' (at most 10 characters looked at, an optional sign
// first; 0 without digits, INT32_MAX/MIN when out of range). Returns false, leaving
// `entry` alone, for an empty entry or one without '/'.
bool ParseAddrEntry(const char* text, ServerAddress* entry);

// LoadAddrSection: frees the list's entries, then adds every valid entry "s1".."sN" of
// `section` (N from the key NUMBER, default 0, at most kMaxAddrEntries) at the head, so the list
// holds them in reverse order. Malformed entries are skipped. Returns 1 (also for a missing file or
// section), 0 when `path`, `section` or `list` is null.
int LoadAddrSection(const char* path, const char* section, AddrList* list);

// The section loaders. Each frees the list's entries, then loads the section for
// `net_type` (0 DDN, 1 dial-up, 2 SDH, 3 Internet). The client section gets "_new"
// appended when `cert_kind` is 1. A network type outside 0..3 leaves the list empty and
// returns 0; otherwise they return what LoadAddrSection returns.
int LoadClientAddrList(const char* path, int net_type, int cert_kind, AddrList* list);
int LoadServerAddrList(const char* path, int net_type, AddrList* list);
int LoadFastFtpAddrList(const char* path, int net_type, AddrList* list);

// Frees every entry and empties the list.
void ReleaseAddrList(AddrList* list);

}  // namespace veld
