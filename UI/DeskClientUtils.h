#pragma once
// Small services of the desktop windows: the full path of a workspace file or folder, opening a
// file, a folder or an address with the desktop's opener ("xdg-open", started with an argument
// vector, never a shell), the expander glyph of tree rows, and the compare and merge actions that
// every view offers on one workspace file.
//
// Compare and merge: the predicates say which actions fit a file's state (its flags, its revision
// count N, the operation of each revision and the workspace's current revision C, all from one
// WorkspaceFileState); each action tests its own predicate again on a fresh read of the file and
// does nothing when it no longer holds, then queues one workspace request (compare 31, merge 32,
// accept 33, force revision 34) and shows its progress over the owner. The tool is the user's
// own (the controller's settings): the one listed for the file's extension, else the favourite.
// The engine builds the tool's command line as an argument vector; nothing here composes one.
// Dialogs are shown without blocking: an action's `done` runs once its last dialog has closed (at
// once where a dialog is shown without an owner).
//
// Thread contract: user-interface thread, but InvokeOnUIThread (any thread: it reaches the
// user-interface thread from elsewhere).
#include <QIcon>
#include <QKeySequence>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "UI/Localization/UITextId.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/merge/MergeTools.h"

class QAction;
class QObject;
class QWidget;

namespace tavrin {

class Request;
class WorkspaceReader;
class WorkspaceFile;
class WorkspaceDirectory;
struct StashChangeList;

class DeskClientUtils {
 public:
  // Runs the action on the user-interface thread: at once when called there (before this returns),
  // else posted to it without waiting.
  static void InvokeOnUIThread(std::function<void()> action);

  // The node's workspace-relative name (leading "/" and "\" removed) under the workspace folder,
  // normalised; "" when either is missing. Whether the file exists is not checked.
  static std::string GetWorkspaceFilePath(const WorkspaceReader* workspace, const WorkspaceFile* file);
  static std::string GetWorkspaceDirectoryPath(const WorkspaceReader* workspace, const WorkspaceDirectory* directory);

  // Opens an existing file with the desktop's handler; false (nothing started) otherwise.
  static bool OpenFile(const WorkspaceReader* workspace, const WorkspaceFile* file);
  // Opens the folder holding the file (the file itself is not selected), or the directory itself;
  // false when there is no such folder.
  static bool ShowInExplorer(const WorkspaceReader* workspace, const WorkspaceFile* file);
  static bool ShowInExplorer(const WorkspaceReader* workspace, const WorkspaceDirectory* directory);
  // Starts the desktop's handler for a path or an address; false when it could not be started.
  static bool OpenPath(const std::string& pathOrAddress);
  // Starts the desktop's handler for a path and tells `done` (on the user-interface thread, while
  // `context` lives) whether a program opened it: false when no opener is installed or none took it.
  static void OpenPathAndReport(const std::string& path, QObject* context, std::function<void(bool opened)> done);
  static bool OpenDirectoryInFileManager(const std::string& folder);

  // A 16 by 16 triangle pointing down (expanded) or right (collapsed), drawn at 0.6 of its box.
  static QIcon CreateExpanderIcon(bool expanded);

  // ---- Compare and merge ----
  using Done = std::function<void()>;

  // Modified, checked out, marked for add or marked for delete (false for no file).
  static bool HasLocalChangesOrPendingOperations(const WorkspaceFile* file);
  static bool HasLocalChangesOrPendingOperations(std::int32_t flags);
  // One read of the file as the predicates and actions use it (empty for a missing file; the
  // current revision 0 without a workspace).
  static WorkspaceFileState ReadState(const WorkspaceReader* workspace, const WorkspaceFile* file);

  // The predicates, on a state and on a file (false for a missing file or workspace). C and N
  // compare as unsigned numbers; "a delete" is a revision whose operation is "delete".
  static bool CanShowMenuCompareAgainstCurrentRevision(const WorkspaceFileState& state);
  static bool CanShowMenuCompareAgainstCurrentRevision(const WorkspaceFile* file);
  static bool CanShortcutCompareAgainstCurrentRevision(const WorkspaceFileState& state);
  static bool CanShortcutCompareAgainstCurrentRevision(const WorkspaceFile* file);
  static bool CanShowMenuCompareAgainstLatestAvailableRevision(const WorkspaceFileState& state);
  static bool CanShowMenuCompareAgainstLatestAvailableRevision(const WorkspaceFile* file);
  static bool CanShowMenuCompareAgainstPreviousRevision(const WorkspaceFileState& state);
  static bool CanShowMenuCompareAgainstPreviousRevision(const WorkspaceFile* file);
  static bool CanShowMenuCompareCurrentRevisionAgainstLatestRevision(const WorkspaceFileState& state);
  static bool CanShowMenuCompareCurrentRevisionAgainstLatestRevision(const WorkspaceReader* workspace,
                                                                     const WorkspaceFile* file);
  static bool CanShowMenuCompareWorkspaceFileAgainstLatestRevision(const WorkspaceFileState& state);
  static bool CanShowMenuCompareWorkspaceFileAgainstLatestRevision(const WorkspaceReader* workspace,
                                                                   const WorkspaceFile* file);
  static bool CanShowMenuMergeWithNextRevision(const WorkspaceFileState& state);
  static bool CanShowMenuMergeWithNextRevision(const WorkspaceReader* workspace, const WorkspaceFile* file);
  static bool CanShowMenuMergeWithLastRevision(const WorkspaceFileState& state);
  static bool CanShowMenuMergeWithLastRevision(const WorkspaceFile* file);
  static bool CanShowMenuForceLastRevision(const WorkspaceFileState& state);
  static bool CanShowMenuForceLastRevision(const WorkspaceFile* file);

