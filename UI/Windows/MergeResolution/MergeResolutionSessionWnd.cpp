/*
 * Shows one merge session as a list of items and lets the user settle each item, then apply or
 * cancel the whole session. User choices become requests that RunRequest hands to the workspace
 * behind a progress dialog. The answer comes back asynchronously as a session snapshot, which
 * LoadSessionData stores in current_ and FillFromCurrentSession turns into texts and rows. A
 * registry keyed by session id lets OpenOrFocus reuse a window that is already open. Attach has to
 * follow construction before requests can run, since it supplies the workspace and the session id.
 * The window deletes itself on close, so callbacks that outlive a call hold it through a QPointer.
 */
#include "UI/Windows/MergeResolution/MergeResolutionSessionWnd.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/repository/MergeResolution.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/CertificateInfo.h"
#include "UI/Localization/UIText.h"
#include "UI/QtText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/MergeResolution/MergeResolutionItemRows.h"
#include "UI/Windows/ProcessingRequest.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/merge/MergeSessionRequests.h"
#include "Workspace/merge/MergeSessionStorage.h"
#include "Workspace/merge/MergeTools.h"
#include "ui_MergeResolutionSessionWnd.h"

namespace tavrin {

namespace {

namespace fs = std::filesystem;
using Rows = MergeResolutionItemRows;
using Props = SessionItemViewProperties;

// The columns of the item list and their starting widths; the last holds the row's actions.
constexpr int kActionsColumn = 6;
// One width per model column, in the order the constructor lists them. Seven entries give indexes
// 0 to 6, so a column added or moved there must be matched here and in kActionsColumn.
constexpr int kSessionColumnWidths[] = {360, 150, 120, 140, 120, 120, 560};
constexpr int kMinimumRowHeight = 38;

bool IsAbsentOrBlank(const std::optional<std::string>& text) { return !text || IsBlank(*text); }

// True only for a regular file: a directory, a missing file or a blank path gives false. The
// error_code overload keeps a file system error from being thrown, so an unreadable path also
// counts as not existing.
bool IsExistingPath(const std::optional<std::string>& path) {
  std::error_code ec;
  return !IsAbsentOrBlank(path) && fs::is_regular_file(*path, ec);
}

// The open windows by session id.
std::map<std::string, QPointer<MergeResolutionSessionWnd>>& OpenSessionWindows() {
  // Lives for the whole process. The values are QPointers, which turn null when a window is
  // destroyed, so a stale entry can be recognised instead of dangling. There is no lock, as
  // widgets belong to the GUI thread.
  static std::map<std::string, QPointer<MergeResolutionSessionWnd>> windows;
  return windows;
}

// Ticks are tenths of a microsecond, so dividing their distance from the Unix epoch by 10 gives
// microseconds: 10,000,000 ticks after the epoch become 1,000,000 microseconds, or one second. The
// cast then adapts this to whatever resolution the system clock has on the platform.
QString FormatUpdated(const DateTime& utc) {
  const auto sinceEpoch = std::chrono::microseconds((utc.Ticks - DateTime::UnixEpochTicks) / 10);
  return FormatLocalDateTime(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch)));
}

// Success needs all three: the request ran to its end, it left a result, and the result's code is
// Ok. A request that stopped without a result therefore counts as failed.
bool Succeeded(const Request& request) {
  const auto result = request.Result();
  return request.Completed() && result && result->Code == ResultCode::Ok;
}

}  // namespace

// ---- Opening ----

MergeResolutionSessionWnd* MergeResolutionSessionWnd::FindOpen(const Guid& sessionId) {
  // An entry whose window has been destroyed is erased during the lookup, so the caller gets
  // either a live window or null.
  auto& windows = OpenSessionWindows();
  const auto found = windows.find(sessionId.ToString());
  if (found == windows.end()) return nullptr;
  if (!found->second) {
    windows.erase(found);
    return nullptr;
  }
  return found->second.data();
}

