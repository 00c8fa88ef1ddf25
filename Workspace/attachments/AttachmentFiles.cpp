/*
 * Turns user text into attachment keys and moves attachment bytes between local paths and
 * attachment folders. Keys are settled first, then a download target is resolved, and then a copy
 * runs. Both copy functions end in ReplaceFileInFolder, which gets an open source, an open folder
 * and a temporary name. No state is shared between calls, and failures come back as an empty
 * result or as false, with a reason where the function takes one.
 */
#include "Workspace/attachments/AttachmentFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Common/base/TavrinRequest.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/files/FileCopy.h"
#include "Common/files/UniqueFd.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/WhiteSpace.h"

namespace fs = std::filesystem;

namespace tavrin::attachments {

namespace {

// The name a copy is written under beside its target before it replaces it.
std::string TemporaryNameFor(const std::string& name) { return "." + name + ".tavrin-part"; }

}  // namespace

// Trimming and lower-casing come before the check, so " Notes.TXT " is tested, and returned if
// valid, as "notes.txt".
std::optional<std::string> NormalizeKey(std::string_view text) {
  std::string key = Utils::ToLowerInvariant(TrimBlank(text));
  if (!TavrinRequest::Validation::IsValidChangeListAttachmentKey(key)) return std::nullopt;
  return key;
}

// Both separators count, so "C:\logs\Trace.txt" is tested as "trace.txt". Text that ends in a
// separator leaves an empty name for the check.
std::optional<std::string> KeyFromName(std::string_view text) {
  const auto cut = text.find_last_of("/\\");
  return NormalizeKey(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

std::string FileNameOf(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The error code overload turns a failed lookup into false instead of an exception. Symbolic links
// are followed.
bool IsExistingFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}

std::optional<std::string> ResolveDownloadTarget(const std::string& targetPath, const std::string& key,
                                                 std::string& reason) {
  std::error_code ec;
  const fs::path target(targetPath);
  // The ending is tested as text because a folder that does not exist yet cannot be recognised on
  // disk. With key "a.txt", "out/" gives "out/a.txt", while a missing "out" is taken as the file
  // itself.
  const bool folderNamed = !targetPath.empty() && (targetPath.back() == '/' || targetPath.back() == '\\');
  if (folderNamed || fs::is_directory(target, ec)) {
    fs::create_directories(target, ec);
    if (ec) {
      reason = ec.message();
      return std::nullopt;
    }
    return (target / key).string();
  }
  // A bare file name has no parent, so there is no folder to make.
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      reason = ec.message();
      return std::nullopt;
    }
  }
  return target.string();
}

bool CopyAttachmentFile(const std::string& source, const std::string& target, std::string& reason) {
  struct stat from {
  }, to{};
  if (::stat(source.c_str(), &from) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  // The very same file (the path given is the attachment's own): there is nothing to copy.
  if (::stat(target.c_str(), &to) == 0 && from.st_dev == to.st_dev && from.st_ino == to.st_ino) return true;
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    reason = std::strerror(errno);
    return false;
  }
  const fs::path path(target);
  // A bare file name lands in the current directory, which needs "." as a path that can be opened.
  const std::string folderPath = path.has_parent_path() ? path.parent_path().string() : std::string(".");
  UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    reason = std::strerror(errno);
    return false;
  }
  const std::string name = path.filename().string();
  // ReplaceFileInFolder reports size and hash, which this copy has no use for; CopyIntoFolder
  // passes them to its caller.
  std::int64_t size = 0;
  UInt128 md5 = 0;
  return ReplaceFileInFolder(folder.Get(), name, TemporaryNameFor(name), in.Get(), size, md5, reason);
}

bool CopyIntoFolder(const std::string& source, const std::string& folder, const std::string& key, std::int64_t& size,
                    UInt128& md5, std::string& reason) {
  std::error_code error;
  const ConfinedFolder into = ConfinedFolder::Open(folder, true, error);
  if (!into.IsOpen()) {
    reason = ConfinedFolder::Describe(error);
    return false;
  }
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    reason = std::strerror(errno);
    return false;
  }
  return ReplaceFileInFolder(into.Descriptor(), key, TemporaryNameFor(key), in.Get(), size, md5, reason);
}

}  // namespace tavrin::attachments
