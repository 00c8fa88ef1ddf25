#pragma once
// IgnoreRuleEntry: what the dialogs that add one entry to an ignore rule set share: the rule set
// they add to (a workspace, one of its repository links and one rule set of that link's ignore
// rules), and the add request they queue for it, which they follow with a progress dialog over
// themselves before they close. Which list the entry goes into is the caller's part.
//
// Thread contract: user-interface thread.
#include <QPointer>

#include <functional>
#include <memory>

#include "Workspace/disk/DiskRequests.h"

class QDialog;

namespace tavrin {

class RepositoryLink;
class WorkspaceReader;
class WorkspaceIgnoreRuleSet;

struct IgnoreRuleEntry {
  std::shared_ptr<WorkspaceReader> TargetWorkspace;
  std::shared_ptr<RepositoryLink> Link;
  std::shared_ptr<const WorkspaceIgnoreRuleSet> RuleSet;  // none: the link's root rule set

  // An add request for the rule set with every list empty; the caller fills one list.
  std::shared_ptr<RequestAddRemoveIgnore> MakeRequest() const;
  // Queues the request on the workspace, shows its progress over the dialog and closes the dialog
  // once the progress has closed. Without a workspace nothing is queued and the dialog closes.
  void QueueAndClose(QDialog* dialog, std::shared_ptr<RequestAddRemoveIgnore> request) const;
};

}  // namespace tavrin
