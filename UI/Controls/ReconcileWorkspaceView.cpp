/*
 * Provides the rows and filters of tree views that list workspace files needing attention:
 * modified, extra, missing or behind the latest revision. The base view creates the row objects
 * and holds the shared ignore tests. Each of the five derived views adds its menu flags, the
 * number shown beside a directory, and its tests for which files and directories to list. Rows
 * call back into their view for counts and revisions. The derived constructors call InitializeRows
 * themselves, since a virtual call made during the base constructor would not reach their
 * overrides.
 */
#include "UI/Controls/ReconcileWorkspaceView.h"

#include "UI/Controls/WorkspaceTreeRows.h"

namespace tavrin {

namespace {

using Part = WorkspaceRowContent::Part;

// Used for the images and label of a file that does not count as present.
constexpr double kDimmedOpacity = 0.55;

// True when at least one of the bits is set; it does not ask for all of them.
bool Any(std::int32_t flags, std::int32_t bits) { return (flags & bits) != 0; }

}  // namespace

// ---- Rows ----

bool ReconcileWorkspaceView::ReconcileDirectoryView::Update() {
  // Compares what the row last showed with the present change counter, expansion and theme. It
  // returns true once per difference, because the new values are recorded at the same time. A row
  // without a directory uses 0 as its counter.
  const bool dark = WorkspaceView::IsDarkTheme();
  const std::int32_t changeCount = Directory ? Directory->ChangeCounter() : 0;
  if (changeCount == LastChangeCount && IsExpanded == LastIsExpanded && dark == LastThemeFlag) return false;
  LastChangeCount = changeCount;
  LastIsExpanded = IsExpanded;
  LastThemeFlag = dark;
  return true;
}

std::int32_t ReconcileWorkspaceView::ReconcileDirectoryView::GetNumItemsToReconcile() const {
  // The cast holds because CreateDirectoryView passes a ReconcileWorkspaceView as the row's view.
  auto* view = static_cast<ReconcileWorkspaceView*>(View());
  return Directory ? view->GetNumItemsToReconcile(*Directory) : 0;
}

WorkspaceRowContent ReconcileWorkspaceView::ReconcileDirectoryView::CreateRowContent() {
  // Records the state this content is built from, so the next Update returns false until something
  // changes again. The result is not needed here.
  Update();
  WorkspaceRowContent content;
  if (!Directory) return content;
  const WorkspaceDirectory& directory = *Directory;
  const double size = WorkspaceView::FontSize();
  treerows::StartRow(content, Depth, size);
  treerows::AppendDirectoryHead(content, directory, IsExpanded, size);

  // The directory with WUID 0 shows the workspace path instead of a folder name. A count above
  // zero is added in brackets, as in "src [3]"; with zero the brackets are left out.
  Part label;
  label.Text =
      QStringLiteral("  ") +
      QString::fromStdString(directory.WUID() == 0 ? View()->GetWorkspace()->WorkspacePath() : directory.FolderName());
  if (const std::int32_t count = GetNumItemsToReconcile(); count > 0)
    label.Text += QStringLiteral(" [") + QString::number(count) + QStringLiteral("]");
  content.Parts.push_back(label);
  return content;
}

bool ReconcileWorkspaceView::ReconcileFileView::IsDirty() const {
  // A row without a file is never dirty, which is why Update can use File without testing it
  // again.
  return File && File->ChangeCounter() != LastChangeCount;
}

bool ReconcileWorkspaceView::ReconcileFileView::Update() {
  if (!IsDirty()) return false;
  LastChangeCount = File->ChangeCounter();
  return true;
}

WorkspaceRowContent ReconcileWorkspaceView::ReconcileFileView::CreateRowContent() {
  Update();
  WorkspaceRowContent content;
  if (!File) return content;
  const WorkspaceFile& file = *File;
  const std::int32_t flags = file.Flags();
  const double size = WorkspaceView::FontSize();
  treerows::StartRow(content, Depth, size);
  // A file that is not on the workspace still counts as present if it is deleted at head and no
  // new revision is available, and is then drawn at full opacity. With a new revision available as
  // well, it is dimmed to 0.55.
  const bool present =
      Any(flags, kPresentOnWorkspace) || (Any(flags, kDeletedAtHead) && !Any(flags, kNewRevisionAvailable));
  const double opacity = present ? 1.0 : kDimmedOpacity;

  treerows::AppendFileHead(content, treerows::GatherImagesForFile(flags), size, opacity, 14, 1);

  Part label;
  label.Opacity = opacity;
  const auto* view = static_cast<const ReconcileWorkspaceView*>(View());
  label.Text = treerows::FileRevisionText(OwnNameOf(file), view->WorkspaceRevision(file), file.RevisionCount());
  // Bold marks this workspace's own states, italic those held by others. The two are tested
  // separately, so a label can be both.
  label.Bold = Any(flags, kCheckedOut | kMarkedForAdd | kMarkedForDelete | kLocked | kModified);
  label.Italic = Any(flags, kCheckedOutByOther | kMarkedForAddByOther | kMarkedForDeleteByOther | kLockedByOther);
  content.Parts.push_back(label);
  return content;
}

// ---- The view of no kind ----

ReconcileWorkspaceView::ReconcileWorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent)
    : WorkspaceView(std::move(workspace), parent) {}

