/*
 * Turns the text of the extended-right table into ExtRightRecord elements. LoadExtRightTable
 * deletes the list's records, reads the whole file up to kMaxExtRightFile bytes and hands the text
 * to ParseExtRightText, which splits it into lines and passes each one to ParseExtRightLine. Each
 * line that yields a record is copied into a new element added at the head. A comment or blank
 * line is skipped, and the first malformed line stops the parse with -1.
 */
#include "config/ext_rights.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/file_util.h"

namespace veld {
namespace {

// A hand-edited table larger than this is not read.
constexpr uint64_t kMaxExtRightFile = 16u << 20;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Strip(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Copies `part` into `field` (room for max + 1 bytes) when it fits.
bool CopyField(std::string_view part, size_t max, char* field) {
  if (part.size() > max) return false;
  std::memcpy(field, part.data(), part.size());
  field[part.size()] = '\0';
  return true;
}

}  // namespace

int ParseExtRightLine(std::string_view line, ExtRightRecord* record) {
  std::memset(record, 0, sizeof *record);
  line = Strip(line);
  if (line.empty() || line.front() == '#') return 0;

  // A run of tabs counts as one separator, like '|'.
  std::string text;
  text.reserve(line.size());
  // Tabs become '|' with a run collapsed: "a\t\tb" becomes "a|b", while "a||b" keeps an empty
  // middle part.
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\t') {
      text.push_back(line[i]);
    } else if (i == 0 || line[i - 1] != '\t') {
      text.push_back('|');
    }
  }

  std::string_view rest(text);
  std::string_view parts[3];
  // Each of the three parts must end in '|'; with fewer than three bars the line is malformed, and
  // the text after the third bar is the right part.
  for (std::string_view& part : parts) {
    const size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return -1;
    part = rest.substr(0, bar);
    rest.remove_prefix(bar + 1);
  }
  ExtRightRecord parsed{};
  if (!CopyField(parts[0], kExtDomainMax, parsed.ServiceDomain) ||
      !CopyField(parts[1], kExtNameMax, parsed.ServiceName) ||
      !CopyField(parts[2], kExtTypeMax, parsed.ServiceType)) {
    return -1;
  }
  // Only the first character after the third bar counts: "d|n|t|2x" gives right '2'.
  if (rest.empty() || rest.front() < '0' || rest.front() > '3') return -1;
  parsed.RightIndex = rest.front();
  *record = parsed;
  return 1;
}

int ParseExtRightText(std::string_view text, ExtRightList* list) {
  if (list == nullptr) return -1;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    ExtRightRecord parsed;
    const int result = ParseExtRightLine(line, &parsed);
    if (result == 0) continue;
    if (result < 0) return -1;
    ExtRightRecord* record = new (std::nothrow) ExtRightRecord(parsed);
    if (record == nullptr) return -1;
    if (list->AddHead(record) < 0) {
      delete record;
      return -1;
    }
  }
  return list->GetCount();
}

int LoadExtRightTable(const std::string& path, ExtRightList* list) {
  if (list == nullptr) return -1;
  list->DeleteAll();
  std::string text;
  if (!platform::ReadWholeFile(path, &text, kMaxExtRightFile)) return -1;
  return ParseExtRightText(text, list);
}

}  // namespace veld
