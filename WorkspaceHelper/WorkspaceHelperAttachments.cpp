// The attachment requests of WorkspaceHelper: list, upload, download and delete the attachments of
// a submitted change list, of a workspace change list and of a stash. Each reads its parameters,
// checks them in a fixed order, queues one workspace request and answers its result. Also the
// member tables of their records.
#include <exception>
#include <string>

#include "Common/Json/JsonUtils.h"
#include "Common/base/TavrinRequest.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/WhiteSpace.h"
#include "WorkspaceHelper/WorkspaceHelper.h"

namespace tavrin {

using WH = WorkspaceHelper;

namespace {

using Validation = TavrinRequest::Validation;

// An absent text and one holding only blanks count the same, so the checks below need a single
// test for a field that was not given.
bool Blank(const std::optional<std::string>& text) { return !text || IsBlank(*text); }
// Absent text is treated as empty text. The result is an owned std::string, built before the
// temporary from value_or ends, so callers may keep it or move it into a request.
std::string Trimmed(const std::optional<std::string>& text) { return std::string(TrimBlank(text.value_or(""))); }

// A key whose lower-cased form is a valid attachment key.
bool ValidKey(const std::string& key) {
  // Lower-casing happens for the check alone, so a key such as "Report.TXT" is judged as
  // "report.txt". The caller's text is not changed, and the requests below carry the key in its
  // original case.
  return Validation::IsValidChangeListAttachmentKey(Utils::ToLowerInvariant(key));
}

// Judges the trimmed text, which is the same form the stash requests store, so blanks around a
// GUID neither fail the check nor reach the request.
bool ValidGuid(const std::optional<std::string>& guid) { return Validation::IsValidString(Trimmed(guid), 1, 64); }

// The last part of a path, as written.
std::string FileNameOf(const std::string& path) {
  // Both separators count, whichever comes last: "C:\logs/run.txt" gives "run.txt". A path ending
  // in a separator, such as "logs/", gives an empty name, which the uploads refuse through their
  // IsBlank check.
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Starts the table of a record that is identified by its CLID. It returns the contract by value so
// that callers can chain further members onto it before Build.
template <class Record>
json::RecordContract<Record> ClidRecord(const char* name) {
  // The contract is a temporary of this function, so the result must be a separate object and not
  // a reference to it. The move lets that object take over the contents instead of copying them.
  return std::move(json::RecordContract<Record>(name).Member("CLID", &Record::CLID));
}

}  // namespace

// ---- Record tables ----

TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListChangeListAttachmentsParams) {
  // A function-local static is initialised on the first call, and the language makes concurrent
  // first calls wait for it. Later calls return the same table without building it again.
  static const json::TypeInfo& info =
      ClidRecord<WH::ListChangeListAttachmentsParams>("ListChangeListAttachmentsParams").Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::DownloadChangeListAttachmentParams) {
  using R = WH::DownloadChangeListAttachmentParams;
  // Each string is the member's name in the record, and the pointer beside it selects the field it
  // is tied to. Renaming the C++ field leaves the string as it is, so the two can be changed
  // separately.
  static const json::TypeInfo& info = ClidRecord<R>("DownloadChangeListAttachmentParams")
                                          .Member("Key", &R::Key)
                                          .Member("OutputPath", &R::OutputPath)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::DeleteChangeListAttachmentParams) {
  using R = WH::DeleteChangeListAttachmentParams;
  static const json::TypeInfo& info = ClidRecord<R>("DeleteChangeListAttachmentParams").Member("Key", &R::Key).Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListWorkspaceChangeListAttachmentsParams) {
  static const json::TypeInfo& info =
      ClidRecord<WH::ListWorkspaceChangeListAttachmentsParams>("ListWorkspaceChangeListAttachmentsParams").Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::DownloadWorkspaceChangeListAttachmentParams) {
  using R = WH::DownloadWorkspaceChangeListAttachmentParams;
  static const json::TypeInfo& info = ClidRecord<R>("DownloadWorkspaceChangeListAttachmentParams")
                                          .Member("Key", &R::Key)
                                          .Member("OutputPath", &R::OutputPath)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::DeleteWorkspaceChangeListAttachmentParams) {
  using R = WH::DeleteWorkspaceChangeListAttachmentParams;
  static const json::TypeInfo& info =
      ClidRecord<R>("DeleteWorkspaceChangeListAttachmentParams").Member("Key", &R::Key).Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListStashAttachmentsParams) {
  using R = WH::ListStashAttachmentsParams;
  // Stash records are identified by StashGUID and have no CLID, so they start from a plain
  // RecordContract instead of ClidRecord.
  static const json::TypeInfo& info =
      json::RecordContract<R>("ListStashAttachmentsParams").Member("StashGUID", &R::StashGUID).Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::DownloadStashAttachmentParams) {
  using R = WH::DownloadStashAttachmentParams;
  static const json::TypeInfo& info = json::RecordContract<R>("DownloadStashAttachmentParams")
                                          .Member("StashGUID", &R::StashGUID)
                                          .Member("Key", &R::Key)
                                          .Member("OutputPath", &R::OutputPath)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::DeleteStashAttachmentParams) {
  using R = WH::DeleteStashAttachmentParams;
  static const json::TypeInfo& info = json::RecordContract<R>("DeleteStashAttachmentParams")
                                          .Member("StashGUID", &R::StashGUID)
                                          .Member("Key", &R::Key)
                                          .Build();
  return info;
}

// Asks for each listed contract once so that its table exists before a payload is read.
// RunAttachmentRequest calls this at the start of every request, and after the first success the
// call costs only the check of the static.
void WorkspaceHelper::RegisterAttachmentContracts() {
  // The lambda runs as the initialiser of a static, which gives one run even with concurrent
  // callers. If it throws, the static stays uninitialised and the next call tries again.
  static const bool done = [] {
    (void)json::ContractOf<ListChangeListAttachmentsParams>();
    (void)json::ContractOf<DownloadChangeListAttachmentParams>();
    (void)json::ContractOf<DeleteChangeListAttachmentParams>();
    (void)json::ContractOf<ListWorkspaceChangeListAttachmentsParams>();
    (void)json::ContractOf<DownloadWorkspaceChangeListAttachmentParams>();
    (void)json::ContractOf<DeleteWorkspaceChangeListAttachmentParams>();
    (void)json::ContractOf<ListStashAttachmentsParams>();
    (void)json::ContractOf<DownloadStashAttachmentParams>();
    (void)json::ContractOf<DeleteStashAttachmentParams>();
    // The value carries no meaning; the static merely needs something to be initialised with.
    return true;
  }();
  (void)done;
}

// ---- Requests ----

template <class Params>
WorkspaceHelper::ResultPtr WorkspaceHelper::RunAttachmentRequest(
    std::string_view payload, const char* recordName,
    const std::function<ResultPtr(const Params&, std::shared_ptr<Request>&)>& check) {
  // Shared path of all the attachment requests: read the record, let check validate it and build
  // the request, then find the workspace and wait for the result. The try block spans all of it,
  // so a std::exception thrown in any step, including table building and check, becomes a result
  // instead of reaching the caller.
  try {
    RegisterAttachmentContracts();
    auto params = ReadParams<Params>(payload, recordName);
    if (!params) return Refuse("invalid request data.");
    // check has two outcomes: it returns a refusal, which ends the request here, or it returns
    // null after setting this pointer. A check that returned null without setting it would pass a
    // null request on to AwaitResult.
    std::shared_ptr<Request> request;
    if (auto refused = check(*params, request)) return refused;
    // The workspace is looked up only after the parameters pass. With no workspace loaded, a
    // record whose CLID is 0 is therefore still answered with "missing CLID" and not with the
    // NotLoaded result.
    auto workspace = LoadedWorkspace();
    if (!workspace) return NotLoaded();
    return AwaitResult(workspace, request);
  } catch (const std::exception& error) {
    // The same error text goes to the log and into the result, so the two can be matched.
    LogError(std::string("Exception: ") + error.what());
    return std::make_shared<TavrinResult>(ResultCode::Exception, error.what());
  }
}

namespace {

// The checks of a download: the number (or GUID), then the key, the output path and the key's form.
template <class Params>
std::shared_ptr<TavrinResult> CheckKeyAndOutput(const Params& params) {
  // Tests only that both fields are present, key first. The key's form is left to the caller,
  // because the stash download checks its GUID between these tests and that one. Null means that
  // both tests passed.
  if (Blank(params.Key)) return WH::Refuse("missing key");
  if (Blank(params.OutputPath)) return WH::Refuse("missing output path");
  return nullptr;
}

}  // namespace

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessListChangeListAttachments(std::string_view payload) {
  // The record type has to be named, since it cannot be deduced from a lambda. Once it is given,
  // the lambda converts to the std::function that RunAttachmentRequest expects.
  return RunAttachmentRequest<ListChangeListAttachmentsParams>(
      payload, "ListChangeListAttachmentsParams", [](const auto& params, std::shared_ptr<Request>& out) -> ResultPtr {
        // Zero stands for a number that was not given, so it can never be used as a real change
        // list here.
        if (params.CLID == 0) return Refuse("missing CLID");
        // The pointer keeps its concrete type while the fields are filled in, and is then assigned
        // to out, which knows only the common Request type.
        auto request = std::make_shared<Workspace::RequestListChangeListAttachments>();
        request->CLID = params.CLID;
        out = request;
        return nullptr;
      });
}

// The attachment's key comes from the file name in SourcePath. A Key in the record is optional and
// serves only as a cross-check against that name.
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessUploadChangeListAttachment(std::string_view payload) {
  return RunAttachmentRequest<UploadChangeListAttachmentParams>(
      payload, "UploadChangeListAttachmentParams", [](const auto& params, std::shared_ptr<Request>& out) -> ResultPtr {
        if (params.CLID == 0) return Refuse("missing CLID");
        if (Blank(params.SourcePath)) return Refuse("missing source path");
        const std::string path = Trimmed(params.SourcePath);
        const std::string name = FileNameOf(path);
        // Catches a path with no file part: "/tmp/" is not blank itself, but its last part is
        // empty.
        if (IsBlank(name)) return Refuse("invalid source path");
        const std::string key = Trimmed(params.Key);
        // An absent or blank Key trims to empty and skips this test. Otherwise case is ignored:
        // SourcePath "/tmp/Log.TXT" with Key "log.txt" passes, while Key "other.txt" is refused.
        if (!key.empty() && Utils::ToLowerInvariant(key) != Utils::ToLowerInvariant(name))
          return Refuse("key must match filename");
        if (!ValidKey(name)) return Refuse("invalid key");
        auto request = std::make_shared<Workspace::RequestUploadChangeListAttachment>();
        request->CLID = params.CLID;
        // The name is stored as spelled in the path, not as spelled in Key, so in the example
        // above the request carries "Log.TXT".
        request->Key = name;
        request->LocalFilePath = path;
        out = request;
        return nullptr;
      });
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessDownloadChangeListAttachment(std::string_view payload) {
  return RunAttachmentRequest<DownloadChangeListAttachmentParams>(
      payload, "DownloadChangeListAttachmentParams",
      [](const auto& params, std::shared_ptr<Request>& out) -> ResultPtr {
        if (params.CLID == 0) return Refuse("missing CLID");
        // A non-null result is the refusal to answer with, so it is passed on unchanged. The key's
        // form is tested only once both fields are known to be present.
        if (auto refused = CheckKeyAndOutput(params)) return refused;
        if (!ValidKey(Trimmed(params.Key))) return Refuse("invalid key");
        auto request = std::make_shared<Workspace::RequestDownloadChangeListAttachment>();
        request->CLID = params.CLID;
        // Must be trimmed the same way as in the check above, so that the text that was validated
        // is the text that is sent.
        request->Key = Trimmed(params.Key);
        request->TargetPath = Trimmed(params.OutputPath);
        out = request;
        return nullptr;
      });
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessDeleteChangeListAttachment(std::string_view payload) {
  return RunAttachmentRequest<DeleteChangeListAttachmentParams>(
      payload, "DeleteChangeListAttachmentParams", [](const auto& params, std::shared_ptr<Request>& out) -> ResultPtr {
        if (params.CLID == 0) return Refuse("missing CLID");
        // Tested before the form, so an absent key is answered with "missing key" and not with
        // "invalid key".
        if (Blank(params.Key)) return Refuse("missing key");
        if (!ValidKey(Trimmed(params.Key))) return Refuse("invalid key");
        auto request = std::make_shared<Workspace::RequestDeleteChangeListAttachment>();
        request->CLID = params.CLID;
        request->Key = Trimmed(params.Key);
        out = request;
        return nullptr;
      });
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessListWorkspaceChangeListAttachments(std::string_view payload) {
  return RunAttachmentRequest<ListWorkspaceChangeListAttachmentsParams>(
      payload, "ListWorkspaceChangeListAttachmentsParams",
      [](const auto& params, std::shared_ptr<Request>& out) -> ResultPtr {
        if (params.CLID == 0) return Refuse("missing CLID");
        auto request = std::make_shared<Workspace::RequestListWorkspaceChangeListAttachments>();
        request->CLID = params.CLID;
        out = request;
        return nullptr;
      });
}

// Unlike the upload to a submitted change list, this one does not look at a Key in the record and
// sets none on its request.
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessUploadWorkspaceChangeListAttachment(std::string_view payload) {
  return RunAttachmentRequest<UploadWorkspaceChangeListAttachmentParams>(
      payload, "UploadWorkspaceChangeListAttachmentParams",
      [](const auto& params, std::shared_ptr<Request>& out) -> ResultPtr {
        if (params.CLID == 0) return Refuse("missing CLID");
        if (Blank(params.SourcePath)) return Refuse("missing source path");
        const std::string path = Trimmed(params.SourcePath);
        const std::string name = FileNameOf(path);
        if (IsBlank(name)) return Refuse("invalid source path");
        // The name is derived only for these checks; the request itself receives the whole path.
        if (!ValidKey(name)) return Refuse("invalid key");
        auto request = std::make_shared<Workspace::RequestUploadWorkspaceChangeListAttachment>();
        request->CLID = params.CLID;
        request->LocalFilePath = path;
        out = request;
        return nullptr;
      });
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessDownloadWorkspaceChangeListAttachment(std::string_view payload) {
  return RunAttachmentRequest<DownloadWorkspaceChangeListAttachmentParams>(
      payload, "DownloadWorkspaceChangeListAttachmentParams",
      [](const auto& params, std::shared_ptr<Request>& out) -> ResultPtr {
        if (params.CLID == 0) return Refuse("missing CLID");
        if (auto refused = CheckKeyAndOutput(params)) return refused;
        // Runs after the presence tests, so a blank output path is reported ahead of a malformed
        // key.
        if (!ValidKey(Trimmed(params.Key))) return Refuse("invalid key");
        auto request = std::make_shared<Workspace::RequestDownloadWorkspaceChangeListAttachment>();
        request->CLID = params.CLID;
        request->Key = Trimmed(params.Key);
        request->TargetPath = Trimmed(params.OutputPath);
        out = request;
        return nullptr;
      });
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessDeleteWorkspaceChangeListAttachment(std::string_view payload) {
  return RunAttachmentRequest<DeleteWorkspaceChangeListAttachmentParams>(
      payload, "DeleteWorkspaceChangeListAttachmentParams",
      [](const auto& params, std::shared_ptr<Request>& out) -> ResultPtr {
        if (params.CLID == 0) return Refuse("missing CLID");
        if (Blank(params.Key)) return Refuse("missing key");
        if (!ValidKey(Trimmed(params.Key))) return Refuse("invalid key");
        auto request = std::make_shared<Workspace::RequestDeleteWorkspaceChangeListAttachment>();
        request->CLID = params.CLID;
        request->Key = Trimmed(params.Key);
        out = request;
        return nullptr;
      });
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessListStashAttachments(std::string_view payload) {
  return RunAttachmentRequest<ListStashAttachmentsParams>(
      payload, "ListStashAttachmentsParams", [](const auto& params, std::shared_ptr<Request>& out) -> ResultPtr {
        // Separates a GUID that was not given from one that was given but is not acceptable, as
        // the two get different answers.
        if (Blank(params.StashGUID)) return Refuse("missing stash guid");
        if (!ValidGuid(params.StashGUID)) return Refuse("invalid stash guid");
        auto request = std::make_shared<Workspace::RequestListStashAttachments>();
        request->StashGUID = Trimmed(params.StashGUID);
        out = request;
        return nullptr;
      });
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessUploadStashAttachment(std::string_view payload) {
  return RunAttachmentRequest<UploadStashAttachmentParams>(
      payload, "UploadStashAttachmentParams", [](const auto& params, std::shared_ptr<Request>& out) -> ResultPtr {
        if (Blank(params.StashGUID)) return Refuse("missing stash guid");
        if (Blank(params.SourcePath)) return Refuse("missing source path");
        // The form of the GUID is judged only after both required fields are found present. A
        // malformed GUID together with a blank SourcePath is thus answered with "missing source
        // path".
        if (!ValidGuid(params.StashGUID)) return Refuse("invalid stash guid");
        const std::string path = Trimmed(params.SourcePath);
        const std::string name = FileNameOf(path);
        if (IsBlank(name)) return Refuse("invalid source path");
        if (!ValidKey(name)) return Refuse("invalid key");
        auto request = std::make_shared<Workspace::RequestUploadStashAttachment>();
        request->StashGUID = Trimmed(params.StashGUID);
        // As with the workspace change list upload, only the trimmed path is handed over; the file
        // name was needed just for the checks.
        request->LocalFilePath = path;
        out = request;
        return nullptr;
      });
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessDownloadStashAttachment(std::string_view payload) {
  return RunAttachmentRequest<DownloadStashAttachmentParams>(
      payload, "DownloadStashAttachmentParams", [](const auto& params, std::shared_ptr<Request>& out) -> ResultPtr {
        if (Blank(params.StashGUID)) return Refuse("missing stash guid");
        if (auto refused = CheckKeyAndOutput(params)) return refused;
        // Sits between the presence tests and the key's form. If GUID and key are both malformed,
        // the answer is "invalid stash guid"; if the key is blank, "missing key" comes first.
        if (!ValidGuid(params.StashGUID)) return Refuse("invalid stash guid");
        if (!ValidKey(Trimmed(params.Key))) return Refuse("invalid key");
        auto request = std::make_shared<Workspace::RequestDownloadStashAttachment>();
        request->StashGUID = Trimmed(params.StashGUID);
        request->Key = Trimmed(params.Key);
        request->TargetPath = Trimmed(params.OutputPath);
        out = request;
        return nullptr;
      });
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessDeleteStashAttachment(std::string_view payload) {
  return RunAttachmentRequest<DeleteStashAttachmentParams>(
      payload, "DeleteStashAttachmentParams", [](const auto& params, std::shared_ptr<Request>& out) -> ResultPtr {
        if (Blank(params.StashGUID)) return Refuse("missing stash guid");
        if (Blank(params.Key)) return Refuse("missing key");
        // Same order as the stash download: presence of both fields, then the GUID's form, then
        // the key's. Reordering these lines would change which message a record with several
        // errors gets.
        if (!ValidGuid(params.StashGUID)) return Refuse("invalid stash guid");
        if (!ValidKey(Trimmed(params.Key))) return Refuse("invalid key");
        auto request = std::make_shared<Workspace::RequestDeleteStashAttachment>();
        request->StashGUID = Trimmed(params.StashGUID);
        request->Key = Trimmed(params.Key);
        out = request;
        return nullptr;
      });
}

}  // namespace tavrin