const ReconcileWorkspaceView::Flags& ReconcileWorkspaceView::ViewFlags() const {
  // Default flags, built on the first call and kept for the whole run, so the returned reference
  // stays valid.
  static const Flags flags;
  return flags;
}

// A fixed 1, which puts "[1]" beside each directory unless a derived view counts for itself.
std::int32_t ReconcileWorkspaceView::GetNumItemsToReconcile(const WorkspaceDirectory&) const { return 1; }

std::int32_t ReconcileWorkspaceView::WorkspaceRevision(const WorkspaceFile& file) const {
  // Without a workspace the answer is 0, the value the extra and missing tests read as no
  // revision.
  return GetWorkspace() ? GetWorkspace()->GetCurrentFileRevisionNumberByWUID(file.WUID()) : 0;
}

bool ReconcileWorkspaceView::PassesIgnoreTest(const WorkspaceFile& file) {
  const std::int32_t flags = file.Flags();
  // An exception outweighs the ignore flag: a file with both passes.
  return !Any(flags, kIgnore) || Any(flags, kIgnoreException);
}

bool ReconcileWorkspaceView::PassesIgnoreTest(const WorkspaceDirectory& directory) {
  // An ignored directory stays in the tree while it counts at least one exception; otherwise an
  // excepted file below it could not be reached.
  return !directory.IsIgnored() || directory.IgnoreExceptionCounter() > 0;
}

bool ReconcileWorkspaceView::IsWorkspaceFileRelevant(const WorkspaceFile& file) {
  // Ignored files are kept when one of the five listed states applies to them. The second half
  // drops files that are not on the workspace, are deleted at head and have no new revision: with
  // kDeletedAtHead alone, all three of its alternatives are false.
  const std::int32_t flags = file.Flags();
  return (!Any(flags, kIgnore) || Any(flags, kCheckedOut | kMarkedForAdd | kMarkedForDelete | kModified | kLocked)) &&
         (Any(flags, kPresentOnWorkspace) || !Any(flags, kDeletedAtHead) || Any(flags, kNewRevisionAvailable));
}

bool ReconcileWorkspaceView::IsWorkspaceDirectoryRelevant(const WorkspaceDirectory& directory) {
  if (!directory.IsIgnored()) return true;
  // Uses the same five states that keep an ignored file listed, so its directory stays listed with
  // it.
  for (const std::int32_t bit : {kCheckedOut, kMarkedForAdd, kMarkedForDelete, kModified, kLocked})
    if (directory.Count(bit) > 0) return true;
  return false;
}

std::unique_ptr<WorkspaceView::DirectoryView> ReconcileWorkspaceView::CreateDirectoryView(
    DirectoryView* parent, std::shared_ptr<WorkspaceDirectory> directory) {
  return std::make_unique<ReconcileDirectoryView>(this, parent, std::move(directory));
}

std::unique_ptr<WorkspaceView::FileView> ReconcileWorkspaceView::CreateFile(DirectoryView* parent,
                                                                            std::shared_ptr<WorkspaceFile> file) {
  return std::make_unique<ReconcileFileView>(this, parent, std::move(file));
}

// ---- The five kinds ----

AllWorkspaceView::AllWorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent)
    : ReconcileWorkspaceView(std::move(workspace), parent) {
  setObjectName(QStringLiteral("AllWorkspaceView"));
  // Runs here and not in the base constructor, so that this class's own relevance tests decide
  // which rows exist.
  InitializeRows();
}

