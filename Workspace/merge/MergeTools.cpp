/*
 * Prepares the sides of a file comparison or merge as local files, runs the configured external
 * tool on them, and records an accepted merge in the workspace. Sides that come from the
 * repository are pulled to paths under the temporary folder first; the paths and descriptions then
 * fill the placeholders of the tool's command line. A comparison starts the tool and leaves it
 * running, while a merge waits for its exit code and hands the path of the merged file back in the
 * request. AcceptMergeResult later copies such a file over the workspace file and moves that file
 * to its new revision. These steps share the temporary folder, so the order of clearing, pulling
 * and copying matters.
 */
#include "Workspace/merge/MergeTools.h"

#include <chrono>
#include <ctime>
#include <filesystem>

#include "Common/Localization/DiagTextId.h"
#include "Common/files/UtilsPaths.h"
#include "Common/process/ProcessLauncher.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/WorkspaceIgnoreRules.h"
#include "Workspace/merge/ToolCommand.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// An unset value and one that holds nothing but blanks count the same, so a tool setting left
// empty is treated as not configured.
bool IsBlankToolText(const std::optional<std::string>& text) { return !text || IsBlank(*text); }

// The error_code overload keeps a missing or unreadable path from throwing; it then yields false,
// as a directory does. The empty path is ruled out first.
bool LocalFileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// Splits at the last slash: "main/src/a.cpp" gives "a.cpp", and a name without a slash comes back
// whole.
std::string ToolFileNameOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Expects the text with its placeholders already substituted. Blank text gives nullopt without a
// search, which the callers report as a tool that cannot be found.
std::optional<std::string> MergeTools::ResolveExecutablePath(const std::optional<std::string>& text) {
  if (IsBlankToolText(text)) return std::nullopt;
  return FindExecutable(*text);
}

// Computes where a pulled revision is expected, without touching the disk. Each revision has a
// folder of its own, named after the file and the number, so two revisions of one file can lie
// side by side while the file keeps its plain name and extension for the tool.
std::string MergeTools::PulledRevisionPath(const RepositoryLink& link, const std::string& repositoryPath,
                                           std::uint32_t revision) const {
  // With the temporary folder "/tmp/t/", the link path "/game", the repository path "/src/a.cpp"
  // and revision 7, the result is "/tmp/t/game/src/a.cpp.7/a.cpp". Leading slashes of the
  // repository path and one trailing slash of the folder are dropped, since the separators are
  // added below.
  std::string relative = repositoryPath;
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  std::string folder = host_.TemporaryFolder();
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder + link.WorkspacePath() + "/" + relative + "." + std::to_string(revision) + "/" +
         ToolFileNameOf(relative);
}

// Revisions count from 1 here, so 0 and negative numbers are refused before the cast to unsigned.
// An Ok result also proves that the name has a link, which the callers rely on when they look the
// link up again for the description and use it unchecked.
TavrinResult MergeTools::MaterializeDepotRevision(const std::string& workspaceName, std::int32_t revision,
                                                  Request& request, std::string& localPath) {
  const auto link = host_.LinkForPath(workspaceName);
  if (!link || revision <= 0) return TavrinResult(ResultCode::InvalidParameters);
  const std::string repositoryPath = link->WorkspaceNameToRepositoryName(workspaceName);
  // The path is worked out here rather than returned by the pull, so PulledRevisionPath has to
  // agree with the place where the host puts the file. It is set before the pull and therefore
  // filled in even when the pull fails; callers go by the result code.
  localPath = PulledRevisionPath(*link, repositoryPath, static_cast<std::uint32_t>(revision));
  const TavrinResult pulled = host_.PullRevision(*link, repositoryPath, Utils::GenerateUID(repositoryPath),
                                                 static_cast<std::uint32_t>(revision), request, true);
  if (pulled.Code != ResultCode::Ok) return pulled;
  return TavrinResult(ResultCode::Ok);
}

