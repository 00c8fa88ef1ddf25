// Move and rename of files and folders as pending file operations, applied on disk and in the
// model once the server accepts them; and the removal of the empty folders a move leaves behind.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Client/TavrinClient.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/ops/FileChanges.h"
#include "Workspace/ops/FileMarking.h"
#include "Workspace/ops/FileOperationTable.h"
#include "Workspace/ops/FileRequestHost.h"
#include "Workspace/ops/WorkspaceChangeLists.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// An operation whose Op is not set matches no name, so callers can test the kind without checking
// the optional first.
bool IsMoveOp(const FileOperation& operation, std::string_view op) { return operation.Op && *operation.Op == op; }

// Compares byte by byte after tolower. The length test comes first because std::equal is given no
// end for the second range and would read past a shorter b. Move and Rename both use this to tell
// a change of case from a real change of name.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast is needed because tolower is undefined for negative values other than EOF,
           // and bytes above 127 are negative where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "docs/Readme.md" gives "Readme.md"; a path without a slash is returned whole, and one that ends
// in a slash gives an empty string.
std::string LastComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "docs/api/a.md" gives "docs/api"; a name without a slash gives an empty string, not ".".
std::string MoveParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The new repository path of a file when the folder `from` becomes `to`: only a leading `from`
// followed by "/" is replaced, so the same names deeper in the path stay as they are. Nothing when
// the path is not below the folder.
std::optional<std::string> MovedFolderPath(const std::string& path, const std::string& from, const std::string& to) {
  // With `from` as "src/lib", the path "src/lib/a.c" passes, while "src/library/a.c" fails because
  // 'r' and not '/' follows the prefix. The size test comes first so that path[from.size()] stays
  // inside the text; it also turns away a path equal to the folder itself.
  if (path.size() <= from.size() || path.compare(0, from.size(), from) != 0 || path[from.size()] != '/')
    return std::nullopt;
  // The remainder keeps its leading slash, so `to` has to come without a trailing one: "lib" plus
  // "/a.c" gives "lib/a.c".
  return to + path.substr(from.size());
}

}  // namespace

// ---- Disk work beneath the workspace folder ----

bool FileChanges::FileExistsInWorkspace(const std::string& workspaceName) const {
  // A name that cannot be confined and one that confines to an empty path both answer false, just
  // like a missing file. False therefore does not prove that a name can be used;
  // MoveFileInWorkspace confines both names again before it touches the disk.
  const auto path = ConfineWorkspacePath(workspaceName);
  return path && !path->empty() && host_.Disk().Stat(*path).has_value();
}

// The message starts with the printable form of the name. The reason is still empty when the name
// was accepted but confines to an empty path, hence the fallback text.
TavrinResult FileChanges::DeleteFileInWorkspace(const std::string& workspaceName) const {
  std::string reason;
  const auto path = ConfineWorkspacePath(workspaceName, &reason);
  if (!path || path->empty())
    return TavrinResult(ResultCode::Failed, PrintablePathText(workspaceName) + ": " +
                                                (reason.empty() ? std::string("not a file of the workspace") : reason));
  return host_.Disk().RemoveFile(*path);
}