// Done is optional and its timing depends on the owner. With a visible owner the window is modal
// to it and done waits until the window is destroyed; otherwise done runs as soon as the session
// is loaded and the window stays open on its own. Without a workspace, a session or a session id
// no window is made and done runs at once.
void MergeResolutionSessionWnd::OpenOrFocus(QWidget* owner, std::shared_ptr<WorkspaceReader> workspace,
                                            const std::optional<MergeResolutionSession>& session, Done done) {
  // Wraps done so that an empty one can be called too. The wrapper is copied into the callbacks
  // below, each of which ends one possible path.
  auto finish = [done = std::move(done)] {
    if (done) done();
  };
  if (!workspace || !session || session->SessionId.IsEmpty()) {
    finish();
    return;
  }
  if (MergeResolutionSessionWnd* open = FindOpen(session->SessionId)) {
    // A minimized window is left minimized here; the questions it asks bring it back.
    open->raise();
    open->activateWindow();
    QPointer<MergeResolutionSessionWnd> window(open);
    // The open window keeps its own workspace and session; the ones passed in are not used. With
    // the fallback set, a failed refresh hands back the session already shown, so the window is
    // just filled again.
    open->RefreshAvailabilityAndGetSession(GetSafeDialogOwner(open), true,
                                           [window, finish](std::optional<MergeResolutionSession> refreshed) {
                                             if (!window) return finish();
                                             window->LoadSessionData(std::move(refreshed), finish);
                                           });
    return;
  }

  auto* window = new MergeResolutionSessionWnd(owner);
  window->Attach(std::move(workspace), *session);
  const bool ownerVisible = owner && owner->isVisible();
  // With a visible owner the window stays hidden until its session has been refreshed, and the
  // progress dialog belongs to the owner meanwhile. Without one the new window is shown first, so
  // that it can own that dialog itself.
  if (!ownerVisible) window->show();
  QPointer<MergeResolutionSessionWnd> self(window);
  QPointer<QWidget> ownerAlive(owner);
  // A copy, because the callback runs after this call has returned and the referenced parameter
  // may be gone by then. It stands in when a refresh succeeds but brings no session.
  const std::optional<MergeResolutionSession> given = session;
  window->RefreshAvailabilityAndGetSession(
      ownerVisible ? owner : window, true,
      [self, ownerAlive, ownerVisible, given, finish](std::optional<MergeResolutionSession> refreshed) {
        if (!self) return finish();
        self->LoadSessionData(refreshed ? std::move(refreshed) : given, [self, ownerAlive, ownerVisible, finish] {
          if (!self) return finish();
          // From here on FindOpen can find the window, so later calls for the same session focus
          // it.
          OpenSessionWindows()[self->SessionId().ToString()] = self;
          if (ownerVisible && ownerAlive) {
            // Modality has to be set before show(), because Qt does not apply a change of it to a
            // window that is already visible.
            self->setWindowModality(Qt::WindowModal);
            // Bound to destruction and not to a dialog result, since the window is shown without
            // exec() and closing it deletes it. The finish copy lives in the connection, so it
            // does not need the window's own members.
            connect(self.data(), &QObject::destroyed, [finish] { finish(); });
            self->show();
          } else {
            finish();
          }
        });
      });
}

// ---- Construction ----

MergeResolutionSessionWnd::MergeResolutionSessionWnd(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::MergeResolutionSessionWnd>()) {
  ui_->setupUi(this);
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlag(Qt::WindowMaximizeButtonHint);
  // The order of these columns fixes their indexes: the actions come seventh, at index 6, which
  // must equal kActionsColumn because the button widgets are placed there.
  model_ = std::make_unique<BoundItemModel<SessionItemView>>(std::vector<BoundItemModel<SessionItemView>::Column>{
      {&Props::File(), &Props::File(), "MergeResolutionSessionWnd_Header_File"},
      {&Props::Intent(), nullptr, "MergeResolutionSessionWnd_Header_Intent"},
      {&Props::State(), nullptr, "MergeResolutionSessionWnd_Header_State"},
      {&Props::Resolution(), nullptr, "MergeResolutionSessionWnd_Header_Resolution"},
      {&Props::CurrentRevision(), nullptr, "MergeResolutionSessionWnd_Header_CurrentRevision"},
      {&Props::TargetRevision(), nullptr, "MergeResolutionSessionWnd_Header_TargetRevision"},
      {&Props::Actions(), nullptr, "MergeResolutionSessionWnd_Header_Actions"},
  });
  QTableView* list = ui_->lvSessionItems;
  list->setModel(model_.get());
  QHeaderView* header = list->horizontalHeader();
  header->setObjectName(QStringLiteral("sessionHeaderGrid"));
  header->setSectionResizeMode(QHeaderView::Interactive);
  // The actions take the rest of the row (their buttons wrap into it), so no button is cut at the
  // list's edge.
  header->setStretchLastSection(true);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QFont bold = header->font();
  bold.setBold(true);
  header->setFont(bold);
  // Runs before sectionResized is connected below. Connected earlier, these calls would set
  // userSizedColumns_ as if the user had dragged the headers, and FitColumnsToTexts would then
  // never fit the columns.
  for (int column = 0; column < static_cast<int>(std::size(kSessionColumnWidths)); ++column)
    header->resizeSection(column, kSessionColumnWidths[column]);
  list->verticalHeader()->setMinimumSectionSize(kMinimumRowHeight);
  list->verticalHeader()->setDefaultSectionSize(kMinimumRowHeight);
  // Dragging a header edge resizes that column in every row; the buttons may wrap anew.
  connect(header, &QHeaderView::sectionResized, this, [this](int column) {
    // The actions column follows the list's width by itself; the others move only when dragged.
    if (!fittingColumns_ && column != kActionsColumn) userSizedColumns_ = true;
    UpdateRowHeights();
  });
  // Hidden until the first fill, so an empty-list message does not appear while the session is
  // still loading.
  ui_->tbNoItems->hide();

  connect(ui_->btnApplyMergedItems, &QPushButton::clicked, this, &MergeResolutionSessionWnd::OnClickApplyMergedItems);
  connect(ui_->btnRefreshAvailability, &QPushButton::clicked, this,
          &MergeResolutionSessionWnd::OnClickRefreshAvailability);
  connect(ui_->btnCancelDeleteSession, &QPushButton::clicked, this,
          &MergeResolutionSessionWnd::OnClickCancelDeleteSession);
  connect(ui_->btnClose, &QPushButton::clicked, this, &QWidget::close);
  // The form's texts follow the language; the window then shows its session again in it.
  UITextBinder::Bind(this, [this] { OnLocalizationChanged(); });
}

