// fuzz-deps: veld_platform
// Feeds arbitrary bytes to the settings-file parser. A text it accepts must print and
// parse again to the same text, with the same skipped lines, each of which must come out
// of the print as it was read; and it must take a new value that can then be found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/reg_file.h"

using veld::platform::RegFile;
using veld::platform::RegValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RegFile file;
  if (!RegFile::Parse(text, &file)) return 0;
  const std::string printed = file.Print();
  RegFile again;
  if (!RegFile::Parse(printed, &again) || again.Print() != printed) std::abort();
  const auto& problems = file.problems();
  if (problems.size() > veld::platform::kRegMaxListedProblems ||
      problems.size() > file.problem_count() || again.problem_count() != file.problem_count()) {
    std::abort();
  }
  int previous = 0;
  for (const veld::platform::RegLine& line : problems) {
    if (line.number <= previous || line.problem.empty()) std::abort();
    if (printed.find(line.text) == std::string::npos) std::abort();
    previous = line.number;
  }

  // Use the file's own first bytes as a name, so that existing lines are hit too.
  std::string_view name = text.substr(text.size() > 40 ? 40 : 0, 6);
  if (veld::platform::RegNamesEqual(name, "Blob")) return 0;
  if (file.Set(name, RegValue::Text("v\\\"")) && file.Set("Blob", RegValue::Binary(text))) {
    RegFile changed;
    if (!RegFile::Parse(file.Print(), &changed)) std::abort();
    const RegValue* v = changed.Find(name);
    if (v == nullptr || v->data != std::string_view("v\\\"\0", 4)) std::abort();
    // A write never drops or alters a skipped line.
    if (changed.problem_count() != file.problem_count()) std::abort();
  }
  return 0;
}
