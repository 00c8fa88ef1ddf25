/*
 * Lists the revisions of a stash, newest first, and shows the description and file operations of
 * the selected one. Initialize builds the revision rows; from then on each change of selection
 * runs RefreshSelection, which refills the operation table and drops or rebuilds its menu. Table
 * rows are used as indexes into the models' item lists. A right click selects the row under the
 * pointer before its menu is built, so menus follow the selection. The compare actions carry
 * copies of both sides, made when the menu is built, while retrieving a revision reads the
 * selection when it is triggered.
 */
#include "UI/Windows/Stash/StashRevisionsWnd.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>

#include <algorithm>
#include <filesystem>

#include "Common/files/UtilsPaths.h"
#include "TavrinSCM/repository/Stash.h"
#include "UI/Controls/ChangeListDescription.h"
#include "UI/Controls/ColumnFit.h"
#include "UI/CultureText.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/UIText.h"
#include "UI/QtText.h"
#include "UI/UITextBinder.h"
#include "Workspace/WorkspaceReader.h"
#include "ui_StashRevisionsWnd.h"

namespace tavrin {

namespace {

using RevisionItem = StashRevisionsWnd::CLRevisionItem;
using OpItem = StashRevisionsWnd::CLRevisionOpItem;

// Only these two operations count as leaving file content in the stash that can be compared. A
// missing operation equals neither and gives false.
bool IsStashContentOp(const std::optional<std::string>& op) {
  return op == std::string("add") || op == std::string("edit");
}

QString DateOf(const StashChangeList* revision) {
  if (!revision) return Q(UIText::Get(UITextId::StashRevisionsWnd_Value_NA));
  // Stash times hold the local wall-clock time as written: shown as stored.
  const QString text = CultureText::FormatLocalTicks(revision->Timestamp);
  // A time that formats to nothing is shown with the same text as a missing revision.
  return text.isEmpty() ? Q(UIText::Get(UITextId::StashRevisionsWnd_Value_NA)) : text;
}

// The row of the list under the pointer; -1 for none.
int RowUnder(QAbstractItemView* view, const QPoint& viewportPosition) {
  const QModelIndex index = view->indexAt(viewportPosition);
  return index.isValid() ? index.row() : -1;
}

}  // namespace

// The columns set up in the constructor point to these descriptors, so each is a static that
// outlives the models.
const PropertyDescriptor<RevisionItem>& StashRevisionsWnd::RevisionProperty() {
  static const auto d = binding::Member("Revision", BoundValueType::Text, &RevisionItem::UI_Revision);
  return d;
}
const PropertyDescriptor<RevisionItem>& StashRevisionsWnd::DateProperty() {
  static const auto d = binding::Member("Date", BoundValueType::Text, &RevisionItem::UI_Date);
  return d;
}
const PropertyDescriptor<RevisionItem>& StashRevisionsWnd::DescriptionProperty() {
  static const auto d = binding::Member("Description", BoundValueType::Text, &RevisionItem::UI_Description);
  return d;
}
const PropertyDescriptor<OpItem>& StashRevisionsWnd::OpRevisionProperty() {
  static const auto d = binding::Member("Revision", BoundValueType::Text, &OpItem::UI_Revision);
  return d;
}
const PropertyDescriptor<OpItem>& StashRevisionsWnd::OpProperty() {
  static const auto d = binding::Member("Op", BoundValueType::Text, &OpItem::UI_Op);
  return d;
}
const PropertyDescriptor<OpItem>& StashRevisionsWnd::DifferenceProperty() {
  static const auto d = binding::Member("Difference", BoundValueType::Text, &OpItem::UI_Difference);
  return d;
}
const PropertyDescriptor<OpItem>& StashRevisionsWnd::FileProperty() {
  static const auto d = binding::Member("File", BoundValueType::Text, &OpItem::UI_File);
  return d;
}

StashRevisionsWnd::StashRevisionsWnd(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::StashRevisionsWnd>()) {
  ui_->setupUi(this);
  // Closing deletes the window, so the callback of the retrieve flow must not assume that it still
  // exists.
  setAttribute(Qt::WA_DeleteOnClose);
  revisions_ = std::make_unique<BoundItemModel<CLRevisionItem>>(std::vector<BoundItemModel<CLRevisionItem>::Column>{
      {&RevisionProperty(), nullptr, "StashRevisionsWnd_Header_Rev"},
      {&DateProperty(), nullptr, "StashRevisionsWnd_Header_Date"},
      {&DescriptionProperty(), &DescriptionProperty(), "StashRevisionsWnd_Header_Description"},
  });
  operations_ =
      std::make_unique<BoundItemModel<CLRevisionOpItem>>(std::vector<BoundItemModel<CLRevisionOpItem>::Column>{
          {&OpRevisionProperty(), nullptr, "StashRevisionsWnd_Header_Rev"},
          {&OpProperty(), nullptr, "StashRevisionsWnd_Header_Op"},
          {&DifferenceProperty(), nullptr, "StashRevisionsWnd_Header_Diff_from_previous"},
          {&FileProperty(), &FileProperty(), "StashRevisionsWnd_Header_File"},
      });
  ui_->lvChangeListRevisions->setModel(revisions_.get());
  ui_->lvOps->setModel(operations_.get());
  for (QTableView* view : {ui_->lvChangeListRevisions, ui_->lvOps}) {
    view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    view->verticalHeader()->setDefaultSectionSize(24);
    view->horizontalHeader()->setMinimumHeight(24);
    // Mouse presses on a table are delivered to its viewport, not to the view, so the filter has
    // to sit there.
    view->viewport()->installEventFilter(this);
  }
  ui_->lvChangeListRevisions->horizontalHeader()->resizeSection(0, 60);
  ui_->lvChangeListRevisions->horizontalHeader()->resizeSection(1, 180);
  ui_->lvOps->horizontalHeader()->resizeSection(0, 70);
  ui_->lvOps->horizontalHeader()->resizeSection(1, 70);
  ui_->lvOps->horizontalHeader()->resizeSection(2, 140);
  // The revisions 190, the description 170, the operations the rest.
  ui_->rowsSplitter->setStretchFactor(2, 1);
  ui_->rowsSplitter->setSizes({190, 170, 10000});
  ui_->ucChangeListDescription->SetReadOnly(true);
  // Setting a model gives the view a new selection model, so these connections must come after
  // setModel; made earlier, they would listen to an object no longer in use.
  connect(ui_->lvChangeListRevisions->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { RefreshSelection(); });
  connect(ui_->lvOps->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { UpdateOperationsContextMenu(); });
  connect(ui_->btnClose, &QPushButton::clicked, this, &QWidget::close);
  UITextBinder::Bind(this);
}

StashRevisionsWnd::~StashRevisionsWnd() = default;

// The cast is needed because this const method hands out a widget pointer that Qt expects to be
// mutable.
QWidget* StashRevisionsWnd::OwnerWindow() const { return const_cast<StashRevisionsWnd*>(this); }

void StashRevisionsWnd::Initialize(std::shared_ptr<const StashChangeList> stash,
                                   std::shared_ptr<WorkspaceReader> workspace) {
  stash_ = std::move(stash);
  workspace_ = std::move(workspace);
  // Puts the revisions in one list, oldest first, with the stash itself at the end as the newest.
  // This relies on PreviousRevisions being in that order. Null entries are kept, so a missing
  // revision does not shift the numbers of the others.
  std::vector<std::shared_ptr<const StashChangeList>> sequence;
  if (stash_) {
    for (const auto& previous : stash_->PreviousRevisions.value_or(StashChangeList::RevisionList()))
      sequence.push_back(previous);
    sequence.push_back(stash_);
  }
  std::vector<CLRevisionItem> rows;
  // Walks backwards so that the newest revision becomes row 0. With two previous revisions the
  // rows are numbered 3, 2 and 1; row 3 is paired with revision 2, and row 1 has no predecessor.
  // The index is tested before it is decremented, so the unsigned value never wraps inside the
  // loop and an empty list gives no rows.
  for (std::size_t i = sequence.size(); i-- > 0;) {
    CLRevisionItem row;
    row.Revision = sequence[i];
    row.PreviousRevision = i > 0 ? sequence[i - 1] : nullptr;
    row.UI_Revision = QString::number(i + 1);
    row.UI_Date = DateOf(row.Revision.get());
    // A null revision still gets its row, with an error text in place of the description; the
    // other descriptions are flattened to one line for the table.
    row.UI_Description = row.Revision
                             ? Q(Utils::ReplaceEOLWithSpaces(row.Revision->Description.value_or(std::string())))
                             : Q(UIText::Get(UITextId::StashRevisionsWnd_Error_RevisionNotFound));
    rows.push_back(std::move(row));
  }
  revisions_->SetItems(std::move(rows));
  ColumnFit::WidenToTexts(*ui_->lvChangeListRevisions, *ui_->lvChangeListRevisions->horizontalHeader());
  if (!revisions_->Items().empty()) SelectRevision(0);
  // Selecting a row normally runs this through the signal. With no rows nothing is selected, and
  // this call is what clears the description and the operations.
  RefreshSelection();
}

// Gives -1 both when nothing is selected and when several rows are, so callers deal with exactly
// one revision or none.
int StashRevisionsWnd::SelectedRevisionIndex() const {
  const QModelIndexList rows = ui_->lvChangeListRevisions->selectionModel()->selectedRows();
  return rows.size() == 1 ? rows.front().row() : -1;
}

void StashRevisionsWnd::SelectRevision(int index) {
  // The whole row has to be selected, because selectedRows, which SelectedRevisionIndex relies on,
  // reports only rows with all columns selected.
  ui_->lvChangeListRevisions->selectionModel()->setCurrentIndex(
      revisions_->index(index, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void StashRevisionsWnd::SelectOperation(int index) {
  ui_->lvOps->selectionModel()->setCurrentIndex(operations_->index(index, 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void StashRevisionsWnd::RefreshSelection() {
  const int index = SelectedRevisionIndex();
  // Points into the model's item list, so it is valid only as long as the revision rows are not
  // replaced; this method replaces just the operation rows.
  const CLRevisionItem* row = index >= 0 && index < static_cast<int>(revisions_->Items().size())
                                  ? &revisions_->Items()[static_cast<std::size_t>(index)]
                                  : nullptr;
  if (row) {
    ui_->ucChangeListDescription->SetText(row->Revision ? Q(row->Revision->Description.value_or(std::string()))
                                                        : QString());
    // A missing revision or workspace falls through to the clearing code at the end, which leaves
    // the description set above in place.
    if (row->Revision && workspace_) {
      std::vector<CLRevisionOpItem> operations;
      for (const auto& operation : row->Revision->StashOperations.value_or(StashChangeList::OperationList())) {
        if (!operation) continue;
        CLRevisionOpItem item;
        item.Revision = row->Revision;
        item.PreviousRevision = row->PreviousRevision;
        item.Operation = operation;
        // Looked up only: the window never adds nodes to the workspace's model.
        if (operation->WorkspaceFile)
          item.File = workspace_->GetWorkspaceFileByWUID(Utils::GenerateUID(*operation->WorkspaceFile));
        // An operation on revision 3 of a file with 5 revisions reads "#3/5". If the file was not
        // found in the workspace, the count is 0 and the text is "#3/0".
        item.UI_Revision = QStringLiteral("#%1/%2").arg(operation->R).arg(item.File ? item.File->RevisionCount() : 0);
        item.UI_Op = Q(operation->Op.value_or(std::string()));
        item.UI_File = Q(operation->WorkspaceFile.value_or(std::string()));
        // The oldest revision, or one whose predecessor is missing, has nothing to be compared
        // with, so its difference column stays empty.
        if (row->PreviousRevision)
          item.UI_Difference = Q(StashChangeList::DiffAgainstOtherStash(*operation, row->PreviousRevision.get()));
        operations.push_back(std::move(item));
      }
      // Sorted before SetItems, so that row numbers and item indexes agree. Several operations on
      // the same path keep the order they have in the stash.
      std::stable_sort(operations.begin(), operations.end(), [](const CLRevisionOpItem& a, const CLRevisionOpItem& b) {
        return CultureText::Compare(a.UI_File, b.UI_File) < 0;
      });
      operations_->SetItems(std::move(operations));
      ColumnFit::WidenToTexts(*ui_->lvOps, *ui_->lvOps->horizontalHeader());
      // The menu belongs to the rows just replaced, so it is dropped even when the selection model
      // sends no signal of its own.
      UpdateOperationsContextMenu();
      return;
    }
  }
  operations_->SetItems({});
  ColumnFit::WidenToTexts(*ui_->lvOps, *ui_->lvOps->horizontalHeader());
  // Cleared only when no single revision is selected; otherwise the text was already set from the
  // row.
  if (!row) ui_->ucChangeListDescription->SetText(QString());
  UpdateOperationsContextMenu();
}

// ---- Revision menu ----

void StashRevisionsWnd::UpdateRevisionContextMenu() {
  const int index = SelectedRevisionIndex();
  // The old menu may still be handling the event that led here, so its deletion is left to the
  // event loop. The pointer is cleared at once, and a null revisionMenu_ means there is nothing to
  // pop up.
  if (revisionMenu_) revisionMenu_->deleteLater();
  revisionMenu_ = nullptr;
  if (index < 0) return;
  revisionMenu_ = new QMenu(this);
  revisionMenu_->setObjectName(QStringLiteral("RevisionMenu"));
  QAction* retrieve = revisionMenu_->addAction(Q(UIText::Get(UITextId::StashRevisionsWnd_Menu_RetrieveThisRevision)));
  retrieve->setObjectName(QStringLiteral("StashRevisionsWnd_Menu_RetrieveThisRevision"));
  // A row whose revision was not found still gets the menu, but with the action disabled.
  retrieve->setEnabled(revisions_->Items()[static_cast<std::size_t>(index)].Revision != nullptr);
  connect(retrieve, &QAction::triggered, this, &StashRevisionsWnd::OnMenuRetrieveRevision);
}

void StashRevisionsWnd::OnMenuRetrieveRevision() {
  const int index = SelectedRevisionIndex();
  if (index < 0 || !stash_) return;
  // Holds its own reference to the revision, independent of the model's rows.
  const auto revision = revisions_->Items()[static_cast<std::size_t>(index)].Revision;
  if (!revision) return;
  // The window may be gone by the time the flow calls back; the guarded pointer is then null and
  // there is nothing to close.
  QPointer<StashRevisionsWnd> self(this);
  DeskClientUtils::RetrieveStashFlowAsync(workspace_, stash_, revision, this, [self] {
    if (self) self->close();
  });
}

// ---- Operations menu and compares ----

const StashRevisionsWnd::CLRevisionOpItem* StashRevisionsWnd::SelectedOperation() const {
  const QModelIndexList rows = ui_->lvOps->selectionModel()->selectedRows();
  // The pointer returned below leads into the model's items and is valid only until they are next
  // replaced. The menu code copies the item for this reason.
  if (rows.size() != 1) return nullptr;
  const int index = rows.front().row();
  return index >= 0 && index < static_cast<int>(operations_->Items().size())
             ? &operations_->Items()[static_cast<std::size_t>(index)]
             : nullptr;
}

// The common precondition of all three comparisons. Once it holds, workspace_, Operation and
// Revision are known to be set, and the other checks and CreateStashFile dereference them without
// testing again.
bool StashRevisionsWnd::CanCompareOperation(const CLRevisionOpItem& row) const {
  if (!workspace_ || !row.Operation || !row.Revision) return false;
  const std::string path = row.Operation->WorkspaceFile.value_or(std::string());
  // A path made only of blanks, tabs or line breaks counts as no path.
  return path.find_first_not_of(" \t\r\n") != std::string::npos && IsStashContentOp(row.Operation->Op);
}

bool StashRevisionsWnd::CanCompareAgainstPreviousStashRevision(const CLRevisionOpItem& row) const {
  // The common check comes first for a further reason: it guarantees a path on this row. Without
  // it, two operations that both lack a path would compare equal in the loop below.
  if (!CanCompareOperation(row) || !row.PreviousRevision || !row.PreviousRevision->StashOperations) return false;
  // The predecessor must hold the same file under the same path as an add or an edit; with any
  // other operation it offers no content for the other side.
  for (const auto& operation : *row.PreviousRevision->StashOperations)
    if (operation && operation->WorkspaceFile == row.Operation->WorkspaceFile && IsStashContentOp(operation->Op))
      return true;
  return false;
}

bool StashRevisionsWnd::CanCompareAgainstCurrentWorkspaceRevision(const CLRevisionOpItem& row) const {
  // A current revision number of 0 means there is no revision to compare with, even if the file is
  // flagged as present on the depot.
  return CanCompareOperation(row) && row.File && row.File->Has(kPresentOnDepot) &&
         workspace_->GetCurrentFileRevisionNumberByWUID(row.File->WUID()) != 0;
}

bool StashRevisionsWnd::CanCompareAgainstWorkspaceFile(const CLRevisionOpItem& row) const {
  // The flag alone is not enough, since the file may have been removed from disk in the meantime;
  // the disk is asked as well.
  if (!CanCompareOperation(row) || !row.File || !row.File->Has(kPresentOnWorkspace)) return false;
  const std::string path = DeskClientUtils::GetWorkspaceFilePath(workspace_.get(), row.File.get());
  // With the error code a failed lookup gives false instead of throwing, and the action is simply
  // not offered.
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// Both sides of a stash comparison are built here with the same path and the same stash; only the
// revision differs. The stash and the revision are filled in by value, so the result does not
// depend on the window's pointers.
CompareSource StashRevisionsWnd::CreateStashFile(const std::shared_ptr<const StashChangeList>& revision,
                                                 const CLRevisionOpItem& row) const {
  CompareSource side;
  side.Kind = CompareSourceKind::StashFile;
  side.Path = row.Operation->WorkspaceFile.value_or(std::string());
  if (stash_) side.Stash = *stash_;
  if (revision) side.StashRevision = *revision;
  return side;
}

void StashRevisionsWnd::RunComparison(const CompareSource& left, const CompareSource& right) {
  DeskClientUtils::RunCompareAgainst(workspace_, left, right, OwnerWindow());
}

void StashRevisionsWnd::UpdateOperationsContextMenu() {
  if (operationsMenu_) operationsMenu_->deleteLater();
  operationsMenu_ = nullptr;
  const CLRevisionOpItem* row = SelectedOperation();
  // Without exactly one comparable operation there is no menu, and operationsMenu_ stays null,
  // which the right-click code takes as nothing to show.
  if (!row || !CanCompareOperation(*row)) return;
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("OperationsMenu"));
  const CLRevisionOpItem item = *row;
  // Adds one compare action with the selected revision on the left. Both sides are captured by
  // value, because the right side passed in is a temporary or a local that is gone by the time the
  // user clicks.
  auto add = [&](UITextId text, const char* name, const CompareSource& right) {
    QAction* action = menu->addAction(Q(UIText::Get(text)));
    action->setObjectName(QLatin1String(name));
    const CompareSource left = CreateStashFile(item.Revision, item);
    connect(action, &QAction::triggered, this, [this, left, right] { RunComparison(left, right); });
  };
  if (CanCompareAgainstPreviousStashRevision(item))
    add(UITextId::StashRevisionsWnd_Menu_CompareAgainstPreviousStashRevision,
        "StashRevisionsWnd_Menu_CompareAgainstPreviousStashRevision", CreateStashFile(item.PreviousRevision, item));
  if (CanCompareAgainstCurrentWorkspaceRevision(item)) {
    CompareSource right;
    right.Kind = CompareSourceKind::DepotRevision;
    right.Path = item.File->LockedName();
    // The number is read when the menu is built, so the action compares with the revision that was
    // current then.
    right.Revision = workspace_->GetCurrentFileRevisionNumberByWUID(item.File->WUID());
    add(UITextId::StashRevisionsWnd_Menu_CompareAgainstCurrentWorkspaceRevision,
        "StashRevisionsWnd_Menu_CompareAgainstCurrentWorkspaceRevision", right);
  }
  if (CanCompareAgainstWorkspaceFile(item)) {
    CompareSource right;
    right.Kind = CompareSourceKind::LocalFile;
    right.Path = DeskClientUtils::GetWorkspaceFilePath(workspace_.get(), item.File.get());
    add(UITextId::UCTabHistory_Menu_CompareAgainstWorkspaceFile, "UCTabHistory_Menu_CompareAgainstWorkspaceFile",
        right);
  }
  // The operation can be comparable in itself and yet have no counterpart: no predecessor with the
  // file, no depot revision and no file on disk. An empty menu is discarded, and since it was
  // never shown it can be deleted directly.
  if (menu->isEmpty()) {
    delete menu;
    return;
  }
  operationsMenu_ = menu;
}

// ---- Pointer and keys ----

bool StashRevisionsWnd::eventFilter(QObject* watched, QEvent* event) {
  // Only presses of the right button are handled; everything else goes on to the base class, so
  // ordinary selection works as usual.
  if (event->type() != QEvent::MouseButtonPress) return QDialog::eventFilter(watched, event);
  auto* press = static_cast<QMouseEvent*>(event);
  if (press->button() != Qt::RightButton) return QDialog::eventFilter(watched, event);
  const QPoint position = press->position().toPoint();
  if (watched == ui_->lvChangeListRevisions->viewport()) {
    const int row = RowUnder(ui_->lvChangeListRevisions, position);
    if (row < 0) return false;  // below the last revision: nothing
    SelectRevision(row);
    if (SelectedRevisionIndex() < 0) return true;
    // Built anew for each click, after the selection has moved, so the action's enabled state fits
    // the row under the pointer.
    UpdateRevisionContextMenu();
    if (revisionMenu_) revisionMenu_->popup(press->globalPosition().toPoint());
    // Consuming the press keeps the view from acting on it as well and changing the selection just
    // made.
    return true;
  }
  if (watched == ui_->lvOps->viewport()) {
    const int row = RowUnder(ui_->lvOps, position);
    // A click below the last row keeps the present selection, and the menu then shown is the one
    // for that row.
    if (row >= 0) SelectOperation(row);
    // Called here too because selecting a row that is already selected sends no signal, while the
    // file on disk or the current revision may have changed since the menu was built.
    UpdateOperationsContextMenu();
    if (operationsMenu_) operationsMenu_->popup(press->globalPosition().toPoint());
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void StashRevisionsWnd::keyPressEvent(QKeyEvent* event) {
  // Escape takes the same way out as the Close button, through close(), which also triggers the
  // deletion of the window.
  if (event->key() == Qt::Key_Escape) {
    close();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace tavrin
