/*
 * Maps a peer-supplied file name to a path under the served folder, or returns "" when the name
 * could leave it.
 */
#include "kestra-sim/sim_paths.h"

namespace veld::sim {

std::string ServedPath(const std::string& dir, const std::string& name) {
  std::string rel = name;
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  if (rel.empty() || rel[0] == '/' || rel.find('\0') != std::string::npos) return "";
  size_t start = 0;
  // The <= lets a trailing slash produce one last empty part, so "a/" is refused like "a//b".
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return "";
    start = end + 1;
  }
  return dir + rel;
}

}  // namespace veld::sim
