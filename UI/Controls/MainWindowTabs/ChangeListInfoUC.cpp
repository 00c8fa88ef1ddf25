/*
 * Shows one change list: its header values, description, attachments, operations as rows, and the
 * details of one operation. Initialize looks up the repository link that serves the change list,
 * and the rows and the detail path find their files through it. Rows reach the model through
 * SetItems, which renews the expand button and the context menu along with them. Selecting a row
 * changes only the context menu; the details follow the operation given to Initialize. Clean
 * returns the control to its empty state. Texts that depend on the language are refreshed at once
 * while visible and otherwise on the next show.
 */
#include "UI/Controls/MainWindowTabs/ChangeListInfoUC.h"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>

#include <filesystem>

#include "Common/Json/JsonTypes.h"
#include "Common/text/CompositeFormat.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "UI/Controls/ChangeListAttachmentsPanel.h"
#include "UI/Controls/ChangeListDescription.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "UI/UITextBinder.h"
#include "Workspace/WorkspaceReader.h"
#include "ui_ChangeListInfoUC.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Both parts are needed: an Edit without MD is a plain edit, and MD beside another operation does
// not make it a rename.
bool IsRename(const ChangeList::Operation& operation) {
  return operation.Op && *operation.Op == FileOperationNames::Edit && operation.MD;
}

// The operation's name as shown: an edit that moves the file is a rename.
std::string ShownOperation(const ChangeList::Operation& operation) {
  return IsRename(operation) ? std::string("rename") : operation.Op.value_or("");
}

// The time stamp in local time as the culture writes its general date and time: the short date
// with the whole year, and the time with seconds but without the zone; "" beyond the calendar.
QString FormatChangeListDate(std::uint64_t ticks) {
  // Rejecting large values first also keeps the cast to a signed number below within range.
  if (ticks > static_cast<std::uint64_t>(DateTime::MaxTicks)) return {};
  // 10,000 ticks make one millisecond. The integer division drops the remainder, so 15,000 ticks
  // past the epoch become 1 ms.
  const QDateTime local =
      QDateTime::fromMSecsSinceEpoch((static_cast<std::int64_t>(ticks) - DateTime::UnixEpochTicks) / 10'000, Qt::UTC)
          .toLocalTime();
  // Turns a culture name such as "en-US" into "en_US", the form QLocale uses for its names.
  const QLocale locale(QString::fromStdString(LocalizationRuntime::CurrentCulture()).replace('-', '_'));
  QString date = locale.dateFormat(QLocale::ShortFormat);
  // The check matters because the replacement works on each "yy" pair: a format that already has
  // "yyyy" would end up with eight letters.
  if (!date.contains(QStringLiteral("yyyy"))) date.replace(QStringLiteral("yy"), QStringLiteral("yyyy"));
  QString time = locale.timeFormat(QLocale::LongFormat);
  // Removes the zone letters and then the parentheses they may leave empty: "HH:mm:ss (t)" becomes
  // "HH:mm:ss ()" and then "HH:mm:ss " with a trailing space, which trimmed() takes off below.
  time.remove(QRegularExpression(QStringLiteral("\\s*\\bt+\\b"))).remove(QRegularExpression(QStringLiteral("\\(\\)")));
  return locale.toString(local, date + QLatin1Char(' ') + time.trimmed());
}

QString Md5Text(UInt128 md5) {
  if (md5 == 0) return UIString("ChangeListInfoUC_Value_Not_available");
  // Printed as two 64-bit halves. Each is padded to 16 digits so that leading zeros survive: a low
  // half of 0x2A keeps its 14 zeros and the text is 32 digits long.
  const auto high = static_cast<std::uint64_t>(md5 >> 64), low = static_cast<std::uint64_t>(md5);
  return QStringLiteral("%1%2").arg(high, 16, 16, QLatin1Char('0')).arg(low, 16, 16, QLatin1Char('0')).toUpper();
}

// A depot revision is addressed by the row's workspace file name, which is why CanCompareEntry
// refuses a row where that name is blank.
CompareSource DepotSideOfRow(const ChangeListInfoUC::FileOpEntry& row, std::int32_t revision) {
  CompareSource side;
  side.Kind = CompareSourceKind::DepotRevision;
  side.Path = row.WorkspaceFileName;
  side.Revision = revision;
  return side;
}

}  // namespace

