// The workspace's tree and tables: node creation and removal, lookups, the repository links, and
// the revision limits the rules put on files.
#include "Workspace/model/WorkspaceModel.h"

#include <algorithm>

#include "Common/base/TavrinStringExtension.h"
#include "Common/files/UtilsPaths.h"
#include "TavrinSCM/repository/RepositoryRecords.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/disk/WorkspaceIgnoreRules.h"
#include "Workspace/model/ModelMemory.h"

namespace tavrin {

namespace {

// The bits RemoveWorkspaceFileIfNecessary clears before a file leaves the tree. A flag that
// folders count must be listed here, or the folders above go on counting a file that is gone.
constexpr std::int32_t kAllCountedFlags[] = {kPresentOnWorkspace,
                                             kPresentOnDepot,
                                             kNewRevisionAvailable,
                                             kCheckedOut,
                                             kLocked,
                                             kModified,
                                             kMarkedForAdd,
                                             kMarkedForDelete,
                                             kCheckedOutByOther,
                                             kLockedByOther,
                                             kMarkedForAddByOther,
                                             kMarkedForDeleteByOther,
                                             kDeletedAtHead,
                                             kIgnoreException,
                                             kHintModified,
                                             kHintMissing,
                                             kHintExtra};

}  // namespace

WorkspaceModel::WorkspaceModel(ModelHost& host)
    : host_(host), root_(std::make_shared<WorkspaceDirectory>(std::string(), std::string(), 0, nullptr)) {}

// Folders and files point to their parent without owning it, so the root may be replaced only
// before anything is made under it. AddRootToTable has to run after this, as the table would
// otherwise keep the earlier root under WUID 0.
void WorkspaceModel::ResetRoot(const std::string& workspacePath) {
  root_ = std::make_shared<WorkspaceDirectory>(workspacePath, std::string(), 0, nullptr);
}

// Gives no value for a refused name, whether or not there is a logger to tell; callers turn that
// into a null result. `what` only completes the log line, and the name is passed through
// PrintablePathText before it is logged.
std::optional<RelativePath> WorkspaceModel::Confine(const std::string& workspaceName, const char* what) const {
  std::string reason;
  auto path = ConfineWorkspacePath(workspaceName, &reason);
  if (!path && host_.Logger())
    host_.Logger()->Error(std::string("Refused ") + what + " '" + PrintablePathText(workspaceName) + "': " + reason);
  return path;
}

// ---- Lookups ----

std::shared_ptr<WorkspaceFile> WorkspaceModel::GetWorkspaceFileByWUID(std::uint64_t wuid) const {
  MutexLock guard(fileTableLock_);
  return files_.Find(wuid);
}

std::shared_ptr<WorkspaceDirectory> WorkspaceModel::GetWorkspaceDirectoryByWUID(std::uint64_t wuid) const {
  MutexLock guard(directoryTableLock_);
  auto it = directories_.find(wuid);
  return it == directories_.end() ? nullptr : it->second;
}

// The result is parallel to `wuids`: an unknown identifier leaves a null at its index, and a
// repeated one gives the same file again. One lock covers the whole list, so all answers come from
// the same state of the table.
std::vector<std::shared_ptr<WorkspaceFile>> WorkspaceModel::GetWorkspaceFilesByWUID(
    const std::vector<std::uint64_t>& wuids) const {
  std::vector<std::shared_ptr<WorkspaceFile>> out;
  out.reserve(wuids.size());
  MutexLock guard(fileTableLock_);
  for (const std::uint64_t wuid : wuids) out.push_back(files_.Find(wuid));
  return out;
}

std::vector<std::uint64_t> WorkspaceModel::GetListOfWorkspaceFileWUIDS() const {
  MutexLock guard(fileTableLock_);
  std::vector<std::uint64_t> out;
  out.reserve(files_.Size());
  files_.ForEach([&](std::uint64_t wuid, const std::shared_ptr<WorkspaceFile>&) { out.push_back(wuid); });
  return out;
}

// `keep` runs with fileTableLock_ held, so it should be short and must not call back into the
// model's file lookups, which take that lock. An empty `keep` takes every file, and only then is
// the final size known ahead and reserved.
std::vector<std::shared_ptr<WorkspaceFile>> WorkspaceModel::CopyListOfWorkspaceFiles(
    const std::function<bool(std::int32_t flags)>& keep) const {
  MutexLock guard(fileTableLock_);
  std::vector<std::shared_ptr<WorkspaceFile>> out;
  if (!keep) out.reserve(files_.Size());
  files_.ForEach([&](std::uint64_t, const std::shared_ptr<WorkspaceFile>& file) {
    if (!keep || keep(file->Flags())) out.push_back(file);
  });
  return out;
}

// Gives a copy, so that callers can walk the links and call into them without holding
// linkListLock_.
std::vector<std::shared_ptr<RepositoryLink>> WorkspaceModel::CopyListOfRepositoryLinks() const {
  MutexLock guard(linkListLock_);
  return links_;
}

std::shared_ptr<RepositoryLink> WorkspaceModel::GetRepositoryLinkForWorkspacePath(
    const std::string& workspaceName) const {
  MutexLock guard(linkListLock_);
  std::shared_ptr<RepositoryLink> best;
  // The deepest link that contains the path wins. With links at "", "/a" and "/a/b", the path
  // "/a/b/c.txt" goes to "/a/b", and "/ab/x" goes to "", because the character after "/a" has to
  // be a slash. Of two links with equal paths the earlier one in the list stays.
  for (const auto& link : links_) {
    const std::string& root = link->WorkspacePath();
    const bool inside =
        root.empty() || workspaceName == root || (workspaceName.starts_with(root) && workspaceName[root.size()] == '/');
    if (inside && (!best || root.size() > best->WorkspacePath().size())) best = link;
  }
  return best;
}

std::shared_ptr<RepositoryLink> WorkspaceModel::GetRepositoryLinkByUID(std::uint64_t uid) const {
  MutexLock guard(linkListLock_);
  for (const auto& link : links_)
    if (link->UID() == uid) return link;
  return nullptr;
}

std::uint32_t WorkspaceModel::GetRepositoryAccessLevel() const {
  MutexLock guard(linkListLock_);
  // The first link's session answers for the whole workspace; without links the level is 0.
  return links_.empty() ? 0 : links_.front()->SharedSession()->repositoryAccessLevel;
}

bool WorkspaceModel::GetMaximumNumberOfRevisionsAvailableForFile(const WorkspaceFile& file, std::int32_t& maximum) {
  maximum = -1;
  RepositoryLink* link = file.Parent() ? file.Parent()->Link() : nullptr;
  if (!link) return false;
  // The shared pointer is held in a local so that the session data stays alive while its rules are
  // read, even if the link takes up another session meanwhile.
  const auto shared = link->SharedSession();
  const auto& session = *shared;
  if (!session.branchRules || !session.branchRules->Files) return false;
  maximum = session.branchRules->GetMaximumNumberOfRevisionsAvailableForFile(file.RUID());
  return maximum != -1;
}

// ---- Creation ----

void WorkspaceModel::AddRootToTable() {
  MutexLock guard(directoryTableLock_);
  directories_[0] = root_;
}

WorkspaceDirectory* WorkspaceModel::GetOrCreateWorkspaceDirectoryForFile(const std::string& workspaceFileName) {
  // "/a/b.txt" gives the folder "/a"; "/a.txt", whose only slash is at 0, and a name without a
  // slash both belong to the root.
  const auto slash = workspaceFileName.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return root_.get();
  return GetOrCreateWorkspaceDirectory(workspaceFileName.substr(0, slash));
}

void WorkspaceModel::ReserveFiles(std::size_t count) {
  MutexLock guard(fileTableLock_);
  // FileTable::Reserve takes the total number of entries, so the files already held are added to
  // the new ones.
  files_.Reserve(files_.Size() + count);
}

// Returns the folder, making each missing level on the way down, or null when the path is refused.
// The pointer is not owning: the table and the parent folder hold the references, and
// RemoveWorkspaceFileIfNecessary may drop them once the folder is empty.
WorkspaceDirectory* WorkspaceModel::GetOrCreateWorkspaceDirectory(const std::string& workspaceFolderName) {
  if (workspaceFolderName.empty() || workspaceFolderName == "/") return root_.get();
  if (!Confine(workspaceFolderName, "the folder")) return nullptr;
  {
    // Most calls name a folder the model holds already: one lookup instead of one per level.
    MutexLock guard(directoryTableLock_);
    if (auto it = directories_.find(Utils::GenerateUID(workspaceFolderName)); it != directories_.end())
      return it->second.get();
  }
  WorkspaceDirectory* parent = root_.get();
  std::size_t start = 1;
  // For "/a/b" the first round has start 1 and end 2, path "/a" and name "a"; the second has start
  // 3 and end 4, path "/a/b" and name "b"; start is then 5, past the size of 4, and the loop ends.
  while (start <= workspaceFolderName.size()) {
    auto end = workspaceFolderName.find('/', start);
    if (end == std::string::npos) end = workspaceFolderName.size();
    const std::string path = workspaceFolderName.substr(0, end);
    const std::string name = workspaceFolderName.substr(start, end - start);
    const std::uint64_t wuid = Utils::GenerateUID(path);
    // Held from the lookup to the emplace, so that two callers cannot both make the folder of one
    // level. The lock is released between levels.
    MutexLock guard(directoryTableLock_);
    auto it = directories_.find(wuid);
    if (it != directories_.end()) {
      parent = it->second.get();
    } else {
      auto folder = std::make_shared<WorkspaceDirectory>(name, path, wuid, parent);
      // All that a folder takes from its parent is set before AddSubDirectory and the table make
      // it reachable. Depth counts from the link's root folder, which SetupRepositoryLink sets to
      // 0: under a link at "/a", the folder "/a/b/c" gets 2.
      folder->SetRepositoryDepth(static_cast<std::uint16_t>(parent->RepositoryDepth() + 1));
      folder->SetRepositoryLink(parent->Link());
      folder->SetRuleSet(parent->RuleSet());
      if (const auto& set = folder->RuleSet()) {
        // An exception for the folder itself wins over both an ignored parent and a rule that
        // matches it. The name is put in lower case only for the test by folder name.
        if (!set->IsExceptionFile(wuid) && (parent->IsIgnored() || set->IsIgnored(wuid, 0, std::string()) ||
                                            set->IsIgnoredFolderName(Utils::ToLowerInvariant(name))))
          folder->RaiseIgnore();
        if (set->IsExceptionDirectory(wuid)) folder->RaiseIgnoreExceptionUpwards();
      }
      folder->SetAccessLevel(host_.ComputeAccessLevel(folder->Link(), folder->RUID(), true, parent->AccessLevel()));
      parent->AddSubDirectory(folder);
      directories_.emplace(wuid, folder);
      parent = folder.get();
    }
    start = end + 1;
  }
  return parent;
}

namespace {
// The RUID of a file of the given workspace name and WUID: under a link at the root (or none) the
// repository name is the workspace name, whose hash the WUID already is.
std::uint64_t RepositoryUIDOf(const RepositoryLink* link, const std::string& workspaceName, std::uint64_t wuid) {
  if (!link || link->WorkspacePath().empty()) return wuid;
  return Utils::GenerateUID(link->WorkspaceNameToRepositoryName(workspaceName));
}
}  // namespace

// A name the table already holds is returned without being checked again; only a new name goes
// through Confine. Null means an empty name, the root, or a name or folder that was refused.
std::shared_ptr<WorkspaceFile> WorkspaceModel::GetWorkspaceFile(const std::string& workspaceName,
                                                                WorkspaceDirectory* parent) {
  if (workspaceName.empty() || workspaceName == "/") return nullptr;
  const std::uint64_t wuid = Utils::GenerateUID(workspaceName);
  if (auto found = GetWorkspaceFileByWUID(wuid)) return found;
  if (!Confine(workspaceName, "the file")) return nullptr;
  if (!parent) parent = GetOrCreateWorkspaceDirectoryForFile(workspaceName);
  if (!parent) return nullptr;
  return MakeFile(workspaceName, *parent, wuid, RepositoryUIDOf(parent->Link(), workspaceName, wuid));
}

// Unlike GetWorkspaceFile, this neither looks the name up nor passes it to Confine. The caller
// must hand in a name that has been checked and that no file in the table has yet.
std::shared_ptr<WorkspaceFile> WorkspaceModel::CreateWorkspaceFile(const std::string& workspaceName,
                                                                   WorkspaceDirectory* parent) {
  if (!parent) parent = GetOrCreateWorkspaceDirectoryForFile(workspaceName);
  if (!parent) return nullptr;
  const std::uint64_t wuid = Utils::GenerateUID(workspaceName);
  return MakeFile(workspaceName, *parent, wuid, RepositoryUIDOf(parent->Link(), workspaceName, wuid));
}

namespace {

// True when the name is the folder's and one plain component: a file that can be made there without
// a check of the name first.
bool IsPlainNameInFolder(const std::string& workspaceName, const WorkspaceDirectory& parent) {
  const std::string& folder = parent.Name();
  // The size test asks for at least one character after the slash, so for the folder "/a" the name
  // "/a/" fails, and it keeps the index in the next test within the name.
  return workspaceName.size() > folder.size() + 1 && workspaceName.starts_with(folder) &&
         workspaceName[folder.size()] == '/' &&
         PathComponent::Make(std::string_view(workspaceName).substr(folder.size() + 1)).has_value();
}

}  // namespace

// A plain name is made with the caller's `ruid` as given and without a lookup, so the file must be
// new. The checked way does not use `ruid`: it works the identifier out from the name and may
// return a file that exists already.
std::shared_ptr<WorkspaceFile> WorkspaceModel::CreateWorkspaceFileInFolder(const std::string& workspaceName,
                                                                           WorkspaceDirectory& parent,
                                                                           std::uint64_t ruid) {
  // Any other name takes the checked way.
  if (!IsPlainNameInFolder(workspaceName, parent)) return GetWorkspaceFile(workspaceName, &parent);
  return MakeFile(workspaceName, parent, Utils::GenerateUID(workspaceName), ruid);
}

// Sets the flags, access level and revision limit a new file starts with. It runs after the link
// has accepted the file and before its folder takes it. `session` and `set` may be null, and the
// parts that depend on them are then skipped.
void WorkspaceModel::MarkNewFile(WorkspaceFile& file, WorkspaceDirectory& parent,
                                 const RepositoryLink::SessionData* session, const WorkspaceIgnoreRuleSet* set) {
  RepositoryLink* link = parent.Link();
  if (link && link->IsFaulted()) file.SetFlag(kRepoLinkFaulted, true);
  if (set) {
    // IsIgnored takes a folder's WUID first and a file's second, together with the file's name. An
    // exception for the file keeps kIgnore off even in an ignored folder.
    const bool ignored = parent.IsIgnored() || set->IsIgnored(0, file.WUID(), file.Name());
    if (ignored && !set->IsExceptionFile(file.WUID())) file.SetFlag(kIgnore, true);
    if (set->IsExceptionFile(file.WUID())) file.SetFlag(kIgnoreException, true);
  }
  // Where the branch has no rules of files (or the file is of no link), a file keeps its folder's
  // level, as it is made: the host is asked (and its session taken once more) only where rules may
  // name the file.
  const bool fileRules = session && (file.RUID() == 0 || (session->branchRules && session->branchRules->Files &&
                                                          !session->branchRules->Files->empty()));
  if (fileRules) file.SetAccessLevel(host_.ComputeAccessLevel(link, file.RUID(), false, parent.AccessLevel()));
  if (session && session->mainRules) {
    const std::int32_t maximum = session->mainRules->GetMaximumNumberOfRevisionsAvailableForFile(file.RUID());
    // -1 stands for no limit, so the maximum and its flag are set together or not at all.
    if (maximum != -1) {
      file.SetMaximumRevisions(maximum);
      file.SetFlag(kRevisionLimit, true);
    }
  }
}

std::shared_ptr<WorkspaceFile> WorkspaceModel::MakeFile(const std::string& workspaceName, WorkspaceDirectory& folder,
                                                        std::uint64_t wuid, std::uint64_t ruid) {
  WorkspaceDirectory* const parent = &folder;
  RepositoryLink* link = parent->Link();
  auto file = std::allocate_shared<WorkspaceFile>(ModelAllocator<WorkspaceFile>(), workspaceName, wuid, ruid, parent);
  // The link comes first because it alone can refuse: when it already holds the RUID, its own file
  // is returned, and the new one is dropped before any folder or table has seen it.
  if (link && !link->AddFile(file)) {
    if (host_.Logger())
      host_.Logger()->Error("The file '" + workspaceName + "' is already known to its repository link.");
    return link->GetWorkspaceFileByRUID(file->RUID());
  }
  MarkNewFile(*file, *parent, link ? link->SharedSession().get() : nullptr, parent->RuleSet().get());
  parent->AddFile(file);
  {
    MutexLock guard(fileTableLock_);
    files_.Assign(wuid, file);
  }
  // Called last, when the file is marked and both its folder and the table hold it, and with
  // fileTableLock_ released.
  file->SetDirty();
  return file;
}

// Does for many files what MakeFile does for one, in three steps that must run in this order. The
// first only computes identifiers and builds objects, the second enters them in the links and the
// file table, and the third marks them and enters them in their folders. The result is parallel to
// `wanted`.
std::vector<std::shared_ptr<WorkspaceFile>> WorkspaceModel::CreateWorkspaceFilesInFolders(
    std::vector<NewFileInFolder> wanted) {
  auto files = MakeFilesInFolders(std::move(wanted));
  EnterFilesInLinks(files);
  return EnterFilesInFolders(std::move(files));
}

FilesMadeInFolders WorkspaceModel::MakeFilesInFolders(std::vector<NewFileInFolder> wanted) {
  FilesMadeInFolders out;
  // A name that needs the checked way sends them all one by one (when entered), so that each finds
  // the ones before.
  if (!std::all_of(wanted.begin(), wanted.end(), [](const NewFileInFolder& f) {
        return f.parent && IsPlainNameInFolder(f.workspaceName, *f.parent);
      })) {
    // madeAhead is not set here, so EnterFilesInLinks does nothing and EnterFilesInFolders makes
    // the files one at a time from `wanted`.
    out.wanted = std::move(wanted);
    return out;
  }
  const std::size_t count = wanted.size();
  out.madeAhead = true;
  auto& made = out.made;
  auto& wuids = out.wuids;
  made.resize(count);
  wuids.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const RepositoryLink* link = wanted[i].parent->Link();
    // Under a link at the workspace root both names of a file are the same, so a RUID known to be
    // the path's hash serves as the WUID and saves hashing the name. Under a link at "/ext" the
    // names differ, and the workspace name has to be hashed.
    wuids[i] = wanted[i].ruidIsPathHash && link && link->WorkspacePath().empty()
                   ? wanted[i].ruid
                   : Utils::GenerateUID(wanted[i].workspaceName);
    // This moves the name out of `wanted`; the later steps take it from the made file and use only
    // the parent and the RUID of the entry.
    made[i] = std::allocate_shared<WorkspaceFile>(ModelAllocator<WorkspaceFile>(), std::move(wanted[i].workspaceName),
                                                  wuids[i], wanted[i].ruid, wanted[i].parent);
  }
  out.wanted = std::move(wanted);
  return out;
}

