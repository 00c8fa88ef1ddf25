#pragma once
// The workspace's side of the narrow views it hands to the parts that own their state.
#include <memory>

namespace tavrin {

class AttachmentHost;
class FileOperationHost;
class FileRequestHost;
class ModelHost;
class ReconcileHost;
class SessionHost;
class WorkspaceChangeListHost;
class StashHost;
class StoreHost;
class Workspace;

// The attachments' view of the workspace; it lives no longer than the workspace.
std::unique_ptr<AttachmentHost> NewAttachmentHost(Workspace& workspace);
// The file-operation table's view of the workspace; it lives no longer than the workspace.
std::unique_ptr<FileOperationHost> NewFileOperationHost(Workspace& workspace);
// The workspace change lists' view of the workspace; it lives no longer than the workspace.
std::unique_ptr<WorkspaceChangeListHost> NewWorkspaceChangeListHost(Workspace& workspace);
// The file-operation requests' view of the workspace (WorkspaceFileRequestHost.cpp); it lives no
// longer than the workspace.
std::unique_ptr<FileRequestHost> NewFileRequestHost(Workspace& workspace);
// The model's view of the workspace; it lives no longer than the workspace.
std::unique_ptr<ModelHost> NewModelHost(Workspace& workspace);
// The server session's view of the workspace; it lives no longer than the workspace.
std::unique_ptr<SessionHost> NewSessionHost(Workspace& workspace);
// The stashes' view of the workspace; it lives no longer than the workspace.
std::unique_ptr<StashHost> NewStashHost(Workspace& workspace);
// The store's view of the workspace; it lives no longer than the workspace.
std::unique_ptr<StoreHost> NewStoreHost(Workspace& workspace);
// The disk side's view of the workspace (WorkspaceReconcileHost.cpp); it lives no longer than the
// workspace.
std::unique_ptr<ReconcileHost> NewReconcileHost(Workspace& workspace);

}  // namespace tavrin
