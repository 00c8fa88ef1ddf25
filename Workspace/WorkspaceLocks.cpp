// Locks and unlocks of files, and deletion of pending file operations on the server by id.
#include "Common/Text.h"
#include "Workspace/Workspace.h"

namespace tavrin {

// Logs the refusal and returns it as a Failed result with the same text in Msg, so the caller
// learns the outcome from the result. No field of the request is read.
FileOpResult Workspace::Lock(RequestLock& request) {
  (void)request;
  DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_Exception, "Lock is not available yet.");
  FileOpResult result(ResultCode::Failed);
  result.Msg = "Lock is not available yet.";
  return result;
}

// Answers as Lock does: one log entry, then a Failed result carrying the text, with no workspace
// state touched.
FileOpResult Workspace::Unlock(RequestUnlock& request) {
  (void)request;
  DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_Exception, "Unlock is not available yet.");
  FileOpResult result(ResultCode::Failed);
  result.Msg = "Unlock is not available yet.";
  return result;
}

// Returns a plain TavrinResult, where Lock and Unlock return a FileOpResult; the request's ids are
// not looked at.
TavrinResult Workspace::DeleteServerFileOps(RequestDeleteServerFileOp& request) {
  (void)request;
  DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_Exception, "Deleting server file operations is not available yet.");
  TavrinResult result(ResultCode::Failed);
  result.Msg = "Deleting server file operations is not available yet.";
  return result;
}

}  // namespace tavrin
