#pragma once
// The storage folder of a merge-resolution session: "<metadata root>merge-sessions/checkpoints/
// <session id>". It holds the copy of each file taken when its item was planned (the checkpoint,
// "<item id><ext>"), the stored merge outputs ("outputs/<item id>.merged<ext>") and the inputs of
// some merges ("bases/"). Fingerprints (MD5 and size) tie a resolution to the contents it was made
// from; the drift check returns a resolved item to Pending when the workspace file or its stored
// output changed since.
//
// Thread contract: worker only. Nothing here takes the merge-session lock; callers that change
// listed items hold it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TavrinSCM/repository/MergeResolution.h"
#include "Workspace/merge/MergeHost.h"

namespace tavrin {

class MergeSessionStorage {
 public:
  explicit MergeSessionStorage(MergeHost& host) : host_(host) {}

  // The storage folder of a session (no lock needed).
  std::string CheckpointDirectory(const Guid& sessionId) const;
  // "<storage folder>/bases", the folder of merge inputs.
  std::string BasesDirectory(const Guid& sessionId) const { return CheckpointDirectory(sessionId) + "/bases"; }
  // The extension of an item's path with its dot, as the path gives it ("" when none).
  static std::string ExtensionOf(const std::optional<std::string>& workspaceRelativePath);

  // MD5 and size of the file; false (both 0) for a blank path, a missing or unreadable file.
  bool TryCaptureFileFingerprint(const std::string& path, UInt128& md5, std::int64_t& size) const;
  bool SaveCheckpoint(const MergeResolutionSession& session, MergeResolutionSessionItem& item);
  bool RestoreCheckpoint(const MergeResolutionSessionItem& item);
  bool StoreOutput(const Guid& sessionId, MergeResolutionSessionItem& item, const std::string& outputPath);
  bool SetResolvedOutputFingerprint(MergeResolutionSessionItem& item, const std::string& path) const;
  static void ClearResolvedItemFingerprints(MergeResolutionSessionItem& item);

  // The workspace folder followed by the item's path; nothing when the path is blank or not a
  // path of the workspace.
  std::optional<std::string> WorkspaceFilePath(const MergeResolutionSessionItem& item) const;
  // The item's current content, following a local move of the file.
  std::optional<std::string> ContentPath(const MergeResolutionSessionItem& item) const;
  // The file a local move of the file leads to (its "delete" operation's destination); null when
  // it was not moved or the destination is not a path of the workspace.
  std::shared_ptr<WorkspaceFile> MoveDestinationOf(std::uint64_t wuid) const;

  bool IsDrifted(const MergeResolutionSessionItem& item, std::string& reason) const;
  void ResetForDrift(MergeResolutionSessionItem& item, const std::string& reason) const;
  // Runs the drift test over the items the rules check; true when any item was reset.
  bool ValidateSessionForDrift(MergeResolutionSession& session) const;

  // Deletes the session's storage folder (a failure is logged and ignored).
  void DeleteArtifacts(const MergeResolutionSession& session) const;

 private:
  void LogException(const std::string& message) const;
  MergeHost& host_;
};

// The required action of the item's plan item in the active plan; None when there is none.
MergeResolutionRequiredAction GetMergeResolutionRequiredAction(const MergeResolutionSession& session,
                                                               const Guid& itemId);
// The active plan snapshot of the session, or null.
const MergeResolutionPlanSnapshot* FindActivePlanSnapshot(const MergeResolutionSession& session);
// The first plan item of the active snapshot for the session item, or null.
const MergeResolutionPlanItem* FindActivePlanItem(const MergeResolutionSession& session, const Guid& itemId);
// The session's own item of that id (in the session's list, not a copy of it), or null.
const MergeResolutionSessionItem* FindSessionItem(const MergeResolutionSession& session, const Guid& itemId);
// The elements of an optional list, read in place (an absent list reads as empty): a loop over
// `list.value_or(...)` would copy the whole list first.
template <typename T>
const std::vector<T>& ElementsOf(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> kEmpty;
  return list ? *list : kEmpty;
}

}  // namespace tavrin
