// Where a file named by a peer lives below the served folder. Names come from file
// requests (UTF-16LE converted to GBK), so this is the one place that keeps them inside
// the folder. Stateless; safe for concurrent use.
#pragma once

#include <string>

namespace veld::sim {

// `dir` (ending in '/') + `name` with backslashes turned into slashes. Returns "" for a
// name that is empty, absolute, holds a NUL, or has an empty, "." or ".." part.
std::string ServedPath(const std::string& dir, const std::string& name);

}  // namespace veld::sim
