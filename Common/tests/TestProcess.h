#pragma once
// Programs run to their end, temporary folders and files, under the names the foundation's and the
// file server's tests knew them by; the test-support library does the work (TestSupport/Process.h,
// TestSupport/TestFolders.h).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestSupport/Process.h"
#include "TestSupport/TestFolders.h"

namespace tavrin::testing {

using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::WriteFile;
using TempDir = testsupport::TempFolder;

// Standard input from the text, standard output collected, standard error discarded.
inline ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = {}) {
  testsupport::ProcessStart start;
  start.Arguments = argv;
  start.Errors = testsupport::Redirect::Null();
  return testsupport::RunToEnd(std::move(start), input);
}

// Lower-case hexadecimal digits of the bytes.
inline std::string ToHex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

}  // namespace tavrin::testing