// Covers a window that is destroyed without being closed, for example together with its parent.
// After a normal close the entry is already gone, or belongs to a newer window of the same
// session, and is then left alone.
MergeResolutionSessionWnd::~MergeResolutionSessionWnd() {
  auto& windows = OpenSessionWindows();
  const auto found = windows.find(sessionId_.ToString());
  if (found != windows.end() && (!found->second || found->second == this)) windows.erase(found);
}

// Stores what the requests need and keeps the given session as the first current_, so a failed
// first refresh still has something to fall back on. Nothing is shown yet; FillFromCurrentSession
// does that.
void MergeResolutionSessionWnd::Attach(std::shared_ptr<WorkspaceReader> workspace,
                                       const MergeResolutionSession& session) {
  workspace_ = std::move(workspace);
  sessionId_ = session.SessionId;
  current_ = session;
}

void MergeResolutionSessionWnd::closeEvent(QCloseEvent* event) {
  // Only this window's own entry leaves: a later window of the same session may have replaced it.
  auto& windows = OpenSessionWindows();
  // The entry is dropped now instead of in the destructor, because deletion on close is deferred
  // to the event loop. In between, OpenOrFocus could otherwise pick a window that is already on
  // its way out.
  const auto found = windows.find(sessionId_.ToString());
  if (found != windows.end() && found->second == this) windows.erase(found);
  // Every way of closing (Close, Escape, the end of an apply or cancel) ends here; the window is
  // not run as a dialog with a result, so QDialog's own handling (which rejects) is not wanted.
  event->accept();
}

// Escape reaches a QDialog as reject(); sending it to close() makes it pass through closeEvent,
// where the registry entry is removed. closeEvent does not call the base class, so the two do not
// call each other in turn.
void MergeResolutionSessionWnd::reject() { close(); }

// ---- Loading ----

void MergeResolutionSessionWnd::RefreshAvailabilityAndGetSession(
    QWidget* owner, bool fallbackToCurrent, std::function<void(std::optional<MergeResolutionSession>)> done) {
  // Here done runs before the function returns, whereas after a request it runs later. Callers
  // must cope with both.
  if (!workspace_ || sessionId_.IsEmpty()) {
    done(fallbackToCurrent ? current_ : std::nullopt);
    return;
  }
  auto request = std::make_shared<RequestRefreshMergeResolutionSession>();
  request->SessionId = sessionId_;
  const DiffMergeTools tools = CurrentTools();
  // The planner tool stays unset when none is selected; otherwise the request gets the tool
  // configured at this moment, as the settings are read again on each refresh.
  if (const Tool* planner = Rows::GetSelectedPlannerTool(&tools)) request->PlannerTool = *planner;
  request->TryAutoMerge = true;
  QPointer<MergeResolutionSessionWnd> self(this);
  RunRequest(request, owner, false, [self, request, fallbackToCurrent, done](bool succeeded) {
    if (!self) return;
    // A success passes on whatever session the request holds, even none; the fallback applies to
    // failures only. LoadSessionData fetches the session itself when it is given none.
    if (succeeded) return done(request->Session);
    done(fallbackToCurrent ? self->current_ : std::nullopt);
  });
}

// Given a session, shows it directly without a request. Given none, fetches the stored one by id,
// which is how callers reload after a step whose request hands them no session. Done is optional
// and runs after the window has been filled or told to close.
void MergeResolutionSessionWnd::LoadSessionData(std::optional<MergeResolutionSession> session, Done done) {
  auto finish = [done = std::move(done)] {
    if (done) done();
  };
  if (session) {
    current_ = std::move(session);
    FillFromCurrentSession();
    return finish();
  }
  if (!workspace_ || sessionId_.IsEmpty()) return finish();
  auto get = std::make_shared<RequestGetMergeResolutionSession>();
  get->SessionId = sessionId_;
  QPointer<MergeResolutionSessionWnd> self(this);
  RunRequest(get, GetSafeDialogOwner(this), false, [self, get, finish](bool succeeded) {
    if (!self) return finish();
    if (!succeeded || !get->Session) {
      // The session is gone (applied, cancelled or removed elsewhere).
      self->close();
      return finish();
    }
    self->current_ = get->Session;
    self->FillFromCurrentSession();
    finish();
  });
}