// Turns one side of a comparison into a local path and a text for the tool to show. Both outputs
// are cleared first, so nothing from an earlier call is left in them. Ok does not promise that the
// file exists: CompareAgainst checks that once both sides are prepared.
TavrinResult MergeTools::PrepareCompareAgainstFile(const CompareSource& source, Request& request,
                                                   std::string& localPath, std::string& description) {
  localPath.clear();
  description.clear();
  if (IsBlank(source.Path)) return TavrinResult(ResultCode::InvalidParameters);
  switch (source.Kind) {
    case CompareSourceKind::LocalFile:
      localPath = description = source.Path;
      return TavrinResult(ResultCode::Ok);
    case CompareSourceKind::DepotRevision: {
      const TavrinResult pulled = MaterializeDepotRevision(source.Path, source.Revision, request, localPath);
      if (pulled.Code != ResultCode::Ok) return pulled;
      const auto link = host_.LinkForPath(source.Path);
      description =
          ToolFileNameOf(link->WorkspaceNameToRepositoryName(source.Path)) + "#" + std::to_string(source.Revision);
      return pulled;
    }
    case CompareSourceKind::StashFile:
    case CompareSourceKind::ChangeListRevisionFile: {
      if (!source.Stash) return TavrinResult(ResultCode::InvalidParameters);
      const StashChangeList& stash = *source.Stash;
      // Without an explicit revision the stash itself is the one compared. Either way its GUID
      // must be among those the stash says it contains, so a revision of another stash cannot be
      // paired with this one.
      const StashChangeList& chosen = source.StashRevision ? *source.StashRevision : stash;
      if (IsBlankToolText(stash.GUID) || IsBlankToolText(chosen.GUID) || !stash.DoesContainRevision(*chosen.GUID))
        return TavrinResult(ResultCode::InvalidParameters);
      if (source.Kind == CompareSourceKind::ChangeListRevisionFile && !chosen.IsChangeListRevision)
        return TavrinResult(ResultCode::InvalidParameters);
      // The path must match an operation of the chosen revision exactly, and the operation must be
      // an "add" or an "edit"; others are refused. The loop runs over a copy of the list, but the
      // copied pointers refer to the operations that the chosen revision still holds, so the raw
      // pointer outlives the loop.
      const StashChangeList::Operation* found = nullptr;
      for (const auto& operation : chosen.StashOperations.value_or(StashChangeList::OperationList()))
        if (operation && operation->WorkspaceFile.value_or("") == source.Path) {
          found = operation.get();
          break;
        }
      if (!found || (found->Op.value_or("") != "add" && found->Op.value_or("") != "edit"))
        return TavrinResult(ResultCode::InvalidParameters);
      // Files are pulled only when neither the stash nor the chosen revision is local; one local
      // flag is enough to use the stash folder as it is.
      if (!chosen.IsLocal && !stash.IsLocal) {
        const TavrinResult pulled = host_.PullStashFiles(request, stash, chosen);
        if (pulled.Code != ResultCode::Ok) return pulled;
      }
      const auto folder = host_.StashFolder(chosen);
      // The path is joined to the stash folder only in its confined form. An empty result would
      // name the folder itself and not a file, so it is refused too.
      const auto relative = host_.Confine(source.Path, nullptr);
      if (!folder || !relative || relative->empty()) return TavrinResult(ResultCode::InvalidParameters);
      localPath = relative->JoinTo(*folder);
      // Earlier revisions are numbered by their place in the list, from 1, and the stash itself
      // comes after them. With three previous revisions, the second one is shown as #2 and the
      // stash itself as #4.
      std::int32_t number = 1;
      const auto& previous = stash.PreviousRevisions.value_or(StashChangeList::RevisionList());
      if (source.StashRevision && *chosen.GUID != *stash.GUID) {
        for (std::size_t i = 0; i < previous.size(); ++i)
          if (previous[i] && previous[i]->GUID == chosen.GUID) number = static_cast<std::int32_t>(i) + 1;
      } else {
        number = static_cast<std::int32_t>(previous.size()) + 1;
      }
      description = std::string(source.Kind == CompareSourceKind::StashFile ? "stash" : "changelist revision") + " " +
                    stash.Name().value_or("") + "#" + std::to_string(number) + " " + source.Path;
      return TavrinResult(ResultCode::Ok);
    }
  }
  return TavrinResult(ResultCode::InvalidParameters);
}

