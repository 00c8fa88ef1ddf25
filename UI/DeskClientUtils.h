#pragma once
// Small services of the desktop windows: the full path of a workspace file or folder, opening a
// file, a folder or an address with the desktop's opener ("xdg-open", started with an argument
// vector, never a shell), and the expander glyph of tree rows.
//
// Thread contract: user-interface thread (InvokeOnUIThread in QtDispatcher.h reaches it from
// elsewhere).
#include <QIcon>
#include <QString>

#include <functional>
#include <string>

class QObject;

namespace tavrin {

class Workspace;
class WorkspaceFile;
class WorkspaceDirectory;

class DeskClientUtils {
 public:
  // The node's workspace-relative name (leading "/" and "\" removed) under the workspace folder,
  // normalised; "" when either is missing. Whether the file exists is not checked.
  static std::string GetWorkspaceFilePath(const Workspace* workspace, const WorkspaceFile* file);
  static std::string GetWorkspaceDirectoryPath(const Workspace* workspace, const WorkspaceDirectory* directory);

  // Opens an existing file with the desktop's handler; false (nothing started) otherwise.
  static bool OpenFile(const Workspace* workspace, const WorkspaceFile* file);
  // Opens the folder holding the file (the file itself is not selected), or the directory itself;
  // false when there is no such folder.
  static bool ShowInExplorer(const Workspace* workspace, const WorkspaceFile* file);
  static bool ShowInExplorer(const Workspace* workspace, const WorkspaceDirectory* directory);
  // Starts the desktop's handler for a path or an address; false when it could not be started.
  static bool OpenPath(const std::string& pathOrAddress);
  // Starts the desktop's handler for a path and tells `done` (on the user-interface thread, while
  // `context` lives) whether a program opened it: false when no opener is installed or none took it.
  static void OpenPathAndReport(const std::string& path, QObject* context, std::function<void(bool opened)> done);
  static bool OpenDirectoryInFileManager(const std::string& folder);

  // A 16 by 16 triangle pointing down (expanded) or right (collapsed), drawn at 0.6 of its box.
  static QIcon CreateExpanderIcon(bool expanded);
};

}  // namespace tavrin