void WorkspaceModel::EnterFilesInLinks(FilesMadeInFolders& files) {
  if (!files.madeAhead) return;
  // Each link takes its run of files in one pass; a file whose identifier it holds already is not
  // made (that file stands in its place, as for one file alone).
  const auto& wanted = files.wanted;
  const std::size_t count = wanted.size();
  // Each file starts as accepted and only its link can change that, so files in folders without a
  // link stay at 1.
  files.accepted.assign(count, 1);
  // Files whose links are A, A, B, A form the runs [0,2), [2,3) and [3,4). The input need not be
  // sorted by link; grouping it only makes for fewer calls.
  for (std::size_t begin = 0; begin < count;) {
    RepositoryLink* link = wanted[begin].parent->Link();
    std::size_t end = begin + 1;
    while (end < count && wanted[end].parent->Link() == link) ++end;
    if (link) link->AddFiles(files.made.data() + begin, end - begin, files.accepted.data() + begin);
    begin = end;
  }
  // The file table takes those their links took (as the worker would after them), so that the
  // worker only marks them and enters them in their folders.
  std::vector<std::uint64_t> wuids;
  std::vector<std::shared_ptr<WorkspaceFile>> taken;
  wuids.reserve(count);
  taken.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // A refused file must stay out of the table, where AssignAll would put it in place of a file
    // already under that WUID. The two vectors are packed together, so that index i still means
    // the same file in both.
    if (!files.accepted[i]) continue;
    wuids.push_back(files.wuids[i]);
    taken.push_back(files.made[i]);
  }
  // Taken only after both vectors are filled, so that the lock covers nothing but the table's own
  // pass.
  MutexLock guard(fileTableLock_);
  files_.AssignAll(wuids.data(), std::move(taken));
}

