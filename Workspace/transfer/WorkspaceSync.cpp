// The workspace's side of the sync to revision (RevisionSync.h).
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceTransferHost.h"
#include "Workspace/transfer/RevisionSync.h"

namespace tavrin {

TavrinResult Workspace::SyncToRevision(RequestSyncToRevision& request) {
  return RevisionSync(*transferHost_, *transferJournal_).Run(request);
}

}  // namespace tavrin
