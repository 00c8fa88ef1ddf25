/*
 * Turns workspace files and directories into disk paths for the desktop's opener, and decides
 * which compare, merge and force actions a file allows before running them. Each predicate judges
 * a WorkspaceFileState; the menu builder uses one read to choose items, and a triggered item reads
 * the state again through Guarded before acting. Actions then build a request, queue it on the
 * workspace and show progress, with any questions asked between steps. Dialogs and requests finish
 * later, so their callbacks hold shared pointers, a QPointer to the owner window and the caller's
 * done callback.
 */
#include "UI/DeskClientUtils.h"

#include <QAction>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QProcess>

#include <filesystem>
#include <memory>
#include <utility>

#include "Common/text/WhiteSpace.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Localization/UIText.h"
#include "UI/QtDispatcher.h"
#include "UI/QtText.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/merge/MergeTools.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// The name beneath the workspace root, or "" when it would lead out of it: names come from records
// that the server and other users wrote ("/../../x" would name a file outside the workspace).
std::string FullPath(const WorkspaceReader* workspace, const std::string& name) {
  // Leading separators of both kinds are dropped and a single "/" is put back, so "a.txt",
  // "/a.txt" and "\\/a.txt" reach the confinement check in the same form.
  std::size_t start = 0;
  while (start < name.size() && (name[start] == '/' || name[start] == '\\')) ++start;
  const auto confined = ConfineWorkspacePath("/" + name.substr(start));
  if (!confined) return {};
  const fs::path root(workspace->WorkspacePath());
  // An empty confined path stands for the root itself. Appending an empty path would leave a
  // trailing separator ("/w" / "" gives "/w/"), hence the separate case.
  const fs::path joined = confined->empty() ? root : root / confined->str();
  std::error_code ec;
  // A relative root is resolved against the process's current directory; if that fails, the path
  // is used as joined rather than thrown away.
  fs::path full = fs::absolute(joined, ec);
  if (ec) full = joined;
  // This normalization works on the text alone and does not look at the disk, so links are not
  // resolved here and the target need not exist.
  return full.lexically_normal().string();
}

// The one way the windows start the desktop's opener: an argument vector, no shell.
bool StartOpener(const std::string& target) {
  // The result says only that the opener process started, not that it managed to open the target.
  // The process is detached and outlives the application.
  return QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(target)});
}

// The glyph's outline in its 16 by 16 box (the collapsed one points right).
QPainterPath Glyph(bool expanded) {
  // Both shapes are triangles whose third edge comes from closeSubpath. With y growing downwards,
  // the expanded one runs from y 6 to a tip at y 11 and so points down.
  QPainterPath path;
  if (expanded) {
    path.moveTo(4, 6);
    path.lineTo(8, 11);
    path.lineTo(12, 6);
  } else {
    path.moveTo(6, 4);
    path.lineTo(11, 8);
    path.lineTo(6, 12);
  }
  path.closeSubpath();
  return path;
}

}  // namespace

// An empty result covers a null argument as well as a name that leads out of the workspace;
// callers in this class treat both as "nothing to open".
std::string DeskClientUtils::GetWorkspaceFilePath(const WorkspaceReader* workspace, const WorkspaceFile* file) {
  if (!workspace || !file) return {};
  return FullPath(workspace, file->LockedName());
}

std::string DeskClientUtils::GetWorkspaceDirectoryPath(const WorkspaceReader* workspace,
                                                       const WorkspaceDirectory* directory) {
  if (!workspace || !directory) return {};
  return FullPath(workspace, directory->Name());
}

bool DeskClientUtils::OpenFile(const WorkspaceReader* workspace, const WorkspaceFile* file) {
  const std::string path = GetWorkspaceFilePath(workspace, file);
  std::error_code ec;
  // The error code overload keeps a missing or unreadable path from throwing; it simply counts as
  // not a regular file. Directories are refused here too.
  if (path.empty() || !fs::is_regular_file(path, ec)) return false;
  return OpenPath(path);
}

// The folder that holds the file is opened, so the file itself may be absent from disk: for
// "/w/src/a.txt" only "/w/src" has to exist.
bool DeskClientUtils::ShowInExplorer(const WorkspaceReader* workspace, const WorkspaceFile* file) {
  const std::string path = GetWorkspaceFilePath(workspace, file);
  if (path.empty()) return false;
  const std::string folder = fs::path(path).parent_path().string();
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return false;
  return OpenDirectoryInFileManager(folder);
}

