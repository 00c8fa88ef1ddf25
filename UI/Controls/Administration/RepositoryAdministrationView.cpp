/*
 * Flattens the controller's repositories and their branches into one list, each repository row
 * followed by its branch rows, and offers removal through a right-click menu. UpdateUI rebuilds
 * the rows and restores the selection by row key; it is reached from workspace changes through
 * rebuild_ and from language changes through culture_. Both sources are attached when the view is
 * shown and detached when it is hidden. The removal handlers ask for confirmation and then send a
 * request, leaving the rows to a later UpdateUI.
 */
#include "UI/Controls/Administration/RepositoryAdministrationView.h"

#include <QMenu>
#include <QMouseEvent>

#include "Common/text/WhiteSpace.h"
#include "UI/CoalescedUIAction.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/Administration/AdministrationRequests.h"
#include "UI/Controls/RowHeightDelegate.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"

namespace tavrin {

namespace {

constexpr int kBranchIndent = 30;
// The branch whose remove item is disabled; the comparison is exact, including case.
constexpr const char* kMainBranch = "main";

}  // namespace

// The prefix keeps a repository and its branches apart: repository "Game" gives "repository:Game"
// and its branch "dev" gives "branch:Game:dev". The repository is part of the branch key because
// several repositories can have a branch of the same name.
std::string RepositoryAdministrationView::RepositoryAdministrationViewItem::Key() const {
  return IsBranch ? "branch:" + Repository + ":" + Branch : "repository:" + Repository;
}

// The label is looked up on each request and not stored, so it follows the language. The column is
// ignored because each row has a single label.
QVariant RepositoryAdministrationView::RepositoryAdministrationViewItem::Data(int, int role) const {
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(
          IsBranch ? UIText::GetByKey("RepositoryAdministrationView_Label_Branch_Format", Branch)
                   : UIText::GetByKey("RepositoryAdministrationView_Label_Repository_Format", Repository));
    case RowHeightDelegate::IndentRole:
      return IsBranch ? kBranchIndent : 0;
    default:
      return {};
  }
}

RepositoryAdministrationView::RepositoryAdministrationView(QWidget* parent)
    : QListView(parent), model_(new Model({""}, this)) {
  setModel(model_);
  setItemDelegate(new RowHeightDelegate(28, this));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setUniformItemSizes(false);
  // The menu opens on the right press itself (mousePressEvent), not on the platform's menu event.
  setContextMenuPolicy(Qt::PreventContextMenu);
  // Has to exist before Subscribe, which registers its requester with the controller.
  rebuild_ = std::make_unique<CoalescedUIAction>(this, [this] { UpdateUI(); });
  // Row keys hold no translated text and stay the same in another language, so the labels are
  // refreshed explicitly after the rebuild.
  culture_ = std::make_unique<LocalizationSubscription>([this] {
    UpdateUI();
    model_->RefreshTexts();
  });
  // Listening starts before the first show; the call in showEvent then finds subscribedTo_ set and
  // does nothing.
  Subscribe();
  RefreshUI();
}

// Covers a view destroyed while still subscribed, whose handler would otherwise stay registered
// with the controller. After a hide this does nothing.
RepositoryAdministrationView::~RepositoryAdministrationView() { Unsubscribe(); }

// subscribedTo_ is both the flag against a second registration and the record of where to
// unregister. If there is no controller yet, the next show tries again.
void RepositoryAdministrationView::Subscribe() {
  TavrinDC* controller = TavrinDC::Instance();
  if (subscribedTo_ || !controller) return;
  subscribedTo_ = controller;
  subscription_ = controller->OnAvailableWorkspaceModified.Add(rebuild_->Requester());
}

void RepositoryAdministrationView::Unsubscribe() {
  if (!subscribedTo_) return;
  // Uses the remembered controller, not the current instance, because the subscription is only
  // meaningful to the one that issued it.
  subscribedTo_->OnAvailableWorkspaceModified.Remove(subscription_);
  subscribedTo_ = nullptr;
}

void RepositoryAdministrationView::showEvent(QShowEvent* event) {
  QListView::showEvent(event);
  if (event->spontaneous()) return;
  Subscribe();
  culture_->Subscribe();
  // Changes made while the view was hidden were not heard, so the rows are refreshed after
  // subscribing again.
  RefreshUI();
}

void RepositoryAdministrationView::hideEvent(QHideEvent* event) {
  QListView::hideEvent(event);
  if (event->spontaneous()) return;
  Unsubscribe();
  culture_->Unsubscribe();
}

void RepositoryAdministrationView::UpdateUI() {
  TavrinDC* controller = TavrinDC::Instance();
  // Without a controller the present rows stay.
  if (!controller) return;
  // Kept as a string, not as a row pointer, because the update below replaces the rows.
  const std::optional<std::string> key = GetSelectedItemKey();
  std::vector<RepositoryAdministrationViewItem> rows;
  // A repository with branches "main" and "dev" gives three rows: itself, "main", "dev".
  // OnClickRemoveBranch relies on this order.
  for (const auto& [repository, branches] : controller->RepositoryBranches()) {
    rows.push_back({false, repository, {}});
    for (const std::string& branch : branches) rows.push_back({true, repository, branch});
  }
  model_->Update(std::move(rows));
  // If nothing was selected, -1 is passed, and SelectRow answers a row the model does not have by
  // clearing the selection.
  SelectRow(key ? model_->Find(*key) : -1);
}

