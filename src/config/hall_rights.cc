/*
 * Fills the business-hall rights list from a profile file, tests a user right against that list,
 * and loads the business-hall server list from the address-table section chosen by network type.
 * Entry fields are padded with spaces to fixed widths when read, and a right is padded the same
 * way before it is compared, so matching is a byte compare of whole fields.
 */
#include "config/hall_rights.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "config/gate_config.h"
#include "platform/profile_file.h"

namespace veld {
namespace {

constexpr char kRightsSection[] = "yytqx";
constexpr size_t kValueSize = 260;  // 259 characters and the terminator

// One value of `section`, with an empty default and its trailing blanks removed.
std::string Value(const std::string& path, const char* section, const char* key) {
  // Values are read into 260 bytes, so a longer value arrives cut to 259 characters.
  char value[kValueSize] = "";
  platform::GetProfileString(section, key, "", value, sizeof value, path);
  size_t length = strlen(value);
  while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t')) --length;
  return std::string(value, length);
}

const char* ServerSection(int net_type) {
  switch (net_type) {
    case kNetDdn:
      return "WSYYT_DDNClient";
    case kNetDialUp:
      return "WSYYT_dialupClient";
    case kNetSdh:
      return "WSYYT_SDHClient";
    case kNetInternet:
      return "WSYYT_InternetClient";
    default:
      return nullptr;
  }
}

}  // namespace

int LoadYytqxConf(const char* path, YytqxList* list) {
  if (path == nullptr || list == nullptr) return 0;
  list->DeleteAll();
  const std::string file = path;
  // A NUMBER that is 0, negative or missing reads no section; one above 1000 reads only the first
  // 1000.
  const int count =
      std::min(platform::GetProfileInt(kRightsSection, "NUMBER", 0, file), kMaxYytqxEntries);
  Position tail = nullptr;  // entries are appended, so the list keeps the section order
  for (int i = 1; i <= count; ++i) {
    char section[32];
    // For i = 3 the section read is "yytqx_3".
    snprintf(section, sizeof section, "yytqx_%d", i);
    auto* entry = new (std::nothrow) YytqxEntry{};
    if (entry == nullptr) {
      list->DeleteAll();
      return 0;
    }
    // '%-16.16s' both pads and cuts: "abc" becomes "abc" followed by 13 spaces, and a 20-character
    // value keeps its first 16. The 17th byte holds the terminator.
    snprintf(entry->ServiceDomain, sizeof entry->ServiceDomain, "%-16.16s",
             Value(file, section, "domain").c_str());
    snprintf(entry->ServiceName, sizeof entry->ServiceName, "%-16.16s",
             Value(file, section, "name").c_str());
    snprintf(entry->ServiceType, sizeof entry->ServiceType, "%-2.2s",
             Value(file, section, "type").c_str());
    entry->Kind = Value(file, section, "cs").c_str()[0];
    snprintf(entry->Description, sizeof entry->Description, "%s",
             Value(file, section, "desc").c_str());
    // The first entry must go in through AddHead, which gives the position to append after. Each
    // InsertAfter then returns the new tail, and a null position means the entry was not added.
    if (tail == nullptr) {
      tail = list->AddHead(entry) > 0 ? list->GetHeadPosition() : nullptr;
    } else {
      tail = list->InsertAfter(tail, entry);
    }
    if (tail == nullptr) {
      // An entry that failed to go in is not owned by the list, so it is deleted here before the
      // list is emptied.
      delete entry;
      list->DeleteAll();
      return 0;
    }
  }
  return 1;
}

int IsWsyytRight(const YytqxList& list, const UserRightRecord& right) {
  char domain[17];
  char name[17];
  char type[3];
  // The precision stops the read at 16 (or 2) bytes, so the record's fields need no terminator.
  // The padding makes "abc" compare equal to an entry read from "abc".
  snprintf(domain, sizeof domain, "%-16.16s", right.ServiceDomain);
  snprintf(name, sizeof name, "%-16.16s", right.ServiceName);
  snprintf(type, sizeof type, "%-2.2s", right.ServiceType);
  for (const YytqxEntry* e : list) {
    if (memcmp(e->ServiceDomain, domain, 16) == 0 && memcmp(e->ServiceName, name, 16) == 0 &&
        memcmp(e->ServiceType, type, 2) == 0 && e->Kind == right.RightKind) {
      return 1;
    }
  }
  return 0;
}

int LoadWsyytServerList(const char* path, int net_type, AddrList* list) {
  if (list == nullptr) return 0;
  // The list is emptied before anything is checked, so every failing path leaves it empty.
  ReleaseAddrList(list);
  const char* section = ServerSection(net_type);
  if (section == nullptr || path == nullptr) return 0;
  return LoadAddrSection(path, section, list);
}

}  // namespace veld
