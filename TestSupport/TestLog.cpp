/*
 * Sends the process log to a temporary file and reads it back for the tests. The constructor
 * configures and probes the log once, and each query reads the whole file again, so it sees what
 * has been written up to then.
 */
#include "TestSupport/TestLog.h"

#include <unistd.h>

#include <atomic>
#include <sstream>

#include "Common/base/LogManager.h"
#include "TestSupport/TestFolders.h"

namespace tavrin::testsupport {

namespace fs = std::filesystem;

TestLog& TestLog::Instance() {
  static TestLog log;
  return log;
}

TestLog::TestLog() {
  path_ = fs::temp_directory_path() / ("tavrin-tests-" + std::to_string(::getpid()) + ".log");
  std::error_code ignored;
  // Clears a file left by an earlier process that had the same id.
  fs::remove(path_, ignored);
  LogManager::Configure(path_.string(), false);
  const std::string probe = "probe-" + std::to_string(::getpid());
  LogManager::Write("[test-log-probe]", "INFO", probe);
  // The probe is found only if the log really writes to path_, which tells whether the
  // configuration above took hold.
  available_ = Content().find(probe) != std::string::npos;
}

TestLog::~TestLog() {
  std::error_code ignored;
  fs::remove(path_, ignored);
}

std::string TestLog::Content() const { return ReadFile(path_); }

std::vector<std::string> TestLog::LinesOf(const std::string& logger) const {
  std::vector<std::string> lines;
  std::istringstream in(Content());
  std::string line;
  const std::string marker = " " + logger + ": ";
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto at = line.find(marker);
    // For logger "[net-1]", the line "ERROR x [net-1]: lost" becomes "ERROR|lost".
    if (at != std::string::npos) lines.push_back(line.substr(0, 5) + "|" + line.substr(at + marker.size()));
  }
  return lines;
}

bool TestLog::Has(const std::string& logger, const std::string& levelAndText) const {
  for (const auto& line : LinesOf(logger))
    if (line == levelAndText) return true;
  return false;
}

bool TestLog::HasPrefix(const std::string& logger, const std::string& levelAndTextPrefix) const {
  for (const auto& line : LinesOf(logger))
    if (line.rfind(levelAndTextPrefix, 0) == 0) return true;
  return false;
}

std::string UniqueLoggerName(const std::string& base) {
  static std::atomic<int> counter{0};
  // Counts from 1 within the process: base "net" first gives "[net-1]".
  return "[" + base + "-" + std::to_string(++counter) + "]";
}

}  // namespace tavrin::testsupport