bool DeskClientUtils::ShowInExplorer(const WorkspaceReader* workspace, const WorkspaceDirectory* directory) {
  const std::string path = GetWorkspaceDirectoryPath(workspace, directory);
  std::error_code ec;
  if (path.empty() || !fs::is_directory(path, ec)) return false;
  return OpenDirectoryInFileManager(path);
}

// The text goes to the opener unchanged and is not tested for existence, because it may be an
// address instead of a path. Callers with a workspace file go through OpenFile, which does test.
bool DeskClientUtils::OpenPath(const std::string& pathOrAddress) {
  if (pathOrAddress.empty()) return false;
  return StartOpener(pathOrAddress);
}

// Unlike OpenPath, this waits for the opener's exit without blocking and passes on whether it
// succeeded. The process object is a child of the context, so deleting the context also ends a
// running opener.
void DeskClientUtils::OpenPathAndReport(const std::string& path, QObject* context, std::function<void(bool)> done) {
  auto* opener = new QProcess(context);
  opener->setProgram(QStringLiteral("xdg-open"));
  opener->setArguments({QString::fromStdString(path)});
  // The opener's output is discarded; otherwise QProcess would collect it in buffers that nothing
  // here reads.
  opener->setStandardOutputFile(QProcess::nullDevice());
  opener->setStandardErrorFile(QProcess::nullDevice());
  // Both handlers share one callback. Whichever reports first swaps it for an empty function
  // before calling it, so done runs at most once, even if it re-enters this code.
  auto report = std::make_shared<std::function<void(bool)>>(std::move(done));
  QObject::connect(opener, &QProcess::finished, opener, [opener, report](int code, QProcess::ExitStatus status) {
    // Success needs a normal exit and code 0; after a crash the exit code means nothing, so the
    // status is tested as well.
    if (*report) std::exchange(*report, nullptr)(status == QProcess::NormalExit && code == 0);
    opener->deleteLater();
  });
  QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, report](QProcess::ProcessError error) {
    // A process that fails to start never emits finished, so that case is reported here. A crash
    // emits both signals and is left to the finished handler, which also deletes the object.
    if (error != QProcess::FailedToStart) return;
    if (*report) std::exchange(*report, nullptr)(false);
    opener->deleteLater();
  });
  // Started only after both handlers are connected, so that an early failure is not missed.
  opener->start();
}

bool DeskClientUtils::OpenDirectoryInFileManager(const std::string& folder) {
  if (folder.empty()) return false;
  return StartOpener(folder);
}

// Draws on a 32 by 32 pixel map with a device pixel ratio of 2, so the painter works in the
// glyph's 16 by 16 units and the icon stays sharp on dense screens.
QIcon DeskClientUtils::CreateExpanderIcon(bool expanded) {
  static const QPainterPath collapsedGlyph = Glyph(false);
  static const QPainterPath expandedGlyph = Glyph(true);
  QPixmap pixmap(32, 32);
  pixmap.setDevicePixelRatio(2.0);
  // A new pixmap has undefined contents, so it must be cleared before the glyph is drawn.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Scaled to 0.6 about the centre of the box.
  painter.translate(8, 8);
  // The two translations keep the centre (8, 8) fixed: an x of 4 becomes 8 + (4 - 8) * 0.6 = 5.6,
  // and 12 becomes 10.4.
  painter.scale(0.6, 0.6);
  painter.translate(-8, -8);
  painter.fillPath(expanded ? expandedGlyph : collapsedGlyph, QColor(0x80, 0x80, 0x80));
  return QIcon(pixmap);
}

// ---- Compare and merge: predicates ----

namespace {

// Any one of these bits counts as local work. Has, in contrast, demands all the bits it is given,
// so this mask must not be passed to it.
constexpr std::int32_t kLocalChanges = kModified | kCheckedOut | kMarkedForAdd | kMarkedForDelete;

bool Has(const WorkspaceFileState& state, std::int32_t bits) { return (state.Flags & bits) == bits; }

// The cast makes a negative revision very large (-1 becomes 4294967295), so it fails the "current
// < latest" tests below instead of passing as an old revision.
std::uint32_t Current(const WorkspaceFileState& state) { return static_cast<std::uint32_t>(state.Current); }
std::uint32_t Latest(const WorkspaceFileState& state) { return static_cast<std::uint32_t>(state.Revisions.Count); }

// The revision's operation is a delete (a revision the snapshot does not hold is none).
bool IsDelete(const WorkspaceFileState& state, std::uint64_t revision) {
  const ChangeList::Operation* operation = state.Revisions.OperationAtRevision(static_cast<std::int64_t>(revision));
  return operation && operation->Op == std::string_view(FileOperationNames::Delete);
}

bool OnBothSides(const WorkspaceFileState& state) { return Has(state, kPresentOnWorkspace | kPresentOnDepot); }

bool LocalWork(const WorkspaceFileState& state) {
  return DeskClientUtils::HasLocalChangesOrPendingOperations(state.Flags);
}

}  // namespace

