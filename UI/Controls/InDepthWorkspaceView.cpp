/*
 * Builds the row content of the full workspace tree and decides which nodes appear in it. The
 * factory methods supply the row objects; each row keeps the change counter and switches it last
 * saw, and its Update compares against them. CreateRowContent runs Update first, so the tags are
 * drawn from the values just stored. A file row reads the ignored-files switch through its parent
 * directory row, so it sees a change only after the parent has stored it. The relevance tests use
 * flags for files and per-flag counts for directories.
 */
#include "UI/Controls/InDepthWorkspaceView.h"

#include <algorithm>
#include <filesystem>

#include "UI/Controls/WorkspaceRowModel.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/UIText.h"

namespace tavrin {

namespace {

using Part = WorkspaceRowContent::Part;
using Kind = WorkspaceOperationKind;
using treerows::Marker;
using treerows::MarkerPart;

const QColor kIgnoredColor = QColor::fromRgba(0xFFBA55D3);
const QColor kFaultedColor = QColor::fromRgba(0xFFFF0000);

// Of the operation summary: each marker is S high in a box 0.8333 S wide.
constexpr double kSummaryWidthFactor = 0.8333333333333334;

QString Tag(UITextId id) {
  return QStringLiteral(" [") + QString::fromStdString(UIText::Get(id)) + QStringLiteral("]");
}

// A string_view need not end in a null character, so its length is passed along with the pointer.
QString Tag(std::string_view text) {
  return QStringLiteral(" [") + QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())) +
         QStringLiteral("]");
}

}  // namespace

// ---- Directory rows ----

bool InDepthWorkspaceView::CompleteDirectoryView::Update() {
  const bool dark = WorkspaceView::IsDarkTheme();
  const DisplaySettings& display = View()->Display();
  // A row without a directory uses 0 as its counter, so only the expansion, the switches and the
  // theme can still make it stale.
  const std::int32_t changeCount = Directory ? Directory->ChangeCounter() : 0;
  if (changeCount == LastChangeCount && IsExpanded == LastIsExpanded &&
      display.ShowAccessRightsOnFiles == LastShowAccessRights && display.ShowRepositoryOnFiles == LastShowRepository &&
      display.ShowIgnoredFiles == LastShowIgnored && dark == LastThemeFlag)
    return false;
  // All six values are stored together, so a second call with nothing changed returns false.
  // CreateRowContent and the file rows below read these stored switches, not the display settings.
  LastChangeCount = changeCount;
  LastIsExpanded = IsExpanded;
  LastShowAccessRights = display.ShowAccessRightsOnFiles;
  LastShowRepository = display.ShowRepositoryOnFiles;
  LastShowIgnored = display.ShowIgnoredFiles;
  LastThemeFlag = dark;
  return true;
}

WorkspaceRowContent InDepthWorkspaceView::CompleteDirectoryView::CreateRowContent() {
  Update();
  WorkspaceRowContent content;
  if (!Directory) return content;
  const WorkspaceDirectory& directory = *Directory;
  const double size = WorkspaceView::FontSize();
  treerows::StartRow(content, Depth, size);
  treerows::AppendDirectoryHead(content, directory, IsExpanded, size);

  Part label;
  if (directory.WUID() == 0) {
    // The folder's path is often wider than the tree: its middle gives way to the tags after it.
    label.Text = QStringLiteral("  ") + QString::fromStdString(View()->GetWorkspace()->WorkspacePath());
    label.ElideMiddle = true;
  } else {
    label.Text = QStringLiteral("  ") + QString::fromStdString(directory.FolderName());
    // Only a directory whose RUID is 0 is asked for its link, so other folders carry no repository
    // tag even with the switch on.
    if (LastShowRepository && directory.RUID() == 0)
      if (RepositoryLink* link = directory.Link()) label.Text += Tag(link->Repository());
  }
  if (LastShowAccessRights) label.Text += Tag(AccessLevelName(static_cast<AccessLevel>(directory.AccessLevel())));
  if (LastShowIgnored && directory.IsIgnored()) {
    label.Foreground = kIgnoredColor;
    label.Text += Tag(directory.IgnoreExceptionCounter() > 0 ? UITextId::InDepthWorkspaceView_Tag_IgnoredWithExceptions
                                                             : UITextId::InDepthWorkspaceView_Tag_Ignored);
  }
  // Tested after the ignored state, so the faulted colour replaces the ignored one when both hold,
  // while both tags stay in the text.
  if (directory.IsRepoLinkFaulted()) {
    label.Foreground = kFaultedColor;
    label.Text += Tag(UITextId::InDepthWorkspaceView_Tag_Faulted);
  }
  auto any = [&](std::initializer_list<std::int32_t> bits) {
    return std::any_of(bits.begin(), bits.end(), [&](std::int32_t bit) { return directory.Count(bit) > 0; });
  };
  // kLocked and kModified make the label bold only and kLockedByOther italic only; the other three
  // do both.
  label.Bold = any({kCheckedOut, kMarkedForAdd, kMarkedForDelete, kLocked, kModified});
  label.Italic = any({kCheckedOut, kMarkedForAdd, kMarkedForDelete, kLockedByOther});
  content.Parts.push_back(label);

  // The operations pending below, own ones first, then other users'.
  const std::pair<std::int32_t, WorkspaceOperationMarker> summary[] = {
      {kMarkedForAdd, Marker(Kind::Add)},
      {kCheckedOut, Marker(Kind::Edit)},
      {kMarkedForDelete, Marker(Kind::Delete)},
      {kLocked, Marker(Kind::Lock)},
      {kMarkedForAddByOther, Marker(Kind::Add, true)},
      {kCheckedOutByOther, Marker(Kind::Edit, true)},
      {kMarkedForDeleteByOther, Marker(Kind::Delete, true)},
      {kLockedByOther, Marker(Kind::Lock, true)},
  };
  // The bracket opens at the first count above zero, so a directory with nothing pending gets no
  // empty pair. A marker shows the kind and not the amount: three files marked for add and one
  // locked by another user give two markers, not four.
  bool opened = false;
  for (const auto& [bit, marker] : summary) {
    if (directory.Count(bit) <= 0) continue;
    if (!opened) {
      content.Parts.push_back(WorkspaceRowContent::TextPart(QStringLiteral(" [")));
      opened = true;
    }
    content.Parts.push_back(MarkerPart(marker, size, 0, 1, kSummaryWidthFactor * size));
  }
  if (opened) content.Parts.push_back(WorkspaceRowContent::TextPart(QStringLiteral("]")));
  return content;
}

