// The attachment tables of a workspace and their metadata files: one JSON list per workspace change
// list below the workspace's metadata folder, one per stash below the stash root. Loaded at
// start-up; written with the safe save whenever a table entry changes.
#include <filesystem>

#include "Common/base/TavrinRequest.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "Workspace/attachments/AttachmentFiles.h"
#include "Workspace/attachments/AttachmentHost.h"
#include "Workspace/attachments/WorkspaceAttachments.h"

namespace fs = std::filesystem;

namespace tavrin {

namespace {

using Validation = TavrinRequest::Validation;

// MetadataRoot() has to end in a separator, since none is added here. The result has none at its
// end, so the save adds "/" before the file name.
std::string WorkspaceCLMetadataFolder(const AttachmentHost& workspace) {
  return workspace.MetadataRoot() + "workspacecls/attachments";
}

// The "*.json" files directly in the folder, with their names less the extension.
std::vector<std::pair<std::string, fs::path>> JsonFilesIn(const std::string& folder) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  // The error_code overloads keep this from throwing: a missing folder gives an empty result, and
  // an error midway ends the loop with the files found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // A separate error code makes a failed type check skip this one entry; sharing ec would end
    // the whole loop.
    if (!it->is_regular_file(typeError) || it->path().extension() != ".json") continue;
    // Only the last extension goes: "42.json" gives "42", "a.b.json" gives "a.b".
    found.emplace_back(it->path().stem().string(), it->path());
  }
  return found;
}

// Gives the records in key order and drops the map keys, so each record must carry its own Key.
// The callers hold the table's lock while this runs.
ChangeListAttachmentList ListOf(const std::map<std::string, ChangeListAttachment>& table) {
  ChangeListAttachmentList list;
  for (const auto& [key, record] : table) list.push_back(record);
  return list;
}

}  // namespace

// Reads nothing from disk: both tables stay empty until the load methods run.
WorkspaceAttachments::WorkspaceAttachments(AttachmentHost& host) : host_(host) {}

// ---- Paths ----

std::string WorkspaceAttachments::GetWorkspaceCLAttachmentsRoot(std::uint64_t clid) const {
  return host_.MetadataRoot() + "metadata/workspacecl-attachments/" + std::to_string(clid) + "/";
}

// The trailing slash lets a key be appended directly.
std::optional<std::string> WorkspaceAttachments::GetStashAttachmentsRoot(const std::string& guid) const {
  const auto root = host_.StashRootPath();
  const auto name = PathComponent::Make(guid);
  if (!root || !name) return std::nullopt;
  return *root + "/attachments/files/" + name->str() + "/";
}

// An empty string means no stash root or a refused GUID; callers must test for it before using the
// path.
std::string WorkspaceAttachments::StashMetadataPath(const std::string& guid) const {
  const auto root = host_.StashRootPath();
  const auto name = PathComponent::Make(guid);
  if (!root || !name) return std::string();
  return *root + "/attachments/metadata/" + name->str() + ".json";
}

// ---- Loading and saving ----

void WorkspaceAttachments::LoadWorkspaceChangeListAttachments() {
  // Built aside without the lock, then swapped in whole, so a concurrent copy sees either the old
  // table or the new one, never a half-loaded one.
  std::map<std::uint64_t, Table> loaded;
  for (const auto& [stem, path] : JsonFilesIn(WorkspaceCLMetadataFolder(host_))) {
    std::uint64_t clid = 0;
    if (!WorkspaceCL::TryParseId(stem, clid)) continue;
    const auto list = Utils::LoadAndDeserializeFromFile<ChangeListAttachmentList>(path.string(), std::nullopt, true);
    if (!list) continue;
    Table table;
    for (ChangeListAttachment record : *list) {
      // A record without a usable key falls back to its original file name; if that gives no valid
      // key either, the record is dropped.
      const std::string name = record.Key && !IsBlank(*record.Key) ? *record.Key : record.OriginalFilename.value_or("");
      const auto key = attachments::NormalizeKey(name);
      if (!key) continue;
      record.Key = *key;
      // The file name decides the change list: a record in 42.json gets CLID 42, whatever it had
      // stored.
      record.CLID = clid;
      // When two records normalize to the same key, the later one in the file wins.
      table[*key] = std::move(record);
    }
    if (!table.empty()) loaded[clid] = std::move(table);
  }
  std::lock_guard guard(workspaceCLLock_);
  workspaceCL_ = std::move(loaded);
}