// Rebuilds everything visible from current_ without sending a request, so it also serves a change
// of language. The order matters in the lower half: rows first, then their button widgets, then
// column widths, and row heights last, because the heights depend on both the buttons and the
// widths.
void MergeResolutionSessionWnd::FillFromCurrentSession() {
  if (!current_) return;
  const MergeResolutionSession& session = *current_;
  const QString id = QString::fromStdString(session.SessionId.ToString());
  setWindowTitle(QString::fromStdString(UIText::GetByKey("MergeResolutionSessionWnd_Title_Format", id.toStdString())));
  ui_->tbSessionId->setText(id);
  ui_->tbWorkspace->setText(QString::fromStdString(session.WorkspaceName.value_or(std::string())));
  ui_->tbPlanner->setText(Rows::GetPlannerText(session.SourceType));
  // Only Failed gets a text of its own; the other status values are shown as in progress.
  ui_->tbStatus->setText(WindowText(session.Status == MergeResolutionSessionStatus::Failed
                                        ? "MergeResolutionSessionWnd_State_Failed"
                                        : "MergeResolutionSessionWnd_State_InProgress"));
  // The dash remains when there is no workspace or the change list cannot be found. The default
  // change list is shown by its name, compared without regard to case, and others by their
  // formatted id.
  QString changeList = QStringLiteral("-");
  if (const auto cl = workspace_ ? workspace_->CopyWorkspaceCL(session.WorkspaceCLId) : std::nullopt) {
    const std::string name = cl->Name();
    const bool isDefault = QString::fromStdString(name).compare(
                               QString::fromUtf8(WorkspaceCL::DefaultName.data(), WorkspaceCL::DefaultName.size()),
                               Qt::CaseInsensitive) == 0;
    changeList = QString::fromStdString(
        UIText::GetByKey("ChangeListsView_Label_ChangeList_Format", isDefault ? name : WorkspaceCL::FormatId(cl->Id)));
  }
  ui_->tbChangeList->setText(changeList);
  ui_->tbUpdated->setText(FormatUpdated(session.UpdatedUtc));
  std::int32_t merged = 0, total = 0;
  if (session.Stats) {
    // Both kinds of merge count as done: 3 automatic and 2 manual merges out of 8 show as 5/8.
    // Without statistics the merged count stays 0 and the total is the length of the item list, so
    // four items show as 0/4.
    merged = session.Stats->AutoMerged + session.Stats->ManualMerged;
    total = session.Stats->Total;
  } else {
    total = session.Items ? static_cast<std::int32_t>(session.Items->size()) : 0;
  }
  ui_->tbMergedItems->setText(QString::number(merged) + QStringLiteral("/") + QString::number(total));

  // New rows; the row that was selected stays selected when its item is still listed.
  QTableView* list = ui_->lvSessionItems;
  // The selection is remembered by item id and not by row number, since the new session may list
  // its items in another order. It must be read before SetItems replaces the rows.
  std::optional<Guid> selected;
  if (const auto rows = list->selectionModel()->selectedRows(); !rows.isEmpty())
    selected = model_->At(rows.front().row()).ItemId;
  const DiffMergeTools tools = CurrentTools();
  const Rows::Context context{&session, &tools, WorkspaceRoot()};
  std::vector<SessionItemView> rows;
  if (session.Items)
    for (const auto& item : *session.Items)
      if (item) rows.push_back(Rows::BuildItemView(*item, context));
  // Replacing the rows means the loop below must give each one a new button widget; the view takes
  // ownership of a widget set with setIndexWidget, so none is deleted here.
  model_->SetItems(std::move(rows));
  for (int row = 0; row < model_->rowCount(); ++row) {
    auto* actions = new SessionItemActions(model_->At(row));
    connect(actions, &SessionItemActions::ActionRequested, this, &MergeResolutionSessionWnd::OnAction);
    list->setIndexWidget(model_->index(row, kActionsColumn), actions);
    if (selected && model_->At(row).ItemId == *selected) list->selectRow(row);
  }
  FitColumnsToTexts();
  UpdateRowHeights();
  ui_->tbNoItems->setVisible(model_->rowCount() == 0);
  ui_->btnApplyMergedItems->setEnabled(CanApplyCurrentSession());
}

// Once the user has dragged a column this does nothing for the rest of the window's life, so later
// fills keep the chosen widths.
void MergeResolutionSessionWnd::FitColumnsToTexts() {
  if (userSizedColumns_) return;
  // The columns between the file and the actions as wide as their header and widest cell (in the
  // language in force), the file no wider than it starts.
  QTableView* list = ui_->lvSessionItems;
  // The flag tells the sectionResized handler that these changes come from the code. Without it
  // the first fit would count as a user's drag and be the last one.
  fittingColumns_ = true;
  for (int column = 1; column < kActionsColumn; ++column) list->resizeColumnToContents(column);
  fittingColumns_ = false;
}

// Gives each row the greatest of three heights: the minimum, what its texts need, and what its
// buttons need once wrapped to the column's width. With short texts, buttons needing 30 pixels
// give a row of 38, and buttons wrapped to 72 give 72.
void MergeResolutionSessionWnd::UpdateRowHeights() {
  QTableView* list = ui_->lvSessionItems;
  // Sizes the rows by their cell contents first; the loop then only raises a height. Done after
  // the loop, it would undo the room made for the button widgets.
  list->resizeRowsToContents();
  const int actionsWidth = list->columnWidth(kActionsColumn);
  for (int row = 0; row < model_->rowCount(); ++row) {
    int height = std::max(kMinimumRowHeight, list->rowHeight(row));
    if (auto* actions = qobject_cast<SessionItemActions*>(list->indexWidget(model_->index(row, kActionsColumn))))
      height = std::max(height, actions->HeightForWidth(actionsWidth));
    list->setRowHeight(row, height);
  }
}

// Does nothing until Attach has stored a session, so a call during construction is harmless.
void MergeResolutionSessionWnd::OnLocalizationChanged() {
  if (current_) FillFromCurrentSession();
}

