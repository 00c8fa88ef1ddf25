#pragma once
// The workspace descriptions saved under the application-data folder: "workspaces/" + name +
// ".json", one per workspace.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/UtilsFiles.h"

namespace tavrin {

// The members of a workspace description that the listing needs; the others are skipped on read.
struct WorkspaceDescSummary {
  std::optional<std::string> ServerGUID;
  std::optional<std::string> Name;
  std::optional<std::string> Username;
};
TAVRIN_JSON_CONTRACT(WorkspaceDescSummary);

}  // namespace tavrin

namespace tavrin::Utils {

// Application-data folder + "workspaces/".
std::string GetWorkspacesFolder();
// The description file of a workspace (the name is used as given; callers validate names).
std::string GetWorkspaceDescriptionPath(std::string_view workspaceName);

// True when the workspace has no description file.
bool IsWorkspaceNameAvailable(std::string_view workspaceName);

// The description of a workspace read as Desc; nothing when missing or unreadable.
template <class Desc = WorkspaceDescSummary>
std::unique_ptr<Desc> GetWorkspaceDescription(std::string_view workspaceName) {
  return LoadAndDeserializeFromFile<Desc>(GetWorkspaceDescriptionPath(workspaceName), std::nullopt, false);
}

// Every file directly in "workspaces/" that reads as Desc and names both a user and a server
// GUID, in folder-listing order. A missing or unreadable folder gives an empty list.
template <class Desc = WorkspaceDescSummary>
std::vector<std::unique_ptr<Desc>> GetAllWorkspacesDescriptions() {
  std::vector<std::unique_ptr<Desc>> out;
  try {
    std::error_code ec;
    std::filesystem::directory_iterator it(GetWorkspacesFolder(), ec);
    if (ec) return out;
    for (const auto& entry : it) {
      if (!entry.is_regular_file(ec)) continue;
      auto desc = LoadAndDeserializeFromFile<Desc>(entry.path().string(), std::nullopt, false);
      if (!desc || !desc->Username || desc->Username->empty() || !desc->ServerGUID || desc->ServerGUID->empty()) continue;
      out.push_back(std::move(desc));
    }
  } catch (...) {
    // a folder that cannot be listed yields what was found so far
  }
  return out;
}

}  // namespace tavrin::Utils
