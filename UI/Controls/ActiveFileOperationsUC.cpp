/*
 * Shows the server's pending file operations of a workspace as a sorted, filtered table and lets
 * users with enough access delete selected ones. Changes to the filter controls are stored as
 * filter values and lead to UpdateUIHere, which copies the workspace's operations, sorts and
 * filters them and hands the rows to the model. A rebuild happens only when the workspace's time
 * stamp moved or forcedRefresh_ is set, so code that changes what the list should show has to set
 * that flag. Two further flags, refilling_ and resetting_, keep programmatic changes to the
 * controls from being taken for the user's.
 */
#include "UI/Controls/ActiveFileOperationsUC.h"

#include <QCheckBox>
#include <QCollator>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTreeView>

#include <algorithm>

#include "TavrinSCM/admin/Users.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/UIText.h"
#include "UI/QtDispatcher.h"
#include "UI/QtText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/ops/FileOpRequests.h"
#include "ui_ActiveFileOperationsUC.h"

namespace tavrin {

namespace {

// Reads the language in force at the call. A text kept from an earlier call no longer compares
// equal after a language change, which is why the stored filter values are renewed in
// RefreshLocalizedFilterValues.
QString T(UITextId id) { return QString::fromStdString(UIText::Get(id)); }

// The entry an editable list shows; -1 when its text is typed (the index stays where it was).
int ChosenIndex(const QComboBox* list) {
  // With entry 1 chosen and its text then edited, the index is still 1 but the texts differ, so
  // the result is -1.
  const int index = list->currentIndex();
  return index >= 0 && list->itemText(index) == list->currentText() ? index : -1;
}

// In the order of the Column enum.
constexpr int kOperationColumnWidths[ActiveFileOperationsModel::kColumnCount] = {120, 200, 180, 150, 80, 600};

// Access levels above Write (3) may delete the operations of other users.
constexpr std::uint32_t kWriteLevel = 3;

}  // namespace

ActiveFileOperationsUC::ActiveFileOperationsUC(QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::ActiveFileOperationsUC>()),
      model_(new ActiveFileOperationsModel(this)),
      language_([this] { RefreshLocalizedFilterValues(); }) {
  ui_->setupUi(this);
  // The filter button shows "Filters" and, when filters narrow the list, their count.
  auto* buttonLayout = new QHBoxLayout(ui_->btnFilters);
  buttonLayout->setContentsMargins(5, 5, 5, 5);
  buttonLayout->setSpacing(4);
  auto* header = new QLabel(QStringLiteral("ActiveFileOperationsUC_Header_Filters"), ui_->btnFilters);
  header->setObjectName(QStringLiteral("lblFiltersHeader"));
  auto* count = new QLabel(ui_->btnFilters);
  count->setObjectName(QStringLiteral("tbFilterCount"));
  QFont small = count->font();
  small.setPixelSize(10);
  count->setFont(small);
  count->hide();
  // The labels lie on top of the button; letting mouse events through keeps a click on the text a
  // click on the button.
  for (QLabel* label : {header, count}) {
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setAlignment(Qt::AlignVCenter);
    buttonLayout->addWidget(label);
  }
  UITextBinder::Bind(this, [this] { FitFilterButton(); });

  ui_->lvOps->setModel(model_);
  QHeaderView* columns = ui_->lvOps->header();
  QFont bold = columns->font();
  bold.setWeight(QFont::Bold);
  columns->setFont(bold);
  columns->setStretchLastSection(false);
  columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  for (int column = 0; column < ActiveFileOperationsModel::kColumnCount; ++column) {
    columns->setSectionResizeMode(column, QHeaderView::Fixed);
    columns->resizeSection(column, kOperationColumnWidths[column]);
  }
  ui_->lvOps->setTextElideMode(Qt::ElideRight);
  // An item view receives its mouse events on the viewport, so a filter on the view itself would
  // miss the right presses.
  ui_->lvOps->viewport()->installEventFilter(this);

  // The pop-up opens below the button and closes on a click outside it.
  ui_->filterPopup->setParent(this, Qt::Popup);
  ui_->filterPopup->hide();

  // Set by hand, because the handlers ignore the changes made while the lists are filled at the
  // end of the constructor.
  userFilter_ = T(UITextId::ActiveFileOperationsUC_Filter_AllUsers);
  repositoryFilter_ = T(UITextId::ActiveFileOperationsUC_Filter_AllRepositories);

  // Has to follow setModel, which gives the view a new selection model; a connection made earlier
  // would watch the wrong one.
  connect(ui_->lvOps->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { UpdateContextMenuForSelection(); });
  connect(ui_->cbUsername, &QComboBox::currentTextChanged, this, [this] { OnUserTextChanged(); });
  connect(ui_->cbRepositories, &QComboBox::currentTextChanged, this, [this] { OnRepositoryTextChanged(); });
  connect(ui_->tbFilename, &QLineEdit::textChanged, this, [this] {
    ui_->tbFilename->setToolTip(ui_->tbFilename->text());
    OnFileNameChanged();
  });
  for (QCheckBox* box : {ui_->chkAdd, ui_->chkEdit, ui_->chkRemove, ui_->chkLock})
    connect(box, &QCheckBox::toggled, this, [this] { OnFilterChanged(); });
  // ResetFilters only marks the list for a rebuild, so the rebuild is asked for here.
  connect(ui_->btnResetFilters, &QPushButton::clicked, this, [this] {
    ResetFilters();
    UpdateUIHere(ShownWorkspace());
  });
  connect(ui_->btnFilters, &QPushButton::clicked, this, [this] { ToggleFilterPopup(); });
  connect(ui_->btnCloseFilters, &QPushButton::clicked, ui_->filterPopup, &QWidget::hide);
  PopulateUsers();
  PopulateRepositories();
  // Subscribed last, since the callback uses the controls set up above.
  language_.Subscribe();
}

// Defined here because the unique_ptr needs the complete generated Ui type to delete it, and only
// this source includes it.
ActiveFileOperationsUC::~ActiveFileOperationsUC() = default;

// May be null when neither a controller was set nor an instance exists, so callers have to check.
TavrinDC* ActiveFileOperationsUC::Controller() const { return controller_ ? controller_ : TavrinDC::Instance(); }

// On the user-interface thread the list is updated before the call returns. From another thread
// the workspace is only stored under the lock and the update is queued.
void ActiveFileOperationsUC::UpdateUI(const std::shared_ptr<WorkspaceReader>& workspace) {
  if (QtDispatcher::Instance().IsOnUIThread()) {
    UpdateUIHere(workspace);
    return;
  }
  {
    std::lock_guard guard(postedLock_);
    postedWorkspace_ = workspace;
  }
  if (postPending_.exchange(true)) return;
  // With the widget as context, the call runs in the widget's thread and Qt drops it if the widget
  // is destroyed first.
  QMetaObject::invokeMethod(
      this,
      [this] {
        std::shared_ptr<WorkspaceReader> latest;
        {
          std::lock_guard guard(postedLock_);
          latest = std::move(postedWorkspace_);
        }
        postPending_ = false;
        UpdateUIHere(latest);
      },
      Qt::QueuedConnection);
}

void ActiveFileOperationsUC::UpdateUIHere(const std::shared_ptr<WorkspaceReader>& workspace) {
  // Another workspace than the one the list shows is always built anew.
  if (workspace_.lock() != workspace) forcedRefresh_ = true;
  workspace_ = workspace;
  if (!workspace) {
    // Without a workspace the list is emptied, and the flag stays set so that the next workspace
    // is built whatever its stamp.
    model_->SetEntries({});
    forcedRefresh_ = true;
    UpdateContextMenuForSelection();
    return;
  }
  // Read before the operations are copied. Should the list change in between, the older stamp is
  // recorded and the next call rebuilds, instead of taking the rows for current.
  const std::int64_t stamp = workspace->LastFileOperationsRefreshTicks();
  if (stamp == builtTimeStamp_ && !forcedRefresh_) return;

  FileOperationArray operations = workspace->CopyListOfActiveFileOperations();
  // Null entries have to go first, as the loops below dereference each pointer.
  std::erase(operations, nullptr);
  // Each path's sort key is made once: comparing the texts themselves would convert and collate
  // both paths at every comparison.
  QCollator collator(QLocale(QString::fromStdString(LocalizationRuntime::CurrentCulture()).replace('-', '_')));
  std::vector<std::pair<QCollatorSortKey, FileOperationArray::value_type>> keyed;
  keyed.reserve(operations.size());
  // The move is only a cast at this point; the pointer is taken inside emplace_back, after the key
  // has been made from it.
  for (auto& operation : operations) keyed.emplace_back(collator.sortKey(Q(operation->F)), std::move(operation));
  // Stable, so operations on the same path keep the order in which the workspace lists them.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
  operations.clear();
  for (auto& entry : keyed) operations.push_back(std::move(entry.second));

  // No value means no restriction. The fixed entries are recognised by their text in the current
  // language, and other text is taken as a user name.
  std::optional<QString> user;
  if (userFilter_ == T(UITextId::ActiveFileOperationsUC_Filter_CurrentUser))
    user = Q(workspace->Settings().Username);
  else if (userFilter_ != T(UITextId::ActiveFileOperationsUC_Filter_AllUsers))
    user = userFilter_;
  std::optional<QString> repository;
  if (repositoryFilter_ && *repositoryFilter_ != T(UITextId::ActiveFileOperationsUC_Filter_AllRepositories))
    repository = repositoryFilter_;
  const bool excludeAdd = !ui_->chkAdd->isChecked(), excludeEdit = !ui_->chkEdit->isChecked();
  const bool excludeDelete = !ui_->chkRemove->isChecked(), excludeLock = !ui_->chkLock->isChecked();

  std::vector<FileOpEntry> rows;
  for (const auto& operation : operations) {
    // User and file name match in part and without regard to case, so "adm" finds "Admin"; the
    // repository below has to match exactly.
    if (user && !Q(operation->U).contains(*user, Qt::CaseInsensitive)) continue;
    if (!fileNameFilter_.isEmpty() && !Q(operation->F).contains(fileNameFilter_, Qt::CaseInsensitive)) continue;
    if (repository && Q(operation->Repo) != *repository) continue;
    const std::string op = operation->Op.value_or(std::string());
    // An operation that is none of these four kinds, or has no kind at all, passes whatever the
    // boxes say.
    if ((excludeAdd && op == "add") || (excludeEdit && op == "edit") || (excludeDelete && op == "delete") ||
        (excludeLock && op == "lock"))
      continue;
    rows.push_back({operation->U.value_or(""), operation->W.value_or(""), operation->Repo.value_or(""),
                    operation->B.value_or(""), op, operation->F.value_or(""), operation->SID});
  }
  model_->SetEntries(std::move(rows));
  builtTimeStamp_ = stamp;
  forcedRefresh_ = false;
  // When the model is reset, the selection is cleared without a selectionChanged signal, so the
  // menu has to be renewed here.
  UpdateContextMenuForSelection();
}

// Puts the user filter back to all users but leaves the table as it is; the flag makes the next
// update rebuild it.
void ActiveFileOperationsUC::UpdateUsers(std::shared_ptr<const UserDatabase> users) {
  users_ = std::move(users);
  userFilter_ = T(UITextId::ActiveFileOperationsUC_Filter_AllUsers);
  PopulateUsers();
  forcedRefresh_ = true;
}

void ActiveFileOperationsUC::UpdateRepositories(const std::shared_ptr<WorkspaceReader>& workspace) {
  if (workspace_.lock() != workspace) forcedRefresh_ = true;
  // Stored before the list is filled, because PopulateRepositories takes the links from the shown
  // workspace.
  workspace_ = workspace;
  repositoryFilter_ = T(UITextId::ActiveFileOperationsUC_Filter_AllRepositories);
  PopulateRepositories();
  forcedRefresh_ = true;
}

// "All users", "Current user", then every user of the database in its order; entry 0 selected.
void ActiveFileOperationsUC::PopulateUsers() {
  // Clears the flag on each way out, an exception included. It sets false rather than the earlier
  // value, so a caller that needs the flag afterwards has to set it again.
  struct Refilling {
    bool& flag;
    ~Refilling() { flag = false; }
  } refilling{refilling_};
  refilling_ = true;
  // Clearing, adding and selecting all change the current text; without the flag the handler would
  // store those passing texts as the user's filter.
  ui_->cbUsername->clear();
  ui_->cbUsername->addItem(T(UITextId::ActiveFileOperationsUC_Filter_AllUsers));
  ui_->cbUsername->addItem(T(UITextId::ActiveFileOperationsUC_Filter_CurrentUser));
  if (users_ && users_->Users)
    for (const auto& user : *users_->Users)
      if (user) ui_->cbUsername->addItem(Q(user->Name));
  ui_->cbUsername->setCurrentIndex(0);
}

// "All repositories", then the repository of each of the workspace's links in link order.
void ActiveFileOperationsUC::PopulateRepositories() {
  struct Refilling {
    bool& flag;
    ~Refilling() { flag = false; }
  } refilling{refilling_};
  refilling_ = true;
  ui_->cbRepositories->clear();
  ui_->cbRepositories->addItem(T(UITextId::ActiveFileOperationsUC_Filter_AllRepositories));
  // Without a workspace the list holds just its first entry.
  if (const std::shared_ptr<WorkspaceReader> workspace = ShownWorkspace())
    for (const auto& link : workspace->CopyListOfRepositoryLinks())
      ui_->cbRepositories->addItem(QString::fromStdString(link->Repository()));
  ui_->cbRepositories->setCurrentIndex(0);
}

void ActiveFileOperationsUC::OnUserTextChanged() {
  if (refilling_) return;
  userFilter_ = ui_->cbUsername->currentText();
  FiltersChanged();
}

void ActiveFileOperationsUC::OnRepositoryTextChanged() {
  if (refilling_) return;
  repositoryFilter_ = ui_->cbRepositories->currentText();
  FiltersChanged();
}

void ActiveFileOperationsUC::OnFileNameChanged() {
  fileNameFilter_ = ui_->tbFilename->text();
  FiltersChanged();
}

// The boxes keep their own state, which UpdateUIHere reads, so there is no value to store.
void ActiveFileOperationsUC::OnFilterChanged() { FiltersChanged(); }

void ActiveFileOperationsUC::FiltersChanged() {
  // A filter change does not move the time stamp, so without the flag UpdateUIHere would return
  // early. It is set before the test below so that a change made during a reset is remembered too.
  forcedRefresh_ = true;
  if (resetting_) return;
  UpdateUIHere(ShownWorkspace());
  RefreshFilterCount();
}

void ActiveFileOperationsUC::ResetFilters() {
  // Restored at the end rather than cleared: SetFiltersToShowAllOpsForFile calls this with the
  // flag already set and needs it to stay set for its own changes.
  const bool previous = resetting_;
  resetting_ = true;
  // Entry 0 also in place of a typed text (which leaves the list's index where it was).
  for (QComboBox* list : {ui_->cbUsername, ui_->cbRepositories}) {
    if (list->count() == 0) continue;
    // The handlers still run and store the new filter texts; resetting_ holds back only the
    // rebuild.
    list->setCurrentIndex(0);
    list->setEditText(list->itemText(0));
  }
  ui_->tbFilename->clear();
  for (QCheckBox* box : {ui_->chkAdd, ui_->chkEdit, ui_->chkRemove, ui_->chkLock}) box->setChecked(true);
  resetting_ = previous;
  forcedRefresh_ = true;
  RefreshFilterCount();
}

void ActiveFileOperationsUC::SetFiltersToShowAllOpsForFile(const QString& repository, const QString& path) {
  // Holds back the rebuilds of the steps below, so the table is built once, at the end, with both
  // filters in place.
  resetting_ = true;
  ResetFilters();
  for (int i = 0; i < ui_->cbRepositories->count(); ++i) {
    // If no entry has this text, the filter stays on all repositories.
    if (ui_->cbRepositories->itemText(i) == repository) {
      ui_->cbRepositories->setCurrentIndex(i);
      break;
    }
  }
  ui_->tbFilename->setText(path);
  resetting_ = false;
  forcedRefresh_ = true;
  UpdateUIHere(ShownWorkspace());
  RefreshFilterCount();
}

// User, repository and file name count one each, the four boxes together one. A typed file name
// with the add and lock boxes cleared gives "(2)".
void ActiveFileOperationsUC::RefreshFilterCount() {
  int count = 0;
  if (!fileNameFilter_.isEmpty()) ++count;
  if (!userFilter_.isEmpty() && userFilter_ != T(UITextId::ActiveFileOperationsUC_Filter_AllUsers)) ++count;
  if (repositoryFilter_ && !repositoryFilter_->isEmpty() &&
      *repositoryFilter_ != T(UITextId::ActiveFileOperationsUC_Filter_AllRepositories))
    ++count;
  if (!ui_->chkAdd->isChecked() || !ui_->chkEdit->isChecked() || !ui_->chkRemove->isChecked() ||
      !ui_->chkLock->isChecked())
    ++count;
  // Found by the object name given in the constructor, so the two have to stay the same; the
  // result is used without a null check.
  auto* label = ui_->btnFilters->findChild<QLabel*>(QStringLiteral("tbFilterCount"));
  label->setText(count > 0 ? QStringLiteral("(%1)").arg(count) : QString());
  label->setVisible(count > 0);
  FitFilterButton();
}

// The button is as large as its two texts.
void ActiveFileOperationsUC::FitFilterButton() {
  QLayout* content = ui_->btnFilters->layout();
  // Drops the cached size, so that the hint is worked out from the current texts. The labels sit
  // in a layout, which the size hint of a push button does not take into account.
  content->invalidate();
  ui_->btnFilters->setMinimumSize(content->sizeHint());
}

// The language changed: "All users", "Current user" and "All repositories" in the new language,
// a user or repository typed or chosen kept as it is.
void ActiveFileOperationsUC::RefreshLocalizedFilterValues() {
  // Taken before the lists are refilled, which wipes both index and text.
  const int userIndex = ChosenIndex(ui_->cbUsername);
  const QString userText = ui_->cbUsername->currentText();
  const int repositoryIndex = ChosenIndex(ui_->cbRepositories);
  const QString repositoryText = ui_->cbRepositories->currentText();
  refilling_ = true;
  if (TavrinDC* controller = Controller()) {
    // If the controller has no database, the users already held remain.
    if (auto users = controller->GetUserDatabase()) users_ = std::move(users);
  }
  PopulateUsers();
  PopulateRepositories();
  // The two calls above have cleared the flag on their way out, and the choices restored below
  // must not reach the handlers either. For the same reason the filter values are assigned by
  // hand.
  refilling_ = true;
  // Only entries 0 and 1 are translated, so they are restored by index. Another choice is restored
  // by its text, as its index may differ once the users are read again.
  if (userIndex == 0 || userIndex == 1) {
    ui_->cbUsername->setCurrentIndex(userIndex);
    userFilter_ = ui_->cbUsername->itemText(userIndex);
  } else {
    ui_->cbUsername->setCurrentIndex(-1);
    ui_->cbUsername->setEditText(userText);
    userFilter_ = userText;
  }
  // Here only entry 0 is translated; a repository name is restored as text.
  if (repositoryIndex == 0) {
    ui_->cbRepositories->setCurrentIndex(0);
    repositoryFilter_ = ui_->cbRepositories->itemText(0);
  } else {
    ui_->cbRepositories->setCurrentIndex(-1);
    ui_->cbRepositories->setEditText(repositoryText);
    repositoryFilter_ = repositoryText;
  }
  refilling_ = false;
  forcedRefresh_ = true;
  UpdateUIHere(ShownWorkspace());
  RefreshFilterCount();
  UpdateContextMenuForSelection();
}

void ActiveFileOperationsUC::UpdateContextMenuForSelection() {
  // The menu is made anew each time, as its wording and state depend on the selection and the
  // access level. A null pointer means there is nothing to offer, and OnPointerPressed then opens
  // nothing.
  delete contextMenu_;
  contextMenu_ = nullptr;
  const std::shared_ptr<WorkspaceReader> workspace = ShownWorkspace();
  const int selected = static_cast<int>(ui_->lvOps->selectionModel()->selectedRows().size());
  if (!workspace || model_->rowCount() == 0 || selected == 0) return;
  contextMenu_ = new QMenu(ui_->lvOps);
  QFont font = contextMenu_->font();
  font.setPixelSize(11);
  contextMenu_->setFont(font);
  QAction* remove =
      contextMenu_->addAction(T(selected == 1 ? UITextId::ActiveFileOperationsUC_Menu_DeleteOperationSingular
                                              : UITextId::ActiveFileOperationsUC_Menu_DeleteOperationPlural));
  remove->setObjectName(QStringLiteral("miDeleteFileOperations"));
  // At level 3 the entry is shown but disabled; from 4 on it can be used.
  remove->setEnabled(workspace->GetRepositoryAccessLevel() > kWriteLevel);
  connect(remove, &QAction::triggered, this, [this] { OnClickRemoveSelectedOperations(); });
}

bool ActiveFileOperationsUC::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->lvOps->viewport() && event->type() == QEvent::MouseButtonPress) {
    auto* press = static_cast<QMouseEvent*>(event);
    if (press->button() == Qt::RightButton) {
      // Consuming the press keeps the view from changing the selection itself, so several selected
      // rows survive a right press on one of them.
      OnPointerPressed(press->position().toPoint());
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// A right press on a row: the row alone becomes the selection unless it is selected already, and
// the menu for the selection opens. Elsewhere the list has no menu.
void ActiveFileOperationsUC::OnPointerPressed(const QPoint& position) {
  const QModelIndex index = ui_->lvOps->indexAt(position);
  if (!index.isValid()) {
    delete contextMenu_;
    contextMenu_ = nullptr;
    return;
  }
  QItemSelectionModel* selection = ui_->lvOps->selectionModel();
  if (!selection->isRowSelected(index.row(), {}))
    selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // Called even if the selection did not change: no signal comes then, and an earlier press beside
  // the rows may have deleted the menu.
  UpdateContextMenuForSelection();
  if (contextMenu_) contextMenu_->popup(ui_->lvOps->viewport()->mapToGlobal(position));
}

void ActiveFileOperationsUC::OnClickRemoveSelectedOperations() {
  const std::shared_ptr<WorkspaceReader> workspace = ShownWorkspace();
  const QModelIndexList rows = ui_->lvOps->selectionModel()->selectedRows();
  if (!workspace || rows.isEmpty()) return;
  auto request = std::make_shared<RequestDeleteServerFileOp>();
  // The ids are collected before the question is shown. The list may be rebuilt while it is open,
  // and row numbers could then point at other operations.
  for (const QModelIndex& row : rows) request->FileOpIds.push_back(model_->At(row.row()).SID);
  const bool one = request->FileOpIds.size() == 1;
  // The answer comes later, when the widget may be gone; the QPointer is null then and nothing is
  // deleted.
  QPointer<ActiveFileOperationsUC> self(this);
  ConfirmAction::ShowAsync(window(), T(UITextId::ActiveFileOperationsUC_Confirm_SuperUserAction_Title),
                           T(one ? UITextId::ActiveFileOperationsUC_Confirm_DeleteSelectedOperation_Message
                                 : UITextId::ActiveFileOperationsUC_Confirm_DeleteSelectedOperations_Message),
                           T(UITextId::DeskUtils_Confirm_Yes), T(UITextId::DeskUtils_Confirm_No), true, 330,
                           [self, workspace, request](int answer) {
                             if (answer != 1 || !self) return;
                             // The worker deletes them on the server, then takes the new list of operations.
                             workspace->AddRequest(request);
                             auto* progress = new ProcessingRequest();
                             progress->Init(workspace, request);
                             progress->SetOwnerWindow(self->window());
                             progress->ShowDialog();
                           });
}

void ActiveFileOperationsUC::ToggleFilterPopup() {
  QWidget* popup = ui_->filterPopup;
  if (popup->isVisible()) {
    popup->hide();
    return;
  }
  // Sized before it is moved and shown, so that it opens at the size of its content.
  popup->adjustSize();
  // The pop-up is a window of its own and needs screen coordinates, here four pixels below the
  // button's lower left corner.
  popup->move(ui_->btnFilters->mapToGlobal(QPoint(0, ui_->btnFilters->height() + 4)));
  popup->show();
}

}  // namespace tavrin