bool DeskClientUtils::HasLocalChangesOrPendingOperations(std::int32_t flags) { return (flags & kLocalChanges) != 0; }

bool DeskClientUtils::HasLocalChangesOrPendingOperations(const WorkspaceFile* file) {
  return file && HasLocalChangesOrPendingOperations(file->Flags());
}

// With a workspace, its reader supplies the whole state. Without one, only the flags and the
// snapshot's revisions are filled in and Current keeps its default, so predicates that look at
// Current must be given a workspace.
WorkspaceFileState DeskClientUtils::ReadState(const WorkspaceReader* workspace, const WorkspaceFile* file) {
  if (!file) return {};
  if (workspace) return workspace->GetFileRevisionState(*file);
  WorkspaceFileState state;
  state.Flags = file->Flags();
  state.Revisions = file->SnapshotRevisions();
  return state;
}

// Requires a newer revision: without one, the current revision is also the latest, and the
// comparison against the latest covers it.
bool DeskClientUtils::CanShowMenuCompareAgainstCurrentRevision(const WorkspaceFileState& state) {
  return OnBothSides(state) && LocalWork(state) && Has(state, kNewRevisionAvailable);
}

// The same test without the need for a newer revision, so a file at the latest revision passes
// too. The compare action uses it as its guard, and whatever the menu predicate admits passes it
// as well.
bool DeskClientUtils::CanShortcutCompareAgainstCurrentRevision(const WorkspaceFileState& state) {
  return OnBothSides(state) && LocalWork(state);
}

// A newer revision is not required, but the head must not be a delete, since there would be no
// content to compare with.
bool DeskClientUtils::CanShowMenuCompareAgainstLatestAvailableRevision(const WorkspaceFileState& state) {
  return OnBothSides(state) && LocalWork(state) && !Has(state, kDeletedAtHead);
}

// "Previous" is counted from the latest revision, not from the one held locally. The "> 1" test
// comes before the subtraction, so the revision looked up is at least 1.
bool DeskClientUtils::CanShowMenuCompareAgainstPreviousRevision(const WorkspaceFileState& state) {
  return OnBothSides(state) && !Has(state, kDeletedAtHead) && LocalWork(state) && Latest(state) > 1 &&
         !IsDelete(state, Latest(state) - 1);
}

// Both sides come from the depot, so neither the local copy nor local changes matter. Zero means
// no revision on that side, and each of the two revisions must have content, hence the two delete
// tests.
bool DeskClientUtils::CanShowMenuCompareCurrentRevisionAgainstLatestRevision(const WorkspaceFileState& state) {
  const std::uint32_t c = Current(state), n = Latest(state);
  return Has(state, kPresentOnDepot) && !Has(state, kDeletedAtHead) && n != 0 && c != 0 && c < n &&
         !IsDelete(state, c) && !IsDelete(state, n);
}

// The left side is the file on disk, so it must be present, but it need not have been changed. The
// operation of the current revision is not tested, because its depot content is not read.
bool DeskClientUtils::CanShowMenuCompareWorkspaceFileAgainstLatestRevision(const WorkspaceFileState& state) {
  const std::uint32_t c = Current(state);
  return OnBothSides(state) && !Has(state, kDeletedAtHead) && c != 0 && c < Latest(state);
}

// Offered only when the next revision is not the latest, as merging with the latest then does the
// same job. With current 3 and latest 5 the target is 4; with current 4 it is not offered. A
// delete at the head does not rule it out, only a delete at the next revision.
bool DeskClientUtils::CanShowMenuMergeWithNextRevision(const WorkspaceFileState& state) {
  const std::uint64_t c = Current(state), n = Latest(state);
  return c < n && !IsDelete(state, c + 1) && c + 1 != n && OnBothSides(state) && LocalWork(state) &&
         Has(state, kNewRevisionAvailable);
}

// The target is the head, so a deleted head rules the merge out; MergeWithNextRevision may still
// apply to such a file.
bool DeskClientUtils::CanShowMenuMergeWithLastRevision(const WorkspaceFileState& state) {
  return OnBothSides(state) && LocalWork(state) && Has(state, kNewRevisionAvailable) && !Has(state, kDeletedAtHead);
}