// ---- File rows ----

bool InDepthWorkspaceView::CompleteFileView::IsDirty() const {
  if (!File) return false;
  // Without a parent row only the change counter can make the content stale.
  return File->ChangeCounter() != LastChangeCount || (Parent && Parent->LastShowIgnored != lastParentShowIgnored_);
}

bool InDepthWorkspaceView::CompleteFileView::Update() {
  if (!IsDirty()) return false;
  // IsDirty returned true, so File is known to be set here.
  LastChangeCount = File->ChangeCounter();
  lastParentShowIgnored_ = Parent && Parent->LastShowIgnored;
  return true;
}

WorkspaceRowContent InDepthWorkspaceView::CompleteFileView::CreateRowContent() {
  // Refreshes lastParentShowIgnored_, which the tags below depend on.
  Update();
  WorkspaceRowContent content;
  if (!File) return content;
  const WorkspaceFile& file = *File;
  const std::int32_t flags = file.Flags();
  const auto has = [flags](std::int32_t bit) { return (flags & bit) != 0; };
  const double size = WorkspaceView::FontSize();
  treerows::StartRow(content, Depth, size);
  const std::shared_ptr<tavrin::WorkspaceReader>& workspace = View()->GetWorkspace();

  // Dimmed when the file is neither on disk nor expected there.
  bool present = has(kPresentOnWorkspace) && (!has(kDeletedAtHead) || has(kNewRevisionAvailable));
  // The disk is asked only when the flags do not already say the file is present, so most of the
  // work is a flag test and file access is kept to doubtful rows.
  if (!present) {
    // With an error_code, exists reports a failed query as false instead of throwing, so a path
    // that cannot be examined merely dims the row.
    std::error_code ec;
    const std::string path = DeskClientUtils::GetWorkspaceFilePath(workspace.get(), &file);
    present = !path.empty() && std::filesystem::exists(path, ec);
  }
  const double opacity = present ? 1.0 : 0.55;

  treerows::AppendFileHead(content, treerows::GatherImagesForFile(flags), size, opacity, 14, 1);

  Part label;
  label.Opacity = opacity;
  label.Text = treerows::FileRevisionText(OwnNameOf(file),
                                          workspace ? workspace->GetCurrentFileRevisionNumberByWUID(file.WUID()) : 0,
                                          file.RevisionCount());
  if (has(kRepoLinkFaulted)) {
    label.Foreground = kFaultedColor;
    label.Text += Tag(UITextId::InDepthWorkspaceView_Tag_Faulted);
  }
  // Set after the faulted colour, so on file rows the ignored colour is the one that remains when
  // both apply. kIgnore is tested first and hides the exception tag if both flags are set.
  if (lastParentShowIgnored_) {
    if (has(kIgnore)) {
      label.Foreground = kIgnoredColor;
      label.Text += Tag(UITextId::InDepthWorkspaceView_Tag_Ignored);
    } else if (has(kIgnoreException)) {
      label.Text += Tag(UITextId::InDepthWorkspaceView_Tag_IgnoreException);
    }
  }
  label.Bold = (flags & (kCheckedOut | kMarkedForAdd | kMarkedForDelete | kLocked | kModified | kHintExtra)) != 0;
  // Italic follows other users' operations alone here, whereas a directory label also turns italic
  // for the user's own.
  label.Italic = (flags & (kCheckedOutByOther | kMarkedForAddByOther | kMarkedForDeleteByOther | kLockedByOther)) != 0;
  content.Parts.push_back(label);
  return content;
}