// Runs on the request only until the tool has started: Ok means that it was launched, not that the
// user has finished or that it ended well.
TavrinResult MergeTools::CompareAgainst(RequestCompareAgainst& request) {
  // Clearing has to come before the sides are prepared, because pulled revisions are placed under
  // the temporary folder and would be lost to a later clearing.
  host_.ClearTemporaryFiles();
  if (!request.DiffTool) return TavrinResult(ResultCode::InvalidParameters);
  // The extensions are compared on the source paths, before anything is pulled, so a mismatched
  // pair costs no transfer.
  if (LowerExtensionOf(request.Left.Path) != LowerExtensionOf(request.Right.Path))
    return TavrinResult(ResultCode::InvalidParameters);
  std::string leftPath, leftDesc, rightPath, rightDesc;
  TavrinResult prepared = PrepareCompareAgainstFile(request.Left, request, leftPath, leftDesc);
  if (prepared.Code != ResultCode::Ok) return prepared;
  prepared = PrepareCompareAgainstFile(request.Right, request, rightPath, rightDesc);
  if (prepared.Code != ResultCode::Ok) return prepared;
  if (!LocalFileExists(leftPath) || !LocalFileExists(rightPath)) return TavrinResult(ResultCode::InvalidParameters);

  const Tool& tool = *request.DiffTool;
  // The executable can refer to the workspace path alone; the file and description placeholders
  // are offered only to the arguments. An unset executable becomes empty text here and ends as
  // CannotFindDiffTool.
  const ToolCommand::Placeholders workspaceOnly = {{ToolCommand::kWorkspacePath, host_.WorkspacePath()}};
  const auto executable =
      ResolveExecutablePath(ToolCommand::Substitute(tool.CompareExecutable.value_or(""), workspaceOnly));
  if (!executable) return TavrinResult(ResultCode::CannotFindDiffTool);
  ProcessLaunch launch;
  launch.Program = *executable;
  launch.Arguments = ToolCommand::BuildArguments(tool.CompareArguments.value_or(""),
                                                 {{ToolCommand::kFile1, leftPath},
                                                  {ToolCommand::kFile1Desc, leftDesc},
                                                  {ToolCommand::kFile2, rightPath},
                                                  {ToolCommand::kFile2Desc, rightDesc},
                                                  {ToolCommand::kWorkspacePath, host_.WorkspacePath()}});
  // The tool starts in its own folder when that is a directory. A program path without a folder
  // has an empty parent, which fails the test and leaves the working directory unset.
  const std::string folder = fs::path(*executable).parent_path().string();
  std::error_code ec;
  if (fs::is_directory(folder, ec)) launch.WorkingDirectory = folder;
  launch.DiscardOutput = true;
  std::string error;
  auto tool_process = ChildProcess::Start(launch, &error);
  if (!tool_process) {
    DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_FailedToLaunchTheComparisonToolException,
                                 error);
    return TavrinResult(ResultCode::Failed);
  }
  // The comparison outlives the request; the launcher reaps the tool when it ends.
  tool_process->Detach();
  return TavrinResult(ResultCode::Ok);
}

