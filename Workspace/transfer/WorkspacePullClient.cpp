// The workspace's preferred file-server endpoints, and the copies from the engine's own folders
// into the workspace (through the transfer journal, TransferJournal.h). The file servers' side is
// FileServerClient's (FileServerClient.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "Common/base/Version.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/files/FileCopy.h"
#include "Common/files/FileStreamCombiner.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/net/UtilsEndpoints.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/fileserver/FileServerAuth.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/transfer/FileServerClient.h"
#include "Workspace/transfer/TransferJournal.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Stores two endpoint settings under the global mutex and copies a list of files from a confined
// folder to the same relative paths under the workspace root. A copy run journals the target and
// temporary path of every file first, then handles the files in list order, and removes the
// journal once the loop ends. Each file's content goes through a temporary name in the target's
// own folder, and the journal and the copy must both take that name from this one function.
PathComponent TemporaryNameFor(const RelativePath& target) { return FileServerClient::TemporaryNameFor(target); }

}  // namespace

// ---- Endpoints ----

bool Workspace::SetFSPreferredEndpoints(const std::optional<WorkspaceDesc::PreferredEndpoint>& primary,
                                        const std::optional<WorkspaceDesc::PreferredEndpoint>& secondary) {
  return ExecuteActionInGlobalMutex([&] {
    {
      // The lock covers just the two assignments, so a reader never sees one new endpoint beside
      // one old; Save runs after its release, still inside the global mutex. An empty optional
      // clears that preference.
      std::lock_guard guard(settingsLock_);
      settings_.PrimaryFS = primary;
      settings_.SecondaryFS = secondary;
    }
    Save();
  });
}

// ---- Copies from the engine's own folders into the workspace ----

TavrinResult Workspace::CopyIntoWorkspace(const ConfinedFolder& source, const std::vector<RelativePath>& files,
                                          const std::function<void(std::size_t, bool)>& each) {
  std::vector<TransferJournal::Entry> journal;
  for (const auto& file : files) {
    // Refused before the journal is written, so one bad path stops the whole batch with nothing
    // copied.
    if (file.empty()) return TavrinResult(ResultCode::Failed, std::string("/: not a file of the workspace"));
    // Revision -1: the next start-up only removes the temporary file; the content is the copy's.
    journal.push_back({"/" + file.str(), "/" + (file.Parent() / TemporaryNameFor(file)).str(), -1});
  }
  if (TavrinResult appended = transferJournal_->Append(journal); !appended.Succeeded()) return appended;
  std::error_code error;
  const ConfinedFolder root = ConfinedFolder::Open(workspacePath_, false, error);
  if (!root.IsOpen()) {
    transferJournal_->Remove();
    return TavrinResult(ResultCode::Failed, workspacePath_ + ": " + ConfinedFolder::Describe(error));
  }
  TavrinResult outcome(ResultCode::Ok);
  // The first failure ends the loop: files already replaced stay replaced, and later ones get no
  // callback.
  for (std::size_t index = 0; outcome.Succeeded() && index < files.size(); ++index) {
    const RelativePath& file = files[index];
    UniqueFd from = source.IsOpen() ? source.OpenBeneath(file, O_RDONLY | O_NOFOLLOW, 0, error) : UniqueFd();
    // A missing file is skipped, not failed. If the source folder itself is not open, every file
    // is skipped and the result is still Ok.
    if (!from && (!source.IsOpen() || error == std::errc::no_such_file_or_directory)) {
      if (each) each(index, false);
      continue;
    }
    // True means the copy is about to be tried, not that it succeeded.
    if (each) each(index, true);
    // When the source could not be opened, OpenFolder is not called, so the error still holds that
    // cause for the message below.
    UniqueFd folder = from ? root.OpenFolder(file.Parent(), true, error) : UniqueFd();
    std::int64_t size = 0;
    UInt128 md5 = 0;
    std::string reason;
    if (!folder) {
      reason = ConfinedFolder::Describe(error);
    } else if (ReplaceFileInFolder(folder.Get(), std::string(file.FileName()), TemporaryNameFor(file).str(), from.Get(),
                                   size, md5, reason,
                                   [] { WorkspaceFailpoints::Hit(WorkspaceFailpoints::kCopyBeforeFileReplaced); })) {
      continue;
    }
    outcome = TavrinResult(ResultCode::Failed, "/" + file.str() + ": " + reason);
  }
  transferJournal_->Remove();
  return outcome;
}

}  // namespace tavrin
