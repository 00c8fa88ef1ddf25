#pragma once
// What the attachments of a workspace take from their workspace: a narrow view of it, so that
// WorkspaceAttachments owns its tables and never reaches into the workspace's state. The workspace
// hands one to it (WorkspaceHosts.cpp).
//
// Thread contract: the lookups marked "any thread" may be called from any thread; the server and
// transfer calls run on the workspace's worker, inside the request that is being served.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"
#include "Common/files/RelativePath.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/Stash.h"

namespace tavrin {

class ConfinedFolder;
class Request;
class TavrinClient;
struct FileServerPushContractRequest;
struct RequestPullFilesResult;

class AttachmentHost {
 public:
  virtual ~AttachmentHost() = default;

  // ---- Identity and folders (any thread) ----
  // The workspace's user, who the records of new attachments name.
  virtual std::optional<std::string> UserName() const = 0;
  // "<application data>workspaces/<name>/", with the trailing "/".
  virtual const std::string& MetadataRoot() const = 0;
  // Whether metadata files are written at all (not once the workspace is deleted).
  virtual bool WritesMetadata() const = 0;
  // The stash root every workspace of the user and server shares; none when it has no safe name.
  virtual std::optional<std::string> StashRootPath() const = 0;
  virtual const LogManager::AotLog* Logger() const = 0;

  // ---- Lookups (any thread) ----
  // A submitted change list as the workspace holds it; null when it does not.
  virtual std::shared_ptr<ChangeList> SubmittedChangeList(std::uint64_t id) const = 0;
  // Whether the workspace has a change list of that id (0: the default one).
  virtual bool HasWorkspaceChangeList(std::uint64_t id) const = 0;
  // A stash of the local table, else of the remote one; null when neither holds it.
  virtual std::shared_ptr<StashChangeList> Stash(const std::string& guid) const = 0;

  // ---- Server and transfers (worker) ----
  // The session's protocol client (null before the first log-in attempt).
  virtual TavrinClient* SessionClient() const = 0;
  // Carries out a push contract for files read below the folder.
  virtual TavrinResult PushFiles(const FileServerPushContractRequest& contract, Request& request,
                                 const std::string& folder) = 0;
  // Receives the one file a pull contract grants below the folder under the name, checked against
  // the size and MD5 (0: not checked) before it replaces anything there.
  virtual TavrinResult PullFile(const RequestPullFilesResult& contract, const ConfinedFolder& folder,
                                const PathComponent& name, std::int64_t size, UInt128 md5, Request& request) = 0;
};

}  // namespace tavrin