ChangeListInfoUC::ChangeListInfoUC(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::ChangeListInfoUC>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  model_ = new ChangeListOperationsModel(this);
  ui_->lvHistory->setModel(model_);
  ui_->lvHistory->header()->setSectionResizeMode(ChangeListOperationsModel::OpColumn, QHeaderView::Interactive);
  ui_->lvHistory->header()->resizeSection(ChangeListOperationsModel::OpColumn, 120);
  ui_->lvHistory->header()->setStretchLastSection(true);
  // Two filters are needed: mouse presses arrive at the viewport, while the context menu request
  // of the keyboard is watched on the view itself.
  ui_->lvHistory->viewport()->installEventFilter(this);
  ui_->lvHistory->installEventFilter(this);
  // Has to come after setModel, which gives the view a new selection model; a connection made
  // earlier would listen to the old one.
  connect(ui_->lvHistory->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { UpdateContextMenu(); });

  ui_->ucChangeListDescription->SetReadOnly(true);
  ChangeListAttachmentsPanel* attachments = ui_->ucChangeListAttachments;
  attachments->SetShowHeader(false);
  attachments->RefreshHeaderText();
  attachments->SetFrameVisible(false);

  ui_->lblFileDetailsPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ClearFileDetailsUI();
  // Records the version it has drawn, so that the next showEvent does not refresh the same details
  // again.
  subscription_ = std::make_unique<LocalizationSubscription>([this] {
    cultureShown_ = LocalizationBindingSource::CultureVersion();
    RefreshFileDetails();
  });
  // No details are shown yet, so the current culture counts as drawn and the first showEvent has
  // nothing to catch up on.
  cultureShown_ = LocalizationBindingSource::CultureVersion();
}

// Defaulted here because destroying what the unique_ptr members hold needs the complete types,
// which this source file includes.
ChangeListInfoUC::~ChangeListInfoUC() = default;

ChangeListAttachmentsPanel* ChangeListInfoUC::Attachments() const { return ui_->ucChangeListAttachments; }

ChangeListDescription* ChangeListInfoUC::Description() const { return ui_->ucChangeListDescription; }

// ---- Showing a change list ----

void ChangeListInfoUC::Initialize(std::shared_ptr<const ChangeList> changeList,
                                  std::shared_ptr<WorkspaceReader> workspace,
                                  std::shared_ptr<const ChangeList::Operation> operation) {
  workspace_ = std::move(workspace);
  changeList_ = std::move(changeList);
  // A new change list starts collapsed, even if the previous one had been expanded.
  expanded_ = false;
  // Supplies blank values when no change list is given, so the plain text fields need no null
  // test. The date and the id check the pointer instead.
  const ChangeList empty;
  const ChangeList& shown = changeList_ ? *changeList_ : empty;
  ui_->lblCLDetailsProjectName->setText(QString::fromStdString(shown.R.value_or("")));
  ui_->lblCLDetailsBranchName->setText(QString::fromStdString(shown.B.value_or("")));
  ui_->lblCLDetailsUser->setText(QString::fromStdString(shown.U.value_or("")));
  ui_->lblCLDetailsWorkspace->setText(QString::fromStdString(shown.W.value_or("")));
  ui_->lblCLDetailsDate->setText(changeList_ ? FormatChangeListDate(shown.T) : QString());
  ui_->lblCLDetailsChangelist->setText(changeList_ ? QString::fromStdString(WorkspaceCL::FormatId(shown.Id))
                                                   : QString());
  ui_->ucChangeListDescription->SetText(QString::fromStdString(shown.D.value_or("")));

  // The link that serves the change list's repository (the branch is not compared).
  link_.reset();
  if (workspace_ && changeList_)
    for (const auto& link : workspace_->CopyListOfRepositoryLinks())
      if (link && link->Repository() == shown.R.value_or("")) {
        // The first matching link wins and the rest are not looked at.
        link_ = link;
        break;
      }
  if (!link_) {
    // No link serves it: nothing of an earlier change list may stay beside these details.
    detailed_.reset();
    SetItems({});
    ClearFileDetailsUI();
    ui_->ucChangeListAttachments->Clear();
    return;
  }
  // Must follow the search for the link: BuildItemsForCurrentMode returns no rows while link_ is
  // null, and the row builder reads through it.
  SetItems(BuildItemsForCurrentMode());
  // Set before the refresh, which reads it. A null operation simply leaves the details group
  // hidden.
  detailed_ = std::move(operation);
  RefreshFileDetails();
  ui_->ucChangeListAttachments->Initialize(changeList_, workspace_, true);
}

