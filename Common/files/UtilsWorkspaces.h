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
#include "Common/files/UtilsFiles.h"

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
// The description file of a workspace: "workspaces/" + name + ".json" in the application-data
// folder. Nothing when the name is not one file name (a separator, ".", "..", empty, NUL), so
// that a name can never reach a file outside the folder.
std::optional<std::string> GetWorkspaceDescriptionPath(std::string_view workspaceName);

// True when the name is a file name and the workspace has no description file.
bool IsWorkspaceNameAvailable(std::string_view workspaceName);

// The description of a workspace read as Desc; nothing when missing, unreadable or not a name.
// A missing file is read from the ".backup" its safe save leaves when it stopped between its two
// renames: else the workspace would be gone for every later command.
template <class Desc = WorkspaceDescSummary>
std::unique_ptr<Desc> GetWorkspaceDescription(std::string_view workspaceName) {
  const auto path = GetWorkspaceDescriptionPath(workspaceName);
  if (!path) return nullptr;
  return LoadAndDeserializeFromFile<Desc>(*path, std::nullopt, true);
}

// Every file directly in "workspaces/" that reads as Desc and names both a user and a server
// GUID, in folder-listing order. A missing or unreadable folder gives an empty list.
template <class Desc = WorkspaceDescSummary>
std::vector<std::unique_ptr<Desc>> GetAllWorkspacesDescriptions() {
  std::vector<std::unique_ptr<Desc>> out;
  std::string folder;
  try {
    folder = GetWorkspacesFolder();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // A listing that fails part-way yields what was found so far.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code typeError;
      if (!it->is_regular_file(typeError)) continue;
      auto desc = LoadAndDeserializeFromFile<Desc>(it->path().string(), std::nullopt, false);
      if (!desc || !desc->Username || desc->Username->empty() || !desc->ServerGUID || desc->ServerGUID->empty())
        continue;
      out.push_back(std::move(desc));
    }
  } catch (const std::exception& e) {
    LogFileFailure("list", folder, e);
  }
  return out;
}

}  // namespace tavrin::Utils
