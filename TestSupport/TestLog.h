#pragma once
// The process log of a test program: one temporary file, configured on first use and removed when
// the program ends, which the tests read back to check what a component logged.
//
// The first configuration of a process's log is the one that holds. When something else configured
// it before the first use here, Available() is false and the tests that read the log say so.
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::testsupport {

class TestLog {
 public:
  static TestLog& Instance();
  ~TestLog();
  TestLog(const TestLog&) = delete;
  TestLog& operator=(const TestLog&) = delete;

  bool Available() const { return available_; }
  const std::filesystem::path& Path() const { return path_; }
  // Everything written so far.
  std::string Content() const;
  // The lines of one logger: "<level>|<text after '<logger>: '>", the level as written (five
  // characters).
  std::vector<std::string> LinesOf(const std::string& logger) const;
  bool Has(const std::string& logger, const std::string& levelAndText) const;
  bool HasPrefix(const std::string& logger, const std::string& levelAndTextPrefix) const;

 private:
  TestLog();
  std::filesystem::path path_;
  bool available_ = false;
};

// A logger name unique to the calling test: "[<base>-<n>]".
std::string UniqueLoggerName(const std::string& base);

}  // namespace tavrin::testsupport