// ---- The view ----

InDepthWorkspaceView::InDepthWorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent)
    : WorkspaceView(std::move(workspace), parent) {
  setObjectName(QStringLiteral("InDepthWorkspaceView"));
  EnableContextMenu();
  // Called from this constructor and not left to the base one: until the base part is finished, a
  // virtual call would not reach the overrides of this class, such as the row factories and
  // relevance tests below.
  InitializeRows();
}

std::unique_ptr<WorkspaceView::DirectoryView> InDepthWorkspaceView::CreateDirectoryView(
    DirectoryView* parent, std::shared_ptr<WorkspaceDirectory> directory) {
  return std::make_unique<CompleteDirectoryView>(this, parent, std::move(directory));
}

std::unique_ptr<WorkspaceView::FileView> InDepthWorkspaceView::CreateFile(DirectoryView* parent,
                                                                          std::shared_ptr<WorkspaceFile> file) {
  return std::make_unique<CompleteFileView>(this, parent, std::move(file));
}

bool InDepthWorkspaceView::IsWorkspaceFileRelevant(const WorkspaceFile& file) {
  const std::int32_t flags = file.Flags();
  const auto has = [flags](std::int32_t bit) { return (flags & bit) != 0; };
  const DisplaySettings& display = Display();
  // This switch overrides the other two: neither ShowIgnoredFiles nor ShowDeletedFiles is looked
  // at once it is on.
  if (display.ShowOnlyIgnoredFiles) return has(kIgnore) || has(kIgnoreException);
  // An ignored file that is checked out, marked, modified or locked stays in the tree, so pending
  // work is not hidden along with it.
  if (!display.ShowIgnoredFiles && has(kIgnore) &&
      !(flags & (kCheckedOut | kMarkedForAdd | kMarkedForDelete | kModified | kLocked)))
    return false;
  if (display.ShowDeletedFiles) return true;
  // Hides just the file that is deleted at head, absent from the workspace and without a new
  // revision.
  return has(kPresentOnWorkspace) || !has(kDeletedAtHead) || has(kNewRevisionAvailable);
}

bool InDepthWorkspaceView::IsWorkspaceDirectoryRelevant(const WorkspaceDirectory& directory) {
  const DisplaySettings& display = Display();
  if (display.ShowOnlyIgnoredFiles) return DirectoryContainsIgnoreFlags(directory);
  const auto any = [&](std::initializer_list<std::int32_t> bits) {
    return std::any_of(bits.begin(), bits.end(), [&](std::int32_t bit) { return directory.Count(bit) > 0; });
  };
  // These counts win over both filters below: such a directory is shown even when it is ignored or
  // when everything in it is deleted.
  if (any({kNewRevisionAvailable, kMarkedForAddByOther, kMarkedForDeleteByOther, kHintExtra})) return true;
  if (!display.ShowIgnoredFiles && directory.IsIgnored() &&
      !any({kIgnoreException, kCheckedOut, kMarkedForAdd, kMarkedForDelete, kModified, kLocked}))
    return false;
  if (display.ShowDeletedFiles) return true;
  // Hidden when every depot file is deleted at head: counts of 5 and 5 hide the directory, 5 and 4
  // show it. With nothing on the depot the first test fails and it is shown.
  const std::int32_t onDepot = directory.Count(kPresentOnDepot);
  return !(onDepot > 0 && onDepot == directory.Count(kDeletedAtHead));
}

bool InDepthWorkspaceView::DirectoryContainsIgnoreFlags(const WorkspaceDirectory& directory) const {
  if (directory.IsIgnored() || directory.IgnoreExceptionCounter() > 0) return true;
  std::vector<std::shared_ptr<WorkspaceFile>> files;
  std::vector<std::shared_ptr<WorkspaceDirectory>> subDirectories;
  {
    // The lists are copied under the lock and walked after its release, so the recursion does not
    // hold this directory's lock while taking those of its children. The shared pointers keep the
    // nodes alive meanwhile.
    std::lock_guard guard(directory.ChildrenLock());
    files = directory.Files();
    subDirectories = directory.SubDirectories();
  }
  for (const auto& file : files)
    if (file->Has(kIgnore) || file->Has(kIgnoreException)) return true;
  for (const auto& sub : subDirectories)
    if (DirectoryContainsIgnoreFlags(*sub)) return true;
  return false;
}

// ---- Selection ----

void InDepthWorkspaceView::OnSelectionChanged() {
  // Nothing is emitted while the rows are being updated, so listeners do not react to selection
  // changes that the update itself causes.
  if (IsUpdatingItems() || SelectedCount() != 1) return;
  if (WorkspaceListViewItem* row = SelectedRow()) EmitItemSelected(row);
}

}  // namespace tavrin
