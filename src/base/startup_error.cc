/*
 * Replaces the instance's start-up error file with the given text, then writes a converted copy to
 * stderr with carriage returns and trailing line ends removed, skipping an empty result.
 */
#include "base/startup_error.h"

#include <cstdio>
#include <string>

#include "platform/file_util.h"
#include "platform/text_encoding.h"

namespace veld {

void WriteStartupError(const platform::InstancePaths& paths, const char* text) {
  platform::WriteFileAtomically(paths.StartupErrorFile(), text);
  std::string shown = platform::GbkToUtf8(text);
  std::erase(shown, '\r');
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
  if (shown.empty()) return;
  fprintf(stderr, "veldgate.err: %s\n", shown.c_str());
  fflush(stderr);
}

}  // namespace veld