// Resolves the tool, decides which file will hold the merge result, and builds the arguments. It
// runs nothing. On nullopt the reason is in failure; on success failure is left as it was, so it
// has no meaning then.
std::optional<MergeTools::PreparedCommand> MergeTools::PrepareMergeCommand(
    RequestMergeAgainst& request, const std::optional<std::string>& executable,
    const std::optional<std::string>& arguments, const std::string& workspaceFile, const std::string& targetFile,
    const std::string& commonFile, const std::string& workspaceDesc, const std::string& targetDesc,
    const std::string& commonDesc, TavrinResult& failure) {
  PreparedCommand command;
  {
    // The name is built from the UTC time of day down to milliseconds: at 14:30:25.120 it is
    // "merge143025120.tmp". The folder is put in front without a separator, so TemporaryFolder has
    // to end with a slash for the file to land inside it.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    command.OutputPath = host_.TemporaryFolder() + "merge" + std::to_string(utc.tm_hour) + std::to_string(utc.tm_min) +
                         std::to_string(utc.tm_sec) + std::to_string(millis) + ".tmp";
  }
  if (IsBlankToolText(executable) || IsBlankToolText(arguments)) {
    failure = TavrinResult(ResultCode::FailedToRunDiffTool);
    return std::nullopt;
  }
  const ToolCommand::Placeholders workspaceOnly = {{ToolCommand::kWorkspacePath, host_.WorkspacePath()}};
  const auto resolved = ResolveExecutablePath(ToolCommand::Substitute(*executable, workspaceOnly));
  if (!resolved) {
    failure = TavrinResult(ResultCode::CannotFindDiffTool);
    return std::nullopt;
  }
  command.Executable = *resolved;
  try {
    // A tool whose arguments name the merge file gets a separate output file. It starts as a copy
    // of the seed, or of the common ancestor when no seed is given, so the output exists even
    // before the tool writes. For that reason callers also need exit code 0 to call the merge
    // done.
    if (ToolCommand::Contains(*arguments, ToolCommand::kMergeFile)) {
      const std::string seed = IsBlank(request.MergeSeedPath) ? commonFile : request.MergeSeedPath;
      if (!LocalFileExists(seed)) {
        failure = TavrinResult(ResultCode::Failed);
        return std::nullopt;
      }
      // Both filesystem calls are the throwing overloads, so a folder that cannot be created and a
      // copy that fails end in the same handler and give Failed.
      fs::create_directories(fs::path(command.OutputPath).parent_path());
      fs::copy_file(seed, command.OutputPath, fs::copy_options::overwrite_existing);
    } else {
      // The tool writes its result into the common-ancestor file.
      command.OutputPath = commonFile;
    }
  } catch (const std::exception&) {
    DiagLogExtensions::DiagError(host_.Logger(),
                                 DiagTextId::Workspace_Log_FailedToSetUpATemporaryFileForTheMergeResult);
    failure = TavrinResult(ResultCode::Failed);
    return std::nullopt;
  }
  command.Arguments = ToolCommand::BuildArguments(*arguments, {{ToolCommand::kWorkspaceFile, workspaceFile},
                                                               {ToolCommand::kCommonFile, commonFile},
                                                               {ToolCommand::kTargetFile, targetFile},
                                                               {ToolCommand::kWorkspaceDesc, workspaceDesc},
                                                               {ToolCommand::kCommonDesc, commonDesc},
                                                               {ToolCommand::kTargetDesc, targetDesc},
                                                               {ToolCommand::kMergeFile, command.OutputPath},
                                                               {ToolCommand::kWorkspacePath, host_.WorkspacePath()}});
  return command;
}

// Returns a value only when the tool could not be started. In the other cases it returns nullopt
// and the caller judges by exitCode, which stays -1 after a cancel and so cannot be taken for a
// success.
std::optional<TavrinResult> MergeTools::RunMergeCommand(RequestMergeAgainst& request, const PreparedCommand& command,
                                                        std::int32_t& exitCode) {
  request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_WaitingForMergeApplication), std::nullopt);
  exitCode = -1;
  ProcessLaunch launch;
  launch.Program = command.Executable;
  launch.Arguments = command.Arguments;
  launch.DiscardOutput = true;
  std::string error;
  auto process = ChildProcess::Start(launch, &error);
  if (!process) {
    DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_FailedToRunProcessException,
                                 command.Executable, error);
    return TavrinResult(ResultCode::FailedToRunDiffTool);
  }
  // The wait is cut into one-second steps so that the server is pinged and a cancel noticed while
  // the user works in the tool. The owner's flag counts as well, since a merge may run on behalf
  // of another request.
  while (!process->WaitFor(std::chrono::seconds(1))) {
    host_.PingServerIfNecessary();
    if (request.Cancel || (request.Owner && request.Owner->Cancel)) {
      // The tool is left running (the user may still be working in it); it is reaped when it ends.
      process->Detach();
      return std::nullopt;
    }
  }
  exitCode = *process->ExitCode();
  DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_ProcessHasReturnedResultCode,
                              command.Executable, exitCode);
  return std::nullopt;
}

