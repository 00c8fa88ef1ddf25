#pragma once
// MergeResolutionSessionWnd: the window of one merge-resolution session of a workspace change
// list, a staging area in which the change list's files that conflict with newer (or undone)
// server revisions are resolved one by one, reviewed, and then applied to the change list
// together. It shows the session's header, one row per item with the actions the item allows,
// and Apply, Refresh, Cancel-and-delete and Close.
//
// The window does no merge work itself: each action queues one merge-resolution request on the
// session's workspace, waits behind a small progress dialog (Apply behind the full one) and then
// shows the session copy the request returns. A request counts as done only when it completed
// with result code 0; the progress dialog reports every failure, and the window then keeps what
// it showed (Apply reloads). Questions are asked over the window only while it is visible and not
// minimized; otherwise they count as declined.
//
// There is at most one window per session: OpenOrFocus brings an open one to the front.
//
// Thread contract: user-interface thread (the registry of open windows too). Requests run on the
// workspace's worker; the window reads their returned copies once their dialog has closed.
#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TavrinSCM/repository/DiffMergeTools.h"
#include "TavrinSCM/repository/MergeResolution.h"
#include "UI/PropertyBinding.h"
#include "UI/Windows/MergeResolution/SessionItemActions.h"
#include "UI/Windows/MergeResolution/SessionItemView.h"
#include "Workspace/merge/MergeTools.h"

namespace Ui {
class MergeResolutionSessionWnd;
}

namespace tavrin {

class Request;
class WorkspaceReader;
struct RequestAdvanceMergeResolutionItem;

class MergeResolutionSessionWnd : public QDialog {
  Q_OBJECT

 public:
  enum class ComparePreset { WorkspaceCurrentVsTarget = 0, MergedVsTarget = 1, MergedVsWorkspaceCurrent = 2 };
  using Done = std::function<void()>;

  // Opens the window of the session, or brings the open one to the front; either way the session
  // is re-planned against the server first (a failed refresh shows the session as given, or as the
  // open window shows it). Over a visible owner the window is modal and `done` runs once it has
  // closed; otherwise it is an ordinary window and `done` runs once it is loaded. Nothing happens
  // (and `done` runs) without a workspace, without a session or for the all-zero session id.
  static void OpenOrFocus(QWidget* owner, std::shared_ptr<WorkspaceReader> workspace,
                          const std::optional<MergeResolutionSession>& session, Done done = {});
  // The open window of the session, or null.
  static MergeResolutionSessionWnd* FindOpen(const Guid& sessionId);

  explicit MergeResolutionSessionWnd(QWidget* parent = nullptr);
  ~MergeResolutionSessionWnd() override;

  // Binds the window to the workspace (may be null) and the session it shows; the session id is
  // fixed from then on. OpenOrFocus does this.
  void Attach(std::shared_ptr<WorkspaceReader> workspace, const MergeResolutionSession& session);
  // Shows the session copy; without one, fetches the session by id first and closes the window
  // when it no longer exists. `done` runs once it is shown (or the window closed).
  void LoadSessionData(std::optional<MergeResolutionSession> session, Done done = {});
  // Re-plans the session; gives the returned copy, else (fallback set) the current copy, else none.
  void RefreshAvailabilityAndGetSession(QWidget* owner, bool fallbackToCurrent,
                                        std::function<void(std::optional<MergeResolutionSession>)> done);

  const Guid& SessionId() const { return sessionId_; }
  const std::optional<MergeResolutionSession>& CurrentSession() const { return current_; }
  const std::vector<SessionItemView>& Rows() const { return model_->Items(); }
  // The action buttons of the row showing the item (null when no row shows it).
  SessionItemActions* ActionsOf(const Guid& itemId) const;
  // Every item resolved, and each that needs accepting with its merge output on disk.
  bool CanApplyCurrentSession() const;
  // A merge (automatic, three-way or manual) that left an output to accept.
  static bool ShouldConfirmMergeToolResult(std::int32_t strategy, const RequestAdvanceMergeResolutionItem& request);
  // The window itself when it is visible and not minimized, else null (no dialog is shown then).
  static QWidget* GetSafeDialogOwner(QWidget* window);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  using RequestDone = std::function<void(bool succeeded)>;

  // The user's compare and merge tools (the controller's settings; none without a controller).
  static DiffMergeTools CurrentTools();
  std::string WorkspaceRoot() const;
  const MergeResolutionSessionItem* GetSessionItemById(const Guid& itemId) const;
  // Queues the request on the workspace and waits behind a progress dialog over the owner (the
  // small one unless `full`); without an owner the dialog is not awaited and the request counts
  // as failed here.
  void RunRequest(const std::shared_ptr<Request>& request, QWidget* owner, bool full, RequestDone done);
  // Asks over the window (Yes is the default button); `yes` runs only for Yes.
  void Confirm(const char* titleKey, const char* messageKey, std::function<void()> yes);
  void FillFromCurrentSession();
  void UpdateRowHeights();
  // Until the user sizes a column, the middle columns follow their texts.
  void FitColumnsToTexts();
  void OnLocalizationChanged();

  void OnAction(SessionItemActions::Action action, const Guid& itemId, QWidget* button);
  void AdvanceItemWithStrategy(const Guid& itemId, MergeResolutionStrategy strategy, bool allowAutoMerge);
  void UseCurrent(const Guid& itemId);
  void ResolveStructuralItem(const Guid& itemId, MergeResolutionStructuralResolution choice);
  void ResetItem(const Guid& itemId);
  void ResetItemById(const Guid& itemId, RequestDone done);
  void ConfirmUseMergeToolResult(std::function<void(bool yes)> answered);
  void ShowCompareMenu(const Guid& itemId, QWidget* button);
  void CompareItemWithPreset(const Guid& itemId, ComparePreset preset);
  void RunCompareAgainstSources(const MergeResolutionSessionItem& item, CompareSource first, CompareSource second);
  static void EnsureWindowReadyForDialog(QWidget* window);

  void OnClickApplyMergedItems();
  void OnClickRefreshAvailability();
  void OnClickCancelDeleteSession();

  std::unique_ptr<Ui::MergeResolutionSessionWnd> ui_;
  std::unique_ptr<BoundItemModel<SessionItemView>> model_;
  std::shared_ptr<WorkspaceReader> workspace_;
  Guid sessionId_;
  std::optional<MergeResolutionSession> current_;
  bool fittingColumns_ = false;    // the widths are being set here, not by the user
  bool userSizedColumns_ = false;  // the user dragged a column edge
};

}  // namespace tavrin
