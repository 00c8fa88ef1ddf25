/*
 * Builds one shared failpoint set on the first call, even under concurrent callers.
 */
#include "FileServer/FileServerFailpoints.h"

namespace tavrin::FileServerFailpoints {

FailpointSet& Points() {
  static FailpointSet points(kEnvironmentVariable, kExitCode);
  return points;
}

}  // namespace tavrin::FileServerFailpoints
