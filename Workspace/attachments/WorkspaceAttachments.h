#pragma once
// WorkspaceAttachments: files attached to submitted change lists, to workspace change lists and to
// stashes (request types 53 to 64). Attachments of submitted change lists and of remote stashes
// live on the server and its file servers: they are uploaded under a push contract and downloaded
// under a pull session (checked against the size and MD5 the server records), with a local cache.
// Attachments of workspace change lists and of local stashes never leave the machine.
//
// This class owns the two attachment tables of a workspace (workspace change list -> key ->
// record, stash GUID -> key -> record), their metadata files and the folders of attached files:
//   <metadata>workspacecls/attachments/<CLID>.json            records of a workspace change list
//   <metadata>metadata/workspacecl-attachments/<CLID>/<key>   its attached files
//   <metadata>metadata/<repository>/<branch>/cl/<CLID>/<key>  downloads of a server change list's
//   <metadata>CLMetaUploads/<CLID>/<key>, StashMetaUploads/<GUID>/<key>  staging copies of uploads
//   <stash root>/attachments/metadata/<GUID>.json             records of a stash
//   <stash root>/attachments/files/<GUID>/<key>               a local stash's files, or downloads
// A key, a GUID, a repository and a branch reach a path only as checked path components. Metadata
// files are written with the safe save.
//
// Thread contract: the requests run on the workspace's worker; the tables are changed and copied
// only under their own locks, never held during a server call or a transfer.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/Stash.h"
#include "Workspace/WorkspaceRequest.h"

namespace tavrin {

class Workspace;

class WorkspaceAttachments {
 public:
  // ---- Requests (Workspace names them Workspace::Request...) ----
  template <WorkspaceRequestType Code, UserTextId Title>
  struct AttachmentRequest : WorkspaceTypedRequest<Code> {
    AttachmentRequest() : WorkspaceTypedRequest<Code>(Title) {}
  };
  using T = WorkspaceRequestType;
  using U = UserTextId;
  // Submitted change lists.
  struct RequestListChangeListAttachments
      : AttachmentRequest<T::ListChangeListAttachments, U::Workspace_Title_ListChangeListAttachments> {
    std::uint64_t CLID = 0;
  };
  struct RequestUploadChangeListAttachment
      : AttachmentRequest<T::UploadChangeListAttachment, U::Workspace_Title_UploadChangeListAttachment> {
    std::string Key;  // blank: the file's name
    std::string LocalFilePath;
    std::uint64_t CLID = 0;
  };
  struct RequestDownloadChangeListAttachment
      : AttachmentRequest<T::DownloadChangeListAttachment, U::Workspace_Title_DownloadChangeListAttachment> {
    std::string Key;
    std::string TargetPath;
    std::uint64_t CLID = 0;
  };
  struct RequestDeleteChangeListAttachment
      : AttachmentRequest<T::DeleteChangeListAttachment, U::Workspace_Title_DeleteChangeListAttachment> {
    std::string Key;
    std::uint64_t CLID = 0;
  };
  // Workspace change lists.
  struct RequestListWorkspaceChangeListAttachments
      : AttachmentRequest<T::ListWorkspaceChangeListAttachments,
                          U::Workspace_Title_ListWorkspaceChangeListAttachments> {
    std::uint64_t CLID = 0;
  };
  struct RequestUploadWorkspaceChangeListAttachment
      : AttachmentRequest<T::UploadWorkspaceChangeListAttachment,
                          U::Workspace_Title_UploadWorkspaceChangeListAttachment> {
    std::string LocalFilePath;
    std::uint64_t CLID = 0;
    std::string Key;  // not consulted: the key is the file's name
  };
  struct RequestDownloadWorkspaceChangeListAttachment
      : AttachmentRequest<T::DownloadWorkspaceChangeListAttachment,
                          U::Workspace_Title_DownloadWorkspaceChangeListAttachment> {
    std::string Key;
    std::string TargetPath;
    std::uint64_t CLID = 0;
  };
  struct RequestDeleteWorkspaceChangeListAttachment
      : AttachmentRequest<T::DeleteWorkspaceChangeListAttachment,
                          U::Workspace_Title_DeleteWorkspaceChangeListAttachment> {
    std::string Key;
    std::uint64_t CLID = 0;
  };
  // Stashes.
  struct RequestListStashAttachments
      : AttachmentRequest<T::ListStashAttachments, U::Workspace_Title_ListStashAttachments> {
    std::string StashGUID;
  };
  struct RequestUploadStashAttachment
      : AttachmentRequest<T::UploadStashAttachment, U::Workspace_Title_UploadStashAttachment> {
    std::string StashGUID;
    std::string LocalFilePath;
    std::string Key;  // blank: the file's name
  };
  struct RequestDownloadStashAttachment
      : AttachmentRequest<T::DownloadStashAttachment, U::Workspace_Title_DownloadStashAttachment> {
    std::string StashGUID;
    std::string Key;
    std::string TargetPath;
  };
  struct RequestDeleteStashAttachment
      : AttachmentRequest<T::DeleteStashAttachment, U::Workspace_Title_DeleteStashAttachment> {
    std::string StashGUID;
    std::string Key;
  };

