#include "base/startup_error.h"

#include "platform/file_util.h"

namespace veld {

void WriteStartupError(const platform::InstancePaths& paths, const char* text) {
  platform::WriteFileAtomically(paths.StartupErrorFile(), text);
}

}  // namespace veld