const ReconcileWorkspaceView::Flags& AllWorkspaceView::ViewFlags() const {
  // The lambda runs once, on the first call. Flags it does not name keep the defaults of the
  // structure.
  static const Flags flags = [] {
    Flags f;
    f.ShowSyncToRevisionMenu = f.ShowSyncToLatestRevisionMenu = f.ShowForceSyncToLatestRevisionMenu = true;
    f.ShowOpenMenu = f.ShowMarkForEditMenu = f.ShowLockMenu = true;
    f.ShowActiveOperationsMenu = f.ShowHistoryMenu = f.ShowInExplorerMenu = true;
    f.ShowCompareAndMergeShortcuts = true;
    return f;
  }();
  return flags;
}

std::int32_t AllWorkspaceView::GetNumItemsToReconcile(const WorkspaceDirectory& directory) const {
  // The counts are added without removing overlaps: 2 modified, 1 missing, 0 extra and 3 with a
  // new revision give 6.
  return directory.Count(kHintModified) + directory.Count(kHintMissing) + directory.Count(kHintExtra) +
         directory.Count(kNewRevisionAvailable);
}

bool AllWorkspaceView::IsWorkspaceFileRelevant(const WorkspaceFile& file) {
  // One of the four states is enough, provided the file is not ignored or has an exception.
  return PassesIgnoreTest(file) && Any(file.Flags(), kHintModified | kHintExtra | kHintMissing | kNewRevisionAvailable);
}

bool AllWorkspaceView::IsWorkspaceDirectoryRelevant(const WorkspaceDirectory& directory) {
  // Tests the same four counts that GetNumItemsToReconcile adds; a count added to one belongs in
  // the other too.
  return PassesIgnoreTest(directory) &&
         (directory.Count(kHintModified) > 0 || directory.Count(kHintExtra) > 0 || directory.Count(kHintMissing) > 0 ||
          directory.Count(kNewRevisionAvailable) != 0);
}

ModifiedWorkspaceView::ModifiedWorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent)
    : ReconcileWorkspaceView(std::move(workspace), parent) {
  setObjectName(QStringLiteral("ModifiedWorkspaceView"));
  InitializeRows();
}

const ReconcileWorkspaceView::Flags& ModifiedWorkspaceView::ViewFlags() const {
  static const Flags flags = [] {
    Flags f;
    f.ShowForceSyncToLatestRevisionMenu = true;
    f.ShowOpenMenu = f.ShowMarkForEditMenu = f.MarkForEditModifiedFilesOnly = f.ShowLockMenu = true;
    f.ShowActiveOperationsMenu = f.ShowHistoryMenu = f.ShowInExplorerMenu = true;
    // The one flag that is switched off explicitly; comparing with the latest revision is offered
    // on the next line.
    f.IncludePreviousRevisionCompareMenu = false;
    f.ShowCompareCurrentRevisionAgainstLatestMenu = true;
    f.ShowCompareAndMergeShortcuts = true;
    return f;
  }();
  return flags;
}

std::int32_t ModifiedWorkspaceView::GetNumItemsToReconcile(const WorkspaceDirectory& directory) const {
  return directory.Count(kHintModified);
}

bool ModifiedWorkspaceView::IsWorkspaceFileRelevant(const WorkspaceFile& file) {
  return PassesIgnoreTest(file) && Any(file.Flags(), kHintModified);
}

bool ModifiedWorkspaceView::IsWorkspaceDirectoryRelevant(const WorkspaceDirectory& directory) {
  // The same count gives the number in the label, so a directory listed here shows at least "[1]".
  return PassesIgnoreTest(directory) && directory.Count(kHintModified) > 0;
}

ExtraWorkspaceView::ExtraWorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent)
    : ReconcileWorkspaceView(std::move(workspace), parent) {
  setObjectName(QStringLiteral("ExtraWorkspaceView"));
  InitializeRows();
}

const ReconcileWorkspaceView::Flags& ExtraWorkspaceView::ViewFlags() const {
  static const Flags flags = [] {
    Flags f;
    f.ShowOpenMenu = f.ShowMarkForAddMenu = f.ShowAddToIgnoreMenu = f.ShowDeleteLocalMenu = true;
    f.ShowInExplorerMenu = true;
    return f;
  }();
  return flags;
}

