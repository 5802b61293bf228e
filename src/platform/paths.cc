/*
 * Builds an instance root that always ends with '/', taken from VELDGATE_ROOT or "/", and checks
 * that an instance exists by opening its registry file read-only.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace veld::platform {

InstancePaths::InstancePaths(std::string root) : root_(std::move(root)) {
  // An empty root becomes "/" and "/srv/gw" becomes "/srv/gw/", so Below can append without a
  // separator.
  if (root_.empty() || root_.back() != '/') root_.push_back('/');
}

InstancePaths InstancePaths::FromEnvironment() {
  const char* root = std::getenv("VELDGATE_ROOT");
  return InstancePaths(root != nullptr ? root : "/");
}

bool CheckInstance(const InstancePaths& paths, std::string* error) {
  const std::string file = paths.RegistryFile();
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) {
    *error = "no instance below " + paths.root() + "; make one with veldgate-setup";
  } else {
    *error = "cannot read the instance below " + paths.root() + ": " + file + ": " + strerror(err);
  }
  return false;
}

}  // namespace veld::platform