// The pointer leads into the model's rows, so use it at once and do not keep it across an update.
const RepositoryAdministrationView::RepositoryAdministrationViewItem* RepositoryAdministrationView::Selected() const {
  const QModelIndexList selected = selectionModel()->selectedRows();
  return selected.isEmpty() ? nullptr : model_->RowAt(selected.front().row());
}

std::optional<std::string> RepositoryAdministrationView::GetSelectedItemKey() const {
  const RepositoryAdministrationViewItem* row = Selected();
  if (!row) return std::nullopt;
  return row->Key();
}

void RepositoryAdministrationView::SelectRow(int row) {
  if (!model_->RowAt(row)) {
    selectionModel()->clearSelection();
    // Clearing the selection leaves the current index in place, so it is reset separately;
    // NoUpdate keeps this step from touching the selection.
    selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    return;
  }
  const QModelIndex index = model_->index(row, 0);
  selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
}

// A right press is not passed to the base class, so the selection is made here.
void RepositoryAdministrationView::mousePressEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->position().toPoint());
  if (event->button() != Qt::RightButton) {
    QListView::mousePressEvent(event);
    return;
  }
  if (index.isValid()) {
    SelectRow(index.row());
    // Follows SelectRow because the menu is built from the selected row.
    UpdateContextMenuForSelection();
    // popup returns at once, unlike exec, so the chosen action arrives later through its signal.
    if (contextMenu_) contextMenu_->popup(viewport()->mapToGlobal(event->position().toPoint()));
  } else {
    selectionModel()->clearSelection();
    delete contextMenu_;
  }
  event->accept();
}

void RepositoryAdministrationView::UpdateContextMenuForSelection() {
  delete contextMenu_;
  const RepositoryAdministrationViewItem* row = Selected();
  if (!row) return;
  contextMenu_ = new QMenu(this);
  if (!row->IsBranch) {
    QAction* remove = contextMenu_->addAction(UIString("RepositoryAdministrationView_Menu_RemoveRepository"));
    remove->setObjectName(QStringLiteral("miRemoveRepository"));
    connect(remove, &QAction::triggered, this, &RepositoryAdministrationView::OnClickRemoveRepository);
  } else {
    QAction* remove = contextMenu_->addAction(UIString("RepositoryAdministrationView_Menu_RemoveBranch"));
    remove->setObjectName(QStringLiteral("miRemoveBranch"));
    // The item stays visible for the main branch, but greyed.
    remove->setEnabled(row->Branch != kMainBranch);
    connect(remove, &QAction::triggered, this, &RepositoryAdministrationView::OnClickRemoveBranch);
  }
}

void RepositoryAdministrationView::OnClickRemoveRepository() {
  const RepositoryAdministrationViewItem* row = Selected();
  QPointer<QWidget> owner = window();
  if (!row || row->IsBranch || !owner) return;
  // Copied because the row may be replaced while the confirmation is open.
  const std::string repository = row->Repository;
  ConfirmAction::ShowAsync(owner, UIString("RepositoryAdministrationView_Confirm_DeleteRepository_Title"),
                           QString::fromStdString(UIText::GetByKey(
                               "RepositoryAdministrationView_Confirm_DeleteRepository_Message_Format", repository)),
                           {}, {}, true, 330, [owner, repository](int answer) {
                             // Nothing is sent if the answer is zero or the window has gone in the
                             // meantime.
                             if (!answer || !owner) return;
                             auto request = std::make_shared<TavrinDC::RequestDeleteRepository>();
                             request->RepositoryName = repository;
                             // The controller is looked up when the answer arrives, not captured
                             // beforehand; if there is none, no request is sent.
                             if (TavrinDC* controller = AdministrationRequests::ControllerOr(nullptr))
                               AdministrationRequests::Run(*controller, owner, request);
                           });
}

void RepositoryAdministrationView::OnClickRemoveBranch() {
  // The row number is needed as well as the row, because the search below starts from it.
  const QModelIndexList selected = selectionModel()->selectedRows();
  const RepositoryAdministrationViewItem* row = selected.isEmpty() ? nullptr : model_->RowAt(selected.front().row());
  if (!row || !row->IsBranch) return;
  // The branch belongs to the nearest repository row above it.
  std::string repository;
  // With rows Game, main, dev, Tools and dev selected at 2, row 1 is a branch and is passed over,
  // and row 0 gives "Game". Tools lies below and is never looked at.
  for (int i = selected.front().row() - 1; i >= 0; --i)
    if (const auto* above = model_->RowAt(i); above && !above->IsBranch) {
      repository = above->Repository;
      break;
    }
  QPointer<QWidget> owner = window();
  // The name is still empty if no repository row was found above; no question is asked then.
  if (IsBlank(repository) || !owner) return;
  const std::string branch = row->Branch;
  ConfirmAction::ShowAsync(owner, UIString("RepositoryAdministrationView_Confirm_DeleteBranch_Title"),
                           QString::fromStdString(UIText::GetByKey(
                               "RepositoryAdministrationView_Confirm_DeleteBranch_Message_Format", branch, repository)),
                           {}, {}, true, 330, [owner, repository, branch](int answer) {
                             // Repository and branch are the copies named in the question, so a
                             // later change of selection does not alter what is removed.
                             if (!answer || !owner) return;
                             auto request = std::make_shared<TavrinDC::RequestDeleteRepositoryBranch>();
                             request->Repository = repository;
                             request->Branch = branch;
                             if (TavrinDC* controller = AdministrationRequests::ControllerOr(nullptr))
                               AdministrationRequests::Run(*controller, owner, request);
                           });
}

}  // namespace tavrin