  explicit WorkspaceAttachments(Workspace& workspace);
  WorkspaceAttachments(const WorkspaceAttachments&) = delete;
  WorkspaceAttachments& operator=(const WorkspaceAttachments&) = delete;

  // ---- Tables (worker; the copies any thread) ----
  // Read the metadata files into the tables (at start-up).
  void LoadWorkspaceChangeListAttachments();
  void LoadStashAttachments();
  // Write the records of one change list or stash (an empty list when it has none); false (logged)
  // when the file could not be written.
  bool SaveWorkspaceCLAttachmentsForCL(std::uint64_t clid);
  bool SaveStashAttachmentsForStash(const std::string& guid);
  // The folders of attached files; none for a GUID that is not one safe path component.
  std::string GetWorkspaceCLAttachmentsRoot(std::uint64_t clid) const;
  std::optional<std::string> GetStashAttachmentsRoot(const std::string& guid) const;
  // Drops a stash's records, metadata file and files (and its earlier revisions' with the switch).
  void DeleteLocalStashAttachmentCache(const StashChangeList& stash, bool withEarlierRevisions);
  ChangeListAttachmentList CopyWorkspaceCLAttachments(std::uint64_t clid) const;
  ChangeListAttachmentList CopyStashAttachments(const std::string& guid) const;

  // ---- Requests (worker) ----
  std::shared_ptr<const TavrinResult> ListChangeListAttachments(RequestListChangeListAttachments& request);
  std::shared_ptr<const TavrinResult> UploadChangeListAttachment(RequestUploadChangeListAttachment& request);
  std::shared_ptr<const TavrinResult> DownloadChangeListAttachment(RequestDownloadChangeListAttachment& request);
  std::shared_ptr<const TavrinResult> DeleteChangeListAttachment(RequestDeleteChangeListAttachment& request);
  std::shared_ptr<const TavrinResult> ListWorkspaceChangeListAttachments(
      RequestListWorkspaceChangeListAttachments& request);
  std::shared_ptr<const TavrinResult> UploadWorkspaceChangeListAttachment(
      RequestUploadWorkspaceChangeListAttachment& request);
  std::shared_ptr<const TavrinResult> DownloadWorkspaceChangeListAttachment(
      RequestDownloadWorkspaceChangeListAttachment& request);
  std::shared_ptr<const TavrinResult> DeleteWorkspaceChangeListAttachment(
      RequestDeleteWorkspaceChangeListAttachment& request);
  std::shared_ptr<const TavrinResult> ListStashAttachments(RequestListStashAttachments& request);
  std::shared_ptr<const TavrinResult> UploadStashAttachment(RequestUploadStashAttachment& request);
  std::shared_ptr<const TavrinResult> DownloadStashAttachment(RequestDownloadStashAttachment& request);
  std::shared_ptr<const TavrinResult> DeleteStashAttachment(RequestDeleteStashAttachment& request);

 private:
  using Table = std::map<std::string, ChangeListAttachment>;  // key -> record
  // Pulls one attachment that a pull contract grants into the cache folder under its key, checked
  // against the size and MD5 of its record; then copies it to the target.
  std::shared_ptr<const TavrinResult> PullAndCopy(const RequestPullFilesResult& contract,
                                                  const std::string& cacheFolder, const std::string& key,
                                                  const ChangeListAttachment& record, const std::string& target,
                                                  Request& request);
  std::string StashMetadataPath(const std::string& guid) const;

  Workspace& workspace_;
  mutable std::mutex workspaceCLLock_;
  std::map<std::uint64_t, Table> workspaceCL_;
  mutable std::mutex stashLock_;
  std::map<std::string, Table> stash_;
};

}  // namespace tavrin