// Returns null when the item is not listed or its row has no button widget yet. The widget is
// replaced at the next fill, so the pointer should not be kept.
SessionItemActions* MergeResolutionSessionWnd::ActionsOf(const Guid& itemId) const {
  for (int row = 0; row < model_->rowCount(); ++row)
    if (model_->At(row).ItemId == itemId)
      return qobject_cast<SessionItemActions*>(ui_->lvSessionItems->indexWidget(model_->index(row, kActionsColumn)));
  return nullptr;
}

// Applying is all or nothing: one item that is not resolved blocks it. An item that still needs
// its accept step must also have its merged file on disk, so a resolved item whose output was
// deleted blocks it too. Null entries are skipped, and a list holding nothing else gives false.
bool MergeResolutionSessionWnd::CanApplyCurrentSession() const {
  if (!current_ || !current_->Items || current_->Items->empty()) return false;
  bool any = false;
  for (const auto& item : *current_->Items) {
    if (!item) continue;
    any = true;
    if (item->Status != MergeResolutionItemStatus::Resolved) return false;
    if (item->NeedsAcceptStep && !IsExistingPath(item->MergeOutputFile)) return false;
  }
  return any;
}

// ---- Shared steps ----

DiffMergeTools MergeResolutionSessionWnd::CurrentTools() {
  TavrinDC* controller = TavrinDC::Instance();
  return controller ? controller->Settings().DiffTools() : DiffMergeTools();
}

std::string MergeResolutionSessionWnd::WorkspaceRoot() const { return workspace_ ? workspace_->WorkspacePath() : ""; }

// Looks in current_, which a reload replaces. Callbacks therefore keep the item's id and look it
// up again instead of holding this pointer.
const MergeResolutionSessionItem* MergeResolutionSessionWnd::GetSessionItemById(const Guid& itemId) const {
  if (!current_ || itemId.IsEmpty()) return nullptr;
  return FindSessionItem(*current_, itemId);
}

// Returns null for a hidden or minimized window, so that a dialog is not tied to a window the user
// cannot see. Callers pass the result on as an owner that may be null.
QWidget* MergeResolutionSessionWnd::GetSafeDialogOwner(QWidget* window) {
  return window && window->isVisible() && !window->isMinimized() ? window : nullptr;
}

void MergeResolutionSessionWnd::EnsureWindowReadyForDialog(QWidget* window) {
  if (!window || !window->isVisible()) return;
  // Restoring comes first, since raising does not bring a window back from its minimized state.
  if (window->isMinimized()) window->showNormal();
  window->raise();
  window->activateWindow();
}

// The common path for requests: queues the request, shows the full or the small progress dialog
// and then reports success or failure to done. It uses workspace_ without a check, so callers test
// it beforehand.
void MergeResolutionSessionWnd::RunRequest(const std::shared_ptr<Request>& request, QWidget* owner, bool full,
                                           RequestDone done) {
  workspace_->AddRequest(request);
  RequestProgressDialog* dialog = full ? static_cast<RequestProgressDialog*>(new ProcessingRequest())
                                       : static_cast<RequestProgressDialog*>(new ProcessingRequestSmall());
  dialog->Init(workspace_, request);
  dialog->SetOwnerWindow(owner);
  QPointer<MergeResolutionSessionWnd> self(this);
  dialog->ShowDialogAsync([self, request, done = std::move(done)] {
    // When the window is gone, done is not called at all. That is why callbacks handed to
    // RunRequest may use their window pointer at once, while callbacks that run by another route
    // check it themselves.
    if (self) done(Succeeded(*request));
  });
}

// Only the yes answer, 1, leads anywhere; no or a dismissed question changes nothing. The action
// runs only while the window exists, so it may use its window pointer without testing it.
void MergeResolutionSessionWnd::Confirm(const char* titleKey, const char* messageKey, std::function<void()> yes) {
  QPointer<MergeResolutionSessionWnd> self(this);
  ConfirmAction::ShowAsync(GetSafeDialogOwner(this), WindowText(titleKey), WindowText(messageKey),
                           WindowText("DeskUtils_Confirm_Yes"), WindowText("DeskUtils_Confirm_No"), true, 330,
                           [self, yes = std::move(yes)](int answer) {
                             if (self && answer == 1) yes();
                           });
}

// Asks only where a merge has left a file still to be accepted. ForcedRevision is not among these
// strategies, so taking the target is not questioned, and neither is a merge that left no output
// file. The item examined is the one carried by the finished request, not the older copy in
// current_.
bool MergeResolutionSessionWnd::ShouldConfirmMergeToolResult(std::int32_t strategy,
                                                             const RequestAdvanceMergeResolutionItem& request) {
  const bool merge = strategy == static_cast<std::int32_t>(MergeResolutionStrategy::Auto) ||
                     strategy == static_cast<std::int32_t>(MergeResolutionStrategy::ThreeWay) ||
                     strategy == static_cast<std::int32_t>(MergeResolutionStrategy::ManualCompare);
  return merge && request.Item && request.Item->NeedsAcceptStep && IsExistingPath(request.Item->MergeOutputFile);
}

// ---- Row actions ----

