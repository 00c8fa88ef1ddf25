/*
 * Compares a record file with the text to be saved and writes only on a difference. Both save
 * functions ask FileHolds first and report success at once on a match; otherwise one hands over to
 * the safe save, the other to a replacement without flushes. Any doubt while comparing counts as a
 * difference, costing at most a needless write.
 */
#include "Workspace/store/MetadataFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tavrin::metadata {

bool FileHolds(const std::string& path, std::string_view text) {
  // With O_NOFOLLOW a symbolic link at the path fails to open, so it never counts as holding the
  // text.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool same = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == text.size()) {
    std::string held(text.size(), '\0');
    std::size_t got = 0;
    while (got < held.size()) {
      const ssize_t n = ::read(fd, held.data() + got, held.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // One byte more would mean the file grew meanwhile.
    char more = 0;
    same = got == held.size() && held == text && ::read(fd, &more, 1) == 0;
  }
  ::close(fd);
  return same;
}

bool SaveTextIfChanged(std::string_view text, const std::string& path) {
  if (FileHolds(path, text)) return true;
  return Utils::SaveTextToFile(text, path, std::nullopt, true);
}

bool ReplaceTextIfChanged(std::string_view text, const std::string& path, void (*beforeMove)()) {
  if (FileHolds(path, text)) return true;
  try {
    // A bare name such as "a.json" has an empty parent, leaving no folder to create.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder);
    Utils::ReplaceFileWithoutFlush(path, text, beforeMove);
    return true;
  } catch (const std::exception& e) {
    Utils::LogFileFailure("save", path, e);
    return false;
  }
}

}  // namespace tavrin::metadata