std::vector<std::shared_ptr<WorkspaceFile>> WorkspaceModel::EnterFilesInFolders(FilesMadeInFolders files) {
  std::vector<NewFileInFolder>& wanted = files.wanted;
  std::vector<std::shared_ptr<WorkspaceFile>> out;
  out.reserve(wanted.size());
  if (!files.madeAhead) {
    for (const auto& f : wanted)
      out.push_back(f.parent ? CreateWorkspaceFileInFolder(f.workspaceName, *f.parent, f.ruid) : nullptr);
    return out;
  }
  const std::size_t count = wanted.size();
  auto& made = files.made;
  const auto& accepted = files.accepted;
  std::vector<std::shared_ptr<WorkspaceFile>> kept;
  kept.reserve(count);
  // Both start as null, which is already right for a folder without a link; the session is fetched
  // again only when the link changes from one file to the next.
  RepositoryLink* sessionLink = nullptr;
  std::shared_ptr<const RepositoryLink::SessionData> session;
  // The rule set of the folder of the last file: the files of a folder come one after another.
  const WorkspaceDirectory* ruleSetFolder = nullptr;
  std::shared_ptr<const WorkspaceIgnoreRuleSet> ruleSet;
  for (std::size_t i = 0; i < count; ++i) {
    WorkspaceDirectory& parent = *wanted[i].parent;
    RepositoryLink* link = parent.Link();
    // Only a link can refuse a file, so `link` is not null here. The file the link already holds
    // takes this index in the result, and it is neither marked nor entered again.
    if (!accepted[i]) {
      if (host_.Logger())
        host_.Logger()->Error("The file '" + made[i]->Name() + "' is already known to its repository link.");
      out.push_back(link->GetWorkspaceFileByRUID(wanted[i].ruid));
      continue;
    }
    if (link != sessionLink) {
      sessionLink = link;
      session = link ? link->SharedSession() : nullptr;
    }
    if (&parent != ruleSetFolder) {
      ruleSetFolder = &parent;
      ruleSet = parent.RuleSet();
    }
    MarkNewFile(*made[i], parent, session.get(), ruleSet.get());
    // `kept` leaves out the refused files, while `out` has an entry for each wanted one. The copy
    // has to come before the move, which empties made[i].
    kept.push_back(made[i]);
    out.push_back(std::move(made[i]));
  }
  // Each folder takes its run of files at once.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  // Files whose parents are P, P, Q give the runs (0,2) and (2,3). They are remembered as indexes
  // into `kept`, which the vector of plain pointers below shares.
  for (std::size_t begin = 0; begin < kept.size();) {
    WorkspaceDirectory* parent = kept[begin]->Parent();
    std::size_t end = begin + 1;
    while (end < kept.size() && kept[end]->Parent() == parent) ++end;
    parent->AddFiles(kept.data() + begin, end - begin);
    runs.emplace_back(begin, end);
    begin = end;
  }
  // The file table took them with their links (EnterFilesInLinks).
  std::vector<WorkspaceFile*> entered;
  entered.reserve(kept.size());
  for (const auto& file : kept) entered.push_back(file.get());
  // A loop of its own, so that every folder has its files before the first of them is set dirty.
  // `kept` holds the references behind the plain pointers.
  for (const auto& [begin, end] : runs) WorkspaceFile::SetDirtyOnFilesOfOneFolder(entered.data() + begin, end - begin);
  return out;
}