// Opens the parent folders of both names beneath the workspace folder and renames relative to
// those descriptors, so the folder part of the paths is not resolved again between the check of
// the source and the rename. Errors come back as a Failed result with a text; logging is left to
// the callers.
TavrinResult FileChanges::MoveFileInWorkspace(const std::string& fromName, const std::string& toName) const {
  auto failed = [](std::string reason) { return TavrinResult(ResultCode::Failed, std::move(reason)); };
  std::string reason;
  const auto from = ConfineWorkspacePath(fromName, &reason);
  // The second name is confined only after the first was accepted, so `reason` describes the first
  // name that was refused.
  const auto to = from ? ConfineWorkspacePath(toName, &reason) : std::nullopt;
  if (!from || !to || from->empty() || to->empty())
    return failed(reason.empty() ? std::string("not a file of the workspace") : reason);
  std::error_code error;
  const ConfinedFolder root = ConfinedFolder::Open(host_.WorkspacePath(), false, error);
  // Each folder is opened only when the one before it could be, so `error` still holds the first
  // failure when it is described below. The UniqueFd objects close the descriptors on each way
  // out.
  const UniqueFd fromFolder = root.IsOpen() ? root.OpenFolder(from->Parent(), false, error) : UniqueFd();
  const UniqueFd toFolder = fromFolder ? root.OpenFolder(to->Parent(), true, error) : UniqueFd();
  if (!toFolder) return failed(ConfinedFolder::Describe(error));
  const std::string fromLeaf(from->FileName()), toLeaf(to->FileName());
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW looks at the entry itself, so a symbolic link is not taken for the file it
  // points to. Folders and other special entries are turned away here as well, with the same text
  // as a missing file.
  if (::fstatat(fromFolder.Get(), fromLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return failed("the file does not exist");
  // Never replaces a file at the destination.
  if (::renameat2(fromFolder.Get(), fromLeaf.c_str(), toFolder.Get(), toLeaf.c_str(), RENAME_NOREPLACE) == 0)
    return TavrinResult(ResultCode::Ok);
  if (errno == EINVAL) {  // a file system without the no-replace form
    // Here the destination has to be looked up separately. An entry of whatever kind, even a
    // dangling link, counts as occupied and gives the EEXIST text, the same one the no-replace
    // rename would have led to.
    if (::fstatat(toFolder.Get(), toLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return failed(std::strerror(EEXIST));
    if (::renameat(fromFolder.Get(), fromLeaf.c_str(), toFolder.Get(), toLeaf.c_str()) == 0)
      return TavrinResult(ResultCode::Ok);
  }
  return failed(std::strerror(errno));
}

// ---- Move ----

FileOpResult FileChanges::Move(RequestMove& request) {
  // The order is: check the request, build a delete/add pair per file, check the destinations, ask
  // the server, then move on disk, then update the operation table. A return before the server's
  // answer has been accepted leaves the files on disk where they were.
  const auto* logger = host_.Logger();
  DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_MovingFileOpsStart);
  if (request.SourcePath == request.DestinationPath) return FileOpResult(ResultCode::InvalidFileOperation);
  // Decides how new paths are made. In a folder move the files keep their path below the folder;
  // in a file move DestinationPath is the complete new path of the file, not the folder to put it
  // in.
  const bool folderMove = !request.SourceDirectoryWUIDs.empty();
  // "docs/Readme.md" to "docs/README.md" is refused here and belongs to Rename, which accepts
  // nothing but a change of case. The comparison covers the whole path, and folder moves are not
  // held to it.
  if (!folderMove && request.SourceFileWUIDs.size() == 1 &&
      EqualsIgnoringCase(request.SourcePath, request.DestinationPath)) {
    DiagLogExtensions::DiagError(logger,
                                 DiagTextId::Workspace_Log_CaseOnlyFileRenameMustUseARenameRequestNotAMoveRequest);
    return FileOpResult(ResultCode::InvalidFileOperation);
  }
  std::uint64_t targetId = 0;
  // targetId is filled here but used only when the accepted operations are added to the table.
  // Settling it first means that a change list that cannot be used stops the move before a request
  // is sent.
  if (const TavrinResult settled =
          host_.ChangeLists().SettleTargetChangeList(request.TargetChangeList, request.Description, targetId);
      !settled.Succeeded())
    return FileOpResult(settled.Code);

  request.Current = 0;
  request.Total = 4;
  const auto selection = selection_.GetAllWorkspaceFilesFromSelection(request.SourceDirectoryWUIDs,
                                                                      request.SourceFileWUIDs, 1000, 0, &request);
  if (selection.empty()) return FileOpResult(ResultCode::InvalidFileOperation);
  const auto groups = selection_.SplitFilesPerRepositoryLink(selection);
  // The operations go out in one FileOp call for one repository and branch, so the selection must
  // belong to a single link. This test also makes groups.begin() valid below.
  if (groups.size() != 1) {
    DiagLogExtensions::DiagError(logger,
                                 DiagTextId::Workspace_Log_TryingToMoveFileSFromMultipleRepositoriesIsNotAllowed);
    return FileOpResult(ResultCode::InvalidMoveRepository);
  }
  const auto& group = groups.begin()->second;
  RepositoryLink& link = *group.Link;
  const auto destinationLink = host_.GetRepositoryLinkForWorkspacePath(request.DestinationPath);
  if (!destinationLink || destinationLink->UID() != link.UID()) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_MovingFileSBetweenRepositoriesIsNotAllowed);
    return FileOpResult(ResultCode::InvalidMoveRepository);
  }
  request.Current = request.Current + 1;
  // From here on, paths in operations are repository names. The disk helpers take workspace names,
  // which is why link.WorkspacePath() is put in front again whenever a path from an operation is
  // used on disk.
  const std::string source = link.WorkspaceNameToRepositoryName(request.SourcePath);
  const std::string target = link.WorkspaceNameToRepositoryName(request.DestinationPath);
  const std::string workspaceName = host_.WorkspaceName();
  // Set instead of returning at once, so that the loop goes on and the log names the other files
  // that cannot be moved too.
  bool failed = false;
  FileOperationList list;
  auto& ops = *list.FileOps;

  // The new path of a file whose repository path is `path`; nothing (logged, the move fails) for a
  // file outside the moved folder.
  auto newPathOf = [&](const std::string& path, const WorkspaceFile& file) -> std::optional<std::string> {
    if (!folderMove) return target;
    auto moved = MovedFolderPath(path, source, target);
    if (!moved) {
      if (logger)
        logger->Error("File '" + PrintablePathText(file.Name()) + "' is not in the folder '" +
                      PrintablePathText(request.SourcePath) + "' that is moved.");
      failed = true;
    }
    return moved;
  };
  // A move is two operations that point at each other: the delete's MD names the new path and the
  // add's MS names the old one. For a file at revision 3 the delete gets revision 4 with MD
  // revision 1, and the add gets revision 1 with MS revision 3. The new path has its own UID,
  // generated from that path, which both halves must share.
  auto addPair = [&](const WorkspaceFile& file, const std::string& newPath) {
    const std::string from = link.WorkspaceNameToRepositoryName(file.Name());
    const auto revision = static_cast<std::uint32_t>(host_.GetCurrentFileRevisionNumberByWUID(file.WUID()));
    const std::uint64_t newUID = Utils::GenerateUID(newPath);
    auto remove = std::make_shared<FileOperation>(link.Repository(), link.Branch(), link.UID(), workspaceName, from,
                                                  file.RUID(), "delete", revision + 1);
    remove->MD = std::make_shared<ChangeList::MoveInformation>();
    remove->MD->Branch = link.Branch();
    remove->MD->File = newPath;
    remove->MD->UID = newUID;
    remove->MD->Revision = 1;
    auto add = std::make_shared<FileOperation>(link.Repository(), link.Branch(), link.UID(), workspaceName, newPath,
                                               newUID, "add", 1);
    add->MS = std::make_shared<ChangeList::MoveInformation>();
    add->MS->Branch = link.Branch();
    add->MS->File = from;
    add->MS->UID = file.RUID();
    add->MS->Revision = revision;
    ops.push_back(std::move(remove));
    ops.push_back(std::move(add));
  };

  // The branches are tried in order. Files deleted at head, sources of a pending move and files
  // not on the depot are logged and skipped, and the rest still moves. Files that are checked out,
  // marked for delete or missing on disk set `failed`, and then nothing is sent.
  for (const auto& [wuid, file] : group.Files) {
    const std::int32_t flags = file->Flags();
    auto has = [flags](std::int32_t bit) { return (flags & bit) != 0; };
    // A file that already is the destination of a pending move. This test comes first so that its
    // flags are not judged by the later branches, which would skip it or refuse it.
    if (has(kMarkedAsMoveDestination) && has(kMarkedForAdd)) {
      const auto add = host_.FileOps().GetFileOpFromLocalUserForWUID(wuid, "add");
      if (!add || !add->MS) {
        DiagLogExtensions::DiagWarn(logger, DiagTextId::Workspace_Log_FileSaysItSAlreadyBeenMovedButWeCanTFindItsSource,
                                    file->Name());
        failed = true;
        continue;
      }
      // The pair is built from the original source, not from the intermediate place. With A moved
      // to B and now B to C, the add of B names A in its MS, so the new pair deletes A and adds C.
      const auto first = link.GetWorkspaceFileByRUID(add->MS->UID);
      if (!first) {
        DiagLogExtensions::DiagWarn(
            logger, DiagTextId::Workspace_Log_FileSaysItSAlreadyBeenMovedButItsSourceRefersToAnInvalidUID,
            file->Name());
        failed = true;
        continue;
      }
      // The folder prefix is replaced in the path of the pending add, since that is where the file
      // sits now; the original source may lie outside the moved folder.
      if (const auto newPath = newPathOf(add->F.value_or(std::string()), *file)) addPair(*first, *newPath);
    } else if (has(kDeletedAtHead)) {
      DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_FileWasDeletedInTheLastRevisionAndWillBeIgnored,
                                  file->Name());
    } else if (has(kMarkedAsMoveSource)) {
      DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_FileIsAlreadyBeingMovedAndWillBeIgnored,
                                  file->Name());
    } else if ((has(kPresentOnDepot) && !has(kPresentOnWorkspace)) || has(kCheckedOut) || has(kMarkedForDelete)) {
      DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FileMustBePresentOnDiskInOrderToBeMoved,
                                   file->Name());
      failed = true;
    } else if (has(kPresentOnDepot)) {
      if (const auto newPath = newPathOf(link.WorkspaceNameToRepositoryName(file->Name()), *file))
        addPair(*file, *newPath);
    } else {
      DiagLogExtensions::DiagWarn(logger, DiagTextId::Workspace_Log_FileWfNameIsNotPresentOnTheDepotAndWillBeIgnored,
                                  file->Name());
    }
  }

  // Looks at the disk before the server is asked. It also runs before `failed` is tested, so an
  // occupied destination is reported as InvalidMoveDestination even when other files had errors.
  for (const auto& operation : ops) {
    if (!IsMoveOp(*operation, "delete") || !operation->MD || !operation->MD->File) continue;
    if (FileExistsInWorkspace(link.WorkspacePath() + *operation->MD->File)) {
      DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_ErrorsEncounteredAbortingOperation);
      return FileOpResult(ResultCode::InvalidMoveDestination);
    }
  }
  if (failed) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_ErrorsEncounteredAbortingOperation);
    return FileOpResult(ResultCode::FileCannotBeMoved);
  }
  // Every selected file was skipped: there is nothing to send, and nothing was moved.
  if (ops.empty()) return FileOpResult(ResultCode::InvalidFileOperation);

  request.Current = request.Current + 1;
  // Operations are added in pairs, so six of them mean three files.
  DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_MovingFiles, static_cast<std::int32_t>(ops.size() / 2));
  TavrinClient* client = host_.SessionClient();
  // Without a session the move ends as ConnectionLost through the same path as a refusal by the
  // server.
  FileOpResult answer =
      client ? client->FileOp(link.Repository(), link.Branch(), list) : FileOpResult(ResultCode::ConnectionLost);
  request.Current = request.Current + 1;
  if (answer.Code != ResultCode::Ok) {
    host_.ReportFileOpFailure(answer);
    return answer;
  }
  if (answer.FileOpsToAdd) {
    request.Current = request.Current + 1;
    // The disk follows the operations the server returned, not the list that was sent. Only the
    // delete halves are used, as they carry both old and new path; acting on the add halves too
    // would move the files twice.
    for (const auto& operation : *answer.FileOpsToAdd) {
      if (!operation || !IsMoveOp(*operation, "delete") || !operation->MD || !operation->MD->File) continue;
      // A file moved before sits where its current move put it.
      std::string location = operation->F.value_or(std::string());
      // After A to B and then B to C, the new delete says A to C although the file is at B. The
      // earlier delete, still in the table, supplies B through its MD.
      if (const auto file = link.GetWorkspaceFileByRUID(operation->RUID))
        if (const auto current = host_.FileOps().GetFileOpFromLocalUserForWUID(file->WUID(), "delete");
            current && current->MD && current->MD->File)
          location = *current->MD->File;
      const TavrinResult moved =
          MoveFileInWorkspace(link.WorkspacePath() + location, link.WorkspacePath() + *operation->MD->File);
      if (!moved.Succeeded())
        DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToMoveFileTo,
                                     operation->F.value_or(std::string()), *operation->MD->File,
                                     moved.Msg.value_or(""));
    }
    // Comes after the loop, since the source folders can only be empty once their files have left.
    // Folders that still hold something, such as a skipped file, stay.
    if (folderMove) {
      if (const auto folder = ConfineWorkspacePath(request.SourcePath); folder && !folder->empty())
        RemoveEmptyDirectories(folder->JoinTo(host_.WorkspacePath()));
    }
    // The replaced operations leave the table only now, because the disk loop above reads the
    // earlier delete to find a file's present location.
    for (const std::uint64_t id : answer.FileOpIDsToRemove.value_or(UInt64List()))
      if (const auto operation = host_.FileOps().GetFileOpById(id)) host_.FileOps().RemoveFileOp(link, *operation);
    for (const auto& operation : *answer.FileOpsToAdd) {
      // The operations are recorded in the target change list. For an accepted edit, the file on
      // disk also loses its read-only attribute if it has it.
      if (!host_.FileOps().AddFileOp(&link, operation, targetId) || !IsMoveOp(*operation, "edit")) continue;
      if (const auto file = link.GetWorkspaceFileByRUID(operation->RUID))
        if (const auto path = host_.Confine(file->Name(), "the file"))
          Utils::RemoveReadOnlyFromFileIfPresent(path->JoinTo(host_.WorkspacePath()), logger);
    }
  }
  host_.UpdateActiveFileOperations();
  host_.ChangeLists().SaveWorkspaceChangeLists();
  host_.RaiseChangeListsUpdated();
  return answer;
}