// Ok means that no step failed, not that there is a merged file: a tool that exits with another
// code than 0 and a cancelled wait also return Ok. Callers have to read the outcome from the
// request, which is filled in only for a finished merge.
TavrinResult MergeTools::MergeAgainst(RequestMergeAgainst& request) {
  if (LowerExtensionOf(request.WorkspaceSide.Path) != LowerExtensionOf(request.TargetSide.Path))
    return TavrinResult(ResultCode::Failed);
  host_.ClearTemporaryFiles();

  // A repository side is always described by its prefix, name and revision, as in "Merge with:
  // a.cpp#7". A local side shows its bare path, except for the workspace side, which keeps its
  // prefix. The array order of workspace, target, ancestor is relied on by the index uses below.
  struct Side {
    const MergeSource* Source;
    const char* Prefix;
    bool PrefixLocal;
    std::string Path, Description;
  };
  Side sides[3] = {{&request.WorkspaceSide, "Your file: ", true, {}, {}},
                   {&request.TargetSide, "Merge with: ", false, {}, {}},
                   {&request.CommonAncestorSide, "Common ancestor: ", false, {}, {}}};
  for (Side& side : sides) {
    if (side.Source->FromDepot) {
      const TavrinResult pulled =
          MaterializeDepotRevision(side.Source->Path, side.Source->Revision, request, side.Path);
      if (pulled.Code != ResultCode::Ok) return pulled;
      const auto link = host_.LinkForPath(side.Source->Path);
      side.Description = side.Prefix + ToolFileNameOf(link->WorkspaceNameToRepositoryName(side.Source->Path)) + "#" +
                         std::to_string(side.Source->Revision);
    } else {
      side.Path = side.Source->Path;
      side.Description = side.PrefixLocal ? side.Prefix + side.Path : side.Path;
    }
  }
  for (const Side& side : sides)
    if (!LocalFileExists(side.Path)) return TavrinResult(ResultCode::Failed);

  const Tool* tool = request.MergeTool ? &*request.MergeTool : nullptr;
  if (!tool) return TavrinResult(ResultCode::FailedToRunDiffTool);
  // The merge is reported as three-way only when both three-way values are set and the request
  // does not ask for two-way. The executable and the arguments each fall back to the plain merge
  // setting by themselves, so a tool with only plain settings still runs, with ThreeWay false.
  const bool threeWayValues =
      !IsBlankToolText(tool->ThreeWayMergeExecutable) && !IsBlankToolText(tool->ThreeWayMergeArguments);
  const bool threeWay = !request.TwoWayOnly && threeWayValues;
  const std::optional<std::string> executable = request.TwoWayOnly || IsBlankToolText(tool->ThreeWayMergeExecutable)
                                                    ? tool->MergeExecutable
                                                    : tool->ThreeWayMergeExecutable;
  const std::optional<std::string> arguments = request.TwoWayOnly || IsBlankToolText(tool->ThreeWayMergeArguments)
                                                   ? tool->MergeArguments
                                                   : tool->ThreeWayMergeArguments;
  // Called only after exit code 0 with the output file in place. In every other ending these
  // request fields keep the values they came in with.
  auto finish = [&](const PreparedCommand& command, bool autoMerged, bool asThreeWay) {
    request.MergeOutcome = 0;
    request.MergedOutputPath = command.OutputPath;
    request.TargetRevision = request.TargetSide.Revision;
    request.AutoMerged = autoMerged;
    request.ThreeWay = asThreeWay;
  };

  // The automatic attempt is optional. If its command cannot be prepared, or the tool ends without
  // success, control falls through to the interactive merge below, so that preparation error is
  // dropped. A tool that cannot be started does end the request.
  if (request.TryAutoMerge && tool->SupportsAutoMerge && !IsBlankToolText(tool->AutoMergeExecutable) &&
      !IsBlankToolText(tool->AutoMergeArguments)) {
    TavrinResult ignored(ResultCode::Ok);
    if (const auto command = PrepareMergeCommand(request, tool->AutoMergeExecutable, tool->AutoMergeArguments,
                                                 sides[0].Path, sides[1].Path, sides[2].Path, sides[0].Description,
                                                 sides[1].Description, sides[2].Description, ignored)) {
      std::int32_t exitCode = -1;
      if (auto failure = RunMergeCommand(request, *command, exitCode)) return *failure;
      if (exitCode == 0 && LocalFileExists(command->OutputPath)) {
        finish(*command, true, false);
        return TavrinResult(ResultCode::Ok);
      }
      // Without this test a cancel during the automatic attempt would open the interactive tool,
      // because its exit code of -1 looks like an ordinary failed attempt.
      if (request.Cancel || (request.Owner && request.Owner->Cancel)) return TavrinResult(ResultCode::Ok);
    }
  }

  TavrinResult failure(ResultCode::FailedToRunDiffTool);
  const auto command = PrepareMergeCommand(request, executable, arguments, sides[0].Path, sides[1].Path, sides[2].Path,
                                           sides[0].Description, sides[1].Description, sides[2].Description, failure);
  if (!command) return failure;
  std::int32_t exitCode = -1;
  if (auto runFailure = RunMergeCommand(request, *command, exitCode)) return *runFailure;
  if (exitCode == 0 && LocalFileExists(command->OutputPath)) finish(*command, false, threeWay);
  return TavrinResult(ResultCode::Ok);
}