// Drops a file that is neither in the depot nor in the workspace and that nobody else has marked
// for add, then the folders this leaves empty. The caller's reference has to keep the file alive
// throughout, since the table, the link and the folder all let go of it here.
void WorkspaceModel::RemoveWorkspaceFileIfNecessary(const std::shared_ptr<WorkspaceFile>& file) {
  if (!file || file->Has(kPresentOnDepot) || file->Has(kPresentOnWorkspace) || file->Has(kMarkedForAddByOther)) return;
  file->RemoveReconcileHints();
  // Every counted bit is cleared first, so that the folders above keep true counts.
  for (std::int32_t bit : kAllCountedFlags) file->SetFlag(bit, false);
  {
    MutexLock guard(fileTableLock_);
    files_.Erase(file->WUID());
  }
  WorkspaceDirectory* folder = file->Parent() ? file->Parent() : root_.get();
  if (RepositoryLink* link = folder->Link()) link->RemoveFile(file->RUID());
  // Held for the whole climb, so that GetOrCreateWorkspaceDirectory cannot find or fill a folder
  // while it is being taken out. It is taken before any folder's ChildrenLock.
  MutexLock guard(directoryTableLock_);
  folder->RemoveFile(file.get());
  // If the last file of "/a/b" goes and "/a" holds nothing else, "b" is removed, then "a". The
  // climb ends at the first folder that still has a child, at a link's root folder or at the
  // workspace root.
  while (folder && !folder->IsWorkspaceRoot()) {
    {
      // The inner block releases this lock before the folder is taken out, since the folder may be
      // destroyed at the end of the round, and its lock with it.
      std::lock_guard children(folder->ChildrenLock());
      if (!folder->Files().empty() || !folder->SubDirectories().empty()) break;
    }
    // A link's root folder stays with its link.
    if (folder->Link() && folder->Link()->Root() == folder) break;
    WorkspaceDirectory* parent = folder->Parent();
    const std::uint64_t wuid = folder->WUID();
    // The table's reference keeps the folder alive until it is out of both places.
    auto entry = directories_.find(wuid);
    std::shared_ptr<WorkspaceDirectory> keep = entry == directories_.end() ? nullptr : entry->second;
    parent->RemoveSubDirectory(folder);
    if (entry != directories_.end()) directories_.erase(entry);
    folder = parent;
  }
}