void ChangeListInfoUC::Clean() {
  for (QLabel* value : {ui_->lblCLDetailsProjectName, ui_->lblCLDetailsBranchName, ui_->lblCLDetailsDate,
                        ui_->lblCLDetailsChangelist, ui_->lblCLDetailsUser, ui_->lblCLDetailsWorkspace})
    value->clear();
  ui_->ucChangeListDescription->SetText(QString());
  detailed_.reset();
  link_.reset();
  ClearFileDetailsUI();
  workspace_.reset();
  changeList_.reset();
  expanded_ = false;
  // Rows hold their own references to operations and file nodes, so resetting the members above
  // does not let go of those; emptying the model does.
  SetItems({});
  RemoveContextMenu();
  ui_->ucChangeListAttachments->Clear();
}

std::vector<ChangeListInfoUC::FileOpEntry> ChangeListInfoUC::BuildItemsForCurrentMode() const {
  if (!changeList_ || !workspace_ || !link_) return {};
  const std::size_t count = changeList_->O ? changeList_->O->size() : 0;
  // Collapses only above the threshold: a list of exactly kCollapseThreshold operations is shown
  // in full. OnExpandAllChangesClicked relies on the same limit.
  if (collapseLargeChangeLists_ && !expanded_ && count > kCollapseThreshold) return BuildCollapsedItems();
  return BuildExpandedItems();
}

std::vector<ChangeListInfoUC::FileOpEntry> ChangeListInfoUC::BuildCollapsedItems() const {
  return {CreateExpandRow(changeList_->O ? changeList_->O->size() : 0)};
}

// Reads changeList_ and link_ unchecked; BuildItemsForCurrentMode has tested both before it comes
// here.
std::vector<ChangeListInfoUC::FileOpEntry> ChangeListInfoUC::BuildExpandedItems() const {
  std::vector<FileOpEntry> rows;
  if (!changeList_->O) return rows;
  rows.reserve(changeList_->O->size());
  // Null entries are skipped, so there can be fewer rows than the count on the expand button,
  // which includes them.
  for (const auto& operation : *changeList_->O)
    if (operation) rows.push_back(CreateOperationRow(operation));
  return rows;
}

// This row has no Operation, so code that handles rows must test IsExpandRow, or the pointer,
// before reading it.
ChangeListInfoUC::FileOpEntry ChangeListInfoUC::CreateExpandRow(std::size_t count) {
  FileOpEntry row;
  row.IsExpandRow = true;
  row.ExpandButtonText =
      UIText::GetByKey("ChangeListInfoLightUC_Button_ShowAllChangesCount", static_cast<std::uint64_t>(count));
  return row;
}

ChangeListInfoUC::FileOpEntry ChangeListInfoUC::CreateOperationRow(
    const std::shared_ptr<const ChangeList::Operation>& operation) const {
  FileOpEntry row;
  row.Operation = operation;
  row.Op = ShownOperation(*operation);
  const std::string& root = link_->WorkspacePath();
  // A rename is listed under its destination and looked up by the destination's UID; other
  // operations use F and RUID.
  if (IsRename(*operation)) {
    row.File = operation->MD->File.value_or("");
    row.WorkspaceFileName = root + row.File;
    // Root plus the recorded name is only the fallback. When the link knows the file, the node's
    // name replaces it, while File keeps the destination recorded in the change list.
    if ((row.Node = link_->GetWorkspaceFileByRUID(operation->MD->UID))) row.WorkspaceFileName = row.Node->LockedName();
  } else {
    row.File = operation->F.value_or("");
    row.WorkspaceFileName = root + row.File;
    if ((row.Node = link_->GetWorkspaceFileByRUID(operation->RUID))) {
      // Here both names follow the node, so the row shows the name the file has in the workspace,
      // converted back to a repository name.
      row.File = link_->WorkspaceNameToRepositoryName(row.Node->LockedName());
      row.WorkspaceFileName = row.Node->LockedName();
    }
  }
  return row;
}

