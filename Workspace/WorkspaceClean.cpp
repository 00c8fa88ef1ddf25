// Clean of the whole workspace to a change list, and replacement of the repository map.
#include "Common/Text.h"
#include "Workspace/Workspace.h"

namespace tavrin {

TavrinResult Workspace::CleanWorkspace(RequestCleanWorkspace* request) {
  (void)request;
  DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_Exception, "Clean is not available yet.");
  TavrinResult result(ResultCode::Failed);
  result.Msg = "Clean is not available yet.";
  return result;
}

TavrinResult Workspace::SaveNewRepositoryMap(RequestSaveNewRepositoryMap* request) {
  (void)request;
  DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_Exception, "Replacing the repository map is not available yet.");
  TavrinResult result(ResultCode::Failed);
  result.Msg = "Replacing the repository map is not available yet.";
  return result;
}

}  // namespace tavrin
