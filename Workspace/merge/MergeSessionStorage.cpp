/*
 * Manages a session's folder of checkpoints and stored outputs, and decides whether a resolved
 * item still fits the files it was resolved from. StoreOutput copies a merge result into the
 * folder and fingerprints that copy; IsDrifted later captures the files again and compares.
 * ValidateSessionForDrift runs that test over a session, using the active plan's required action
 * to leave some items out, and resets items that fail. The source fingerprint is only compared and
 * cleared here, so whoever marks an item Resolved must have set it, or the next check sends the
 * item back to Pending.
 */
#include "Workspace/merge/MergeSessionStorage.h"

#include <filesystem>

#include "Common/Localization/DiagTextId.h"
#include "Common/files/UtilsFiles.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "Workspace/WorkspaceNodes.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Absent and blank count the same, so a false result also means the optional may be dereferenced.
bool IsBlankStoredText(const std::optional<std::string>& text) { return !text || IsBlank(*text); }

// The error_code overload makes a path that cannot be examined read as missing instead of
// throwing. A directory gives false as well.
bool StoragePathExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

// The pointer leads into the session's own PlanSnapshots and is good only while that list is
// unchanged. The empty id is tested first so that "no active plan" cannot match a snapshot whose
// id is empty too.
const MergeResolutionPlanSnapshot* FindActivePlanSnapshot(const MergeResolutionSession& session) {
  if (session.ActivePlanSnapshotId.IsEmpty() || !session.PlanSnapshots) return nullptr;
  for (const auto& snapshot : *session.PlanSnapshots)
    if (snapshot && snapshot->SnapshotId == session.ActivePlanSnapshotId) return &*snapshot;
  return nullptr;
}

// Searches the active snapshot alone; a plan item for the same session item in another snapshot is
// ignored.
const MergeResolutionPlanItem* FindActivePlanItem(const MergeResolutionSession& session, const Guid& itemId) {
  if (itemId.IsEmpty()) return nullptr;
  const auto* snapshot = FindActivePlanSnapshot(session);
  if (!snapshot || !snapshot->Items) return nullptr;
  for (const auto& item : *snapshot->Items)
    if (item && item->SessionItemId == itemId) return &*item;
  return nullptr;
}

// An empty id is not refused here, so a caller that may hold one tests it first, as
// FindMergeResolutionSessionItemById does.
const MergeResolutionSessionItem* FindSessionItem(const MergeResolutionSession& session, const Guid& itemId) {
  if (!session.Items) return nullptr;
  for (const auto& item : *session.Items)
    if (item && item->ItemId == itemId) return &*item;
  return nullptr;
}

// None covers a missing active plan, a missing plan item and a planned None alike.
// ValidateSessionForDrift checks such items rather than skipping them.
MergeResolutionRequiredAction GetMergeResolutionRequiredAction(const MergeResolutionSession& session,
                                                               const Guid& itemId) {
  const auto* plan = FindActivePlanItem(session, itemId);
  return plan ? plan->RequiredAction : MergeResolutionRequiredAction::None;
}

// The parts are joined without adding a separator, so MetadataRoot() has to end with one.
std::string MergeSessionStorage::CheckpointDirectory(const Guid& sessionId) const {
  return host_.MetadataRoot() + "merge-sessions/checkpoints/" + sessionId.ToString();
}

// Only the last dot counts: "src/a.tar.gz" gives ".gz", while ".config", whose only dot comes
// first, gives "".
std::string MergeSessionStorage::ExtensionOf(const std::optional<std::string>& workspaceRelativePath) {
  if (!workspaceRelativePath) return {};
  return fs::path(*workspaceRelativePath).extension().string();
}

void MergeSessionStorage::LogException(const std::string& message) const {
  DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_Exception, message);
}

// Both outputs are zeroed before the first test, so no early return can leave a caller with values
// from a previous capture.
bool MergeSessionStorage::TryCaptureFileFingerprint(const std::string& path, UInt128& md5, std::int64_t& size) const {
  md5 = 0;
  size = 0;
  if (IsBlank(path) || !StoragePathExists(path)) return false;
  std::error_code ec;
  const auto length = fs::file_size(path, ec);
  if (ec) {
    LogException(ec.message() + " (" + path + ")");
    return false;
  }
  size = static_cast<std::int64_t>(length);
  md5 = Utils::CalculateMD5(path);
  // A zero hash for a file that has bytes is taken as a failed read. An empty file passes whatever
  // its hash is, with size 0.
  if (md5 == 0 && size != 0) {
    LogException("Cannot read " + path);
    size = 0;
    return false;
  }
  return true;
}

std::optional<std::string> MergeSessionStorage::WorkspaceFilePath(const MergeResolutionSessionItem& item) const {
  if (IsBlankStoredText(item.WorkspaceRelativePath)) return std::nullopt;
  // Confine serves only as the test that the path belongs to the workspace; the returned path is
  // built from the stored relative path. The file itself need not exist.
  const auto path = host_.Confine(*item.WorkspaceRelativePath, nullptr);
  if (!path || path->empty()) return std::nullopt;
  return host_.WorkspacePath() + *item.WorkspaceRelativePath;
}