// ---- Rename ----

TavrinResult FileChanges::Rename(RequestRename& request) {
  const auto* logger = host_.Logger();
  DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_RenameFileS);
  // Only a change of case passes: "Readme.md" to "README.md" does, "Readme.md" to "Notes.md" does
  // not, nor does an unchanged name.
  if (request.OldName == request.NewName || !EqualsIgnoringCase(request.OldName, request.NewName))
    return TavrinResult(ResultCode::InvalidFileOperation);
  // The names are one path component each.
  if (!PathComponent::Make(request.NewName)) return TavrinResult(ResultCode::InvalidFileOperation);
  std::uint64_t targetId = 0;
  if (TavrinResult settled =
          host_.ChangeLists().SettleTargetChangeList(request.TargetChangeList, request.Description, targetId);
      !settled.Succeeded())
    return settled;
  request.Current = 0;
  request.Total = 4;
  FileOperationList list;
  RepositoryLink* link = nullptr;
  const std::string workspaceName = host_.WorkspaceName();
  // A file takes precedence when both ids are set; with neither there is nothing to rename.
  if (request.FileWUID != 0) {
    const auto file = host_.GetWorkspaceFileByWUID(request.FileWUID);
    if (!file) return TavrinResult(ResultCode::InvalidParameters);
    link = file->Parent() ? file->Parent()->Link() : nullptr;
    if (!link) return TavrinResult(ResultCode::InvalidParameters);
    const std::string path = link->WorkspaceNameToRepositoryName(file->Name());
    // A file rename is one edit with an MD, not a delete/add pair, so the file keeps its RUID.
    // With four revisions the edit carries 4 and its MD carries 5.
    auto edit =
        std::make_shared<FileOperation>(link->Repository(), link->Branch(), link->UID(), workspaceName, path,
                                        file->RUID(), "edit", static_cast<std::uint32_t>(file->RevisionCount()));
    edit->MD = std::make_shared<ChangeList::MoveInformation>();
    // file->Parent() is set here: a file without a parent left `link` null and returned above.
    edit->MD->File = link->WorkspaceNameToRepositoryName(file->Parent()->Name()) + "/" + request.NewName;
    edit->MD->Branch = link->Branch();
    edit->MD->Revision = static_cast<std::uint32_t>(file->RevisionCount() + 1);
    edit->MD->UID = file->RUID();
    DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_RenamingTo, path, *edit->MD->File);
    list.FileOps->push_back(std::move(edit));
  } else if (request.DirectoryWUID != 0) {
    const auto folder = host_.GetWorkspaceDirectoryByWUID(request.DirectoryWUID);
    if (!folder || !folder->Parent()) return TavrinResult(ResultCode::InvalidParameters);
    link = folder->Link();
    if (!link) return TavrinResult(ResultCode::InvalidParameters);
    // A folder rename is a single operation on the folder's own RUID. The disk step below reacts
    // to edits with an MD, so what is renamed on disk depends on the edits the server returns.
    auto rdip =
        std::make_shared<FileOperation>(link->Repository(), link->Branch(), link->UID(), workspaceName,
                                        link->WorkspaceNameToRepositoryName(folder->Name()), folder->RUID(), "rdip", 1);
    rdip->MD = std::make_shared<ChangeList::MoveInformation>();
    rdip->MD->File = link->WorkspaceNameToRepositoryName(folder->Parent()->Name()) + "/" + request.NewName;
    rdip->MD->Branch = link->Branch();
    rdip->MD->Revision = 1;
    rdip->MD->UID = folder->RUID();
    list.FileOps->push_back(std::move(rdip));
  } else {
    return TavrinResult(ResultCode::InvalidFileOperation);
  }
  request.Current = request.Current + 1;
  TavrinClient* client = host_.SessionClient();
  FileOpResult answer =
      client ? client->FileOp(link->Repository(), link->Branch(), list) : FileOpResult(ResultCode::ConnectionLost);
  request.Current = request.Current + 1;
  if (answer.Code != ResultCode::Ok) {
    host_.ReportFileOpFailure(answer);
    return answer;
  }
  for (const std::uint64_t id : answer.FileOpIDsToRemove.value_or(UInt64List()))
    if (const auto operation = host_.FileOps().GetFileOpById(id)) host_.FileOps().RemoveFileOp(*link, *operation);
  for (const auto& operation : answer.FileOpsToAdd.value_or(FileOperationArray())) {
    if (!host_.FileOps().AddFileOp(link, operation, targetId)) continue;
    if (!IsMoveOp(*operation, "edit") || !operation->MD || !operation->MD->File || !operation->F) continue;
    const std::string from = link->WorkspacePath() + *operation->F;
    // Only the last component of the new path is used, so the file stays in its folder: F
    // "docs/a.md" with MD "docs/A.md" renames to "A.md" inside "docs".
    const std::string to = MoveParentOf(from) + "/" + LastComponent(*operation->MD->File);
    if (const TavrinResult moved = MoveFileInWorkspace(from, to); !moved.Succeeded())
      DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToRenameFileException, *operation->F,
                                   moved.Msg.value_or(""));
  }
  return TavrinResult(ResultCode::Ok);
}

