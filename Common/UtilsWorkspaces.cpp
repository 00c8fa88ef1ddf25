/*
 * Builds the paths of the saved workspace descriptions and defines the JSON contract that maps
 * three members of a description to WorkspaceDescSummary.
 */
#include "Common/UtilsWorkspaces.h"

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

std::string GetWorkspaceDescriptionPath(std::string_view workspaceName) {
  return GetWorkspacesFolder() + std::string(workspaceName) + ".json";
}

bool IsWorkspaceNameAvailable(std::string_view workspaceName) {
  std::error_code ec;
  // This overload does not throw: a lookup that fails gives false, as a missing file does, and the
  // name then counts as available.
  return !std::filesystem::exists(GetWorkspaceDescriptionPath(workspaceName), ec);
}

}  // namespace tavrin::Utils
