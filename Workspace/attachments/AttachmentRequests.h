/*
 * Holds the parameters of the attachment operations as plain structs: list, upload, download and
 * delete, each for three kinds of owner. AttachmentRequest fixes a struct's request code and title
 * at compile time, so a caller default-constructs the struct and fills in its fields. The first
 * two groups name the owner by a CLID, the stash group by a StashGUID. Nothing here checks the
 * values: a field left unset stays 0 or empty.
 */
#pragma once
// The attachment requests of a workspace (types 53 to 64), served by WorkspaceAttachments: files
// attached to submitted change lists, to workspace change lists and to stashes.
#include <cstdint>
#include <string>

#include "Workspace/WorkspaceRequest.h"

namespace tavrin {

// Each pair of code and title makes a separate base class, so AttachmentRequest is not a common
// type through which all these requests could be passed.
template <WorkspaceRequestType Code, UserTextId Title>
struct AttachmentRequest : WorkspaceTypedRequest<Code> {
  // Needs no arguments, so the structs below get by without constructors of their own.
  AttachmentRequest() : WorkspaceTypedRequest<Code>(Title) {}
};

// ---- Submitted change lists ----
struct RequestListChangeListAttachments : AttachmentRequest<WorkspaceRequestType::ListChangeListAttachments,
                                                            UserTextId::Workspace_Title_ListChangeListAttachments> {
  std::uint64_t CLID = 0;
};
struct RequestUploadChangeListAttachment : AttachmentRequest<WorkspaceRequestType::UploadChangeListAttachment,
                                                             UserTextId::Workspace_Title_UploadChangeListAttachment> {
  std::string Key;  // blank: the file's name
  std::string LocalFilePath;
  std::uint64_t CLID = 0;
};
struct RequestDownloadChangeListAttachment
    : AttachmentRequest<WorkspaceRequestType::DownloadChangeListAttachment,
                        UserTextId::Workspace_Title_DownloadChangeListAttachment> {
  std::string Key;
  std::string TargetPath;
  std::uint64_t CLID = 0;
};
struct RequestDeleteChangeListAttachment : AttachmentRequest<WorkspaceRequestType::DeleteChangeListAttachment,
                                                             UserTextId::Workspace_Title_DeleteChangeListAttachment> {
  std::string Key;
  std::uint64_t CLID = 0;
};

// ---- Workspace change lists ----
struct RequestListWorkspaceChangeListAttachments
    : AttachmentRequest<WorkspaceRequestType::ListWorkspaceChangeListAttachments,
                        UserTextId::Workspace_Title_ListWorkspaceChangeListAttachments> {
  // The same number names the change list's metadata file, so 42 belongs to 42.json.
  std::uint64_t CLID = 0;
};
struct RequestUploadWorkspaceChangeListAttachment
    : AttachmentRequest<WorkspaceRequestType::UploadWorkspaceChangeListAttachment,
                        UserTextId::Workspace_Title_UploadWorkspaceChangeListAttachment> {
  // The fields stand in another order than in the upload for submitted change lists, where Key
  // comes first, so set them by name.
  std::string LocalFilePath;
  std::uint64_t CLID = 0;
  std::string Key;  // not consulted: the key is the file's name
};
struct RequestDownloadWorkspaceChangeListAttachment
    : AttachmentRequest<WorkspaceRequestType::DownloadWorkspaceChangeListAttachment,
                        UserTextId::Workspace_Title_DownloadWorkspaceChangeListAttachment> {
  std::string Key;
  std::string TargetPath;
  std::uint64_t CLID = 0;
};
struct RequestDeleteWorkspaceChangeListAttachment
    : AttachmentRequest<WorkspaceRequestType::DeleteWorkspaceChangeListAttachment,
                        UserTextId::Workspace_Title_DeleteWorkspaceChangeListAttachment> {
  // The attachment tables are indexed by normalized keys, so a differently written key matches an
  // entry only after attachments::NormalizeKey.
  std::string Key;
  std::uint64_t CLID = 0;
};

// ---- Stashes ----
struct RequestListStashAttachments
    : AttachmentRequest<WorkspaceRequestType::ListStashAttachments, UserTextId::Workspace_Title_ListStashAttachments> {
  // Stash GUIDs are used as file and folder names, so one that is not a single path component
  // yields no path.
  std::string StashGUID;
};
struct RequestUploadStashAttachment : AttachmentRequest<WorkspaceRequestType::UploadStashAttachment,
                                                        UserTextId::Workspace_Title_UploadStashAttachment> {
  std::string StashGUID;
  std::string LocalFilePath;
  std::string Key;  // blank: the file's name
};
struct RequestDownloadStashAttachment : AttachmentRequest<WorkspaceRequestType::DownloadStashAttachment,
                                                          UserTextId::Workspace_Title_DownloadStashAttachment> {
  std::string StashGUID;
  std::string Key;
  std::string TargetPath;
};
struct RequestDeleteStashAttachment : AttachmentRequest<WorkspaceRequestType::DeleteStashAttachment,
                                                        UserTextId::Workspace_Title_DeleteStashAttachment> {
  std::string StashGUID;
  std::string Key;
};

}  // namespace tavrin
