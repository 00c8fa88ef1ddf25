#pragma once
// For tests of work that must still end when the system refuses new threads: holds this process's
// address space to a little more than it uses now, so new thread stacks cannot be mapped. Call it
// in a child of EXPECT_EXIT only; it ends the process with 3 when the limit cannot be set.
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace tavrin::testing_limits {

inline void HoldAddressSpaceNearCurrentUse() {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (24u << 20);
  const rlimit cap{limit, limit};
  if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
}

}  // namespace tavrin::testing_limits