std::optional<std::string> MergeSessionStorage::ContentPath(const MergeResolutionSessionItem& item) const {
  const auto direct = WorkspaceFilePath(item);
  // A file at the original place wins, so the move lookup runs only when nothing is there. If the
  // destination is missing too, the direct path is still returned, and the fingerprint capture in
  // IsDrifted then fails and reports the file as missing.
  if (direct && StoragePathExists(*direct)) return direct;
  if (const auto destination = MoveDestinationOf(item.WUID)) {
    const std::string moved = host_.WorkspacePath() + destination->Name();
    if (StoragePathExists(moved)) return moved;
  }
  return direct;
}

std::shared_ptr<WorkspaceFile> MergeSessionStorage::MoveDestinationOf(std::uint64_t wuid) const {
  const auto file = host_.FileByWUID(wuid);
  const auto link = file ? host_.LinkForPath(file->Name()) : nullptr;
  if (!link) return nullptr;
  // The first "delete" operation whose destination is found and accepted by Confine wins; one that
  // leads nowhere usable is passed over and the search goes on.
  for (const auto& operation : host_.LocalFileOps(wuid)) {
    if (!operation || operation->Op.value_or("") != "delete" || !operation->MD) continue;
    const auto destination = link->GetWorkspaceFileByRUID(operation->MD->UID);
    if (destination && host_.Confine(destination->Name(), nullptr)) return destination;
  }
  return nullptr;
}

// CheckpointRef is set only after the copy succeeded, so a failed save leaves the earlier
// reference in place. Naming the copy by item id keeps files of the same name from different
// directories apart.
bool MergeSessionStorage::SaveCheckpoint(const MergeResolutionSession& session, MergeResolutionSessionItem& item) {
  if (IsBlankStoredText(item.WorkspaceRelativePath)) return false;
  if (!host_.FileExistsInWorkspace(*item.WorkspaceRelativePath)) return false;
  try {
    const std::string folder = CheckpointDirectory(session.SessionId);
    fs::create_directories(folder);
    const std::string checkpoint = folder + "/" + item.ItemId.ToString() + ExtensionOf(item.WorkspaceRelativePath);
    std::string reason;
    if (!host_.CopyFileOutOfWorkspace(*item.WorkspaceRelativePath, checkpoint, reason)) {
      LogException(reason + " (" + *item.WorkspaceRelativePath + ")");
      return false;
    }
    item.CheckpointRef = checkpoint;
    return true;
  } catch (const std::exception& e) {
    LogException(e.what());
    return false;
  }
}

// Leaves the item untouched: its status and fingerprints are the caller's to update after the file
// is back.
bool MergeSessionStorage::RestoreCheckpoint(const MergeResolutionSessionItem& item) {
  if (IsBlankStoredText(item.CheckpointRef) || IsBlankStoredText(item.WorkspaceRelativePath) ||
      !StoragePathExists(*item.CheckpointRef))
    return false;
  std::string reason;
  if (!host_.CopyFileIntoWorkspace(*item.CheckpointRef, *item.WorkspaceRelativePath, reason)) {
    LogException(reason + " (" + *item.WorkspaceRelativePath + ")");
    return false;
  }
  return true;
}

// A failed capture zeroes the output fields, which IsDrifted reads as missing metadata. A blank
// path returns earlier and leaves them as they were.
bool MergeSessionStorage::SetResolvedOutputFingerprint(MergeResolutionSessionItem& item,
                                                       const std::string& path) const {
  if (IsBlank(path)) return false;
  UInt128 md5 = 0;
  std::int64_t size = 0;
  if (TryCaptureFileFingerprint(path, md5, size)) {
    item.ResolvedOutputMD5 = md5;
    item.ResolvedOutputFileSize = size;
    return true;
  }
  item.ResolvedOutputMD5 = 0;
  item.ResolvedOutputFileSize = 0;
  return false;
}

// MD5 0 together with size 0 is the mark for "no fingerprint" that IsDrifted tests, so the two
// must be cleared as a pair.
void MergeSessionStorage::ClearResolvedItemFingerprints(MergeResolutionSessionItem& item) {
  item.ResolvedSourceMD5 = item.ResolvedOutputMD5 = 0;
  item.ResolvedSourceFileSize = item.ResolvedOutputFileSize = 0;
}

// For "src/main.cpp" the copy is named "<item id>.merged.cpp"; a path without an extension gives
// "<item id>.merged.tmp". The fingerprint is taken from the stored copy, because that is the file
// IsDrifted reads later.
bool MergeSessionStorage::StoreOutput(const Guid& sessionId, MergeResolutionSessionItem& item,
                                      const std::string& outputPath) {
  if (sessionId.IsEmpty() || IsBlank(outputPath) || !StoragePathExists(outputPath)) return false;
  try {
    const std::string folder = CheckpointDirectory(sessionId) + "/outputs";
    fs::create_directories(folder);
    std::string extension = ExtensionOf(item.WorkspaceRelativePath);
    if (extension.empty()) extension = ".tmp";
    const std::string stored = folder + "/" + item.ItemId.ToString() + ".merged" + extension;
    // Storing again for the same item replaces its earlier output; without overwrite_existing the
    // second copy would throw.
    fs::copy_file(outputPath, stored, fs::copy_options::overwrite_existing);
    item.MergeOutputFile = stored;
    return SetResolvedOutputFingerprint(item, stored);
  } catch (const std::exception& e) {
    LogException(e.what());
    return false;
  }
}

