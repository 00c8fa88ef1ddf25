#pragma once
// FileMarking: marking files for add, edit (with an optional lock), delete, add-or-edit and
// automatically (types 10 to 14), and the selection every file operation shares: folders and files
// named by WUID are expanded into the files they cover and grouped by repository link. Marking
// sends each link's operations to the server and enters the ones it accepts in the file-operation
// table and a workspace change list.
//
// It owns no state and takes the workspace through FileRequestHost only.
//
// Thread contract: every member runs on the workspace's worker, inside the request it serves.
// It holds no lock of its own; the model's folders, the table and the change lists take theirs.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Common/base/TavrinResult.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "Workspace/WorkspaceRequest.h"
#include "Workspace/ops/FileOpRequests.h"
#include "Workspace/ops/FileSelection.h"

namespace tavrin {

class FileRequestHost;
class WorkspaceDirectory;

// A refusal as a file-operation result: its code and message, no operations.
inline FileOpResult FileOpRefusal(const TavrinResult& refusal) {
  FileOpResult result(refusal.Code);
  result.Msg = refusal.Msg;
  result.MsgKey = refusal.MsgKey;
  result.MsgArgs = refusal.MsgArgs;
  return result;
}

class FileMarking {
 public:
  explicit FileMarking(FileRequestHost& host) : host_(host) {}
  FileMarking(const FileMarking&) = delete;
  FileMarking& operator=(const FileMarking&) = delete;

  // ---- Selection ----
  // The files of the folders (down to the depth, each folder's files put in the model first) and
  // the files, in that order, those the filter keeps (0: all); ignored files without exception or
  // news and files of faulted links are left out. The request gets the progress and may cancel.
  FileSelection GetAllWorkspaceFilesFromSelection(const std::vector<std::uint64_t>& directoryWUIDs,
                                                  const std::vector<std::uint64_t>& fileWUIDs, std::int32_t depth,
                                                  std::int32_t filter, Request* request);
  // The files grouped by the repository link of their folder, in the selection's order; files
  // outside every link are left out.
  OrderedMap<std::uint64_t, RepositoryLinkAndFiles> SplitFilesPerRepositoryLink(const FileSelection& files) const;

  // ---- Marking (types 10 to 14) ----
  // The operations the server opened, or the refusal (InvalidFileOperation for an empty
  // selection, the target change list's refusal, or the server's answer with its errors).
  FileOpResult MarkForAdd(RequestMarkForAdd& request);
  FileOpResult MarkForEdit(RequestMarkForEdit& request);
  FileOpResult MarkForAddOrEdit(RequestAddOrEdit& request);
  FileOpResult MarkForDelete(RequestMarkForDelete& request);
  FileOpResult MarkForAuto(RequestMarkForAuto& request);

 private:
  struct Plan;
  FileOpResult Run(Plan& plan);
  // Settles the change list the marked files go to (the named one, or a new one with the
  // description), then runs the plan; the refusal of the change list otherwise.
  FileOpResult SettleAndRun(Plan& plan, const std::optional<WorkspaceCL>& target, const std::string& description);
  // Runs the plan into the named change list (none: each file's own or the default); refused when
  // the named one does not exist.
  FileOpResult ResolveAndRun(Plan& plan, const std::optional<WorkspaceCL>& target);
  void AddFilesUnderDirectory(const WorkspaceDirectory& folder, FileSelection& result,
                              std::unordered_set<std::uint64_t>& visited, std::int32_t filter, Request* request);

  FileRequestHost& host_;
};

}  // namespace tavrin
