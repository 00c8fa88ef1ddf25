// Move and rename of files and folders as pending file operations, applied on disk and in the
// model once the server accepts them; and the removal of the empty folders a move leaves behind.
#include <algorithm>
#include <filesystem>

#include "Common/Text.h"
#include "Workspace/Workspace.h"

namespace tavrin {

namespace fs = std::filesystem;

FileOpResult Workspace::Move(RequestMove& request) {
  (void)request;
  DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_Exception, "Move is not available yet.");
  FileOpResult result(ResultCode::Failed);
  result.Msg = "Move is not available yet.";
  return result;
}

TavrinResult Workspace::Rename(RequestRename& request) {
  (void)request;
  DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_Exception, "Rename is not available yet.");
  TavrinResult result(ResultCode::Failed);
  result.Msg = "Rename is not available yet.";
  return result;
}

namespace {

// The path without "." and ".." parts and without a trailing separator.
std::string NormalFolder(const std::string& path) {
  std::string text = fs::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool IsSameOrBelow(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

}  // namespace

void Workspace::RemoveEmptyDirectories(const std::string& fullPath) {
  const std::string folder = NormalFolder(fullPath);
  const std::string root = NormalFolder(workspacePath_);
  // Only folders of the workspace are cleaned; the workspace folder itself always stays.
  if (!IsSameOrBelow(folder, root)) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_Exception,
                                 "Empty folders are removed only inside the workspace, not in " + folder + ".");
    return;
  }
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  std::vector<std::string> below;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError) && !it->is_symlink(typeError)) below.push_back(it->path().string());
  }
  if (ec) below.clear();  // a folder that cannot be listed is left as it is
  std::stable_sort(below.begin(), below.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  below.push_back(folder);
  for (const auto& path : below) {
    if (path == root) continue;
    std::error_code removeError;
    if (fs::is_empty(path, removeError) && !removeError) fs::remove(path, removeError);
  }
}

void Workspace::QueueMoveDirectoryCleanup(std::set<std::string>& folders, const std::string& fullFilePath) const {
  const std::string root = NormalFolder(workspacePath_);
  std::string folder = NormalFolder(fs::path(fullFilePath).lexically_normal().parent_path().string());
  while (IsSameOrBelow(folder, root)) {
    folders.insert(folder);
    if (folder == root) break;
    folder = fs::path(folder).parent_path().string();
  }
}

}  // namespace tavrin