void ChangeListInfoUC::SetItems(std::vector<FileOpEntry> items) {
  model_->SetEntries(std::move(items));
  // Deletion is deferred because this method can run inside the button's own clicked signal, by
  // way of OnExpandAllChangesClicked; deleting it at once would destroy the sender during its
  // call.
  if (expandButton_) expandButton_->deleteLater();
  expandButton_.clear();
  const auto& rows = model_->Entries();
  if (rows.size() == 1 && rows.front().IsExpandRow) {
    ui_->lvHistory->setFirstColumnSpanned(0, QModelIndex(), true);
    auto* button = new QPushButton(QString::fromStdString(rows.front().ExpandButtonText));
    button->setObjectName(QStringLiteral("btnShowAllChanges"));
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(button, &QPushButton::clicked, this, [this] { OnExpandAllChangesClicked(); });
    // A wrapper keeps the button at its own width, left in the row.
    auto* cell = new QWidget();
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(button);
    layout->addStretch(1);
    // The view takes ownership of the cell, and the layout has made the button a child of that
    // cell, so neither needs deleting by hand.
    ui_->lvHistory->setIndexWidget(model_->index(0, 0), cell);
    expandButton_ = button;
  }
  // Replacing the entries need not raise selectionChanged, and a menu built for a row that is gone
  // must not remain.
  UpdateContextMenu();
}

void ChangeListInfoUC::OnExpandAllChangesClicked() {
  // Repeats the conditions for collapsing, so a click that arrives when there is nothing to expand
  // leaves the rows alone.
  if (!collapseLargeChangeLists_ || !changeList_ || !changeList_->O || changeList_->O->size() <= kCollapseThreshold)
    return;
  expanded_ = true;
  SetItems(BuildItemsForCurrentMode());
}

// ---- File details ----

void ChangeListInfoUC::ClearFileDetailsUI() {
  ui_->fileDetailsGroup->hide();
  // Both move rows are hidden on each pass. RefreshFileDetails only has to show the ones that
  // apply, and a move of an earlier operation cannot linger.
  ui_->fileDetailsMoveSourceRow->hide();
  ui_->fileDetailsMoveDestinationRow->hide();
  for (QLabel* value : std::initializer_list<QLabel*>{
           ui_->lblFileDetailsPath, ui_->lblFileDetailsOperation, ui_->lblFileDetailsRevision, ui_->lblFileDetailsSize,
           ui_->lblFileDetailsMD5, ui_->lblFileDetailsMoveSource, ui_->lblFileDetailsMoveDestination})
    value->clear();
  ui_->lblFileDetailsPath->setToolTip(QString());
  ui_->lblFileDetailsMD5->setToolTip(QString());
}

QString ChangeListInfoUC::FormatMoveInformation(const ChangeList::MoveInformation& move) {
  return QString::fromStdString(move.Branch.value_or("") + ": " + move.File.value_or("") + " (" +
                                std::to_string(move.Revision) + ")");
}

void ChangeListInfoUC::RefreshFileDetails() {
  ClearFileDetailsUI();
  if (!detailed_) return;
  const ChangeList::Operation& operation = *detailed_;
  ui_->fileDetailsGroup->show();
  // Any operation with MD is described by its destination here, whatever its name; IsRename is
  // stricter and affects only the operation text.
  const bool moved = operation.MD != nullptr;
  std::string path = moved ? operation.MD->File.value_or("") : operation.F.value_or("");
  const std::uint64_t uid = moved ? operation.MD->UID : operation.RUID;
  // The name known to the workspace takes precedence; without a link or a matching file the path
  // recorded in the operation stays.
  if (link_)
    if (const auto file = link_->GetWorkspaceFileByRUID(uid))
      path = link_->WorkspaceNameToRepositoryName(file->LockedName());
  ui_->lblFileDetailsPath->setText(QString::fromStdString(path));
  ui_->lblFileDetailsPath->setToolTip(QString::fromStdString(path));
  ui_->lblFileDetailsOperation->setText(QString::fromStdString(ShownOperation(operation)));
  ui_->lblFileDetailsRevision->setText(QString::number(operation.R));
  // The size follows the current culture, as does the text Md5Text gives for a missing checksum,
  // so a change of language has to run this method again.
  ui_->lblFileDetailsSize->setText(
      QString::fromStdString(FormatValue(FormatArg(operation.FS), "N0", LocalizationRuntime::CurrentCulture())));
  ui_->lblFileDetailsMD5->setText(Md5Text(operation.MD5));
  ui_->lblFileDetailsMD5->setToolTip(ui_->lblFileDetailsMD5->text());
  if (operation.MS) {
    ui_->fileDetailsMoveSourceRow->show();
    ui_->lblFileDetailsMoveSource->setText(FormatMoveInformation(*operation.MS));
  }
  if (operation.MD) {
    ui_->fileDetailsMoveDestinationRow->show();
    ui_->lblFileDetailsMoveDestination->setText(FormatMoveInformation(*operation.MD));
  }
}

