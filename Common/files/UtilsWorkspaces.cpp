#include "Common/files/UtilsWorkspaces.h"

#include <sys/stat.h>

#include <cerrno>

#include "Common/files/RelativePath.h"

namespace tavrin {

TAVRIN_JSON_CONTRACT(WorkspaceDescSummary) {
  static const json::TypeInfo& info = json::RecordContract<WorkspaceDescSummary>("WorkspaceDescSummary")
                                          .Member("ServerGUID", &WorkspaceDescSummary::ServerGUID)
                                          .Member("Name", &WorkspaceDescSummary::Name)
                                          .Member("Username", &WorkspaceDescSummary::Username)
                                          .Build();
  return info;
}

}  // namespace tavrin

namespace tavrin::Utils {

std::string GetWorkspacesFolder() { return GetApplicationDataPath() + "workspaces/"; }

std::optional<std::string> GetWorkspaceDescriptionPath(std::string_view workspaceName) {
  // The name is one file name; with ".json" appended it still is (a name "." or ".." is refused).
  const auto name = PathComponent::Make(workspaceName);
  if (!name) return std::nullopt;
  return RelativePath(PathComponent::Checked(name->str() + ".json")).JoinTo(GetWorkspacesFolder());
}

bool IsWorkspaceNameAvailable(std::string_view workspaceName) {
  const auto path = GetWorkspaceDescriptionPath(workspaceName);
  if (!path) return false;
  // A description that cannot be checked (a folder that cannot be read) does not make the name free.
  struct stat info {};
  return ::lstat(path->c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace tavrin::Utils
