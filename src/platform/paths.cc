#include "platform/paths.h"

#include <cstdlib>

namespace veld::platform {

InstancePaths::InstancePaths(std::string root) : root_(std::move(root)) {
  if (root_.empty() || root_.back() != '/') root_.push_back('/');
}

InstancePaths InstancePaths::FromEnvironment() {
  const char* root = std::getenv("VELDGATE_ROOT");
  return InstancePaths(root != nullptr ? root : "/");
}

}  // namespace veld::platform
