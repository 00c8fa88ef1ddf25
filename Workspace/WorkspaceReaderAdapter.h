#pragma once
// The read interface of a workspace (WorkspaceReader.h) over its façade and the parts that own
// what the views read: the model, the server session, the file operations, the workspace change
// lists, the submitted history, the stashes and the merge-resolution sessions. The workspace makes
// one and hands it out (Workspace::Reader); it lives as long as the workspace.
#include <memory>

namespace tavrin {

class Workspace;
class WorkspaceReader;

std::unique_ptr<WorkspaceReader> NewWorkspaceReader(Workspace& workspace);
// The workspace's reader, keeping the workspace alive as long as it is held (null for null).
std::shared_ptr<WorkspaceReader> ReaderOf(const std::shared_ptr<Workspace>& workspace);

}  // namespace tavrin