void MergeResolutionSessionWnd::OnAction(SessionItemActions::Action action, const Guid& itemId, QWidget* button) {
  using Action = SessionItemActions::Action;
  switch (action) {
    case Action::AutoMerge:
      // Only this action lets the request try an automatic merge; the other strategies below pass
      // false.
      return AdvanceItemWithStrategy(itemId, MergeResolutionStrategy::Auto, true);
    case Action::ThreeWayMerge:
      return AdvanceItemWithStrategy(itemId, MergeResolutionStrategy::ThreeWay, false);
    case Action::Merge:
      return AdvanceItemWithStrategy(itemId, MergeResolutionStrategy::ManualCompare, false);
    case Action::UseTarget:
      return AdvanceItemWithStrategy(itemId, MergeResolutionStrategy::ForcedRevision, false);
    case Action::UseCurrent:
      return UseCurrent(itemId);
    case Action::KeepDeletion:
      return ResolveStructuralItem(itemId, MergeResolutionStructuralResolution::KeepDeletion);
    case Action::PreserveLocal: {
      // An add that meets an incoming add or edit keeps its content as an edit of the server's file.
      const auto* plan = Rows::GetActivePlanItem(current_ ? &*current_ : nullptr, itemId);
      // Example: a local add against an incoming edit is sent as PreserveLocalAsEdit, while a
      // local edit against an incoming delete is sent as PreserveLocalAsAdd. Without a plan for
      // the item the choice is also PreserveLocalAsAdd.
      const bool addVsAddOrEdit = plan && plan->LocalIntent == MergeResolutionOperationIntent::Add &&
                                  (plan->IncomingIntent == MergeResolutionOperationIntent::Add ||
                                   plan->IncomingIntent == MergeResolutionOperationIntent::Edit);
      return ResolveStructuralItem(itemId, addVsAddOrEdit ? MergeResolutionStructuralResolution::PreserveLocalAsEdit
                                                          : MergeResolutionStructuralResolution::PreserveLocalAsAdd);
    }
    case Action::KeepServer:
      return ResolveStructuralItem(itemId, MergeResolutionStructuralResolution::KeepServer);
    case Action::CompareMenu:
      return ShowCompareMenu(itemId, button);
    case Action::Reset:
      return ResetItem(itemId);
  }
}

// Runs one merge step for an item. On failure the rows stay as they are. On success the returned
// session is shown, unless the result needs the user's consent first; until that question is
// answered the window keeps showing the earlier state.
void MergeResolutionSessionWnd::AdvanceItemWithStrategy(const Guid& itemId, MergeResolutionStrategy strategy,
                                                        bool allowAutoMerge) {
  const MergeResolutionSessionItem* item = GetSessionItemById(itemId);
  if (!workspace_ || sessionId_.IsEmpty() || !item) return;
  auto request = std::make_shared<RequestAdvanceMergeResolutionItem>();
  request->SessionId = sessionId_;
  request->ItemId = itemId;
  request->Strategy = static_cast<std::int32_t>(strategy);
  const DiffMergeTools tools = CurrentTools();
  // The tool is chosen by the file's path. Finding none does not stop the step: the request then
  // goes out without a merge tool.
  if (const Tool* tool = Rows::GetPreferredMergeToolForFile(&tools, item->WorkspaceRelativePath))
    request->MergeTool = *tool;
  request->TryAutoMerge = allowAutoMerge;
  QPointer<MergeResolutionSessionWnd> self(this);
  RunRequest(request, GetSafeDialogOwner(this), false, [self, request, itemId](bool succeeded) {
    if (!succeeded) return;
    if (!ShouldConfirmMergeToolResult(request->Strategy, *request)) return self->LoadSessionData(request->Session);
    self->ConfirmUseMergeToolResult([self, request, itemId](bool yes) {
      if (!self) return;
      if (yes) return self->LoadSessionData(request->Session);
      // The attempt is discarded: the item goes back to its checkpoint before the reload.
      self->ResetItemById(itemId, [self](bool) {
        if (self) self->LoadSessionData(std::nullopt);
      });
    });
  });
}

void MergeResolutionSessionWnd::ConfirmUseMergeToolResult(std::function<void(bool yes)> answered) {
  // Must come before GetSafeDialogOwner, which returns null for a minimized window. A merge in an
  // external tool can take long enough for the user to have minimized this one.
  EnsureWindowReadyForDialog(this);
  QPointer<MergeResolutionSessionWnd> self(this);
  ConfirmAction::ShowAsync(
      GetSafeDialogOwner(this), WindowText("MergeResolutionSessionWnd_Confirm_UseMergeResult_Title"),
      WindowText("MergeResolutionSessionWnd_Confirm_UseMergeResult_Message"), WindowText("DeskUtils_Confirm_Yes"),
      WindowText("DeskUtils_Confirm_No"), true, 330, [self, answered = std::move(answered)](int answer) {
        // Unlike Confirm, this passes both answers on, since a no has work to do as well. Anything
        // but 1 counts as no.
        if (self) answered(answer == 1);
      });
}

void MergeResolutionSessionWnd::UseCurrent(const Guid& itemId) {
  if (!workspace_ || sessionId_.IsEmpty() || !GetSessionItemById(itemId)) return;
  auto request = std::make_shared<RequestUseCurrentMergeResolutionItem>();
  request->SessionId = sessionId_;
  request->ItemId = itemId;
  // The reason is looked up when the request is made, so it is sent in the language in force at
  // that moment.
  request->Reason = UIText::GetByKey("MergeResolutionSessionWnd_Reason_UseCurrentSelected");
  QPointer<MergeResolutionSessionWnd> self(this);
  RunRequest(request, GetSafeDialogOwner(this), false, [self, request](bool succeeded) {
    // On failure nothing is reloaded and the row keeps its state. On success the request's own
    // session is shown, which saves a second fetch.
    if (succeeded) self->LoadSessionData(request->Session);
  });
}

