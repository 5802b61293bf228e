/*
 * Wraps fnmatch without flags, mapping its zero-on-match result to 0 and any other result to 1.
 */
#include "config/glob_match.h"

#include <fnmatch.h>

namespace veld {

int GlobMatch(const char* pattern, const char* text) {
  if (pattern == nullptr || text == nullptr) return 1;
  return fnmatch(pattern, text, 0) == 0 ? 0 : 1;
}

}  // namespace veld
