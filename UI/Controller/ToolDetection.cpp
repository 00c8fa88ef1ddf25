/*
 * Finds installed compare and merge programs by searching the PATH folders for their command
 * names, and adds a preset with the full path for each one found. The search stops at the first
 * match, so earlier folders win.
 */
#include "UI/Controller/ToolDetection.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tavrin {

std::optional<std::string> FindExecutableOnPath(std::string_view program) {
  if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view folders(path);
  while (!folders.empty()) {
    const auto colon = folders.find(':');
    // "/usr/bin::/bin" gives "/usr/bin", an empty part that is skipped, then "/bin". Without a
    // colon, substr takes the whole remainder.
    const std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(folder) / program;
    std::error_code ec;
    // The regular-file test is needed because directories can pass X_OK too. With the error code,
    // a folder that cannot be read counts as no match instead of throwing.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
  }
  return std::nullopt;
}

bool AutoDetectDiffTools(DiffMergeTools& tools) {
  bool found = false;
  if (auto path = FindExecutableOnPath("bcompare")) {
    tools.AddBeyondCompare(*path);
    // The preset compares with the Windows helper "BComp.exe" beside the program; on Linux the
    // program itself compares.
    if (Tool* tool = tools.GetDiffToolByAppName("Beyond Compare")) tool->CompareExecutable = *path;
    found = true;
  }
  if (auto path = FindExecutableOnPath("meld")) {
    tools.AddMeld(*path);
    found = true;
  }
  if (auto path = FindExecutableOnPath("kdiff3")) {
    tools.AddKDiff3(*path);
    found = true;
  }
  if (auto path = FindExecutableOnPath("code")) {
    tools.AddVSCode(*path);
    found = true;
  }
  return found;
}

}  // namespace tavrin