void WorkspaceAttachments::LoadStashAttachments() {
  std::map<std::string, Table> loaded;
  // Without a stash root nothing is read, and the swap below empties the table.
  if (const auto root = host_.StashRootPath()) {
    for (const auto& [stem, path] : JsonFilesIn(*root + "/attachments/metadata")) {
      if (!Validation::IsValidString(stem, 1, 64)) continue;
      const auto list = Utils::LoadAndDeserializeFromFile<ChangeListAttachmentList>(path.string(), std::nullopt, true);
      if (!list) continue;
      Table table;
      for (ChangeListAttachment record : *list) {
        const auto key = attachments::NormalizeKey(record.Key.value_or(""));
        if (!key) continue;
        record.Key = *key;
        // The fallback runs the other way than for change lists: here the key supplies a missing
        // file name, but a file name never supplies a missing key.
        if (!record.OriginalFilename || IsBlank(*record.OriginalFilename)) record.OriginalFilename = *key;
        table[*key] = std::move(record);
      }
      if (!table.empty()) loaded[stem] = std::move(table);
    }
  }
  std::lock_guard guard(stashLock_);
  stash_ = std::move(loaded);
}

// Change the table first, then call this without holding workspaceCLLock_: the copy takes that
// non-recursive mutex itself. True can also mean that the host writes no metadata and nothing was
// saved.
bool WorkspaceAttachments::SaveWorkspaceCLAttachmentsForCL(std::uint64_t clid) {
  if (!host_.WritesMetadata()) return true;
  const ChangeListAttachmentList list = CopyWorkspaceCLAttachments(clid);
  const std::string path = WorkspaceCLMetadataFolder(host_) + "/" + std::to_string(clid) + ".json";
  if (Utils::SerializeAndSaveToFile(list, path, std::nullopt, true)) return true;
  if (auto* logger = host_.Logger()) logger->Error("The attachment list '" + path + "' could not be saved.");
  return false;
}

bool WorkspaceAttachments::SaveStashAttachmentsForStash(const std::string& guid) {
  if (!host_.WritesMetadata()) return true;
  const std::string path = StashMetadataPath(guid);
  // No path counts as a failure, but unlike a failed write it is not logged.
  if (path.empty()) return false;
  if (Utils::SerializeAndSaveToFile(CopyStashAttachments(guid), path, std::nullopt, true)) return true;
  if (auto* logger = host_.Logger()) logger->Error("The attachment list '" + path + "' could not be saved.");
  return false;
}

ChangeListAttachmentList WorkspaceAttachments::CopyWorkspaceCLAttachments(std::uint64_t clid) const {
  std::lock_guard guard(workspaceCLLock_);
  const auto found = workspaceCL_.find(clid);
  // The guard lives until the list is built, so the caller gets an independent copy.
  return found == workspaceCL_.end() ? ChangeListAttachmentList() : ListOf(found->second);
}

ChangeListAttachmentList WorkspaceAttachments::CopyStashAttachments(const std::string& guid) const {
  std::lock_guard guard(stashLock_);
  const auto found = stash_.find(guid);
  return found == stash_.end() ? ChangeListAttachmentList() : ListOf(found->second);
}

// Goes one level deep: each earlier revision is handled with the switch off, so its own earlier
// revisions are left alone. A stash with two non-null earlier revisions gives three passes, the
// stash itself last.
void WorkspaceAttachments::DeleteLocalStashAttachmentCache(const StashChangeList& stash, bool withEarlierRevisions) {
  if (withEarlierRevisions)
    for (const auto& earlier : stash.PreviousRevisions.value_or(StashChangeList::RevisionList()))
      if (earlier) DeleteLocalStashAttachmentCache(*earlier, false);
  const std::string guid = stash.GUID.value_or("");
  // Stops only this stash; its earlier revisions have already been dealt with.
  if (!Validation::IsValidString(guid, 1, 64)) return;
  {
    // The lock covers the table only and is released before the slower file removal.
    std::lock_guard guard(stashLock_);
    stash_.erase(guid);
  }
  std::error_code ignored;
  if (const std::string metadata = StashMetadataPath(guid); !metadata.empty()) fs::remove(metadata, ignored);
  // A folder that is already gone is no error, and other failures are not reported to the caller.
  if (const auto files = GetStashAttachmentsRoot(guid)) fs::remove_all(*files, ignored);
}

}  // namespace tavrin
