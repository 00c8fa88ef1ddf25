/*
 * Downloads one revision of a file into a new private folder and records where it landed. Pull
 * makes the folder, hands it to folder_, has the host pull into it and sets path_ if a regular
 * file arrived. Fetch wraps Pull for a WorkspaceFile and is stricter: a missing file is a failure
 * there, and its failures carry a message.
 */
#include "Workspace/merge/FetchedRevision.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "Common/files/RelativePath.h"
#include "Common/text/WhiteSpace.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/merge/MergeSessionPlanners.h"

namespace tavrin {

namespace {

// "<metadata root>undo/XXXXXX": a new folder only this user can enter. The parent is made 0700
// too and must be a real folder, not a link placed there.
std::optional<std::string> MakePrivateFolder(const std::string& metadataRoot, std::string& error) {
  const std::string parent = metadataRoot + "undo";
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + parent + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  // An existing parent is accepted above, so its kind and owner are checked here; lstat is used
  // because stat would accept a link to a folder.
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    error = parent + " is not a folder of this user";
    return std::nullopt;
  }
  std::string pattern = parent + "/XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern then holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "cannot create a temporary folder below " + parent + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return pattern;
}

}  // namespace

TavrinResult FetchedRevision::Pull(MergeHost& host, RepositoryLink& link, const std::string& workspaceName,
                                   std::uint64_t ruid, std::uint32_t revision, Request& request) {
  // Cleared first so that a failed pull does not leave the path of an earlier one.
  path_.clear();
  std::string error;
  const auto made = MakePrivateFolder(host.MetadataRoot(), error);
  if (!made) return TavrinResult(ResultCode::Failed, error);
  // Owned before the pull starts, so the folder is cleaned up even when the pull fails.
  folder_.Reset(*made);
  const TavrinResult pulled =
      host.PullRevisionInto(link, link.WorkspaceNameToRepositoryName(workspaceName), ruid, revision, request, *made);
  if (pulled.Code != ResultCode::Ok) return pulled;
  // The pulled file sits at the link's root and the repository path below the folder.
  const auto relative = ConfineWorkspacePath(workspaceName);
  // A name that ConfineWorkspacePath refuses gives an empty path, and path_ then stays empty
  // though the pull's result is Ok.
  const std::string downloaded = relative ? relative->JoinTo(*made) : std::string();
  struct stat st {};
  if (!downloaded.empty() && ::stat(downloaded.c_str(), &st) == 0 && S_ISREG(st.st_mode)) path_ = downloaded;
  return pulled;
}

TavrinResult FetchedRevision::Fetch(MergeHost& host, RepositoryLink& link, const WorkspaceFile& file,
                                    std::uint32_t revision, Request& request) {
  const TavrinResult pulled = Pull(host, link, file.Name(), file.RUID(), revision, request);
  if (pulled.Code != ResultCode::Ok) {
    if (pulled.Msg && !IsBlank(*pulled.Msg)) return TavrinResult(ResultCode::Failed, *pulled.Msg);
    // Without a usable message the changelist is named instead; an unknown operation or an expired
    // owner shows as a question mark.
    const auto* record = MergeSessionPlanning::OperationOfRevision(file, revision);
    const auto owner = record ? record->OwnerChangeList.lock() : nullptr;
    return TavrinResult(ResultCode::Failed, "Failed to download revision from changelist " +
                                                (owner ? std::to_string(owner->Id) : std::string("?")) + ".");
  }
  if (path_.empty())
    return TavrinResult(ResultCode::Failed, std::string("downloaded revision file was not found in temporary output."));
  return TavrinResult(ResultCode::Ok);
}

}  // namespace tavrin