  // The actions (each checks its guard on a fresh read first and then does nothing when it fails,
  // so a key handler may call it unchecked). Compares: the local file (or revision C) on the left.
  static void OnMenuItemCompareAgainstCurrentRevision(std::shared_ptr<WorkspaceReader> workspace,
                                                      std::shared_ptr<WorkspaceFile> file, QWidget* owner,
                                                      Done done = {});
  static void OnMenuItemCompareAgainstLatestAvailableRevision(std::shared_ptr<WorkspaceReader> workspace,
                                                              std::shared_ptr<WorkspaceFile> file, QWidget* owner,
                                                              Done done = {});
  static void OnMenuItemCompareAgainstPreviousRevision(std::shared_ptr<WorkspaceReader> workspace,
                                                       std::shared_ptr<WorkspaceFile> file, QWidget* owner,
                                                       Done done = {});
  static void OnMenuItemCompareCurrentRevisionAgainstLatestRevision(std::shared_ptr<WorkspaceReader> workspace,
                                                                    std::shared_ptr<WorkspaceFile> file, QWidget* owner,
                                                                    Done done = {});
  static void OnMenuItemCompareWorkspaceFileAgainstLatestRevision(std::shared_ptr<WorkspaceReader> workspace,
                                                                  std::shared_ptr<WorkspaceFile> file, QWidget* owner,
                                                                  Done done = {});
  // Merges: the local file with revision C + 1 (next) or N (latest), C as the common ancestor.
  static void OnMenuItemMergeWithNextRevision(std::shared_ptr<WorkspaceReader> workspace,
                                              std::shared_ptr<WorkspaceFile> file, QWidget* owner, Done done = {});
  static void OnMenuItemMergeWithLastRevision(std::shared_ptr<WorkspaceReader> workspace,
                                              std::shared_ptr<WorkspaceFile> file, QWidget* owner, Done done = {});
  // Asks, then records N as the file's revision without touching its content.
  static void OnMenuItemForceLastRevision(std::shared_ptr<WorkspaceReader> workspace,
                                          std::shared_ptr<WorkspaceFile> file, QWidget* owner, Done done = {});

  // Appends the compare and merge items that fit the file, in their fixed order, each made by
  // CreateCompareMenuItem with `parent` as its owner; a click starts the item's action (not
  // waited for). mergeWithLatestModifiers: the modifiers of the merge-with-latest hint (Ctrl+Shift
  // when none). Nothing for a missing file.
  static void GenerateCompareAndMergeMenuItems(const std::shared_ptr<WorkspaceReader>& workspace,
                                               const std::shared_ptr<WorkspaceFile>& file, QList<QAction*>& items,
                                               QWidget* owner, bool includePreviousRevision,
                                               std::optional<Qt::KeyboardModifiers> mergeWithLatestModifiers,
                                               bool showGestures, QObject* parent);
  // A menu item: the text of the identifier with the key hint beside it (a caption only: the views
  // bind the keys), enabled, named after the text's key.
  static QAction* CreateCompareMenuItem(UITextId text, const std::optional<QKeySequence>& gesture, QObject* parent);
  // The key hint an item shows ("" for none).
  static QKeySequence GestureOf(const QAction* item);

  // The one way the views compare two versions: the tool for the left side's file, the request
  // queued and its progress shown; with no tool the missing-compare-tool error, nothing queued.
  // Nothing (done at once) when the workspace or a side is missing.
  static void RunCompareAgainst(std::shared_ptr<WorkspaceReader> workspace, const std::optional<CompareSource>& left,
                                const std::optional<CompareSource>& right, QWidget* owner, Done done = {});
  // The merge flow of a prepared request: the auto-merge question when the tool can, the request
  // and its progress, then, when the tool produced a merged file, "Do you accept the merged
  // result?" and on confirmation the accept request recording the target revision.
  static void GoThroughMergeProcess(std::shared_ptr<WorkspaceReader> workspace,
                                    std::shared_ptr<RequestMergeAgainst> request, std::shared_ptr<WorkspaceFile> file,
                                    std::int32_t targetRevision, QWidget* owner, Done done = {});
  // The user's tool for the file: the first listing its extension, else the favourite; none
  // without a controller, settings or tools.
  static std::optional<Tool> GetDiffTool(const std::string& path);
  // That tool when it can compare (IsCompareTool); false and none otherwise.
  static bool TryGetCompareTool(const std::string& path, std::optional<Tool>& tool);
  // A tool compares when its program is not blank and its arguments are present (they may be
  // empty). Every view tests compare tools by this one rule.
  static bool IsCompareTool(const Tool* tool);

  // ---- Retrieving a stash ----
  // Brings the revision (the stash itself or one of its earlier revisions) back into the
  // workspace, asking over the owner: whether to replace the change list the stash is bound to
  // (else the operations go to a new change list), and, when the retrieval would overwrite local
  // work, whether to keep that work in a separate local stash first (else whether to go on
  // without). The bound change list's files that the revision does not hold are reverted once the
  // retrieval has succeeded, never after a failure, a refusal or a cancel; they are kept in the
  // separate stash with the rest. `done` runs once the flow has ended, whatever its outcome (after
  // the requests have completed, also without an owner).
  static void RetrieveStashFlowAsync(std::shared_ptr<WorkspaceReader> workspace,
                                     std::shared_ptr<const StashChangeList> stash,
                                     std::shared_ptr<const StashChangeList> revision, QWidget* owner, Done done = {});
  // Queues the request, shows its progress over the owner (an ordinary window without one) and runs
  // `completed` once the request has completed and its progress dialog has closed.
  static void QueueAndAwait(const std::shared_ptr<WorkspaceReader>& workspace, const std::shared_ptr<Request>& request,
                            QWidget* owner, std::function<void()> completed);
};

}  // namespace tavrin