// Shared by accepting a merge and forcing a revision. When the host refuses the revision, the
// flags stay unchanged and the callers stop before saving. Of a file with 5 revisions, recording 5
// marks it as being at the latest, and recording 4 does not.
bool MergeTools::RecordRevision(WorkspaceFile& file, std::int32_t revision) {
  if (!host_.SetCurrentRevision(file, revision)) return false;
  file.SetFlag(kPresentOnWorkspace, true);
  host_.SetAtLatest(file, revision == file.RevisionCount());
  return true;
}

// Reports problems to the log alone, as there is no result to return. The merged file and the
// workspace file are both checked before anything is copied.
void MergeTools::AcceptMergeResult(const RequestAcceptMergeResult& request) {
  const auto* logger = host_.Logger();
  DiagLogExtensions::DiagInfo(
      logger, DiagTextId::Workspace_Log_UpdatingFileWithTheMergedResultAndUpdatingTheCurrentRevisionNumberTo,
      request.FileName, request.Revision);
  if (!LocalFileExists(request.MergedOutputPath)) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_UnableToLocateTheMergeFile,
                                 request.MergedOutputPath);
    return;
  }
  const auto file = host_.GetOrCreateFile(request.FileName);
  if (!file) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_InvalidWorkspaceFileSpecified, request.FileName);
    return;
  }
  std::string reason;
  if (!host_.CopyFileIntoWorkspace(request.MergedOutputPath, request.FileName, reason)) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToCopyTheMergeResultOverWorkspaceFileException,
                                 request.MergedOutputPath, request.FileName, reason);
    return;
  }
  // This must follow the copy, since the merged output may itself lie in the temporary folder.
  host_.ClearTemporaryFiles();
  if (!RecordRevision(*file, request.Revision)) return;
  // The file now holds merged content, so it is marked dirty and its old hints are dropped before
  // it is reconciled; the revisions are saved last, after the state has settled.
  file->SetDirty();
  file->RemoveReconcileHints();
  host_.ReconcileFile(*file);
  host_.SaveFileRevisions();
}

// Changes only the recorded revision; no content is copied or pulled, and unlike an accepted merge
// the file is not marked dirty here. The reconcile afterwards looks at the file again under its
// new number.
void MergeTools::ForceRevisionOnFile(const RequestForceRevisionOnFile& request) {
  const auto* logger = host_.Logger();
  const auto file = host_.GetOrCreateFile(request.FileName);
  if (!file) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_InvalidWorkspaceFileWasSpecified, request.FileName);
    return;
  }
  // Valid numbers run from 0 to the revision count, both included: with 5 revisions, 0 and 5 pass
  // while 6 and -1 are logged and refused.
  if (request.Revision > file->RevisionCount() || request.Revision < 0) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_InvalidRevisionWasSpecified, request.Revision);
    return;
  }
  DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_UpdatingFileRevisionNumberTo, request.FileName,
                              request.Revision);
  if (!RecordRevision(*file, request.Revision)) return;
  file->RemoveReconcileHints();
  host_.ReconcileFile(*file);
  host_.SaveFileRevisions();
  host_.RaiseChangeListsUpdated();
}

}  // namespace tavrin
