// Deleting local copies from a workspace view: the removals are disk writes, so they run on the
// workspace's worker as one queued action, and their outcome comes back to the view as a posted
// call. The action is handed the workspace and deletes through its reader.
#include <QPointer>

#include <string>
#include <vector>

#include "UI/Controls/WorkspaceView.h"
#include "UI/QtDispatcher.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/WorkspaceReaderAdapter.h"

namespace tavrin {

void WorkspaceView::OnMenuItemDeleteFromLocalWorkspace() {
  if (!workspace_) return;
  std::vector<std::string> names;
  for (WorkspaceListViewItem* row : SelectedRows()) {
    FileView* file = row->AsFile();
    if (!file || !file->File) continue;
    const std::int32_t flags = file->File->Flags();
    if (!(flags & kPresentOnWorkspace) || (flags & (kCheckedOut | kMarkedForAdd))) continue;
    names.push_back(NameOf(*file->File));
  }
  if (names.empty()) return;
  // Only files beneath the workspace folder (no ".." and no link leading out) are deleted; the
  // reasons of those that are not are gathered, one a line (each names its file).
  auto request = std::make_shared<RequestInvoke>(
      [names = std::move(names)](Workspace& workspace) -> std::shared_ptr<const TavrinResult> {
        std::string failures;
        for (const std::string& name : names)
          if (const TavrinResult deleted = ReaderOf(workspace).DeleteFileInWorkspace(name); !deleted.Succeeded())
            failures += deleted.GetDisplayText() + "\n";
        if (failures.empty()) return std::make_shared<TavrinResult>(ResultCode::Ok);
        failures.pop_back();
        return std::make_shared<TavrinResult>(ResultCode::Failed, std::move(failures));
      });
  // The completion comes on the worker; only the posted half touches the view, if it still exists.
  QPointer<WorkspaceView> self(this);
  request->AddCompletedHandler([self](Request& done) {
    std::shared_ptr<const TavrinResult> result = done.Result();
    InvokeOnUIThread([self, result = std::move(result)] {
      if (!self) return;
      QString failures;
      if (!result || !result->Succeeded()) {
        const std::string text = result && result->Msg ? *result->Msg : std::string("the workspace stopped");
        if (const auto* log = self->workspace_ ? self->workspace_->Logger() : nullptr)
          log->Error("Failed to delete local files: " + text);
        failures = QString::fromStdString(text);
      }
      Q_EMIT self->LocalFilesDeleted(failures);
    });
  });
  workspace_->AddRequest(request);
}

}  // namespace tavrin