// A deleted head is accepted here, even without local work, because no content has to be merged. A
// newer revision is still required.
bool DeskClientUtils::CanShowMenuForceLastRevision(const WorkspaceFileState& state) {
  return OnBothSides(state) && (LocalWork(state) || Has(state, kDeletedAtHead)) && Has(state, kNewRevisionAvailable);
}

// The overloads that take only a file read its own flags and snapshot through ReadState without a
// workspace. That is enough here because the predicate does not use Current.
bool DeskClientUtils::CanShowMenuCompareAgainstCurrentRevision(const WorkspaceFile* file) {
  return file && CanShowMenuCompareAgainstCurrentRevision(ReadState(nullptr, file));
}

bool DeskClientUtils::CanShortcutCompareAgainstCurrentRevision(const WorkspaceFile* file) {
  return file && CanShortcutCompareAgainstCurrentRevision(ReadState(nullptr, file));
}

bool DeskClientUtils::CanShowMenuCompareAgainstLatestAvailableRevision(const WorkspaceFile* file) {
  return file && CanShowMenuCompareAgainstLatestAvailableRevision(ReadState(nullptr, file));
}

bool DeskClientUtils::CanShowMenuCompareAgainstPreviousRevision(const WorkspaceFile* file) {
  return file && CanShowMenuCompareAgainstPreviousRevision(ReadState(nullptr, file));
}

// This predicate compares Current with the latest revision, and only the workspace can supply
// Current, so a null workspace gives false instead of a judgement on a default value.
bool DeskClientUtils::CanShowMenuCompareCurrentRevisionAgainstLatestRevision(const WorkspaceReader* workspace,
                                                                             const WorkspaceFile* file) {
  return workspace && file && CanShowMenuCompareCurrentRevisionAgainstLatestRevision(ReadState(workspace, file));
}

bool DeskClientUtils::CanShowMenuCompareWorkspaceFileAgainstLatestRevision(const WorkspaceReader* workspace,
                                                                           const WorkspaceFile* file) {
  return workspace && file && CanShowMenuCompareWorkspaceFileAgainstLatestRevision(ReadState(workspace, file));
}

// Needs the workspace for the same reason: the next revision is worked out from Current.
bool DeskClientUtils::CanShowMenuMergeWithNextRevision(const WorkspaceReader* workspace, const WorkspaceFile* file) {
  return workspace && file && CanShowMenuMergeWithNextRevision(ReadState(workspace, file));
}

bool DeskClientUtils::CanShowMenuMergeWithLastRevision(const WorkspaceFile* file) {
  return file && CanShowMenuMergeWithLastRevision(ReadState(nullptr, file));
}

bool DeskClientUtils::CanShowMenuForceLastRevision(const WorkspaceFile* file) {
  return file && CanShowMenuForceLastRevision(ReadState(nullptr, file));
}

// ---- Compare and merge: tools ----

bool DeskClientUtils::IsCompareTool(const Tool* tool) {
  // Arguments must be set but may be empty text, while a blank executable counts as none.
  return tool && tool->CompareExecutable && !IsBlank(*tool->CompareExecutable) && tool->CompareArguments.has_value();
}

// Gives no tool when there is no controller, when the list is absent or empty, or when nothing
// matches the path. The match is not checked for compare commands; TryGetCompareTool does that.
std::optional<Tool> DeskClientUtils::GetDiffTool(const std::string& path) {
  TavrinDC* controller = TavrinDC::Instance();
  if (!controller) return std::nullopt;
  const DiffMergeTools tools = controller->Settings().DiffTools();
  if (!tools.DiffTools || tools.DiffTools->empty()) return std::nullopt;
  const Tool* found = tools.GetDiffTool(path);
  if (!found) return std::nullopt;
  // Returned by value, because the settings object that was searched is local to this call.
  return *found;
}

bool DeskClientUtils::TryGetCompareTool(const std::string& path, std::optional<Tool>& tool) {
  // Cleared first, so that a false return never leaves an earlier tool in the caller's variable.
  tool.reset();
  std::optional<Tool> found = GetDiffTool(path);
  if (!found || !IsCompareTool(&*found)) return false;
  tool = std::move(found);
  return true;
}

// ---- Compare and merge: the flows ----

