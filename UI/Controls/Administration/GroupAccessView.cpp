/*
 * Shows one group's access rights as a tree, loads folder contents when a row is expanded, and
 * sends changed rights to the controller after a confirmation. Controller events and completed
 * requests are posted to the user-interface thread, where they set the flags rebuildRepositories_
 * and refreshAccess_ or hand a reply to the model; RefreshUI leads to UpdateUI, which works the
 * flags off. Rows are evaluated with the rules held in rules_ and the id hashed from the group's
 * name. A folder request stays attached to its item, which is how a reply finds its row again.
 */
#include "UI/Controls/Administration/GroupAccessView.h"

#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>

#include "Common/base/TavrinStringExtension.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/Administration/AdministrationRequests.h"
#include "UI/Controls/Administration/GroupAccessModel.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/QtDispatcher.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"

namespace tavrin {

namespace {

// Posts the action to the user-interface thread, where it runs while the view lives.
void PostTo(const QPointer<GroupAccessView>& view, std::function<void(GroupAccessView&)> action) {
  QtDispatcher::Instance().Post([view, action = std::move(action)] {
    // The pointer is tested when the action runs, not when it is posted, so an action still queued
    // when the view is destroyed does nothing.
    if (view) action(*view);
  });
}

}  // namespace

// groupId_ is hashed from groupName_, which already holds its default because it is declared
// before groupId_ in the class; swapping the two members would hash a string not yet constructed.
GroupAccessView::GroupAccessView(TavrinDC* controller, QWidget* parent)
    : QTreeView(parent),
      controller_(controller),
      model_(new GroupAccessModel(this)),
      groupId_(TavrinStringExtension::TavrinHashCode(groupName_)) {
  setObjectName(QStringLiteral("lvGroupAccess"));
  setModel(model_);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // With this policy a right press is delivered to mousePressEvent, which opens the menu itself.
  setContextMenuPolicy(Qt::PreventContextMenu);
  setExpandsOnDoubleClick(true);
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(QHeaderView::Interactive);
  QFont bold = header()->font();
  bold.setBold(true);
  header()->setFont(bold);
  header()->resizeSection(GroupAccessModel::kName, 340);
  header()->resizeSection(GroupAccessModel::kAccess, 160);
  connect(this, &QTreeView::expanded, this, &GroupAccessView::OnItemExpanded);
  subscription_ = std::make_unique<LocalizationSubscription>([this] {
    model_->Retranslate();
    RefreshUI();
  });
  // The rules have to be held before the first RefreshUI, which evaluates the rows with them; with
  // null rules each row comes out as NoAccess.
  if (TavrinDC* c = Controller()) rules_ = c->GetServerRules();
  SubscribeToTavrinDC();
  RefreshUI();
}

GroupAccessView::~GroupAccessView() { UnsubscribeFromTavrinDC(); }

TavrinDC* GroupAccessView::Controller() const { return AdministrationRequests::ControllerOr(controller_); }

void GroupAccessView::SubscribeToTavrinDC() {
  TavrinDC* controller = Controller();
  // A second call must not add the handlers again: it would overwrite the handles, and the first
  // pair could no longer be removed.
  if (subscribedTo_ || !controller) return;
  subscribedTo_ = controller;
  const QPointer<GroupAccessView> self(this);
  repositoriesHandle_ = controller->OnAvailableWorkspaceModified.Add([self] {
    PostTo(self, [](GroupAccessView& view) {
      view.rebuildRepositories_ = true;
      view.RefreshUI();
    });
  });
  usersHandle_ = controller->OnUserDatabaseUpdated.Add([self] {
    PostTo(self, [](GroupAccessView& view) {
      // rules_ is replaced on the thread that also reads it in UpdateUI and
      // OnGetDirectoryInfoCompleted, so it needs no lock.
      if (TavrinDC* c = view.Controller()) view.rules_ = c->GetServerRules();
      view.refreshAccess_ = true;
      view.RefreshUI();
    });
  });
}

void GroupAccessView::UnsubscribeFromTavrinDC() {
  if (!subscribedTo_) return;
  // The handles belong to the controller stored when subscribing, so they are removed from that
  // one and not from whatever Controller() returns now.
  subscribedTo_->OnAvailableWorkspaceModified.Remove(repositoriesHandle_);
  subscribedTo_->OnUserDatabaseUpdated.Remove(usersHandle_);
  subscribedTo_ = nullptr;
}

void GroupAccessView::showEvent(QShowEvent* event) {
  QTreeView::showEvent(event);
  subscription_->Subscribe();
  RefreshUI();
}

void GroupAccessView::hideEvent(QHideEvent* event) {
  subscription_->Unsubscribe();
  QTreeView::hideEvent(event);
}

void GroupAccessView::OnGroupChanged(const std::string& groupName) {
  groupName_ = groupName;
  // Name and id must change together: rows are evaluated by groupId_, while access requests carry
  // groupName_.
  groupId_ = TavrinStringExtension::TavrinHashCode(groupName_);
  refreshAccess_ = true;
  RefreshUI();
}

void GroupAccessView::RefreshUI() {
  if (!QtDispatcher::Instance().IsOnUIThread()) {
    PostTo(QPointer<GroupAccessView>(this), [](GroupAccessView& view) { view.UpdateUI(); });
    return;
  }
  UpdateUI();
}

void GroupAccessView::UpdateUI() {
  TavrinDC* controller = Controller();
  // Without a controller both flags stay set, so a later call still does the pending work.
  if (!controller) return;
  if (rebuildRepositories_) {
    rebuildRepositories_ = false;
    model_->Rebuild(controller->RepositoryBranches());
    // Expanding also reaches OnItemExpanded, which returns for a repository because its kind is
    // not Expandable, so no folder request is sent here.
    for (int row = 0; row < model_->rowCount(); ++row) expand(model_->index(row, GroupAccessModel::kName));
    // New items start at NoAccess with no own entry, so a rebuild has to be followed by an
    // evaluation.
    refreshAccess_ = true;
  }
  if (refreshAccess_) {
    refreshAccess_ = false;
    model_->Evaluate(rules_.get(), groupId_);
  }
}

void GroupAccessView::OnItemExpanded(const QModelIndex& index) {
  GroupAccessViewItem* item = model_->ItemAt(index);
  TavrinDC* controller = Controller();
  if (!item || !controller || !item->Expandable() || !item->NeedsLoading()) return;
  // Cleared before the request is queued, so collapsing and expanding the row while the reply is
  // pending sends no second request.
  item->SetNeedsLoading(false);
  auto request = std::make_shared<TavrinDC::RequestGetFolderInfo>();
  request->Repository = item->Repository();
  request->Branch = item->Branch();
  // For a branch the cast gives null and DirectoryUID keeps its default.
  if (auto* directory = dynamic_cast<DirectoryItem*>(item)) request->DirectoryUID = directory->Uid();
  item->SetLastFolderRequest(request);
  // The handler is stored in the request itself, so a shared pointer captured there would keep the
  // request alive through its own handler. The item holds the strong reference; once the item is
  // gone, lock() may give null and the reply is dropped.
  std::weak_ptr<Request> weak = request;
  const QPointer<GroupAccessView> self(this);
  request->AddCompletedHandler([weak, self](Request&) {
    PostTo(self, [weak](GroupAccessView& view) {
      if (std::shared_ptr<Request> completed = weak.lock()) view.OnGetDirectoryInfoCompleted(completed);
    });
  });
  controller->AddRequest(request);
}

void GroupAccessView::OnGetDirectoryInfoCompleted(const std::shared_ptr<Request>& request) {
  GroupAccessViewItem* item = model_->FindByFolderRequest(request.get());
  if (!item) return;  // the tree was rebuilt meanwhile
  const auto& folder = item->LastFolderRequest();
  // A refused request (no connection) leaves the reply empty; only a reply of the server counts.
  const auto result = folder->Result();
  // A null result with an Ok folder code counts as answered; a result other than Ok, or a folder
  // code other than Ok, does not, and the next expansion asks again.
  const bool answered = (!result || result->Code == ResultCode::Ok) && folder->FolderInfo.Code == ResultCode::Ok;
  if (!answered) {
    item->SetNeedsLoading(true);
    return;
  }
  model_->AddChildren(*item, folder->FolderInfo, rules_.get(), groupId_);
}

void GroupAccessView::mousePressEvent(QMouseEvent* event) {
  const QModelIndex hit = indexAt(event->position().toPoint());
  if (event->button() != Qt::RightButton) {
    // The current index is moved to the name column of the row, whichever cell was pressed.
    if (hit.isValid()) setCurrentIndex(model_->IndexOf(model_->ItemAt(hit)));
    QTreeView::mousePressEvent(event);
    return;
  }
  event->accept();
  // Deletion is left to the event loop, so a menu still handling an event is not destroyed under
  // it.
  if (contextMenu_) contextMenu_->deleteLater();
  contextMenu_ = nullptr;
  if (!hit.isValid()) return;
  GroupAccessViewItem* item = model_->ItemAt(hit);
  setCurrentIndex(model_->IndexOf(item));
  contextMenu_ = CreateContextMenu(*item);
  contextMenu_->popup(event->globalPosition().toPoint());
}

QMenu* GroupAccessView::CreateContextMenu(const GroupAccessViewItem& item) {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("cmGroupAccess"));
  struct Entry {
    const char* objectName;
    const char* key;
    AccessLevel level;
    bool clear;
  };
  static constexpr Entry kEntries[] = {
      {"miClear", "GroupAccessView_Menu_Clear", AccessLevel::NoAccess, true},
      {"miNoAccess", "GroupAccessView_Menu_NoAccess", AccessLevel::NoAccess, false},
      {"miSuperUserAccess", "GroupAccessView_Menu_SuperUserAccess", AccessLevel::SuperUser, false},
      {"miWriteAccess", "GroupAccessView_Menu_WriteAccess", AccessLevel::Write, false},
      {"miReadAccess", "GroupAccessView_Menu_ReadAccess", AccessLevel::Read, false},
  };
  for (const Entry& entry : kEntries) {
    // Clear and No access carry the same level and differ only in the clear flag, so the flag, not
    // the level, decides here.
    if (entry.clear && !item.IsExplicit()) continue;
    QAction* action = menu->addAction(UIString(entry.key));
    action->setObjectName(QString::fromLatin1(entry.objectName));
    // The row may be gone (the tree rebuilt) by the time the item is chosen.
    const QPersistentModelIndex row(model_->IndexOf(&item));
    connect(action, &QAction::triggered, this, [this, row, level = entry.level, clear = entry.clear] {
      GroupAccessViewItem* chosen = row.isValid() ? model_->ItemAt(row) : nullptr;
      if (!chosen) return;
      // The request is built before the question is shown, with the group in force when the menu
      // item is chosen.
      AttemptSetAccess(chosen->MakeAccessRequest(groupName_, level, clear), chosen->ConfirmMessage());
    });
  }
  return menu;
}

void GroupAccessView::AttemptSetAccess(std::shared_ptr<Request> request, const QString& message) {
  TavrinDC* controller = Controller();
  if (!controller) return;
  const QPointer<GroupAccessView> self(this);
  ConfirmAction::ShowAsync(window(), UIString("GroupAccessView_Confirm_ModifyAccess_Title"), message, {}, {}, true, 330,
                           [controller, self, request](int answer) {
                             // Only answer 1 goes on; with another answer, or after the view is
                             // gone, nothing is queued.
                             if (answer != 1 || !self) return;
                             // Whatever the outcome, the rows are evaluated again.
                             request->AddCompletedHandler([self](Request&) {
                               PostTo(self, [](GroupAccessView& view) {
                                 view.refreshAccess_ = true;
                                 view.RefreshUI();
                               });
                             });
                             // Queued after the handler is attached, so the completion cannot come
                             // before there is a handler for it.
                             controller->AddRequest(request);
                           });
}

}  // namespace tavrin