// Settles an item by one of the structural choices that OnAction picks, such as keeping a deletion
// or the server's file. No merge tool is involved, so no question about a merge result follows.
void MergeResolutionSessionWnd::ResolveStructuralItem(const Guid& itemId, MergeResolutionStructuralResolution choice) {
  if (!workspace_ || sessionId_.IsEmpty() || !GetSessionItemById(itemId)) return;
  auto request = std::make_shared<RequestResolveStructuralMergeResolutionItem>();
  request->SessionId = sessionId_;
  request->ItemId = itemId;
  request->Resolution = static_cast<std::int32_t>(choice);
  QPointer<MergeResolutionSessionWnd> self(this);
  RunRequest(request, GetSafeDialogOwner(this), false, [self, request](bool succeeded) {
    if (succeeded) self->LoadSessionData(request->Session);
  });
}

// The button's path to a reset: it asks first and reloads only after success. ResetItemById does
// the work without asking, because the refused merge result in AdvanceItemWithStrategy has already
// been the user's answer.
void MergeResolutionSessionWnd::ResetItem(const Guid& itemId) {
  if (!workspace_ || sessionId_.IsEmpty() || !GetSessionItemById(itemId)) return;
  QPointer<MergeResolutionSessionWnd> self(this);
  Confirm("MergeResolutionSessionWnd_Confirm_Reset_Title", "MergeResolutionSessionWnd_Confirm_Reset_Message",
          [self, itemId] {
            self->ResetItemById(itemId, [self](bool succeeded) {
              if (self && succeeded) self->LoadSessionData(std::nullopt);
            });
          });
}

void MergeResolutionSessionWnd::ResetItemById(const Guid& itemId, RequestDone done) {
  // A missing workspace, session or item is reported as a failure at once, so the caller's
  // follow-up still runs.
  if (!workspace_ || sessionId_.IsEmpty() || itemId.IsEmpty()) return done(false);
  auto request = std::make_shared<RequestResetMergeResolutionItem>();
  request->SessionId = sessionId_;
  request->ItemId = itemId;
  RunRequest(request, GetSafeDialogOwner(this), false, std::move(done));
}

// ---- Comparisons ----

void MergeResolutionSessionWnd::ShowCompareMenu(const Guid& itemId, QWidget* button) {
  const MergeResolutionSessionItem* item = GetSessionItemById(itemId);
  if (!item) return;
  const DiffMergeTools tools = CurrentTools();
  // Without a usable tool the menu does not open and no message appears; RunCompareAgainstSources
  // is the one that reports a missing tool.
  if (!Rows::CanAttemptCompare(Rows::GetPreferredMergeToolForFile(&tools, item->WorkspaceRelativePath))) return;
  // The files may have changed since the row was built: the options are those that hold now.
  const std::string root = WorkspaceRoot();
  std::vector<std::pair<ComparePreset, const char*>> options;
  if (Rows::CanShowCompareWorkspaceCurrentVsTarget(*item, root))
    options.emplace_back(ComparePreset::WorkspaceCurrentVsTarget, "MergeResolutionSessionWnd_Compare_CurrentVsTarget");
  if (Rows::CanShowCompareMergedVsTarget(*item))
    options.emplace_back(ComparePreset::MergedVsTarget, "MergeResolutionSessionWnd_Compare_MergedVsTarget");
  if (Rows::CanShowCompareMergedVsWorkspaceCurrent(*item, root))
    options.emplace_back(ComparePreset::MergedVsWorkspaceCurrent, "MergeResolutionSessionWnd_Compare_MergedVsCurrent");
  if (options.empty()) return;
  // popup() returns immediately, so the menu has to be on the heap and deletes itself when it
  // closes.
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("compareMenu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (const auto& [preset, key] : options) {
    QAction* option = menu->addAction(WindowText(key));
    // The id and the preset are captured by value because the options list and the parameters are
    // gone when an entry is chosen. The preset is copied by name, as C++17 does not allow a
    // structured binding to be captured directly.
    connect(option, &QAction::triggered, this,
            [this, itemId, preset = preset] { CompareItemWithPreset(itemId, preset); });
  }
  // Opens at the button's lower left corner: for a button 28 pixels high, its local point (0, 28)
  // is turned into screen coordinates. Without a button the menu opens at the mouse pointer.
  menu->popup(button ? button->mapToGlobal(QPoint(0, button->height())) : QCursor::pos());
}