namespace {

// An empty callback is allowed, so the flows call this on their early exits without testing it
// themselves.
void Finish(const DeskClientUtils::Done& done) {
  if (done) done();
}

// Queues the request and shows its progress over the owner; `closed` once the dialog has closed.
void QueueWithProgress(const std::shared_ptr<WorkspaceReader>& workspace, const std::shared_ptr<Request>& request,
                       QWidget* owner, std::function<void()> closed) {
  // The request is already queued when the dialog is set up, so the work does not wait for the
  // dialog to show.
  workspace->AddRequest(request);
  auto* progress = new ProcessingRequest();
  progress->Init(workspace, request);
  progress->SetOwnerWindow(owner);
  progress->ShowDialogAsync(std::move(closed));
}

CompareSource LocalSide(const WorkspaceReader& workspace, const WorkspaceFileState& state) {
  CompareSource side;
  side.Kind = CompareSourceKind::LocalFile;
  // The name comes from the same state that was checked, so both sides of a comparison refer to
  // one read of the file.
  side.Path = FullPath(&workspace, state.Revisions.Name);
  return side;
}

CompareSource DepotSide(const WorkspaceFileState& state, std::int64_t revision) {
  CompareSource side;
  side.Kind = CompareSourceKind::DepotRevision;
  // A depot side carries the name as recorded, not a disk path; the revision number tells which
  // content to fetch.
  side.Path = state.Revisions.Name;
  side.Revision = static_cast<std::int32_t>(revision);
  return side;
}

// Reads the file afresh and runs the action when the guard holds on that read (else done).
void Guarded(const std::shared_ptr<WorkspaceReader>& workspace, const std::shared_ptr<WorkspaceFile>& file,
             bool (*guard)(const WorkspaceFileState&), const DeskClientUtils::Done& done,
             const std::function<void(const WorkspaceFileState&)>& action) {
  // Each early exit still calls done, so a caller waiting for the end of the flow is not left
  // hanging.
  if (!workspace || !file) return Finish(done);
  const WorkspaceFileState state = DeskClientUtils::ReadState(workspace.get(), file.get());
  if (!guard(state)) return Finish(done);
  // The action runs before this function returns, which is why the callers' lambdas may capture
  // their parameters by reference. Anything that runs later must capture by value.
  action(state);
}

void Merge(const std::shared_ptr<WorkspaceReader>& workspace, const std::shared_ptr<WorkspaceFile>& file,
           QWidget* owner, const DeskClientUtils::Done& done, const WorkspaceFileState& state, std::int64_t target) {
  auto request = std::make_shared<RequestMergeAgainst>();
  // A three-way merge: the local file, the target revision, and the revision held locally as
  // common ancestor. With current 3 and target 5, the ancestor is 3. The flag is false for the
  // disk path and true for the two depot names.
  request->WorkspaceSide = {FullPath(workspace.get(), state.Revisions.Name), false, 0};
  request->TargetSide = {state.Revisions.Name, true, static_cast<std::int32_t>(target)};
  request->CommonAncestorSide = {state.Revisions.Name, true, state.Current};
  // Any tool of the list will do here: the workspace decides which of its merge commands can run.
  std::optional<Tool> tool = DeskClientUtils::GetDiffTool(request->WorkspaceSide.Path);
  // The error dialog receives done here, so this path must not call Finish as well.
  if (!tool) {
    ErrorMessage::ShowAsync(owner, WindowText(UITextId::DeskUtils_Error_MissingMergeTool_Title),
                            WindowText(UITextId::DeskUtils_Error_MissingMergeTool_Message), {}, done);
    return;
  }
  request->MergeTool = std::move(tool);
  DeskClientUtils::GoThroughMergeProcess(workspace, request, file, static_cast<std::int32_t>(target), owner, done);
}

}  // namespace

void DeskClientUtils::RunCompareAgainst(std::shared_ptr<WorkspaceReader> workspace,
                                        const std::optional<CompareSource>& left,
                                        const std::optional<CompareSource>& right, QWidget* owner, Done done) {
  if (!workspace || !left || !right) return Finish(done);
  auto request = std::make_shared<RequestCompareAgainst>();
  request->Left = *left;
  request->Right = *right;
  // The tool is chosen by the left path alone and stored straight in the request. Both sides built
  // by the menu actions name the same file.
  if (!TryGetCompareTool(left->Path, request->DiffTool)) {
    ErrorMessage::ShowAsync(owner, WindowText(UITextId::DeskUtils_Error_MissingCompareTool_Title),
                            WindowText(UITextId::DeskUtils_Error_MissingCompareTool_Message), {}, std::move(done));
    return;
  }
  QueueWithProgress(workspace, request, owner, [done] { Finish(done); });
}

