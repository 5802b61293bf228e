#include "config/address_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/profile_file.h"

namespace veld {
namespace {

// The section name stems by network type; the purpose follows.
const char* const kNetSectionStem[] = {"DDN", "dialup", "SDH", "Internet"};

int LoadPurposeSection(const char* path, int net_type, const char* purpose, AddrList* list) {
  if (list == nullptr) return 0;
  ReleaseAddrList(list);
  if (net_type < 0 || net_type > 3) return 0;
  std::string section = std::string(kNetSectionStem[net_type]) + purpose;
  return LoadAddrSection(path, section.c_str(), list);
}

}  // namespace

bool ParseAddrEntry(const char* text, ServerAddress* entry) {
  size_t length = strlen(text);
  while (length > 0 && text[length - 1] == ' ') --length;
  if (length == 0) return false;
  const char* slash = static_cast<const char*>(memchr(text, '/', length));
  if (slash == nullptr) return false;

  size_t host_length = static_cast<size_t>(slash - text);
  if (host_length > 30) host_length = 30;
  memcpy(entry->host, text, host_length);
  entry->host[host_length] = '\0';

  // The port: like atoi over at most 10 characters, saturating instead of overflowing.
  const char* p = slash + 1;
  const char* end = p + std::min<size_t>(10, length - static_cast<size_t>(p - text));
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  int64_t value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');  // at most 10 digits: no overflow of int64
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  entry->port = static_cast<int32_t>(value);
  return true;
}

int LoadAddrSection(const char* path, const char* section, AddrList* list) {
  if (path == nullptr || section == nullptr || list == nullptr) return 0;
  ReleaseAddrList(list);
  const std::string file = path;
  // Each key is a read of the whole file: a NUMBER far beyond any real table (the file
  // comes from the central server) must not keep the caller busy for hours.
  int count = std::min(platform::GetProfileInt(section, "NUMBER", 0, file), kMaxAddrEntries);
  for (int i = 1; i <= count; ++i) {
    char key[16];
    snprintf(key, sizeof key, "s%i", i);
    char value[100];
    platform::GetProfileString(section, key, "", value, sizeof value, file);
    ServerAddress parsed{};
    if (!ParseAddrEntry(value, &parsed)) continue;
    auto* entry = new ServerAddress(parsed);
    if (list->AddHead(entry) < 0) delete entry;
  }
  return 1;
}

int LoadClientAddrList(const char* path, int net_type, int cert_kind, AddrList* list) {
  return LoadPurposeSection(path, net_type, cert_kind == 1 ? "Client_new" : "Client", list);
}

int LoadServerAddrList(const char* path, int net_type, AddrList* list) {
  return LoadPurposeSection(path, net_type, "Server", list);
}

int LoadFastFtpAddrList(const char* path, int net_type, AddrList* list) {
  return LoadPurposeSection(path, net_type, "FastFTP", list);
}

void ReleaseAddrList(AddrList* list) {
  if (list != nullptr) list->DeleteAll();
}

}  // namespace veld
