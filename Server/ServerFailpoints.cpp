/*
 * Builds the process-wide failpoint set on first use.
 */
#include "Server/ServerFailpoints.h"

namespace tavrin::ServerFailpoints {

FailpointSet& Points() {
  static FailpointSet points(kEnvironmentVariable, kExitCode);
  return points;
}

}  // namespace tavrin::ServerFailpoints