void DeskClientUtils::OnMenuItemCompareAgainstCurrentRevision(std::shared_ptr<WorkspaceReader> workspace,
                                                              std::shared_ptr<WorkspaceFile> file, QWidget* owner,
                                                              Done done) {
  // Uses the wider shortcut guard, so the action also works when no newer revision exists. The
  // function pointer type selects the overload that takes a state.
  Guarded(workspace, file, &CanShortcutCompareAgainstCurrentRevision, done, [&](const WorkspaceFileState& state) {
    RunCompareAgainst(workspace, LocalSide(*workspace, state), DepotSide(state, state.Current), owner, done);
  });
}

void DeskClientUtils::OnMenuItemCompareAgainstLatestAvailableRevision(std::shared_ptr<WorkspaceReader> workspace,
                                                                      std::shared_ptr<WorkspaceFile> file,
                                                                      QWidget* owner, Done done) {
  Guarded(workspace, file, &CanShowMenuCompareAgainstLatestAvailableRevision, done,
          [&](const WorkspaceFileState& state) {
            RunCompareAgainst(workspace, LocalSide(*workspace, state), DepotSide(state, state.Revisions.Count), owner,
                              done);
          });
}

void DeskClientUtils::OnMenuItemCompareAgainstPreviousRevision(std::shared_ptr<WorkspaceReader> workspace,
                                                               std::shared_ptr<WorkspaceFile> file, QWidget* owner,
                                                               Done done) {
  Guarded(workspace, file, &CanShowMenuCompareAgainstPreviousRevision, done, [&](const WorkspaceFileState& state) {
    // One below the latest: with seven revisions the local file is compared with revision 6,
    // whichever revision is held locally.
    RunCompareAgainst(workspace, LocalSide(*workspace, state), DepotSide(state, state.Revisions.Count - 1), owner,
                      done);
  });
}

void DeskClientUtils::OnMenuItemCompareCurrentRevisionAgainstLatestRevision(std::shared_ptr<WorkspaceReader> workspace,
                                                                            std::shared_ptr<WorkspaceFile> file,
                                                                            QWidget* owner, Done done) {
  Guarded(workspace, file, &CanShowMenuCompareCurrentRevisionAgainstLatestRevision, done,
          [&](const WorkspaceFileState& state) {
            RunCompareAgainst(workspace, DepotSide(state, state.Current), DepotSide(state, state.Revisions.Count),
                              owner, done);
          });
}

void DeskClientUtils::OnMenuItemCompareWorkspaceFileAgainstLatestRevision(std::shared_ptr<WorkspaceReader> workspace,
                                                                          std::shared_ptr<WorkspaceFile> file,
                                                                          QWidget* owner, Done done) {
  Guarded(workspace, file, &CanShowMenuCompareWorkspaceFileAgainstLatestRevision, done,
          [&](const WorkspaceFileState& state) {
            RunCompareAgainst(workspace, LocalSide(*workspace, state), DepotSide(state, state.Revisions.Count), owner,
                              done);
          });
}

void DeskClientUtils::OnMenuItemMergeWithNextRevision(std::shared_ptr<WorkspaceReader> workspace,
                                                      std::shared_ptr<WorkspaceFile> file, QWidget* owner, Done done) {
  Guarded(workspace, file, &CanShowMenuMergeWithNextRevision, done, [&](const WorkspaceFileState& state) {
    // Widened before adding, so the sum cannot overflow.
    Merge(workspace, file, owner, done, state, static_cast<std::int64_t>(state.Current) + 1);
  });
}

void DeskClientUtils::OnMenuItemMergeWithLastRevision(std::shared_ptr<WorkspaceReader> workspace,
                                                      std::shared_ptr<WorkspaceFile> file, QWidget* owner, Done done) {
  Guarded(workspace, file, &CanShowMenuMergeWithLastRevision, done,
          [&](const WorkspaceFileState& state) { Merge(workspace, file, owner, done, state, state.Revisions.Count); });
}