// Only Resolved items can drift. The source is tested before the output, and reason holds the
// first mismatch found, or stays empty when the result is false.
bool MergeSessionStorage::IsDrifted(const MergeResolutionSessionItem& item, std::string& reason) const {
  reason.clear();
  if (item.Status != MergeResolutionItemStatus::Resolved) return false;
  if (IsBlankStoredText(item.WorkspaceRelativePath)) {
    reason = "Workspace file path is missing. Re-merge is required.";
    return true;
  }
  UInt128 md5 = 0;
  std::int64_t size = 0;
  const auto content = ContentPath(item);
  if (!content || !TryCaptureFileFingerprint(*content, md5, size)) {
    reason = "Workspace file is missing or unreadable. Re-merge is required.";
    return true;
  }
  if (item.ResolvedSourceMD5 == 0 && item.ResolvedSourceFileSize == 0) {
    reason = "Resolution source metadata is missing. Re-merge is required.";
    return true;
  }
  // Either difference is enough: an edit that keeps the size at 120 bytes is still caught by its
  // MD5.
  if (md5 != item.ResolvedSourceMD5 || size != item.ResolvedSourceFileSize) {
    reason = "Workspace file changed since this resolution. Re-merge is required.";
    return true;
  }
  // Without an outstanding accept step the stored output no longer matters, so a matching source
  // settles it.
  if (!item.NeedsAcceptStep) return false;
  if (IsBlankStoredText(item.MergeOutputFile) || !StoragePathExists(*item.MergeOutputFile)) {
    reason = "Resolution output is missing. Re-merge is required.";
    return true;
  }
  if (item.ResolvedOutputMD5 == 0 && item.ResolvedOutputFileSize == 0) {
    reason = "Resolution output metadata is missing. Re-merge is required.";
    return true;
  }
  // Reuses md5 and size, so the source comparison has to be finished before this call.
  if (!TryCaptureFileFingerprint(*item.MergeOutputFile, md5, size)) {
    reason = "Resolution output cannot be validated. Re-merge is required.";
    return true;
  }
  if (md5 != item.ResolvedOutputMD5 || size != item.ResolvedOutputFileSize) {
    reason = "Resolution output changed since this resolution. Re-merge is required.";
    return true;
  }
  return false;
}

// CheckpointRef is kept, so the checkpoint can still be restored. The stored output stays on disk
// but is no longer referenced.
void MergeSessionStorage::ResetForDrift(MergeResolutionSessionItem& item, const std::string& reason) const {
  item.Status = MergeResolutionItemStatus::Pending;
  item.StrategyUsed = MergeResolutionStrategy::ManualCompare;
  item.NeedsAcceptStep = false;
  item.MergeOutputFile.reset();
  item.LastErrorCode = ResultCode::FailedParameterValidation;
  item.LastErrorMessage = reason;
  // Negative revisions are raised to 0 before the cast; -1 would otherwise become 4294967295.
  item.CurrentRevision = static_cast<std::uint32_t>(std::max(0, host_.CurrentRevision(item.WUID)));
  ClearResolvedItemFingerprints(item);
}

// Changes the session in memory only. A true result tells the caller that stats and the sessions
// file are now out of date.
bool MergeSessionStorage::ValidateSessionForDrift(MergeResolutionSession& session) const {
  if (!session.Items || session.Items->empty()) return false;
  bool reset = false;
  for (auto& item : *session.Items) {
    if (!item) continue;
    const auto action = GetMergeResolutionRequiredAction(session, item->ItemId);
    if (action == MergeResolutionRequiredAction::AutomaticNoOp) continue;
    // A structural choice other than MergeContent is not tied to file contents, so the item is not
    // compared. With None or MergeContent it is checked like the others.
    if (action == MergeResolutionRequiredAction::ManualStructuralResolution &&
        item->StructuralResolution != MergeResolutionStructuralResolution::None &&
        item->StructuralResolution != MergeResolutionStructuralResolution::MergeContent)
      continue;
    std::string reason;
    if (IsDrifted(*item, reason)) {
      ResetForDrift(*item, reason);
      reset = true;
    }
  }
  return reset;
}

void MergeSessionStorage::DeleteArtifacts(const MergeResolutionSession& session) const {
  std::error_code ec;
  const std::string folder = CheckpointDirectory(session.SessionId);
  // A session that never stored anything has no folder, which is not an error.
  if (!fs::exists(folder, ec)) return;
  fs::remove_all(folder, ec);
  if (ec) LogException(ec.message() + " (" + folder + ")");
}

}  // namespace tavrin