// ---- Context menu and comparisons ----

const ChangeListInfoUC::FileOpEntry* ChangeListInfoUC::SelectedEntry() const {
  const QModelIndexList rows = ui_->lvHistory->selectionModel()->selectedRows();
  return rows.isEmpty() ? nullptr : model_->EntryAt(rows.front());
}

// Must pass before the three tests below are asked, since they use row.Operation or workspace_
// without checking them. Renames qualify too, because their Op is Edit.
bool ChangeListInfoUC::CanCompareEntry(const FileOpEntry& row) const {
  if (!workspace_ || !row.Operation || IsBlank(row.WorkspaceFileName)) return false;
  const std::string op = row.Operation->Op.value_or("");
  return (op == FileOperationNames::Add || op == FileOperationNames::Edit) && row.Operation->R != 0;
}

// Revision 1 has no predecessor; from 2 on, the menu compares R with R - 1.
bool ChangeListInfoUC::CanCompareAgainstPreviousRevision(const FileOpEntry& row) { return row.Operation->R > 1; }

bool ChangeListInfoUC::CanCompareAgainstCurrentWorkspaceRevision(const FileOpEntry& row, std::int32_t& current) const {
  if (!row.Node || !row.Node->Has(kPresentOnDepot)) return false;
  current = workspace_->GetCurrentFileRevisionNumberByWUID(row.Node->WUID());
  // Zero means there is no current revision to compare with, and an equal number would compare the
  // revision with itself. The caller uses current only when this returns true.
  return current != 0 && static_cast<std::int64_t>(current) != static_cast<std::int64_t>(row.Operation->R);
}

bool ChangeListInfoUC::CanCompareAgainstWorkspaceFile(const FileOpEntry& row, std::string& localPath) const {
  if (!row.Node || !row.Node->Has(kPresentOnWorkspace)) return false;
  localPath = DeskClientUtils::GetWorkspaceFilePath(workspace_.get(), row.Node.get());
  // The flag alone is not enough: the file must exist on disk at this moment, and a query that
  // fails counts as missing.
  std::error_code ec;
  return !localPath.empty() && fs::exists(localPath, ec);
}

void ChangeListInfoUC::RemoveContextMenu() {
  // Deferred, so a menu that is still handling an event is not destroyed beneath it.
  if (contextMenu_) contextMenu_->deleteLater();
  contextMenu_.clear();
}

