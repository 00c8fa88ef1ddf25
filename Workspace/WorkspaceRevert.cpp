// Revert: this workspace's pending operations on the selected files are dropped on the server, and
// the files are brought back to their workspace revision on disk and in the model.
#include "Common/Text.h"
#include "Workspace/Workspace.h"

namespace tavrin {

FileOpResult Workspace::Revert(RequestRevert& request) {
  (void)request;
  DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_Exception, "Revert is not available yet.");
  FileOpResult result(ResultCode::Failed);
  result.Msg = "Revert is not available yet.";
  return result;
}

}  // namespace tavrin
