/*
 * Reads and edits a registry export text line by line: Parse splits it into lines, keeps each
 * line's text, and decodes value lines only inside the section whose name equals kRegKeyPath. A
 * value line that cannot be read stays as plain text and is counted as a problem, so a bad line
 * never blocks the others. Find and LocateValue look names up without regard to ASCII case, and
 * the last matching line wins. Set rewrites that line's text in place, or inserts a new line at
 * the end of the last own section. Print joins the stored texts, so unedited lines come back as
 * they were read, apart from line ends.
 */
#include "platform/reg_file.h"

#include <cstdio>
#include <cstring>

namespace veld::platform {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// The comment line put after a line left unfinished at the end of the file.
constexpr std::string_view kContinuationEnd = "; (ends the unfinished line above)";
// Long hex values are wrapped after this column, as exports do.
constexpr size_t kHexWrapColumn = 77;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Only ASCII letters are folded, so bytes of GBK or UTF-8 characters must match exactly.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && RegNamesEqual(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to `max_digits` hex digits, all of `s`.
bool ParseHex(std::string_view s, size_t max_digits, uint32_t* out) {
  // The digit limit keeps the value inside uint32_t: 8 digits at most. For example, "4e48" gives
  // 0x4e48 = 20040.
  if (s.empty() || s.size() > max_digits) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// A quoted text at the start of *s with \\ and \" escapes; on success *s is left after
// the closing quote.
bool ParseQuoted(std::string_view* s, std::string* out) {
  if (s->empty() || s->front() != '"') return false;
  out->clear();
  size_t i = 1;
  while (i < s->size()) {
    char c = (*s)[i];
    if (c == '"') {
      s->remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= s->size()) return false;
      char next = (*s)[i + 1];
      if (next != '\\' && next != '"') return false;
      out->push_back(next);
      i += 2;
      continue;
    }
    out->push_back(c);
    ++i;
  }
  return false;  // no closing quote
}

// Escapes only backslash and quote, the inverse of ParseQuoted.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// "aa,bb,..." (possibly empty) into bytes.
bool ParseHexBytes(std::string_view list, std::string* out) {
  out->clear();
  list = TrimBlanks(list);
  // "hex:" with nothing after it is a valid value of zero bytes.
  if (list.empty()) return true;
  for (;;) {
    size_t comma = list.find(',');
    // "0a, ff" gives bytes 0x0a and 0xff. A trailing comma leaves an empty item, which ParseHex
    // rejects.
    std::string_view item = TrimBlanks(list.substr(0, comma));
    uint32_t byte = 0;
    if (!ParseHex(item, 2, &byte)) return false;
    out->push_back(static_cast<char>(byte));
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// Only kinds 1 and 4 get their own type. hex_kind keeps the number, so hex(7) is written back as
// hex(7) and not as hex.
RegType TypeOfHexKind(uint32_t kind) {
  switch (kind) {
    case 1:  // REG_SZ
      return RegType::kString;
    case 4:  // REG_DWORD
      return RegType::kDword;
    default:
      return RegType::kBinary;
  }
}

}  // namespace

RegValue RegValue::Text(std::string_view text) {
  RegValue v;
  v.type = RegType::kString;
  v.data.assign(text);
  // The terminator is stored as part of the data, as for REG_SZ. Set and FormatValueLine rely on
  // it being the last byte.
  v.data.push_back('\0');
  return v;
}

RegValue RegValue::Dword(uint32_t value) {
  RegValue v;
  v.type = RegType::kDword;
  // Little-endian: 20040 is stored as the bytes 48 4e 00 00.
  for (unsigned shift = 0; shift < 32; shift += 8) {
    v.data.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  return v;
}

RegValue RegValue::Binary(std::string_view bytes) {
  RegValue v;
  v.type = RegType::kBinary;
  v.data.assign(bytes);
  v.hex_kind = 3;
  return v;
}

// Follows the query convention. Data without a size is an error, and a null data pointer only
// reports the size. A short buffer gets kMoreData and the needed size with nothing copied: stored
// 5, *size 4 gives kMoreData and *size 5.
RegStatus CopyRegValue(const RegValue& value, RegType* type, void* data, uint32_t* size) {
  if (size == nullptr && data != nullptr) return RegStatus::kError;
  if (type != nullptr) *type = value.type;
  if (size == nullptr) return RegStatus::kOk;
  const uint32_t stored = static_cast<uint32_t>(value.data.size());
  if (data != nullptr && stored > *size) {
    *size = stored;
    return RegStatus::kMoreData;
  }
  if (data != nullptr && stored > 0) std::memcpy(data, value.data.data(), stored);
  *size = stored;
  return RegStatus::kOk;
}

bool RegTextStorable(std::string_view text) {
  // The explicit length 3 puts the NUL itself into the set of bytes searched for.
  return text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool RegNamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

RegFile RegFile::Fresh() {
  RegFile f;
  // A new file has the header line, one blank line and the own section header, with no values.
  f.lines_.push_back({LineKind::kOther, std::string(kRegFileHeader), {}, false, {}});
  f.lines_.push_back({LineKind::kOther, "", {}, false, {}});
  f.lines_.push_back({LineKind::kOurSection, "[" + std::string(kRegKeyPath) + "]", {}, false, {}});
  return f;
}

bool RegFile::Parse(std::string_view text, RegFile* out) {
  RegFile f;
  // The BOM is remembered so that Print writes it back.
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
    f.bom_ = true;
    text.remove_prefix(kUtf8Bom.size());
  }
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // CRLF, CRCRLF
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Without the header as its first line, the text is refused as a whole.
  if (lines.empty() || TrimBlanks(lines[0]) != kRegFileHeader) return false;

  bool in_ours = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = TrimBlanks(lines[i]);
    Line line;
    line.text.assign(lines[i]);
    line.number = static_cast<int>(i + 1);
    // The header line (i == 0) never counts as a section. Any other bracket line ends the own
    // section unless it names exactly kRegKeyPath, compared case-insensitively.
    if (i > 0 && !t.empty() && t.front() == '[') {
      in_ours =
          t.size() >= 2 && t.back() == ']' && RegNamesEqual(t.substr(1, t.size() - 2), kRegKeyPath);
      line.kind = in_ours ? LineKind::kOurSection : LineKind::kSection;
    } else if (in_ours && !t.empty() && t.front() != ';') {
      // ParseValueLine may advance i past continuation lines. Their text goes into this Line, so
      // they are not parsed again.
      const char* problem = ParseValueLine(lines, &i, &line);
      if (problem != nullptr) {
        // Skipped, not refused: the other lines still count, and the line (with the
        // continuation lines it took) stays in the file as it is.
        line.kind = LineKind::kOther;
        line.name.clear();
        line.deleted = false;
        line.value = RegValue();
        ++f.problem_count_;
        // All problems are counted, but only the first kRegMaxListedProblems are kept with their
        // text.
        if (f.problems_.size() < kRegMaxListedProblems) {
          f.problems_.push_back({line.number, line.text, problem});
        }
      }
    }
    f.lines_.push_back(std::move(line));
  }
  *out = std::move(f);
  return true;
}

const char* RegFile::ParseValueLine(const std::vector<std::string_view>& lines, size_t* index,
                                    Line* out) {
  std::string_view s = TrimBlanks(lines[*index]);
  out->kind = LineKind::kValue;
  if (!s.empty() && s.front() == '@') {
    // "@" stands for the key's default value, held as the empty name. FormatValueLine turns an
    // empty name back into "@".
    out->name.clear();  // the key's default value
    s.remove_prefix(1);
  } else if (s.empty() || s.front() != '"') {
    return "not a value line: a value line starts with \"Name\"=";
  } else if (!ParseQuoted(&s, &out->name)) {
    return "the name has no closing quote or an escape other than \\\\ or \\\"";
  }
  s = TrimBlanks(s);
  if (s.empty() || s.front() != '=') return "no '=' after the name";
  s = TrimBlanks(s.substr(1));

  // A deletion line is kept as a value line marked deleted, so it hides earlier lines of the same
  // name in Find.
  if (s == "-") {
    out->deleted = true;
    return nullptr;
  }
  if (!s.empty() && s.front() == '"') {
    std::string text;
    if (!ParseQuoted(&s, &text)) {
      return "the text has no closing quote or an escape other than \\\\ or \\\"";
    }
    if (!TrimBlanks(s).empty()) return "more follows the text's closing quote";
    out->value = RegValue::Text(text);
    return nullptr;
  }
  // The prefix is matched case-insensitively. Exactly 1 to 8 hex digits must follow, with nothing
  // after them.
  if (StartsWithNoCase(s, "dword:")) {
    uint32_t v = 0;
    if (!ParseHex(s.substr(6), 8, &v)) {
      return "a dword is 1 to 8 hexadecimal digits (dword:00004e48 is 20040)";
    }
    out->value = RegValue::Dword(v);
    return nullptr;
  }
  if (!StartsWithNoCase(s, "hex")) {
    return "the value is neither \"text\", dword:, hex: nor -";
  }
  s.remove_prefix(3);
  // Plain "hex:" means kind 3.
  uint32_t kind = 3;
  if (!s.empty() && s.front() == '(') {
    size_t close = s.find(')');
    // Kinds above 0x7FFFFFFF are refused, so the kind fits the int hex_kind.
    if (close == std::string_view::npos || !ParseHex(s.substr(1, close - 1), 8, &kind) ||
        kind > 0x7FFFFFFF) {
      return "hex(N): needs a hexadecimal type N";
    }
    s.remove_prefix(close + 1);
  }
  if (s.empty() || s.front() != ':') return "no ':' after hex";
  s.remove_prefix(1);

  // A long list goes on over lines that end with a backslash.
  std::string list;
  // Each physical line ending in a backslash adds its bytes and pulls in the next line. That line
  // is appended to out->text after '\n', so Print reproduces it.
  for (;;) {
    std::string_view part = TrimBlanks(s);
    if (part.empty() || part.back() != '\\') {
      list.append(part);
      break;
    }
    part.remove_suffix(1);
    list.append(part);
    if (*index + 1 >= lines.size()) return "the hex list goes on past the end of the file";
    ++*index;
    out->text.push_back('\n');
    out->text.append(lines[*index]);
    s = lines[*index];
  }
  RegValue v;
  v.type = TypeOfHexKind(kind);
  v.hex_kind = static_cast<int>(kind);
  if (!ParseHexBytes(list, &v.data)) {
    return "hex: takes bytes of 1 or 2 hexadecimal digits separated by commas";
  }
  out->value = std::move(v);
  return nullptr;
}

std::string RegFile::FormatValueLine(std::string_view name, const RegValue& value) {
  // The empty name becomes "@" and any other name is quoted with escapes.
  std::string out = name.empty() ? std::string("@") : Quote(name);
  out.push_back('=');
  // The short forms are used only when hex_kind is negative and the data has the expected shape:
  // text with its terminator dropped, or exactly 4 dword bytes.
  if (value.hex_kind < 0 && value.type == RegType::kString && !value.data.empty()) {
    out += Quote(std::string_view(value.data).substr(0, value.data.size() - 1));
    return out;
  }
  if (value.hex_kind < 0 && value.type == RegType::kDword && value.data.size() == 4) {
    uint32_t v = 0;
    // The little-endian bytes are read back from the highest byte down: 48 4e 00 00 gives
    // dword:00004e48.
    for (size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(value.data[i]);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08x", v);
    return out + "dword:" + digits;
  }
  int kind = value.hex_kind;
  // Without a stored kind, the type picks one (string 1, dword 4, else 3). Kind 3 is written
  // "hex:" and others "hex(N):", e.g. hex(7):.
  if (kind < 0) kind = value.type == RegType::kString ? 1 : value.type == RegType::kDword ? 4 : 3;
  if (kind == 3) {
    out += "hex:";
  } else {
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(kind));
    out += prefix;
  }
  // column counts the characters on the current output line. After a comma that reaches column 77,
  // the list breaks with a backslash and a two-space indent, which is the form ParseValueLine
  // reads back as continuation.
  size_t column = out.size();
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < value.data.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
      if (++column >= kHexWrapColumn) {
        out += "\\\n  ";
        column = 2;
      }
    }
    unsigned char b = static_cast<unsigned char>(value.data[i]);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
    column += 2;
  }
  return out;
}

std::string RegFile::Print() const {
  std::string out;
  // Each line ends with a single LF, so a CRLF file is written back with LF.
  if (bom_) out.assign(kUtf8Bom);
  for (const Line& line : lines_) {
    out += line.text;
    out.push_back('\n');
  }
  return out;
}

size_t RegFile::FindLine(std::string_view name) const {
  // The search runs backwards, so the last line of a name wins, including a deleted one.
  for (size_t i = lines_.size(); i-- > 0;) {
    if (lines_[i].kind == LineKind::kValue && RegNamesEqual(lines_[i].name, name)) return i;
  }
  return lines_.size();
}

bool RegFile::LocateValue(std::string_view name, RegLine* out) const {
  size_t i = FindLine(name);
  if (i == lines_.size()) return false;
  *out = {lines_[i].number, lines_[i].text, {}};
  return true;
}

const RegValue* RegFile::Find(std::string_view name) const {
  size_t i = FindLine(name);
  // A deleted last line yields null even when earlier lines of the name hold values.
  return i == lines_.size() || lines_[i].deleted ? nullptr : &lines_[i].value;
}

// Uses the last own section. When there is none, one is appended after a blank separator line, and
// the insertion point is the end of the file.
size_t RegFile::InsertionPoint() {
  size_t section = lines_.size();
  for (size_t i = lines_.size(); i-- > 0;) {
    if (lines_[i].kind == LineKind::kOurSection) {
      section = i;
      break;
    }
  }
  if (section == lines_.size()) {
    if (!lines_.empty() && !TrimBlanks(lines_.back().text).empty()) {
      lines_.push_back({LineKind::kOther, "", {}, false, {}});
    }
    lines_.push_back({LineKind::kOurSection, "[" + std::string(kRegKeyPath) + "]", {}, false, {}});
    return lines_.size();
  }
  size_t end = section + 1;
  while (end < lines_.size() && lines_[end].kind != LineKind::kSection &&
         lines_[end].kind != LineKind::kOurSection) {
    ++end;
  }
  // Before the blank lines that separate the section from the next one.
  while (end > section + 1 && TrimBlanks(lines_[end - 1].text).empty()) --end;
  return end;
}

bool RegFile::Set(std::string_view name, const RegValue& value) {
  // Names may not hold NUL, CR or LF, which would break the line form.
  if (!RegTextStorable(name)) return false;
  if (value.type == RegType::kString && value.hex_kind < 0) {
    std::string_view text = value.data;
    // Plain text must end in exactly one terminator, with no NUL, CR or LF before it. Text("a") is
    // stored as a\0 and passes.
    if (text.empty() || text.back() != '\0') return false;
    text.remove_suffix(1);
    if (!RegTextStorable(text)) return false;
  }
  size_t found = FindLine(name);
  if (found < lines_.size()) {
    Line& line = lines_[found];
    // The stored spelling of the name is kept. Only the value part changes, and the line keeps its
    // place.
    line.text = FormatValueLine(line.name, value);
    line.deleted = false;
    line.value = value;
    return true;
  }
  Line added;
  added.kind = LineKind::kValue;
  added.name.assign(name);
  added.text = FormatValueLine(name, value);
  added.value = value;
  size_t at = InsertionPoint();
  // After a skipped line that ends in a backslash (a hex list cut off at the end of the
  // file) a new line would be read as its continuation and lost. A comment line ends it
  // instead: as a continuation it is no hex byte, so the skipped line stays skipped.
  if (at > 0 && lines_[at - 1].kind == LineKind::kOther) {
    // Only the last physical line of a multi-line skipped entry decides whether the entry is still
    // open.
    std::string_view last = lines_[at - 1].text;
    const size_t newline = last.rfind('\n');
    if (newline != std::string_view::npos) last.remove_prefix(newline + 1);
    last = TrimBlanks(last);
    if (!last.empty() && last.back() == '\\') {
      Line end;
      end.text.assign(kContinuationEnd);
      lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(end));
      ++at;
    }
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(added));
  return true;
}

}  // namespace veld::platform
