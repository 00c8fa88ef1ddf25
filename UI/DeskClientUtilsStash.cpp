// The retrieve-stash flow of the desktop views, and the dispatch to the user-interface thread.
#include <QPointer>
#include <QWidget>

#include <algorithm>

#include "TavrinSCM/repository/Stash.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/UIText.h"
#include "UI/QtDispatcher.h"
#include "UI/QtText.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/ops/FileOpRequests.h"
#include "Workspace/stash/StashRequests.h"
#include "Workspace/stash/WorkspaceStashes.h"

namespace tavrin {

namespace {

constexpr int kQuestionWidth = 330;

// What one run of the flow holds while it asks and waits.
struct RetrieveFlow {
  std::shared_ptr<WorkspaceReader> workspace;
  std::shared_ptr<const StashChangeList> stash;
  std::shared_ptr<const StashChangeList> revision;
  QPointer<QWidget> owner;
  DeskClientUtils::Done done;
  std::optional<WorkspaceCL> bound;  // the change list kept as the target (Replace)
  std::vector<std::uint64_t> toRevert;
  std::vector<std::uint64_t> toBackup;
  std::shared_ptr<RequestRetrieveStash> request = std::make_shared<RequestRetrieveStash>();

  void End() const {
    if (done) done();
  }
};

using Flow = std::shared_ptr<RetrieveFlow>;

// The oldest change list bound to the binding, as a copy.
std::optional<WorkspaceCL> BoundChangeList(const WorkspaceReader& workspace,
                                           const std::optional<std::string>& binding) {
  if (!binding) return std::nullopt;
  std::optional<WorkspaceCL> best;
  for (WorkspaceCL& changeList : workspace.CopyWorkspaceChangeLists())
    if (changeList.StashBinding == binding && (!best || changeList.Timestamp < best->Timestamp))
      best = std::move(changeList);
  return best;
}

void Ask(const Flow& flow, UITextId title, const QString& message, UITextId yes, UITextId no,
         std::function<void(bool)> answered) {
  ConfirmAction::ShowAsync(flow->owner.data(), WindowText(title), message, WindowText(yes), WindowText(no), true,
                           kQuestionWidth, [answered = std::move(answered)](int answer) { answered(answer == 1); });
}

void RevertAndEnd(const Flow& flow) {
  if (flow->toRevert.empty()) return flow->End();
  auto revert = std::make_shared<RequestRevert>();
  revert->FileWUIDs = flow->toRevert;
  DeskClientUtils::QueueAndAwait(flow->workspace, revert, flow->owner.data(), [flow] { flow->End(); });
}

void QueueRetrieve(const Flow& flow) {
  RequestRetrieveStash& request = *flow->request;
  request.Stash = flow->stash;
  request.Revision = flow->revision;
  request.StashIsLocal = flow->stash->IsLocal;
  request.TargetChangeList = flow->bound;
  const auto retrieve = flow->request;
  DeskClientUtils::QueueAndAwait(flow->workspace, retrieve, flow->owner.data(), [flow, retrieve] {
    // The change list's other files go only once the stash's operations have taken their place:
    // after a failed backup or pull, a refusal or a cancel, the user's work stays as it was.
    const auto result = retrieve->Result();
    if (result && result->Code == ResultCode::Ok) return RevertAndEnd(flow);
    flow->End();
  });
}

}  // namespace

void DeskClientUtils::InvokeOnUIThread(std::function<void()> action) { tavrin::InvokeOnUIThread(std::move(action)); }

void DeskClientUtils::QueueAndAwait(const std::shared_ptr<WorkspaceReader>& workspace,
                                    const std::shared_ptr<Request>& request, QWidget* owner,
                                    std::function<void()> completed) {
  if (!workspace || !request) {
    if (completed) completed();
    return;
  }
  // Both must have happened: the request completed (posted from the worker) and its dialog closed
  // (which, without an owner, the dialog reports at once).
  struct Wait {
    bool completed = false;
    bool closed = false;
    std::function<void()> then;
    void Step() {
      if (!completed || !closed || !then) return;
      auto run = std::move(then);
      then = nullptr;
      run();
    }
  };
  auto wait = std::make_shared<Wait>();
  wait->then = std::move(completed);
  request->AddCompletedHandler([wait](Request&) {
    tavrin::InvokeOnUIThread([wait] {
      wait->completed = true;
      wait->Step();
    });
  });
  workspace->AddRequest(request);
  auto* progress = new ProcessingRequest();
  progress->Init(workspace, request);
  progress->SetOwnerWindow(owner);
  progress->ShowDialogAsync([wait] {
    wait->closed = true;
    wait->Step();
  });
}

void DeskClientUtils::RetrieveStashFlowAsync(std::shared_ptr<WorkspaceReader> workspace,
                                             std::shared_ptr<const StashChangeList> stash,
                                             std::shared_ptr<const StashChangeList> revision, QWidget* owner,
                                             Done done) {
  if (!workspace || !stash || !revision) {
    if (done) done();
    return;
  }
  auto flow = std::make_shared<RetrieveFlow>();
  flow->workspace = std::move(workspace);
  flow->stash = std::move(stash);
  flow->revision = std::move(revision);
  flow->owner = owner;
  flow->done = std::move(done);

  // After the first question: the files to revert, the files at risk, and the second question.
  auto decide = [flow] {
    const WorkspaceReader& workspace = *flow->workspace;
    const StashChangeList::OperationList operations =
        flow->revision->StashOperations.value_or(StashChangeList::OperationList());
    if (flow->bound) {
      for (const std::uint64_t wuid : flow->bound->GetCopyOfAllFileWUIDs()) {
        const auto file = workspace.GetWorkspaceFileByWUID(wuid);
        if (!file) continue;
        const std::string name = file->LockedName();
        const bool stashed = std::any_of(operations.begin(), operations.end(), [&](const auto& operation) {
          return operation && operation->WorkspaceFile && *operation->WorkspaceFile == name;
        });
        if (!stashed) flow->toRevert.push_back(wuid);
      }
    }
    // The stashed files with local work are always found, so that a backup holds them also when
    // there are change-list files to revert.
    const bool safe = workspace.Stashes().CanSafelyRetrieveStashWithoutLosingWork(*flow->revision, flow->toBackup);
    if (flow->toRevert.empty() && safe) return QueueRetrieve(flow);
    Ask(flow, UITextId::DeskUtils_Confirm_SaveModificationsInSeparateStash_Title,
        WindowText(UITextId::DeskUtils_Confirm_SaveModificationsInSeparateStash_Message),
        UITextId::DeskUtils_Confirm_Yes, UITextId::DeskUtils_Confirm_No, [flow](bool yes) {
          if (yes) {
            RequestRetrieveStash& request = *flow->request;
            request.Backup = true;
            request.WUIDsToBackup = flow->toBackup;
            for (const std::uint64_t wuid : flow->toRevert)
              if (std::find(request.WUIDsToBackup.begin(), request.WUIDsToBackup.end(), wuid) ==
                  request.WUIDsToBackup.end())
                request.WUIDsToBackup.push_back(wuid);
            return QueueRetrieve(flow);
          }
          Ask(flow, UITextId::DeskUtils_Confirm_RetrieveChangeListOverwrite_Title,
              WindowText(UITextId::DeskUtils_Confirm_RetrieveChangeListOverwrite_Message),
              UITextId::DeskUtils_Confirm_Yes, UITextId::DeskUtils_Confirm_No, [flow](bool go) {
                if (!go) return flow->End();
                QueueRetrieve(flow);
              });
        });
  };

  std::optional<WorkspaceCL> bound = BoundChangeList(*flow->workspace, flow->stash->StashBinding);
  if (!bound) return decide();
  const QString message = QString::fromStdString(
      UIText::Get(UITextId::DeskUtils_Confirm_OverwriteChangeList_Message_Format, bound->Name()));
  Ask(flow, UITextId::DeskUtils_Confirm_OverwriteChangeList_Title, message,
      UITextId::DeskUtils_Confirm_OverwriteChangeList_Replace,
      UITextId::DeskUtils_Confirm_OverwriteChangeList_CreateNew,
      [flow, bound = std::move(bound), decide](bool replace) mutable {
        if (replace) flow->bound = std::move(bound);
        decide();
      });
}

}  // namespace tavrin