// ---- Repository links ----

void WorkspaceModel::SetupRepositoryLinks(const RepositoryMap* map) {
  if (map && map->Entries) {
    for (const auto& entry : *map->Entries) {
      if (!entry) continue;
      std::string path = entry->WorkspacePath.value_or(std::string());
      // "/ext/" becomes "/ext", and "/" becomes the empty path, which stands for a link at the
      // workspace root.
      if (!path.empty() && path.back() == '/') path.pop_back();
      SetupRepositoryLink(entry->Repository.value_or(std::string()), entry->Branch.value_or(std::string()), path);
    }
  }
  const auto links = CopyListOfRepositoryLinks();
  for (std::size_t i = 0; i < links.size(); ++i)
    for (std::size_t j = i + 1; j < links.size(); ++j)
      if (links[j]->WorkspacePath().starts_with(links[i]->WorkspacePath()))
        links[i]->NestedLinks().push_back(links[j].get());
}

// Returns null, with nothing added, when the path is refused. Otherwise the link's root folder is
// found or made, and the link is tied to it.
std::shared_ptr<RepositoryLink> WorkspaceModel::SetupRepositoryLink(const std::string& repository,
                                                                    const std::string& branch,
                                                                    const std::string& workspaceName) {
  // The map comes from the server or the settings file: its path must stay inside the workspace.
  if (!Confine(workspaceName, "the repository link path")) return nullptr;
  auto link = std::make_shared<RepositoryLink>(repository, branch, workspaceName, host_.MetadataRoot());
  link->Init(host_.SavesMetadata());
  WorkspaceDirectory* root = GetOrCreateWorkspaceDirectory(workspaceName);
  if (!root) root = root_.get();
  // Folders made below this one later copy its link and count their depth from this 0, so the
  // links belong in place before the folders under them are made. The folder keeps a plain
  // pointer; links_ holds the owning reference.
  root->SetRepositoryDepth(0);
  root->SetRepositoryLink(link.get());
  link->SetRoot(root);
  // The link joins the list last, so that lookups by path or UID do not find one without its root
  // folder.
  MutexLock guard(linkListLock_);
  links_.push_back(link);
  return link;
}

// ---- Revision limits ----

void WorkspaceModel::ReEvaluateFileRevisions(const ServerRules* oldRules, const ServerRules* newRules) {
  for (const auto& link : CopyListOfRepositoryLinks()) {
    // Each `return` in here ends only one pass for one link: rules that are missing, or that name
    // no files for "main", leave that link's files as they are. Files the link does not know are
    // skipped.
    auto apply = [&](const ServerRules* rules, bool set) {
      if (!rules) return;
      const BranchRules* main = rules->FindBranchRules(link->Repository(), "main");
      if (!main || !main->Files) return;
      for (const auto& [ruid, fileRules] : *main->Files) {
        if (fileRules.MaxRevisions == -1) continue;
        auto file = link->GetWorkspaceFileByRUID(ruid);
        if (!file) continue;
        if (set) file->SetMaximumRevisions(fileRules.MaxRevisions);
        file->SetFlag(kRevisionLimit, set);
      }
    };
    // The old limits go first. A file limited to 5 before and to 3 now loses its flag, then gets
    // the maximum 3 and the flag back; in the other order the second pass would clear the flag
    // just set.
    apply(oldRules, false);
    apply(newRules, true);
  }
}

}  // namespace tavrin