void DeskClientUtils::OnMenuItemForceLastRevision(std::shared_ptr<WorkspaceReader> workspace,
                                                  std::shared_ptr<WorkspaceFile> file, QWidget* owner, Done done) {
  Guarded(workspace, file, &CanShowMenuForceLastRevision, done, [&](const WorkspaceFileState& state) {
    // The request is filled in before the question is shown, so a yes applies to the revision seen
    // at that moment, even if a newer one arrives while the dialog is open.
    auto request = std::make_shared<RequestForceRevisionOnFile>();
    request->FileName = state.Revisions.Name;
    request->Revision = state.Revisions.Count;
    ConfirmAction::ShowAsync(owner, WindowText(UITextId::DeskUtils_Confirm_OverrideFileRevision_Title),
                             WindowText(UITextId::DeskUtils_Confirm_OverrideFileRevision_Message),
                             WindowText(UITextId::DeskUtils_Confirm_Yes), WindowText(UITextId::DeskUtils_Confirm_No),
                             true, 330, [workspace, request, owner = QPointer<QWidget>(owner), done](int answer) {
                               // Only answer 1 goes ahead; any other answer ends the flow without
                               // queuing anything.
                               if (answer != 1) return Finish(done);
                               QueueWithProgress(workspace, request, owner, [done] { Finish(done); });
                             });
  });
}

// Runs up to four steps, each started by the end of the one before: the merge strategy question,
// the merge request, the question on the result and the accept request. The request object is
// shared by all of them, so choices and results travel in it.
void DeskClientUtils::GoThroughMergeProcess(std::shared_ptr<WorkspaceReader> workspace,
                                            std::shared_ptr<RequestMergeAgainst> request,
                                            std::shared_ptr<WorkspaceFile> file, std::int32_t targetRevision,
                                            QWidget* owner, Done done) {
  if (!workspace || !request || !file) return Finish(done);
  // The owner window may be closed while a dialog or request is pending; the guarded pointer then
  // turns null instead of dangling.
  QPointer<QWidget> guardedOwner(owner);
  // After the merge request: the question on its output, then the accept request.
  auto accept = [workspace, request, file, targetRevision, guardedOwner, done] {
    std::error_code ec;
    // These fields are read only after the progress dialog has closed. A nonzero outcome, no
    // output path or a missing output file ends the flow before the user is asked to accept
    // anything.
    if (request->MergeOutcome != 0 || request->MergedOutputPath.empty() ||
        !fs::is_regular_file(request->MergedOutputPath, ec))
      return Finish(done);
    ConfirmAction::ShowAsync(guardedOwner, WindowText(UITextId::MainWindow_Confirm_MergeResult_Title),
                             WindowText(UITextId::MainWindow_Confirm_MergeResult_Message), {}, {}, true, 330,
                             [workspace, request, file, targetRevision, guardedOwner, done](int answer) {
                               if (answer != 1) return Finish(done);
                               auto accepted = std::make_shared<RequestAcceptMergeResult>();
                               accepted->FileName = file->LockedName();
                               accepted->MergedOutputPath = request->MergedOutputPath;
                               // The revision the merge started from, taken from the request and
                               // not read again, so the accept request describes the merge that
                               // actually ran.
                               accepted->CurrentRevision = request->CommonAncestorSide.Revision;
                               accepted->Revision = targetRevision;
                               QueueWithProgress(workspace, accepted, guardedOwner, [done] { Finish(done); });
                             });
  };
  // Holds accept by copy, because it may run from the question's callback after this function has
  // returned.
  auto merge = [workspace, request, guardedOwner, accept] {
    QueueWithProgress(workspace, request, guardedOwner, accept);
  };
  const Tool* tool = request->MergeTool ? &*request->MergeTool : nullptr;
  // Without a tool that can try an automatic merge there is nothing to choose, so the strategy
  // question is skipped and the merge is queued at once.
  if (!DiffMergeTools::CanAttemptAutoMerge(tool)) return merge();
  ConfirmAction::ShowAsync(owner, WindowText(UITextId::MainWindow_Confirm_MergeStrategy_Title),
                           WindowText(UITextId::MainWindow_Confirm_MergeStrategy_Message),
                           WindowText(UITextId::MainWindow_Confirm_MergeStrategy_AutoMerge),
                           WindowText(UITextId::MainWindow_Confirm_MergeStrategy_LaunchTool), true, 330,
                           [request, merge](int answer) {
                             // Closing the question counts as launching the merge tool.
                             request->TryAutoMerge = answer == 1;
                             merge();
                           });
}

// ---- Compare and merge: the menu items ----

