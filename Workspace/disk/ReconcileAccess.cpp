// The access levels the server's rules give the signed-in user: per link (repository and branch),
// then per folder and file of the model, each inheriting its folder's level unless its own rules
// name one of the user's groups.
#include <algorithm>

#include "TavrinSCM/admin/AccessRules.h"
#include "TavrinSCM/admin/Users.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/ReconcileHost.h"
#include "Workspace/disk/Reconciler.h"

namespace tavrin {

namespace {

constexpr std::uint32_t kAdminLevel = static_cast<std::uint32_t>(AccessLevel::Admin);

// The level the rules of one folder or file (of the branch's Directories or Files, found by path
// identifier) give the best placed of the groups; nothing when the rules name none of them.
template <class Rules>
std::optional<std::uint32_t> BestGroupAccess(const std::optional<OrderedMap<std::uint64_t, Rules>>& rulesById,
                                             std::uint64_t ruid, const std::vector<std::int32_t>& groups) {
  const Rules* rules = rulesById ? rulesById->Find(ruid) : nullptr;
  if (!rules || !rules->AccessPerGroup) return std::nullopt;
  std::optional<std::uint32_t> best;
  for (std::int32_t group : groups)
    if (const AccessLevel* value = rules->AccessPerGroup->Find(group))
      best = std::max(best.value_or(0), static_cast<std::uint32_t>(*value));
  return best;
}

}  // namespace

namespace {

// The level a node's own rules give the user's groups, from its link's session (taken once by the
// caller); parentLevel when they name none of them. The groups are asked for only when the node
// has rules of its own.
template <class Groups>
std::uint32_t LevelFromSession(const RepositoryLink::SessionData& session, std::uint64_t ruid, bool isFolder,
                               std::uint32_t parentLevel, Groups&& groups) {
  if (ruid == 0) return session.branchAccessLevel;
  if (!session.branchRules) return parentLevel;
  const AccessPerGroupMap* entry = nullptr;
  if (isFolder) {
    if (session.branchRules->Directories)
      if (const auto* rules = session.branchRules->Directories->Find(ruid); rules && rules->AccessPerGroup)
        entry = &*rules->AccessPerGroup;
  } else if (session.branchRules->Files) {
    if (const auto* rules = session.branchRules->Files->Find(ruid); rules && rules->AccessPerGroup)
      entry = &*rules->AccessPerGroup;
  }
  if (!entry) return parentLevel;
  const std::optional<std::vector<std::int32_t>>& userGroups = groups();
  if (!userGroups) return parentLevel;
  bool any = false;
  std::uint32_t best = 0;
  for (std::int32_t group : *userGroups) {
    if (const AccessLevel* level = entry->Find(group)) {
      any = true;
      best = std::max(best, static_cast<std::uint32_t>(*level));
    }
  }
  return any ? best : parentLevel;
}

}  // namespace

std::uint32_t Reconciler::ComputeAccessLevel(RepositoryLink* link, std::uint64_t ruid, bool isFolder,
                                             std::uint32_t parentLevel) const {
  if (!link) return parentLevel;
  const auto session = link->SharedSession();
  std::optional<std::optional<std::vector<std::int32_t>>> groups;
  return LevelFromSession(*session, ruid, isFolder, parentLevel,
                          [&]() -> const std::optional<std::vector<std::int32_t>>& {
                            if (!groups) groups = host_.SignedInUserGroups();
                            return *groups;
                          });
}

void Reconciler::EvaluateAccessLevelsFrom(WorkspaceDirectory& folder) {
  RepositoryLink* link = folder.Link();
  // The link's session is taken once for the folder and its files, the user's groups at most once;
  // without rules of files in the branch, every file with an identity takes its folder's level, so
  // that only a folder where a file may still have a level of its own has its files visited.
  const std::shared_ptr<const RepositoryLink::SessionData> session = link ? link->SharedSession() : nullptr;
  std::optional<std::optional<std::vector<std::int32_t>>> groups;
  auto userGroups = [&]() -> const std::optional<std::vector<std::int32_t>>& {
    if (!groups) groups = host_.SignedInUserGroups();
    return *groups;
  };
  const std::uint32_t parentLevel = folder.Parent() ? folder.Parent()->AccessLevel() : 0;
  std::uint32_t level = parentLevel;
  if (link && link->Root() == &folder)
    level = session->branchAccessLevel;
  else if (session)
    level = LevelFromSession(*session, folder.RUID(), true, parentLevel, userGroups);
  folder.SetAccessLevel(level);
  const bool fileRules =
      session && session->branchRules && session->branchRules->Files && !session->branchRules->Files->empty();
  if (fileRules) userGroups();  // read before the folder's lock, which is then held alone
  std::vector<std::shared_ptr<WorkspaceDirectory>> folders;
  {
    std::lock_guard guard(folder.ChildrenLock());
    if (fileRules || folder.FilesMayHaveOwnAccessLevels()) {
      bool ownLevels = false;
      for (const auto& file : folder.Files()) {
        if (session && (fileRules || file->RUID() == 0)) {
          file->SetAccessLevel(LevelFromSession(*session, file->RUID(), false, level, userGroups));
          ownLevels = true;
        } else {
          file->FollowFolderAccessLevel();
        }
      }
      folder.SetFilesMayHaveOwnAccessLevels(ownLevels);
    }
    folders = folder.SubDirectories();
  }
  for (const auto& sub : folders) EvaluateAccessLevelsFrom(*sub);
}

bool Reconciler::GetAccessLevelForDirectory(const WorkspaceDirectory& folder, std::uint32_t& level) const {
  RepositoryLink* link = folder.Link();
  if (!link) return false;
  const auto shared = link->SharedSession();
  const auto& session = *shared;
  level = session.branchAccessLevel;
  if (folder.RUID() == 0) return true;
  const auto groups = host_.SignedInUserGroups();
  if (!session.branchRules || !groups) return false;
  const auto best = BestGroupAccess(session.branchRules->Directories, folder.RUID(), *groups);
  if (best) level = *best;
  return best.has_value();
}

bool Reconciler::GetAccessLevelForFile(const WorkspaceFile& file, std::uint32_t& level) const {
  RepositoryLink* link = file.Parent() ? file.Parent()->Link() : nullptr;
  if (!link) return false;
  const auto shared = link->SharedSession();
  const auto& session = *shared;
  level = session.branchAccessLevel;
  const auto groups = host_.SignedInUserGroups();
  if (!session.branchRules || !groups) return false;
  const auto best = BestGroupAccess(session.branchRules->Files, file.RUID(), *groups);
  if (best) level = *best;
  return best.has_value();
}

void Reconciler::ApplyUserRulesToLinks() {
  const auto rules = host_.Rules();
  if (!rules) return;
  const std::shared_ptr<const User> user = host_.SignedInUser();
  const std::int32_t adminGroup = UserDatabase::AdminGroupId();
  for (const auto& link : host_.Links()) {
    auto session = link->Session();
    const RepositoryRules* repositoryRules = rules->FindRepositoryRules(link->Repository());
    const BranchRules* branchRules = rules->FindBranchRules(link->Repository(), link->Branch());
    const BranchRules* mainRules = rules->FindBranchRules(link->Repository(), "main");
    session.repositoryRules = repositoryRules ? std::optional<RepositoryRules>(*repositoryRules) : std::nullopt;
    session.branchRules = branchRules ? std::optional<BranchRules>(*branchRules) : std::nullopt;
    session.mainRules = mainRules ? std::optional<BranchRules>(*mainRules) : std::nullopt;
    if (user && user->IsInGroup(adminGroup)) {
      session.repositoryAccessLevel = session.branchAccessLevel = kAdminLevel;
    } else if (!user) {
      session.repositoryAccessLevel = session.branchAccessLevel = 0;
    } else {
      std::uint32_t repositoryLevel = 0;
      std::uint32_t branchLevel = 0;
      for (std::int32_t group : user->GroupIds.value_or(std::vector<std::int32_t>())) {
        if (repositoryRules && repositoryRules->AccessPerGroup)
          if (const AccessLevel* level = repositoryRules->AccessPerGroup->Find(group))
            repositoryLevel = std::max(repositoryLevel, static_cast<std::uint32_t>(*level));
        if (branchRules && branchRules->AccessPerGroup)
          if (const AccessLevel* level = branchRules->AccessPerGroup->Find(group))
            branchLevel = std::max(branchLevel, static_cast<std::uint32_t>(*level));
      }
      session.repositoryAccessLevel = repositoryLevel;
      session.branchAccessLevel = std::max(repositoryLevel, branchLevel);
    }
    link->SetSession(std::move(session));
  }
}

}  // namespace tavrin
