// The workspace change-list and submit requests of WorkspaceHelper: create, delete, edit, show,
// list and move between workspace change lists, the change-list status reply, and submitting a
// change list or chosen files. Also the member tables of their records.
#include <cctype>
#include <exception>
#include <string>

#include "Common/Json/JsonUtils.h"
#include "Common/base/TavrinRequest.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "WorkspaceHelper/WorkspaceHelper.h"

namespace tavrin {

using WH = WorkspaceHelper;

namespace {

// Null and whitespace-only text count as the same thing. A caller that has passed this check may
// dereference the optional, as ProcessEditChangelist does with the description.
bool Blank(const std::optional<std::string>& text) { return !text || IsBlank(*text); }

// A description longer than the server takes: the refusal that names the limit, else nothing.
std::shared_ptr<TavrinResult> RefuseLongDescription(const std::optional<std::string>& description) {
  // A missing description passes: create and submit turn it into empty text later, and edit has
  // refused a blank one before it gets here.
  if (!description) return nullptr;
  // Counted in UTF-16 units, not bytes, so size() would give another number for text outside
  // ASCII. A length equal to the limit passes; one unit more is refused.
  const std::size_t length = TavrinRequest::Validation::Utf16Length(*description);
  if (length <= TavrinRequest::Validation::MaxDescriptionLength) return nullptr;
  return WorkspaceHelper::Refuse("description holds at most " +
                                 std::to_string(TavrinRequest::Validation::MaxDescriptionLength) + " characters (" +
                                 std::to_string(length) + " given).");
}

// Shared by delete, edit and submit; show and move word their own refusals. The id is echoed
// trimmed, so " 12 " reads "changelist not found: 12", and a null id leaves the end of the line
// empty.
std::shared_ptr<TavrinResult> ChangeListNotFound(const std::optional<std::string>& clid) {
  return WorkspaceHelper::Refuse("changelist not found: " + std::string(TrimBlank(clid.value_or(std::string()))));
}

// A workspace change list by its id (blanks around the digits allowed), or by its name as the listings print it:
// "default" (id 0) or "CL-<id>", in any letter case.
bool ParseClid(const std::optional<std::string>& text, std::uint64_t& id) {
  // The match on the default name below returns true without assigning id, and relies on this
  // zero. As 0 is also a valid answer, callers must go by the return value and not by id.
  id = 0;
  if (!text) return false;
  // Plain digits are tried first; the two printed forms are looked at when this fails.
  if (WorkspaceCL::TryParseId(*text, id)) return true;
  const std::string_view name = TrimBlank(*text);
  if (NameComparison::EqualsIgnoreCase(name, WorkspaceCL::DefaultName)) return true;
  constexpr std::string_view kPrefix = "CL-";
  // The order of the tests matters. The size test makes sure a character follows the prefix, so
  // "CL-" alone fails and the index is in range. The digit test keeps out "CL- 7", since the id
  // parser itself allows blanks around digits. The cast is needed because isdigit is undefined for
  // negative char values. Traced for "cl-42": size 5 is more than 3, "cl-" matches ignoring case,
  // '4' is a digit, and "42" is parsed to 42.
  return name.size() > kPrefix.size() && NameComparison::EqualsIgnoreCase(name.substr(0, kPrefix.size()), kPrefix) &&
         std::isdigit(static_cast<unsigned char>(name[kPrefix.size()])) &&
         WorkspaceCL::TryParseId(name.substr(kPrefix.size()), id);
}

}  // namespace

// ---- Record tables ----

TAVRIN_JSON_CONTRACT(WorkspaceHelper::CreateChangelistParams) {
  using R = WH::CreateChangelistParams;
  // The function-local static is built on the first call, once even with several threads, and
  // later calls return the same object. The quoted member names are the names in the JSON text, so
  // renaming one changes what callers must send.
  static const json::TypeInfo& info =
      json::RecordContract<R>("CreateChangelistParams").Member("Description", &R::Description).Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::DeleteChangelistParams) {
  using R = WH::DeleteChangelistParams;
  static const json::TypeInfo& info =
      json::RecordContract<R>("DeleteChangelistParams").Member("CLID", &R::CLID).Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::EditChangelistParams) {
  using R = WH::EditChangelistParams;
  static const json::TypeInfo& info = json::RecordContract<R>("EditChangelistParams")
                                          .Member("CLID", &R::CLID)
                                          .Member("Description", &R::Description)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::ShowChangelistParams) {
  using R = WH::ShowChangelistParams;
  // CLID is text here as in the other requests, so ParseClid can take a number or a printed name
  // from it.
  static const json::TypeInfo& info = json::RecordContract<R>("ShowChangelistParams")
                                          .Member("CLID", &R::CLID)
                                          .Member("IncludeOperations", &R::IncludeOperations)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::ShowChangelistResult) {
  using R = WH::ShowChangelistResult;
  // HostResult is named as the base record, so the reply is described as a host result with these
  // three members of its own.
  static const json::TypeInfo& info = json::RecordContract<R>("ShowChangelistResult")
                                          .Member("ChangeList", &R::ChangeList)
                                          .Member("OperationCount", &R::OperationCount)
                                          .Member("Operations", &R::Operations)
                                          .Base<WH::HostResult>()
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListChangelistsParams) {
  // The request has no members. Its table still lets ProcessListChangelists check that the payload
  // parses.
  static const json::TypeInfo& info = json::RecordContract<WH::ListChangelistsParams>("ListChangelistsParams").Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListChangelistsResult) {
  using R = WH::ListChangelistsResult;
  static const json::TypeInfo& info = json::RecordContract<R>("ListChangelistsResult")
                                          .Member("ChangeLists", &R::ChangeLists)
                                          .Base<WH::HostResult>()
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::SubmitWorkspaceCLParams) {
  using R = WH::SubmitWorkspaceCLParams;
  static const json::TypeInfo& info = json::RecordContract<R>("SubmitWorkspaceCLParams")
                                          .Member("CLID", &R::CLID)
                                          .Member("Description", &R::Description)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::SubmitWorkspaceFilesParams) {
  using R = WH::SubmitWorkspaceFilesParams;
  static const json::TypeInfo& info = json::RecordContract<R>("SubmitWorkspaceFilesParams")
                                          .Member("Files", &R::Files)
                                          .Member("Description", &R::Description)
                                          .Build();
  return info;
}

void WorkspaceHelper::RegisterChangeListContracts() {
  // The lambda runs once, when the static is initialised, and concurrent first callers wait for it
  // to end. Later calls cost a check, which is why the reply builders can call this freely. A
  // record table added above needs its own line here to be registered with the rest.
  static const bool done = [] {
    (void)json::ContractOf<CreateChangelistParams>();
    (void)json::ContractOf<DeleteChangelistParams>();
    (void)json::ContractOf<EditChangelistParams>();
    (void)json::ContractOf<ShowChangelistParams>();
    (void)json::ContractOf<ShowChangelistResult>();
    (void)json::ContractOf<ListChangelistsParams>();
    (void)json::ContractOf<ListChangelistsResult>();
    (void)json::ContractOf<SubmitWorkspaceCLParams>();
    (void)json::ContractOf<SubmitWorkspaceFilesParams>();
    // The value carries no meaning; it gives the static something to be initialised with.
    return true;
  }();
  (void)done;
}

// ---- Shared operations ----

std::vector<std::shared_ptr<WorkspaceHelper::UEWorkspaceCL>> WorkspaceHelper::FetchAllChangelists() {
  // With no workspace loaded the list is empty and no error is raised, so callers that need a
  // refusal check LoadedWorkspace themselves. Null entries are skipped, and the others are wrapped
  // as clones, apart from the objects the workspace holds.
  std::vector<std::shared_ptr<UEWorkspaceCL>> out;
  auto workspace = LoadedWorkspace();
  if (!workspace) return out;
  for (const auto& changeList : workspace->ChangeLists().GetAllWorkspaceCLs())
    if (changeList) out.push_back(std::make_shared<UEWorkspaceCL>(changeList->CloneMe()));
  return out;
}

// The common answer of create, delete, edit, move and the status request. Its code is Ok whatever
// happened before, so a caller that must report a failure has to return before calling it. The
// three parts look up the loaded workspace separately; with none loaded, the change lists and file
// operations come out empty.
std::shared_ptr<WorkspaceHelper::UpdateChangelistsStatusResult> WorkspaceHelper::ChangelistsStatusReply() {
  RegisterChangeListContracts();
  auto reply = std::make_shared<UpdateChangelistsStatusResult>(ResultCode::Ok);
  reply->ChangeLists = FetchAllChangelists();
  if (auto workspace = LoadedWorkspace()) reply->Stashes = workspace->Stashes().GetAllLocalStashes();
  reply->RepositoryFileOps = FetchAllRepositoryFileOperations();
  return reply;
}

// ---- Requests ----

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessCreateChangelist(std::string_view payload) {
  auto params = ReadParams<CreateChangelistParams>(payload, "CreateChangelist");
  if (!params) return Refuse("invalid request data.");
  // The payload is judged before the workspace is looked up, so an overlong description gets its
  // own refusal even with no workspace loaded.
  if (auto refused = RefuseLongDescription(params->Description)) return refused;
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  // 0 belongs to the default change list, so it cannot be a new id and serves here as the sign
  // that none was obtained. That case is answered as a lost connection, before anything is
  // created.
  const std::uint64_t id = workspace->ChangeLists().FindNewChangeListId();
  if (id == 0) return std::make_shared<TavrinResult>(ResultCode::ConnectionLost);
  // The change list is created by a direct call, where edit and delete queue a request and wait
  // for it. A missing description becomes empty text.
  if (!workspace->ChangeLists().CreateWorkspaceCL(id, params->Description.value_or(std::string())))
    return std::make_shared<TavrinResult>(ResultCode::Failed);
  return ChangelistsStatusReply();
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessDeleteChangelist(std::string_view payload) {
  // An exception thrown while deleting, std::exception or derived from it, becomes a reply with
  // its message, so it does not leave the handler.
  try {
    auto params = ReadParams<DeleteChangelistParams>(payload, "DeleteChangelist");
    if (!params) return Refuse("invalid request data.");
    std::uint64_t id = 0;
    // A null CLID fails the parse too, so missing and malformed ids share this one answer.
    if (!ParseClid(params->CLID, id)) return Refuse("invalid CLID");
    auto workspace = LoadedWorkspace();
    if (!workspace) return NotLoaded();
    auto changeList = workspace->GetWorkspaceCL(id);
    if (!changeList) return ChangeListNotFound(params->CLID);
    auto request = std::make_shared<RequestDeleteWorkspaceCL>();
    request->ChangeList = changeList->CloneMe();
    request->RevertFiles = false;
    // The reply's lists show whether the change list went away.
    const ResultPtr outcome = WaitForRequestToProcess(workspace, request);
    // A failed delete is logged and the status reply still goes out with code Ok. Callers learn
    // the outcome by looking for the id in the returned change lists.
    if (outcome && !outcome->Succeeded()) LogWarn("Deleting the change list did not succeed: " + outcome->ToString());
    return ChangelistsStatusReply();
  } catch (const std::exception& error) {
    LogError(std::string("Exception: ") + error.what());
    // The value -2 goes through uint32 first, where it wraps to 4294967294, and that number
    // becomes the result code.
    return std::make_shared<TavrinResult>(static_cast<ResultCode>(static_cast<std::uint32_t>(-2)), error.what());
  }
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessEditChangelist(std::string_view payload) {
  auto params = ReadParams<EditChangelistParams>(payload, "EditChangelistParams");
  if (!params) return Refuse("invalid request data.");
  // Checked apart from the parse so the two cases read differently: null or "  " gives "missing
  // CLID", while "abc" gives "invalid CLID".
  if (Blank(params->CLID)) return Refuse("missing CLID");
  if (Blank(params->Description)) return Refuse("missing description");
  if (auto refused = RefuseLongDescription(params->Description)) return refused;
  std::uint64_t id = 0;
  if (!ParseClid(params->CLID, id)) return Refuse("invalid CLID");
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  auto changeList = workspace->GetWorkspaceCL(id);
  if (!changeList) return ChangeListNotFound(params->CLID);
  // Two tests for one rule. The id catches "0" and "default" from the caller; the name catches a
  // change list that is called the default one under another id.
  if (id == 0 || NameComparison::EqualsIgnoreCase(changeList->Name(), WorkspaceCL::DefaultName))
    return Refuse("default changelist cannot be modified");
  auto request = std::make_shared<RequestEditWorkspaceCL>();
  request->ChangeList = changeList->CloneMe();
  // The dereference relies on the blank check above, which has already refused a null description.
  request->Description = *params->Description;
  const ResultPtr outcome = WaitForRequestToProcess(workspace, request);
  // As with delete, a failure is logged and the answer is still the status reply. The caller sees
  // it by the description being unchanged in the lists.
  if (outcome && !outcome->Succeeded()) LogWarn("Editing the change list did not succeed: " + outcome->ToString());
  return ChangelistsStatusReply();
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessShowChangelist(std::string_view payload) {
  RegisterChangeListContracts();
  auto params = ReadParams<ShowChangelistParams>(payload, "ShowChangelistParams");
  if (!params) return Refuse("invalid request data.");
  if (Blank(params->CLID)) return Refuse("missing CLID");
  std::uint64_t id = 0;
  if (!ParseClid(params->CLID, id)) return Refuse("invalid CLID");
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  auto found = workspace->GetWorkspaceCL(id);
  // From here on the reply works on a clone, so the file ids and the change list shown come from
  // the same moment.
  if (!found) return Refuse("unknown changelist");
  auto reply = std::make_shared<ShowChangelistResult>(ResultCode::Ok);
  reply->ChangeList = found->CloneMe();
  const std::vector<std::uint64_t> files = reply->ChangeList->GetCopyOfAllFileWUIDs();
  // The count has two meanings. Without operations it is the number of files; with them it is the
  // number of operations listed. Three files with 2, 1 and 1 operations give 3 here and 4 at the
  // end.
  if (!params->IncludeOperations) {
    reply->OperationCount = static_cast<std::int32_t>(files.size());
    return reply;
  }
  // An empty change list returns before the refresh, which would have nothing to add to the reply.
  if (files.empty()) return reply;
  (void)WaitForRequestToProcess(workspace, std::make_shared<RequestRefreshFileOperations>());
  // Copied once after the refresh, so the same user and workspace name are compared for each file
  // below.
  const WorkspaceDesc settings = workspace->Settings();
  for (std::uint64_t wuid : files) {
    // The workspace's own operations come first. The wider search by user and workspace name runs
    // when there are none, so the two sources are not mixed for one file.
    FileOperationArray operations = workspace->FileOps().GetAllLocalFileOpsForWUID(wuid);
    if (operations.empty()) {
      // Operations of this user and workspace name that the model does not count as its own.
      for (const auto& operation : workspace->FileOps().GetAllFileOpsForWUID(wuid).value_or(FileOperationArray()))
        if (operation && operation->U == settings.Username && operation->W == settings.Name)
          operations.push_back(operation);
    }
    for (const auto& operation : operations)
      if (operation) reply->Operations->push_back(std::make_shared<FileOperation>(operation->CloneMe()));
  }
  // Taken from the finished list, so null entries skipped above are not counted.
  reply->OperationCount = static_cast<std::int32_t>(reply->Operations->size());
  return reply;
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessListChangelists(std::string_view payload) {
  RegisterChangeListContracts();
  // The parsed value is not kept; the test is whether the payload can be read at all.
  if (!Utils::DeserializeFromJsonString<ListChangelistsParams>(payload)) {
    LogError("Failed to deserialize 'ListChangelistsParams'");
    return Refuse("invalid request data.");
  }
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  auto reply = std::make_shared<ListChangelistsResult>(ResultCode::Ok);
  // The entries are plain WorkspaceCL clones, unlike the UEWorkspaceCL entries of the status
  // reply.
  for (const auto& changeList : workspace->ChangeLists().GetAllWorkspaceCLs())
    if (changeList) reply->ChangeLists->push_back(std::make_shared<WorkspaceCL>(changeList->CloneMe()));
  return reply;
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessMoveToChangelist(std::string_view payload) {
  auto params = Utils::DeserializeFromJsonString<MoveToChangelistParams>(payload);
  if (!params) {
    LogError("Failed to deserialize 'MoveToChangelistParams'");
    return Refuse("Invalid request data.");
  }
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  std::uint64_t id = 0;
  std::shared_ptr<WorkspaceCL> target;
  if (ParseClid(params->CLID, id)) target = workspace->GetWorkspaceCL(id);
  // target stays null both when the id cannot be parsed and when no such change list exists, so
  // one refusal covers the two cases.
  if (!target) return Refuse("Invalid change list Id.");
  auto request = std::make_shared<RequestMoveFileOpsToWorkspaceCL>();
  // CollectIds needs somewhere to put directory ids. It stays empty, because no directory list is
  // passed.
  std::vector<std::uint64_t> directoryIds;
  // A path outside the workspace is refused, never cut into a workspace name.
  if (auto refused = CollectIds(params->Files, nullptr, request->FileWUIDs, directoryIds)) return refused;
  request->TargetChangeList = target->CloneMe();
  request->Description = params->Description.value_or(std::string());
  const ResultPtr result = WaitForRequestToProcess(workspace, request);
  if (!result) return std::make_shared<TavrinResult>(ResultCode::Failed);
  // Unlike edit and delete, a failed move is returned as it is; the status lists go out after a
  // success.
  if (!result->Succeeded()) return result;
  return ChangelistsStatusReply();
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessSubmitWorkspaceChangelist(std::string_view payload) {
  auto params = ReadParams<SubmitWorkspaceCLParams>(payload, "Submit");
  if (!params) return Refuse("invalid request data.");
  if (auto refused = RefuseLongDescription(params->Description)) return refused;
  std::uint64_t id = 0;
  if (!ParseClid(params->CLID, id)) return Refuse("invalid CLID");
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  auto changeList = workspace->GetWorkspaceCL(id);
  if (!changeList) return ChangeListNotFound(params->CLID);
  // Answered here, before a request is queued, so the caller gets a text that names the change
  // list and says what to do, with the code for an invalid file operation.
  if (changeList->GetCopyOfAllFileWUIDs().empty())
    return std::make_shared<TavrinResult>(ResultCode::InvalidFileOperation,
                                          "nothing to submit: the changelist " + changeList->Name() +
                                              " holds no file operations (add, edit or delete files first).");
  auto request = std::make_shared<RequestSubmitWorkspaceCL>();
  request->ChangeList = changeList->CloneMe();
  request->Description = params->Description.value_or(std::string());
  // The submit's own result is the reply, whether it succeeded or failed. A wait that ends with no
  // result is turned into a failure with a text.
  const ResultPtr result = WaitForRequestToProcess(workspace, request);
  if (!result) return std::make_shared<TavrinResult>(ResultCode::Failed, "The submit ended without a result.");
  return result;
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessSubmitWorkspaceFiles(std::string_view payload) {
  auto params = ReadParams<SubmitWorkspaceFilesParams>(payload, "Submit");
  if (!params) return Refuse("invalid request data.");
  if (auto refused = RefuseLongDescription(params->Description)) return refused;
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  auto request = std::make_shared<RequestSubmitWorkspaceFiles>();
  std::vector<std::uint64_t> directoryIds;
  if (auto refused = CollectIds(params->Files, nullptr, request->FileWUIDs, directoryIds)) return refused;
  // The ids are tested, not the caller's list: CollectIds skips empty entries, so a missing list,
  // an empty one and one holding just "" all end here.
  if (request->FileWUIDs.empty()) {
    LogError("Submit request missing files.");
    return Refuse("no files were specified.");
  }
  request->Description = params->Description.value_or(std::string());
  const ResultPtr result = WaitForRequestToProcess(workspace, request);
  if (!result) return std::make_shared<TavrinResult>(ResultCode::Failed, "The submit ended without a result.");
  return result;
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessUpdateChangelistsStatus(std::string_view payload) {
  // The parameters are checked for being readable and then dropped; the reply does not depend on
  // their values.
  if (!Utils::DeserializeFromJsonString<UpdateChangelistsStatusParams>(payload)) {
    LogError("Failed to deserialize 'UpdateChangelistsStatusParams'");
    return Refuse("invalid request data.");
  }
  return ChangelistsStatusReply();
}

}  // namespace tavrin