std::int32_t ExtraWorkspaceView::GetNumItemsToReconcile(const WorkspaceDirectory& directory) const {
  return directory.Count(kHintExtra);
}

bool ExtraWorkspaceView::IsWorkspaceFileRelevant(const WorkspaceFile& file) {
  const std::int32_t flags = file.Flags();
  // The hint alone is not enough: the file must also be on the workspace and pass the ignore test.
  if (!PassesIgnoreTest(file) || !Any(flags, kHintExtra) || !Any(flags, kPresentOnWorkspace)) return false;
  // A file the depot holds is extra only if it is deleted at head with no new revision available.
  // One the depot lacks is extra only if the workspace records no revision for it, so a recorded
  // revision of 3 rules it out.
  if (Any(flags, kPresentOnDepot)) return Any(flags, kDeletedAtHead) && !Any(flags, kNewRevisionAvailable);
  return WorkspaceRevision(file) == 0;
}

bool ExtraWorkspaceView::IsWorkspaceDirectoryRelevant(const WorkspaceDirectory& directory) {
  // Goes by the hint count alone; the depot and revision checks are made file by file.
  return PassesIgnoreTest(directory) && directory.Count(kHintExtra) > 0;
}

MissingWorkspaceView::MissingWorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent)
    : ReconcileWorkspaceView(std::move(workspace), parent) {
  setObjectName(QStringLiteral("MissingWorkspaceView"));
  InitializeRows();
}

const ReconcileWorkspaceView::Flags& MissingWorkspaceView::ViewFlags() const {
  static const Flags flags = [] {
    Flags f;
    f.ShowSyncToRevisionMenu = f.ShowSyncToLatestRevisionMenu = f.ShowForceSyncToLatestRevisionMenu = true;
    // Marking for delete is offered together with the flag that limits it to missing files.
    f.ShowMarkForDeleteMenu = f.MarkForDeleteMissingFilesOnly = true;
    f.ShowActiveOperationsMenu = f.ShowInExplorerMenu = true;
    return f;
  }();
  return flags;
}

std::int32_t MissingWorkspaceView::GetNumItemsToReconcile(const WorkspaceDirectory& directory) const {
  return directory.Count(kHintMissing);
}

bool MissingWorkspaceView::IsWorkspaceFileRelevant(const WorkspaceFile& file) {
  // A file can be missing only if the workspace has a revision recorded for it; revision 0 leaves
  // it out. This is the reverse of the revision test for extra files.
  return PassesIgnoreTest(file) && Any(file.Flags(), kHintMissing) && WorkspaceRevision(file) != 0;
}

bool MissingWorkspaceView::IsWorkspaceDirectoryRelevant(const WorkspaceDirectory& directory) {
  return PassesIgnoreTest(directory) && directory.Count(kHintMissing) > 0;
}

NotLatestRevisionWorkspaceView::NotLatestRevisionWorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace,
                                                               QWidget* parent)
    : ReconcileWorkspaceView(std::move(workspace), parent) {
  setObjectName(QStringLiteral("NotLatestRevisionWorkspaceView"));
  InitializeRows();
}

const ReconcileWorkspaceView::Flags& NotLatestRevisionWorkspaceView::ViewFlags() const {
  static const Flags flags = [] {
    Flags f;
    f.ShowSyncToRevisionMenu = f.ShowSyncToLatestRevisionMenu = true;
    f.ShowActiveOperationsMenu = f.ShowInExplorerMenu = true;
    f.ShowCompareCurrentRevisionAgainstLatestMenu = f.ShowCompareWorkspaceFileAgainstLatestMenu = true;
    return f;
  }();
  return flags;
}

std::int32_t NotLatestRevisionWorkspaceView::GetNumItemsToReconcile(const WorkspaceDirectory& directory) const {
  return directory.Count(kNewRevisionAvailable);
}

bool NotLatestRevisionWorkspaceView::IsWorkspaceFileRelevant(const WorkspaceFile& file) {
  // No ignore test here, unlike the other four kinds: an ignored file with a new revision is
  // listed.
  return Any(file.Flags(), kNewRevisionAvailable);
}

bool NotLatestRevisionWorkspaceView::IsWorkspaceDirectoryRelevant(const WorkspaceDirectory& directory) {
  // Leaves out the ignore test as the file test does, so an ignored directory cannot hide a file
  // that is listed.
  return directory.Count(kNewRevisionAvailable) > 0;
}

}  // namespace tavrin