QAction* DeskClientUtils::CreateCompareMenuItem(UITextId text, const std::optional<QKeySequence>& gesture,
                                                QObject* parent) {
  // The key is only shown and stored, not set as the action's shortcut, so the item does not react
  // to it by itself; GestureOf gives it back to whoever handles keys.
  auto* item = new QAction(parent);
  QString caption = WindowText(text);
  if (gesture && !gesture->isEmpty()) {
    // Qt menus show the text after a tab in the shortcut column, as in "Compare\tCtrl+D".
    caption += QLatin1Char('\t') + gesture->toString(QKeySequence::NativeText);
    item->setProperty("gesture", *gesture);
  }
  item->setText(caption);
  item->setEnabled(true);
  // The name of the text id serves as object name, so an item can be found whatever language its
  // caption is in.
  item->setObjectName(QString::fromLatin1(EnumName(text).data(), static_cast<qsizetype>(EnumName(text).size())));
  return item;
}

QKeySequence DeskClientUtils::GestureOf(const QAction* item) {
  // An item without the property yields an empty key sequence, the same as a null item.
  return item ? item->property("gesture").value<QKeySequence>() : QKeySequence();
}

void DeskClientUtils::GenerateCompareAndMergeMenuItems(const std::shared_ptr<WorkspaceReader>& workspace,
                                                       const std::shared_ptr<WorkspaceFile>& file,
                                                       QList<QAction*>& items, QWidget* owner,
                                                       bool includePreviousRevision,
                                                       std::optional<Qt::KeyboardModifiers> mergeWithLatestModifiers,
                                                       bool showGestures, QObject* parent) {
  if (!file) return;
  // One read decides all the items, so they agree with each other even if the file changes while
  // the menu is being built.
  const WorkspaceFileState state = ReadState(workspace.get(), file.get());
  using Action = void (*)(std::shared_ptr<WorkspaceReader>, std::shared_ptr<WorkspaceFile>, QWidget*, Done);
  QPointer<QWidget> guardedOwner(owner);
  auto add = [&](UITextId text, std::optional<QKeySequence> gesture, Action action) {
    // With gestures switched off the item gets no key at all, neither in its caption nor as a
    // property.
    QAction* item = CreateCompareMenuItem(text, showGestures ? gesture : std::nullopt, parent);
    // The item keeps what it was made for; its action tests its guard again when it runs.
    QObject::connect(item, &QAction::triggered, item,
                     [workspace, file, guardedOwner, action] { action(workspace, file, guardedOwner, {}); });
    // Appended after whatever the list already holds, in the order of the tests below.
    items.push_back(item);
  };
  const bool newer = Has(state, kNewRevisionAvailable);
  const Qt::KeyboardModifiers mergeModifiers =
      mergeWithLatestModifiers.value_or(Qt::ControlModifier | Qt::ShiftModifier);
  // Ctrl+D goes to just one item. With a newer revision it belongs to this one and the comparison
  // with the latest takes Ctrl+Shift+D; without one this item is absent and the latest takes
  // Ctrl+D.
  if (CanShowMenuCompareAgainstCurrentRevision(state))
    add(UITextId::DeskUtils_Menu_CompareAgainstCurrentRevision, QKeySequence(Qt::CTRL | Qt::Key_D),
        &OnMenuItemCompareAgainstCurrentRevision);
  if (CanShowMenuCompareAgainstLatestAvailableRevision(state))
    add(UITextId::DeskUtils_Menu_CompareAgainstLatestRevision,
        QKeySequence(newer ? (Qt::CTRL | Qt::SHIFT | Qt::Key_D) : (Qt::CTRL | Qt::Key_D)),
        &OnMenuItemCompareAgainstLatestAvailableRevision);
  if (includePreviousRevision && CanShowMenuCompareAgainstPreviousRevision(state))
    add(UITextId::UCTabHistory_Menu_CompareAgainstPreviousRevision, std::nullopt,
        &OnMenuItemCompareAgainstPreviousRevision);
  if (CanShowMenuMergeWithNextRevision(state))
    add(UITextId::DeskUtils_Menu_MergeWithNextRevision, QKeySequence(Qt::CTRL | Qt::Key_M),
        &OnMenuItemMergeWithNextRevision);
  // The default key is Ctrl+Shift+M, apart from the Ctrl+M of the next revision. A caller that
  // passes other modifiers must keep them distinct, as both items can appear together, for example
  // with current 3 and latest 5.
  if (CanShowMenuMergeWithLastRevision(state))
    add(UITextId::DeskUtils_Menu_MergeWithLatestRevision, QKeySequence(QKeyCombination(mergeModifiers, Qt::Key_M)),
        &OnMenuItemMergeWithLastRevision);
  if (CanShowMenuForceLastRevision(state))
    add(UITextId::DeskUtils_Menu_SkipMergeAndAcceptOnlyLocalChanges, std::nullopt, &OnMenuItemForceLastRevision);
}

}  // namespace tavrin