// Turns a menu choice into two sides to compare. The item is looked up again, since the session
// may have been reloaded while the menu was open.
void MergeResolutionSessionWnd::CompareItemWithPreset(const Guid& itemId, ComparePreset preset) {
  const MergeResolutionSessionItem* item = GetSessionItemById(itemId);
  if (!item || IsAbsentOrBlank(item->WorkspaceRelativePath)) return;
  const std::string root = WorkspaceRoot();
  const std::string workspaceFile = Rows::GetWorkspaceFilePath(root, item->WorkspaceRelativePath);
  auto onDisk = [](const std::string& path) {
    CompareSource side;
    side.Path = path;
    side.Kind = CompareSourceKind::LocalFile;
    return side;
  };
  // The target side names a revision in the depot by its workspace-relative path, while the other
  // sides are absolute choices of files on disk built by onDisk.
  CompareSource target;
  target.Path = *item->WorkspaceRelativePath;
  target.Kind = CompareSourceKind::DepotRevision;
  target.Revision = static_cast<std::int32_t>(item->TargetRevision);
  // Each preset repeats the check that offered it in the menu, because files can disappear between
  // opening the menu and choosing. A preset that no longer holds is dropped silently, before its
  // paths are used.
  switch (preset) {
    case ComparePreset::WorkspaceCurrentVsTarget:
      if (!Rows::CanShowCompareWorkspaceCurrentVsTarget(*item, root)) return;
      return RunCompareAgainstSources(*item, onDisk(workspaceFile), target);
    case ComparePreset::MergedVsTarget:
      if (!Rows::CanShowCompareMergedVsTarget(*item)) return;
      return RunCompareAgainstSources(*item, onDisk(*item->MergeOutputFile), target);
    case ComparePreset::MergedVsWorkspaceCurrent:
      if (!Rows::CanShowCompareMergedVsWorkspaceCurrent(*item, root)) return;
      return RunCompareAgainstSources(*item, onDisk(*item->MergeOutputFile), onDisk(workspaceFile));
  }
}

void MergeResolutionSessionWnd::RunCompareAgainstSources(const MergeResolutionSessionItem& item, CompareSource first,
                                                         CompareSource second) {
  if (!workspace_) return;
  const DiffMergeTools tools = CurrentTools();
  const Tool* tool = Rows::GetPreferredMergeToolForFile(&tools, item.WorkspaceRelativePath);
  if (!Rows::CanAttemptCompare(tool)) {
    ErrorMessage::ShowAsync(GetSafeDialogOwner(this), WindowText("DeskUtils_Error_MissingCompareTool_Title"),
                            WindowText("DeskUtils_Error_MissingCompareTool_Message"));
    return;
  }
  auto request = std::make_shared<RequestCompareAgainst>();
  // The first side goes to whichever file placeholder the tool's command line names first.
  const bool swap = Rows::DoesCompareToolUseFile2AsLeft(tool);
  // Example: with the workspace file first and the target second, a swapping tool gets the target
  // as Left and the workspace file as Right. Both lines must test the same flag, so that each side
  // is moved from exactly once.
  request->Left = swap ? std::move(second) : std::move(first);
  request->Right = swap ? std::move(first) : std::move(second);
  request->DiffTool = *tool;
  // The outcome is ignored and the session is not reloaded after a comparison.
  RunRequest(request, GetSafeDialogOwner(this), false, [](bool) {});
}

// ---- Window buttons ----

void MergeResolutionSessionWnd::OnClickApplyMergedItems() {
  // Tested again although the button is disabled when applying is not possible: that state dates
  // from the last fill, and a merged file may have been removed from disk since.
  if (!workspace_ || sessionId_.IsEmpty() || !CanApplyCurrentSession()) return;
  QPointer<MergeResolutionSessionWnd> self(this);
  Confirm("MergeResolutionSessionWnd_Confirm_Apply_Title", "MergeResolutionSessionWnd_Confirm_Apply_Message", [self] {
    auto request = std::make_shared<RequestApplyMergeResolutionSession>();
    request->SessionId = self->sessionId_;
    // The only request here that uses the full progress dialog. After success the window closes;
    // after a failure the session is fetched again, and LoadSessionData closes the window if it
    // can no longer be had.
    self->RunRequest(request, GetSafeDialogOwner(self), true, [self](bool succeeded) {
      if (succeeded) return (void)self->close();
      self->LoadSessionData(std::nullopt);
    });
  });
}

void MergeResolutionSessionWnd::OnClickRefreshAvailability() {
  QPointer<MergeResolutionSessionWnd> self(this);
  // With the fallback set, a failed refresh returns the session already held and the window is
  // filled from it again. Filling also checks anew whether the merged files exist, and so whether
  // Apply is enabled.
  RefreshAvailabilityAndGetSession(this, true, [self](std::optional<MergeResolutionSession> refreshed) {
    if (self && refreshed) self->LoadSessionData(std::move(refreshed));
  });
}

// Asks first, then cancels the session and closes the window on success. After a failure the
// window stays open with its rows unchanged, so the user can try again.
void MergeResolutionSessionWnd::OnClickCancelDeleteSession() {
  if (!workspace_ || sessionId_.IsEmpty()) return;
  QPointer<MergeResolutionSessionWnd> self(this);
  Confirm("MergeResolutionSessionWnd_Confirm_CancelDelete_Title",
          "MergeResolutionSessionWnd_Confirm_CancelDelete_Message", [self] {
            auto request = std::make_shared<RequestCancelMergeResolutionSession>();
            request->SessionId = self->sessionId_;
            self->RunRequest(request, GetSafeDialogOwner(self), false, [self](bool succeeded) {
              if (succeeded) self->close();
            });
          });
}

}  // namespace tavrin