void ChangeListInfoUC::UpdateContextMenu() {
  // The old menu goes first, so each early return below leaves contextMenu_ null, which
  // eventFilter reads as nothing to open.
  RemoveContextMenu();
  const FileOpEntry* selected = SelectedEntry();
  if (!selected || selected->IsExpandRow || !CanCompareEntry(*selected)) return;
  const FileOpEntry row = *selected;
  const auto revision = static_cast<std::int32_t>(row.Operation->R);
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("cmHistory"));
  // The gestures are captions beside the items; the view binds no keys.
  auto add = [&](const char* key, const char* gesture, CompareSource left, CompareSource right) {
    QString caption = UIString(key);
    if (gesture) caption += QLatin1Char('\t') + QString::fromLatin1(gesture);
    QAction* action = menu->addAction(caption);
    action->setObjectName(QString::fromLatin1(key));
    // The comparison is queued and the control may be gone by the time it runs; the QPointer is
    // then null and the call is skipped. Both sides are captured by value, so they outlive the row
    // and the menu.
    QPointer<ChangeListInfoUC> self(this);
    // Run once the menu has closed, so that the menu never waits on the comparison.
    connect(action, &QAction::triggered, this, [self, left, right] {
      QMetaObject::invokeMethod(
          self,
          [self, left, right] {
            if (self) self->RunCompareAgainst(left, right);
          },
          Qt::QueuedConnection);
    });
  };
  // The row's revision is the left side and the other one the right: for R = 7 this compares 7
  // with 6.
  if (CanCompareAgainstPreviousRevision(row))
    add("UCTabHistory_Menu_CompareAgainstPreviousRevision", "Alt+D", DepotSideOfRow(row, revision),
        DepotSideOfRow(row, revision - 1));
  std::int32_t current = 0;
  if (CanCompareAgainstCurrentWorkspaceRevision(row, current))
    add("DeskUtils_Menu_CompareAgainstCurrentRevision", "Ctrl+D", DepotSideOfRow(row, revision),
        DepotSideOfRow(row, current));
  std::string localPath;
  if (CanCompareAgainstWorkspaceFile(row, localPath)) {
    CompareSource local;
    local.Kind = CompareSourceKind::LocalFile;
    local.Path = localPath;
    add("UCTabHistory_Menu_CompareAgainstWorkspaceFile", nullptr, DepotSideOfRow(row, revision), local);
  }
  // With no comparison available the menu is dropped, so no empty popup can open. It was never
  // shown, so it can be deleted at once.
  if (menu->actions().isEmpty()) {
    delete menu;
    return;
  }
  contextMenu_ = menu;
}

QWidget* ChangeListInfoUC::OwnerWindow() const {
  QWidget* top = window();
  // A hidden top-level window is not offered as owner; the comparison then gets null.
  return top && top->isVisible() ? top : nullptr;
}

void ChangeListInfoUC::RunCompareAgainst(const CompareSource& left, const CompareSource& right) {
  DeskClientUtils::RunCompareAgainst(workspace_, left, right, OwnerWindow());
}

// ---- Events ----

bool ChangeListInfoUC::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->lvHistory->viewport() && event->type() == QEvent::MouseButtonPress) {
    auto* press = static_cast<QMouseEvent*>(event);
    if (press->button() == Qt::RightButton) {
      const QModelIndex index = ui_->lvHistory->indexAt(press->position().toPoint());
      // Beside the rows there is nothing to act on: the menu is dropped and the press goes on to
      // the view.
      if (!index.isValid()) {
        RemoveContextMenu();
        return false;
      }
      ui_->lvHistory->selectionModel()->setCurrentIndex(
          index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      // Called explicitly because pressing the row that is already selected raises no
      // selectionChanged, and an earlier press beside the rows may have removed its menu.
      UpdateContextMenu();
      if (contextMenu_) contextMenu_->popup(press->globalPosition().toPoint());
      // Consumes the press, so the view does not process it a second time.
      return true;
    }
  }
  if (watched == ui_->lvHistory && event->type() == QEvent::ContextMenu) {
    // The menu key opens the selected row's menu beside it.
    auto* request = static_cast<QContextMenuEvent*>(event);
    // Requests caused by the mouse are left out, because the press branch above has already opened
    // the menu for them.
    if (request->reason() == QContextMenuEvent::Keyboard && contextMenu_) {
      const QModelIndex current = ui_->lvHistory->currentIndex();
      const QRect rect = ui_->lvHistory->visualRect(current);
      // Without a visible rectangle for the current row, the menu opens at the viewport's top left
      // corner.
      contextMenu_->popup(ui_->lvHistory->viewport()->mapToGlobal(rect.isValid() ? rect.bottomLeft() : QPoint()));
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ChangeListInfoUC::showEvent(QShowEvent* event) {
  subscription_->Subscribe();
  // A change of language while hidden is caught up now.
  if (cultureShown_ != LocalizationBindingSource::CultureVersion()) {
    cultureShown_ = LocalizationBindingSource::CultureVersion();
    RefreshFileDetails();
  }
  QWidget::showEvent(event);
}

void ChangeListInfoUC::hideEvent(QHideEvent* event) {
  // While hidden the callback does not run, so cultureShown_ keeps the version last drawn and
  // showEvent can tell whether the language has changed since.
  subscription_->Unsubscribe();
  QWidget::hideEvent(event);
}

}  // namespace tavrin
