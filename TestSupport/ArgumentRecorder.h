#pragma once
// Reads what the argument recorder (Common/tests/recorder/ArgumentRecorder.cpp) wrote about how
// it was started. TAVRIN_ARGUMENT_RECORDER names the program (a definition every program that
// links the test-support library gets).
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testsupport {

struct RecordedStart {
  std::string WorkingDirectory;
  bool StdinIsNull = false;
  bool StdoutIsNull = false;
  int DescriptorsFrom3 = -1;
  std::vector<std::string> Arguments;
};

inline std::optional<RecordedStart> ReadRecordedStart(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RecordedStart start;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\0', begin);
    if (end == std::string::npos) end = text.size();
    const std::string record = text.substr(begin, end - begin);
    begin = end + 1;
    if (record.rfind("cwd:", 0) == 0)
      start.WorkingDirectory = record.substr(4);
    else if (record.rfind("stdin:", 0) == 0)
      start.StdinIsNull = record.substr(6) == "null";
    else if (record.rfind("stdout:", 0) == 0)
      start.StdoutIsNull = record.substr(7) == "null";
    else if (record.rfind("fds:", 0) == 0)
      start.DescriptorsFrom3 = std::stoi(record.substr(4));
    else if (record.rfind("arg:", 0) == 0)
      start.Arguments.push_back(record.substr(4));
  }
  return start;
}

}  // namespace tavrin::testsupport

// The names the tests knew this support by.
namespace tavrin::testing {
using testsupport::ReadRecordedStart;
using testsupport::RecordedStart;
}  // namespace tavrin::testing
