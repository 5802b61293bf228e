// The settings file's text format: a registry export (version 5.00) holding the key
// HKEY_LOCAL_MACHINE\SOFTWARE\VELDBASE. RegFile parses such a text, looks values up,
// changes them and prints the text again with every line it did not change kept as it
// was. RegFile and RegValue are plain values, not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace veld::platform {

// First line of every file.
inline constexpr std::string_view kRegFileHeader = "Windows Registry Editor Version 5.00";
// The one section whose values we read and write; other sections are only kept.
inline constexpr std::string_view kRegKeyPath = "HKEY_LOCAL_MACHINE\\SOFTWARE\\VELDBASE";
// A larger file is refused (never parsed, never rewritten).
inline constexpr size_t kRegFileMaxSize = 1024 * 1024;
// At most this many skipped lines are listed (all are counted and all are kept).
inline constexpr size_t kRegMaxListedProblems = 100;

// One stored value: its type and the bytes a reader gets.
struct RegValue {
  RegType type = RegType::kBinary;
  // The stored bytes: a text with its terminating NUL, a number as 4 bytes
  // little-endian, binary data as it is.
  std::string data;
  // How the value is written: -1 as "text" or dword:, otherwise hex(N): with this N
  // (3, plain binary, is written "hex:").
  int hex_kind = -1;

  static RegValue Text(std::string_view text);
  static RegValue Dword(uint32_t value);
  static RegValue Binary(std::string_view bytes);
};

// Copies `value` out as the registry's query function does (see RegistryKey::QueryValue):
// data null with size given reports only the size; size null is allowed only with data
// null (type only); otherwise kMoreData when the stored size exceeds *size.
RegStatus CopyRegValue(const RegValue& value, RegType* type, void* data, uint32_t* size);

// True when `text` can stand in a value name or a text value: no NUL, CR or LF, which
// the line-based file cannot hold.
bool RegTextStorable(std::string_view text);

// True when a and b are equal without regard to ASCII case (bytes above 0x7f exact).
bool RegNamesEqual(std::string_view a, std::string_view b);

class RegFile {
 public:
  // A fresh file: the header, a blank line and the key's section line.
  static RegFile Fresh();

  // Parses `text` (LF or CRLF line ends, an optional UTF-8 byte order mark).
  // Returns false when the first line is not the header; *out is then unspecified.
  // A line inside the key's section that is neither blank, a ';' comment nor a value
  // line is skipped: it holds no value, is kept as it is for Print, and is listed in
  // problems() with what is wrong. Lines outside the key's section are never examined.
  static bool Parse(std::string_view text, RegFile* out);

  // The lines Parse skipped, in file order: the first kRegMaxListedProblems of them.
  const std::vector<RegLine>& problems() const { return problems_; }
  // How many lines Parse skipped in all.
  size_t problem_count() const { return problem_count_; }

  // The line that holds the value called `name` (the one Find reads, or the one that
  // deletes it): its number and text in *out (problem left empty). False when none.
  bool LocateValue(std::string_view name, RegLine* out) const;

  // The file's text, LF line ends; untouched lines come out byte for byte as read
  // (without the CRs that ended them).
  std::string Print() const;

  // The value called `name` (the last one when the name occurs several times), or null
  // when there is none or the last line deletes it ("name"=-). The pointer is valid
  // until the next Set.
  const RegValue* Find(std::string_view name) const;

  // Stores `value` under `name`: rewrites the line that holds the name (keeping the
  // stored spelling of the name) or adds a line at the end of the key's section (adding
  // the section when the file has none). Returns false, changing nothing, when the name
  // or a text value cannot be stored (see RegTextStorable).
  bool Set(std::string_view name, const RegValue& value);

 private:
  enum class LineKind { kOther, kSection, kOurSection, kValue };
  struct Line {
    LineKind kind = LineKind::kOther;
    std::string text;  // as read, physical lines joined by '\n', without CR
    std::string name;  // kValue: the value's name as stored
    bool deleted = false;
    RegValue value;
    int number = 0;  // 1-based number of its first physical line; 0 for an added line
  };

  // Null when the line (and its continuation lines) make a value; else what is wrong.
  static const char* ParseValueLine(const std::vector<std::string_view>& lines, size_t* index,
                                    Line* out);
  static std::string FormatValueLine(std::string_view name, const RegValue& value);
  // Index of the last value line called `name`, or lines_.size().
  size_t FindLine(std::string_view name) const;
  size_t InsertionPoint();

  bool bom_ = false;
  std::vector<Line> lines_;
  std::vector<RegLine> problems_;
  size_t problem_count_ = 0;
};

}  // namespace veld::platform