// Brings the disk in line with a name the model already has. It does nothing when the old name is
// gone or the new one is taken, so a second call for the same file has no effect.
void FileChanges::FollowRenameOnDisk(const std::string& oldName, const WorkspaceFile& file) const {
  if (!FileExistsInWorkspace(oldName) || FileExistsInWorkspace(file.Name())) return;
  if (const TavrinResult moved = MoveFileInWorkspace(oldName, file.Name()); !moved.Succeeded())
    DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_FailedToRenameFileException, oldName,
                                 moved.Msg.value_or(""));
}

namespace {

// The path without "." and ".." parts and without a trailing separator.
std::string NormalFolder(const std::string& path) {
  // Works on the text alone and does not resolve links: "/ws/a/../b/" becomes "/ws/b". The loop
  // below stops at one character so that "/" survives. Both sides of a comparison must pass
  // through here, or a trailing slash would make equal folders differ.
  std::string text = fs::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The character after the prefix must be '/', so "/ws2/a" is not below "/ws".
bool IsSameOrBelow(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

}  // namespace

// Takes a full disk path, not a workspace name. Removes the folder and the folders below it that
// are empty or become empty as their own subfolders go; a folder that holds a file stays, and so
// do its parents.
void FileChanges::RemoveEmptyDirectories(const std::string& fullPath) const {
  const std::string folder = NormalFolder(fullPath);
  const std::string root = NormalFolder(host_.WorkspacePath());
  // Only folders of the workspace are cleaned; the workspace folder itself always stays.
  if (!IsSameOrBelow(folder, root)) {
    DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_Exception,
                                 "Empty folders are removed only inside the workspace, not in " + folder + ".");
    return;
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder ends the call here, as does a
  // folder that no longer exists.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  // The folders are collected first and removed afterwards, so the tree does not change under the
  // iterator. Links to folders are left out, because is_directory alone would follow them.
  std::vector<std::string> below;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError) && !it->is_symlink(typeError)) below.push_back(it->path().string());
  }
  if (ec) below.clear();  // a folder that cannot be listed is left as it is
  // A folder's path is longer than its parent's, so sorting by falling length puts children first.
  // With "/ws/a" holding just an empty "/ws/a/b", b is removed first and a is then empty as well.
  std::stable_sort(below.begin(), below.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  below.push_back(folder);
  for (const auto& path : below) {
    if (path == root) continue;
    std::error_code removeError;
    // A folder whose content cannot be read is kept. fs::remove fails on a folder that is not
    // empty, so a file that appears after the check is not lost.
    if (fs::is_empty(path, removeError) && !removeError) fs::remove(path, removeError);
  }
}

// Adds the file's folder and its parents up to the workspace folder. With root "/ws", the file
// "/ws/a/b/f.txt" adds "/ws/a/b", "/ws/a" and "/ws". A path outside the workspace adds nothing,
// and the set drops folders shared by several files.
void FileChanges::QueueMoveDirectoryCleanup(std::set<std::string>& folders, const std::string& fullFilePath) const {
  const std::string root = NormalFolder(host_.WorkspacePath());
  std::string folder = NormalFolder(fs::path(fullFilePath).lexically_normal().parent_path().string());
  while (IsSameOrBelow(folder, root)) {
    folders.insert(folder);
    if (folder == root) break;
    folder = fs::path(folder).parent_path().string();
  }
}

}  // namespace tavrin
